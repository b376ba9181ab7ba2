// Preloaded into the app by the tests (LD_PRELOAD) to hold it at the moments
// a busy machine may hold it, each where its variable is set, in the app
// alone (the engine's processes get the library too and are left as they
// are):
// - TAVRIN_TEST_RESTART_HOLD_MS: the image a restart starts waits that long
//   before its main runs, as one starved of a core would.
// - TAVRIN_TEST_QUIT_TAKE_STALL_MS: the thread that takes a quit signal
//   stalls that long right after taking it, as a preemption there would:
//   once it read the signal from its signalfd, or as a handler hands it on
//   to another thread with tgkill.
// - TAVRIN_TEST_EXEC_HOLD_MS: a restart's exec waits that long, as a slow
//   end of the image before would (the app's own process, not a child it
//   forks).
// - TAVRIN_TEST_PASS_ON_HOLD_MS: a thread other than the main one that
//   passes a quit signal on to the process with `kill` waits that long
//   first, as a preemption right there would.
// - TAVRIN_TEST_THREAD_LIST_HOLD_MS: the first image's main thread, or the
//   thread a restart runs its exec on ("restart-exec"), waits that long
//   before it lists the process's threads (as a restart does right before
//   its exec), as one starved of a core would.
// - TAVRIN_TEST_HOLDER_STOP: the app's child that shares its memory (a
//   clone with CLONE_VM, no thread) is told on standard error as it starts
//   ("memory holder <pid> starts"); with "1", it stops itself (SIGSTOP)
//   before it runs anything of its own, as a job-control stop or a debugger
//   may catch it; with "no-close-range", it starts on a kernel without
//   close_range (ENOSYS), as the thread that starts it goes on.
// - TAVRIN_TEST_WATCHER_STOP: the watcher a restart starts right before its
//   exec (the end image, run with "restart") is stopped (SIGSTOP) as its
//   start returns, before it looked at anything, and told on standard error
//   ("restart watcher <pid> stopped"); with "stop-at-orders" or
//   "kill-at-orders", stopped or killed (SIGKILL) right after the app sent
//   it its orders ("restart watcher <pid> stopped at its orders", "... killed
//   at its orders").
// - TAVRIN_TEST_WEB_STOP_AT_EXEC: right before a restart's exec, once the
//   pages answered its round trip, the app's web processes are stopped
//   (SIGSTOP), each told on standard error ("web process <pid> stopped at
//   the exec"), as a stop that lands just then would.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

bool is_the_app() {
  return strcmp(program_invocation_short_name, "tavrin-desktop") == 0;
}

