#include "app/shell/quit.hpp"
#include "app/shell/quit_signals.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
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

// Runs `body` in a child of its own, whose one thread blocks the quit
// signals first, as the app does before any thread of it runs (so the taker
// it starts, and every other thread, has them blocked), once `before` ran;
// how it ended. The child starts from what a fresh process of the app finds,
// whatever this program inherited (nohup ignores SIGHUP, a shell's
// background job SIGINT): the quit signals at their defaults, none blocked.
// It ends with 1 should an expectation in it fail, else with 0 or as `body`
// ends it.
template <typename Body, typename Before = void (*)()>
int in_child(
    Body body, Before before = [] {}) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    reset_quit_state_for_tests();
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
    before();
    block_quit_signals();
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = -1;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return status;
}
bool ended_with(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// From here on this process gets no new thread, as a machine out of memory
// refuses one: a thread's stack no longer fits in what it may map (a stack
// larger than any kept from threads that ended, so none is taken again).
void refuse_new_threads() {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, std::size_t(256) << 20), 0);
  ASSERT_EQ(::pthread_setattr_default_np(&attr), 0);
  ::pthread_attr_destroy(&attr);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  ASSERT_TRUE(statm >> pages);
  const rlim_t mapped = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
  const rlimit limit{mapped + (rlim_t(16) << 20), mapped + (rlim_t(16) << 20)};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
  EXPECT_THROW(std::thread([] {}).join(), std::system_error);
}

// A fresh quit state whose signals reach `app`: the instance's, known as
// such before the taker runs, as the app marks a restarted image (a signal
// pending as it starts quits it).
void signals_to(RecordingPort& app) {
  g_immediate = 0;
  this_launch_is_the_instance();
  prepare_quit_signals();
  install_quit_signals(app);
}

// Pending for the process (sent to it and taken by no thread).
bool pending_here(int signal) {
  sigset_t pending;
  return ::sigpending(&pending) == 0 && ::sigismember(&pending, signal);
}

std::vector<std::string> said(const log::TestSink& sink) {
  std::vector<std::string> out;
  for (const auto& event : sink.events_for(kQuitLogTarget)) out.push_back(event.message);
  return out;
}
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The machine refuses the quit a thread for its wait on the page's answer:
// the quit goes on without the answer and says why, rather than the app
// ending by the error.
TEST_F(Quit, AQuitWhoseWaitGetsNoThreadQuitsWithoutTheAnswer) {
  const int status = in_child([] {
    RecordingPort app;
    log::TestSink sink(log::Level::Warn);
    refuse_new_threads();
    request_graceful_quit(app);
    EXPECT_EQ(app.calls(),
              (Calls{"quitting", "until_heard main app:quit-requested null", "exit 0"}));
    const std::vector<std::string> lines = said(sink);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("the quit's wait for the page's answer could not start ("))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("): quitting now, without waiting for the page's answer"))
        << lines[0];
  });
  EXPECT_TRUE(ended_with(status, 0)) << status;
}

const char* name_of(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
}

// SIGTERM, SIGINT (Ctrl+C) and SIGHUP (its terminal closed) each run the
// quit: later launches are let go first, the page is asked to save its work,
// and the exit at the end is immediate.
TEST_F(Quit, EachQuitSignalRunsTheQuit) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const int status = in_child([signal] {
      RecordingPort app;
      log::TestSink sink(log::Level::Info);
      set_quit_hooks_for_tests({count_immediate, std::chrono::milliseconds(20)});
      signals_to(app);
      // To the process, as a terminal or `kill` sends it.
      ASSERT_EQ(::kill(::getpid(), signal), 0);
      ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
      EXPECT_EQ(quit_signals_for_tests(), std::vector<int>{signal});
      EXPECT_EQ(app.calls(),
                (Calls{"quitting", "until_heard main app:quit-requested null", "ends at once"}));
      const auto lines = said(sink);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], std::string(name_of(signal)) + ": saving open work before quitting");
    });
    EXPECT_TRUE(ended_with(status, 0)) << status;
  }
}

