#include "app/shell/quit.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/log/log.hpp"
#include "tests/app/shell/recording_port.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using Calls = std::vector<std::string>;
using test::RecordingPort;

std::atomic<int> g_immediate{0};
void count_immediate() {
  g_immediate++;
}

class Quit : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_quit_state_for_tests();
    g_immediate = 0;
    set_quit_hooks_for_tests({count_immediate, std::chrono::milliseconds(20)});
  }
  void TearDown() override {
    reset_quit_state_for_tests();
    set_quit_hooks_for_tests({});
  }
  // A fresh quit state whose signals reach `app`.
  static void signals_to(RecordingPort& app) {
    reset_quit_state_for_tests();
    g_immediate = 0;
    prepare_quit_signals();
    install_quit_signals(app);
  }
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }
};

TEST_F(Quit, QuitAppUsesTheOrderlyExit) {
  RecordingPort app;
  quit_app(app);
  EXPECT_EQ(app.calls(), (Calls{"quitting", "exit 0"}));
  EXPECT_EQ(g_immediate, 0);
}

TEST_F(Quit, GracefulQuitAsksThePageThenTheWatchdogQuits) {
  RecordingPort app;
  log::TestSink sink(log::Level::Warn);
  request_graceful_quit(app);
  ASSERT_TRUE(eventually([&] { return app.calls().size() == 3; }));
  // Later launches are let go before the page is asked, not once it answers.
  EXPECT_EQ(app.calls(), (Calls{"quitting", "emit_to main app:quit-requested null", "exit 0"}));
  auto events = sink.events_for(kQuitLogTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "the webview did not answer a quit request; quitting anyway");
}

TEST_F(Quit, SecondRequestExitsAtOnce) {
  set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
  RecordingPort app;
  request_graceful_quit(app);
  request_graceful_quit(app);
  EXPECT_EQ(app.calls(), (Calls{"quitting", "emit_to main app:quit-requested null", "exit 0"}));
}

// Nobody would answer: no main window, or a page that does not listen (its
// web process ended, or it has not loaded yet).
TEST_F(Quit, NoMainWindowAPageThatDoesNotListenOrFailedEmitExitsAtOnce) {
  set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
  RecordingPort none;
  none.windows.clear();
  request_graceful_quit(none);
  EXPECT_EQ(none.calls(), (Calls{"quitting", "exit 0"}));
  reset_quit_state_for_tests();
  RecordingPort deaf;
  deaf.page_listening = false;
  request_graceful_quit(deaf);
  EXPECT_EQ(deaf.calls(), (Calls{"quitting", "exit 0"}));
  reset_quit_state_for_tests();
  RecordingPort failing;
  failing.emit_fails = true;
  request_graceful_quit(failing);
  EXPECT_EQ(failing.calls(), (Calls{"quitting", "emit_to main app:quit-requested null", "exit 0"}));
}

// SIGTERM, SIGINT (Ctrl+C) and SIGHUP (its terminal closed) each run the
// quit: later launches are let go first, the page is asked to save its work,
// and the exit at the end is immediate.
TEST_F(Quit, EachQuitSignalRunsTheQuit) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    RecordingPort app;
    log::TestSink sink(log::Level::Info);
    signals_to(app);
    // To the process, as a terminal or `kill` sends it.
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
    EXPECT_EQ(quit_signal_for_tests(), signal);
    EXPECT_EQ(app.calls(),
              (Calls{"quitting", "emit_to main app:quit-requested null", "ends at once"}));
    auto events = sink.events_for(kQuitLogTarget);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].message, std::string(signal == SIGINT   ? "SIGINT"
                                             : signal == SIGHUP ? "SIGHUP"
                                                                : "SIGTERM") +
                                     ": saving open work before quitting");
  }
}

