#include "webview/restart_mark.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "tests/support/eventually.hpp"

namespace tavrin::webview {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two buses' ids, as org.freedesktop.DBus.GetId gives them.
constexpr std::string_view kBus = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherBus = "fedcba9876543210fedcba9876543210";

struct MarkDir {
  fs::path path = fs::temp_directory_path() / ("restart-mark-" + std::to_string(::getpid()));
  MarkDir() { fs::create_directories(path); }
  ~MarkDir() { fs::remove_all(path); }
  fs::path mark() const { return restart_mark_path(path, "org.tavrin.Desktop.SingleInstance"); }
  std::size_t files() const {
    return std::size_t(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
  }
};

long long boot_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// A process of its own that writes the mark at `file` for kBus and holds it
// until the test lets it go, in a pid namespace of its own where
// `own_namespace` (it is process 1 there). Ended and waited for by its owner.
class Writer {
 public:
  Writer(const fs::path& file, bool own_namespace) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (own_namespace) {
        if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
          ::_exit(3);
        // The first child in a new pid namespace is its process 1.
        const pid_t inner = ::fork();
        if (inner < 0) ::_exit(4);
        if (inner > 0) {
          int status = 0;
          ::waitpid(inner, &status, 0);
          ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
        }
        if (::getpid() != 1) ::_exit(6);
      }
      auto mark = RestartMark::write(file, kBus);
      const char said = mark ? 'y' : 'n';
      (void)!::write(ready[1], &said, 1);
      char c = 0;
      (void)!::read(hold[0], &c, 1);  // until the test closes its end
      ::_exit(mark ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char said = 0;
    written_ = ::read(ready[0], &said, 1) == 1 && said == 'y';
    ::close(ready[0]);
  }
  ~Writer() { end(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  bool written() const { return written_; }
  // Lets it go and waits for it; its exit status.
  int end() {
    if (hold_ >= 0) ::close(std::exchange(hold_, -1));
    if (pid_ <= 0) return status_;
    int raw = 0;
    ::waitpid(std::exchange(pid_, -1), &raw, 0);
    return status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool written_ = false;
  int status_ = -1;
};

// The mark is live while a process holds it: the one that wrote it, until
// it removes it or ends; a bound past leaves none.
TEST(RestartMark, IsLiveWhileItsWriterHoldsIt) {
  MarkDir dir;
  EXPECT_EQ(dir.mark().filename(), "org.tavrin.Desktop.SingleInstance.restarting");
  EXPECT_FALSE(restart_mark_live(dir.mark(), kBus)) << "no file";

  {
    Writer other(dir.mark(), false);
    ASSERT_TRUE(other.written());
    EXPECT_TRUE(restart_mark_live(dir.mark(), kBus)) << "held by another process";
    EXPECT_EQ(fs::status(dir.mark()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(other.end(), 0);
    EXPECT_TRUE(fs::exists(dir.mark()));
    EXPECT_FALSE(restart_mark_live(dir.mark(), kBus)) << "its writer ended";
  }

  auto own = RestartMark::write(dir.mark(), kBus);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_TRUE(restart_mark_live(dir.mark(), kBus));
  EXPECT_EQ(::fcntl(own->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  own->remove();
  EXPECT_FALSE(fs::exists(dir.mark()));
  EXPECT_EQ(dir.files(), 0u) << "a temporary file was left";

  auto brief = RestartMark::write(dir.mark(), kBus, 30ms);
  ASSERT_TRUE(brief);
  EXPECT_TRUE(test::eventually([&] { return !restart_mark_live(dir.mark(), kBus); }))
      << "its bound passed";
}

// A mark holds only on the bus it names: the user's runtime folder is
// shared by all of the user's sessions, each on a bus of its own. A launch
// that knows no bus of its own believes none, and a mark is written only
// for a bus it can name. While it holds, it tells how long at most.
TEST(RestartMark, HoldsOnlyOnTheBusItNames) {
  MarkDir dir;
  auto mark = RestartMark::write(dir.mark(), kBus, 20s);
  ASSERT_TRUE(mark) << mark.error().text();
  const auto left = restart_mark_left(dir.mark(), kBus);
  ASSERT_TRUE(left) << "on the bus it names";
  EXPECT_LE(*left, 20s);
  EXPECT_GT(*left, 10s);
  EXPECT_FALSE(restart_mark_left(dir.mark(), kOtherBus)) << "on another bus";
  EXPECT_FALSE(restart_mark_left(dir.mark(), "")) << "on a bus whose id is not known";
  mark->remove();

  for (const std::string_view bus : {std::string_view(), kBus.substr(2), std::string_view("-")}) {
    SCOPED_TRACE("bus id '" + std::string(bus) + "'");
    EXPECT_FALSE(RestartMark::write(dir.mark(), bus));
    EXPECT_EQ(dir.files(), 0u) << "a mark naming no bus was left";
  }
}

// Only a regular file of the user's, holding a mark's few bytes, is read;
// whatever else stands there (a FIFO, a link, a link to standard input, a
// folder), a mark of another form (an older app's, which names no bus),
// another bus's, and a mark whose bound lies further than a mark's from its
// writing or whose lock nobody holds, leaves no restart under way, at once.
TEST(RestartMark, IsReadAsUntrustedInput) {
  MarkDir dir;
  const fs::path at = dir.mark();
  const long long now = boot_ms();
  const auto text = [](long long written, long long until, std::string_view bus = kBus) {
    return "restarting " + std::string(bus) + " " + std::to_string(written) + " " +
           std::to_string(until) + "\n";
  };
  // Writes `content` at `at` and holds a lock on it, as a writer would.
  const auto held = [&](const std::string& content) {
    std::ofstream(at) << content;
    const int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return UniqueFd(fd);
  };
  {
    UniqueFd lock = held(text(now, now + 20'000));
    EXPECT_TRUE(restart_mark_live(at, kBus)) << "a sound mark, held";
  }

  struct Case {
    const char* what;
    std::function<UniqueFd()> make;
  };
  const auto target = dir.path / "target";
  const Case cases[] = {
      {"a FIFO",
       [&] {
         ::mkfifo(at.c_str(), 0600);
         return UniqueFd();
       }},
      {"a link to a sound mark, held",
       [&] {
         std::ofstream(target) << text(now, now + 20'000);
         const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
         (void)::flock(fd, LOCK_EX | LOCK_NB);
         fs::create_symlink(target, at);
         return UniqueFd(fd);
       }},
      {"a link to standard input",
       [&] {
         fs::create_symlink("/dev/stdin", at);
         return UniqueFd();
       }},
      {"a link to a FIFO",
       [&] {
         ::mkfifo(target.c_str(), 0600);
         fs::create_symlink(target, at);
         return UniqueFd();
       }},
      {"a folder",
       [&] {
         fs::create_directories(at / "inside");
         return UniqueFd();
       }},
      {"a sound mark nobody holds",
       [&] {
         std::ofstream(at) << text(now, now + 20'000);
         return UniqueFd();
       }},
      {"a bound far ahead", [&] { return held(text(now, now + 3'600'000)); }},
      {"a bound further than a mark's from its writing",
       [&] { return held(text(now - 40'000, now + 1'000)); }},
      {"a writing to come", [&] { return held(text(now + 60'000, now + 61'000)); }},
      {"a bound past", [&] { return held(text(now - 2'000, now - 1'000)); }},
      {"an older app's mark", [&] { return held("4242 123456 " + std::to_string(now + 9'000)); }},
      {"an older app's mark that names no bus",
       [&] {
         return held("restarting " + std::to_string(now) + " " + std::to_string(now + 20'000) +
                     "\n");
       }},
      {"another bus's mark", [&] { return held(text(now, now + 20'000, kOtherBus)); }},
      {"more than a mark's bytes",
       [&] { return held(text(now, now + 20'000) + std::string(100, ' ')); }},
      {"garbage", [&] { return held("restarting soon\n"); }},
      {"nothing", [&] { return held(""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(at, ec);
    fs::remove(target, ec);
    UniqueFd kept = c.make();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(restart_mark_live(at, kBus));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "it waited on what stands there";
  }
}

// The lock tells, not a process number: a mark written in a pid namespace
// of its own (as a sandboxed install runs, sharing the runtime folder) is
// live while its writer runs, and not once it ended.
TEST(RestartMark, AMarkFromAnotherPidNamespaceHoldsWhileItsWriterRuns) {
  MarkDir dir;
  Writer sandboxed(dir.mark(), true);
  if (!sandboxed.written()) {
    const int status = sandboxed.end();
    if (status == 3) GTEST_SKIP() << "no pid namespace of its own can be made here";
    FAIL() << "the writer in its own pid namespace ended with " << status;
  }
  EXPECT_TRUE(restart_mark_live(dir.mark(), kBus));
  EXPECT_EQ(sandboxed.end(), 0);
  EXPECT_FALSE(restart_mark_live(dir.mark(), kBus));
}

// The restarted image takes over the marks the image before passed on: only
// descriptors of the user's regular files are taken (never a standard
// stream), each made close-on-exec, and a mark is adopted only by the file
// it stands for, whose removal leaves another's replacement alone.
TEST(RestartMark, TheRestartedImageTakesOverWhatWasPassedOn) {
  MarkDir dir;
  int passed = -1;
  {
    auto mark = RestartMark::write(dir.mark(), kBus);
    ASSERT_TRUE(mark);
    // As the exec leaves it: open, not close-on-exec. The writer's own goes,
    // and this one holds the lock on.
    passed = ::dup(mark->fd());
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text =
      "0,1,2," + std::to_string(ends[0]) + ",x," + std::to_string(passed) + ",";
  ::setenv("RESTART_MARK_TEST_FDS", text.c_str(), 1);
  EXPECT_EQ(inherited_restart_marks("RESTART_MARK_TEST_FDS"), std::vector<int>{passed});
  ::unsetenv("RESTART_MARK_TEST_FDS");
  EXPECT_EQ(::fcntl(passed, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(restart_marks_text({}), "");

  EXPECT_FALSE(RestartMark::adopt(dir.path / "another", passed)) << "not that file's";
  auto adopted = RestartMark::adopt(dir.mark(), passed);
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(restart_mark_live(dir.mark(), kBus));
  adopted->remove();
  EXPECT_FALSE(fs::exists(dir.mark()));

  // A mark that another's replaced is not removed by the one it replaced.
  auto first = RestartMark::write(dir.mark(), kBus);
  ASSERT_TRUE(first);
  Writer other(dir.mark(), false);
  ASSERT_TRUE(other.written());
  first->remove();
  EXPECT_TRUE(restart_mark_live(dir.mark(), kBus)) << "removed another's mark";
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::webview
