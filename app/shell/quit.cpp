#include "app/shell/quit.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// The thread that replaces the process in a restart: the handler hands it
// the quit signals, which it blocks, so they stay pending across the exec.
std::atomic<pid_t> g_restart_thread{0};
// The quit's request is kept for the main page and no document heard it yet.
std::atomic<bool> g_quit_kept{false};
sigset_t g_mask_before_restart;
// Handlers between their step and their hand-over to the restarting thread.
std::atomic<int> g_handing{0};
static_assert(std::atomic<int>::is_always_lock_free);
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

// The first signal the handler saw, when it came (CLOCK_MONOTONIC, ns), and
// whether it ends the launch at once.
std::atomic<int> g_first_signal{0};
std::atomic<std::int64_t> g_first_signal_ns{0};
std::atomic<bool> g_end_on_signal{false};
std::atomic<int> g_pipe_write{-1};
std::atomic<int> g_pipe_read{-1};
std::atomic<int> g_pipe_kept{-1};  // the write end once nothing reads (closed by a fresh state)
std::atomic<bool> g_handler_signalled{false};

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

bool came_ignored(int signal) {
  return g_came_ignored.load() >> signal & 1u;
}

sigset_t signal_set(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}
sigset_t quit_signal_set() {
  return signal_set({SIGTERM, SIGINT, SIGHUP});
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

// The quit signals pending for the calling thread, which blocks them, taken
// off it in the order they are listed. One that came ignored is taken off
// and dropped: it stays ignored.
std::vector<int> take_held_signals() {
  std::vector<int> held;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return held;
  sigset_t blocked;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  for (int signal : kQuitSignals) {
    if (!sigismember(&pending, signal) || !sigismember(&blocked, signal)) continue;
    const sigset_t one = signal_set({signal});
    const timespec now{};
    if (::sigtimedwait(&one, nullptr, &now) == signal && !came_ignored(signal))
      held.push_back(signal);
  }
  return held;
}

// What a restart held on this thread, once no handler is still handing a
// signal on to it (the way out has left Restarting: none starts to).
std::vector<int> take_what_the_restart_held() {
  while (g_handing.load() != 0) std::this_thread::yield();
  return take_held_signals();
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

// "quit-signals": acts on the signals the handler passes on through the
// pipe, whichever thread ran it (any that has them unblocked, never the
// main one for the terminal's). It starts before the app is set up; a
// signal that came before the app's port is published waits for it.
struct SignalWatcher {
  std::mutex mu;
  std::condition_variable cv;
  AppPort* app = nullptr;
  bool stop = false;  // the app's end, or a fresh state
  std::thread thread;
};
SignalWatcher* g_watcher = nullptr;

// The app's port once it is set up; nullptr at the app's end, or should the
// quit's bound, counted from the first signal, pass first.
AppPort* await_port(SignalWatcher& w) {
  const auto came = std::chrono::nanoseconds(g_first_signal_ns.load());
  const auto until = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(came) +
      std::chrono::milliseconds(g_watchdog_ms.load()));
  std::unique_lock lock(w.mu);
  const bool ready = w.cv.wait_until(lock, until, [&w] { return w.app != nullptr || w.stop; });
  if (w.stop) return nullptr;
  if (ready) return w.app;
  lock.unlock();
  end_before_setup();
  return nullptr;
}

void run_signal_watcher(SignalWatcher& w, int read_fd) {
  const sigset_t quit_signals = quit_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr);
  while (true) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || byte == 0) {
      g_pipe_write.store(-1);  // nobody listens any more: a signal exits at once
      return;
    }
    AppPort* app = await_port(w);
    if (!app) return;
    quit_from_outside(*app, signal_name(byte));
  }
}

