// What the app's end reads of a web engine process: where its main thread
// stands, from its stat line and syscall file (the fixtures below, and real
// children blocked in the calls an event loop waits in and in others), the
// verdict each look gives as the end goes on, and the end itself, with
// children of this test standing in for the engine's processes.
#include "webview/engine_looks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/refuse_calls.hpp"

namespace tavrin::webview {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using At = EngineThreadAt;
using Kind = EngineProcess;
using V = EngineVerdict;

// A stat line as the kernel writes it, for process `name` in `state`.
std::string stat_line(const std::string& name, char state, const std::string& flags = "4194560") {
  return "4242 (" + name + ") " + state + " 1 4242 4242 0 -1 " + flags +
         " 5231 0 0 0 10 5 0 0 20 0 17 0 8812 0 0\n";
}

// The syscall file of a thread blocked in `call`.
std::string blocked_in(long call) {
  return std::to_string(call) + " 0x5 0x7ffd2a1c 0x1 0x0 0x0 0x0 0x7ffd2a10 0x7f31c2b1\n";
}

constexpr const char* kWeb = "WebKitWebProces";
// Not ours to read: the rights to trace it were kept from the app.
const std::string kUnreadable;

struct LookCase {
  const char* name;
  std::string stat;
  std::string syscall;
  Kind kind;
  bool gone;
  bool stopped;
  At at;
};

TEST(EngineLooks, TellWhereTheMainThreadStandsFromItsStatAndSyscallFiles) {
  const LookCase cases[] = {
      {"idle in ppoll", stat_line(kWeb, 'S'), blocked_in(SYS_ppoll), Kind::Web, false, false,
       At::ItsLoopsWait},
      {"idle in epoll_pwait", stat_line(kWeb, 'S'), blocked_in(SYS_epoll_pwait), Kind::Web, false,
       false, At::ItsLoopsWait},
      {"a synchronous request's wait", stat_line(kWeb, 'S'), blocked_in(SYS_futex), Kind::Web,
       false, false, At::BlockedElsewhere},
      {"parked in rt_sigsuspend", stat_line(kWeb, 'S'), blocked_in(SYS_rt_sigsuspend), Kind::Web,
       false, false, At::BlockedElsewhere},
      {"a page fault's wait, in no call", stat_line(kWeb, 'D'), "-1 0x7ffd2a10 0x7f31c2b1\n",
       Kind::Web, false, false, At::BlockedElsewhere},
      {"on a core", stat_line(kWeb, 'R'), "running\n", Kind::Web, false, false, At::Running},
      {"sleeping, its syscall file unreadable", stat_line(kWeb, 'S'), kUnreadable, Kind::Web, false,
       false, At::Blocked},
      {"in a disk's wait, its syscall file unreadable", stat_line(kWeb, 'D'), kUnreadable,
       Kind::Web, false, false, At::Blocked},
      {"on a core, its syscall file unreadable", stat_line(kWeb, 'R'), kUnreadable, Kind::Web,
       false, false, At::Running},
      {"stopped", stat_line(kWeb, 'T'), blocked_in(SYS_ppoll), Kind::Web, false, true, At::Running},
      {"stopped by its tracer", stat_line(kWeb, 't'), kUnreadable, Kind::Web, false, true,
       At::Running},
      {"a zombie", stat_line(kWeb, 'Z'), kUnreadable, Kind::Web, true, false, At::Running},
      // Its memory still being given back, on a core or waiting for a disk.
      {"in its exit", stat_line(kWeb, 'R', "4194564"), "running\n", Kind::Web, true, false,
       At::Running},
      {"in its exit, waiting", stat_line(kWeb, 'D', "4194564"), kUnreadable, Kind::Web, true, false,
       At::Running},
      {"the network process in its exit", stat_line("WebKitNetworkPr", 'R', "4194564"), "running\n",
       Kind::Network, true, false, At::Running},
      {"a flags field cut short", stat_line(kWeb, 'R', "4194564").substr(0, 40), "running\n",
       Kind::Web, false, false, At::Running},
      {"gone", "", kUnreadable, Kind::None, true, false, At::Running},
      {"the network process", stat_line("WebKitNetworkPr", 'R'), "running\n", Kind::Network, false,
       false, At::Running},
      {"another program named like one, up to a parenthesis",
       stat_line("WebKitWebProces) S (x", 'S'), blocked_in(SYS_ppoll), Kind::None, false, false,
       At::Running},
  };
  for (const LookCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineLook look = engine_look_of(c.stat, c.syscall);
    EXPECT_EQ(look.kind, c.kind);
    EXPECT_EQ(look.gone, c.gone);
    EXPECT_EQ(look.stopped, c.stopped);
    EXPECT_EQ(look.at, c.at);
    // Its start, which names it where no descriptor does (none in a line
    // cut short).
    if (!c.gone) EXPECT_EQ(look.started, c.stat.contains(" 8812 ") ? 8812u : 0u);
  }
}

struct VerdictCase {
  const char* name;
  std::string stat;
  std::string syscall;
  std::chrono::milliseconds since;
  std::optional<std::chrono::milliseconds> web_gone;  // since the last web process went
  bool stuck;                                         // a page left the app's request unanswered
  V verdict;
  // Of the network process: how long its reads and writes stood still.
  std::chrono::nanoseconds still_for = std::chrono::nanoseconds::max();
};

TEST(EngineLooks, GiveEachProcessItsVerdictAsTheEndGoesOn) {
  const std::string idle = blocked_in(SYS_ppoll);
  const std::string waits = blocked_in(SYS_futex);
  const std::string web = stat_line(kWeb, 'S');
  const std::string running = stat_line(kWeb, 'R');
  const std::string network = stat_line("WebKitNetworkPr", 'R');
  const std::optional<std::chrono::milliseconds> none;
  const VerdictCase cases[] = {
      {"idle at once: it is watched until it is gone", web, idle, 0ms, none, false, V::LookAgain},
      {"idle at once, a page stuck", web, idle, 0ms, none, true, V::LookAgain},
      {"idle past the stuck bound, a page stuck", web, idle, 500ms, none, true, V::LookAgain},
      {"idle, still there at the end's bound", web, idle, 1000ms, none, false, V::Killed},
      {"a task running", running, "running\n", 999ms, none, false, V::LookAgain},
      {"running at the end's bound", running, "running\n", 1000ms, none, false, V::Killed},
      {"running just short of the stuck bound, a page stuck", running, "running\n", 99ms, none,
       true, V::LookAgain},
      {"running past the stuck bound, a page stuck", running, "running\n", 100ms, none, true,
       V::Killed},
      {"in a reply's wait at the end's bound", web, waits, 1000ms, none, false, V::Killed},
      {"in a reply's wait past the stuck bound, a page stuck", web, waits, 100ms, none, true,
       V::Killed},
      {"blocked where cannot be told", web, kUnreadable, 999ms, none, false, V::LookAgain},
      {"blocked where cannot be told past the stuck bound, a page stuck", web, kUnreadable, 100ms,
       none, true, V::Killed},
      {"stopped", stat_line(kWeb, 'T'), kUnreadable, 0ms, none, false, V::Killed},
      {"the network process, web processes left", network, "", 5000ms, none, true, V::LookAgain},
      {"the network process, a page stuck: its second after the web processes", network, "", 1200ms,
       999ms, true, V::LookAgain},
      {"the network process at its second after the web processes", network, "", 1100ms, 1000ms,
       false, V::Killed},
      {"the network process at its second, still writing", network, "", 1100ms, 1000ms, false,
       V::LookAgain, 249ms},
      {"the network process past its second, its writes still for a while", network, "", 2100ms,
       2000ms, false, V::Killed, 250ms},
      {"the network process writing on at its longest", network, "", 4000ms,
       kEngineNetworkWritingAtMost, false, V::Killed, 0ms},
      {"the network process writing, the web processes there", network, "", 5000ms, none, false,
       V::LookAgain, 5000ms},
      {"the network process, stopped", stat_line("WebKitNetworkPr", 'T'), kUnreadable, 0ms, none,
       false, V::Killed},
      {"gone", stat_line(kWeb, 'Z'), kUnreadable, 0ms, none, false, V::Left},
      {"another program", stat_line("tavrin-serviced", 'T'), kUnreadable, 5000ms, 5000ms, true,
       V::Left},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_verdict(
                  engine_look_of(c.stat, c.syscall), c.since,
                  c.web_gone ? std::optional<std::chrono::nanoseconds>(*c.web_gone) : std::nullopt,
                  c.stuck, c.still_for),
              c.verdict);
  }
}

