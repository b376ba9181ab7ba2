#include "webview/restart_mark.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/eventually.hpp"

namespace tavrin::webview {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct MarkDir {
  fs::path path = fs::temp_directory_path() / ("restart-mark-" + std::to_string(::getpid()));
  MarkDir() { fs::create_directories(path); }
  ~MarkDir() { fs::remove_all(path); }
  fs::path mark() const { return restart_mark_path(path, "org.tavrin.Desktop.SingleInstance"); }
};

// The mark holds while the process that wrote it runs and its bound lasts;
// another process with that number, a bound past, an unreadable or missing
// file leave no restart under way.
TEST(RestartMark, HoldsWhileItsProcessRunsAndItsBoundLasts) {
  MarkDir dir;
  EXPECT_EQ(dir.mark().filename(), "org.tavrin.Desktop.SingleInstance.restarting");
  EXPECT_EQ(live_restart_mark(dir.mark()), std::nullopt) << "no file";

  ASSERT_TRUE(write_restart_mark(dir.mark()));
  EXPECT_EQ(live_restart_mark(dir.mark()), ::getpid());
  EXPECT_EQ(fs::status(dir.mark()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(write_restart_mark(dir.mark(), 30ms));
  EXPECT_TRUE(test::eventually([&] { return !live_restart_mark(dir.mark()); }))
      << "its bound passed";

  // Another process with this one's number but another start: one that
  // ended and whose number came round again.
  std::string own;
  ASSERT_TRUE(write_restart_mark(dir.mark()));
  std::getline(std::ifstream(dir.mark()), own);
  const std::string pid = own.substr(0, own.find(' '));
  const std::string rest = own.substr(own.find(' ', pid.size() + 1));
  std::ofstream(dir.mark()) << pid << " 1" << rest << "\n";
  EXPECT_EQ(live_restart_mark(dir.mark()), std::nullopt) << "a later process with its number";

  for (const char* text : {"", "garbage\n", "0 0 0\n", "-4 1 99999999999\n"}) {
    std::ofstream(dir.mark()) << text;
    EXPECT_EQ(live_restart_mark(dir.mark()), std::nullopt) << text;
  }
}

// A process that ended leaves its mark without hold, and only the process
// that wrote a mark removes it.
TEST(RestartMark, AnEndedProcessLeavesNoneAndOnlyItsWriterRemovesIt) {
  MarkDir dir;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(write_restart_mark(dir.mark()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(dir.mark()));
  EXPECT_EQ(live_restart_mark(dir.mark()), std::nullopt);
  remove_own_restart_mark(dir.mark());
  EXPECT_TRUE(fs::exists(dir.mark())) << "removed by a process that did not write it";

  ASSERT_TRUE(write_restart_mark(dir.mark()));
  remove_own_restart_mark(dir.mark());
  EXPECT_FALSE(fs::exists(dir.mark()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 0)
      << "a temporary file was left";
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::webview
