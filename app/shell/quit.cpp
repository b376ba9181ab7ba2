#include "app/shell/quit.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log/log.hpp"

namespace tavrin::shell {
namespace {

std::atomic<bool> g_quit_requested{false};
// A quit from outside runs (a quit signal, the session bus gone): every exit
// is immediate from then on.
std::atomic<bool> g_outside{false};
// The signal whose quit runs, if a signal started it.
std::atomic<int> g_signal{0};
// The first signal the handler saw, and whether it ends the launch at once.
std::atomic<int> g_first_signal{0};
std::atomic<bool> g_end_on_signal{false};
std::atomic<bool> g_quitting{false};
std::atomic<int> g_pipe_write{-1};
std::atomic<int> g_pipe_read{-1};
std::atomic<bool> g_handler_signalled{false};
// A quit waits for the main page's answer (the watchdog runs).
std::atomic<bool> g_waiting_for_page{false};
// The main page cannot answer now: its web process ended, it was given up
// or it does not respond.
std::atomic<bool> g_main_page_gone{false};
// The immediate exit has begun: one caller runs it.
std::atomic<bool> g_ending{false};

std::atomic<void (*)()> g_immediate_exit{nullptr};
std::atomic<std::int64_t> g_watchdog_ms{3500};

void immediate_exit(int status = 0) {
  log::flush();  // nothing written so far is lost
  if (auto hook = g_immediate_exit.load()) return hook();
  ::_exit(status);
}

// The watchdogs that wait: a fresh state (tests) calls them off and waits
// until each is done, so none outlives the port it was given.
std::mutex g_watchdog_mu;
std::condition_variable g_watchdog_cv;
std::uint64_t g_watchdog_round = 0;
int g_watchdogs = 0;

void run_quit_watchdog(AppPort& app, std::uint64_t round, std::chrono::milliseconds wait) {
  std::unique_lock lock(g_watchdog_mu);
  const bool called_off =
      g_watchdog_cv.wait_for(lock, wait, [round] { return g_watchdog_round != round; });
  if (!called_off) {
    lock.unlock();
    log::event(log::Level::Warn, kQuitLogTarget,
               "the webview did not answer a quit request; quitting anyway");
    perform_exit(app);
    lock.lock();
  }
  --g_watchdogs;
  g_watchdog_cv.notify_all();
}

void start_quit_watchdog(AppPort& app) {
  std::uint64_t round = 0;
  {
    std::lock_guard lock(g_watchdog_mu);
    ++g_watchdogs;
    round = g_watchdog_round;
  }
  std::thread(run_quit_watchdog, std::ref(app), round,
              std::chrono::milliseconds(g_watchdog_ms.load()))
      .detach();
}

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The terminal's: sent to its whole foreground group, which holds the web
// engine's processes too.
constexpr int kTerminalSignals[] = {SIGINT, SIGHUP};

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

// "quit-signals": acts on the signals the handler passes on through the
// pipe, whichever thread ran it (any that has them unblocked, never the
// main one for the terminal's). It starts before the app is set up; a
// signal that came before the app's port is published waits for it.
struct SignalWatcher {
  std::mutex mu;
  std::condition_variable cv;
  AppPort* app = nullptr;
  bool stop = false;  // tests: a fresh state
  std::thread thread;
};
SignalWatcher* g_watcher = nullptr;  // never freed in the app: it lives as long as the process

AppPort* await_port(SignalWatcher& w) {
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&w] { return w.app != nullptr || w.stop; });
  return w.stop ? nullptr : w.app;
}

void run_signal_watcher(SignalWatcher& w, int read_fd) {
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  for (int signal : kQuitSignals) sigaddset(&quit_signals, signal);
  pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr);
  while (true) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) {
      g_pipe_write.store(-1);  // nobody listens any more: a signal exits at once
      return;
    }
    AppPort* app = await_port(w);
    if (!app) return;
    int none = 0;
    g_signal.compare_exchange_strong(none, byte);
    quit_from_outside(*app, signal_name(byte));
  }
}

}  // namespace