void pause_for(const char* variable) {
  const char* ms = getenv(variable);
  if (ms == nullptr || !is_the_app()) return;
  const long wait = strtol(ms, nullptr, 10);
  timespec left{wait / 1000, (wait % 1000) * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool is_quit_signal(int signal) {
  return signal == SIGTERM || signal == SIGINT || signal == SIGHUP;
}

// Whether `fd` is a signalfd (its link reads "anon_inode:[signalfd]").
bool is_signalfd(int fd) {
  char path[64], target[64];
  const int n = snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (n <= 0) return false;
  const ssize_t len = readlink(path, target, sizeof target - 1);
  if (len <= 0) return false;
  target[len] = 0;
  return strcmp(target, "anon_inode:[signalfd]") == 0;
}

using ReadCall = ssize_t (*)(int, void*, size_t);
using ExecCall = int (*)(const char*, char* const[], char* const[]);
using SyscallCall = long (*)(long, long, long, long, long, long, long);
using KillCall = int (*)(pid_t, int);
using OpendirCall = DIR* (*)(const char*);
using SpawnCall = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                          const posix_spawnattr_t*, char* const[], char* const[]);
using SendmsgCall = ssize_t (*)(int, const msghdr*, int);
// Found before anything else of the program runs, so that no lookup runs
// inside a call of theirs.
ReadCall g_next_read = nullptr;
SyscallCall g_next_syscall = nullptr;
ExecCall g_next_execve = nullptr;
KillCall g_next_kill = nullptr;
OpendirCall g_next_opendir = nullptr;
SpawnCall g_next_spawn = nullptr;
SendmsgCall g_next_sendmsg = nullptr;
pid_t g_app_pid = 0;
// The last restart's watcher, once started.
pid_t g_watcher = 0;
bool g_restarted_image = false;

__attribute__((constructor)) void find_the_calls_and_hold_a_restarted_image() {
  g_next_read = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
  g_next_syscall = reinterpret_cast<SyscallCall>(dlsym(RTLD_NEXT, "syscall"));
  g_next_execve = reinterpret_cast<ExecCall>(dlsym(RTLD_NEXT, "execve"));
  g_next_kill = reinterpret_cast<KillCall>(dlsym(RTLD_NEXT, "kill"));
  g_next_opendir = reinterpret_cast<OpendirCall>(dlsym(RTLD_NEXT, "opendir"));
  g_next_spawn = reinterpret_cast<SpawnCall>(dlsym(RTLD_NEXT, "posix_spawn"));
  g_next_sendmsg = reinterpret_cast<SendmsgCall>(dlsym(RTLD_NEXT, "sendmsg"));
  g_app_pid = getpid();
  g_restarted_image = getenv("WEBVIEW_RESTARTED") != nullptr;
  if (g_restarted_image) pause_for("TAVRIN_TEST_RESTART_HOLD_MS");
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  if (!g_next_read) g_next_read = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
  const ssize_t n = g_next_read(fd, buffer, count);
  if (n >= ssize_t(sizeof(signalfd_siginfo)) && getenv("TAVRIN_TEST_QUIT_TAKE_STALL_MS") &&
      is_quit_signal(int(static_cast<const signalfd_siginfo*>(buffer)->ssi_signo)) &&
      is_signalfd(fd)) {
    const int saved = errno;
    pause_for("TAVRIN_TEST_QUIT_TAKE_STALL_MS");
    errno = saved;
  }
  return n;
}

extern "C" long syscall(long number, ...) {
  if (!g_next_syscall) g_next_syscall = reinterpret_cast<SyscallCall>(dlsym(RTLD_NEXT, "syscall"));
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
  if (number == SYS_tgkill && is_quit_signal(int(a[2])))
    pause_for("TAVRIN_TEST_QUIT_TAKE_STALL_MS");
  return g_next_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Whether `envp` is a restart's: it marks the image it starts.
bool starts_a_restarted_image(char* const envp[]) {
  for (char* const* e = envp; e && *e; ++e)
    if (strncmp(*e, "WEBVIEW_RESTARTED=", 18) == 0) return true;
  return false;
}

// Stops each child of this process whose name is the engine's web process.
void stop_the_web_processes() {
  DIR* proc = g_next_opendir("/proc");
  if (!proc) return;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    const long pid = strtol(entry->d_name, nullptr, 10);
    if (pid <= 0) continue;
    char path[64], stat[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = g_next_read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) continue;
    stat[n] = 0;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const char* name = strchr(stat, '(');
    const char* end = strrchr(stat, ')');
    if (!name || !end) continue;
    char state = 0;
    long parent = 0;
    if (sscanf(end + 1, " %c %ld", &state, &parent) != 2 || parent != self) continue;
    constexpr char kWeb[] = "WebKitWebProces";
    if (end - name - 1 != ptrdiff_t(sizeof kWeb - 1) ||
        memcmp(name + 1, kWeb, sizeof kWeb - 1) != 0)
      continue;
    if (g_next_kill(pid_t(pid), SIGSTOP) != 0) continue;
    char line[64];
    const int said = snprintf(line, sizeof line, "web process %ld stopped at the exec\n", pid);
    if (said > 0) (void)!write(STDERR_FILENO, line, size_t(said));
  }
  closedir(proc);
}

extern "C" int execve(const char* path, char* const argv[], char* const envp[]) {
  if (!g_next_execve) g_next_execve = reinterpret_cast<ExecCall>(dlsym(RTLD_NEXT, "execve"));
  if (getpid() == g_app_pid) {
    pause_for("TAVRIN_TEST_EXEC_HOLD_MS");
    if (getenv("TAVRIN_TEST_WEB_STOP_AT_EXEC") && is_the_app() && !g_restarted_image &&
        starts_a_restarted_image(envp))
      stop_the_web_processes();
  }
  return g_next_execve(path, argv, envp);
}

extern "C" int kill(pid_t pid, int signal) {
  if (!g_next_kill) g_next_kill = reinterpret_cast<KillCall>(dlsym(RTLD_NEXT, "kill"));
  if (pid == getpid() && is_quit_signal(signal) && gettid() != getpid())
    pause_for("TAVRIN_TEST_PASS_ON_HOLD_MS");
  return g_next_kill(pid, signal);
}

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attrs, char* const argv[], char* const envp[]) {
  if (!g_next_spawn) g_next_spawn = reinterpret_cast<SpawnCall>(dlsym(RTLD_NEXT, "posix_spawn"));
  const int rc = g_next_spawn(pid, path, actions, attrs, argv, envp);
  const char* stop = getenv("TAVRIN_TEST_WATCHER_STOP");
  if (rc != 0 || !stop || !is_the_app() || !argv[0] || !argv[1] ||
      strcmp(argv[0], "tavrin-desktop-end") != 0 || strcmp(argv[1], "restart") != 0)
    return rc;
  g_watcher = *pid;
  if (strcmp(stop, "1") == 0 && g_next_kill(*pid, SIGSTOP) == 0) {
    char line[64];
    const int n = snprintf(line, sizeof line, "restart watcher %d stopped\n", int(*pid));
    if (n > 0) (void)!write(STDERR_FILENO, line, size_t(n));
  }
  return rc;
}

