#include "call/quality.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "base/async/timing.hpp"

namespace tavrin::call {
namespace {

std::uint64_t bytes_in(const RtcStatsSnapshot& s) {
  return (s.audio_in ? s.audio_in->bytes_received : 0) +
         (s.video_in ? s.video_in->bytes_received : 0);
}

std::uint64_t bytes_out(const RtcStatsSnapshot& s) {
  return (s.video_out ? s.video_out->bytes_sent : 0) + s.audio_bytes_sent;
}

QualityGrade grade_of(const QualityPoint& p) {
  // Absent metrics count as 0; NaN never exceeds a bound.
  double m2e = p.mouth_to_ear_ms.value_or(0), concealed = p.concealed_pct.value_or(0),
         loss = p.audio_loss_pct.value_or(0);
  if (m2e > 150 || concealed > 8 || loss > 10) return QualityGrade::Poor;
  if (loss > 1 || concealed > 1 || m2e > 100) return QualityGrade::Fair;
  return QualityGrade::Good;
}

std::optional<double> metric_of(const QualityPoint& p, std::size_t metric) {
  switch (metric) {
    case RttMs:
      return p.rtt_ms;
    case AudioLossPct:
      return p.audio_loss_pct;
    case AudioJitterMs:
      return p.audio_jitter_ms;
    case ConcealedPct:
      return p.concealed_pct;
    case JitterBufferMs:
      return p.jitter_buffer_ms;
    case MouthToEarMs:
      return p.mouth_to_ear_ms;
    case VideoFpsIn:
      return p.video_fps_in;
    case KbpsIn:
      return p.kbps_in;
    case KbpsOut:
      return p.kbps_out;
    default:
      return std::nullopt;
  }
}

// IEEE 754 total order as a signed integer key.
std::int64_t total_order_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::optional<MetricSummary> summarise(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::stable_sort(values.begin(), values.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  const std::size_t n = values.size();
  auto at_rank = [&](double fraction) {
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(n)));
    rank = std::min(rank, n);
    return values[rank == 0 ? 0 : rank - 1];
  };
  return MetricSummary{values.front(), at_rank(0.5), at_rank(0.95), values.back()};
}

// One decimal, rounding halves away from zero; whole numbers without a point.
std::string report_number(double v) {
  double r = std::round(v * 10) / 10;
  char buf[400];
  if (r == std::trunc(r)) {
    if (std::abs(r) < 9.2e18) return std::to_string(static_cast<std::int64_t>(r));
    std::snprintf(buf, sizeof buf, "%.0f", r);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f", r);
  }
  return buf;
}

constexpr std::string_view kGradeWords[] = {"good", "fair", "poor"};

struct ReportMetric {
  std::string_view label;
  QualityMetric metric;
};
constexpr ReportMetric kReportMetrics[] = {
    {"RTT (ms)", RttMs},
    {"Mouth to ear, estimated (ms)", MouthToEarMs},
    {"Audio loss (%)", AudioLossPct},
    {"Concealed (%)", ConcealedPct},
    {"Audio jitter (ms)", AudioJitterMs},
    {"Jitter buffer (ms)", JitterBufferMs},
    {"Video in (fps)", VideoFpsIn},
    {"In (kbit/s)", KbpsIn},
    {"Out (kbit/s)", KbpsOut},
};

}  // namespace

std::uint64_t quality_clock_ms() {
  static const auto zero = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - zero)
          .count());
}