// Standard error of `body` run in a child (as in_child), and how it ended.
struct Said {
  int status;
  std::string errors;
};
template <typename Body>
Said errors_of(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, {}};
  const int status = in_child([&] {
    ::dup2(fds[1], STDERR_FILENO);
    body();
  });
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  return {status, text};
}

// A launch is no instance until it knows it is one (it holds the name): a
// quit signal until then ends it as a launch, by the signal, saying it was
// not handed over, also one that came before the taker ran (as the bus
// stalls its start, or while it hands over). Once it is the instance, a
// signal runs the quit.
TEST_F(Quit, ALaunchThatIsNoInstanceYetEndsOnTheSignalSayingSo) {
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "the signal came first" : "the signal comes after");
    const Said launch = errors_of([&] {
      if (before) ::kill(::getpid(), SIGINT);
      prepare_quit_signals();
      if (!before) ::kill(::getpid(), SIGINT);
      std::this_thread::sleep_for(std::chrono::seconds(10));
    });
    EXPECT_TRUE(WIFSIGNALED(launch.status) && WTERMSIG(launch.status) == SIGINT) << launch.status;
    EXPECT_NE(launch.errors.find("tavrin-desktop: a SIGINT came before this launch reached the "
                                 "running instance or became it: it was not handed over"),
              std::string::npos)
        << launch.errors;
  }
  const int status = in_child([] {
    RecordingPort app;
    set_quit_hooks_for_tests({count_immediate, std::chrono::milliseconds(20)});
    signals_to(app);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(eventually([] { return g_immediate.load() == 1; }));
  });
  EXPECT_TRUE(ended_with(status, 0)) << status;
}

// A quit signal while the app starts waits for its setup at most the quit's
// bound, counted from the signal: a start that is not set up by then (its
// display or its bus stalled) ends at once, its end's hook first, with the
// quit's line; one set up in time quits through the app, as any quit does.
TEST_F(Quit, AQuitSignalWhileTheAppStartsKeepsItsBound) {
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const int status = in_child([signal] {
      set_quit_hooks_for_tests({count_immediate, std::chrono::milliseconds(200)});
      std::atomic<int> ended{0};
      on_quit_before_setup([&] { ended++; });
      log::TestSink sink(log::Level::Info);
      prepare_quit_signals();
      this_launch_is_the_instance();
      ASSERT_EQ(::kill(::getpid(), signal), 0);
      ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
      EXPECT_EQ(ended.load(), 1) << "the end did not run its hook first";
      const auto lines = said(sink);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string("a ") + name_of(signal) +
                              " came while the app started, and it was not set up 0.2 s "
                              "later: it quits now, without waiting for its start");
      // The app comes too late: nothing of it runs.
      RecordingPort late;
      install_quit_signals(late);
      EXPECT_TRUE(late.calls().empty());
    });
    EXPECT_TRUE(ended_with(status, 0)) << status;
  }
  const int status = in_child([] {
    set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
    std::atomic<int> ended{0};
    on_quit_before_setup([&] { ended++; });
    prepare_quit_signals();
    this_launch_is_the_instance();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    RecordingPort app;
    install_quit_signals(app);
    ASSERT_TRUE(eventually([&] { return app.calls().size() == 2; }));
    EXPECT_EQ(app.calls(), (Calls{"quitting", "until_heard main app:quit-requested null"}));
    EXPECT_EQ(ended.load(), 0);
  });
  EXPECT_TRUE(ended_with(status, 0)) << status;
}

