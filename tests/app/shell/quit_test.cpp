#include "app/shell/quit.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "base/log/log.hpp"
#include "tests/app/shell/recording_port.hpp"
#include "tests/support/eventually.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using Calls = std::vector<std::string>;
using tavrin::test::eventually;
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
  EXPECT_EQ(app.calls(), (Calls{"quitting", "until_heard main app:quit-requested null", "exit 0"}));
  auto events = sink.events_for(kQuitLogTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "the webview did not answer a quit request; quitting anyway");
}

TEST_F(Quit, SecondRequestExitsAtOnce) {
  set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
  RecordingPort app;
  request_graceful_quit(app);
  request_graceful_quit(app);
  EXPECT_EQ(app.calls(), (Calls{"quitting", "until_heard main app:quit-requested null", "exit 0"}));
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
  EXPECT_EQ(failing.calls(),
            (Calls{"quitting", "until_heard main app:quit-requested null", "exit 0"}));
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
              (Calls{"quitting", "until_heard main app:quit-requested null", "ends at once"}));
    auto events = sink.events_for(kQuitLogTarget);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].message, std::string(signal == SIGINT   ? "SIGINT"
                                             : signal == SIGHUP ? "SIGHUP"
                                                                : "SIGTERM") +
                                     ": saving open work before quitting");
  }
}

// The quit's line comes once later launches are let go: from the line on, a
// window that closes refuses its launch, as the quit does, rather than
// failing it as it would while the app runs.
TEST_F(Quit, TheQuitsLineComesOnceLaterLaunchesAreLetGo) {
  struct LettingGo : RecordingPort {
    void quitting() override {
      RecordingPort::quitting();
      log::event(log::Level::Info, kQuitLogTarget, "later launches let go");
    }
  } app;
  log::TestSink sink(log::Level::Info);
  quit_on_bus_closed(app);
  const auto events = sink.events_for(kQuitLogTarget);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].message, "later launches let go");
  EXPECT_EQ(events[1].message, "the session bus closed: saving open work before quitting");
}

// Runs `body` in a child of its own, which ends with `_exit`; how it ended.
template <typename Body>
int status_in_child(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = -1;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return status;
}

// A launch that hands over is no instance: such a signal ends it as it
// would any program, also one that came before it knew. Once it may become
// the instance, a signal runs the quit again.
TEST_F(Quit, ALaunchThatHandsOverEndsOnTheSignal) {
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "the signal came first" : "the signal comes while it hands over");
    const int status = status_in_child([&] {
      prepare_quit_signals();
      if (before) ::kill(::getpid(), SIGINT);
      end_on_quit_signals(true);
      if (!before) ::kill(::getpid(), SIGINT);
      // The signal ends it from whichever thread takes it.
      std::this_thread::sleep_for(std::chrono::seconds(10));
      ::_exit(0);
    });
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

// A quit signal while the app starts waits for its setup at most the quit's
// bound, counted from the signal: a start that is not set up by then (its
// display or its bus stalled) ends at once, its end's hook first, with the
// quit's line; one set up in time quits through the app, as any quit does.
TEST_F(Quit, AQuitSignalWhileTheAppStartsKeepsItsBound) {
  set_quit_hooks_for_tests({count_immediate, std::chrono::milliseconds(200)});
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    reset_quit_state_for_tests();
    set_quit_hooks_for_tests({count_immediate, std::chrono::milliseconds(200)});
    g_immediate = 0;
    std::atomic<int> ended{0};
    on_quit_before_setup([&] { ended++; });
    log::TestSink sink(log::Level::Info);
    prepare_quit_signals();
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
    EXPECT_EQ(ended.load(), 1) << "the end did not run its hook first";
    auto events = sink.events_for(kQuitLogTarget);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, std::string("a ") + (signal == SIGHUP ? "SIGHUP" : "SIGTERM") +
                                     " came while the app started, and it was not set up 0.2 s "
                                     "later: it quits now, without waiting for its start");
    // The app comes too late: nothing of it runs.
    RecordingPort late;
    install_quit_signals(late);
    EXPECT_TRUE(late.calls().empty());
  }

  reset_quit_state_for_tests();
  set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
  g_immediate = 0;
  std::atomic<int> ended{0};
  on_quit_before_setup([&] { ended++; });
  prepare_quit_signals();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  RecordingPort app;
  install_quit_signals(app);
  ASSERT_TRUE(eventually([&] { return app.calls().size() == 2; }));
  EXPECT_EQ(app.calls(), (Calls{"quitting", "until_heard main app:quit-requested null"}));
  EXPECT_EQ(ended.load(), 0);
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
              (Calls{"quitting", "until_heard main app:quit-requested null", "ends at once"}));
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
  EXPECT_EQ(app.calls(), (Calls{"quitting", "until_heard main app:quit-requested null"}));
  main_page_changed(app, ended);
  EXPECT_EQ(app.calls(), (Calls{"quitting", "until_heard main app:quit-requested null", "exit 0"}));

  reset_quit_state_for_tests();
  RecordingPort later;
  webview::PageState stuck;
  stuck.status = webview::PageStatus::NotResponding;
  main_page_changed(later, stuck);
  request_graceful_quit(later);
  EXPECT_EQ(later.calls(), (Calls{"quitting", "exit 0"}));
}