std::string task_file(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/" + file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The state letter of `pid`'s main thread.
char state_of(pid_t pid) {
  const std::string stat = task_file(pid, "stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

struct ChildCase {
  const char* name;
  std::function<void()> stands;  // what the child does for good
  At at;
};

// Children of this test where a web process's main thread may stand, read
// from the kernel's own files.
TEST(EngineLooks, ReadTheKernelsWordOnWhereAThreadStands) {
  const ChildCase cases[] = {
      {"poll",
       [] {
         for (;;) ::poll(nullptr, 0, -1);
       },
       At::ItsLoopsWait},
      {"epoll_wait",
       [] {
         const int fd = ::epoll_create1(EPOLL_CLOEXEC);
         epoll_event event{};
         for (;;) ::epoll_wait(fd, &event, 1, -1);
       },
       At::ItsLoopsWait},
      {"pause",
       [] {
         for (;;) ::pause();
       },
       At::BlockedElsewhere},
      {"a read of a pipe",
       [] {
         int fds[2];
         if (::pipe2(fds, O_CLOEXEC) != 0) ::_exit(1);
         char byte;
         for (;;) (void)::read(fds[0], &byte, 1);
       },
       At::BlockedElsewhere},
      {"a loop",
       [] {
         for (;;) asm volatile("" ::: "memory");
       },
       At::Running},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      c.stands();
      ::_exit(0);
    }
    const char awaited = c.at == At::Running ? 'R' : 'S';
    EXPECT_TRUE(test::eventually([&] {
      return state_of(child) == awaited &&
             engine_thread_at(task_file(child, "syscall"), state_of(child)) == c.at;
    })) << task_file(child, "syscall");
    // Without the rights to read where: blocked or not, from its state.
    EXPECT_EQ(engine_thread_at(kUnreadable, awaited),
              c.at == At::Running ? At::Running : At::Blocked);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}

// What a child standing in for one of the engine's processes does with its
// end of its connection to this process.
enum class Does : std::uint8_t {
  EndsAsItsConnectionCloses,  // idle in its loop's wait until then
  WritesAWhileThenEnds,       // 200 ms on a core once it closed, as a network process writes
  WritesOnThenEnds,           // a write every millisecond for 1.5 s once it closed: a slow disk
  WaitsOnADiskThenEnds,       // 1.5 s in the kernel's uninterruptible wait (a sync's)
  WritesForGood,              // a write every millisecond once it closed, for good
  Loops,                      // a page's endless loop
  StopsItself,                // would end as its connection closes, once continued
  NeverEnds,                  // parked for good
};

struct Stand {
  const char* name;  // as /proc gives it
  Does does;
};

constexpr const char* kNetwork = "WebKitNetworkPr";
constexpr const char* kService = "tavrin-serviced";

// A child of this test named as `stand` says, holding its end of a pair of
// sequenced-packet sockets whose other end this process holds (the engine's
// kind of connection); ended and waited for by its owner.
class EngineChild {
 public:
  explicit EngineChild(const Stand& stand) : name_(stand.name) {
    int pair[2], ready[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 ||
        ::pipe2(ready, O_CLOEXEC) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pair[0]);
      ::close(ready[0]);
      ::prctl(PR_SET_NAME, stand.name);
      (void)!::write(ready[1], "y", 1);
      ::close(ready[1]);
      run(stand.does, pair[1]);
    }
    ::close(pair[1]);
    ::close(ready[1]);
    own_end_ = pair[0];
    char said = 0;
    (void)!::read(ready[0], &said, 1);
    ::close(ready[0]);
    if (stand.does == Does::StopsItself)
      EXPECT_TRUE(test::eventually([&] { return state_of(pid_) == 'T'; }));
  }
  EngineChild(const EngineChild&) = delete;
  EngineChild& operator=(const EngineChild&) = delete;
  ~EngineChild() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)status();
    }
    if (own_end_ >= 0) ::close(own_end_);
  }
  pid_t pid() const { return pid_; }
  const char* name() const { return name_; }
  // How it ended, once it has: its exit status, or 128 and its signal; -1
  // while it runs.
  int ended() {
    if (status_) return *status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
  }
  // Ended, or in the kernel's exit (its flags say so, six fields past its
  // name): nothing of it runs any more.
  bool ended_or_in_its_exit() {
    if (ended() != -1) return true;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long flags = 0;
    for (int i = 0; i < 6; ++i) fields >> field;
    return fields >> flags && (flags & 0x4) != 0;
  }
  int status() {
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, 0) == pid_)
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_.value_or(-1);
  }

 private:
  [[noreturn]] static void run(Does does, int connection) {
    const auto until_it_closes = [connection] {
      pollfd p{connection, POLLIN, 0};
      char byte = 0;
      while (::poll(&p, 1, -1) < 0 || ::recv(connection, &byte, 1, MSG_DONTWAIT) != 0) {
      }
    };
    switch (does) {
      case Does::EndsAsItsConnectionCloses:
        until_it_closes();
        ::_exit(0);
      case Does::WritesAWhileThenEnds: {
        until_it_closes();
        const auto until = std::chrono::steady_clock::now() + 200ms;
        while (std::chrono::steady_clock::now() < until) asm volatile("" ::: "memory");
        ::_exit(0);
      }
      case Does::WritesOnThenEnds:
      case Does::WritesForGood: {
        until_it_closes();
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        while (does == Does::WritesForGood || std::chrono::steady_clock::now() < until) {
          (void)!::write(out, "x", 1);
          ::usleep(1000);
        }
        ::_exit(0);
      }
      case Does::WaitsOnADiskThenEnds:
        until_it_closes();
        // A vfork's parent waits uninterruptibly (D) until its child is done.
        if (::vfork() == 0) {
          ::usleep(1'500'000);
          ::_exit(0);
        }
        ::_exit(0);
      case Does::Loops:
        for (;;) asm volatile("" ::: "memory");
      case Does::StopsItself:
        ::raise(SIGSTOP);
        until_it_closes();
        ::_exit(0);
      case Does::NeverEnds:
        for (;;) ::pause();
    }
    ::_exit(1);
  }

  const char* name_;
  pid_t pid_ = -1;
  int own_end_ = -1;
  std::optional<int> status_;
};