// The restart's orders: "v1 " or "v2 " and the rest, over the watcher's
// socket.
extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  if (!g_next_sendmsg) g_next_sendmsg = reinterpret_cast<SendmsgCall>(dlsym(RTLD_NEXT, "sendmsg"));
  const ssize_t sent = g_next_sendmsg(fd, message, flags);
  const char* stop = getenv("TAVRIN_TEST_WATCHER_STOP");
  const bool orders = sent > 3 && message->msg_iovlen > 0 && message->msg_iov[0].iov_len > 3 &&
                      (memcmp(message->msg_iov[0].iov_base, "v1 ", 3) == 0 ||
                       memcmp(message->msg_iov[0].iov_base, "v2 ", 3) == 0);
  if (!orders || !stop || !is_the_app() || g_watcher <= 0) return sent;
  const bool kills = strcmp(stop, "kill-at-orders") == 0;
  if ((kills || strcmp(stop, "stop-at-orders") == 0) &&
      g_next_kill(g_watcher, kills ? SIGKILL : SIGSTOP) == 0) {
    char line[80];
    const int n = snprintf(line, sizeof line, "restart watcher %d %s at its orders\n",
                           int(g_watcher), kills ? "killed" : "stopped");
    if (n > 0) (void)!write(STDERR_FILENO, line, size_t(n));
  }
  return sent;
}

bool on_the_exec_thread() {
  char name[16] = {};
  return prctl(PR_GET_NAME, name) == 0 && strcmp(name, "restart-exec") == 0;
}

extern "C" DIR* opendir(const char* path) {
  if (!g_next_opendir) g_next_opendir = reinterpret_cast<OpendirCall>(dlsym(RTLD_NEXT, "opendir"));
  if (strcmp(path, "/proc/self/task") == 0 && (gettid() == getpid() || on_the_exec_thread()) &&
      !g_restarted_image)
    pause_for("TAVRIN_TEST_THREAD_LIST_HOLD_MS");
  return g_next_opendir(path);
}

namespace {

using CloneCall = int (*)(int (*)(void*), void*, int, void*, ...);
int (*g_holder_body)(void*) = nullptr;

// The kernel's call, as the holder makes its own: glibc's would write the
// cloning thread's errno.
long raw_call(long number, long a, long b) {
  long result;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b) : "rcx", "r11", "memory");
  return result;
}

// From here this thread, and what it starts, finds no close_range.
void lose_close_range() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof code / sizeof *code, code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    (void)!write(STDERR_FILENO, "close_range stays\n", 18);
}

int stop_then_hold(void* arg) {
  (void)raw_call(SYS_kill, raw_call(SYS_getpid, 0, 0), SIGSTOP);
  return g_holder_body(arg);
}

}  // namespace

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  static const auto next = reinterpret_cast<CloneCall>(dlsym(RTLD_NEXT, "clone"));
  va_list more;
  va_start(more, arg);
  pid_t* parent_tid = va_arg(more, pid_t*);
  void* tls = va_arg(more, void*);
  pid_t* child_tid = va_arg(more, pid_t*);
  va_end(more);
  const char* stop = getenv("TAVRIN_TEST_HOLDER_STOP");
  const bool holder = stop && is_the_app() && (flags & CLONE_VM) && !(flags & CLONE_THREAD);
  if (holder && strcmp(stop, "no-close-range") == 0) lose_close_range();
  if (holder && strcmp(stop, "1") == 0) {
    g_holder_body = fn;
    fn = stop_then_hold;
  }
  const int pid = next(fn, stack, flags, arg, parent_tid, tls, child_tid);
  if (holder && pid > 0) {
    char line[64];
    const int n = snprintf(line, sizeof line, "memory holder %d starts\n", pid);
    if (n > 0) (void)!write(STDERR_FILENO, line, size_t(n));
  }
  return pid;
}
