#include "app/shell/quit_signals.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/quit.hpp"
#include "app/shell/quit_way.hpp"
#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "base/start_signals.hpp"
#include "webview/plugins.hpp"

namespace tavrin::shell {
namespace {

using way::Signals;

// In number order, the order the kernel hands them over in.
constexpr int kQuitSignals[] = {SIGHUP, SIGINT, SIGTERM};

// How often "quit-signals" looks for one sent to a single thread, which only
// that thread could take off: one wake-up a second, one short read of /proc
// while no signal waits for this user anywhere; its threads' own pending
// sets (a millisecond for sixty) only when one does, and every ten seconds.
constexpr int kThreadLookMs = 1000;
constexpr auto kThreadsReadEvery = std::chrono::seconds(10);

// Set in the preinit array, before any thread or initializer: nothing here
// may need one (constant-initialised only).
// Those this process found ignored as it started (nohup, a shell's
// background job): they stay ignored, a restart's image too.
std::atomic<Signals> g_came_ignored{0};
std::atomic<bool> g_blocked{false};
// The mask the process started with, less the quit signals.
sigset_t g_start_mask;

// The mask and ignored signals the first image started with, which a
// restart passes on to the image it starts (start_signals_text's form): that
// one comes with the quit signals blocked and what the app ignores ignored.
constexpr const char* kStartSignalsVar = "TAVRIN_START_SIGNALS";

// From the preinit array, where the environment is `envp` alone (the C
// library's is not set up yet): a restart's note is kept, to count once the
// restart is believed (a launcher's environment may hold anything), and the
// variable removed, every entry of it, so that no child of this image
// inherits it.
void take_carried_start_signals(char** envp) {
  const std::string_view name = kStartSignalsVar;
  for (char** e = envp; *e;) {
    const std::string_view entry(*e);
    if (!entry.starts_with(name) || entry.substr(name.size()).substr(0, 1) != "=") {
      ++e;
      continue;
    }
    (void)carry_start_signals(entry.substr(name.size() + 1));
    for (char** next = e; *next; ++next) *next = next[1];
  }
}

bool came_ignored(int signal) {
  return g_came_ignored.load() >> signal & 1u;
}

// The quit signals this process takes: those that did not come ignored.
sigset_t taken_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kQuitSignals)
    if (!came_ignored(signal)) sigaddset(&set, signal);
  return set;
}
Signals taken_signals() {
  Signals out = 0;
  for (int signal : kQuitSignals)
    if (!came_ignored(signal)) out |= 1u << signal;
  return out;
}

