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

#include "base/child_process.hpp"
#include "base/fs.hpp"
#include "webview/gtk/core.hpp"

namespace tavrin::webview {

namespace {

// Their names as /proc/<pid>/comm gives them, cut to 15 bytes.
constexpr std::string_view kEngineWebProcess = "WebKitWebProces";
constexpr std::string_view kEngineNetworkProcess = "WebKitNetworkPr";

// The network process writes what the pages stored before it ends by
// itself, some tens of milliseconds after its connection closed; in the
// image after a restart it has this long before it is killed.
constexpr std::chrono::seconds kEngineNetworkBound{1};

enum class EngineProcess : std::uint8_t { None, Web, Network };

struct EngineChild {
  EngineProcess kind = EngineProcess::None;
  bool stopped = false;  // by a signal or a debugger: it cannot end by itself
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

// Whether the main thread of `pid` waits in its event loop: it ends the
// process as the connection to the app closes, as most do. Killing those
// too would add their memory's teardown to the app's own end, a millisecond
// and more; one that runs (a page's endless loop) or waits elsewhere is
// killed.
bool engine_waits_in_its_loop(pid_t pid) {
  char text[128];
  char file[48];
  std::snprintf(file, sizeof file, "task/%d/syscall", int(pid));
  // "running", or the number of the call it is blocked in.
  const std::size_t n = engine_proc_read(pid, file, text);
  long call = -1;
  if (n == 0 || std::from_chars(text, text + n, call).ec != std::errc()) return false;
  for (const long loop_call : {
#ifdef SYS_poll
           long(SYS_poll),
#endif
#ifdef SYS_epoll_wait
           long(SYS_epoll_wait),
#endif
           long(SYS_ppoll), long(SYS_epoll_pwait)})
    if (call == loop_call) return true;
  return false;
}

// Its kind, by its name, and whether it is stopped.
EngineChild engine_child(pid_t pid) {
  const std::optional<ProcessStat> stat = process_stat(pid);
  if (!stat || stat->after.empty()) return {};
  EngineChild child;
  child.kind = stat->name == kEngineWebProcess       ? EngineProcess::Web
               : stat->name == kEngineNetworkProcess ? EngineProcess::Network
                                                     : EngineProcess::None;
  child.stopped = stat->after[0] == 'T' || stat->after[0] == 't';
  return child;
}

}  // namespace

namespace gtk {

std::optional<std::chrono::nanoseconds> engine_process_bound(pid_t pid) {
  if (engine_child(pid).kind == EngineProcess::Network) return kEngineNetworkBound;
  return std::nullopt;
}

}  // namespace gtk

void end_engine_processes() {
  // The main thread's alone: the engine starts its processes on the thread
  // its calls run on, and a restarted image's main thread holds those the
  // image before left. Each of the app's sixty-odd threads' lists would
  // cost the end a millisecond.
  for (pid_t pid : children_of_thread(::getpid())) {
    // Held before its name is read: the engine reaps its own children, and
    // a process ID reaped meanwhile may name another process by then.
    const int fd = open_pidfd(pid);
    if (fd < 0 && errno != ENOSYS) continue;  // gone already
    const UniqueFd held(fd);
    const EngineChild child = engine_child(pid);
    // A stopped one may still show the wait it was stopped in.
    const bool stuck = child.kind == EngineProcess::Web
                           ? child.stopped || !engine_waits_in_its_loop(pid)
                           : child.kind == EngineProcess::Network && child.stopped;
    if (!stuck) continue;
#ifdef SYS_pidfd_send_signal
    if (held.get() >= 0) {
      (void)::syscall(SYS_pidfd_send_signal, held.get(), SIGKILL, nullptr, 0);
      continue;
    }
#endif
    ::kill(pid, SIGKILL);
  }
}

void end_engine_processes_while(const std::function<void()>& meanwhile) {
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