struct EndCase {
  const char* name;
  std::vector<Stand> children;
  bool stuck;
  std::vector<int> ended;  // how each ended, in order: 0 by itself, 128 + SIGKILL killed
  std::chrono::milliseconds took_at_least;
};

// The end closes each one's connection and watches it until it is gone: a
// healthy one ends by itself before the end returns, the network process
// too, even when it writes a while after a stuck page; one that would
// outlive it is killed (at once when stopped, at the end's bound when busy,
// at the stuck bound once a page was found stuck), the network process a
// second after the web processes went; what is no process of the engine is
// not touched.
TEST(EngineLooks, TheEndWatchesEachProcessUntilItIsGone) {
  constexpr int kKilled = 128 + SIGKILL;
  const EndCase cases[] = {
      {"healthy ones end by themselves",
       {{kWeb, Does::EndsAsItsConnectionCloses}, {kNetwork, Does::WritesAWhileThenEnds}},
       false,
       {0, 0},
       0ms},
      {"the network process writes on after a stuck page's web process was killed",
       {{kWeb, Does::Loops}, {kNetwork, Does::WritesAWhileThenEnds}},
       true,
       {kKilled, 0},
       kEngineLookAtMostOnceStuck},
      {"the network process writes on, slowly, for 1.5 s after a stuck page's went",
       {{kWeb, Does::Loops}, {kNetwork, Does::WritesOnThenEnds}},
       true,
       {kKilled, 0},
       1500ms},
      {"the network process waits on a disk for 1.5 s after a stuck page's went",
       {{kWeb, Does::Loops}, {kNetwork, Does::WaitsOnADiskThenEnds}},
       true,
       {kKilled, 0},
       1500ms},
      {"the network process writing for good goes at its longest after the web processes",
       {{kWeb, Does::EndsAsItsConnectionCloses}, {kNetwork, Does::WritesForGood}},
       false,
       {0, kKilled},
       kEngineNetworkWritingAtMost},
      {"a busy web process at the end's bound, the network process a second later",
       {{kWeb, Does::Loops}, {kNetwork, Does::NeverEnds}},
       false,
       {kKilled, kKilled},
       kEngineEndBound + kEngineNetworkAfterWeb},
      {"a stopped one at once, a parked one at the end's bound",
       {{kWeb, Does::StopsItself}, {kWeb, Does::NeverEnds}, {kNetwork, Does::StopsItself}},
       false,
       {kKilled, kKilled, kKilled},
       kEngineEndBound},
      {"no process of the engine is touched",
       {{kService, Does::StopsItself}, {kService, Does::NeverEnds}},
       true,
       {-1, -1},
       0ms},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<EngineChild>> children;
    std::vector<pid_t> pids;
    for (const Stand& stand : c.children) {
      children.push_back(std::make_unique<EngineChild>(stand));
      ASSERT_GT(children.back()->pid(), 0);
      pids.push_back(children.back()->pid());
    }
    const auto began = std::chrono::steady_clock::now();
    const std::size_t killed = end_engine_processes_among(pids, c.stuck);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, c.took_at_least);
    std::size_t expected_killed = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
      SCOPED_TRACE(children[i]->name());
      const int expected = c.ended[i];
      expected_killed += expected == kKilled;
      // Gone as the end returned, or giving back its memory in its exit:
      // ended by itself, or killed a moment ago.
      if (expected == kKilled)
        EXPECT_EQ(children[i]->status(), kKilled);
      else if (expected == -1)
        EXPECT_EQ(children[i]->ended(), -1);
      else {
        EXPECT_TRUE(children[i]->ended_or_in_its_exit()) << "it still ran as the end returned";
        EXPECT_EQ(children[i]->status(), expected);
      }
    }
    EXPECT_EQ(killed, expected_killed);
  }
}