// The quit's request is kept for the main page until a document heard it.
// A new document after one that heard it and went without answering is
// asked again; one that listens, but not for the request, is not waited for.
TEST_F(Quit, ANewDocumentIsAskedAgainOrNotWaitedFor) {
  set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
  webview::PageState listening;
  listening.status = webview::PageStatus::Listening;
  const std::string asked = "until_heard main app:quit-requested null";
  RecordingPort app;
  request_graceful_quit(app);
  main_page_changed(app, listening);  // the kept request reaches it by itself
  EXPECT_EQ(app.calls(), (Calls{"quitting", asked}));
  app.heard_now();
  main_page_changed(app, listening);
  EXPECT_EQ(app.calls(), (Calls{"quitting", asked, asked}));
  app.page_listening = false;
  main_page_changed(app, listening);
  EXPECT_EQ(app.calls(), (Calls{"quitting", asked, asked, "exit 0"}));
}

// As an exec leaves a signal a restart held: blocked on the calling thread
// and pending.
void hold_pending(int signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
  ::raise(signal);
}

// Pending for the process or the calling thread.
bool pending_here(int signal) {
  sigset_t pending;
  return ::sigpending(&pending) == 0 && ::sigismember(&pending, signal);
}

// Pending for the calling thread itself: handed to it by a handler, as a
// restart holds it, not only sent to the process and not yet taken.
bool pending_on_this_thread(int signal) {
  std::ifstream status("/proc/thread-self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigPnd:"))
      return std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1;
  return false;
}

// A quit and a restart are one decision: once a quit has begun, a restart
// is refused; once a restart has begun, a quit signal is held for the new
// image (pending on the restarting thread, which blocks it) and nothing of
// the quit runs here. Should the restart fail, what was held quits.
TEST_F(Quit, AQuitAndARestartAreOneDecision) {
  set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
  {
    RecordingPort app;
    signals_to(app);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return app.calls().size() >= 2; }));
    EXPECT_FALSE(restart_may_begin()) << "a restart after the quit began";
  }
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    RecordingPort app;
    app.windows.clear();  // no page to wait for
    signals_to(app);
    ASSERT_TRUE(restart_may_begin());
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    EXPECT_TRUE(eventually([&] { return pending_on_this_thread(signal); })) << "not held";
    EXPECT_EQ(app.calls(), Calls{}) << "the quit ran during the restart";
    EXPECT_EQ(quit_signal_for_tests(), 0);
    restart_failed(app, "no such file");
    ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
    EXPECT_EQ(quit_signal_for_tests(), signal);
    EXPECT_FALSE(pending_here(signal));
  }
  // A failed restart that held nothing ends the app in order.
  RecordingPort app;
  signals_to(app);
  ASSERT_TRUE(restart_may_begin());
  restart_failed(app, "no such file");
  EXPECT_EQ(app.calls(), Calls{"exit 1"});
}

