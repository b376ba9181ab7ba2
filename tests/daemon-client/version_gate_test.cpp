#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "daemon-client/version_gate.hpp"

namespace tavrin::daemon {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using Triple = std::array<std::uint64_t, 3>;

TEST(VersionGateTest, ParsesCoreVersions) {
  struct Case {
    const char* text;
    std::optional<Triple> expected;
  };
  const Case cases[] = {
      {"1.4.0", Triple{1, 4, 0}},
      {"1.4.0+b7", Triple{1, 4, 0}},
      {"tavrin-vtavrin-v2.0.0", Triple{2, 0, 0}},
      {"vv1.2.3-rc1", Triple{1, 2, 3}},
      {"1.4.0.9", Triple{1, 4, 0}},
      {"+1.2.3", std::nullopt},  // "+" starts the build part
      {"18446744073709551615.0.0", Triple{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.4", std::nullopt},
      {"1..0", std::nullopt},
      {"1.x.0", std::nullopt},
      {"1.4.-0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_core_version(c.text), c.expected) << c.text;
}

TEST(VersionGateTest, VerdictRulesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> checks;  // the last one is judged
    std::optional<RestartReason> reason;
  };
  const Case cases[] = {
      {"behind", {"1.3.9"}, RestartReason::ServiceBehind},
      {"equal triple, other text", {"1.4.0"}, std::nullopt},
      {"same text", {"1.4.0+b7"}, std::nullopt},
      {"newer from the start", {"1.5.0"}, std::nullopt},
      {"newer then updated", {"1.5.0", "1.5.1"}, RestartReason::DaemonUpdated},
      {"prefixed", {"tavrin-v2.0.0"}, std::nullopt},
      {"unparsable first", {"1.4"}, std::nullopt},
      {"unparsable then other", {"1.4", "banana"}, RestartReason::DaemonUpdated},
      {"no version", {std::nullopt}, std::nullopt},
      {"failed check keeps no baseline", {std::nullopt, "1.6.0"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestartWatch watch(std::nullopt, "1.4.0+b7");
    RestartVerdict verdict;
    for (const auto& v : c.checks) verdict = evaluate_restart_verdict(watch, v);
    EXPECT_EQ(verdict.reason, c.reason);
    EXPECT_EQ(verdict.required, c.reason.has_value());
    EXPECT_EQ(verdict.daemon_version, c.checks.back());
    EXPECT_EQ(verdict.desktop_version, "1.4.0+b7");
  }
}

TEST(VersionGateTest, VerdictJsonKeepsItsOrder) {
  RestartWatch watch(std::nullopt, "1.4.0+b7");
  EXPECT_EQ(to_page_text(evaluate_restart_verdict(watch, "1.3.9")),
            R"({"required":true,"reason":"service_behind","desktop_version":"1.4.0+b7",)"
            R"("daemon_version":"1.3.9"})");
  RestartWatch none(std::nullopt, "1.4.0+b7");
  EXPECT_EQ(to_page_text(evaluate_restart_verdict(none, std::nullopt)),
            R"({"required":false,"reason":null,"desktop_version":"1.4.0+b7",)"
            R"("daemon_version":null})");
}

TEST(VersionGateTest, ReplacedExecutableRequiresRestartUnlessBehindWins) {
  char templ[] = "/tmp/tavrin-exe-XXXXXX";
  ASSERT_TRUE(::mkdtemp(templ));
  const fs::path exe = fs::path(templ) / "tavrin-desktop";
  std::ofstream(exe) << "one";
  RestartWatch watch(fingerprint_executable(exe), "1.4.0+b7");
  ASSERT_TRUE(watch.exe_fingerprint());
  EXPECT_FALSE(executable_changed(watch));

  // Replaced by a new file (another inode and size).
  fs::remove(exe);
  std::ofstream(exe) << "replaced";
  EXPECT_TRUE(executable_changed(watch));
  EXPECT_EQ(evaluate_restart_verdict(watch, "1.4.1").reason, RestartReason::AppUpdated);
  EXPECT_EQ(evaluate_restart_verdict(watch, "1.3.0").reason, RestartReason::ServiceBehind);
  EXPECT_EQ(evaluate_restart_verdict(watch, "1.4.0+b7").reason, std::nullopt);

  // Deleted: its metadata cannot be read, which counts as no change.
  fs::remove(exe);
  EXPECT_FALSE(executable_changed(watch));
  fs::remove_all(templ);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::daemon