int lowest_of(Signals signals) {
  for (int signal : kQuitSignals)
    if (signals >> signal & 1u) return signal;
  return SIGTERM;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

// "a SIGTERM", "a SIGINT and a SIGTERM".
std::string each_of(Signals signals, const char* article) {
  std::string out;
  const int count = way::count_of(signals);
  int said = 0;
  for (int signal : kQuitSignals) {
    if (!(signals >> signal & 1u)) continue;
    if (said > 0) out += said + 1 == count ? " and " : ", ";
    out += std::string(article) + signal_name(signal);
    ++said;
  }
  return out;
}

// ------------------------------------------------ pending on one thread alone

// A quit signal sent to one thread (tgkill, pthread_kill, raise) waits on
// that thread, which blocks it as every thread does, where no signalfd of
// another thread reads it: /proc shows each thread's own pending set.
struct ThreadSignals {
  pid_t tid;
  Signals signals;
};

// Whether a signal may wait on one of this process's threads: the kernel
// counts each signal pending for this user's processes (SigQ), and when it
// counts none, none waits here.
bool signals_may_wait() {
  const UniqueFd in(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char text[4096];
  const ssize_t n = in.get() < 0 ? -1 : ::read(in.get(), text, sizeof text - 1);
  if (n <= 0) return true;
  text[n] = 0;
  const char* at = std::strstr(text, "\nSigQ:");
  return !at || std::strtoul(at + 6, nullptr, 10) != 0;
}

// The quit signals pending on each thread of this process but `skip`, on
// that thread alone.
std::vector<ThreadSignals> pending_on_threads(pid_t skip) {
  std::vector<ThreadSignals> found;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return found;
  const Signals taken = taken_signals();
  while (const dirent* entry = ::readdir(tasks)) {
    const pid_t tid = pid_t(std::strtol(entry->d_name, nullptr, 10));
    if (tid <= 0 || tid == skip) continue;
    char path[32];
    std::snprintf(path, sizeof path, "%d/status", int(tid));
    const UniqueFd in(::openat(::dirfd(tasks), path, O_RDONLY | O_CLOEXEC));
    char text[4096];
    const ssize_t n = in.get() < 0 ? -1 : ::read(in.get(), text, sizeof text - 1);
    if (n <= 0) continue;  // gone meanwhile
    text[n] = 0;
    const char* at = std::strstr(text, "\nSigPnd:");
    if (!at) continue;
    const unsigned long long pending = std::strtoull(at + 8, nullptr, 16);
    Signals signals = 0;
    for (int signal : kQuitSignals)
      if (pending >> (signal - 1) & 1u) signals |= 1u << signal;
    if (signals & taken) found.push_back({tid, signals & taken});
  }
  ::closedir(tasks);
  return found;
}

// What of each thread's own was taken already: it stays pending there, and
// is taken once. A thread gone, or a signal no longer pending, is forgotten.
std::mutex g_threads_mu;
std::vector<ThreadSignals> g_taken_on_threads;

// The quit signals pending on a thread alone (not `skip`, whose own are
// its to take) that were not taken yet; taken from now on.
Signals take_from_threads(pid_t skip) {
  std::vector<ThreadSignals> now = pending_on_threads(skip);
  std::lock_guard lock(g_threads_mu);
  Signals fresh = 0;
  for (const ThreadSignals& thread : now) {
    Signals before = 0;
    for (const ThreadSignals& known : g_taken_on_threads)
      if (known.tid == thread.tid) before = known.signals;
    fresh |= thread.signals & ~before;
  }
  for (const ThreadSignals& known : g_taken_on_threads)
    if (known.tid == skip) now.push_back(known);
  g_taken_on_threads = std::move(now);
  return fresh;
}

// ------------------------------------------------------------------ takes

// The first quit signals taken, and when they came (CLOCK_MONOTONIC, ns).
std::atomic<Signals> g_first_take{0};
std::atomic<std::int64_t> g_first_take_ns{0};
// A restarted image's: when the exec came, and the quit signals pending as
// they were prepared, which came before it or right after.
std::atomic<std::int64_t> g_exec_at_ns{0};
std::atomic<Signals> g_held_across_exec{0};
// This launch holds the instance's name: until then a quit signal ends it
// as a launch.
std::atomic<bool> g_instance{false};
// What runs first when a quit signal's bound passes before the app is set
// up (see on_quit_before_setup).
std::function<void()> g_end_before_setup;

// The takes a restart under way holds, in the order they came, and those a
// dropped restart gave back for the taker to take again.
std::mutex g_takes_mu;
std::vector<Signals> g_held_takes;
std::vector<Signals> g_given_back;

void note_first(Signals signals) {
  Signals none = 0;
  if (!g_first_take.compare_exchange_strong(none, signals)) return;
  // Held across the exec: the image before passed the time, and its bound
  // runs from then.
  const bool held = (signals & g_held_across_exec.load()) != 0 && g_exec_at_ns.load() != 0;
  g_first_take_ns.store(held ? g_exec_at_ns.load() : way::monotonic_ns());
}

bool first_was_held_across_exec() {
  return (g_first_take.load() & g_held_across_exec.load()) != 0 && g_exec_at_ns.load() != 0;
}

void hold(Signals signals) {
  std::lock_guard lock(g_takes_mu);
  g_held_takes.push_back(signals);
}

std::vector<Signals> take_given_back() {
  std::lock_guard lock(g_takes_mu);
  return std::exchange(g_given_back, {});
}

// A quit signal before this launch knew it is the instance: it ends as a
// launch does, saying what it knows, by the signal itself. Its hand-over's
// call out, the instance may have it and act on it; before it knew that an
// instance runs, it may have been the first start.
[[noreturn]] void end_as_a_launch(Signals signals) {
  // Once: the taker and a launch told it is none may both come here.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  const std::string came = each_of(signals, "a ");
  const webview::HandOverStage stage = webview::hand_over_stage();
  if (stage == webview::HandOverStage::CallOut) {
    std::fprintf(stderr,
                 "tavrin-desktop: %s came while the running instance had not answered this "
                 "launch's hand-over: it may still act on it\n",
                 came.c_str());
    log::file_event(log::Level::Warn, kQuitLogTarget,
                    "a later launch ended on " + came +
                        " while the running instance had not answered its hand-over: it may "
                        "still act on it");
  } else {
    std::fprintf(stderr,
                 "tavrin-desktop: %s came before this launch reached the running instance or "
                 "became it: it was not handed over\n",
                 came.c_str());
    log::file_event(log::Level::Warn, kQuitLogTarget,
                    std::string(stage == webview::HandOverStage::LaterLaunch ? "a later launch"
                                                                             : "this launch") +
                        " was not handed over: " + came +
                        " came before it reached the running instance or became it");
  }
  log::flush();
  const int signal = lowest_of(signals);
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

// The quit's bound passed before the app was set up (its display or its bus
// stalled, say): it ends now, without it, as an end at once does.
void end_before_setup() {
  // Another road is ending the process already, and exits it.
  if (!way::begin_ending()) {
    for (;;) ::pause();
  }
  const long long ms = way::watchdog_delay().count();
  const std::string bound = std::to_string(ms / 1000) +
                            (ms % 1000 != 0 ? "." + std::to_string(ms % 1000 / 100) : "") + " s";
  const std::string came = each_of(g_first_take.load(), "a ");
  log::event(log::Level::Info, kQuitLogTarget,
             first_was_held_across_exec()
                 ? came + " held across the restart, and the restarted app was not set up " +
                       bound + " after its exec: it quits now, without waiting for its start"
                 : came + " came while the app started, and it was not set up " + bound +
                       " later: it quits now, without waiting for its start");
  if (g_end_before_setup) g_end_before_setup();
  way::immediate_exit();
}

// "quit-signals": the one thread that takes the quit signals, blocked in
// every thread: those sent to the process from a signalfd, those sent to
// one other thread alone from /proc. It starts before the app is set up; a
// signal that came before the app's port is published waits for it. A
// restart stops it taking them before it decides (pause), so that what
// comes from then on stays pending in the process across the exec, and
// the new image's takes it as it comes.
struct Taker {
  std::mutex mu;
  std::condition_variable cv;
  AppPort* app = nullptr;
  bool stop = false;   // the app's end, or a fresh state
  bool pause = false;  // take nothing but the rounds asked
  std::uint64_t rounds_asked = 0, rounds_done = 0;
  UniqueFd signals;  // the signalfd
  UniqueFd wake;     // an eventfd: a round, a pause or the stop asked
  std::chrono::steady_clock::time_point threads_read{};
  std::thread thread;
};
Taker* g_taker = nullptr;

void wake_taker(Taker& t) {
  const std::uint64_t one = 1;
  (void)!::write(t.wake.get(), &one, sizeof one);
}

// The app's port once it is set up; nullptr at the app's end, or should the
// quit's bound, counted from the first signal, pass first.
AppPort* await_port(Taker& t) {
  const auto came = std::chrono::nanoseconds(g_first_take_ns.load());
  const auto until = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(came) +
      way::watchdog_delay());
  std::unique_lock lock(t.mu);
  const bool ready = t.cv.wait_until(lock, until, [&t] { return t.app != nullptr || t.stop; });
  if (t.stop) return nullptr;
  if (ready) return t.app;
  lock.unlock();
  end_before_setup();
  return nullptr;
}

// How long a quit signal waits for the bus's answer to this launch's call
// for the instance's name.
constexpr std::chrono::seconds kNameAnswerWait{2};

void take(Taker& t, Signals signals) {
  note_first(signals);
  // The bus may have given this launch the name already, as others see:
  // its answer tells whether it ends as a launch or quits as the instance.
  const auto asked_until = std::chrono::steady_clock::now() + kNameAnswerWait;
  while (!g_instance.load() && webview::hand_over_stage() == webview::HandOverStage::NameAsked &&
         std::chrono::steady_clock::now() < asked_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!g_instance.load()) end_as_a_launch(signals);
  if (!way::signals_taken(signals)) return hold(signals);
  if (AppPort* app = await_port(t)) way::quit_on_signals(*app, signals);
}

// What is pending now, taken as one: those pending together come off the
// signalfd in number order, whatever order they came in. Each thread's own
// are read when one may wait, or `always`.
void take_round(Taker& t, bool always) {
  Signals signals = 0;
  signalfd_siginfo infos[8];
  for (ssize_t n; (n = ::read(t.signals.get(), infos, sizeof infos)) > 0;)
    for (std::size_t i = 0; i < std::size_t(n) / sizeof *infos; ++i)
      signals |= 1u << infos[i].ssi_signo;
  const auto now = std::chrono::steady_clock::now();
  if (always || now - t.threads_read >= kThreadsReadEvery || signals_may_wait()) {
    t.threads_read = now;
    signals |= take_from_threads(pid_t(::gettid()));
  }
  if (signals != 0) take(t, signals);
}

void run_taker(Taker& t) {
  pthread_setname_np(pthread_self(), "quit-signals");
  pollfd fds[] = {{t.signals.get(), POLLIN, 0}, {t.wake.get(), POLLIN, 0}};
  for (;;) {
    {
      std::unique_lock lock(t.mu);
      for (;;) {
        if (t.stop) return;
        if (t.rounds_done < t.rounds_asked) {
          const std::uint64_t asked = t.rounds_asked;
          lock.unlock();
          take_round(t, true);
          lock.lock();
          t.rounds_done = asked;
          t.cv.notify_all();
          continue;
        }
        if (!t.pause) break;
        t.cv.wait(lock);
      }
    }
    for (Signals signals : take_given_back()) take(t, signals);
    if (::poll(fds, 2, kThreadLookMs) < 0) continue;  // EINTR
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(t.wake.get(), &count, sizeof count);
    }
    take_round(t, false);
  }
}

// Without a taker (it ended): what is pending for the process and for this
// thread, and on other threads alone, taken here and held.
void take_round_here() {
  const sigset_t set = taken_signal_set();
  const timespec now{};
  Signals signals = 0;
  for (int signal; (signal = ::sigtimedwait(&set, nullptr, &now)) > 0;) signals |= 1u << signal;
  signals |= take_from_threads(pid_t(::gettid()));
  if (signals == 0) return;
  note_first(signals);
  (void)way::signals_taken(signals);
  hold(signals);
}

}  // namespace

