#include "media/log_excerpts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_test_util.hpp"

namespace tavrin::media {
namespace {
namespace TAVRIN_UNITY_ID {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;
const std::string kSep(kExcerptSeparator);

// "l1".."lN", with an id appended to the chosen lines (counted from 1).
std::string numbered(int count, std::map<int, std::string> marks = {}) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += "l" + std::to_string(i);
    if (marks.contains(i)) out += " " + marks[i];
    out += "\n";
  }
  return out;
}

class LogExcerptsTest : public ::testing::Test {
 protected:
  // One source, "app", reading files named app-*.log in `app_dir`.
  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(app_dir());
    test::write_bytes(app_dir() / name, text);
    return app_dir() / name;
  }
  std::filesystem::path app_dir() const { return dir_ / "app"; }
  std::vector<LogSource> sources() const { return {{"desktop", app_dir(), "app-"}}; }

  test::TempDir dir_;
};

TEST_F(LogExcerptsTest, GroupsAroundMatches) {
  const struct {
    const char* name;
    std::string text;
    Lines lines;
  } cases[] = {
      {"three apart: one group",
       numbered(12, {{3, "T1"}, {6, "T1"}}),
       {"l1", "l2", "l3 T1", "l4", "l5", "l6 T1", "l7", "l8"}},
      {"far apart: two groups",
       numbered(14, {{3, "T1"}, {10, "T1"}}),
       {"l1", "l2", "l3 T1", "l4", "l5", kSep, "l8", "l9", "l10 T1", "l11", "l12"}},
      {"adjacent context, no gap",
       numbered(12, {{3, "T1"}, {8, "T1"}}),
       {"l1", "l2", "l3 T1", "l4", "l5", "l6", "l7", "l8 T1", "l9", "l10"}},
      {"first line", numbered(5, {{1, "T1"}}), {"l1 T1", "l2", "l3"}},
      {"after many lines: two before, no separator",
       numbered(30, {{25, "T1"}}),
       {"l23", "l24", "l25 T1", "l26", "l27"}},
      {"carriage returns and bad lines",
       "a\r\nb T1\r\n\xFF\xFE bad\r\nc\rd\nlast",
       {"a", "b T1", "c\rd", "last"}},
      {"no line feed at the end", "x\ny T1", {"x", "y T1"}},
  };
  for (const auto& c : cases) {
    write("app-1.log", c.text);
    const LogExcerpts out = collect_log_excerpts(sources(), {"T1"});
    ASSERT_EQ(out.excerpts.size(), 1u) << c.name;
    EXPECT_EQ(out.excerpts[0].lines, c.lines) << c.name;
    EXPECT_FALSE(out.excerpts[0].truncated) << c.name;
    EXPECT_FALSE(out.excerpts[0].is_tail_fallback) << c.name;
    EXPECT_THAT(out.warnings, IsEmpty()) << c.name;
  }
}

TEST_F(LogExcerptsTest, ContextZeroSeparatesEveryGap) {
  write("app-1.log", numbered(6, {{1, "T"}, {2, "T"}, {5, "T"}}));
  LogScanLimits limits;
  limits.context_lines = 0;
  const LogExcerpts out = collect_log_excerpts(sources(), {"T"}, limits);
  ASSERT_EQ(out.excerpts.size(), 1u);
  EXPECT_THAT(out.excerpts[0].lines, ElementsAre("l1 T", "l2 T", kSep, "l5 T"));
}

TEST_F(LogExcerptsTest, TraceIdsRecordedOnceInIdOrder) {
  const auto file = write("app-1.log", "x B\ny A and B\nz A\n");
  const LogExcerpts out = collect_log_excerpts(sources(), {"A", "B", "C"});
  ASSERT_EQ(out.excerpts.size(), 1u);
  EXPECT_THAT(out.excerpts[0].matched_trace_ids, ElementsAre("B", "A"));
  // Within one line the ids come in the order they were given.
  write("app-1.log", "y A and B\n");
  EXPECT_THAT(collect_log_excerpts(sources(), {"B", "A"}).excerpts[0].matched_trace_ids,
              ElementsAre("B", "A"));
  EXPECT_EQ(out.excerpts[0].file, file.string());
  EXPECT_EQ(out.excerpts[0].label, "desktop");
}