struct RefusedEndCase {
  const char* name;
  test::RefusedCall refused;
};

// Where the system refuses process descriptors (a container's profile:
// EPERM; an older kernel: ENOSYS), or refuses signals sent through them, the
// end watches and kills each child by its process ID, which cannot name
// another while this process has not reaped it: a busy web process at the
// end's bound, a stopped one at once, the network process a second after the
// web processes went, the memory holder stopped as it appeared at once, and
// a healthy one ends by itself. Each case runs in a child of this test, the
// filter in it, the end's children its own.
TEST(EngineLooks, TheEndWatchesAndKillsWhereProcessDescriptorsAreRefused) {
  constexpr int kKilled = 128 + SIGKILL;
  const RefusedEndCase cases[] = {
      {"pidfd_open refused", {SYS_pidfd_open, EPERM}},
      {"pidfd_open missing", {SYS_pidfd_open, ENOSYS}},
      {"pidfd_send_signal refused", {SYS_pidfd_send_signal, EPERM}},
      {"pidfd_send_signal missing", {SYS_pidfd_send_signal, ENOSYS}},
  };
  const std::vector<Stand> stands = {{kWeb, Does::Loops},
                                     {kWeb, Does::StopsItself},
                                     {kNetwork, Does::NeverEnds},
                                     {kService, Does::StopsItself},
                                     {kWeb, Does::EndsAsItsConnectionCloses}};
  // The service stands in for the holder, named as one.
  const std::vector<int> ended = {kKilled, kKilled, kKilled, kKilled, 0};
  for (const RefusedEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t end = ::fork();
    ASSERT_GE(end, 0);
    if (end == 0) {
      if (!test::refuse_calls(&c.refused, 1)) ::_exit(120);
      std::vector<std::unique_ptr<EngineChild>> children;
      std::vector<pid_t> pids;
      for (const Stand& stand : stands) {
        children.push_back(std::make_unique<EngineChild>(stand));
        pids.push_back(children.back()->pid());
      }
      const std::size_t killed = end_engine_processes_among(
          pids, false, std::chrono::steady_clock::now(), children[3]->pid());
      // One bit for each that did not end as it should have (one left
      // running is killed as its owner goes).
      int wrong = killed == 4 ? 0 : 1 << 6;
      for (std::size_t i = 0; i < children.size(); ++i)
        if (!test::eventually([&] { return children[i]->ended() == ended[i]; }, 2s))
          wrong |= 1 << i;
      children.clear();
      ::_exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(end, &status, 0), end);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "children ended otherwise (bit per child, 64: the count)";
  }
}