// Pressed again while the quit waits for the page: the wait is cut short,
// but the end still runs its own road (what waits for a page is told, the
// log flushed), once, whichever signal comes.
TEST_F(Quit, ASecondSignalCutsTheWaitButTheEndRunsItsRoad) {
  for (auto [first, second] : {std::pair{SIGINT, SIGINT}, {SIGTERM, SIGHUP}, {SIGTERM, SIGTERM}}) {
    SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
    const int status = in_child([first = first, second = second] {
      set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
      RecordingPort app;
      signals_to(app);
      ASSERT_EQ(::kill(::getpid(), first), 0);
      ASSERT_TRUE(eventually([&] { return app.calls().size() == 2; }));
      EXPECT_EQ(g_immediate, 0) << "the first signal did not wait for the page";
      ASSERT_EQ(::kill(::getpid(), second), 0);
      ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
      EXPECT_EQ(app.calls(),
                (Calls{"quitting", "until_heard main app:quit-requested null", "ends at once"}));
      ASSERT_EQ(::kill(::getpid(), second), 0);
      // Taken (not pending) and nothing more ran.
      EXPECT_TRUE(eventually([&] { return !pending_here(second); }));
      EXPECT_EQ(g_immediate, 1) << "the end ran twice";
    });
    EXPECT_TRUE(ended_with(status, 0)) << status;
  }
}

// A quit and a restart are one decision: once a quit has begun, a restart
// is refused; once a restart has begun, a quit signal overtakes it and
// nothing of the quit runs until the restart's last step, which drops it
// (or, should the restart fail, ends it): then the signal's quit runs, each
// signal as it came.
TEST_F(Quit, AQuitAndARestartAreOneDecision) {
  int status = in_child([] {
    set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
    RecordingPort app;
    signals_to(app);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return app.calls().size() >= 2; }));
    EXPECT_FALSE(restart_may_begin()) << "a restart after the quit began";
  });
  EXPECT_TRUE(ended_with(status, 0)) << status;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    status = in_child([signal] {
      set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
      RecordingPort app;
      app.windows.clear();  // no page to wait for
      signals_to(app);
      ASSERT_TRUE(restart_may_begin());
      ASSERT_EQ(::kill(::getpid(), signal), 0);
      EXPECT_TRUE(eventually([] { return restart_quit_held(); })) << "not taken";
      EXPECT_EQ(app.calls(), Calls{}) << "the quit ran during the restart";
      EXPECT_TRUE(quit_signals_for_tests().empty());
      restart_failed(app, "no such file");
      ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
      EXPECT_EQ(quit_signals_for_tests(), std::vector<int>{signal});
      EXPECT_FALSE(pending_here(signal));
    });
    EXPECT_TRUE(ended_with(status, 0)) << status;
  }
  // A failed restart that held nothing ends the app in order.
  status = in_child([] {
    RecordingPort app;
    signals_to(app);
    ASSERT_TRUE(restart_may_begin());
    restart_failed(app, "no such file");
    EXPECT_EQ(app.calls(), Calls{"exit 1"});
  });
  EXPECT_TRUE(ended_with(status, 0)) << status;
}

