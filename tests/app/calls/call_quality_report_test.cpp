#include "app/calls/call_quality_report.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/version.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using call::QualityGrade;

// A leg whose history holds one point per grade given, a second apart.
CallLeg leg_with_points(std::string transport, std::vector<std::string> kinds,
                        std::vector<QualityGrade> grades) {
  CallLeg leg;
  call::LegStats& stats = leg.stats->value;
  stats.transport = std::move(transport);
  stats.path_kinds = std::move(kinds);
  for (QualityGrade grade : grades) {
    call::QualityPoint point;
    point.at_ms = 1000 * (stats.points_taken + 1);
    point.rtt_ms = 40.0 * (stats.points_taken + 1);
    point.grade = grade;
    if (!stats.started) {
      stats.started = true;
      stats.start_ms = point.at_ms;
    }
    stats.points.push_back(point);
    ++stats.points_taken;
    ++stats.grade_counts[static_cast<std::size_t>(grade)];
  }
  return leg;
}

EndedLegRecord ended_leg(std::string peer, std::string transport, std::uint64_t points) {
  EndedLegRecord record{std::move(peer), std::move(transport), {}};
  record.summary.points_taken = points;
  return record;
}

std::vector<std::string> row_peers(const std::vector<call::QualityReportRow>& rows) {
  std::vector<std::string> peers;
  for (const auto& row : rows) peers.push_back(row.peer_id);
  return peers;
}

TEST(CallQualityReport, AppLineNamesThisBuildsVersionNumberAndPlatform) {
  const std::string line = quality_report_app_line();
  EXPECT_TRUE(line.starts_with("Tavrin " + std::string(kPackageVersion) + " (desktop, linux "));
#if defined(__x86_64__)
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(Tavrin \d+\.\d+\.\d+ \(desktop, linux x86_64\))")))
      << line;
#endif
}

TEST(CallQualityReport, EndedLegsComeFirstInTheOrderTheyEndedThenLiveLegsSampledNow) {
  CallEntry entry;
  entry.ended_legs = {ended_leg("z", "tcp", 4), ended_leg("b", "udp", 2)};
  entry.legs->value.emplace("b", leg_with_points("tls", {"relay"}, {QualityGrade::Fair}));
  entry.legs->value.emplace("a", leg_with_points("", {}, {}));

  std::vector<call::QualityReportRow> rows = quality_report_rows(entry, 5000);
  EXPECT_EQ(row_peers(rows), (std::vector<std::string>{"z", "b", "a", "b"}));
  EXPECT_EQ(rows[0].transport, "tcp");
  EXPECT_EQ(rows[0].summary.points_taken, 4u);
  // The live leg of b is sampled at the time given, from its own history.
  EXPECT_EQ(rows[3].transport, "tls");
  EXPECT_EQ(rows[3].summary.elapsed_s, 4u);
  ASSERT_TRUE(rows[3].summary.latest);
  EXPECT_EQ(rows[3].summary.latest->grade, QualityGrade::Fair);
  EXPECT_EQ(rows[3].summary.path_kinds, std::vector<std::string>{"relay"});
  EXPECT_FALSE(rows[2].summary.latest);

  // The report sorts by peer; the ended leg of b keeps its place before
  // b's live leg.
  const std::string report = write_call_quality_report(entry, std::nullopt);
  auto at = [&](std::string_view s) { return report.find(s); };
  EXPECT_NE(at("- Legs: 4\n"), std::string::npos);
  EXPECT_NE(at("- Call: group audio\n"), std::string::npos);
  EXPECT_EQ(at("- Ended:"), std::string::npos);
  EXPECT_LT(at("- Path: unknown ()"), at("- Path: unknown (udp)"));
  EXPECT_LT(at("- Path: unknown (udp)"), at("- Path: relay (tls)"));
  EXPECT_LT(at("- Path: relay (tls)"), at("- Path: unknown (tcp)"));
}

TEST(CallQualityReport, ACallWhoseLegsAllEndedReportsOnlyTheEndedRows) {
  CallEntry entry;
  entry.video_on->store(true);
  entry.ended_legs = {ended_leg("p", "udp", 9)};
  EXPECT_EQ(row_peers(quality_report_rows(entry, 1)), std::vector<std::string>{"p"});

  const std::string report = write_call_quality_report(entry, "ended");
  EXPECT_TRUE(report.starts_with("# Call diagnostics\n\n- App: " + quality_report_app_line() +
                                 "\n- Call: 1:1 video\n- Ended: ended\n- Legs: 1\n"))
      << report;
  EXPECT_NE(report.find("- Duration: 0 s, 9 intervals measured\n"), std::string::npos) << report;
}

TEST(CallQualityReport, ALiveLegWithPointsWritesItsGradeAndFigures) {
  CallEntry entry;
  entry.legs->value.emplace(
      "p", leg_with_points("udp", {"direct", "relay"},
                           {QualityGrade::Good, QualityGrade::Poor, QualityGrade::Fair}));
  const std::string report = write_call_quality_report(entry, std::nullopt);
  for (const char* line :
       {"- Path: direct \u2192 relay (udp)\n", "- Path changes: 1, ICE restarts: 0",
        "- Intervals: 1 good, 1 fair, 1 poor\n", "- Grade now: fair\n",
        "| RTT (ms) | 40 | 80 | 120 | 120 |\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