// A launch that hands over is no instance: such a signal ends it as it
// would any program, also one that came before it knew. Once it may become
// the instance, a signal runs the quit again.
TEST_F(Quit, ALaunchThatHandsOverEndsOnTheSignal) {
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "the signal came first" : "the signal comes while it hands over");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      prepare_quit_signals();
      if (before) ::kill(::getpid(), SIGINT);
      end_on_quit_signals(true);
      if (!before) ::kill(::getpid(), SIGINT);
      // The signal ends it from whichever thread takes it.
      std::this_thread::sleep_for(std::chrono::seconds(10));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  }
  RecordingPort app;
  prepare_quit_signals();
  end_on_quit_signals(true);
  end_on_quit_signals(false);
  install_quit_signals(app);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(eventually([] { return g_immediate.load() == 1; }));
}

// Pressed again while the quit waits for the page: the wait is cut short,
// but the end still runs its own road (what waits for a page is told, the
// log flushed), once, whichever signal comes.
TEST_F(Quit, ASecondSignalCutsTheWaitButTheEndRunsItsRoad) {
  set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
  for (auto [first, second] : {std::pair{SIGINT, SIGINT}, {SIGTERM, SIGHUP}, {SIGTERM, SIGTERM}}) {
    SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
    RecordingPort app;
    log::TestSink sink(log::Level::Info);
    signals_to(app);
    ASSERT_EQ(::kill(::getpid(), first), 0);
    ASSERT_TRUE(eventually([&] { return app.calls().size() == 2; }));
    EXPECT_EQ(g_immediate, 0) << "the first signal did not wait for the page";
    ASSERT_EQ(::kill(::getpid(), second), 0);
    ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
    EXPECT_EQ(app.calls(),
              (Calls{"quitting", "emit_to main app:quit-requested null", "ends at once"}));
    ASSERT_EQ(::kill(::getpid(), second), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_immediate, 1) << "the end ran twice";
  }
}

// A quit that waits for the main page goes on without it once the page
// ended or stopped answering; one that starts then does not wait at all.
TEST_F(Quit, APageThatEndedIsNotWaitedFor) {
  set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
  webview::PageState ended;
  ended.status = webview::PageStatus::Ended;
  RecordingPort app;
  request_graceful_quit(app);
  EXPECT_EQ(app.calls(), (Calls{"quitting", "emit_to main app:quit-requested null"}));
  main_page_changed(app, ended);
  EXPECT_EQ(app.calls(), (Calls{"quitting", "emit_to main app:quit-requested null", "exit 0"}));

  reset_quit_state_for_tests();
  RecordingPort later;
  webview::PageState stuck;
  stuck.status = webview::PageStatus::NotResponding;
  main_page_changed(later, stuck);
  request_graceful_quit(later);
  EXPECT_EQ(later.calls(), (Calls{"quitting", "exit 0"}));
}

// A quit signal that came ignored (nohup, a shell's background job) stays
// ignored: it neither quits nor ends the app.
TEST_F(Quit, ASignalThatCameIgnoredStaysIgnored) {
  for (int signal : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(signal, SIG_IGN);
      set_quit_hooks_for_tests({[] { ::_exit(3); }, std::chrono::hours(1)});
      RecordingPort app;
      prepare_quit_signals();
      install_quit_signals(app);
      ::kill(::getpid(), signal);
      // Any quit it ran would have ended the child with 3 by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      struct sigaction now {};
      ::sigaction(signal, nullptr, &now);
      ::_exit(now.sa_handler == SIG_IGN ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// The terminal's signals are blocked on the thread that prepared them (the
// main one, which starts the web engine's processes, so those inherit it),
// and taken by "quit-signals" instead.
TEST_F(Quit, TheTerminalsSignalsAreBlockedWhereTheEnginesProcessesStart) {
  prepare_quit_signals();
  sigset_t now;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
  EXPECT_TRUE(::sigismember(&now, SIGINT));
  EXPECT_TRUE(::sigismember(&now, SIGHUP));
  EXPECT_FALSE(::sigismember(&now, SIGTERM));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