// The orders a restart sends its watcher: the exec's moment, whether a page
// was stuck, and each process with its descriptor, or, where the system gave
// none, its start (the version after, sent only then); what comes is what
// went, and a process named by a start that is not a number names nothing.
TEST(EngineLooks, ARestartsOrdersComeWhole) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd ours(ends[0]), theirs(ends[1]);
  const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(123456789));
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "each held" : "one named by its start");
    const UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const UniqueFd second(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    RestartOrders sent{at, true, {{41, first.get()}, {42, held ? second.get() : -1, 9001}}};
    ASSERT_TRUE(send_restart_orders(ours.get(), sent));
    const std::optional<RestartOrders> got = receive_restart_orders(theirs.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->exec_at, at);
    EXPECT_TRUE(got->stuck);
    ASSERT_EQ(got->named.size(), 2u);
    EXPECT_EQ(got->named[0].pid, 41);
    EXPECT_GE(got->named[0].fd, 0);
    EXPECT_EQ(got->named[1].pid, 42);
    EXPECT_EQ(got->named[1].fd >= 0, held);
    EXPECT_EQ(got->named[1].started, held ? 0u : 9001u);
    for (const NamedProcess& p : got->named)
      if (p.fd >= 0) ::close(p.fd);
  }
  const char forged[] = "v2 5 0 41@x 42";
  ASSERT_EQ(::send(ours.get(), forged, sizeof forged - 1, 0), ssize_t(sizeof forged - 1));
  const std::optional<RestartOrders> got = receive_restart_orders(theirs.get());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->named.empty());
}

