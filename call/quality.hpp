// Per-leg quality history: points derived from successive statistics
// reports, the leg's quality sample (percentiles over the kept points) and
// the call quality report in Markdown, plus the store of recent reports.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "call/rtc_stats.hpp"

namespace tavrin::call {

// Milliseconds on a monotonic clock whose zero is fixed at its first reading.
std::uint64_t quality_clock_ms();

enum class QualityGrade : std::uint8_t { Good = 0, Fair = 1, Poor = 2 };

struct QualityPoint {
  std::optional<double> rtt_ms;
  std::optional<double> audio_loss_pct;
  std::optional<double> audio_jitter_ms;
  std::optional<double> concealed_pct;
  std::optional<double> jitter_buffer_ms;
  std::optional<double> mouth_to_ear_ms;
  std::optional<double> video_fps_in;
  std::optional<double> video_fps_out;
  std::optional<double> available_out_kbps;
  std::optional<std::string> limitation;
  std::uint64_t at_ms = 0;
  double kbps_in = 0;
  double kbps_out = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> video_in_size;
  QualityGrade grade = QualityGrade::Good;
  friend bool operator==(const QualityPoint&, const QualityPoint&) = default;
};

// (restart counter, generation); a generation of -1 means none seen.
using IceRestartMarker = std::pair<std::uint64_t, std::int32_t>;

struct LegStats {
  static constexpr std::size_t kMaxPoints = 720;

  bool started = false;
  std::uint64_t start_ms = 0;
  std::uint64_t last_ms = 0;
  std::optional<RtcStatsSnapshot> last;
  std::deque<QualityPoint> points;  // oldest first
  std::vector<std::string> path_kinds;
  std::uint64_t points_taken = 0;
  std::array<std::uint64_t, 3> grade_counts{};
  std::uint32_t ice_restarts = 0;
  std::uint32_t health_changes = 0;
  std::string transport;
  IceRestartMarker ice_restart_seen{0, -1};
};

struct MetricSummary {
  double min = 0, p50 = 0, p95 = 0, max = 0;
  friend bool operator==(const MetricSummary&, const MetricSummary&) = default;
};

// The metrics summarised, in the order of LegQualitySummary::summaries.
enum QualityMetric : std::size_t {
  RttMs,
  AudioLossPct,
  AudioJitterMs,
  ConcealedPct,
  JitterBufferMs,
  MouthToEarMs,
  VideoFpsIn,
  KbpsIn,
  KbpsOut,
  kQualityMetricCount,
};

struct LegQualitySummary {
  std::array<std::optional<MetricSummary>, kQualityMetricCount> summaries;
  std::optional<QualityPoint> latest;
  std::vector<std::string> path_kinds;
  std::uint64_t elapsed_s = 0;
  std::uint64_t points_taken = 0;
  std::array<std::uint64_t, 3> grade_counts{};
  std::uint32_t path_changes = 0;
  std::uint32_t ice_restarts = 0;
  std::uint32_t health_changes = 0;
};

// Records the report and, when the interval allows, a new point.
std::optional<QualityPoint> record_quality_point(LegStats& stats, std::uint64_t now_ms,
                                                 const RtcStatsSnapshot& snapshot);
void note_connection_path(LegStats& stats, std::string_view kind);
LegQualitySummary take_call_quality_sample(const LegStats& stats, std::uint64_t now_ms);

// One statistics pass of a leg: notes the connection path, the transport and
// ICE restarts, and on quality passes records a point. Absent (and nothing
// changed) when the report has no selected candidate pair.
std::optional<ConnectionPathInfo> update_leg_stats(std::string_view report, LegStats& stats,
                                                   IceRestartMarker marker, bool quality,
                                                   std::uint64_t now_ms);

struct QualityReportRow {
  std::string peer_id;
  std::string transport;
  LegQualitySummary summary;
};

// Stable sort by peer id, compared as bytes.
void sort_quality_report_entries(std::vector<QualityReportRow>& rows);

std::string build_call_quality_report(std::string_view app, bool video_call,
                                      std::optional<std::string_view> end_label,
                                      std::vector<QualityReportRow> rows);

// Reports of ended calls, kept for the timing table's `call_report_keep`
// (600 seconds).
class RecentCallReports {
 public:
  using Clock = std::chrono::steady_clock;

  std::optional<std::string> find(std::string_view call_id, Clock::time_point now) const;
  void store(std::string call_id, Clock::time_point now, std::string report);

 private:
  std::map<std::string, std::pair<Clock::time_point, std::string>, std::less<>> reports_;
};

// The page's JSON form of a quality point.
struct CallQualitySample {
  std::uint64_t at_ms = 0;
  std::optional<double> rtt_ms;
  std::optional<double> audio_loss_pct;
  std::optional<double> audio_jitter_ms;
  std::optional<double> concealed_pct;
  std::optional<double> jitter_buffer_ms;
  std::optional<double> mouth_to_ear_ms;
  std::optional<double> video_fps_in;
  // [width, height]
  std::optional<std::array<std::uint32_t, 2>> video_size_in;
  std::optional<double> video_fps_out;
  std::optional<std::string> limitation;
  double kbps_in = 0;
  double kbps_out = 0;
  std::optional<double> available_out_kbps;
  QualityGrade grade = QualityGrade::Good;
};
CallQualitySample call_quality_sample(const QualityPoint& point);

}  // namespace tavrin::call

namespace tavrin {
template <>
inline constexpr auto json::words_of<call::QualityGrade> =
    json::words<call::QualityGrade>({{call::QualityGrade::Good, "good"},
                                     {call::QualityGrade::Fair, "fair"},
                                     {call::QualityGrade::Poor, "poor"}});

// Every member is written, an absent one (or a figure that is not finite)
// as null.
template <>
inline constexpr auto json::record_of<call::CallQualitySample> =
    json::record("CallQualitySample", json::member("at_ms", &call::CallQualitySample::at_ms),
                 json::member("rtt_ms", &call::CallQualitySample::rtt_ms),
                 json::member("audio_loss_pct", &call::CallQualitySample::audio_loss_pct),
                 json::member("audio_jitter_ms", &call::CallQualitySample::audio_jitter_ms),
                 json::member("concealed_pct", &call::CallQualitySample::concealed_pct),
                 json::member("jitter_buffer_ms", &call::CallQualitySample::jitter_buffer_ms),
                 json::member("mouth_to_ear_ms", &call::CallQualitySample::mouth_to_ear_ms),
                 json::member("video_fps_in", &call::CallQualitySample::video_fps_in),
                 json::member("video_size_in", &call::CallQualitySample::video_size_in),
                 json::member("video_fps_out", &call::CallQualitySample::video_fps_out),
                 json::member("limitation", &call::CallQualitySample::limitation),
                 json::member("kbps_in", &call::CallQualitySample::kbps_in),
                 json::member("kbps_out", &call::CallQualitySample::kbps_out),
                 json::member("available_out_kbps", &call::CallQualitySample::available_out_kbps),
                 json::member("grade", &call::CallQualitySample::grade));
}  // namespace tavrin