TEST_F(LogExcerptsTest, LineLimitStopsTheScan) {
  LogScanLimits limits;
  limits.max_lines_per_excerpt = 8;
  // The separator is not counted in the check before a match is taken, so
  // this excerpt ends with one line more than the limit.
  write("app-1.log", numbered(10, {{3, "T"}, {10, "T"}}));
  const LogExcerpts over = collect_log_excerpts(sources(), {"T"}, limits);
  ASSERT_EQ(over.excerpts.size(), 1u);
  EXPECT_THAT(over.excerpts[0].lines,
              ElementsAre("l1", "l2", "l3 T", "l4", "l5", kSep, "l8", "l9", "l10 T"));
  EXPECT_FALSE(over.excerpts[0].truncated);

  // An after line at the limit stops the scan; the third match is never taken.
  write("app-1.log", numbered(20, {{3, "T"}, {10, "T"}, {16, "T"}}));
  const LogExcerpts stopped = collect_log_excerpts(sources(), {"T"}, limits);
  ASSERT_EQ(stopped.excerpts.size(), 1u);
  EXPECT_EQ(stopped.excerpts[0].lines.size(), 10u);
  EXPECT_EQ(stopped.excerpts[0].lines.back(), "l11");
  EXPECT_TRUE(stopped.excerpts[0].truncated);

  // A match that would not fit with its before lines stops the scan.
  limits.max_lines_per_excerpt = 4;
  write("app-1.log", numbered(10, {{1, "T"}, {6, "T"}}));
  const LogExcerpts before = collect_log_excerpts(sources(), {"T"}, limits);
  EXPECT_EQ(before.excerpts[0].lines, Lines({"l1 T", "l2", "l3"}));
  EXPECT_TRUE(before.excerpts[0].truncated);
}

TEST_F(LogExcerptsTest, NewestThreeFilesWithThePrefix) {
  for (int day = 1; day <= 5; ++day)
    write("app-2026-01-0" + std::to_string(day) + ".log", "day " + std::to_string(day) + " T\n");
  write("other-2026-01-09.log", "other T\n");
  write("app-\xFF.log", "bad name T\n");
  std::filesystem::create_directories(app_dir() / "app-9-dir");
  std::filesystem::create_symlink(app_dir() / "app-2026-01-01.log", app_dir() / "app-2026-01-00");

  const auto files = list_log_files(app_dir(), "app-", 10);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.filename().string());
  EXPECT_THAT(names, ElementsAre("app-2026-01-05.log", "app-2026-01-04.log", "app-2026-01-03.log",
                                 "app-2026-01-02.log", "app-2026-01-01.log", "app-2026-01-00"));
  EXPECT_THAT(list_log_files(dir_ / "missing", "app-", 3), IsEmpty());

  const LogExcerpts out = collect_log_excerpts(sources(), {"T"});
  ASSERT_EQ(out.excerpts.size(), 3u);
  EXPECT_EQ(out.excerpts[0].lines, Lines{"day 5 T"});
  EXPECT_EQ(out.excerpts[2].lines, Lines{"day 3 T"});
}

TEST_F(LogExcerptsTest, OutputBudget) {
  write("app-3.log", numbered(5, {{1, "T"}, {2, "T"}, {3, "T"}, {4, "T"}, {5, "T"}}));
  write("app-2.log", "T again\n");
  write("app-1.log", "T and again\n");
  LogScanLimits limits;
  // "l1 T".."l5 T" count 5 bytes each with their line end: the third does not
  // fit. The later files still get excerpts, cut to nothing.
  limits.max_output_bytes = 14;
  const LogExcerpts out = collect_log_excerpts(sources(), {"T"}, limits);
  ASSERT_EQ(out.excerpts.size(), 3u);
  EXPECT_THAT(out.excerpts[0].lines, ElementsAre("l1 T", "l2 T"));
  for (const LogExcerpt& excerpt : out.excerpts) EXPECT_TRUE(excerpt.truncated);
  EXPECT_THAT(out.excerpts[1].lines, IsEmpty());
  EXPECT_THAT(out.excerpts[1].matched_trace_ids, ElementsAre("T"));
  EXPECT_THAT(out.warnings, IsEmpty());

  // Used up exactly: every later file is skipped with a warning.
  limits.max_output_bytes = 10;
  const LogExcerpts capped = collect_log_excerpts(sources(), {"T"}, limits);
  EXPECT_EQ(capped.excerpts.size(), 1u);
  EXPECT_THAT(capped.warnings, ElementsAre("output cap reached; skipped remaining scan of " +
                                               (app_dir() / "app-2.log").string(),
                                           "output cap reached; skipped remaining scan of " +
                                               (app_dir() / "app-1.log").string()));
}