// Ends "quit-signals" and joins it, woken by a zero byte. The pipe stays
// open: a handler that read its descriptor just before may still write.
void stop_signal_watcher() {
  SignalWatcher* watcher = std::exchange(g_watcher, nullptr);
  if (!watcher) return;
  {
    std::lock_guard lock(watcher->mu);
    watcher->stop = true;
    watcher->cv.notify_all();
  }
  if (const int fd = g_pipe_write.exchange(-1); fd != -1) {
    g_pipe_kept.store(fd);
    const unsigned char stop = 0;
    (void)!::write(fd, &stop, 1);
  }
  watcher->thread.join();
  delete watcher;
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
  // Blocked before the step: from then on no quit signal is taken here, and
  // one that another thread takes is handed here, pending. One that came
  // ignored is left alone, so that nothing holds it.
  sigset_t quit = quit_signal_set();
  for (int signal : kQuitSignals)
    if (came_ignored(signal)) sigdelset(&quit, signal);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &quit, &before);
  g_restart_thread.store(pid_t(::syscall(SYS_gettid)));
  const Stepped s = step([](Way w) {
    if (w.stage == Stage::Running) w.stage = Stage::Restarting;
    return w;
  });
  if (s.was.stage == Stage::Running) {
    g_mask_before_restart = before;
    log::event(log::Level::Info, kQuitLogTarget,
               "the app restarts: a quit before it replaces the process drops the restart");
    return {};
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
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

// The restart will not replace the process: the way out is a quit's from
// here, and what the restart held goes through the quit as it came.
std::vector<int> give_up_the_restart() {
  step([](Way w) {
    if (w.stage == Stage::Restarting) w.stage = Stage::Quitting;
    return w;
  });
  std::vector<int> held = take_what_the_restart_held();
  pthread_sigmask(SIG_SETMASK, &g_mask_before_restart, nullptr);
  return held;
}

}  // namespace

bool restart_quit_held() {
  return unpack(g_way.load()).quit_held;
}

bool restart_under_way() {
  return unpack(g_way.load()).stage == Stage::Restarting;
}

bool restart_may_replace(AppPort& app) {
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
  if (!s.now.quit_held) return false;
  log::event(log::Level::Info, kQuitLogTarget,
             "the restart is dropped: the app quits, as was asked while it restarted");
  const std::vector<int> held = give_up_the_restart();
  if (held.empty()) {
    app.exit(0);
    return false;
  }
  // A quit signal came meanwhile too: its quit, its lines.
  for (int signal : held) on_quit_signal(signal);
  return false;
}

void restart_failed(AppPort& app, const std::string& why) {
  log::event(log::Level::Error, kQuitLogTarget, "the restart failed (" + why + "): the app ends");
  const std::vector<int> held = give_up_the_restart();
  if (held.empty()) return app.exit(1);
  // Each as it came: its quit, its lines.
  for (int signal : held) on_quit_signal(signal);
}

extern "C" void on_quit_signal(int signal) {
  const int saved_errno = errno;
  int none = 0;
  if (g_first_signal.compare_exchange_strong(none, signal)) g_first_signal_ns.store(monotonic_ns());
  g_handler_signalled.store(true);
  if (g_end_on_signal.load()) {
    // As the signal does by default: to the process, not the thread, which
    // may have it blocked.
    ::signal(signal, SIG_DFL);
    ::kill(::getpid(), signal);
    errno = saved_errno;
    return;
  }
  g_handing.fetch_add(1);
  const Stepped s = step([signal](Way w) {
    if (w.stage == Stage::Restarting) return overtake_restart(w);
    if (w.stage == Stage::Running) w.stage = Stage::Quitting;
    w.outside = true;
    if (w.signal == 0) w.signal = signal;
    return w;
  });
  if (s.was.stage == Stage::Restarting) {
    // Pending on the thread that replaces the process, which blocks it:
    // held for the new image once the restart is decided, else taken by
    // the restart's drop, which overtaking it asked for.
    ::syscall(SYS_tgkill, ::getpid(), g_restart_thread.load(), signal);
    g_handing.fetch_sub(1);
    errno = saved_errno;
    return;
  }
  g_handing.fetch_sub(1);
  if (const int fd = g_pipe_write.load(); fd != -1) {
    const auto byte = static_cast<unsigned char>(signal);
    if (::write(fd, &byte, 1) == 1) {
      errno = saved_errno;
      return;
    }
  }
  ::_exit(0);
}

