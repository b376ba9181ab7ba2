// The web engine's processes at this image's end. Each ends by itself once
// its connection to the app closes, but only while its main thread runs: a
// page stuck in a loop, or a process stopped, would outlive the image that
// started it.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "base/fs.hpp"
#include "webview/gtk/core.hpp"

namespace tavrin::webview {

namespace {

using EndClock = std::chrono::steady_clock;

// Their names as /proc/<pid>/comm gives them, cut to 15 bytes.
constexpr std::string_view kEngineWebProcess = "WebKitWebProces";
constexpr std::string_view kEngineNetworkProcess = "WebKitNetworkPr";

// The network process writes what the pages stored before it ends by
// itself, some tens of milliseconds after its connection closed; in the
// image after a restart it has this long before it is killed.
constexpr std::chrono::seconds kEngineNetworkBound{1};

// A web process's main thread is looked at this often until it is judged.
// The end's own request may have just woken a healthy one: it blocks again
// (back in its loop's wait, or in its exit) a millisecond or so later.
constexpr std::chrono::milliseconds kLookEvery{1};
// Stuck: its main thread ran this long on a core without blocking once (a
// page's endless loop never makes a call that waits).
constexpr std::chrono::milliseconds kRanWithoutBlocking{100};
// A process not judged by then (one that got next to no core meanwhile, on a
// busy machine) is ended all the same, so that none is left behind for it.
constexpr std::chrono::milliseconds kLookAtMost{1000};

enum class EngineProcess : std::uint8_t { None, Web, Network };

// How one process stands at one look.
struct EngineLook {
  EngineProcess kind = EngineProcess::None;
  bool gone = false;         // ended (a zombie) or no longer there
  bool stopped = false;      // by a signal or a debugger: it cannot end by itself
  bool blocked = false;      // its main thread is blocked in a call
  std::uint64_t ran_ns = 0;  // its main thread's time on a core so far
  std::uint64_t blocks = 0;  // the times its main thread blocked so far
};

// Reads the start of /proc/<pid>/<file> into `text`; its length, 0 if none.
std::size_t engine_proc_read(pid_t pid, const char* file, char (&text)[128]) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", int(pid), file);
  const UniqueFd in(::open(path, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return 0;
  const ssize_t n = ::read(in.get(), text, sizeof text);
  return n > 0 ? std::size_t(n) : 0;
}

// The call the main thread of `pid` is blocked in; -1 while it runs (or
// when it cannot be told). A page's endless loop makes none.
long engine_blocked_in(pid_t pid) {
  char text[128];
  char file[48];
  std::snprintf(file, sizeof file, "task/%d/syscall", int(pid));
  // "running", or the number of the call it is blocked in.
  const std::size_t n = engine_proc_read(pid, file, text);
  long call = -1;
  if (n == 0 || std::from_chars(text, text + n, call).ec != std::errc()) return -1;
  return call;
}

// The main thread's time on a core, in nanoseconds (the scheduler's count,
// else the clock ticks of its stat).
std::uint64_t engine_ran_ns(pid_t pid, const ProcessStat& stat) {
  char text[128];
  char file[48];
  std::snprintf(file, sizeof file, "task/%d/schedstat", int(pid));
  const std::size_t n = engine_proc_read(pid, file, text);
  std::uint64_t ns = 0;
  if (n > 0 && std::from_chars(text, text + n, ns).ec == std::errc()) return ns;
  // After the name: utime and stime are the 14th and 15th fields.
  std::string_view rest = stat.after;
  for (int field = 3; field < 14 && !rest.empty(); ++field) {
    const std::size_t space = rest.find(' ');
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  std::uint64_t user = 0, system = 0;
  const char* end = rest.data() + rest.size();
  auto parsed = std::from_chars(rest.data(), end, user);
  if (parsed.ec == std::errc() && parsed.ptr != end)
    (void)std::from_chars(parsed.ptr + 1, end, system);
  const long tick = ::sysconf(_SC_CLK_TCK);
  return (user + system) * (tick > 0 ? 1'000'000'000 / std::uint64_t(tick) : 10'000'000);
}

// The times the main thread of `pid` blocked (its voluntary switches).
std::uint64_t engine_blocks(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/status", int(pid), int(pid));
  const UniqueFd in(::open(path, O_RDONLY | O_CLOEXEC));
  char text[2048];
  const ssize_t n = in.get() < 0 ? -1 : ::read(in.get(), text, sizeof text);
  if (n <= 0) return 0;
  constexpr std::string_view kField = "\nvoluntary_ctxt_switches:";
  const std::string_view all(text, std::size_t(n));
  const std::size_t at = all.find(kField);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = all.substr(at + kField.size());
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  std::uint64_t count = 0;
  (void)std::from_chars(rest.data(), rest.data() + rest.size(), count);
  return count;
}

EngineLook engine_look(pid_t pid) {
  EngineLook look;
  const std::optional<ProcessStat> stat = process_stat(pid);
  if (!stat || stat->after.empty()) {
    look.gone = true;
    return look;
  }
  look.kind = stat->name == kEngineWebProcess       ? EngineProcess::Web
              : stat->name == kEngineNetworkProcess ? EngineProcess::Network
                                                    : EngineProcess::None;
  const char state = stat->after[0];
  look.gone = state == 'Z' || state == 'X';
  look.stopped = state == 'T' || state == 't';
  if (look.kind != EngineProcess::Web || look.gone || look.stopped) return look;
  look.blocked = engine_blocked_in(pid) >= 0;
  look.ran_ns = engine_ran_ns(pid, *stat);
  look.blocks = engine_blocks(pid);
  return look;
}

// One process the end watches until it is judged.
struct Watched {
  pid_t pid = 0;
  // Held before its name is read: the engine reaps its own children, and a
  // process ID reaped meanwhile may name another process by then.
  UniqueFd held;
  EngineLook first;  // as the end found it
};

void kill_engine_process(const Watched& w) {
#ifdef SYS_pidfd_send_signal
  if (w.held.get() >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, w.held.get(), SIGKILL, nullptr, 0);
    return;
  }
#endif
  ::kill(w.pid, SIGKILL);
}

// Whether `w` is judged by `look`: ended, or left to end by itself (true,
// and it is not touched again), killed (true), or to be looked at again.
bool judge(const Watched& w, const EngineLook& look) {
  if (look.gone || look.kind == EngineProcess::None) return true;
  if (look.stopped) {
    kill_engine_process(w);
    return true;
  }
  // A running network process writes what the pages stored and ends by
  // itself. A web process whose main thread waits, or has waited since the
  // end began, makes progress: its loop hears the connection's end, its exit
  // is under way, or it waits for an answer the connection's end cuts off.
  if (look.kind == EngineProcess::Network || look.blocked || look.blocks != w.first.blocks)
    return true;
  if (look.ran_ns - std::min(look.ran_ns, w.first.ran_ns) <
      std::uint64_t(std::chrono::nanoseconds(kRanWithoutBlocking).count()))
    return false;
  kill_engine_process(w);
  return true;
}

}  // namespace

namespace gtk {

std::optional<std::chrono::nanoseconds> engine_process_bound(pid_t pid) {
  if (engine_look(pid).kind == EngineProcess::Network) return kEngineNetworkBound;
  return std::nullopt;
}

}  // namespace gtk

void end_engine_processes() {
  // The main thread's alone: the engine starts its processes on the thread
  // its calls run on, and a restarted image's main thread holds those the
  // image before left. Each of the app's sixty-odd threads' lists would
  // cost the end a millisecond.
  const auto began = EndClock::now();
  std::vector<Watched> watched;
  for (pid_t pid : children_of_thread(::getpid())) {
    const int fd = open_pidfd(pid);
    if (fd < 0 && errno != ENOSYS) continue;  // gone already
    Watched w{pid, UniqueFd(fd), engine_look(pid)};
    // A web process whose main thread runs at the first look is judged by
    // the looks that follow: the end's own request may just have woken it.
    const EngineLook& look = w.first;
    if (look.kind == EngineProcess::Web && !look.gone && !look.stopped && !look.blocked)
      watched.push_back(std::move(w));
    else
      (void)judge(w, look);
  }
  while (!watched.empty()) {
    std::this_thread::sleep_for(kLookEvery);
    const bool last = EndClock::now() - began >= kLookAtMost;
    std::erase_if(watched, [&](const Watched& w) {
      if (judge(w, engine_look(w.pid))) return true;
      if (last) kill_engine_process(w);
      return last;
    });
  }
}

void end_engine_processes_while(const std::function<void()>& meanwhile) {
  // Off the main thread, the main loop would go on meanwhile: the engine,
  // finding a web process it started killed before it told its process ID,
  // would abort the app, and a page whose process ended would be loaded
  // again. The caller ends the process next, so the loop stays held.
  gtk::hold_main_loop_for_the_end();
  struct Ending {
    std::thread thread;
    ~Ending() {
      if (thread.joinable()) thread.join();
    }
  } ending;
  try {
    ending.thread = std::thread(end_engine_processes);
  } catch (const std::system_error&) {
    end_engine_processes();  // no thread to be had: one after the other
  }
  meanwhile();
}

}  // namespace tavrin::webview