// The page's quit and the tray's, which come on the main thread as the
// restart's last step does, drop a restart under way: the app quits with 0,
// through a quit signal's own road where one came meanwhile.
TEST_F(Quit, ThePagesOrTheTraysQuitDuringARestartDropsIt) {
  struct Road {
    const char* name;
    void (*quit)(AppPort&);
  };
  for (const Road& road :
       {Road{"the page's quit", quit_app}, Road{"the tray's Quit", request_graceful_quit}}) {
    for (int held : {0, SIGTERM}) {
      SCOPED_TRACE(std::string(road.name) + (held ? " and a SIGTERM" : ""));
      const int status = in_child([&] {
        set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
        RecordingPort app;
        if (held) app.windows.clear();  // no page to ask for the signal's quit
        log::TestSink sink(log::Level::Info);
        signals_to(app);
        ASSERT_TRUE(restart_may_begin());
        begin_quitting(app);  // the restart's exit hooks
        road.quit(app);
        if (held) ASSERT_EQ(::kill(::getpid(), held), 0);
        EXPECT_EQ(app.calls(), Calls{"quitting"}) << "the quit ran before the restart's step";
        EXPECT_FALSE(restart_may_replace(app)) << "the restart went ahead";
        if (held) {
          ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
          EXPECT_EQ(quit_signals_for_tests(), std::vector<int>{held});
          EXPECT_EQ(app.calls(), (Calls{"quitting", "ends at once"}));
        } else {
          EXPECT_EQ(app.calls(), (Calls{"quitting", "exit 0"}));
        }
        EXPECT_TRUE(has(said(sink),
                        "a quit was asked while the app restarts: it quits instead of restarting"));
        EXPECT_FALSE(restart_may_begin()) << "a restart once the quit took over";
      });
      EXPECT_TRUE(ended_with(status, 0)) << status;
    }
  }
  // Without such a quit the restart replaces the process.
  const int status = in_child([] {
    RecordingPort app;
    signals_to(app);
    ASSERT_TRUE(restart_may_begin());
    EXPECT_TRUE(restart_may_replace(app));
    EXPECT_EQ(app.calls(), Calls{});
  });
  EXPECT_TRUE(ended_with(status, 0)) << status;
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

// A signal that came ignored (nohup, a shell's background job) stays
// ignored, through a restart too: no quit runs, nothing overtakes the
// restart, and one the program was started with blocked and pending is
// dropped, not taken as a quit; the others are taken as ever.
TEST_F(Quit, ASignalThatCameIgnoredStaysIgnoredThroughARestart) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    for (bool pending_at_start : {false, true}) {
      SCOPED_TRACE(std::to_string(signal) + (pending_at_start ? " pending at start" : ""));
      const int status = in_child(
          [&] {
            set_quit_hooks_for_tests({[] { ::_exit(3); }, std::chrono::hours(1)});
            RecordingPort app;
            app.windows.clear();
            signals_to(app);
            EXPECT_FALSE(pending_here(signal));
            ASSERT_TRUE(restart_may_begin());
            ::kill(::getpid(), signal);
            EXPECT_FALSE(pending_here(signal));
            EXPECT_FALSE(restart_quit_held());
            struct sigaction now {};
            ::sigaction(signal, nullptr, &now);
            EXPECT_EQ(now.sa_handler, SIG_IGN);
            // Had the restart failed, its end is no quit.
            restart_failed(app, "no such file");
            EXPECT_EQ(app.calls(), Calls{"exit 1"});
          },
          [&] {
            ::signal(signal, SIG_IGN);
            if (!pending_at_start) return;
            const sigset_t one = [&] {
              sigset_t set;
              sigemptyset(&set);
              sigaddset(&set, signal);
              return set;
            }();
            ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
            ::raise(signal);
          });
      EXPECT_TRUE(ended_with(status, 0)) << status;
    }
  }
}

// Once the restart is decided nothing takes a quit signal: one that comes
// stays pending in the process, so that it crosses the exec, and nothing of
// the quit runs here. The page's quit and the bus closing come too late as
// well. One that came just before the decision, not yet taken, drops the
// restart as one taken does.
TEST_F(Quit, AQuitSignalBeforeTheRestartIsDecidedDropsItAndOneAfterStaysPending) {
  for (bool taken : {true, false}) {
    for (int signal : {SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::to_string(signal) + (taken ? " taken" : " pending at the decision"));
      const int status = in_child([&] {
        set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
        RecordingPort app;
        log::TestSink sink(log::Level::Info);
        signals_to(app);
        ASSERT_TRUE(restart_may_begin());
        begin_quitting(app);  // the restart's exit hooks
        // Blocked here as in every thread, and no taker running: the
        // signal waits for the decision.
        if (!taken) end_quit_threads();
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        if (taken) ASSERT_TRUE(eventually([] { return restart_quit_held(); }));
        EXPECT_FALSE(restart_may_replace(app)) << "the restart went ahead";
        // What the drop gave back to the process is taken as it came.
        if (!taken) install_quit_signals(app);
        ASSERT_TRUE(eventually([&] { return app.calls().size() == 2; }));
        EXPECT_EQ(app.calls(), (Calls{"quitting", "until_heard main app:quit-requested null"}));
        EXPECT_EQ(quit_signals_for_tests(), std::vector<int>{signal});
        EXPECT_FALSE(pending_here(signal));
        const auto lines = said(sink);
        EXPECT_TRUE(
            has(lines, "the restart is dropped: the app quits, as was asked while it restarted"));
        EXPECT_TRUE(
            has(lines, std::string(name_of(signal)) + ": saving open work before quitting"));
      });
      EXPECT_TRUE(ended_with(status, 0)) << status;
    }
  }
  const int status = in_child([] {
    set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
    RecordingPort app;
    signals_to(app);
    ASSERT_TRUE(restart_may_begin());
    ASSERT_TRUE(restart_may_replace(app));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // Nothing takes it: it waits for the new image.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(pending_here(SIGTERM)) << "not held";
    EXPECT_FALSE(restart_quit_held());
    EXPECT_EQ(app.calls(), Calls{}) << "the quit ran after the restart was decided";
    EXPECT_TRUE(quit_signals_for_tests().empty());
    quit_app(app);
    quit_on_bus_closed(app);
    EXPECT_FALSE(restart_quit_held());
    EXPECT_EQ(app.calls(), Calls{"quitting"});
  });
  EXPECT_TRUE(ended_with(status, 0)) << status;
}