void quit_from_outside(AppPort& app, const std::string& what) {
  if (!g_outside.exchange(true)) {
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

void end_on_display_lost(AppPort& app) {
  log::event(log::Level::Warn, kQuitLogTarget,
             "the display went away (the connection to its X server ended): quitting now, "
             "without waiting for the page's answer");
  g_outside.store(true);
  begin_quitting(app);
  if (g_ending.exchange(true)) {
    // Another road is ending the process already, and exits it.
    for (;;) ::pause();
  }
  app.ends_at_once();
  immediate_exit(1);
}

void begin_quitting(AppPort& app) {
  if (!g_quitting.exchange(true)) app.quitting();
}

void perform_exit(AppPort& app) {
  begin_quitting(app);
  if (g_outside.load()) {
    // Another road is ending the process already.
    if (g_ending.exchange(true)) return;
    app.ends_at_once();
    return immediate_exit();
  }
  app.exit(0);
}

void quit_app(AppPort& app) {
  perform_exit(app);
}

void request_graceful_quit(AppPort& app) {
  if (g_quit_requested.exchange(true)) return perform_exit(app);
  begin_quitting(app);
  // A page that does not listen (its process ended, or it has not loaded)
  // or cannot answer has nothing to save, or would never answer.
  if (!app.page_hears(kMainWindow, "app:quit-requested") || g_main_page_gone.load())
    return perform_exit(app);
  if (!app.emit_to(kMainWindow, "app:quit-requested", json::Value())) return perform_exit(app);
  g_waiting_for_page.store(true);
  start_quit_watchdog(app);
  // The page may have gone meanwhile.
  if (g_main_page_gone.load() && g_waiting_for_page.exchange(false)) perform_exit(app);
}

void main_page_changed(AppPort& app, const webview::PageState& state) {
  using webview::PageStatus;
  const bool gone = state.status == PageStatus::Ended || state.status == PageStatus::GivenUp ||
                    state.status == PageStatus::Closed || state.status == PageStatus::NotResponding;
  g_main_page_gone.store(gone);
  if (!gone || !g_waiting_for_page.exchange(false)) return;
  log::event(log::Level::Info, kQuitLogTarget,
             std::string("the main window's page ") +
                 (state.status == PageStatus::NotResponding ? "does not respond" : "ended") +
                 " while the app quits: quitting without its answer");
  perform_exit(app);
}

extern "C" void on_quit_signal(int signal) {
  const int saved_errno = errno;
  int fd = g_pipe_write.load();
  int none = 0;
  g_first_signal.compare_exchange_strong(none, signal);
  g_handler_signalled.store(true);
  if (g_end_on_signal.load()) {
    // As the signal does by default: to the process, not the thread, which
    // may have it blocked.
    ::signal(signal, SIG_DFL);
    ::kill(::getpid(), signal);
    errno = saved_errno;
    return;
  }
  if (fd != -1) {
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
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::signal(signal, on_quit_signal);
  }
  // The terminal's signals go to its whole foreground group. Blocked here,
  // on the thread that starts the web engine's processes, they stay blocked
  // in those, so Ctrl+C does not end the page that is asked to save its
  // work; the app's other threads run the handler, which passes them on.
  sigset_t terminal;
  sigemptyset(&terminal);
  for (int signal : kTerminalSignals) sigaddset(&terminal, signal);
  pthread_sigmask(SIG_BLOCK, &terminal, nullptr);
  const int read_fd = g_pipe_read.load();
  if (read_fd == -1) return;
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

void install_quit_signals(AppPort& app) {
  prepare_quit_signals();
  SignalWatcher* watcher = g_watcher;
  if (!watcher) {
    // One that came while the app started is not lost.
    if (g_handler_signalled.load()) immediate_exit();
    return;
  }
  if (g_handler_signalled.load())
    log::event(log::Level::Info, kQuitLogTarget,
               std::string("a ") + signal_name(g_first_signal.load()) +
                   " came while the app started; it quits once set up");
  std::lock_guard lock(watcher->mu);
  watcher->app = &app;
  watcher->cv.notify_all();
}

void end_on_quit_signals(bool on) {
  g_end_on_signal.store(on);
  if (const int signal = g_first_signal.load(); on && signal != 0) {
    ::signal(signal, SIG_DFL);
    ::kill(::getpid(), signal);
  }
}

void set_quit_hooks_for_tests(const QuitTestHooks& hooks) {
  g_immediate_exit.store(hooks.immediate_exit);
  g_watchdog_ms.store(hooks.watchdog_delay.count());
}

void reset_quit_state_for_tests() {
  {
    std::unique_lock lock(g_watchdog_mu);
    ++g_watchdog_round;
    g_watchdog_cv.notify_all();
    g_watchdog_cv.wait(lock, [] { return g_watchdogs == 0; });
  }
  if (SignalWatcher* watcher = std::exchange(g_watcher, nullptr)) {
    {
      std::lock_guard lock(watcher->mu);
      watcher->stop = true;
      watcher->cv.notify_all();
    }
    // Its end of file.
    if (const int fd = g_pipe_write.exchange(-1); fd != -1) ::close(fd);
    watcher->thread.join();
    delete watcher;
  }
  g_quit_requested.store(false);
  g_outside.store(false);
  g_signal.store(0);
  g_quitting.store(false);
  g_handler_signalled.store(false);
  g_first_signal.store(0);
  g_end_on_signal.store(false);
  g_waiting_for_page.store(false);
  g_main_page_gone.store(false);
  g_ending.store(false);
  for (std::atomic<int>* fd : {&g_pipe_write, &g_pipe_read})
    if (const int old = fd->exchange(-1); old != -1) ::close(old);
  for (int signal : kQuitSignals) ::signal(signal, SIG_DFL);
  sigset_t terminal;
  sigemptyset(&terminal);
  for (int signal : kTerminalSignals) sigaddset(&terminal, signal);
  pthread_sigmask(SIG_UNBLOCK, &terminal, nullptr);
}

int quit_signal_for_tests() {
  return g_signal.load();
}

}  // namespace tavrin::shell
