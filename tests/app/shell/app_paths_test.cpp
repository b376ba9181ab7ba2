#include "app/shell/app_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/app/shell/temp_dir.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using shell::test::TempDir;

class LogDirs : public ::testing::Test {
 protected:
  tavrin::test::ScopedEnv env{{"HOME", "XDG_DATA_HOME", "TAVRIN_DESKTOP_LOG_DIR"}};
  TempDir home;
  void SetUp() override {
    env.set("HOME", home.path.string());
    env.unset("XDG_DATA_HOME");
    env.unset("TAVRIN_DESKTOP_LOG_DIR");
  }
  fs::path base() const { return home.path / ".tavrin"; }
  fs::path data_base() const { return home.path / ".local/share/Tavrin"; }
};

TEST_F(LogDirs, DataDirIsUnderHome) {
  EXPECT_EQ(app_data_dir(), home.path / ".tavrin");
}

TEST_F(LogDirs, NothingFoundGivesTwoNotes) {
  LogLocations got = locate_log_dirs(std::nullopt);
  EXPECT_TRUE(got.sources.empty());
  std::string bases = base().string() + ", " + data_base().string();
  ASSERT_EQ(got.notes.size(), 2u);
  EXPECT_EQ(got.notes[0], "no desktop log dir found under " + bases);
  EXPECT_EQ(got.notes[1], "no serviced log dir found under " + bases);
}

TEST_F(LogDirs, ReportedDirectoriesAndBaseDirectoriesWithoutDuplicates) {
  fs::create_directories(base() / "logs/desktop");
  fs::create_directories(data_base() / "logs/serviced");
  env.set("TAVRIN_DESKTOP_LOG_DIR", (base() / "logs/desktop").string());
  LogLocations got = locate_log_dirs(std::string("/no/such/dir"));
  ASSERT_EQ(got.sources.size(), 2u);
  EXPECT_EQ(got.sources[0], (LogSource{"desktop", base() / "logs/desktop", "desktop.log"}));
  EXPECT_EQ(got.sources[1], (LogSource{"serviced", data_base() / "logs/serviced", "serviced.log"}));
  ASSERT_EQ(got.notes.size(), 1u);
  EXPECT_EQ(got.notes[0], "daemon-reported log dir not found at /no/such/dir");
}

TEST_F(LogDirs, ReportedFileOrEmptyTextIsNotADirectory) {
  fs::create_directories(base());
  std::ofstream(base() / "file") << "x";
  for (std::string reported : {(base() / "file").string(), std::string()}) {
    LogLocations got = locate_log_dirs(reported);
    ASSERT_EQ(got.notes.size(), 3u) << reported;
    EXPECT_EQ(got.notes[1], "daemon-reported log dir not found at " + reported);
  }
}

TEST_F(LogDirs, RelativeXdgDataHomeIsIgnoredAndEqualBasesAppearOnce) {
  env.set("XDG_DATA_HOME", "relative/data");
  EXPECT_NE(locate_log_dirs(std::nullopt).notes[0].find(data_base().string()), std::string::npos);
  // A data directory equal to the first base's parent gives the second base
  // <data>/Tavrin, which differs; only an identical path is dropped.
  env.set("XDG_DATA_HOME", home.path.string());
  std::string note = locate_log_dirs(std::nullopt).notes[0];
  EXPECT_EQ(note, "no desktop log dir found under " + base().string() + ", " +
                      (home.path / "Tavrin").string());
}

TEST(RuntimeDir, RuntimeEntryThenHomeThenTemp) {
  tavrin::test::ScopedEnv env{{"HOME", "XDG_RUNTIME_DIR", "TMPDIR"}};
  TempDir runtime, home, tmp;
  env.set("XDG_RUNTIME_DIR", runtime.path.string());
  env.set("HOME", home.path.string());
  env.set("TMPDIR", tmp.path.string());
  EXPECT_EQ(app_runtime_dir(), home.path / ".tavrin/tmp");
  fs::create_directory(runtime.path / "tavrin");
  EXPECT_EQ(app_runtime_dir(), runtime.path / "tavrin");
  env.unset("XDG_RUNTIME_DIR");
  env.set("HOME", "");
  // The password database may still give a home; only the shape is fixed.
  fs::path got = app_runtime_dir();
  EXPECT_EQ(got.filename(), "tmp");
  EXPECT_EQ(got.parent_path().filename(), ".tavrin");
}

TEST(TempProbe, WritesFlushesAndLeavesNothingBehind) {
  tavrin::test::ScopedEnv env{"TMPDIR"};
  TempDir tmp;
  env.set("TMPDIR", tmp.path.string());
  EXPECT_TRUE(temp_dir_can_hold(0));
  EXPECT_TRUE(temp_dir_can_hold(32 * 32 * 4));
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

TEST(TempProbe, PlantedLinkUnderTheOldNameIsNeitherFollowedNorAnObstacle) {
  tavrin::test::ScopedEnv env{"TMPDIR"};
  TempDir tmp, elsewhere;
  env.set("TMPDIR", tmp.path.string());
  fs::path target = elsewhere.path / "victim";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, tmp.path / ("tavrin-icon-probe-" + std::to_string(::getpid())));
  EXPECT_TRUE(temp_dir_can_hold(100));
  EXPECT_EQ(fs::file_size(target), 4u);
}

TEST(TempProbe, ReadOnlyOrMissingDirectoryAnswersNo) {
  tavrin::test::ScopedEnv env{"TMPDIR"};
  env.set("TMPDIR", "/nonexistent/for/sure");
  EXPECT_FALSE(temp_dir_can_hold(10));
  if (::getuid() != 0) {
    TempDir tmp;
    fs::permissions(tmp.path, fs::perms::owner_read | fs::perms::owner_exec);
    env.set("TMPDIR", tmp.path.string());
    EXPECT_FALSE(temp_dir_can_hold(10));
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
