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
// The signal whose quit runs: every exit is immediate from then on.
std::atomic<int> g_signal{0};
// The first signal the handler saw, and whether it ends the launch at once.
std::atomic<int> g_first_signal{0};
std::atomic<bool> g_end_on_signal{false};
std::atomic<bool> g_quitting{false};
std::atomic<int> g_pipe_write{-1};
std::atomic<int> g_pipe_read{-1};
std::atomic<bool> g_handler_signalled{false};

std::atomic<void (*)()> g_immediate_exit{nullptr};
std::atomic<std::int64_t> g_watchdog_ms{3500};

[[noreturn]] void exit_now() {
  ::_exit(0);
}

void immediate_exit() {
  log::flush();  // nothing written so far is lost
  if (auto hook = g_immediate_exit.load()) return hook();
  exit_now();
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

void run_signal_watcher(int read_fd, AppPort& app) {
  while (true) {
    unsigned char byte = 0;
    ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1) {
      log::event(log::Level::Info, kQuitLogTarget,
                 std::string(signal_name(byte)) + ": saving open work before quitting");
      g_signal.store(byte);
      request_graceful_quit(app);
      return;
    }
    g_pipe_write.store(-1);  // nobody listens any more: a signal exits at once
    return;
  }
}

}  // namespace

void begin_quitting(AppPort& app) {
  if (!g_quitting.exchange(true)) app.quitting();
}

void perform_exit(AppPort& app) {
  begin_quitting(app);
  if (g_signal.load() != 0) {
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
  // has nothing to save and would never answer.
  if (!app.page_hears(kMainWindow, "app:quit-requested")) return perform_exit(app);
  if (!app.emit_to(kMainWindow, "app:quit-requested", json::Value())) return perform_exit(app);
  start_quit_watchdog(app);
}

extern "C" void on_quit_signal(int signal) {
  int fd = g_pipe_write.load();
  int none = 0;
  g_first_signal.compare_exchange_strong(none, signal);
  bool seen = g_handler_signalled.exchange(true);
  if (g_end_on_signal.load()) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  if (fd != -1 && !seen) {
    const auto byte = static_cast<unsigned char>(signal);
    if (::write(fd, &byte, 1) == 1) return;
  }
  ::_exit(0);
}

void prepare_quit_signals() {
  if (g_pipe_read.load() != -1) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::event(log::Level::Warn, kQuitLogTarget,
               "no quit signal pipe; SIGTERM, SIGINT and SIGHUP will exit at once");
  } else {
    g_pipe_read.store(fds[0]);
    g_pipe_write.store(fds[1]);
  }
  for (int signal : kQuitSignals) ::signal(signal, on_quit_signal);
}

void install_quit_signals(AppPort& app) {
  prepare_quit_signals();
  int read_fd = g_pipe_read.load();
  if (read_fd == -1) return;
  if (g_handler_signalled.load())
    log::event(log::Level::Info, kQuitLogTarget,
               std::string("a ") + signal_name(g_first_signal.load()) +
                   " came while the app started; it quits once set up");
  try {
    std::thread watcher([read_fd, &app] {
      pthread_setname_np(pthread_self(), "quit-signals");
      run_signal_watcher(read_fd, app);
    });
    watcher.detach();
  } catch (const std::system_error&) {
    log::event(log::Level::Warn, kQuitLogTarget,
               "no quit signal thread; SIGTERM, SIGINT and SIGHUP will exit at once");
    g_pipe_write.store(-1);
    // One that came while the app started is not lost.
    if (g_handler_signalled.load()) immediate_exit();
  }
}

void end_on_quit_signals(bool on) {
  g_end_on_signal.store(on);
  if (const int signal = g_first_signal.load(); on && signal != 0) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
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
  g_quit_requested.store(false);
  g_signal.store(0);
  g_quitting.store(false);
  g_handler_signalled.store(false);
  g_first_signal.store(0);
  g_end_on_signal.store(false);
  for (std::atomic<int>* fd : {&g_pipe_write, &g_pipe_read})
    if (const int old = fd->exchange(-1); old != -1) ::close(old);
  for (int signal : kQuitSignals) ::signal(signal, SIG_DFL);
}

int quit_signal_for_tests() {
  return g_signal.load();
}

}  // namespace tavrin::shell
