// The web engine's processes at this image's end. Each ends by itself once
// its connection to the app closes, but only from its event loop's wait: a
// page stuck in a loop (of its own code, or of calls that wait), a main
// thread parked, or a process stopped, would outlive the image that
// started it.
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/child_process.hpp"
#include "webview/engine_looks.hpp"
#include "webview/gtk/core.hpp"

namespace tavrin::webview {

namespace {

// A page left a request of the app unanswered past its bound.
std::atomic<bool> g_page_found_stuck{false};

}  // namespace

namespace gtk {

ChildBound engine_process_bound(pid_t pid) {
  const EngineProcess kind = engine_look(pid).kind;
  if (kind == EngineProcess::None) return {};
  // Counted from the exec, the image before's end, where it said when that
  // came; its web processes are gone by the end's bound, and its network
  // process has its own time after them.
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds since = std::clamp<std::chrono::nanoseconds>(
      now - this_image().exec_at.value_or(now), std::chrono::nanoseconds(0), kEngineEndBound);
  // A stopped one never ends by itself: it goes as soon as it is seen so.
  // The network process has its second from when the web processes went,
  // at most from their bound.
  if (kind == EngineProcess::Web) return {kEngineEndBound - since, true, std::nullopt};
  return {kEngineEndBound + kEngineNetworkAfterWeb - since, true, kEngineNetworkAfterWeb};
}

void end_stopped_engine_processes() {
  (void)kill_stopped_engine_processes_among(children_of_thread(::getpid()));
}

}  // namespace gtk

void note_unanswered_page() {
  g_page_found_stuck.store(true);
}

namespace {

// The exec gives this image's memory back on its own thread, page by page,
// before the end image can run: a child sharing that memory keeps it through
// the exec and gives it back in its own exit, while the end image watches the
// engine's processes. It keeps no descriptor of the app's open past the exec.
struct MemoryHolder {
  int until_exec = -1;  // read end: at its end of file, the exec went
  std::uint32_t ready = 0;
};
MemoryHolder g_holder;
alignas(64) char g_holder_stack[16 * 1024];

// Runs on its own stack in this image's memory, beside a thread it does not
// know: raw calls alone, nothing that takes a lock or marks its frames.
[[gnu::no_sanitize("address", "thread", "undefined")]] int hold_memory_until_exec(void*) {
  const unsigned until = unsigned(g_holder.until_exec);
  if (until > 0) ::syscall(SYS_close_range, 0u, until - 1, 0u);
  ::syscall(SYS_close_range, until + 1, ~0u, 0u);
  __atomic_store_n(&g_holder.ready, 1u, __ATOMIC_RELEASE);
  ::syscall(SYS_futex, &g_holder.ready, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  char byte;
  while (::syscall(SYS_read, until, &byte, 1) != 0) {
  }
  ::syscall(SYS_exit, 0);
  return 0;
}

// The holder's process ID, or -1 where none could be started. This image
// keeps the pipe's write end until its exec (or its exit) closes it.
pid_t start_memory_holder() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  g_holder.until_exec = ends[0];
  const pid_t pid = ::clone(hold_memory_until_exec, g_holder_stack + sizeof g_holder_stack,
                            CLONE_VM | SIGCHLD, nullptr);
  ::close(ends[0]);
  if (pid < 0) ::close(ends[1]);
  return pid;
}

// Until the holder has closed its copies of this image's descriptors: the
// display's and the buses' connections end with the exec, not after it.
void wait_for_memory_holder() {
  const timespec bound{1, 0};
  while (__atomic_load_n(&g_holder.ready, __ATOMIC_ACQUIRE) == 0)
    if (::syscall(SYS_futex, &g_holder.ready, FUTEX_WAIT_PRIVATE, 0, &bound, nullptr, 0) != 0 &&
        errno == ETIMEDOUT)
      return;
}

// The small image the end execs into (webview/end/main.cpp), beside this
// program as a build leaves it, or where an install puts it. Returns only
// where none could be started. Its environment is empty: it reads none.
void exec_end_image(int status, std::chrono::steady_clock::time_point began, bool stuck,
                    pid_t holder) {
  char exe[PATH_MAX];
  const ssize_t size = ::readlink("/proc/self/exe", exe, sizeof exe);
  if (size <= 0 || std::size_t(size) >= sizeof exe) return;
  // A program replaced while it runs reads "<path> (deleted)": its folder
  // is still the one it came from.
  const std::string_view path(exe, std::size_t(size));
  const std::string dir(path.substr(0, path.rfind('/') + 1));
  const std::string status_text = std::to_string(status);
  const std::string began_text = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(began.time_since_epoch()).count());
  char stuck_text[] = {stuck ? '1' : '0', '\0'};
  const std::string holder_text = std::to_string(holder);
  char name[] = "tavrin-desktop-end";
  char* const argv[] = {
      name,       const_cast<char*>(status_text.c_str()), const_cast<char*>(began_text.c_str()),
      stuck_text, const_cast<char*>(holder_text.c_str()), nullptr};
  char* const envp[] = {nullptr};
  for (const char* where : {"", TAVRIN_END_IMAGE_DIR}) {
    const std::string program = dir + where + name;
    ::execve(program.c_str(), argv, envp);
  }
}

}  // namespace

void exit_with_engine_end(int status, const std::function<void()>& last_writes) {
  // Off the main thread, the main loop would go on meanwhile: the engine,
  // finding its web process gone before it told its process ID, would abort
  // the app, and a page whose process ended would be loaded again.
  gtk::hold_main_loop_for_the_end();
  const auto began = std::chrono::steady_clock::now();
  // Each hears its end now, not once this image is gone: a healthy one
  // ends while the last writes are made and the exec gives back this
  // image's memory.
  const std::vector<pid_t> children = children_of_thread(::getpid());
  const bool engine_left = std::any_of(children.begin(), children.end(), [](pid_t pid) {
    const EngineLook look = engine_look(pid);
    return look.kind != EngineProcess::None && !look.gone;
  });
  pid_t holder = -1;
  if (engine_left) {
    (void)close_engine_connections();
    holder = start_memory_holder();
  }
  last_writes();
  if (engine_left) {
    if (holder > 0) wait_for_memory_holder();
    exec_end_image(status, began, g_page_found_stuck.load(), holder);
  }
  // No image to go on in (a holder ends with this process, its write end
  // closed by the exit): this one watches them to their end. The main
  // thread's children alone: the engine starts its processes on the thread
  // its calls run on, and a restarted image's main thread holds those the
  // image before left.
  (void)end_engine_processes_among(children_of_thread(::getpid()), g_page_found_stuck.load(),
                                   began);
  ::_exit(status);
}

}  // namespace tavrin::webview
