#include "webview/engine_looks.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "base/fs.hpp"

namespace tavrin::webview {

namespace {

// Their names as /proc/<pid>/comm gives them, cut to 15 bytes.
constexpr std::string_view kEngineWebProcess = "WebKitWebProces";
constexpr std::string_view kEngineNetworkProcess = "WebKitNetworkPr";

// The calls an event loop waits in (GLib's polls, the engine's own epoll).
bool engine_loop_call(long call) {
  for (const long loop_call : {
#ifdef SYS_poll
           long(SYS_poll),
#endif
#ifdef SYS_epoll_wait
           long(SYS_epoll_wait),
#endif
#ifdef SYS_epoll_pwait2
           long(SYS_epoll_pwait2),
#endif
           long(SYS_ppoll), long(SYS_epoll_pwait)})
    if (call == loop_call) return true;
  return false;
}

// Reads the start of /proc/<pid>/task/<pid>/<file> into `text`; its length,
// 0 if none (gone, or not ours to read).
template <std::size_t N>
std::size_t engine_task_read(pid_t pid, const char* file, char (&text)[N]) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/%s", int(pid), int(pid), file);
  const UniqueFd in(::open(path, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return 0;
  const ssize_t n = ::read(in.get(), text, N);
  return n > 0 ? std::size_t(n) : 0;
}

}  // namespace

EngineThreadAt engine_thread_at(std::string_view syscall_text, char state) {
  // "running", or the number of the call it is blocked in (-1: in none,
  // such as a page fault's wait), then its arguments.
  if (syscall_text.starts_with("running")) return EngineThreadAt::Running;
  long call = 0;
  if (!syscall_text.empty() &&
      std::from_chars(syscall_text.data(), syscall_text.data() + syscall_text.size(), call).ec ==
          std::errc())
    return engine_loop_call(call) ? EngineThreadAt::ItsLoopsWait : EngineThreadAt::BlockedElsewhere;
  // Sleeping, or in an uninterruptible wait (a disk's); anything else runs.
  return state == 'S' || state == 'D' ? EngineThreadAt::Blocked : EngineThreadAt::Running;
}

EngineLook engine_look_of(std::string_view stat_text, std::string_view syscall_text) {
  EngineLook look;
  // "<pid> (<name>) <state> ...": the name may hold any byte, ")" too.
  const std::size_t open = stat_text.find('(');
  const std::size_t close = stat_text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 >= stat_text.size()) {
    look.gone = true;
    return look;
  }
  const std::string_view name = stat_text.substr(open + 1, close - open - 1);
  look.kind = name == kEngineWebProcess       ? EngineProcess::Web
              : name == kEngineNetworkProcess ? EngineProcess::Network
                                              : EngineProcess::None;
  const char state = stat_text[close + 2];
  look.gone = state == 'Z' || state == 'X';
  look.stopped = state == 'T' || state == 't';
  if (look.kind == EngineProcess::Web && !look.gone && !look.stopped)
    look.at = engine_thread_at(syscall_text, state);
  // After the name: utime and stime are the 14th and 15th fields.
  std::string_view rest = stat_text.substr(close + 2);
  for (int field = 3; field < 14 && !rest.empty(); ++field) {
    const std::size_t space = rest.find(' ');
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  std::uint64_t user = 0, system = 0;
  const char* end = rest.data() + rest.size();
  const auto parsed = std::from_chars(rest.data(), end, user);
  if (parsed.ec == std::errc() && parsed.ptr != end)
    (void)std::from_chars(parsed.ptr + 1, end, system);
  const long tick = ::sysconf(_SC_CLK_TCK);
  look.ran_ns = (user + system) * (tick > 0 ? 1'000'000'000 / std::uint64_t(tick) : 10'000'000);
  return look;
}

EngineLook engine_look(pid_t pid) {
  char stat[512];
  char syscall[128];
  const std::size_t syscall_size = engine_task_read(pid, "syscall", syscall);
  EngineLook look = engine_look_of(std::string_view(stat, engine_task_read(pid, "stat", stat)),
                                   std::string_view(syscall, syscall_size));
  if (look.kind != EngineProcess::Network) return look;
  // The network process's work is on its other threads: the time of all.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  const UniqueFd in(::open(path, O_RDONLY | O_CLOEXEC));
  const ssize_t n = in.get() < 0 ? -1 : ::read(in.get(), stat, sizeof stat);
  return engine_look_of(std::string_view(stat, n > 0 ? std::size_t(n) : 0), {});
}

EngineVerdict engine_verdict(const EngineLook& first, const EngineLook& now,
                             std::chrono::nanoseconds since, bool stuck) {
  if (now.gone || now.kind == EngineProcess::None) return EngineVerdict::Left;
  if (now.stopped) return EngineVerdict::Killed;
  // A running network process writes what the pages stored and ends by
  // itself; once a page was found stuck, one that has been busy since the
  // end began writes what that page flooded it with.
  if (now.kind == EngineProcess::Network) {
    if (!stuck) return EngineVerdict::Left;
    if (since < kEngineLookAtMostOnceStuck) return EngineVerdict::LookAgain;
    const std::uint64_t ran = now.ran_ns - std::min(now.ran_ns, first.ran_ns);
    return ran * 2 >= std::uint64_t(since.count()) ? EngineVerdict::Killed : EngineVerdict::Left;
  }
  // A web process idle in its loop's wait hears the connection's end there;
  // one blocked where it cannot be told is taken to be idle too, unless a
  // page was found stuck: then it may be that page's.
  if (now.at == EngineThreadAt::ItsLoopsWait || (now.at == EngineThreadAt::Blocked && !stuck))
    return EngineVerdict::Left;
  // Running, or blocked in a call that returns (a synchronous request's
  // wait) or never does: no progress until it is back in its loop's wait.
  return since >= (stuck ? kEngineLookAtMostOnceStuck : kEngineLookAtMost)
             ? EngineVerdict::Killed
             : EngineVerdict::LookAgain;
}

}  // namespace tavrin::webview
