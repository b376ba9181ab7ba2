#include "app/shell/quit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "webview/app.hpp"

namespace tavrin::shell {
namespace {

// ---------------------------------------------------------------- the way out

enum class Stage : std::uint32_t {
  Running,
  Quitting,    // a quit has begun: nothing restarts the app any more
  Restarting,  // a restart runs: quit signals are held for the new image
  Ending,      // the immediate end runs: one road ends the process
};

struct Way {
  Stage stage = Stage::Running;
  bool began = false;      // the first step out ran (AppPort::quitting)
  bool outside = false;    // a quit from outside (a signal, the bus): every exit is immediate
  bool told = false;       // the first quit from outside was said and acted on
  bool asked = false;      // the page was asked to save its work: a second ask exits
  bool waiting = false;    // the quit waits for the main page's answer
  bool page_gone = false;  // the main page cannot answer now
  int signal = 0;          // the signal whose quit runs (0: none)
  bool quit_held = false;  // a quit came during a restart, before it was decided
  bool decided = false;    // the restart replaces the process: a quit signal is held for it
};

constexpr std::uint32_t pack(const Way& w) {
  return std::uint32_t(w.stage) | std::uint32_t(w.began) << 2 | std::uint32_t(w.outside) << 3 |
         std::uint32_t(w.told) << 4 | std::uint32_t(w.asked) << 5 | std::uint32_t(w.waiting) << 6 |
         std::uint32_t(w.page_gone) << 7 | (std::uint32_t(w.signal) & 0xffu) << 8 |
         std::uint32_t(w.quit_held) << 16 | std::uint32_t(w.decided) << 17;
}

constexpr Way unpack(std::uint32_t v) {
  Way w;
  w.stage = Stage(v & 3u);
  w.began = v >> 2 & 1u;
  w.outside = v >> 3 & 1u;
  w.told = v >> 4 & 1u;
  w.asked = v >> 5 & 1u;
  w.waiting = v >> 6 & 1u;
  w.page_gone = v >> 7 & 1u;
  w.signal = int(v >> 8 & 0xffu);
  w.quit_held = v >> 16 & 1u;
  w.decided = v >> 17 & 1u;
  return w;
}

// One word, so that the signal handler steps it too, without a lock.
std::atomic<std::uint32_t> g_way{pack(Way{})};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

struct Stepped {
  Way was, now;
};

// The one road by which the way out changes: `next` (pure) gives the state
// after the one it is handed; what it was and what it is now.
template <class Next>
Stepped step(Next next) {
  std::uint32_t was = g_way.load();
  Way now;
  do {
    now = next(unpack(was));
  } while (!g_way.compare_exchange_weak(was, pack(now)));
  return {unpack(was), now};
}

// The quit's request is kept for the main page and no document heard it yet.
std::atomic<bool> g_quit_kept{false};
// The quit signals that overtook the restart under way (a bit each): its
// drop quits on them, each as it came.
std::atomic<std::uint32_t> g_held{0};
// When the quit that overtook a restart came (CLOCK_MONOTONIC, ns; 0: none):
// its watchdog counts from then, not from the restart's drop.
std::atomic<std::int64_t> g_quit_came_ns{0};

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The first quit that comes during a restart, before it is decided, drops it.
Way overtake_restart(Way w) {
  if (w.stage == Stage::Restarting && !w.decided && !w.quit_held) {
    w.quit_held = true;
    std::int64_t none = 0;
    g_quit_came_ns.compare_exchange_strong(none, monotonic_ns());
  }
  return w;
}

// ---------------------------------------------------------------- signals

// The first quit signal taken, and when it came (CLOCK_MONOTONIC, ns).
std::atomic<int> g_first_signal{0};
std::atomic<std::int64_t> g_first_signal_ns{0};
std::atomic<bool> g_signalled{false};
// This launch holds the instance's name: until then a quit signal ends it
// as a launch.
std::atomic<bool> g_instance{false};

std::atomic<void (*)()> g_immediate_exit{nullptr};
// What runs first when a quit signal's bound passes before the app is set
// up (see on_quit_before_setup).
std::function<void()> g_end_before_setup;
std::atomic<std::int64_t> g_watchdog_ms{3500};

void immediate_exit(int status = 0) {
  if (auto hook = g_immediate_exit.load()) {
    log::flush();
    return hook();
  }
  // Nothing written so far is lost; the engine's stuck processes end
  // meanwhile (the flush takes a millisecond and more).
  webview::end_engine_processes_while(log::flush);
  ::_exit(status);
}

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Those this process found ignored as it started (nohup, a shell's
// background job): they stay ignored, a restart's image too.
std::atomic<std::uint32_t> g_came_ignored{0};
std::atomic<bool> g_blocked{false};
// The mask the process started with, less the quit signals.
sigset_t g_start_mask;

bool came_ignored(int signal) {
  return g_came_ignored.load() >> signal & 1u;
}

sigset_t signal_set(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}
// The quit signals this process takes: those that did not come ignored.
sigset_t taken_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kQuitSignals)
    if (!came_ignored(signal)) sigaddset(&set, signal);
  return set;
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

// The quit signals pending for the process now, taken off it in the order
// they are listed.
std::vector<int> take_pending_signals() {
  std::vector<int> taken;
  const sigset_t set = taken_signal_set();
  const timespec now{};
  for (int signal; (signal = ::sigtimedwait(&set, nullptr, &now)) > 0;) taken.push_back(signal);
  return taken;
}

std::vector<int> held_signals() {
  const std::uint32_t held = g_held.exchange(0);
  std::vector<int> out;
  for (int signal : kQuitSignals)
    if (held >> signal & 1u) out.push_back(signal);
  return out;
}

// Every thread but the taker has the quit signals blocked, so that one that
// comes waits for it. A thread that has not (one a library started before
// main, or with a mask of its own) gets them blocked from its first signal
// on, handled here: the signal goes back to the process, pending, where the
// taker finds it, and as the handler returns the thread blocks them too
// (the mask the kernel restores is the one its context holds).
// Asks a thread to block them, and nothing else.
int mask_signal() {
  return SIGRTMAX - 1;
}
std::atomic<int> g_masked_threads{0};

extern "C" void on_stray_signal(int signal, siginfo_t*, void* context) {
  const int saved = errno;
  if (signal != mask_signal()) ::kill(::getpid(), signal);
  auto* uc = static_cast<ucontext_t*>(context);
  for (int quit : kQuitSignals)
    if (!came_ignored(quit)) sigaddset(&uc->uc_sigmask, quit);
  if (signal == mask_signal()) g_masked_threads.fetch_add(1);
  errno = saved;
}

// Whether the thread `tid` has every one of `signals` blocked, by its
// status in /proc.
bool blocks_all(pid_t tid, const sigset_t& signals) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/status", int(tid));
  const UniqueFd in(::open(path, O_RDONLY | O_CLOEXEC));
  char text[4096];
  const ssize_t n = in.get() < 0 ? -1 : ::read(in.get(), text, sizeof text - 1);
  if (n <= 0) return true;  // gone, or not to be told: nothing to ask of it
  text[n] = 0;
  const char* at = std::strstr(text, "\nSigBlk:");
  if (!at) return true;
  const unsigned long long blocked = std::strtoull(at + 8, nullptr, 16);
  for (int signal = 1; signal < 64; ++signal)
    if (sigismember(&signals, signal) && !(blocked >> (signal - 1) & 1u)) return false;
  return true;
}

// Each thread there is already that has the quit signals unblocked is
// asked to block them, and waited for a moment.
void block_in_the_threads_there_are() {
  const sigset_t taken = taken_signal_set();
  const pid_t self = pid_t(::syscall(SYS_gettid));
  std::vector<pid_t> asked;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = pid_t(std::strtol(task.path().filename().c_str(), nullptr, 10));
    if (tid <= 0 || tid == self || blocks_all(tid, taken)) continue;
    if (::syscall(SYS_tgkill, ::getpid(), tid, mask_signal()) == 0) asked.push_back(tid);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (g_masked_threads.load() < int(asked.size()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// A quit signal before this launch knew it is the instance: it ends as a
// launch does, saying so, by the signal itself.
[[noreturn]] void end_as_a_launch(int signal) {
  const std::string name = signal_name(signal);
  std::fprintf(stderr,
               "tavrin-desktop: a %s came before this launch reached the running instance or "
               "became it: it was not handed over\n",
               name.c_str());
  log::file_event(log::Level::Warn, kQuitLogTarget,
                  "a later launch was not handed over: a " + name +
                      " came before it reached the running instance or became it");
  log::flush();
  ::signal(signal, SIG_DFL);
  const sigset_t one = signal_set({signal});
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

// ---------------------------------------------------------------- the watchdog

// The quit's bound passed before the app was set up (its display or its bus
// stalled, say): it ends now, without it, as an end at once does.
void end_before_setup() {
  const Stepped s = step([](Way w) {
    w.began = true;
    w.stage = Stage::Ending;
    w.outside = true;
    return w;
  });
  // Another road is ending the process already, and exits it.
  if (s.was.stage == Stage::Ending) {
    for (;;) ::pause();
  }
  const long long ms = g_watchdog_ms.load();
  const std::string bound = std::to_string(ms / 1000) +
                            (ms % 1000 != 0 ? "." + std::to_string(ms % 1000 / 100) : "") + " s";
  log::event(log::Level::Info, kQuitLogTarget,
             std::string("a ") + signal_name(g_first_signal.load()) +
                 " came while the app started, and it was not set up " + bound +
                 " later: it quits now, without waiting for its start");
  if (g_end_before_setup) g_end_before_setup();
  immediate_exit();
}

// Waits for the page's answer to the quit's request, at most the watchdog's
// delay; called off (and joined) by a fresh state and by the app's end.
struct Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t round = 0;  // a new round calls off the one that waits
  std::thread thread;
};
Watchdog& watchdog() {
  static auto* w = new Watchdog();  // never freed: the process may end while it waits
  return *w;
}

void start_quit_watchdog(AppPort& app) {
  Watchdog& w = watchdog();
  std::lock_guard lock(w.mu);
  if (w.thread.joinable()) return;  // one quit, one wait
  const std::uint64_t round = w.round;
  std::chrono::milliseconds wait(g_watchdog_ms.load());
  if (const std::int64_t came = g_quit_came_ns.load(); came != 0)
    wait = std::max(std::chrono::milliseconds(0),
                    wait - std::chrono::milliseconds((monotonic_ns() - came) / 1'000'000));
  w.thread = std::thread([&app, &w, round, wait] {
    {
      std::unique_lock lock(w.mu);
      if (w.cv.wait_for(lock, wait, [&] { return w.round != round; })) return;
    }
    log::event(log::Level::Warn, kQuitLogTarget,
               "the webview did not answer a quit request; quitting anyway");
    webview::note_unanswered_page();
    perform_exit(app);
  });
}

void call_off_watchdog() {
  Watchdog& w = watchdog();
  std::thread waiting;
  {
    std::lock_guard lock(w.mu);
    ++w.round;
    w.cv.notify_all();
    waiting = std::move(w.thread);
  }
  if (waiting.joinable()) waiting.join();
}

// "quit-signals": the one thread that takes the quit signals, blocked in
// every thread, from a signalfd. It starts before the app is set up; a
// signal that came before the app's port is published waits for it. A
// restart stops it taking them before it decides (pause), so that what
// comes from then on stays pending in the process across the exec, and
// the new image's takes it as it comes.
struct Taker {
  std::mutex mu;
  std::condition_variable cv;
  AppPort* app = nullptr;
  bool stop = false;    // the app's end, or a fresh state
  bool pause = false;   // asked to take nothing more
  bool paused = false;  // it takes nothing, and is inside no take
  UniqueFd signals;     // the signalfd
  UniqueFd wake;        // an eventfd: pause or stop asked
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
  const auto came = std::chrono::nanoseconds(g_first_signal_ns.load());
  const auto until = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(came) +
      std::chrono::milliseconds(g_watchdog_ms.load()));
  std::unique_lock lock(t.mu);
  const bool ready = t.cv.wait_until(lock, until, [&t] { return t.app != nullptr || t.stop; });
  if (t.stop) return nullptr;
  if (ready) return t.app;
  lock.unlock();
  end_before_setup();
  return nullptr;
}

void take_signal(Taker& t, int signal) {
  int none = 0;
  if (g_first_signal.compare_exchange_strong(none, signal)) g_first_signal_ns.store(monotonic_ns());
  g_signalled.store(true);
  if (!g_instance.load()) end_as_a_launch(signal);
  const Stepped s = step([signal](Way w) {
    if (w.stage == Stage::Restarting) return overtake_restart(w);
    if (w.stage == Stage::Running) w.stage = Stage::Quitting;
    w.outside = true;
    if (w.signal == 0) w.signal = signal;
    return w;
  });
  if (s.was.stage == Stage::Restarting) {
    // The restart's drop quits on it, as it came.
    g_held.fetch_or(1u << signal);
    return;
  }
  AppPort* app = await_port(t);
  if (app) quit_from_outside(*app, signal_name(signal));
}

void run_taker(Taker& t) {
  pthread_setname_np(pthread_self(), "quit-signals");
  pollfd fds[] = {{t.signals.get(), POLLIN, 0}, {t.wake.get(), POLLIN, 0}};
  for (;;) {
    {
      std::unique_lock lock(t.mu);
      if (t.pause && !t.stop) {
        t.paused = true;
        t.cv.notify_all();
        t.cv.wait(lock, [&t] { return !t.pause || t.stop; });
        t.paused = false;
      }
      if (t.stop) return;
    }
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(t.wake.get(), &count, sizeof count);
      continue;
    }
    signalfd_siginfo info{};
    if (::read(t.signals.get(), &info, sizeof info) == ssize_t(sizeof info))
      take_signal(t, int(info.ssi_signo));
  }
}

// From here on nothing takes a quit signal: one that comes stays pending.
// Returns once the taker is inside no take.
void pause_taker() {
  Taker* t = g_taker;
  if (!t) return;
  std::unique_lock lock(t->mu);
  t->pause = true;
  wake_taker(*t);
  t->cv.wait(lock, [t] { return t->paused || t->stop; });
}

void resume_taker() {
  Taker* t = g_taker;
  if (!t) return;
  std::lock_guard lock(t->mu);
  t->pause = false;
  t->cv.notify_all();
}

// Ends "quit-signals" and joins it.
void stop_taker() {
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

}  // namespace

void quit_from_outside(AppPort& app, const std::string& what) {
  const Stepped s = step([](Way w) {
    if (w.stage == Stage::Restarting) return overtake_restart(w);
    if (w.stage == Stage::Running) w.stage = Stage::Quitting;
    w.outside = w.told = true;
    return w;
  });
  if (s.was.stage == Stage::Restarting) {
    if (s.now.quit_held && !s.was.quit_held) {
      log::event(log::Level::Info, kQuitLogTarget,
                 what + " while the app restarts: it quits instead of restarting");
      return;
    }
    // Decided already: the restarted image finds no bus, and ends as it
    // would at its start.
    if (s.was.decided)
      log::event(log::Level::Info, kQuitLogTarget,
                 what + " while the app restarts: the restarted app ends on it");
    return;
  }
  if (!s.was.told) {
    // Later launches let go before the line says so: from the line on, a
    // window that closes refuses its launch, as the quit does.
    begin_quitting(app);
    log::event(log::Level::Info, kQuitLogTarget, what + ": saving open work before quitting");
    request_graceful_quit(app);
    return;
  }
  // Again: the wait for the page is cut short, but the end still says what
  // it drops and flushes what it wrote.
  log::event(log::Level::Info, kQuitLogTarget,
             what + " while quitting: quitting now, without waiting for the page's answer");
  perform_exit(app);
}

void quit_on_bus_closed(AppPort& app) {
  quit_from_outside(app, "the session bus closed");
}

void end_on_display_lost(AppPort& app, const std::string& why) {
  log::event(log::Level::Warn, kQuitLogTarget,
             "the display went away (" + why +
                 "): quitting now, "
                 "without waiting for the page's answer");
  begin_quitting(app);
  const Stepped s = step([](Way w) {
    w.stage = Stage::Ending;
    w.outside = true;
    return w;
  });
  if (s.was.stage == Stage::Ending) {
    // Another road is ending the process already, and exits it.
    for (;;) ::pause();
  }
  app.ends_at_once();
  immediate_exit(1);
}

void begin_quitting(AppPort& app) {
  const Stepped s = step([](Way w) {
    w.began = true;
    if (w.stage == Stage::Running) w.stage = Stage::Quitting;
    return w;
  });
  if (!s.was.began) app.quitting();
}

namespace {

// The page's or the tray's quit during a restart: the restart's last step,
// on the main thread as they are, finds it and quits instead.
void hold_quit_for_restart() {
  const Stepped s = step(overtake_restart);
  if (s.now.quit_held && !s.was.quit_held)
    log::event(log::Level::Info, kQuitLogTarget,
               "a quit was asked while the app restarts: it quits instead of restarting");
}

}  // namespace

void perform_exit(AppPort& app) {
  begin_quitting(app);
  const Stepped s = step([](Way w) {
    if (w.stage == Stage::Quitting && w.outside) w.stage = Stage::Ending;
    return w;
  });
  if (s.was.stage == Stage::Restarting) return hold_quit_for_restart();
  // An end under way exits the process.
  if (s.was.stage == Stage::Ending) return;
  if (s.now.stage == Stage::Ending) {
    app.ends_at_once();
    return immediate_exit();
  }
  app.exit(0);
}

void quit_app(AppPort& app) {
  perform_exit(app);
}

namespace {

// The quit's request is kept for the main window's page until a document
// of it heard it: one replaced before that (a reload of its own) leaves it
// to the next. False when it could not be kept.
bool keep_quit_request(AppPort& app) {
  g_quit_kept.store(true);
  const Result<bool> kept = app.emit_until_heard(kMainWindow, kQuitRequested, json::Value(),
                                                 [] { g_quit_kept.store(false); });
  if (kept && *kept) return true;
  g_quit_kept.store(false);
  return false;
}

}  // namespace

void request_graceful_quit(AppPort& app) {
  const Stepped s = step([](Way w) {
    if (w.stage == Stage::Running) w.stage = Stage::Quitting;
    if (w.stage == Stage::Quitting) w.asked = true;
    return w;
  });
  // The page that would be asked goes with the restart.
  if (s.was.stage == Stage::Restarting) return hold_quit_for_restart();
  if (s.was.stage == Stage::Ending) return;
  if (s.was.asked) return perform_exit(app);
  begin_quitting(app);
  // A page that does not listen (its process ended, or it has not loaded)
  // or cannot answer has nothing to save, or would never answer.
  if (!app.page_hears(kMainWindow, kQuitRequested) || s.now.page_gone) return perform_exit(app);
  if (!keep_quit_request(app)) return perform_exit(app);
  // The page may have gone meanwhile: then nothing waits.
  const Stepped waits = step([](Way w) {
    w.waiting = !w.page_gone;
    return w;
  });
  if (!waits.now.waiting) return perform_exit(app);
  start_quit_watchdog(app);
}

void main_page_changed(AppPort& app, const webview::PageState& state) {
  using webview::PageStatus;
  const bool gone = state.status == PageStatus::Ended || state.status == PageStatus::GivenUp ||
                    state.status == PageStatus::Closed || state.status == PageStatus::NotResponding;
  // A new document that listens, but not for the quit's request, would never answer it.
  const bool deaf = state.listening() && !app.page_hears(kMainWindow, kQuitRequested);
  const Stepped s = step([&](Way w) {
    w.page_gone = gone;
    if (gone || deaf) w.waiting = false;
    return w;
  });
  // A new document of a page that heard the request and went without
  // answering it (its listener's answer lost with it) is asked again.
  if (s.now.waiting && state.listening() && !g_quit_kept.load() && !keep_quit_request(app))
    return perform_exit(app);
  if (!s.was.waiting || s.now.waiting) return;
  log::event(log::Level::Info, kQuitLogTarget,
             std::string("the main window's page ") +
                 (state.status == PageStatus::NotResponding ? "does not respond"
                  : deaf                                    ? "does not listen for the quit request"
                                                            : "ended") +
                 " while the app quits: quitting without its answer");
  perform_exit(app);
}

Result<void> restart_may_begin() {
  const Stepped s = step([](Way w) {
    if (w.stage == Stage::Running) w.stage = Stage::Restarting;
    return w;
  });
  if (s.was.stage == Stage::Running) {
    log::event(log::Level::Info, kQuitLogTarget,
               "the app restarts: a quit before it replaces the process drops the restart");
    return {};
  }
  // Said as what refused it.
  struct Refusal {
    const char* log;
    const char* page;
  };
  const Refusal refusal =
      s.was.stage == Stage::Restarting
          ? Refusal{"a restart was asked while the app restarts already: it restarts once",
                    "the app is restarting already"}
      : s.was.stage == Stage::Ending
          ? Refusal{"a restart was asked while the app ends: it is not restarted",
                    "the app is ending, so it does not restart"}
          : Refusal{"a restart was asked while the app quits: it is not restarted",
                    "the app is quitting, so it does not restart"};
  log::event(log::Level::Info, kQuitLogTarget, refusal.log);
  return std::unexpected(Error(refusal.page));
}

namespace {

// The taker paused: a quit signal pending now came before the restart's
// decision, and overtakes it as one taken did.
void overtake_with_pending() {
  for (int signal : take_pending_signals()) {
    int none = 0;
    if (g_first_signal.compare_exchange_strong(none, signal))
      g_first_signal_ns.store(monotonic_ns());
    g_signalled.store(true);
    step(overtake_restart);
    g_held.fetch_or(1u << signal);
  }
}

// The restart will not replace the process: the way out is a quit's from
// here. The signals that overtook it go back to the process, pending, and
// the taker takes them again, each through its quit. Whether any did.
bool give_up_the_restart() {
  step([](Way w) {
    if (w.stage == Stage::Restarting) w.stage = Stage::Quitting;
    return w;
  });
  const std::vector<int> held = held_signals();
  for (int signal : held) ::kill(::getpid(), signal);
  resume_taker();
  return !held.empty();
}

}  // namespace

bool restart_quit_held() {
  return unpack(g_way.load()).quit_held;
}

bool restart_under_way() {
  return unpack(g_way.load()).stage == Stage::Restarting;
}

bool restart_may_replace(AppPort& app) {
  pause_taker();
  overtake_with_pending();
  // One decision with the quits that may overtake it.
  const Stepped s = step([](Way w) {
    if (w.stage == Stage::Restarting && !w.quit_held) w.decided = true;
    return w;
  });
  if (s.now.decided) {
    log::event(log::Level::Info, kQuitLogTarget,
               "the restart replaces the process: a quit signal from now on is held for the "
               "restarted app");
    return true;
  }
  // The end under way (the display went) exits the process itself.
  if (!s.now.quit_held) {
    resume_taker();
    return false;
  }
  log::event(log::Level::Info, kQuitLogTarget,
             "the restart is dropped: the app quits, as was asked while it restarted");
  // A quit signal came meanwhile: its quit, its lines.
  if (!give_up_the_restart()) app.exit(0);
  return false;
}

void restart_failed(AppPort& app, const std::string& why) {
  log::event(log::Level::Error, kQuitLogTarget, "the restart failed (" + why + "): the app ends");
  overtake_with_pending();
  // Each as it came: its quit, its lines.
  if (!give_up_the_restart()) app.exit(1);
}

void block_quit_signals() {
  if (g_blocked.exchange(true)) return;
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  std::uint32_t ignored = 0;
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
  // The threads the libraries started as they loaded (the web engine's
  // allocator has one) have the mask the program came with.
  struct sigaction stray {};
  stray.sa_sigaction = on_stray_signal;
  stray.sa_mask = taken;
  sigaddset(&stray.sa_mask, mask_signal());
  stray.sa_flags = SA_SIGINFO | SA_RESTART;
  for (int signal : kQuitSignals)
    if (sigismember(&taken, signal)) ::sigaction(signal, &stray, nullptr);
  ::sigaction(mask_signal(), &stray, nullptr);
  block_in_the_threads_there_are();
}

sigset_t child_signal_mask(bool from_main_thread) {
  sigset_t mask = g_start_mask;
  if (from_main_thread) {
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
  }
  return mask;
}

void prepare_quit_signals() {
  if (g_taker) return;
  block_quit_signals();
  const sigset_t taken = taken_signal_set();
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

void install_quit_signals(AppPort& app) {
  prepare_quit_signals();
  Taker* taker = g_taker;
  if (!taker) return;
  if (g_signalled.load()) {
    log::event(log::Level::Info, kQuitLogTarget,
               std::string("a ") + signal_name(g_first_signal.load()) +
                   " came while the app started; it quits once set up");
    // Its bound counts from the signal, not from the end of the start.
    std::int64_t none = 0;
    g_quit_came_ns.compare_exchange_strong(none, g_first_signal_ns.load());
  }
  std::lock_guard lock(taker->mu);
  taker->app = &app;
  taker->cv.notify_all();
}

void on_quit_before_setup(std::function<void()> end) {
  g_end_before_setup = std::move(end);
}

void end_quit_threads() {
  call_off_watchdog();
  stop_taker();
}

void set_quit_hooks_for_tests(const QuitTestHooks& hooks) {
  g_immediate_exit.store(hooks.immediate_exit);
  g_watchdog_ms.store(hooks.watchdog_delay.count());
}

void reset_quit_state_for_tests() {
  call_off_watchdog();
  stop_taker();
  (void)take_pending_signals();
  g_way.store(pack(Way{}));
  g_held.store(0);
  g_quit_came_ns.store(0);
  g_quit_kept.store(false);
  g_signalled.store(false);
  g_first_signal.store(0);
  g_first_signal_ns.store(0);
  g_end_before_setup = {};
  g_instance.store(false);
  // As a fresh process finds them: nothing blocked, nothing came ignored.
  if (g_blocked.exchange(false)) {
    const sigset_t all = signal_set({SIGTERM, SIGINT, SIGHUP});
    ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    for (int signal : kQuitSignals)
      if (!came_ignored(signal)) ::signal(signal, SIG_DFL);
  }
  g_came_ignored.store(0);
}

int quit_signal_for_tests() {
  return unpack(g_way.load()).signal;
}

}  // namespace tavrin::shell
