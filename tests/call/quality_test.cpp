#include "call/quality.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "base/json/reader.hpp"
#include "tests/call/test_util.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

// Feeds each leg's fixture reports through the statistics pass.
std::map<std::string, LegStats> legs_from_fixture() {
  auto parsed = json::parse(test::fixture("quality_legs.json"));
  EXPECT_TRUE(parsed.has_value());
  std::map<std::string, LegStats> legs;
  if (!parsed) return legs;
  for (const auto& [peer, reports] : *parsed->if_object()) {
    LegStats& stats = legs[peer];
    for (const json::Value& r : *reports.if_array()) {
      const json::Array& ice = *r.find("ice")->if_array();
      IceRestartMarker marker{*ice[0].if_u64(), static_cast<std::int32_t>(*ice[1].as_f64())};
      update_leg_stats(json::to_text(*r.find("stats")), stats, marker, true,
                       *r.find("at_ms")->if_u64());
    }
  }
  return legs;
}

TEST(QualityReport, GoldenFromFixtureStatistics) {
  auto legs = legs_from_fixture();
  ASSERT_EQ(legs.size(), 2u);
  legs["alice"].health_changes = 2;
  std::vector<QualityReportRow> rows;
  for (const char* peer : {"bob", "alice"}) {
    rows.push_back({peer, legs[peer].transport, take_call_quality_sample(legs[peer], 12000)});
  }
  EXPECT_EQ(build_call_quality_report("Tavrin 1.2.3", true, "ended by peer", rows),
            test::fixture("quality_report.md"));

  const auto& latest = rows[1].summary.latest;
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->video_in_size, std::pair(320u, 180u));
  EXPECT_EQ(
      json::to_text(json::to_value(call_quality_sample(*latest))),
      R"({"at_ms":10000,"audio_jitter_ms":12.5,"audio_loss_pct":6.0,)"
      R"("available_out_kbps":500.0,"concealed_pct":10.0,"grade":"poor","jitter_buffer_ms":40.0,)"
      R"("kbps_in":1680.0,"kbps_out":1000.0,"limitation":"bandwidth",)"
      R"("mouth_to_ear_ms":180.0,"rtt_ms":200.0,"video_fps_in":24.25,"video_fps_out":15.0,)"
      R"("video_size_in":[320,180]})");
}

TEST(CallQualitySampleJson, EveryMemberIsWrittenAbsentAndNonFiniteAsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    CallQualitySample sample;
    std::string json;
  } cases[] = {
      {"nothing measured",
       {},
       R"({"at_ms":0,"audio_jitter_ms":null,"audio_loss_pct":null,"available_out_kbps":null,)"
       R"("concealed_pct":null,"grade":"good","jitter_buffer_ms":null,"kbps_in":0.0,)"
       R"("kbps_out":0.0,"limitation":null,"mouth_to_ear_ms":null,"rtt_ms":null,)"
       R"("video_fps_in":null,"video_fps_out":null,"video_size_in":null})"},
      {"every figure",
       {18446744073709551615u, 12.5, 1.25, 3.0, 0.5, 40.0, 150.0, 29.97, std::array{1280u, 720u},
        30.0, "cpu", 2500.5, 1200.0, 3000.0, QualityGrade::Fair},
       R"({"at_ms":18446744073709551615,"audio_jitter_ms":3.0,"audio_loss_pct":1.25,)"
       R"("available_out_kbps":3000.0,"concealed_pct":0.5,"grade":"fair",)"
       R"("jitter_buffer_ms":40.0,"kbps_in":2500.5,"kbps_out":1200.0,"limitation":"cpu",)"
       R"("mouth_to_ear_ms":150.0,"rtt_ms":12.5,"video_fps_in":29.97,"video_fps_out":30.0,)"
       R"("video_size_in":[1280,720]})"},
      // Not finite, optional or not: null, never a bare word the page
      // cannot parse.
      {"non-finite figures",
       {7, inf, -inf, nan, std::nullopt, nan, inf, nan, std::array{0u, 0u}, -inf, "", nan, inf, nan,
        QualityGrade::Poor},
       R"({"at_ms":7,"audio_jitter_ms":null,"audio_loss_pct":null,"available_out_kbps":null,)"
       R"("concealed_pct":null,"grade":"poor","jitter_buffer_ms":null,"kbps_in":null,)"
       R"("kbps_out":null,"limitation":"","mouth_to_ear_ms":null,"rtt_ms":null,)"
       R"("video_fps_in":null,"video_fps_out":null,"video_size_in":[0,0]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value value = json::to_value(c.sample);
    EXPECT_EQ(json::to_text(value), c.json);
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value.if_object()->size(), 15u);
  }
}