namespace way {

std::string names_of(Signals signals) {
  return each_of(signals, "");
}

int count_of(Signals signals) {
  int count = 0;
  for (int signal : kQuitSignals) count += signals >> signal & 1u;
  return count;
}

void pause_taking() {
  Taker* t = g_taker;
  if (!t) return take_round_here();
  std::unique_lock lock(t->mu);
  t->pause = true;
  const std::uint64_t asked = ++t->rounds_asked;
  t->cv.notify_all();
  wake_taker(*t);
  t->cv.wait(lock, [t, asked] { return t->rounds_done >= asked || t->stop; });
}

void resume_taking() {
  Taker* t = g_taker;
  if (!t) return;
  std::lock_guard lock(t->mu);
  t->pause = false;
  t->cv.notify_all();
}

bool give_back_held() {
  bool any = false;
  {
    std::lock_guard lock(g_takes_mu);
    any = !g_held_takes.empty();
    for (Signals signals : std::exchange(g_held_takes, {})) g_given_back.push_back(signals);
  }
  resume_taking();
  return any;
}

void stop_taking() {
  Taker* t = std::exchange(g_taker, nullptr);
  if (!t) return;
  {
    std::lock_guard lock(t->mu);
    t->stop = true;
    t->cv.notify_all();
  }
  wake_taker(*t);
  t->thread.join();
  delete t;
}

void reset_signals_for_tests() {
  stop_taking();
  const sigset_t set = taken_signal_set();
  const timespec now{};
  while (::sigtimedwait(&set, nullptr, &now) > 0) {
  }
  {
    std::lock_guard lock(g_takes_mu);
    g_held_takes.clear();
    g_given_back.clear();
  }
  {
    std::lock_guard lock(g_threads_mu);
    g_taken_on_threads.clear();
  }
  g_first_take.store(0);
  g_first_take_ns.store(0);
  g_exec_at_ns.store(0);
  g_held_across_exec.store(0);
  g_end_before_setup = {};
  g_instance.store(false);
  // As a fresh process finds them: nothing blocked, nothing came ignored.
  if (g_blocked.exchange(false)) {
    sigset_t all;
    sigemptyset(&all);
    for (int signal : kQuitSignals) sigaddset(&all, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
  }
  g_came_ignored.store(0);
}

}  // namespace way

void block_quit_signals(char** envp) {
  if (g_blocked.exchange(true)) return;
  // What the programs it starts for the user get back, noted before this
  // process blocks or ignores anything for itself.
  note_start_signals();
  if (envp) take_carried_start_signals(envp);
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  Signals ignored = 0;
  for (int signal : kQuitSignals) {
    sigdelset(&mask, signal);
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      ignored |= 1u << signal;
  }
  g_start_mask = mask;
  g_came_ignored.store(ignored);
  // Blocked, an ignored signal would wait pending rather than be dropped.
  const sigset_t taken = taken_signal_set();
  for (int signal : kQuitSignals)
    if (sigismember(&taken, signal)) sigaddset(&mask, signal);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

sigset_t child_signal_mask(bool for_the_engine) {
  if (!for_the_engine) return start_signal_mask();
  sigset_t mask = g_start_mask;
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  return mask;
}

std::string start_signals_for_the_restart() {
  return std::string(kStartSignalsVar) + "=" + start_signals_text();
}

namespace {

using SpawnCall = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                          const posix_spawnattr_t*, char* const[], char* const[]);

// The web engine's own processes, by their program's name (WebKitWebProcess,
// WebKitNetworkProcess, WebKitGPUProcess), and the app's end image, which
// bounds them across a restart's exec: Ctrl+C must not end it first.
bool engine_program(const char* path) {
  std::string_view name(path ? path : "");
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  return (name.starts_with("WebKit") && name.ends_with("Process")) || name == "tavrin-desktop-end";
}

}  // namespace

int spawn_with_the_apps_mask(const char* name, pid_t* pid, const char* path,
                             const posix_spawn_file_actions_t* actions,
                             const posix_spawnattr_t* attrs, char* const argv[],
                             char* const envp[]) {
  const auto next = reinterpret_cast<SpawnCall>(::dlsym(RTLD_NEXT, name));
  if (!next) return ENOSYS;
  short flags = 0;
  if (attrs && posix_spawnattr_getflags(attrs, &flags) == 0 && (flags & POSIX_SPAWN_SETSIGMASK))
    return next(pid, path, actions, attrs, argv, envp);
  posix_spawnattr_t own;
  posix_spawnattr_init(&own);
  if (attrs) {
    sigset_t defaults;
    if (posix_spawnattr_getsigdefault(attrs, &defaults) == 0)
      posix_spawnattr_setsigdefault(&own, &defaults);
    pid_t group = 0;
    if (posix_spawnattr_getpgroup(attrs, &group) == 0) posix_spawnattr_setpgroup(&own, group);
    int policy = 0;
    if (posix_spawnattr_getschedpolicy(attrs, &policy) == 0)
      posix_spawnattr_setschedpolicy(&own, policy);
    sched_param param{};
    if (posix_spawnattr_getschedparam(attrs, &param) == 0)
      posix_spawnattr_setschedparam(&own, &param);
  }
  if (engine_program(path) || !spawn_with_the_start_signals(&own, &flags)) {
    const sigset_t mask = child_signal_mask(engine_program(path));
    posix_spawnattr_setsigmask(&own, &mask);
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  posix_spawnattr_setflags(&own, flags);
  const int rc = next(pid, path, actions, &own, argv, envp);
  posix_spawnattr_destroy(&own);
  return rc;
}

void give_forked_children_the_apps_mask() {
  // Only GLib's launches fork here (the engine's processes are spawned):
  // each program it starts so is one for the user.
  ::pthread_atfork(nullptr, nullptr, [] { restore_start_signals_here(); });
}

void prepare_quit_signals() {
  if (g_taker) return;
  block_quit_signals();
  const sigset_t taken = taken_signal_set();
  if (g_exec_at_ns.load() != 0) {
    // Pending now, for the process or for this thread (the one the exec
    // kept): held across it.
    sigset_t pending;
    sigemptyset(&pending);
    Signals held = 0;
    if (::sigpending(&pending) == 0)
      for (int signal : kQuitSignals)
        if (sigismember(&pending, signal) == 1) held |= 1u << signal;
    g_held_across_exec.store(held);
  }
  auto* taker = new Taker();
  taker->signals = UniqueFd(::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK));
  taker->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (taker->signals.get() >= 0 && taker->wake.get() >= 0) {
    try {
      taker->thread = std::thread([taker] { run_taker(*taker); });
      g_taker = taker;
      return;
    } catch (const std::system_error&) {
    }
  }
  delete taker;
  // Nothing would take them: they end the app at once, as by default.
  log::event(log::Level::Warn, kQuitLogTarget,
             "no quit signal thread; SIGTERM, SIGINT and SIGHUP will end the app at once");
  ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

void this_launch_is_the_instance() {
  g_instance.store(true);
}

void this_launch_is_not_the_instance() {
  g_instance.store(false);
  // Taken while it seemed the instance, it waits for a set-up that will not
  // come: the launch ends on it now. (Taken from here on, the taker ends it.)
  if (const Signals first = g_first_take.load(); first != 0) end_as_a_launch(first);
}

void count_held_quits_from(std::int64_t exec_ns) {
  g_exec_at_ns.store(exec_ns);
}

void install_quit_signals(AppPort& app) {
  prepare_quit_signals();
  Taker* taker = g_taker;
  if (!taker) return;
  if (const Signals first = g_first_take.load(); first != 0) {
    log::event(log::Level::Info, kQuitLogTarget,
               each_of(first, "a ") + " came while the app started; it quits once set up");
    // Its bound counts from the signal, not from the end of the start.
    way::quit_came_at(g_first_take_ns.load());
  }
  std::lock_guard lock(taker->mu);
  taker->app = &app;
  taker->cv.notify_all();
}

void on_quit_before_setup(std::function<void()> end) {
  g_end_before_setup = std::move(end);
}

void carry_thread_signals_across_exec() {
  const Signals signals = take_from_threads(pid_t(::gettid()));
  for (int signal : kQuitSignals)
    if (signals >> signal & 1u) ::kill(::getpid(), signal);
}

}  // namespace tavrin::shell