TEST_F(LogExcerptsTest, OversizedFilesAreSkipped) {
  const auto big = write("app-2.log", "0123456789 T\n");  // 13 bytes
  write("app-1.log", "small T\n");                        // 8 bytes
  LogScanLimits limits;
  limits.max_file_bytes = 12;
  const LogExcerpts out = collect_log_excerpts(sources(), {"T"}, limits);
  EXPECT_THAT(out.warnings,
              ElementsAre("skipped oversized log file " + big.string() + " (13 bytes)"));
  ASSERT_EQ(out.excerpts.size(), 1u);
  limits.max_file_bytes = 13;
  EXPECT_EQ(collect_log_excerpts(sources(), {"T"}, limits).excerpts.size(), 2u);
}

TEST_F(LogExcerptsTest, TailFallback) {
  write("app-1.log", "old\n");
  write("app-2.log", numbered(50));
  const std::filesystem::path service = dir_ / "service";
  std::filesystem::create_directories(service);
  test::write_bytes(service / "svc.log", "s1\ns2\n");
  const std::filesystem::path empty = dir_ / "empty";
  std::filesystem::create_directories(empty);
  const std::vector<LogSource> all{{"desktop", app_dir(), "app-"},
                                   {"missing", dir_ / "nowhere", "x"},
                                   {"service", service, "svc"},
                                   {"empty", empty, "e"}};
  Lines last40;
  for (int i = 11; i <= 50; ++i) last40.push_back("l" + std::to_string(i));

  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{}, std::vector<std::string>{"absent-id"}}) {
    const LogExcerpts out = collect_log_excerpts(all, ids);
    ASSERT_EQ(out.excerpts.size(), 2u);
    EXPECT_EQ(out.excerpts[0].lines, last40);
    EXPECT_TRUE(out.excerpts[0].is_tail_fallback);
    EXPECT_FALSE(out.excerpts[0].truncated);
    EXPECT_THAT(out.excerpts[0].matched_trace_ids, IsEmpty());
    EXPECT_EQ(out.excerpts[1].label, "service");
    EXPECT_EQ(out.excerpts[1].lines, Lines({"s1", "s2"}));
    // The missing folder is reported once, whichever pass saw it.
    EXPECT_THAT(out.warnings,
                ElementsAre("missing log dir not found at " + (dir_ / "nowhere").string(),
                            "no empty log files in " + empty.string()));
  }
  LogScanLimits limits;
  // The desktop tail uses the whole budget; the service's is dropped silently.
  limits.max_output_bytes = 8;
  const LogExcerpts tight = collect_log_excerpts(all, {}, limits);
  ASSERT_EQ(tight.excerpts.size(), 1u);
  EXPECT_EQ(tight.excerpts[0].lines, Lines({"l11", "l12"}));
  EXPECT_TRUE(tight.excerpts[0].truncated);
}

TEST_F(LogExcerptsTest, RecordForm) {
  const LogExcerpt excerpt{"/var/log/a", "desktop", {"x", kSep}, {"T"}, true, false};
  EXPECT_EQ(json::write_text(excerpt),
            "{\"file\":\"/var/log/a\",\"label\":\"desktop\",\"lines\":[\"x\",\"\u22EF\"],"
            "\"matched_trace_ids\":[\"T\"],\"truncated\":true,\"is_tail_fallback\":false}");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::media
