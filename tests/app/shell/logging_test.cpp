#include "app/shell/logging.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/app/shell/temp_dir.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using log::Level;
using std::chrono::system_clock;

using test::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(LogFilter, DirectivesDecidePerTargetWithLongestMatch) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"info", Level::Info, "tavrin_lib", true},
      {"info", Level::Debug, "tavrin_lib", false},
      {"debug", Level::Debug, "anything", true},
      {"warn,tavrin_lib=debug", Level::Debug, "tavrin_lib::graceful_quit", true},
      {"warn,tavrin_lib=debug", Level::Info, "tavrin_libx", false},
      {"warn,tavrin_lib=debug", Level::Warn, "other", true},
      {"tavrin_lib=debug,tavrin_lib::graceful_quit=error", Level::Warn, "tavrin_lib::graceful_quit",
       false},
      {"tavrin_lib=debug,tavrin_lib::graceful_quit=error", Level::Debug, "tavrin_lib::spellcheck",
       true},
      {"tavrin_lib", Level::Trace, "tavrin_lib", true},
      // Without a bare level other targets keep their errors only.
      {"tavrin_lib=info", Level::Error, "frontend", true},
      {"tavrin_lib=info", Level::Warn, "frontend", false},
      {"off", Level::Error, "tavrin_lib", false},
      {"INFO", Level::Info, "x", true},
  };
  for (const Case& c : cases) {
    LogFilter f = LogFilter::parse_lenient(c.filter);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, StrictRefusesWhatLenientSkips) {
  EXPECT_FALSE(LogFilter::parse_strict("info,=debug").has_value());
  EXPECT_FALSE(LogFilter::parse_strict("tavrin_lib=loud").has_value());
  EXPECT_FALSE(LogFilter::parse_strict("").has_value());
  ASSERT_TRUE(LogFilter::parse_strict("debug,a::b=warn").has_value());

  LogFilter lenient = LogFilter::parse_lenient("tavrin_lib=loud,debug");
  EXPECT_TRUE(lenient.directives.empty());
  EXPECT_TRUE(lenient.enabled(Level::Debug, "tavrin_lib"));
}

TEST(LogFilter, EnvironmentFilterWinsOnlyWhenItParses) {
  tavrin::test::ScopedEnv env({kLogFilterEnv});
  env.set(kLogFilterEnv, "error");
  EXPECT_FALSE(initial_filter("debug").enabled(Level::Warn, "x"));
  env.set(kLogFilterEnv, "x=nonsense");
  EXPECT_TRUE(initial_filter("debug").enabled(Level::Debug, "x"));
  env.unset(kLogFilterEnv);
  EXPECT_FALSE(initial_filter("info").enabled(Level::Debug, "x"));
}

TEST(LogFilter, ReloadHandleReplacesAndFailsOnceGone) {
  auto filter = std::make_shared<ReloadableFilter>(LogFilter::parse_lenient("info"));
  LogFilterHandle handle{filter};
  EXPECT_FALSE(filter->enabled(Level::Debug, "tavrin_lib"));
  ASSERT_TRUE(handle.reload_level_text("debug"));
  EXPECT_TRUE(filter->enabled(Level::Debug, "tavrin_lib"));
  filter.reset();
  EXPECT_FALSE(handle.reload_level_text("info"));
}

TEST(LogConfig, LevelTextFromConfigFile) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* level;
  } cases[] = {
      {nullptr, "info"},
      {R"({"level": "debug"})", "debug"},
      {R"({"level": "tavrin_lib=trace,warn"})", "tavrin_lib=trace,warn"},
      {R"({"level": 3})", "info"},
      {R"(["debug"])", "info"},
      {R"({"other": "debug"})", "info"},
      {"not json", "info"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.content) std::ofstream(dir.path / "log-config.json") << c.content;
    EXPECT_EQ(configured_level_text(dir.path), c.level) << (c.content ? c.content : "(none)");
  }
}

TEST(LogConfig, LogDirectoryAndColourRules) {
  tavrin::test::ScopedEnv env({"TAVRIN_DESKTOP_LOG_DIR", "NO_COLOR"});
  env.set("TAVRIN_DESKTOP_LOG_DIR", "");
  EXPECT_EQ(desktop_log_dir("/d/.tavrin"), fs::path("/d/.tavrin/logs/desktop"));
  env.set("TAVRIN_DESKTOP_LOG_DIR", "/var/x");
  EXPECT_EQ(desktop_log_dir("/d/.tavrin"), fs::path("/var/x"));

  env.set("NO_COLOR", "");
  EXPECT_TRUE(console_colours_wanted());
  env.set("NO_COLOR", "1");
  EXPECT_FALSE(console_colours_wanted());
  env.unset("NO_COLOR");
  EXPECT_TRUE(console_colours_wanted());
}

TEST(DailyFile, NamesFollowTheUtcDate) {
  EXPECT_EQ(daily_log_file_name("desktop.log", utc(2026, 1, 2, 0, 0, 0)), "desktop.log.2026-01-02");
  EXPECT_EQ(daily_log_file_name("desktop.log", utc(2026, 12, 31, 23, 59, 59)),
            "desktop.log.2026-12-31");
  EXPECT_EQ(utc_timestamp(utc(2026, 3, 4, 5, 6, 7) + std::chrono::microseconds(89)),
            "2026-03-04T05:06:07.000089Z");
}