TEST(CallQualitySampleJson, TakesTheVideoSizeAndGradeOfThePoint) {
  QualityPoint point;
  point.at_ms = 5;
  point.video_in_size = std::pair(1280u, 720u);
  point.grade = QualityGrade::Poor;
  CallQualitySample sample = call_quality_sample(point);
  EXPECT_EQ(sample.video_size_in, (std::array{1280u, 720u}));
  EXPECT_EQ(sample.grade, QualityGrade::Poor);
  point.video_in_size.reset();
  EXPECT_FALSE(call_quality_sample(point).video_size_in);
}

TEST(QualityReport, LinesNumbersAndOrder) {
  auto row = [](std::string peer, std::vector<std::string> kinds, std::string transport,
                std::optional<MetricSummary> rtt) {
    LegQualitySummary s;
    s.path_kinds = std::move(kinds);
    s.summaries[RttMs] = rtt;
    return QualityReportRow{std::move(peer), std::move(transport), s};
  };
  std::string one = build_call_quality_report(
      "app", false, std::nullopt, {row("p", {}, "", MetricSummary{12.04, 12.05, 0.25, 0.04})});
  EXPECT_EQ(one,
            "# Call diagnostics\n\n- App: app\n- Call: 1:1 audio\n- Legs: 1\n\n## Leg 1\n\n"
            "- Path: unknown ()\n- Duration: 0 s, 0 intervals measured\n"
            "- Path changes: 0, ICE restarts: 0, health changes: 0\n"
            "- Intervals: 0 good, 0 fair, 0 poor\n\n| | min | p50 | p95 | max |\n"
            "|---|---|---|---|---|\n| RTT (ms) | 12 | 12.1 | 0.3 | 0 |\n");

  // Peer ids sort as bytes, a prefix first; legs are numbered in that order.
  std::vector<QualityReportRow> rows = {row("b", {"stun"}, "udp", {}), row("ab", {}, "x", {}),
                                        row("a", {"direct", "relay"}, "tcp", {})};
  std::string text = build_call_quality_report("app", true, std::nullopt, rows);
  EXPECT_NE(text.find("- Call: group video\n"), std::string::npos);
  auto at = [&](std::string_view s) { return text.find(s); };
  EXPECT_LT(at("- Path: direct \u2192 relay (tcp)"), at("- Path: unknown (x)"));
  EXPECT_LT(at("- Path: unknown (x)"), at("- Path: stun (udp)"));
  EXPECT_LT(at("## Leg 2"), at("- Path: unknown (x)"));
}

TEST(QualityReport, SortIsStableByteOrder) {
  std::vector<QualityReportRow> rows;
  for (int i = 0; i < 30; ++i) {
    rows.push_back({i % 3 == 0 ? "b" : i % 3 == 1 ? "\xC3\xA9" : "ba", std::to_string(i), {}});
  }
  sort_quality_report_entries(rows);
  std::string order;
  for (const auto& r : rows) order += r.peer_id + "/" + r.transport + " ";
  std::string want;
  for (const char* id : {"b", "ba", "\xC3\xA9"}) {
    for (int i = 0; i < 30; ++i) {
      std::string expect_id = i % 3 == 0 ? "b" : i % 3 == 1 ? "\xC3\xA9" : "ba";
      if (expect_id == id) want += expect_id + "/" + std::to_string(i) + " ";
    }
  }
  EXPECT_EQ(order, want);
}

// Snapshots built directly, for the interval arithmetic.
struct Audio {
  std::uint64_t received, lost, samples, concealed;
  double jb_delay;
  std::uint64_t jb_emitted;
};
RtcStatsSnapshot snapshot(std::optional<double> rtt, std::optional<Audio> audio,
                          std::uint64_t in_bytes = 0, std::uint64_t out_bytes = 0) {
  RtcStatsSnapshot s;
  s.rtt_ms = rtt;
  if (audio) {
    s.audio_in =
        AudioInStats{audio->received, audio->lost,      in_bytes,        2.5,
                     audio->samples,  audio->concealed, audio->jb_delay, audio->jb_emitted};
  } else if (in_bytes) {
    s.video_in = VideoInStats{};
    s.video_in->bytes_received = in_bytes;
  }
  s.audio_bytes_sent = out_bytes;
  return s;
}