#ifdef TAVRIN_END_IMAGE
struct EndImageCase {
  const char* name;
  std::vector<Stand> children;
  std::chrono::milliseconds began_ago;  // the app's end began this long before its exec
  int status;                           // the app's, which the image exits with
  std::vector<int> ended;
};

// The image an ending app execs into: the app's engine processes stay
// children of the process, so it watches them under the bounds counted from
// the app's end, not from its own start, and exits with the app's status.
// This test adopts what the process leaves (a subreaper), to tell how each
// ended.
TEST(EngineLooks, TheEndsImageWatchesWhatTheAppLeftAndExitsWithItsStatus) {
  constexpr int kKilled = 128 + SIGKILL;
  const EndImageCase cases[] = {
      {"a busy web process goes at the bound, the healthy network process by itself",
       {{kWeb, Does::Loops}, {kNetwork, Does::EndsAsItsConnectionCloses}},
       0ms,
       3,
       {kKilled, 0}},
      {"a bound that passed before the exec: at once",
       {{kWeb, Does::Loops}},
       2 * kEngineEndBound,
       0,
       {kKilled}},
      {"a stopped one at once, healthy ones end by themselves",
       {{kWeb, Does::StopsItself},
        {kWeb, Does::EndsAsItsConnectionCloses},
        {kNetwork, Does::WritesAWhileThenEnds}},
       0ms,
       1,
       {kKilled, 0, 0}},
  };
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const EndImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const auto began = std::chrono::steady_clock::now() - c.began_ago;
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
      // The ending app: its engine's children, then the exec (whose
      // closing of its descriptors ends their connections).
      for (const Stand& stand : c.children) {
        const pid_t pid = (new EngineChild(stand))->pid();
        (void)!::write(told[1], &pid, sizeof pid);
      }
      const std::string status = std::to_string(c.status);
      const std::string at = std::to_string(
          std::chrono::duration_cast<std::chrono::nanoseconds>(began.time_since_epoch()).count());
      ::execl(TAVRIN_END_IMAGE, "tavrin-desktop-end", status.c_str(), at.c_str(), "0", nullptr);
      ::_exit(127);
    }
    ::close(told[1]);
    // One at a time, as each was started (its children hold the pipe too).
    std::vector<pid_t> pids;
    for (pid_t pid = 0; pids.size() < c.children.size() &&
                        ::read(told[0], &pid, sizeof pid) == ssize_t(sizeof pid);)
      pids.push_back(pid);
    ::close(told[0]);
    // Those not waited for below (a failure left them) go with the case.
    struct Left {
      std::vector<pid_t> pids;
      ~Left() {
        for (pid_t pid : pids) {
          ::kill(pid, SIGKILL);
          (void)::waitpid(pid, nullptr, 0);
        }
      }
    } left{pids};
    ASSERT_EQ(pids.size(), c.children.size());
    int status = 0;
    ASSERT_EQ(::waitpid(app, &status, 0), app);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    // Counted from the app's end: a busy one goes at its bound, and not a
    // second after the exec where that bound had passed.
    if (c.began_ago > 0ms)
      EXPECT_LT(took, c.began_ago + kEngineEndBound);
    else if (c.ended[0] == kKilled && c.children[0].does == Does::Loops)
      EXPECT_GE(took, kEngineEndBound);
    for (std::size_t i = 0; i < pids.size(); ++i) {
      SCOPED_TRACE(c.children[i].name);
      // A killed one may still be on its way; one left running fails here.
      int its = 0;
      ASSERT_TRUE(
          test::eventually([&] { return ::waitpid(pids[i], &its, WNOHANG) == pids[i]; }, 30s, 1ms));
      std::erase(left.pids, pids[i]);
      EXPECT_EQ(WIFEXITED(its) ? WEXITSTATUS(its) : 128 + WTERMSIG(its), c.ended[i]);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// How the image before names its engine processes to the watcher.
enum class Named : std::uint8_t {
  InOrders,         // orders over its socket, each with a process descriptor
  InOrdersByStart,  // the same where the system gives no descriptors
  AtThreeOn,        // an earlier image's form: descriptors at 3 on
};

void bounds_the_image_befores_processes(Named named);

// The end image as a restart starts it, with the image before's engine
// processes named by process descriptors: in the orders sent over its socket
// right before the exec (it was started as the restart began), or, as an
// earlier image started it right before its exec, at 3 on; where the system
// gives no descriptors, by process ID and start in the orders (its parent
// reaps none of them meanwhile). They are no
// children of its, and the restarted image, their parent, may not reach its
// main for a while (here it never does: it sleeps). They get their bounds
// from the exec all the same: a busy web process at the end's bound, a
// stopped one at once, the network process a second after the web processes
// went, and a healthy one ends by itself; then the watcher ends. Started for
// a restart that does not come to its exec, it ends at once.
TEST(EngineLooks, TheEndsImageBoundsTheImageBeforesProcessesFromARestartsExec) {
  for (const Named named : {Named::InOrders, Named::InOrdersByStart, Named::AtThreeOn}) {
    SCOPED_TRACE(named == Named::InOrders          ? "orders over its socket"
                 : named == Named::InOrdersByStart ? "orders naming them by their start"
                                                   : "descriptors at 3 on");
    bounds_the_image_befores_processes(named);
  }
  // A restart dropped: the socket closes unused.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  const pid_t watcher = ::fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    if (::dup2(ends[1], 3) < 0) ::_exit(126);
    ::execl(TAVRIN_END_IMAGE, "tavrin-desktop-end", "restart", nullptr);
    ::_exit(127);
  }
  ::close(ends[1]);
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

void bounds_the_image_befores_processes(Named named) {
  const bool by_orders = named != Named::AtThreeOn;
  constexpr int kKilled = 128 + SIGKILL;
  // The healthy one last: a child started after it would hold its
  // connection too.
  const std::vector<Stand> stands = {{kWeb, Does::Loops},
                                     {kWeb, Does::StopsItself},
                                     {kNetwork, Does::NeverEnds},
                                     {kWeb, Does::EndsAsItsConnectionCloses}};
  const std::vector<int> ended = {kKilled, kKilled, kKilled, 0};
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int told[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  const auto exec_at = std::chrono::steady_clock::now();
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    std::vector<pid_t> pids;
    for (const Stand& stand : stands) pids.push_back((new EngineChild(stand))->pid());
    int ends[2];
    if (by_orders && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
      ::_exit(125);
    const pid_t watcher = ::fork();
    if (watcher == 0 && by_orders) {
      if (::dup2(ends[1], 3) < 0) ::_exit(126);
      ::execl(TAVRIN_END_IMAGE, "tavrin-desktop-end", "restart", nullptr);
      ::_exit(127);
    }
    if (watcher == 0) {
      std::vector<std::string> args{
          "tavrin-desktop-end", "restart",
          std::to_string(
              std::chrono::duration_cast<std::chrono::nanoseconds>(exec_at.time_since_epoch())
                  .count()),
          "0"};
      for (std::size_t i = 0; i < pids.size(); ++i) {
        const int held = int(::syscall(SYS_pidfd_open, pids[i], 0));
        if (held < 0 || ::dup2(held, 100 + int(i)) < 0) ::_exit(126);
        args.push_back(std::to_string(pids[i]));
      }
      for (std::size_t i = 0; i < pids.size(); ++i)
        if (::dup2(100 + int(i), 3 + int(i)) < 0) ::_exit(126);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(TAVRIN_END_IMAGE, argv.data());
      ::_exit(127);
    }
    if (by_orders) {
      RestartOrders orders{exec_at, false, {}};
      for (pid_t pid : pids)
        if (named == Named::InOrders)
          orders.named.push_back({pid, int(::syscall(SYS_pidfd_open, pid, 0))});
        else
          orders.named.push_back({pid, -1, engine_look(pid).started});
      if (!send_restart_orders(ends[0], orders)) ::_exit(124);
    }
    pids.push_back(watcher);
    for (pid_t pid : pids) (void)!::write(told[1], &pid, sizeof pid);
    // The restarted image, held before its main past every bound.
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ::close(told[1]);
  std::vector<pid_t> pids;
  for (pid_t pid = 0;
       pids.size() < stands.size() + 1 && ::read(told[0], &pid, sizeof pid) == ssize_t(sizeof pid);)
    pids.push_back(pid);
  ::close(told[0]);
  ASSERT_EQ(pids.size(), stands.size() + 1);
  // Each a zombie of the sleeping image, the watcher too, well before it
  // could reap any.
  const auto zombie = [](pid_t pid) { return state_of(pid) == 'Z'; };
  EXPECT_TRUE(test::eventually([&] { return std::ranges::all_of(pids, zombie); }, 20s, 1ms));
  const auto took = std::chrono::steady_clock::now() - exec_at;
  EXPECT_LT(took, kEngineEndBound + kEngineNetworkAfterWeb + 2s);
  EXPECT_GE(took, kEngineEndBound + kEngineNetworkAfterWeb);
  for (pid_t pid : pids)
    if (!zombie(pid)) ::kill(pid, SIGKILL);
  // The sleeping image gone, they come to this process, which reaps them.
  ::kill(app, SIGKILL);
  ASSERT_EQ(::waitpid(app, nullptr, 0), app);
  for (std::size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(i < stands.size() ? stands[i].name : "the watcher");
    int its = 0;
    ASSERT_TRUE(
        test::eventually([&] { return ::waitpid(pids[i], &its, WNOHANG) == pids[i]; }, 30s, 1ms));
    const int how = WIFEXITED(its) ? WEXITSTATUS(its) : 128 + WTERMSIG(its);
    EXPECT_EQ(how, i < stands.size() ? ended[i] : 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}
#endif

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::webview