// The page's quit and the tray's, which come on the main thread as the
// restart's last step does, drop a restart under way: the app quits with 0,
// through a quit signal's own road where one was held meanwhile.
TEST_F(Quit, ThePagesOrTheTraysQuitDuringARestartDropsIt) {
  set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
  struct Road {
    const char* name;
    void (*quit)(AppPort&);
  };
  for (const Road& road :
       {Road{"the page's quit", quit_app}, Road{"the tray's Quit", request_graceful_quit}}) {
    for (int held : {0, SIGTERM}) {
      SCOPED_TRACE(std::string(road.name) + (held ? " and a SIGTERM" : ""));
      RecordingPort app;
      if (held) app.windows.clear();  // no page to ask for the signal's quit
      log::TestSink sink(log::Level::Info);
      signals_to(app);
      ASSERT_TRUE(restart_may_begin());
      begin_quitting(app);  // the restart's exit hooks
      road.quit(app);
      if (held) {
        ASSERT_EQ(::kill(::getpid(), held), 0);
        ASSERT_TRUE(eventually([&] { return pending_on_this_thread(held); }));
      }
      EXPECT_EQ(app.calls(), Calls{"quitting"}) << "the quit ran before the restart's step";
      EXPECT_FALSE(restart_may_replace(app)) << "the restart went ahead";
      if (held) {
        ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
        EXPECT_EQ(quit_signal_for_tests(), held);
        EXPECT_EQ(app.calls(), (Calls{"quitting", "ends at once"}));
      } else {
        EXPECT_EQ(app.calls(), (Calls{"quitting", "exit 0"}));
      }
      std::vector<std::string> said;
      for (const auto& event : sink.events_for(kQuitLogTarget)) said.push_back(event.message);
      EXPECT_NE(
          std::find(said.begin(), said.end(),
                    "a quit was asked while the app restarts: it quits instead of restarting"),
          said.end());
      EXPECT_FALSE(restart_may_begin()) << "a restart once the quit took over";
    }
  }
  // Without such a quit the restart replaces the process.
  RecordingPort app;
  signals_to(app);
  ASSERT_TRUE(restart_may_begin());
  EXPECT_TRUE(restart_may_replace(app));
  EXPECT_EQ(app.calls(), Calls{});
}

// A restart that cannot begin says what refused it, to the page and in the
// log: a quit under way, a restart under way, the end.
TEST_F(Quit, ARefusedRestartSaysWhatRefusedIt) {
  set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
  struct Refusal {
    const char* road;
    void (*step)(AppPort&);
    const char* page;
    const char* log;
  };
  const Refusal refusals[] = {
      {"a quit", request_graceful_quit, "the app is quitting, so it does not restart",
       "a restart was asked while the app quits: it is not restarted"},
      {"a restart", [](AppPort&) { ASSERT_TRUE(restart_may_begin()); },
       "the app is restarting already",
       "a restart was asked while the app restarts already: it restarts once"},
      {"the display's end", [](AppPort& app) { end_on_display_lost(app, "its X server ended"); },
       "the app is ending, so it does not restart",
       "a restart was asked while the app ends: it is not restarted"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.road);
    reset_quit_state_for_tests();
    RecordingPort app;
    r.step(app);
    log::TestSink sink(log::Level::Info);
    const Result<void> refused = restart_may_begin();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), r.page);
    auto events = sink.events_for(kQuitLogTarget);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, r.log);
  }
}

