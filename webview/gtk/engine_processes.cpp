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
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <vector>

#include "base/child_process.hpp"
#include "webview/engine_looks.hpp"
#include "webview/gtk/core.hpp"

namespace tavrin::webview {

namespace {

// A page left a request of the app unanswered past its bound.
std::atomic<bool> g_page_found_stuck{false};

}  // namespace

void note_unanswered_page() {
  g_page_found_stuck.store(true);
}

namespace {

// The kernel's own calls, for the holder: glibc's `syscall()` writes
// `errno` on failure, which in the holder is the cloning thread's.
[[gnu::always_inline]] inline long holder_call(long number, long a = 0, long b = 0, long c = 0,
                                               long d = 0, long e = 0, long f = 0) {
#if defined(__x86_64__)
  long result;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  register long x5 asm("x5") = f;
  asm volatile("svc 0"
               : "+r"(x0)
               : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
               : "memory", "cc");
  return x0;
#else
#error "the memory holder's calls are written for x86-64 and AArch64"
#endif
}

// The exec gives this image's memory back on its own thread, page by page,
// before the end image can run: a child sharing that memory keeps it through
// the exec and gives it back in its own exit, while the end image watches the
// engine's processes. It keeps no descriptor of the app's open past the exec:
// it closes its copies first, and one that has not within its bound is
// killed before the exec. One end alone starts it: its stack serves one.
struct MemoryHolder {
  int until_exec = -1;        // read end: at its end of file, the exec went
  long descriptor_limit = 0;  // where close_range is missing, closed one by one up to it
  std::uint32_t ready = 0;
};
MemoryHolder g_holder;
alignas(64) char g_holder_stack[16 * 1024];

// The end runs once: a second (the page's Quit ended the loop, and a quit
// signal came meanwhile) waits for the first to end the process.
std::atomic<bool> g_end_began{false};

// How long the exec waits for the holder to close its copies of this
// image's descriptors; one stopped is killed at once.
constexpr std::chrono::milliseconds kHolderCloseBound{1000};
// Where descriptors are closed one by one: the kernel's own bound on a
// table unless raised (fs.nr_open), whatever the limit says.
constexpr rlim_t kHolderDescriptorsAtMost = 1u << 20;

// Runs on its own stack in this image's memory, beside a thread it does not
// know: the kernel's calls alone, nothing that takes a lock, marks its
// frames or writes a thread's variables.
[[gnu::no_sanitize("address", "thread", "undefined")]] int hold_memory_until_exec(void*) {
  const long until = g_holder.until_exec;
  long closed = until > 0 ? holder_call(SYS_close_range, 0, until - 1, 0) : 0;
  if (closed == 0) closed = holder_call(SYS_close_range, until + 1, long(~0u), 0);
  if (closed != 0)  // a kernel without close_range (ENOSYS)
    for (long fd = 0; fd < g_holder.descriptor_limit; ++fd)
      if (fd != until) (void)holder_call(SYS_close, fd);
  __atomic_store_n(&g_holder.ready, 1u, __ATOMIC_RELEASE);
  (void)holder_call(SYS_futex, long(&g_holder.ready), FUTEX_WAKE_PRIVATE, 1);
  char byte;
  for (long n; (n = holder_call(SYS_read, until, long(&byte), 1)) != 0 && (n > 0 || n == -EINTR);) {
  }
  for (;;) (void)holder_call(SYS_exit, 0);
}

// The holder's process ID, or -1 where none could be started. This image
// keeps the pipe's write end until its exec (or its exit) closes it.
pid_t start_memory_holder() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  g_holder.until_exec = ends[0];
  rlimit files{};
  g_holder.descriptor_limit =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
          ? long(std::min<rlim_t>(files.rlim_cur, kHolderDescriptorsAtMost))
          : long(kHolderDescriptorsAtMost);
  const pid_t pid = ::clone(hold_memory_until_exec, g_holder_stack + sizeof g_holder_stack,
                            CLONE_VM | SIGCHLD, nullptr);
  ::close(ends[0]);
  if (pid < 0) ::close(ends[1]);
  return pid;
}

// Until the holder has closed its copies of this image's descriptors: the
// display's and the buses' connections end with the exec, not after it. One
// stopped (a job-control stop, a debugger) or held up past the bound is
// killed, stopped or not: nothing that can be stopped keeps them.
void wait_for_memory_holder(pid_t holder) {
  const auto until = std::chrono::steady_clock::now() + kHolderCloseBound;
  const timespec slice{0, 1'000'000};
  for (bool looked = false; __atomic_load_n(&g_holder.ready, __ATOMIC_ACQUIRE) == 0;
       looked = true) {
    if (looked && (engine_look(holder).stopped || std::chrono::steady_clock::now() >= until)) {
      ::kill(holder, SIGKILL);  // still this image's child, unreaped
      return;
    }
    (void)::syscall(SYS_futex, &g_holder.ready, FUTEX_WAIT_PRIVATE, 0, &slice, nullptr, 0);
  }
}

// This program's folder, as it was started ("<path> (deleted)" for one
// replaced since: its folder is still the one it came from).
std::string this_programs_dir() {
  char exe[PATH_MAX];
  const ssize_t size = ::readlink("/proc/self/exe", exe, sizeof exe);
  if (size <= 0 || std::size_t(size) >= sizeof exe) return {};
  const std::string_view path(exe, std::size_t(size));
  return std::string(path.substr(0, path.rfind('/') + 1));
}

std::string ns_text(std::chrono::steady_clock::time_point at) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

// The small image the end execs into (webview/end/main.cpp), beside this
// program as a build leaves it, or where an install puts it. Returns only
// where none could be started. Its environment is empty: it reads none.
void exec_end_image(int status, std::chrono::steady_clock::time_point began, bool stuck,
                    pid_t holder) {
  const std::string dir = this_programs_dir();
  if (dir.empty()) return;
  const std::string status_text = std::to_string(status);
  const std::string began_text = ns_text(began);
  char stuck_text[] = {stuck ? '1' : '0', '\0'};
  const std::string holder_text = std::to_string(holder);
  char* const argv[] = {
      const_cast<char*>(kEndImageName),       const_cast<char*>(status_text.c_str()),
      const_cast<char*>(began_text.c_str()),  stuck_text,
      const_cast<char*>(holder_text.c_str()), nullptr};
  char* const envp[] = {nullptr};
  for (const char* where : {"", TAVRIN_END_IMAGE_DIR}) {
    const std::string program = dir + where + kEndImageName;
    ::execve(program.c_str(), argv, envp);
  }
}

}  // namespace