TEST(DailyFile, EventsAcrossMidnightLandInTwoFiles) {
  TempDir dir;
  DailyFile file(dir.path, "desktop.log");
  ASSERT_TRUE(file.open_for(utc(2026, 12, 16, 23, 0, 0)));
  file.write_line(utc(2026, 12, 16, 23, 59, 59), "before");
  file.write_line(utc(2026, 12, 17, 0, 0, 1), "after");
  EXPECT_EQ(slurp(dir.path / "desktop.log.2026-12-16"), "before\n");
  EXPECT_EQ(slurp(dir.path / "desktop.log.2026-12-17"), "after\n");
  EXPECT_EQ(file.current_path(), dir.path / "desktop.log.2026-12-17");
}

TEST(DailyFile, OpenFailsWhenTheDirectoryCannotHoldFiles) {
  DailyFile file("/nonexistent-dir/for/sure", "desktop.log");
  EXPECT_FALSE(file.open_for(system_clock::now()));
}

system_clock::time_point fixed_now() {
  return utc(2026, 5, 6, 7, 8, 9);
}

// A log folder that cannot be made, or a file that cannot be opened: the
// error names the very folder or file and the system's reason, which the
// instance that runs without a log file then says.
TEST(LogFile, WhatCannotBeMadeIsNamedWithItsReason) {
  TempDir dir;
  const fs::path plain = dir.path / "plain";
  std::ofstream(plain) << "a file";
  const std::string today = daily_log_file_name("desktop.log", fixed_now());
  struct Case {
    fs::path dir;
    std::string error;  // empty: opened
  } cases[] = {
      {plain / "logs" / "desktop",
       "cannot make the folder " + (plain / "logs").string() + ": Not a directory"},
      {plain, "cannot open " + (plain / today).string() + ": Not a directory"},
      {dir.path / "new" / "logs", ""},
      {dir.path / "new" / "logs/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto file = open_log_file(c.dir, fixed_now());
    if (!c.error.empty()) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().chain_text(), c.error);
      continue;
    }
    ASSERT_TRUE(file) << file.error().chain_text();
    EXPECT_EQ((*file)->current_path(), c.dir / today);
  }
}

TEST(ShellLogBackend, FileLinesHaveNoColourAndPageTextCannotForgeLines) {
  TempDir dir;
  auto file = std::make_unique<DailyFile>(dir.path, "desktop.log");
  ASSERT_TRUE(file->open_for(fixed_now()));
  ShellLogBackend backend(std::make_shared<ReloadableFilter>(LogFilter::parse_lenient("info")),
                          std::move(file), /*colours=*/true, fixed_now);
  EXPECT_FALSE(backend.enabled(Level::Debug, "frontend"));
  backend.write(Level::Warn, "frontend: bad\n2026-05-06T07:08:09.000000Z ERROR forged\x1b[31m");
  std::string text = slurp(dir.path / "desktop.log.2026-05-06");
  EXPECT_EQ(text,
            "2026-05-06T07:08:09.000000Z  WARN frontend: bad\\n2026-05-06T07:08:09.000000Z ERROR "
            "forged\\x1b[31m\n");
}

// What the process says on standard error in its own words goes to the
// file alone; without a file the console alone has the others.
TEST(ShellLogBackend, AFileOnlyLineStaysOffTheConsole) {
  TempDir dir;
  auto file = std::make_unique<DailyFile>(dir.path, "desktop.log");
  ASSERT_TRUE(file->open_for(fixed_now()));
  auto filter = std::make_shared<ReloadableFilter>(LogFilter::parse_lenient("info"));
  ShellLogBackend with_file(filter, std::move(file), /*colours=*/false, fixed_now);
  ShellLogBackend console_only(filter, nullptr, /*colours=*/false, fixed_now);
  ::testing::internal::CaptureStderr();
  with_file.write_to_file(Level::Warn, "t: quiet");
  with_file.write(Level::Warn, "t: loud");
  console_only.write_to_file(Level::Warn, "t: nowhere");
  console_only.write(Level::Warn, "t: console");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "2026-05-06T07:08:09.000000Z  WARN t: loud\n"
            "2026-05-06T07:08:09.000000Z  WARN t: console\n");
  EXPECT_EQ(slurp(dir.path / "desktop.log.2026-05-06"),
            "2026-05-06T07:08:09.000000Z  WARN t: quiet\n"
            "2026-05-06T07:08:09.000000Z  WARN t: loud\n");
}

TEST(ShellLogBackend, ConsoleLineColoursOnlyWhenAsked) {
  EXPECT_EQ(ShellLogBackend::console_line("T", Level::Info, "t: m", false), "T  INFO t: m");
  std::string coloured = ShellLogBackend::console_line("T", Level::Error, "t: m", true);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(GlibBridge, RecordsArriveWithTheirDomainAndLevel) {
  EXPECT_EQ(glib_level(G_LOG_LEVEL_CRITICAL), log::Level::Error);
  EXPECT_EQ(glib_level(G_LOG_LEVEL_WARNING), log::Level::Warn);
  EXPECT_EQ(glib_level(G_LOG_LEVEL_MESSAGE), log::Level::Info);
  EXPECT_EQ(glib_level(G_LOG_LEVEL_DEBUG), log::Level::Debug);
  bridge_glib_logging();
  log::TestSink sink(log::Level::Info);
  g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "cannot open display: %s", ":9");
  g_log_structured("Gtk", G_LOG_LEVEL_DEBUG, "MESSAGE", "quiet");
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "glib::Gtk");
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "cannot open display: :9");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