void prepare_quit_signals() {
  if (g_pipe_read.load() != -1) return;
  int fds[2];
  // The handler never waits on a pipe nobody reads.
  if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    log::event(log::Level::Warn, kQuitLogTarget,
               "no quit signal pipe; SIGTERM, SIGINT and SIGHUP will exit at once");
  } else {
    g_pipe_read.store(fds[0]);
    g_pipe_write.store(fds[1]);
  }
  for (int signal : kQuitSignals) {
    // What came ignored (nohup, a shell's background job) stays ignored.
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      g_came_ignored.fetch_or(1u << signal);
      continue;
    }
    ::signal(signal, on_quit_signal);
  }
  // The terminal's signals go to its whole foreground group. Blocked here,
  // on the thread that starts the web engine's processes, they stay blocked
  // in those, so Ctrl+C does not end the page that is asked to save its
  // work; the app's other threads run the handler, which passes them on.
  const sigset_t terminal = signal_set({SIGINT, SIGHUP});
  pthread_sigmask(SIG_BLOCK, &terminal, nullptr);
  // A restart held these for this image, blocked across its exec: they
  // come now, as far as it can tell, and wait for it to be set up.
  const std::vector<int> held = take_held_signals();
  const sigset_t term = signal_set({SIGTERM});
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  const int read_fd = g_pipe_read.load();
  if (read_fd != -1) {
    auto* watcher = new SignalWatcher();
    try {
      watcher->thread = std::thread([watcher, read_fd] {
        pthread_setname_np(pthread_self(), "quit-signals");
        run_signal_watcher(*watcher, read_fd);
      });
      g_watcher = watcher;
    } catch (const std::system_error&) {
      delete watcher;
      log::event(log::Level::Warn, kQuitLogTarget,
                 "no quit signal thread; SIGTERM, SIGINT and SIGHUP will exit at once");
      g_pipe_write.store(-1);
      pthread_sigmask(SIG_UNBLOCK, &terminal, nullptr);
    }
  }
  for (int signal : held) on_quit_signal(signal);
}

void install_quit_signals(AppPort& app) {
  prepare_quit_signals();
  SignalWatcher* watcher = g_watcher;
  if (!watcher) {
    // One that came while the app started is not lost.
    if (g_handler_signalled.load()) immediate_exit();
    return;
  }
  if (g_handler_signalled.load()) {
    log::event(log::Level::Info, kQuitLogTarget,
               std::string("a ") + signal_name(g_first_signal.load()) +
                   " came while the app started; it quits once set up");
    // Its bound counts from the signal, not from the end of the start.
    std::int64_t none = 0;
    g_quit_came_ns.compare_exchange_strong(none, g_first_signal_ns.load());
  }
  std::lock_guard lock(watcher->mu);
  watcher->app = &app;
  watcher->cv.notify_all();
}

void on_quit_before_setup(std::function<void()> end) {
  g_end_before_setup = std::move(end);
}

void end_on_quit_signals(bool on) {
  g_end_on_signal.store(on);
  if (const int signal = g_first_signal.load(); on && signal != 0) {
    ::signal(signal, SIG_DFL);
    ::kill(::getpid(), signal);
  }
}

void end_quit_threads() {
  call_off_watchdog();
  stop_signal_watcher();
}

void set_quit_hooks_for_tests(const QuitTestHooks& hooks) {
  g_immediate_exit.store(hooks.immediate_exit);
  g_watchdog_ms.store(hooks.watchdog_delay.count());
}

void reset_quit_state_for_tests() {
  call_off_watchdog();
  stop_signal_watcher();
  // A restart's: what it held on this thread, and its mask.
  if (unpack(g_way.load()).stage == Stage::Restarting) {
    (void)take_held_signals();
    pthread_sigmask(SIG_SETMASK, &g_mask_before_restart, nullptr);
  }
  g_way.store(pack(Way{}));
  g_quit_came_ns.store(0);
  g_came_ignored.store(0);
  g_quit_kept.store(false);
  g_handler_signalled.store(false);
  g_first_signal.store(0);
  g_first_signal_ns.store(0);
  g_end_before_setup = {};
  g_end_on_signal.store(false);
  for (std::atomic<int>* fd : {&g_pipe_write, &g_pipe_read, &g_pipe_kept})
    if (const int old = fd->exchange(-1); old != -1) ::close(old);
  for (int signal : kQuitSignals) ::signal(signal, SIG_DFL);
  const sigset_t terminal = signal_set({SIGINT, SIGHUP});
  pthread_sigmask(SIG_UNBLOCK, &terminal, nullptr);
}

int quit_signal_for_tests() {
  return unpack(g_way.load()).signal;
}

}  // namespace tavrin::shell