std::optional<QualityPoint> record_quality_point(LegStats& L, std::uint64_t now,
                                                 const RtcStatsSnapshot& S) {
  if (!L.started) {
    L.started = true;
    L.start_ms = now;
  }
  // The new report becomes the reference whether or not a point results.
  std::optional<RtcStatsSnapshot> previous = std::exchange(L.last, S);
  const std::uint64_t t0 = std::exchange(L.last_ms, now);
  if (!previous) return std::nullopt;
  const RtcStatsSnapshot& P = *previous;
  const double dt = static_cast<double>(now > t0 ? now - t0 : 0) / 1000.0;
  if (dt == 0) return std::nullopt;
  // Counters that went down were reset: no interval to measure.
  if (bytes_in(S) < bytes_in(P) || bytes_out(S) < bytes_out(P)) return std::nullopt;
  const std::uint64_t d_in = bytes_in(S) - bytes_in(P);
  const std::uint64_t d_out = bytes_out(S) - bytes_out(P);

  QualityPoint q;
  if (S.audio_in && P.audio_in) {
    const AudioInStats &a = *S.audio_in, &b = *P.audio_in;
    if (a.packets_received < b.packets_received) return std::nullopt;
    if (a.total_samples_received < b.total_samples_received) return std::nullopt;
    const std::uint64_t d_recv = a.packets_received - b.packets_received;
    const std::uint64_t d_lost =
        a.packets_lost > b.packets_lost ? a.packets_lost - b.packets_lost : 0;
    if (d_recv + d_lost != 0) {
      q.audio_loss_pct = 100.0 * static_cast<double>(d_lost) / static_cast<double>(d_recv + d_lost);
    }
    const std::uint64_t d_samples = a.total_samples_received - b.total_samples_received;
    if (d_samples != 0) {
      const std::uint64_t d_concealed =
          a.concealed_samples > b.concealed_samples ? a.concealed_samples - b.concealed_samples : 0;
      q.concealed_pct = 100.0 * static_cast<double>(d_concealed) / static_cast<double>(d_samples);
    }
    q.audio_jitter_ms = a.jitter_ms;
    if (a.jitter_buffer_emitted_count > b.jitter_buffer_emitted_count) {
      q.jitter_buffer_ms =
          (a.jitter_buffer_delay - b.jitter_buffer_delay) * 1000.0 /
          static_cast<double>(a.jitter_buffer_emitted_count - b.jitter_buffer_emitted_count);
    }
  }
  if (S.rtt_ms) q.mouth_to_ear_ms = *S.rtt_ms * 0.5 + q.jitter_buffer_ms.value_or(0) + 40;
  q.grade = grade_of(q);
  ++L.grade_counts[static_cast<std::size_t>(q.grade)];
  q.kbps_in = static_cast<double>(d_in) * 8 / 1000 / dt;
  q.kbps_out = static_cast<double>(d_out) * 8 / 1000 / dt;
  q.rtt_ms = S.rtt_ms;
  if (S.video_in) {
    q.video_fps_in = S.video_in->frames_per_second;
    q.video_in_size = std::pair(S.video_in->frame_width, S.video_in->frame_height);
  }
  if (S.video_out) {
    q.video_fps_out = S.video_out->frames_per_second;
    q.limitation = S.video_out->limitation;
  }
  q.available_out_kbps = S.available_out_kbps;
  q.at_ms = now;

  ++L.points_taken;
  if (L.points.size() == LegStats::kMaxPoints) L.points.pop_front();
  L.points.push_back(q);
  return q;
}

void note_connection_path(LegStats& L, std::string_view kind) {
  if (!L.path_kinds.empty() && L.path_kinds.back() == kind) return;
  L.path_kinds.emplace_back(kind);
}

LegQualitySummary take_call_quality_sample(const LegStats& L, std::uint64_t now) {
  LegQualitySummary s;
  s.elapsed_s = L.started ? (now > L.start_ms ? now - L.start_ms : 0) / 1000 : 0;
  for (std::size_t m = 0; m < kQualityMetricCount; ++m) {
    std::vector<double> values;
    values.reserve(L.points.size());
    for (const QualityPoint& p : L.points) {
      if (auto v = metric_of(p, m)) values.push_back(*v);
    }
    s.summaries[m] = summarise(std::move(values));
  }
  if (!L.points.empty()) s.latest = L.points.back();
  s.path_kinds = L.path_kinds;
  s.points_taken = L.points_taken;
  s.grade_counts = L.grade_counts;
  s.path_changes = L.path_kinds.empty() ? 0 : static_cast<std::uint32_t>(L.path_kinds.size() - 1);
  s.ice_restarts = L.ice_restarts;
  s.health_changes = L.health_changes;
  return s;
}

std::optional<ConnectionPathInfo> update_leg_stats(std::string_view report, LegStats& L,
                                                   IceRestartMarker marker, bool quality,
                                                   std::uint64_t now_ms) {
  auto info = read_connection_path(report);
  if (!info) return std::nullopt;
  note_connection_path(L, info->kind);
  L.transport = info->transport;
  // The seen marker starts with generation -1, so any real marker differs from it.
  if (marker.second != -1 && marker != L.ice_restart_seen) {
    L.ice_restart_seen = marker;
    ++L.ice_restarts;
  }
  if (quality) {
    if (auto snapshot = parse_rtc_stats_json(report)) record_quality_point(L, now_ms, *snapshot);
  }
  return info;
}

