#include "webview/launch_path.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace tavrin::webview {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;

// Two installed versions side by side, the running one v1, reached through
// a link in bin; beside them files of the same name that are no program.
class LaunchPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/webview-launch-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
    program("v1/prog");
    program("v2/prog");
    fs::create_directories(root_ / "bin");
    fs::create_symlink("../v1/prog", root_ / "bin/prog");
    fs::create_directories(root_ / "folder/prog");
    fs::create_directories(root_ / "plain");
    std::ofstream(root_ / "plain/prog") << "not a program\n";
    fs::permissions(root_ / "plain/prog", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override { fs::remove_all(root_); }

  void program(const std::string& rel) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "#!/bin/sh\n";
    fs::permissions(root_ / rel, fs::perms::owner_all);
  }

  fs::path root_;
};

// What the launch named is kept as named (the link, not v1's file), when it
// is the running program, however the launch found it.
TEST_F(LaunchPath, KeepsThePathTheLaunchNamedWhereItIsTheRunningProgram) {
  const fs::path image = root_ / "v1/prog";
  struct Case {
    const char* what;
    std::string argv0;
    std::optional<std::string> search;
    fs::path start;
    std::optional<fs::path> expected;
  };
  const std::string bin = (root_ / "bin").string(), v2 = (root_ / "v2").string();
  const Case cases[] = {
      {"an absolute link", (root_ / "bin/prog").string(), "", "/", root_ / "bin/prog"},
      {"relative to the start folder", "bin/prog", "", root_, root_ / "bin/prog"},
      {"its dots dropped, its .. kept", "./bin/../bin/./prog", "", root_,
       root_ / "bin/../bin/prog"},
      {"the file itself", "../v1/prog", "", root_ / "bin", root_ / "bin/../v1/prog"},
      {"found on PATH past a folder without it", "prog", "/nonexistent:" + bin, "/",
       root_ / "bin/prog"},
      {"past a folder and a file of its name that do not run", "prog",
       (root_ / "folder").string() + ":" + (root_ / "plain").string() + ":" + bin, "/",
       root_ / "bin/prog"},
      {"an empty entry is the start folder", "prog", "/nonexistent::/usr/bin", root_ / "bin",
       root_ / "bin/prog"},
      {"an empty PATH is the start folder", "prog", "", root_ / "bin", root_ / "bin/prog"},
      {"a relative entry is under the start folder", "prog", "bin", root_, root_ / "bin/prog"},
      {"another program found first", "prog", v2 + ":" + bin, "/", std::nullopt},
      {"another program", (root_ / "v2/prog").string(), "", "/", std::nullopt},
      {"nothing there", (root_ / "gone/prog").string(), "", "/", std::nullopt},
      {"not on PATH", "prog", "/nonexistent", root_ / "bin", std::nullopt},
      {"a relative path and no start folder", "bin/prog", "", "", std::nullopt},
      {"no name", "", bin, "/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(launch_path(c.argv0, c.search, c.start, image), c.expected);
  }
}

// Without PATH, execvp's own folders.
TEST_F(LaunchPath, WithoutPathSearchesTheSystemFolders) {
  ASSERT_TRUE(fs::exists("/bin/sh"));
  EXPECT_EQ(launch_path("sh", std::nullopt, root_, "/bin/sh"), fs::path("/bin/sh"));
  EXPECT_EQ(launch_path("prog", std::nullopt, root_ / "bin", root_ / "v1/prog"), std::nullopt);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::webview
