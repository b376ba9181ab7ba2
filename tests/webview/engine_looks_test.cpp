// What the app's end reads of a web engine process: where its main thread
// stands, from its stat line and syscall file (the fixtures below, and real
// children blocked in the calls an event loop waits in and in others), and
// the verdict each look gives as the end goes on.
#include "webview/engine_looks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tests/support/eventually.hpp"

namespace tavrin::webview {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using At = EngineThreadAt;
using Kind = EngineProcess;
using V = EngineVerdict;

// A stat line as the kernel writes it, for process `name` in `state` that
// ran `ticks` clock ticks on a core (user and system).
std::string stat_line(const std::string& name, char state, int ticks = 15) {
  return "4242 (" + name + ") " + state + " 1 4242 4242 0 -1 4194560 5231 0 0 0 " +
         std::to_string(ticks - ticks / 3) + " " + std::to_string(ticks / 3) +
         " 0 0 20 0 17 0 8812 0 0\n";
}

std::uint64_t tick_ns() {
  return 1'000'000'000 / std::uint64_t(::sysconf(_SC_CLK_TCK));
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
    if (!c.gone) EXPECT_EQ(look.ran_ns, 15 * tick_ns());
  }
}

struct VerdictCase {
  const char* name;
  std::string first;  // the stat as the end began
  std::string stat;
  std::string syscall;
  std::chrono::milliseconds since;
  bool stuck;  // a page left the app's request unanswered
  V verdict;
};

TEST(EngineLooks, GiveEachProcessItsVerdictAsTheEndGoesOn) {
  const std::string idle = blocked_in(SYS_ppoll);
  const std::string waits = blocked_in(SYS_futex);
  const std::string web = stat_line(kWeb, 'S');
  const std::string running = stat_line(kWeb, 'R');
  const std::string network = stat_line("WebKitNetworkPr", 'S');
  // A tick in 100 ms is an idle network process's own; half of them, a busy one's.
  const int ticks_in_100ms = int(100'000'000 / tick_ns());
  const std::string network_busy = stat_line("WebKitNetworkPr", 'S', 15 + ticks_in_100ms / 2);
  const std::string network_ticking = stat_line("WebKitNetworkPr", 'S', 16);
  const VerdictCase cases[] = {
      {"idle at once", "", web, idle, 0ms, false, V::Left},
      {"idle at once, a page stuck", "", web, idle, 0ms, true, V::Left},
      {"idle at the last look, a page stuck", "", web, idle, 99ms, true, V::Left},
      {"a task running", "", running, "running\n", 0ms, false, V::LookAgain},
      {"a task running long", "", running, "running\n", 999ms, false, V::LookAgain},
      {"running at the cap", "", running, "running\n", 1000ms, false, V::Killed},
      {"running past the bound, a page stuck", "", running, "running\n", 100ms, true, V::Killed},
      {"in a reply's wait", "", web, waits, 0ms, false, V::LookAgain},
      {"in a reply's wait at the cap", "", web, waits, 1000ms, false, V::Killed},
      {"in a reply's wait past the bound, a page stuck", "", web, waits, 100ms, true, V::Killed},
      {"blocked where cannot be told", "", web, kUnreadable, 0ms, false, V::Left},
      {"blocked where cannot be told, a page stuck", "", web, kUnreadable, 0ms, true, V::LookAgain},
      {"blocked where cannot be told past the bound, a page stuck", "", web, kUnreadable, 100ms,
       true, V::Killed},
      {"stopped", "", stat_line(kWeb, 'T'), kUnreadable, 0ms, false, V::Killed},
      {"the network process, busy", network, network_busy, "", 1000ms, false, V::Left},
      {"the network process, a page stuck", network, network_busy, "", 99ms, true, V::LookAgain},
      {"the network process, busy since the end began, a page stuck", network, network_busy, "",
       100ms, true, V::Killed},
      {"the network process, idle since, a page stuck", network, network_ticking, "", 100ms, true,
       V::Left},
      {"the network process, stopped", network, stat_line("WebKitNetworkPr", 'T'), kUnreadable, 0ms,
       false, V::Killed},
      {"gone", "", stat_line(kWeb, 'Z'), kUnreadable, 0ms, false, V::Left},
      {"another program", "", stat_line("tavrin-serviced", 'T'), kUnreadable, 0ms, true, V::Left},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineLook first = engine_look_of(c.first.empty() ? c.stat : c.first, c.syscall);
    EXPECT_EQ(engine_verdict(first, engine_look_of(c.stat, c.syscall), c.since, c.stuck),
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

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::webview