namespace gtk {

void end_stopped_engine_processes() {
  (void)kill_stopped_engine_processes_among(children_of_thread(::getpid()));
}

RestartWatcher start_restart_watcher() {
  RestartWatcher watcher;
  const std::string dir = this_programs_dir();
  int ends[2];
  if (dir.empty() || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return watcher;
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  // Placed at 3 by a dup2, which clears close-on-exec only where the
  // numbers differ.
  if (theirs.get() <= 3) {
    UniqueFd lifted(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 4));
    if (lifted.get() < 0) return watcher;
    theirs = std::move(lifted);
  }
  char* const argv[] = {const_cast<char*>(kEndImageName), const_cast<char*>("restart"), nullptr};
  char* const envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i)
    posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  // The app's spawn gives it the engine's mask, the terminal's signals
  // blocked: a Ctrl+C does not end it before its bounds.
  for (const char* where : {"", TAVRIN_END_IMAGE_DIR}) {
    const std::string program = dir + where + kEndImageName;
    if (::posix_spawn(&watcher.pid, program.c_str(), &actions, nullptr, argv, envp) == 0) {
      watcher.orders = std::move(ours);
      break;
    }
    watcher.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return watcher;
}

bool watch_engine_processes_across_exec(RestartWatcher& watcher,
                                        std::chrono::steady_clock::time_point exec_at) {
  // Each held by a descriptor from here: the engine reaps its own children
  // until the exec, and their numbers may name others then.
  // Where the system gives none (refused, as a container's profile may, or
  // missing), each is named by its process ID and its start: after the exec
  // this process, their parent, reaps none of them while the watcher runs.
  RestartOrders orders{exec_at, g_page_found_stuck.load(), {}};
  std::vector<UniqueFd> held;
  for (pid_t pid : children_of_thread(::getpid())) {
    if (orders.named.size() == kRestartOrdersAtMost) break;
    UniqueFd fd(open_pidfd(pid));
    if (fd.get() < 0 && errno == ESRCH) continue;
    const EngineLook look = engine_look(pid);
    if (look.kind == EngineProcess::None || look.gone) continue;
    if (fd.get() < 0 && look.started == 0) continue;
    orders.named.push_back({pid, fd.get(), look.started});
    held.push_back(std::move(fd));
  }
  if (orders.named.empty()) {
    watcher.orders.reset();  // its end of file: nothing to watch
    return true;
  }
  if (watcher.pid <= 0) watcher = start_restart_watcher();
  const bool sent = watcher.pid > 0 && send_restart_orders(watcher.orders.get(), orders);
  watcher.orders.reset();
  return sent;
}

void end_engine_processes_before_exec(std::chrono::steady_clock::time_point exec_at) {
  (void)end_engine_processes_among(children_of_thread(::getpid()), g_page_found_stuck.load(),
                                   exec_at);
}

ChildAdoption image_before_child_adoption(pid_t pid,
                                          std::chrono::steady_clock::time_point exec_at) {
  // What the watcher's last looks and kills may take on a busy machine.
  constexpr std::chrono::milliseconds kWatcherSlack{250};
  const auto from_exec = [&](std::chrono::nanoseconds bound) {
    return std::max<std::chrono::nanoseconds>(exec_at + bound - std::chrono::steady_clock::now(),
                                              std::chrono::nanoseconds::zero());
  };
  if (is_restart_watcher(pid)) return {from_exec(kEngineWatchAtMost + kWatcherSlack), true};
  const EngineLook look = engine_look(pid);
  if (look.kind == EngineProcess::None || look.gone) return {};
  return {from_exec(look.kind == EngineProcess::Web ? kEngineEndBound : kEngineWatchAtMost)};
}

}  // namespace gtk

void exit_with_engine_end(int status, const std::function<void()>& last_writes) {
  if (g_end_began.exchange(true))
    for (;;) ::pause();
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
    if (holder > 0) wait_for_memory_holder(holder);
    exec_end_image(status, began, g_page_found_stuck.load(), holder);
  }
  // No image to go on in: the holder serves nothing any more, and this one
  // watches the engine's processes to their end. The main thread's children
  // alone: the engine starts its processes on the thread its calls run on,
  // and a restarted image's main thread holds those the image before left.
  if (holder > 0) ::kill(holder, SIGKILL);
  (void)end_engine_processes_among(children_of_thread(::getpid()), g_page_found_stuck.load(),
                                   began);
  ::_exit(status);
}

}  // namespace tavrin::webview
