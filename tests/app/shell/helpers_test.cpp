#include "app/shell/helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/shell/openable_paths.hpp"
#include "base/async/runtime.hpp"
#include "tests/app/shell/temp_dir.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using shell::test::TempDir;

TEST(NormalizePath, LexicalFormWhenThePathDoesNotExist) {
  EXPECT_EQ(normalize_path("/nonexistent-x/b/../c/./d"), fs::path("/nonexistent-x/c/d"));
  EXPECT_EQ(normalize_path("../nonexistent-x"), fs::path("nonexistent-x"));
  EXPECT_EQ(normalize_path("/../nonexistent-x/"), fs::path("/nonexistent-x"));
}

TEST(OpenablePaths, NormalFormsMatchAndBlanksNeverDo) {
  TempDir dir;
  fs::create_directory(dir.path / "sub");
  std::ofstream(dir.path / "f.txt") << "x";
  fs::create_symlink(dir.path / "f.txt", dir.path / "link");
  OpenablePaths paths;
  paths.allow((dir.path / "sub/../f.txt").string());
  EXPECT_TRUE(paths.contains((dir.path / "f.txt").string()));
  EXPECT_TRUE(paths.contains((dir.path / "./link").string()));
  paths.allow("   ");
  paths.allow("");
  EXPECT_FALSE(paths.contains(""));
  EXPECT_FALSE(paths.contains(" "));
  EXPECT_FALSE(paths.contains((dir.path / "other").string()));
}

TEST(OpenablePaths, RelativePathsAreNeverAllowed) {
  OpenablePaths paths;
  for (const char* relative : {"nonexistent-rel/x", "./nonexistent-rel", "../nonexistent-rel"}) {
    paths.allow(relative);
    EXPECT_FALSE(paths.contains(relative)) << relative;
  }
  paths.allow("/nonexistent-abs/x");
  EXPECT_TRUE(paths.contains("/nonexistent-abs/./x"));
}

// The list handed to the pool arrives whole: each path in its normal form,
// the blank and relative ones left out as by one-at-a-time adding.
TEST(OpenablePaths, AllowAllAddsEachPathFromThePool) {
  TempDir dir;
  std::ofstream(dir.path / "a.txt") << "a";
  fs::create_symlink(dir.path / "a.txt", dir.path / "link");
  Runtime runtime(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  OpenablePaths paths;
  runtime.block_on(paths.allow_all(runtime, {(dir.path / "link").string(), " ", "relative/b.txt",
                                             (dir.path / "gone/../b.txt").string()}));
  EXPECT_TRUE(paths.contains((dir.path / "a.txt").string()));
  EXPECT_TRUE(paths.contains((dir.path / "b.txt").string()));
  EXPECT_FALSE(paths.contains("relative/b.txt"));
  EXPECT_FALSE(paths.contains(" "));
}

TEST(CheckOpenablePath, RegisteredRegularFilesOnly) {
  TempDir dir;
  fs::path file = dir.path / "doc.pdf";
  std::ofstream(file) << "x";
  OpenablePaths paths;
  paths.allow(file.string());
  EXPECT_TRUE(check_openable_path(paths, file.string(), "open"));

  auto refused = check_openable_path(paths, (dir.path / "x.pdf").string(), "show");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Not allowed to show " + (dir.path / "x.pdf").string() + ": Tavrin did not save it");

  fs::remove(file);
  auto gone = check_openable_path(paths, file.string(), "open");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, file.string() + " no longer exists");
}

TEST(TrayTooltip, Table) {
  struct Case {
    std::optional<std::string> identity, label;
    std::uint64_t unread;
    const char* text;
  } cases[] = {
      {" \t", std::nullopt, 0, "Tavrin"},
      {"Alice", std::nullopt, 1, "Tavrin - Alice \u00b7 1 unread message"},
      {"Alice", std::nullopt, 2, "Tavrin - Alice \u00b7 2 unread messages"},
      {std::nullopt, "dev", 0, "Tavrin (dev)"},
      {" Bob ", " :58300 ", 0, "Tavrin - Bob (:58300)"},
      {std::nullopt, std::nullopt, 0, "Tavrin"},
  };
  for (const Case& c : cases) EXPECT_EQ(tray_tooltip_text(c.identity, c.label, c.unread), c.text);
}

TEST(DesktopVersion, Table) {
  struct Case {
    const char* text;
    std::optional<ReleaseVersion> v;
  } cases[] = {
      {"tavrin-v0.7.3+250bcddcccd6", ReleaseVersion{0, 7, 3}},
      {"tavrin-vtavrin-vv1.0.0", ReleaseVersion{1, 0, 0}},
      {"v1.2.3-beta.1", ReleaseVersion{1, 2, 3}},
      {"1.2.3.4", ReleaseVersion{1, 2, 3}},
      {"18446744073709551615.0.1", ReleaseVersion{18446744073709551615ull, 0, 1}},
      {"18446744073709551616.0.1", std::nullopt},
      {"1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.+2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_version_string(c.text), c.v) << c.text;
}

TEST(LinkPayload, HoldsTheLinkUnchanged) {
  EXPECT_EQ(json::to_text(link_event_payload(" tavrin://enroll?x=%20 ")),
            R"({"link":" tavrin://enroll?x=%20 "})");
}

struct Msg {
  std::string id, content, timestamp, sender_aid;
  std::uint64_t sn = 0, lc = 0;
  MessageDirection direction = MessageDirection::Incoming;
};

TEST(QuietInviteUpdate, EmptyListIsNeverQuiet) {
  EXPECT_FALSE(is_quiet_invite_update(std::vector<Msg>{}, "m1"));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