// The new image takes what a restart held for it (pending, blocked across
// the exec) once its taker runs, as a signal that came as it started: it
// quits once set up, through the quit's own road.
TEST_F(Quit, TheRestartedImageQuitsOnWhatWasHeldForIt) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const int status = in_child(
        [] {
          set_quit_hooks_for_tests({[] { ::_exit(3); }, std::chrono::hours(1)});
          RecordingPort app;
          app.windows.clear();  // no page to wait for, as it starts
          signals_to(app);
          std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        [signal] {
          sigset_t one;
          sigemptyset(&one);
          sigaddset(&one, signal);
          ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
          ::kill(::getpid(), signal);
        });
    EXPECT_TRUE(ended_with(status, 3)) << status;
  }
}

// Whether thread `tid` of this process has `signal` blocked.
bool thread_blocks(pid_t tid, int signal) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigBlk:"))
      return std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1;
  return false;
}

// A thread of the child's, born with its mask, that waits until it is let
// go (and joined) as it goes out of scope.
class Waiter {
 public:
  Waiter()
      : thread_([this] {
          std::unique_lock lock(mu_);
          tid_ = pid_t(::gettid());
          cv_.notify_all();
          cv_.wait(lock, [this] { return done_; });
        }) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return tid_ != 0; });
  }
  ~Waiter() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  pid_t tid() const { return tid_; }
  // To this thread alone, as pthread_kill sends it.
  void signal(int signal) const { ::syscall(SYS_tgkill, ::getpid(), tid_, signal); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  pid_t tid_ = 0;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

// Every thread has the quit signals blocked, so that one sent to the process
// waits for the one thread that takes it. The children the engine and GLib
// start get the mask the program came with (what it had blocked stays so),
// the terminal's signals blocked for those the main thread starts.
TEST_F(Quit, ThreadsBlockTheQuitSignalsAndChildrenGetTheProgramsMask) {
  const int status = in_child(
      [] {
        const Waiter later;
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
          EXPECT_TRUE(thread_blocks(later.tid(), signal)) << signal;
        sigset_t mask = child_signal_mask(true);
        EXPECT_TRUE(sigismember(&mask, SIGINT));
        EXPECT_TRUE(sigismember(&mask, SIGHUP));
        EXPECT_FALSE(sigismember(&mask, SIGTERM));
        EXPECT_TRUE(sigismember(&mask, SIGUSR2)) << "the program's own mask was lost";
        mask = child_signal_mask(false);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) EXPECT_FALSE(sigismember(&mask, signal));
        EXPECT_TRUE(sigismember(&mask, SIGUSR2)) << "the program's own mask was lost";
      },
      [] {
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
      });
  EXPECT_TRUE(ended_with(status, 0)) << status;
}