TEST(QualityPoints, IntervalsAndGrades) {
  const Audio zero{0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    RtcStatsSnapshot first, second;
    std::uint64_t dt_ms;
    std::optional<QualityGrade> grade;  // absent: no point
    std::optional<double> loss, m2e, concealed, jb;
  };
  const Case cases[] = {
      {"95 received and 5 lost is fair",
       snapshot({}, zero),
       snapshot({}, Audio{95, 5, 0, 0, 0, 0}),
       5000,
       QualityGrade::Fair,
       5.0,
       {},
       {},
       {}},
      {"88 received and 12 lost is poor",
       snapshot({}, zero),
       snapshot({}, Audio{88, 12, 0, 0, 0, 0}),
       5000,
       QualityGrade::Poor,
       12.0,
       {},
       {},
       {}},
      {"rtt 120 with a 30 ms jitter buffer is fair", snapshot(120.0, zero),
       snapshot(120.0, Audio{100, 0, 48000, 0, 1440, 48000}), 5000, QualityGrade::Fair, 0.0, 130.0,
       0.0, 30.0},
      {"rtt 120 without inbound audio is good",
       snapshot(120.0, {}),
       snapshot(120.0, {}),
       5000,
       QualityGrade::Good,
       {},
       100.0,
       {},
       {}},
      {"concealment above 8 percent is poor",
       snapshot({}, zero),
       snapshot({}, Audio{10, 0, 1000, 81, 0, 0}),
       5000,
       QualityGrade::Poor,
       0.0,
       {},
       8.1,
       {}},
      {"nothing received gives no loss figure",
       snapshot({}, zero),
       snapshot({}, zero),
       5000,
       QualityGrade::Good,
       {},
       {},
       {},
       {}},
      {"byte counters that went down give no point",
       snapshot({}, {}, 500),
       snapshot({}, {}, 400),
       5000,
       {},
       {},
       {},
       {},
       {}},
      {"packet counters that went down give no point",
       snapshot({}, Audio{9, 0, 0, 0, 0, 0}),
       snapshot({}, zero),
       5000,
       {},
       {},
       {},
       {},
       {}},
      {"sample counters that went down give no point",
       snapshot({}, Audio{0, 0, 9, 0, 0, 0}),
       snapshot({}, zero),
       5000,
       {},
       {},
       {},
       {},
       {}},
      {"no time passed gives no point", snapshot({}, {}), snapshot({}, {}), 0, {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LegStats L;
    EXPECT_FALSE(
        record_quality_point(L, 1000, c.first).has_value());  // first report: reference only
    auto p = record_quality_point(L, 1000 + c.dt_ms, c.second);
    EXPECT_EQ(L.last, c.second);  // the newest report is always the reference
    ASSERT_EQ(p.has_value(), c.grade.has_value());
    EXPECT_EQ(L.points_taken, p ? 1u : 0u);
    if (!p) continue;
    EXPECT_EQ(p->grade, *c.grade);
    EXPECT_EQ(L.grade_counts[static_cast<std::size_t>(*c.grade)], 1u);
    EXPECT_EQ(p->audio_loss_pct, c.loss);
    EXPECT_EQ(p->mouth_to_ear_ms, c.m2e);
    if (c.concealed) {
      EXPECT_DOUBLE_EQ(*p->concealed_pct, *c.concealed);
    }
    EXPECT_EQ(p->jitter_buffer_ms, c.jb);
    EXPECT_EQ(p->at_ms, 1000 + c.dt_ms);
  }
}

TEST(QualityPoints, RatesRingAndReset) {
  LegStats L;
  record_quality_point(L, 0, snapshot({}, {}, 0, 0));
  // Neither audio nor video: still a point with both rates, graded good.
  auto p = record_quality_point(L, 5000, snapshot({}, {}, 0, 25000));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->kbps_in, 0);
  EXPECT_EQ(p->kbps_out, 40);
  EXPECT_EQ(p->grade, QualityGrade::Good);
  EXPECT_FALSE(p->video_in_size.has_value());

  // A reset is not a point, but the next interval is measured from it.
  EXPECT_FALSE(record_quality_point(L, 10000, snapshot({}, {}, 0, 100)).has_value());
  EXPECT_EQ(record_quality_point(L, 12000, snapshot({}, {}, 0, 350))->kbps_out, 1);

  for (std::uint64_t i = 0; i < 800; ++i)
    record_quality_point(L, 20000 + i * 5000, snapshot({}, {}));
  EXPECT_EQ(L.points.size(), LegStats::kMaxPoints);
  EXPECT_EQ(L.points_taken, 2u + 799u);
  EXPECT_EQ(L.points.back().at_ms, 20000 + 799 * 5000u);
  EXPECT_EQ(L.start_ms, 0u);
}

TEST(QualitySample, PercentilesByRank) {
  struct Case {
    std::vector<double> values;
    MetricSummary summary;
  };
  const Case cases[] = {
      {{7}, {7, 7, 7, 7}},
      {{20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {1, 10, 19, 20}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21},
       {1, 11, 20, 21}},
      {{-0.0, 0.0, -1}, {-1, -0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    LegStats L;
    for (double v : c.values) {
      QualityPoint q;
      q.rtt_ms = v;
      L.points.push_back(q);
    }
    auto s = take_call_quality_sample(L, 0);
    ASSERT_TRUE(s.summaries[RttMs].has_value());
    EXPECT_EQ(*s.summaries[RttMs], c.summary);
    EXPECT_EQ(std::signbit(s.summaries[RttMs]->p50), std::signbit(c.summary.p50));
    EXPECT_FALSE(s.summaries[AudioLossPct].has_value());
    EXPECT_TRUE(s.summaries[KbpsIn].has_value());  // present in every point
  }
  LegStats empty;
  auto s = take_call_quality_sample(empty, 99999);
  EXPECT_EQ(s.elapsed_s, 0u);
  EXPECT_FALSE(s.latest.has_value());
  EXPECT_EQ(s.path_changes, 0u);
}

TEST(LegStatsUpdate, PathTransportAndRestarts) {
  const std::string with_pair = test::fixture("stats_full.json");
  LegStats L;
  struct Step {
    std::string report;
    IceRestartMarker marker;
    bool found;
    std::uint32_t restarts;
  };
  const Step steps[] = {
      {with_pair, {0, -1}, true, 0}, {with_pair, {3, 0}, true, 1}, {with_pair, {3, 0}, true, 1},
      {with_pair, {3, 1}, true, 2},  {"[]", {9, 9}, false, 2},  // no pair: nothing changes
      {with_pair, {4, -1}, true, 2},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(update_leg_stats(s.report, L, s.marker, false, 0).has_value(), s.found);
    EXPECT_EQ(L.ice_restarts, s.restarts);
  }
  EXPECT_EQ(L.path_kinds, std::vector<std::string>{"relay"});
  EXPECT_EQ(L.transport, "tls");
  EXPECT_FALSE(L.started);  // no quality pass ran
  update_leg_stats(with_pair, L, {0, -1}, true, 100);
  EXPECT_TRUE(L.started);
  EXPECT_TRUE(L.last.has_value());
}

TEST(RecentCallReports, KeptForTenMinutes) {
  using namespace std::chrono_literals;
  RecentCallReports store;
  const RecentCallReports::Clock::time_point t0{};
  store.store("c1", t0, "one");
  EXPECT_EQ(store.find("c1", t0 + 600s), "one");
  EXPECT_EQ(store.find("c1", t0 + 601s), std::nullopt);
  EXPECT_EQ(store.find("c2", t0), std::nullopt);
  // Lookups remove nothing: a store 601 s later does.
  store.store("c2", t0 + 300s, "two");
  EXPECT_EQ(store.find("c1", t0 + 600s), "one");
  store.store("c3", t0 + 601s, "three");
  EXPECT_EQ(store.find("c1", t0), std::nullopt);
  EXPECT_EQ(store.find("c2", t0 + 601s), "two");
  store.store("c2", t0 + 700s, "newer");
  EXPECT_EQ(store.find("c2", t0 + 700s), "newer");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