void sort_quality_report_entries(std::vector<QualityReportRow>& rows) {
  // std::string compares bytes as unsigned chars, shorter prefix first.
  std::stable_sort(
      rows.begin(), rows.end(),
      [](const QualityReportRow& a, const QualityReportRow& b) { return a.peer_id < b.peer_id; });
}

std::string build_call_quality_report(std::string_view app, bool video_call,
                                      std::optional<std::string_view> end_label,
                                      std::vector<QualityReportRow> rows) {
  sort_quality_report_entries(rows);
  auto num = [](auto v) { return std::to_string(v); };
  std::string out = "# Call diagnostics\n\n";
  out.append("- App: ").append(app).append("\n");
  out.append("- Call: ").append(rows.size() <= 1 ? "1:1" : "group");
  out.append(video_call ? " video\n" : " audio\n");
  if (end_label) out.append("- Ended: ").append(*end_label).append("\n");
  out += "- Legs: " + num(rows.size()) + "\n";
  std::size_t number = 0;
  for (const QualityReportRow& row : rows) {
    const LegQualitySummary& s = row.summary;
    std::string path;
    for (const std::string& kind : s.path_kinds) {
      if (!path.empty()) path += " \u2192 ";
      path += kind;
    }
    if (path.empty()) path = "unknown";
    out += "\n## Leg " + num(++number) + "\n\n";
    out += "- Path: " + path + " (" + row.transport + ")\n";
    out +=
        "- Duration: " + num(s.elapsed_s) + " s, " + num(s.points_taken) + " intervals measured\n";
    out += "- Path changes: " + num(s.path_changes) + ", ICE restarts: " + num(s.ice_restarts) +
           ", health changes: " + num(s.health_changes) + "\n";
    out += "- Intervals: " + num(s.grade_counts[0]) + " good, " + num(s.grade_counts[1]) +
           " fair, " + num(s.grade_counts[2]) + " poor\n";
    if (s.latest) {
      out.append("- Grade now: ")
          .append(kGradeWords[static_cast<std::size_t>(s.latest->grade)])
          .append("\n");
      if (s.latest->limitation && *s.latest->limitation != "none") {
        out += "- Video held back by: " + *s.latest->limitation + "\n";
      }
    }
    out += "\n| | min | p50 | p95 | max |\n|---|---|---|---|---|\n";
    for (const ReportMetric& m : kReportMetrics) {
      const auto& summary = s.summaries[m.metric];
      if (!summary) continue;
      out.append("| ").append(m.label);
      for (double v : {summary->min, summary->p50, summary->p95, summary->max}) {
        out += " | " + report_number(v);
      }
      out += " |\n";
    }
  }
  return out;
}

std::optional<std::string> RecentCallReports::find(std::string_view call_id,
                                                   Clock::time_point now) const {
  auto it = reports_.find(call_id);
  if (it == reports_.end()) return std::nullopt;
  auto age = now > it->second.first ? now - it->second.first : Clock::duration::zero();
  if (age > timings().call_report_keep) return std::nullopt;
  return it->second.second;
}

void RecentCallReports::store(std::string call_id, Clock::time_point now, std::string report) {
  const auto keep = timings().call_report_keep;
  std::erase_if(reports_, [&](const auto& entry) {
    auto age = now > entry.second.first ? now - entry.second.first : Clock::duration::zero();
    return age > keep;
  });
  reports_.insert_or_assign(std::move(call_id), std::pair(now, std::move(report)));
}

CallQualitySample call_quality_sample(const QualityPoint& p) {
  std::optional<std::array<std::uint32_t, 2>> size;
  if (p.video_in_size) size = std::array{p.video_in_size->first, p.video_in_size->second};
  return CallQualitySample{p.at_ms,
                           p.rtt_ms,
                           p.audio_loss_pct,
                           p.audio_jitter_ms,
                           p.concealed_pct,
                           p.jitter_buffer_ms,
                           p.mouth_to_ear_ms,
                           p.video_fps_in,
                           size,
                           p.video_fps_out,
                           p.limitation,
                           p.kbps_in,
                           p.kbps_out,
                           p.available_out_kbps,
                           p.grade};
}

}  // namespace tavrin::call
