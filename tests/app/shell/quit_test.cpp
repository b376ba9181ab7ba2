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
    reset_quit_state_for_tests();
    g_immediate = 0;
    RecordingPort app;
    log::TestSink sink(log::Level::Info);
    prepare_quit_signals();
    install_quit_signals(app);
    ASSERT_EQ(::raise(signal), 0);
    ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
    EXPECT_EQ(quit_signal_for_tests(), signal);
    EXPECT_EQ(app.calls(), (Calls{"quitting", "emit_to main app:quit-requested null"}));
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
      if (before) ::raise(SIGINT);
      end_on_quit_signals(true);
      if (!before) ::raise(SIGINT);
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
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(eventually([] { return g_immediate.load() == 1; }));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