// A signal that came ignored stays ignored through a restart, whichever
// thread takes it: no quit runs, nothing overtakes the restart or is held
// for it (had the restart failed, its end is no quit), and one left pending
// across the exec (the terminal's are blocked on the main thread) is
// dropped by the new image, not taken as a quit.
TEST_F(Quit, ASignalThatCameIgnoredIsNeitherHeldNorTakenByARestart) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    for (bool new_image : {false, true}) {
      SCOPED_TRACE(std::to_string(signal) + (new_image ? " in the new image" : " in the restart"));
      const int status = status_in_child([&] {
        ::signal(signal, SIG_IGN);
        set_quit_hooks_for_tests({[] { ::_exit(3); }, std::chrono::hours(1)});
        RecordingPort app;
        app.windows.clear();
        if (new_image) {
          hold_pending(signal);  // and ignored
          prepare_quit_signals();
          install_quit_signals(app);
          ::_exit(pending_here(signal) ? 4 : 0);
        }
        prepare_quit_signals();
        install_quit_signals(app);
        if (!restart_may_begin()) ::_exit(5);
        // To the process: any thread that has it unblocked may drop it.
        ::kill(::getpid(), signal);
        if (!eventually([&] { return !pending_here(signal); })) ::_exit(6);
        // To the restarting thread itself: SIGTERM is not blocked there, so
        // it is dropped as it comes; the terminal's stay pending, blocked
        // there, for the new image to drop.
        ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signal);
        if (pending_on_this_thread(signal) != (signal != SIGTERM)) ::_exit(7);
        if (restart_quit_held()) ::_exit(8);
        restart_failed(app, "no such file");
        ::_exit(app.calls() == Calls{"exit 1"} ? 0 : 9);
      });
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

// A quit signal that comes while a restart waits, before it is decided,
// overtakes it: the restart's last step drops it and the signal's own quit
// runs (the page asked, its lines). Once the restart is decided, a signal
// is held for the new image: pending there, and nothing of the quit runs.
TEST_F(Quit, AQuitSignalBeforeTheRestartIsDecidedDropsItAndOneAfterIsHeld) {
  set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    RecordingPort app;
    log::TestSink sink(log::Level::Info);
    signals_to(app);
    ASSERT_TRUE(restart_may_begin());
    begin_quitting(app);  // the restart's exit hooks
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    ASSERT_TRUE(eventually([] { return restart_quit_held(); })) << "the restart waits on";
    EXPECT_FALSE(restart_may_replace(app)) << "the restart went ahead";
    ASSERT_TRUE(eventually([&] { return app.calls().size() == 2; }));
    EXPECT_EQ(app.calls(), (Calls{"quitting", "until_heard main app:quit-requested null"}));
    EXPECT_EQ(quit_signal_for_tests(), signal);
    EXPECT_FALSE(pending_here(signal));
    std::vector<std::string> said;
    for (const auto& event : sink.events_for(kQuitLogTarget)) said.push_back(event.message);
    EXPECT_NE(std::find(said.begin(), said.end(),
                        "the restart is dropped: the app quits, as was asked while it restarted"),
              said.end());
    EXPECT_NE(std::find(said.begin(), said.end(),
                        std::string(signal == SIGHUP ? "SIGHUP" : "SIGTERM") +
                            ": saving open work before quitting"),
              said.end());
  }
  RecordingPort app;
  signals_to(app);
  ASSERT_TRUE(restart_may_begin());
  ASSERT_TRUE(restart_may_replace(app));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([] { return pending_on_this_thread(SIGTERM); })) << "not held";
  EXPECT_FALSE(restart_quit_held());
  EXPECT_EQ(app.calls(), Calls{}) << "the quit ran after the restart was decided";
  EXPECT_EQ(quit_signal_for_tests(), 0);
  // The page's quit and the session bus closing come too late as well.
  quit_app(app);
  quit_on_bus_closed(app);
  EXPECT_FALSE(restart_quit_held());
  EXPECT_EQ(app.calls(), Calls{"quitting"});
}

// The new image takes what a restart held for it (pending, blocked across
// the exec) once its handler is there, as a signal that came as it started:
// it quits once set up, through the quit's own road.
TEST_F(Quit, TheRestartedImageQuitsOnWhatWasHeldForIt) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const int status = status_in_child([&] {
      hold_pending(signal);
      set_quit_hooks_for_tests({[] { ::_exit(3); }, std::chrono::hours(1)});
      RecordingPort app;
      app.windows.clear();  // no page to wait for, as it starts
      prepare_quit_signals();
      sigset_t now;
      ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
      if (::sigismember(&now, SIGTERM)) ::_exit(4);  // the restart's block outlived it
      install_quit_signals(app);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      ::_exit(0);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  }
}

// A quit signal that came ignored (nohup, a shell's background job) stays
// ignored: it neither quits nor ends the app.
TEST_F(Quit, ASignalThatCameIgnoredStaysIgnored) {
  for (int signal : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    const int status = status_in_child([&] {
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
    });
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