// A quit signal sent to one thread alone (pthread_kill, tgkill, raise),
// which only that thread could take off, quits all the same, once: it stays
// pending there, and the next one is told as itself alone.
TEST_F(Quit, AQuitSignalSentToOneThreadQuitsOnce) {
  for (bool to_main : {false, true}) {
    SCOPED_TRACE(to_main ? "the main thread" : "another thread");
    const int status = in_child([to_main] {
      set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
      RecordingPort app;
      log::TestSink sink(log::Level::Info);
      const Waiter one, other;
      signals_to(app);
      if (to_main)
        ::raise(SIGTERM);
      else
        one.signal(SIGTERM);
      ASSERT_TRUE(eventually([&] { return app.calls().size() == 2; })) << "the quit was lost";
      EXPECT_EQ(app.calls(), (Calls{"quitting", "until_heard main app:quit-requested null"}));
      other.signal(SIGINT);
      ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
      EXPECT_EQ(said(sink),
                (std::vector<std::string>{
                    "SIGTERM: saving open work before quitting",
                    "SIGINT while quitting: quitting now, without waiting for the page's answer"}));
    });
    EXPECT_TRUE(ended_with(status, 0)) << status;
  }
}

// Quit signals pending together come off in number order, whatever order
// they came in: the log names them together, claiming none, and, as two
// signals do, they cut the wait for the page short.
TEST_F(Quit, QuitSignalsPendingTogetherAreToldWithoutAnOrder) {
  const int status = in_child([] {
    set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
    RecordingPort app;
    log::TestSink sink(log::Level::Info);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    signals_to(app);
    ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
    EXPECT_EQ(app.calls(), (Calls{"quitting", "ends at once"}));
    const auto lines = said(sink);
    EXPECT_TRUE(
        has(lines, "SIGINT and SIGTERM: quitting now, without waiting for the page's answer"));
    for (const std::string& line : lines)
      EXPECT_FALSE(line.starts_with("SIGINT:") || line.starts_with("SIGTERM")) << line;
  });
  EXPECT_TRUE(ended_with(status, 0)) << status;
}

// Quit signals that overtook a restart are taken again by its drop in the
// order they came, each through its quit.
TEST_F(Quit, ADroppedRestartQuitsOnWhatItHeldInTheOrderItCame) {
  const int status = in_child([] {
    set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
    RecordingPort app;
    log::TestSink sink(log::Level::Info);
    signals_to(app);
    ASSERT_TRUE(restart_may_begin());
    begin_quitting(app);  // the restart's exit hooks
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([] { return restart_quit_held(); }));
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(eventually([] { return !pending_here(SIGINT); })) << "not taken";
    EXPECT_FALSE(restart_may_replace(app)) << "the restart went ahead";
    ASSERT_TRUE(eventually([] { return g_immediate.load() == 1; }));
    std::vector<std::string> quits;
    for (const std::string& line : said(sink))
      if (line.find("quitting") != std::string::npos) quits.push_back(line);
    EXPECT_EQ(quits,
              (std::vector<std::string>{
                  "SIGTERM: saving open work before quitting",
                  "SIGINT while quitting: quitting now, without waiting for the page's answer"}));
  });
  EXPECT_TRUE(ended_with(status, 0)) << status;
}

// Once the restart is decided, a quit signal sent to one thread alone would
// go with that thread at the exec: right before it, the process gets it, so
// that it crosses the exec pending; should the exec fail, the app quits on
// it.
TEST_F(Quit, AQuitSignalToOneThreadAfterTheDecisionCrossesTheExec) {
  const int status = in_child([] {
    set_quit_hooks_for_tests({count_immediate, std::chrono::hours(1)});
    RecordingPort app;
    const Waiter one;
    signals_to(app);
    ASSERT_TRUE(restart_may_begin());
    ASSERT_TRUE(restart_may_replace(app));
    one.signal(SIGHUP);
    EXPECT_FALSE(pending_here(SIGHUP)) << "not on its thread alone";
    carry_thread_signals_across_exec();
    EXPECT_TRUE(pending_here(SIGHUP)) << "it would go with its thread";
    restart_failed(app, "no such file");
    ASSERT_TRUE(eventually([&] { return app.calls().size() == 2; }));
    EXPECT_EQ(app.calls(), (Calls{"quitting", "until_heard main app:quit-requested null"}));
    EXPECT_EQ(quit_signals_for_tests(), std::vector<int>{SIGHUP});
  });
  EXPECT_TRUE(ended_with(status, 0)) << status;
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
