// The real tavrin-desktop under Xvfb, with the fake service it starts, and
// a web engine process stuck as the app ends or restarts: a page in a loop
// (its web process's main thread held, its other threads running), one
// whose every turn waits (synchronous requests, storage writes), a main
// thread parked, a process stopped; or one that turns busy, or is stopped,
// only after the end began. None of the image's engine processes outlives
// it by more than a moment, the end stays within the quit's watchdog, a
// restart leaves the restarted app only its own, a healthy page's storage
// is kept beside a stuck one, and the service runs on through both. A
// library of the tests' own, preloaded, makes a thread loop or park, and
// shows a page of the tests' site as the app's main page.
#include <sys/syscall.h>

#include <map>

#include "tests/app/shell/gui/desktop_app.hpp"
#include "tests/app/shell/gui/own_servers.hpp"
#include "tests/app/shell/gui/preload/engine_loop.hpp"
#include "webview/engine_looks.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

// The quit's wait for a page that does not answer, and what the end may take
// beyond it: its bounds (a web process's, then the longest the network
// process gets while it still writes what the pages stored), and what a busy
// machine adds.
constexpr auto kQuitWatchdog = 3500ms;
constexpr auto kEndMargin = webview::kEngineWatchAtMost + 1000ms;
// An engine process left behind would run on for the engine's own 10 s.
constexpr auto kGoneWithin = 1500ms;

std::string name_of(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The engine's network processes of `pid` still running.
std::vector<pid_t> network_processes_now(pid_t pid) {
  std::vector<pid_t> found;
  for (pid_t child : children_now(pid))
    if (name_of(child) == "WebKitNetworkPr" && runs_on(child)) found.push_back(child);
  return found;
}

std::vector<pid_t> engine_processes_now(pid_t pid) {
  std::vector<pid_t> found = web_processes_now(pid);
  for (pid_t p : network_processes_now(pid)) found.push_back(p);
  return found;
}

enum class Whose : std::uint8_t { MainPage, ContextPage, NetworkProcess };
// A page's own ways (the main page: a page of the site, stuck.js) stick on a
// key the test presses; the others are the preload's, or a stop.
enum class Stuck : std::uint8_t {
  Loops,
  Parked,
  Stopped,
  RequestsToItself,
  RequestsToAMissingPage,
  StoresInALoop
};

// The site's page that sticks so; none for the preload's ways.
const char* page_of(Stuck stuck) {
  switch (stuck) {
    case Stuck::RequestsToItself:
      return "stuck_requests_to_itself.html";
    case Stuck::RequestsToAMissingPage:
      return "stuck_requests_to_a_missing_page.html";
    case Stuck::StoresInALoop:
      return "stuck_stores_in_a_loop.html";
    default:
      return nullptr;
  }
}
// How the app is ended: a SIGTERM (the end at once, once the main page
// answered or the watchdog gave up on it), or the page's own quit (the
// event loop ends and the app after it).
enum class Road : std::uint8_t { Signal, PagesQuit };

struct StuckCase {
  const char* name;
  Whose whose;
  Stuck stuck;
  Road road = Road::Signal;
};

void PrintTo(const StuckCase& row, std::ostream* out) {
  *out << row.name;
}

class EngineFixture : public DesktopApp {
 protected:
  struct Started {
    Launch first;
    std::string socket;
    pid_t service = -1;  // the app's child, which no end of it touches
    std::vector<pid_t> main_page, context_page, network;
  };

  // The first launch, run as installed, with the service it starts beside
  // it (of this build's version: the pages show no restart notice above
  // their console), its page set up (the site's `main_page` instead, where
  // given, listening); then the context window, opened by a later launch,
  // its page showing the file: each page in a web process of its own.
  Started started(const std::string& tag, const char* main_page = nullptr,
                  const EnvChanges& more = {}) {
    Started s;
    const fs::path bin = dir.path / "bin";
    fs::create_directories(bin);
    fs::copy_file(TAVRIN_DESKTOP_BINARY, bin / "tavrin-desktop");
    fs::create_symlink(TAVRIN_FAKE_SERVICED_PATH, bin / "tavrin-serviced");
    // The image its end execs into, and its restart starts to watch the
    // engine's processes across the exec, beside it as a build leaves it.
    fs::create_symlink(fs::path(TAVRIN_DESKTOP_BINARY).parent_path() / "tavrin-desktop-end",
                       bin / "tavrin-desktop-end");
    s.socket = (dir.path / "own.sock").string();
    const fs::path errors = dir.path / (tag + ".err");
    EnvChanges env{{"FAKE_SERVICED_VERSION", std::string(kBuildVersion)},
                   {"LD_PRELOAD", TAVRIN_ENGINE_LOOP_PRELOAD}};
    if (main_page) {
      env["TAVRIN_TEST_MAIN_PAGE"] = main_page;
      env["TAVRIN_TEST_SITE_DIR"] = TAVRIN_GUI_SITE_DIR;
    }
    for (const auto& [key, value] : more) env[key] = value;
    s.first = {launch(s.socket, {"tavrin://channel/" + tag}, {}, errors, env,
                      "exec '" + (bin / "tavrin-desktop").string() + "' \"$@\""),
               errors, "tavrin://channel/" + tag + "\""};
    EXPECT_TRUE(test::eventually(
        [&] {
          for (pid_t child : children_now(s.first.pid))
            if (name_of(child) == "tavrin-serviced") s.service = child;
          const bool page_ready = main_page ? read_file(errors).contains("page listens")
                                            : times_listed(page_list(errors), s.first.item) == 1;
          return s.service != -1 && page_ready && log_has("shell ready");
        },
        30s))
        << log_text();
    s.main_page = web_processes(s.first.pid);
    EXPECT_EQ(wait_exit(launch(s.socket, {"--context-path", "/ctx/" + tag + ".txt"})), 0);
    EXPECT_TRUE(test::eventually([&] {
      return read_file(errors).find("context file: {\"file_hash\":null,\"file_path\":\"/ctx/" +
                                    tag + ".txt\"") != std::string::npos;
    })) << read_file(errors);
    for (pid_t p : web_processes_now(s.first.pid))
      if (std::find(s.main_page.begin(), s.main_page.end(), p) == s.main_page.end())
        s.context_page.push_back(p);
    s.network = network_processes_now(s.first.pid);
    EXPECT_FALSE(s.context_page.empty()) << "the context page has no web process of its own";
    EXPECT_FALSE(s.network.empty());
    return s;
  }

  // The service outlived the app (this process took it over); it is ended.
  static void expect_the_service_ran_on(const Started& s) {
    EXPECT_TRUE(runs_on(s.service)) << "the service went with the app";
    kill(s.service, SIGTERM);
    EXPECT_TRUE(test::eventually([&] { return !runs_on(s.service); }));
  }
  // Each of `pages` ends by itself once the app ended (on the restart's
  // road, once the restarted app replaced the image; it then ends on
  // SIGTERM), and the service ran on.
  void expect_they_end_by_themselves(const Started& s, const std::vector<pid_t>& pages,
                                     const std::string& road) {
    for (pid_t p : pages) {
      const std::string said = "engine process " + std::to_string(p) + " ends by itself";
      EXPECT_TRUE(test::eventually([&] { return read_file(s.first.errors).contains(said); }))
          << p << " was killed" << read_file(s.first.errors);
    }
    if (road == "restart") {
      kill(s.first.pid, SIGTERM);
      EXPECT_EQ(wait_exit(s.first.pid), 0) << log_text();
    }
    expect_the_service_ran_on(s);
  }

  // The processes of `row` stuck its way: each stopped, or its main thread
  // in a loop or parked (as it says itself); or the main page stuck by its
  // own script, on `key` (S; R asks for a restart first), as it says.
  static void stick(const Started& s, const StuckCase& row, const char* key = "s") {
    if (page_of(row.stuck)) {
      ASSERT_NO_FATAL_FAILURE(press_in_the_main_page(s, key));
      EXPECT_TRUE(
          test::eventually([&] { return read_file(s.first.errors).contains("page sticks"); }, 10s))
          << read_file(s.first.errors);
      return;
    }
    const std::vector<pid_t>& stuck = row.whose == Whose::MainPage      ? s.main_page
                                      : row.whose == Whose::ContextPage ? s.context_page
                                                                        : s.network;
    const bool parks = row.stuck == Stuck::Parked;
    const int signal =
        parks ? tavrin::test::engine_park_signal() : tavrin::test::engine_loop_signal();
    for (pid_t p : stuck) {
      if (row.stuck == Stuck::Stopped) {
        kill(p, SIGSTOP);
        EXPECT_TRUE(test::eventually([&] { return process_state(p) == 'T'; }));
        continue;
      }
      // The preloaded library reached it.
      EXPECT_TRUE(test::eventually([&] { return catches(p, signal); }))
          << "the preloaded library is not in " << name_of(p);
      ::syscall(SYS_tgkill, p, p, signal);
      const std::string said =
          "engine process " + std::to_string(p) + (parks ? " parks" : " loops");
      EXPECT_TRUE(test::eventually([&] { return read_file(s.first.errors).contains(said); }));
    }
  }

  // Presses `key` in the main window, raised over the context window and
  // given the focus, as its user does.
  static void press_in_the_main_page(const Started& s, const char* key) {
    ASSERT_EQ(std::system((window_of(s.first.pid, "--all --name '^Tavrin$'") +
                           " && xdotool windowraise \"$w\"" + kFocusOnW +
                           " && xdotool mousemove --window \"$w\" 600 300 && xdotool key " + key)
                              .c_str()),
              0);
  }

  // Nothing of the engine left to abort itself later on the app's standard
  // error: each process ended within the bound already.
  static void expect_no_engine_abort(const Started& s) {
    EXPECT_FALSE(read_file(s.first.errors).contains("didn't exit as expected"))
        << read_file(s.first.errors);
  }

  // The count a page of the site said last after `prefix` ("page stored: "
  // or "page found: ") on the standard error `errors`; 0 if none.
  static std::size_t last_count(const fs::path& errors, const std::string& prefix) {
    const std::string text = read_file(errors);
    const std::size_t at = text.rfind(prefix);
    return at == std::string::npos ? 0 : std::size_t(std::atol(text.c_str() + at + prefix.size()));
  }

  // Each of `pids` has ended (or its new parent reaped it) within the bound.
  static bool all_gone(const std::vector<pid_t>& pids) {
    return test::eventually([&] { return std::none_of(pids.begin(), pids.end(), runs_on); },
                            kGoneWithin, 1ms);
  }

  // Each of `pids` has ended (or its new parent reaped it) by `until`.
  static bool all_gone_by(const std::vector<pid_t>& pids,
                          std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return test::eventually([&] { return std::none_of(pids.begin(), pids.end(), runs_on); },
                            std::max(left, 0ms), 1ms);
  }

  // The image before's engine processes, by their bounds from `from` (the
  // restart's exec, or a moment after it): a web process 1.5 s after it; the
  // network process 4 s after it and what a busy machine adds, as it may
  // write on what a page stored (a page that flooded it, a slow disk).
  static void expect_gone_by_their_bounds(const std::vector<pid_t>& all,
                                          std::chrono::steady_clock::time_point from) {
    std::vector<pid_t> web;
    std::vector<pid_t> network;
    for (pid_t p : all) (name_of(p) == "WebKitNetworkPr" ? network : web).push_back(p);
    EXPECT_TRUE(all_gone_by(web, from + kGoneWithin)) << "left running" << listed(web);
    EXPECT_TRUE(all_gone_by(network, from + webview::kEngineWatchAtMost + 1s))
        << "left running" << listed(network);
  }

  // When the app ended, seen within a millisecond; its exit status.
  static int ended_at(pid_t pid, std::chrono::steady_clock::time_point& at) {
    int status = -1;
    EXPECT_TRUE(test::eventually(
        [&] {
          int raw = 0;
          if (waitpid(pid, &raw, WNOHANG) != pid) return false;
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          return true;
        },
        30s, 1ms));
    at = std::chrono::steady_clock::now();
    return status;
  }

  // The exec's moment (ms of the steady clock) in the restart's form, as
  // the restarted image's environment holds it; -1 without one.
  static long long restart_form_exec(pid_t pid) {
    const std::string env = read_file(fs::path("/proc") / std::to_string(pid) / "environ");
    const std::string marks = "WEBVIEW_RESTART_MARKS=";
    if (env.find("WEBVIEW_RESTARTED=") == std::string::npos) return -1;
    const std::size_t at = env.find(marks);
    if (at == std::string::npos) return -1;
    const std::string form = env.substr(at + marks.size(), env.find('\0', at) - at - marks.size());
    const std::size_t exec = form.find("exec=");
    return exec == std::string::npos ? -1 : std::atoll(form.c_str() + exec + 5);
  }

  // When the restart's exec came, looked for every millisecond: the
  // restarted image's environment holds the restart's form from then on. (The moment
  // the image's threads are gone but the one that execs lasts a few
  // milliseconds; on a busy core a look can miss it.) Each call waits for
  // the next restart of `pid`, by the exec's moment the form names.
  static std::chrono::steady_clock::time_point exec_of(pid_t pid) {
    static std::map<pid_t, long long> seen;
    long long ms = -1;
    EXPECT_TRUE(test::eventually(
        [&] {
          ms = restart_form_exec(pid);
          return ms >= 0 && ms != seen[pid];
        },
        30s, 1ms));
    seen[pid] = ms;
    return std::chrono::steady_clock::now();
  }

  // Those of `pids` still running, with their names and states.
  static std::string listed(const std::vector<pid_t>& pids) {
    std::string out;
    for (pid_t p : pids)
      if (runs_on(p))
        out += " " + std::to_string(p) + " " + name_of(p) + " (" + process_state(p) + ")";
    return out;
  }

  // Types `command` into the main window's console and runs it, as its
  // developer does, the window raised over the context window and given
  // the focus first (the context page may not ask for a restart).
  static void run_in_the_main_console(pid_t pid, const std::string& command) {
    ASSERT_EQ(std::system((window_of(pid, "--all --name '^Tavrin$'") +
                           " && xdotool windowraise \"$w\"" + kFocusOnW + " && " +
                           "xdotool mousemove --window \"$w\" 600 30 && xdotool key Tab && " +
                           "xdotool type --delay 5 '" + command + "' && xdotool key Return")
                              .c_str()),
              0);
  }

  // The restarted app is set up and its page loaded; `asks` (the main page
  // asks for it itself) or the console's command.
  void restart(const Launch& l, const std::function<void()>& asks = {}) {
    const std::size_t loads = page_loads(l.errors);
    if (asks)
      ASSERT_NO_FATAL_FAILURE(asks());
    else
      ASSERT_NO_FATAL_FAILURE(run_in_the_main_console(l.pid, "plugin:process|restart"));
    ASSERT_TRUE(test::eventually(
        [&] { return page_loads(l.errors) > loads && log_has("desktop shell ready", 2); }, 30s))
        << log_text();
  }
};

class EngineEnds : public EngineFixture, public ::testing::WithParamInterface<StuckCase> {};

// The end, by SIGTERM or the page's quit: with the main page stuck the
// watchdog gives up on it; with another stuck, the main page answers.
// Either way within the watchdog, and nothing of the engine left running.
class EngineEndsWithTheApp : public EngineEnds {};

TEST_P(EngineEndsWithTheApp, NoEngineProcessOutlivesTheApp) {
  const StuckCase& row = GetParam();
  Started s = started("end", page_of(row.stuck));
  ASSERT_NO_FATAL_FAILURE(stick(s, row));
  const std::vector<pid_t> all = engine_processes_now(s.first.pid);
  const auto quit = std::chrono::steady_clock::now();
  if (row.road == Road::Signal)
    kill(s.first.pid, SIGTERM);
  else
    ASSERT_NO_FATAL_FAILURE(run_in_the_main_console(s.first.pid, "quit_app"));
  EXPECT_EQ(wait_exit(s.first.pid), 0) << log_text();
  const auto took = std::chrono::steady_clock::now() - quit;
  EXPECT_LT(took, kQuitWatchdog + kEndMargin) << ms_since(quit) << " ms";
  EXPECT_EQ(log_has("did not answer a quit request"), row.whose == Whose::MainPage) << log_text();
  EXPECT_TRUE(all_gone(all)) << "left running" << listed(all);
  expect_no_engine_abort(s);
  expect_the_service_ran_on(s);
  std::printf(
      "%s: ended %lld ms after it was asked to\n", row.name,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

constexpr StuckCase kAtTheEnd[] = {
    {"MainPageLoops", Whose::MainPage, Stuck::Loops},
    {"MainPageParked", Whose::MainPage, Stuck::Parked},
    {"MainPageStopped", Whose::MainPage, Stuck::Stopped},
    {"MainPageRequestsItself", Whose::MainPage, Stuck::RequestsToItself},
    {"MainPageRequestsAMissingPage", Whose::MainPage, Stuck::RequestsToAMissingPage},
    {"MainPageStoresInALoop", Whose::MainPage, Stuck::StoresInALoop},
    {"ContextPageLoops", Whose::ContextPage, Stuck::Loops},
    {"ContextPageParked", Whose::ContextPage, Stuck::Parked},
    {"ContextPageStopped", Whose::ContextPage, Stuck::Stopped},
    {"NetworkProcessStopped", Whose::NetworkProcess, Stuck::Stopped},
    {"ContextPageLoopsAtThePagesQuit", Whose::ContextPage, Stuck::Loops, Road::PagesQuit},
    {"ContextPageStoppedAtThePagesQuit", Whose::ContextPage, Stuck::Stopped, Road::PagesQuit},
    {"NetworkProcessStoppedAtThePagesQuit", Whose::NetworkProcess, Stuck::Stopped, Road::PagesQuit},
};

INSTANTIATE_TEST_SUITE_P(Stuck, EngineEndsWithTheApp, ::testing::ValuesIn(kAtTheEnd),
                         [](const auto& info) { return std::string(info.param.name); });

// A restart asked by the main page while the context page, or the network
// process, is stuck, or by the main page that sticks right after: the
// restarted app has only its own engine processes as children, the image
// before's gone, and none once it ends.
class EngineEndsWithARestart : public EngineEnds {};

TEST_P(EngineEndsWithARestart, OnlyTheRestartedAppsOwnRunOn) {
  const StuckCase& row = GetParam();
  Started s = started("restart", page_of(row.stuck));
  const std::vector<pid_t> before = engine_processes_now(s.first.pid);
  if (page_of(row.stuck)) {
    ASSERT_NO_FATAL_FAILURE(restart(s.first, [&] { stick(s, row, "r"); }));
  } else {
    ASSERT_NO_FATAL_FAILURE(stick(s, row));
    ASSERT_NO_FATAL_FAILURE(restart(s.first));
  }
  // The load came after the exec.
  const auto loaded = std::chrono::steady_clock::now();
  expect_gone_by_their_bounds(before, loaded);
  std::printf(
      "%s: the image before's last engine process went %lld ms after the restarted "
      "page loaded\n",
      row.name, ms_since(loaded));
  expect_no_engine_abort(s);
  const std::vector<pid_t> own = engine_processes_now(s.first.pid);
  for (pid_t p : own)
    EXPECT_EQ(std::find(before.begin(), before.end(), p), before.end())
        << p << " " << name_of(p) << " of the image before";
  EXPECT_FALSE(web_processes_now(s.first.pid).empty()) << "the restarted page has no web process";
  EXPECT_FALSE(network_processes_now(s.first.pid).empty());
  const std::vector<pid_t> children = children_now(s.first.pid);
  EXPECT_NE(std::find(children.begin(), children.end(), s.service), children.end())
      << "the service is no child of the restarted app";

  kill(s.first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(s.first.pid), 0) << log_text();
  EXPECT_TRUE(all_gone(own)) << "left running" << listed(own);
  expect_the_service_ran_on(s);
}

constexpr StuckCase kAtARestart[] = {
    {"ContextPageLoops", Whose::ContextPage, Stuck::Loops},
    {"ContextPageParked", Whose::ContextPage, Stuck::Parked},
    {"ContextPageStopped", Whose::ContextPage, Stuck::Stopped},
    {"MainPageRequestsItself", Whose::MainPage, Stuck::RequestsToItself},
    {"MainPageRequestsAMissingPage", Whose::MainPage, Stuck::RequestsToAMissingPage},
    {"MainPageStoresInALoop", Whose::MainPage, Stuck::StoresInALoop},
    {"NetworkProcessLoops", Whose::NetworkProcess, Stuck::Loops},
    {"NetworkProcessStopped", Whose::NetworkProcess, Stuck::Stopped},
};

INSTANTIATE_TEST_SUITE_P(Stuck, EngineEndsWithARestart, ::testing::ValuesIn(kAtARestart),
                         [](const auto& info) { return std::string(info.param.name); });

// How the main page that turns busy right after its answer meets the end:
// the quit's request by a SIGTERM, or the restart's round trip.
enum class Met : std::uint8_t { ASignal, ARestart };

struct LateCase {
  const char* name;
  const char* page;  // of the site
  Met met;
  // The restarted image waits that long before its main (a slow disk, a
  // core busy elsewhere): the image before's are bounded from the exec all
  // the same.
  const char* restarted_held_ms = nullptr;
};

void PrintTo(const LateCase& row, std::ostream* out) {
  *out << row.name;
}

// The main page turns busy (a loop, a 3 s task) a moment after it answered
// the app, once the end's first look came: after the quit's request, as the
// end's last writes go out; after the restart's round trip, as the exec
// comes (each slowed, as on a busy machine). Each of the image's engine
// processes is gone 1.5 s after the app's exit; after the restart's exec,
// by its bound from it. None aborts itself later, and the service runs on.
// What the page did it says.
class BusyRightAfterItsAnswer : public EngineFixture,
                                public ::testing::WithParamInterface<LateCase> {};

TEST_P(BusyRightAfterItsAnswer, NoEngineProcessOutlivesItsImage) {
  const LateCase& row = GetParam();
  EnvChanges slow_end;
  if (row.met == Met::ASignal) {
    slow_end["TAVRIN_TEST_SLOW_FLUSH_MS"] = "300";
  } else {
    slow_end["LD_PRELOAD"] =
        std::string(TAVRIN_ENGINE_LOOP_PRELOAD) + ":" + TAVRIN_APP_STALL_PRELOAD;
    slow_end["TAVRIN_TEST_EXEC_HOLD_MS"] = "300";
    if (row.restarted_held_ms) slow_end["TAVRIN_TEST_RESTART_HOLD_MS"] = row.restarted_held_ms;
  }
  Started s = started("late", row.page, slow_end);
  const std::vector<pid_t> all = engine_processes_now(s.first.pid);
  std::chrono::steady_clock::time_point end;
  if (row.met == Met::ARestart) {
    const std::size_t loads = page_loads(s.first.errors);
    ASSERT_NO_FATAL_FAILURE(press_in_the_main_page(s, "r"));
    end = exec_of(s.first.pid);
    expect_gone_by_their_bounds(all, end);
    ASSERT_TRUE(test::eventually(
        [&] { return page_loads(s.first.errors) > loads && log_has("desktop shell ready", 2); },
        30s))
        << log_text();
    kill(s.first.pid, SIGTERM);
    EXPECT_EQ(wait_exit(s.first.pid), 0) << log_text();
  } else {
    kill(s.first.pid, SIGTERM);
    EXPECT_EQ(ended_at(s.first.pid, end), 0) << log_text();
    EXPECT_TRUE(all_gone_by(all, end + kGoneWithin)) << "left running" << listed(all);
  }
  expect_no_engine_abort(s);
  expect_the_service_ran_on(s);
  std::printf("%s: %s\n", row.name,
              read_file(s.first.errors).contains("page turns busy")
                  ? "it turned busy before its process went"
                  : "its process went first");
}

constexpr LateCase kBusyRightAfter[] = {
    {"ALoop20MsAfterItAnsweredASignal", "late_loop_after_20_ms.html", Met::ASignal},
    {"A3STask50MsAfterItAnsweredASignal", "late_task_after_50_ms.html", Met::ASignal},
    {"ALoop20MsAfterTheRestartsRoundTrip", "late_loop_after_20_ms.html", Met::ARestart},
    {"A3STask50MsAfterTheRestartsRoundTrip", "late_task_after_50_ms.html", Met::ARestart},
    {"ALoop20MsAfterTheRestartsRoundTripTheRestartedImageHeld2S", "late_loop_after_20_ms.html",
     Met::ARestart, "2000"},
};

INSTANTIATE_TEST_SUITE_P(Late, BusyRightAfterItsAnswer, ::testing::ValuesIn(kBusyRightAfter),
                         [](const auto& info) { return std::string(info.param.name); });

// The web processes of the image before stopped just as the restart's exec
// came, once the pages answered its round trip: the restarted app kills
// them, 1.5 s after the exec none is left (its network process by its own
// bound), and the restarted app's own run.
TEST_F(EngineFixture, WebProcessesStoppedAtTheExecGoWithTheImageBefore) {
  Started s = started(
      "stopped-at-exec", nullptr,
      {{"LD_PRELOAD", std::string(TAVRIN_ENGINE_LOOP_PRELOAD) + ":" + TAVRIN_APP_STALL_PRELOAD},
       {"TAVRIN_TEST_WEB_STOP_AT_EXEC", "1"}});
  std::vector<pid_t> web = s.main_page;
  web.insert(web.end(), s.context_page.begin(), s.context_page.end());
  const std::vector<pid_t> all = engine_processes_now(s.first.pid);
  const std::size_t loads = page_loads(s.first.errors);
  ASSERT_NO_FATAL_FAILURE(run_in_the_main_console(s.first.pid, "plugin:process|restart"));
  const auto end = exec_of(s.first.pid);
  // Said before the exec, so already there.
  std::size_t stopped = 0;
  for (pid_t p : web)
    if (read_file(s.first.errors)
            .contains("web process " + std::to_string(p) + " stopped at the exec"))
      ++stopped;
  EXPECT_GT(stopped, 0u) << "no web process was stopped at the exec" << read_file(s.first.errors);
  expect_gone_by_their_bounds(all, end);
  ASSERT_TRUE(test::eventually(
      [&] { return page_loads(s.first.errors) > loads && log_has("desktop shell ready", 2); }, 30s))
      << log_text();
  const std::vector<pid_t> own = engine_processes_now(s.first.pid);
  EXPECT_FALSE(own.empty()) << "the restarted app has no engine process";
  kill(s.first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(s.first.pid), 0) << log_text();
  EXPECT_TRUE(all_gone(own)) << "left running" << listed(own);
  expect_the_service_ran_on(s);
  std::printf("%zu of %zu web processes stopped at the exec\n", stopped, web.size());
}

// The watcher a restart starts, stopped as it starts (a stop aimed at it, a
// debugger), with the context page in a loop that the watcher alone would
// end: the restarted app ends both by the watcher's own bound from the exec.
// At a second restart, a quit right after its exec: the end takes the
// stopped watcher with it. Nothing is left behind, stopped or running.
TEST_F(EngineFixture, ARestartsWatcherStoppedAsItStartsOutlivesNoBoundAndNoEnd) {
  Started s = started(
      "watcher-stopped", nullptr,
      {{"LD_PRELOAD", std::string(TAVRIN_ENGINE_LOOP_PRELOAD) + ":" + TAVRIN_APP_STALL_PRELOAD},
       {"TAVRIN_TEST_WATCHER_STOP", "1"}});
  ASSERT_NO_FATAL_FAILURE(stick(s, {"", Whose::ContextPage, Stuck::Loops}));
  // The `n`th watcher the preload stopped.
  const auto stopped_watcher = [&](int n) {
    pid_t pid = -1;
    EXPECT_TRUE(test::eventually([&] {
      const std::string text = read_file(s.first.errors);
      std::size_t at = 0;
      for (int i = 0; i < n; ++i) {
        at = text.find("restart watcher ", at);
        if (at == std::string::npos) return false;
        at += std::strlen("restart watcher ");
      }
      pid = pid_t(std::atol(text.c_str() + at));
      return true;
    })) << read_file(s.first.errors);
    return pid;
  };
  // The watcher's bound (the longest its rule gives from the exec, then its
  // last looks), and what a busy machine adds.
  constexpr auto kWatcherBound = webview::kEngineWatchAtMost + 2s;
  const std::vector<pid_t> all = engine_processes_now(s.first.pid);
  const std::size_t loads = page_loads(s.first.errors);
  ASSERT_NO_FATAL_FAILURE(run_in_the_main_console(s.first.pid, "plugin:process|restart"));
  const auto exec = exec_of(s.first.pid);
  const pid_t first = stopped_watcher(1);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(all_gone_by(all, exec + kWatcherBound)) << "left running" << listed(all);
  EXPECT_TRUE(all_gone_by({first}, exec + kWatcherBound))
      << "the watcher is left: " << process_state(first);
  ASSERT_TRUE(test::eventually(
      [&] { return page_loads(s.first.errors) > loads && log_has("desktop shell ready", 2); }, 30s))
      << log_text();

  const std::vector<pid_t> own = engine_processes_now(s.first.pid);
  ASSERT_NO_FATAL_FAILURE(run_in_the_main_console(s.first.pid, "plugin:process|restart"));
  (void)exec_of(s.first.pid);
  const pid_t second = stopped_watcher(2);
  ASSERT_GT(second, 0);
  kill(s.first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(s.first.pid), 0) << log_text();
  EXPECT_TRUE(all_gone({second})) << "the watcher is left: " << process_state(second);
  EXPECT_TRUE(all_gone(own)) << "left running" << listed(own);
  expect_the_service_ran_on(s);
}

// The watcher stopped or killed right after it got its orders, with the
// context page in a loop that the watcher alone would end: the restarted
// app ends the image before's web processes by the watcher's own rule, a
// second after the exec, and the watcher by its bound; nothing is left
// behind once the restarted app ends.
class AWatcherHeldUpAtItsOrders : public EngineFixture,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(AWatcherHeldUpAtItsOrders, LeavesNoWebProcessPastItsBound) {
  const std::string how = GetParam();
  Started s = started(
      "watcher-" + how, "healthy_idle.html",
      {{"LD_PRELOAD", std::string(TAVRIN_ENGINE_LOOP_PRELOAD) + ":" + TAVRIN_APP_STALL_PRELOAD},
       {"TAVRIN_TEST_WATCHER_STOP", how}});
  ASSERT_NO_FATAL_FAILURE(stick(s, {"", Whose::ContextPage, Stuck::Loops}));
  std::vector<pid_t> web = s.main_page;
  web.insert(web.end(), s.context_page.begin(), s.context_page.end());
  const std::vector<pid_t> all = engine_processes_now(s.first.pid);
  const std::size_t loads = page_loads(s.first.errors);
  ASSERT_NO_FATAL_FAILURE(press_in_the_main_page(s, "r"));
  const auto exec = exec_of(s.first.pid);
  pid_t watcher = -1;
  const std::string said =
      how == "stop-at-orders" ? " stopped at its orders" : " killed at its orders";
  EXPECT_TRUE(test::eventually([&] {
    const std::string text = read_file(s.first.errors);
    const std::size_t at = text.find(said);
    if (at == std::string::npos) return false;
    watcher = pid_t(std::atol(text.c_str() + text.rfind("restart watcher ", at) + 16));
    return true;
  })) << read_file(s.first.errors);
  EXPECT_TRUE(all_gone_by(web, exec + kGoneWithin)) << "left running" << listed(web);
  EXPECT_TRUE(all_gone_by(all, exec + webview::kEngineWatchAtMost + 2s))
      << "left running" << listed(all);
  if (watcher > 0)
    EXPECT_TRUE(all_gone_by({watcher}, exec + webview::kEngineWatchAtMost + 2s))
        << "the watcher is left: " << process_state(watcher);
  ASSERT_TRUE(test::eventually(
      [&] { return page_loads(s.first.errors) > loads && log_has("desktop shell ready", 2); }, 30s))
      << log_text();
  const std::vector<pid_t> own = engine_processes_now(s.first.pid);
  kill(s.first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(s.first.pid), 0) << log_text();
  EXPECT_TRUE(all_gone(own)) << "left running" << listed(own);
  expect_no_engine_abort(s);
  expect_the_service_ran_on(s);
}

INSTANTIATE_TEST_SUITE_P(Restart, AWatcherHeldUpAtItsOrders,
                         ::testing::Values("stop-at-orders", "kill-at-orders"),
                         [](const auto& info) {
                           return std::string(info.param) == "stop-at-orders" ? "Stopped"
                                                                              : "Killed";
                         });

// A machine that refuses a kernel call the end or the restart makes, from
// before the app's main (a container's profile says EPERM, an older kernel
// ENOSYS): a restart with the context page in a loop restarts, the image
// before's engine processes gone within their bound of the exec, though the
// restarted image reaches its main only 2 s after it; then, the
// restarted app's context page in a loop and the child that keeps the
// app's memory through the end stopped as it starts, a quit ends 0 and
// leaves nothing running past the bound, that child neither.
struct RefusedCase {
  const char* name;
  const char* refused;  // TAVRIN_TEST_REFUSE
};

void PrintTo(const RefusedCase& row, std::ostream* out) {
  *out << row.name;
}

class WhereACallIsRefused : public EngineFixture,
                            public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(WhereACallIsRefused, TheRestartAndTheEndKeepTheirBounds) {
  const RefusedCase& row = GetParam();
  Started s =
      started("refused", "healthy_idle.html",
              {{"LD_PRELOAD", std::string(TAVRIN_ENGINE_LOOP_PRELOAD) + ":" +
                                  TAVRIN_APP_STALL_PRELOAD + ":" + TAVRIN_REFUSED_CALLS_PRELOAD},
               {"TAVRIN_TEST_REFUSE", row.refused},
               {"TAVRIN_TEST_HOLDER_STOP", "1"},
               {"TAVRIN_TEST_RESTART_HOLD_MS", "2000"}});
  // The filter is in, since before its main: the kernel counts it.
  ASSERT_FALSE(read_file(s.first.errors).contains("refused calls")) << read_file(s.first.errors);
  ASSERT_GE(proc_number(s.first.pid, "status", "Seccomp_filters:"), 1);
  ASSERT_NO_FATAL_FAILURE(stick(s, {"", Whose::ContextPage, Stuck::Loops}));
  const std::vector<pid_t> before = engine_processes_now(s.first.pid);
  const std::size_t loads = page_loads(s.first.errors);
  ASSERT_NO_FATAL_FAILURE(press_in_the_main_page(s, "r"));
  const auto exec = exec_of(s.first.pid);
  expect_gone_by_their_bounds(before, exec);
  ASSERT_TRUE(test::eventually(
      [&] { return page_loads(s.first.errors) > loads && log_has("desktop shell ready", 2); }, 30s))
      << log_text();

  // The restarted app's own, its context page in a loop.
  const std::vector<pid_t> main_page = web_processes(s.first.pid);
  EXPECT_EQ(wait_exit(launch(s.socket, {"--context-path", "/ctx/again.txt"})), 0);
  std::vector<pid_t> context;
  EXPECT_TRUE(test::eventually([&] {
    context.clear();
    for (pid_t p : web_processes_now(s.first.pid))
      if (std::find(main_page.begin(), main_page.end(), p) == main_page.end() &&
          catches(p, tavrin::test::engine_loop_signal()))
        context.push_back(p);
    return !context.empty() && read_file(s.first.errors).contains("/ctx/again.txt");
  })) << read_file(s.first.errors);
  for (pid_t p : context) {
    ::syscall(SYS_tgkill, p, p, tavrin::test::engine_loop_signal());
    const std::string loops = "engine process " + std::to_string(p) + " loops";
    EXPECT_TRUE(test::eventually([&] { return read_file(s.first.errors).contains(loops); }));
  }
  const std::vector<pid_t> own = engine_processes_now(s.first.pid);
  kill(s.first.pid, SIGTERM);
  std::chrono::steady_clock::time_point end;
  EXPECT_EQ(ended_at(s.first.pid, end), 0) << log_text();
  EXPECT_TRUE(all_gone_by(own, end + kGoneWithin)) << "left running" << listed(own);
  const std::string text = read_file(s.first.errors);
  const std::size_t at = text.find("memory holder ");
  if (at != std::string::npos) {
    const pid_t holder = pid_t(std::atol(text.c_str() + at + 14));
    EXPECT_TRUE(all_gone_by({holder}, end + kGoneWithin))
        << "the memory holder is left: " << process_state(holder);
  }
  expect_no_engine_abort(s);
  expect_the_service_ran_on(s);
}

constexpr RefusedCase kRefused[] = {
    {"PidfdOpenEperm", "pidfd_open=EPERM"},
    {"PidfdOpenEnosys", "pidfd_open=ENOSYS"},
    {"PidfdSendSignalEperm", "pidfd_send_signal=EPERM"},
    {"PidfdSendSignalEnosys", "pidfd_send_signal=ENOSYS"},
    {"WaitidEperm", "waitid=EPERM"},
    {"WaitidEnosys", "waitid=ENOSYS"},
    {"CloseRangeEperm", "close_range=EPERM"},
    {"CloseRangeEnosys", "close_range=ENOSYS"},
    {"UnshareEperm", "unshare=EPERM"},
    {"UnshareEnosys", "unshare=ENOSYS"},
    {"CloneOfTheMemoryHolderEperm", "clone=EPERM"},
    {"CloneOfTheMemoryHolderEnosys", "clone=ENOSYS"},
    {"Clone3Enosys", "clone3=ENOSYS"},
    {"PrctlEperm", "prctl=EPERM"},
    {"PrctlEnosys", "prctl=ENOSYS"},
};

INSTANTIATE_TEST_SUITE_P(Machine, WhereACallIsRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// A healthy web process is left to end by itself, however the end finds
// it (the end's own request has just woken it): the main page's, as it
// answers the quit's request or runs the restart's command, and the context
// page's, at rest. Each says so as it exits; a killed one never does.
class HealthyEngineEnds : public EngineFixture,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(HealthyEngineEnds, AHealthyWebProcessEndsByItself) {
  const std::string road = GetParam();
  Started s = started("healthy");
  std::vector<pid_t> pages = s.main_page;
  pages.insert(pages.end(), s.context_page.begin(), s.context_page.end());
  if (road == "restart") {
    ASSERT_NO_FATAL_FAILURE(restart(s.first));
  } else {
    if (road == "signal")
      kill(s.first.pid, SIGTERM);
    else
      ASSERT_NO_FATAL_FAILURE(run_in_the_main_console(s.first.pid, "quit_app"));
    EXPECT_EQ(wait_exit(s.first.pid), 0) << log_text();
  }
  expect_they_end_by_themselves(s, pages, road);
}

INSTANTIATE_TEST_SUITE_P(Roads, HealthyEngineEnds,
                         ::testing::Values("signal", "pages_quit", "restart"),
                         [](const auto& info) { return std::string(info.param); });

struct AtWorkCase {
  const char* name;
  const char* page;  // of the site
  const char* road;  // "signal", "pages_quit" or "restart"
  // The context page loops meanwhile: at a restart it leaves the round trip
  // unanswered, a page stuck by the app's measure.
  bool beside_a_loop = false;
  // The network process writes on that long as it ends, as on a slow disk.
  const char* network_exit_writes_ms = nullptr;
};

void PrintTo(const AtWorkCase& row, std::ostream* out) {
  *out << row.name;
}

// A healthy main page at work as the app ends or restarts (a page of the
// tests' site: idle, between short tasks, in one 300 ms task after another,
// laying itself out every frame), by each road: its web process and the
// context page's end by themselves, and the app's next launch finds what
// the page stored before the end. So it does beside a context page stuck in
// a loop at a restart: the app cannot tell which web process is stuck, and
// kills each it does not find idle within 100 ms, the healthy one too on a
// busy machine, which loses nothing it stored before; the network process,
// busy writing what the healthy page stored, ends by itself, even where it
// writes on for 1.5 s as it ends (a slow disk).
class HealthyPageEnds : public EngineFixture, public ::testing::WithParamInterface<AtWorkCase> {};

TEST_P(HealthyPageEnds, ItsWebProcessEndsByItselfAndWhatItStoredIsKept) {
  const AtWorkCase& row = GetParam();
  const std::string road = row.road;
  EnvChanges slow_disk;
  if (row.network_exit_writes_ms)
    slow_disk["TAVRIN_TEST_NETWORK_EXIT_WRITES_MS"] = row.network_exit_writes_ms;
  Started s = started("at-work", row.page, slow_disk);
  std::vector<pid_t> pages = s.network;
  // Beside a stuck page, its web process may go by the stuck page's rule.
  if (row.beside_a_loop) {
    ASSERT_NO_FATAL_FAILURE(stick(s, {"", Whose::ContextPage, Stuck::Loops}));
  } else {
    pages.insert(pages.end(), s.main_page.begin(), s.main_page.end());
    pages.insert(pages.end(), s.context_page.begin(), s.context_page.end());
  }
  ASSERT_TRUE(test::eventually([&] { return last_count(s.first.errors, "page stored: ") >= 1; }))
      << read_file(s.first.errors);
  const std::size_t stored = last_count(s.first.errors, "page stored: ");
  if (road == "restart") {
    ASSERT_NO_FATAL_FAILURE(restart(s.first, [&] { press_in_the_main_page(s, "r"); }));
  } else {
    if (road == "signal")
      kill(s.first.pid, SIGTERM);
    else
      ASSERT_NO_FATAL_FAILURE(press_in_the_main_page(s, "q"));
    EXPECT_EQ(wait_exit(s.first.pid), 0) << log_text();
  }
  expect_they_end_by_themselves(s, pages, road);

  tavrin::test::FakeService service;
  const fs::path again = dir.path / "again.err";
  const pid_t next = launch(service.socket_path(), {}, {}, again,
                            {{"LD_PRELOAD", TAVRIN_ENGINE_LOOP_PRELOAD},
                             {"TAVRIN_TEST_MAIN_PAGE", row.page},
                             {"TAVRIN_TEST_SITE_DIR", TAVRIN_GUI_SITE_DIR}});
  EXPECT_TRUE(test::eventually([&] { return read_file(again).contains("page found: "); }, 30s))
      << read_file(again);
  EXPECT_GE(last_count(again, "page found: "), stored) << read_file(again);

  kill(next, SIGTERM);
  EXPECT_EQ(wait_exit(next), 0) << read_file(again);
}

constexpr AtWorkCase kAtWork[] = {
    {"IdleAtASignal", "healthy_idle.html", "signal"},
    {"IdleAtThePagesQuit", "healthy_idle.html", "pages_quit"},
    {"IdleAtARestart", "healthy_idle.html", "restart"},
    {"BetweenTasksAtASignal", "healthy_between_tasks.html", "signal"},
    {"BetweenTasksAtThePagesQuit", "healthy_between_tasks.html", "pages_quit"},
    {"BetweenTasksAtARestart", "healthy_between_tasks.html", "restart"},
    {"In300MsTasksAtASignal", "healthy_a_300_ms_task.html", "signal"},
    {"In300MsTasksAtThePagesQuit", "healthy_a_300_ms_task.html", "pages_quit"},
    {"In300MsTasksAtARestart", "healthy_a_300_ms_task.html", "restart"},
    {"LayingOutAtASignal", "healthy_laying_out.html", "signal"},
    {"LayingOutAtThePagesQuit", "healthy_laying_out.html", "pages_quit"},
    {"LayingOutAtARestart", "healthy_laying_out.html", "restart"},
    {"StoringMuchBesideALoopingPageAtARestart", "healthy_stores_much.html", "restart", true},
    {"StoringMuchOnASlowDiskAtASignal", "healthy_stores_much.html", "signal", false, "1500"},
    {"StoringMuchOnASlowDiskBesideALoopingPageAtARestart", "healthy_stores_much.html", "restart",
     true, "1500"},
};

INSTANTIATE_TEST_SUITE_P(AtWork, HealthyPageEnds, ::testing::ValuesIn(kAtWork),
                         [](const auto& info) { return std::string(info.param.name); });

// The page's web process stopped at its earliest moment, before it told the
// engine its process ID, and a SIGTERM as soon as the app is set up: the
// quit ends the app with 0 and its line, without the engine's abort on the
// PID it never got, and the stopped process goes with the app. With the
// end's log flush slowed down (a busy machine's disk), the app's main loop
// would have all that while to run into that abort.
class AWebProcessStoppedAsItStarts : public EngineFixture,
                                     public ::testing::WithParamInterface<const char*> {};

TEST_P(AWebProcessStoppedAsItStarts, EndsWithTheAppsQuit) {
  tavrin::test::FakeService service;
  const fs::path errors = dir.path / "stopped.err";
  EnvChanges env{{"LD_PRELOAD", TAVRIN_ENGINE_LOOP_PRELOAD}, {"TAVRIN_TEST_WEB_PROCESS_STOP", "1"}};
  if (std::string(GetParam()) != "0") env["TAVRIN_TEST_SLOW_FLUSH_MS"] = GetParam();
  const pid_t app = launch(service.socket_path(), {}, {}, errors, env);
  std::vector<pid_t> stopped;
  ASSERT_TRUE(test::eventually(
      [&] {
        stopped.clear();
        for (pid_t p : web_processes_now(app))
          if (process_state(p) == 'T') stopped.push_back(p);
        return !stopped.empty() && log_has("desktop shell ready");
      },
      30s, 1ms))
      << log_text();
  const std::vector<pid_t> engine = engine_processes_now(app);
  kill(app, SIGTERM);
  EXPECT_EQ(wait_exit(app), 0) << read_file(errors);
  EXPECT_TRUE(log_has("SIGTERM: saving open work before quitting")) << log_text();
  EXPECT_FALSE(read_file(errors).contains("readPIDFromPeer")) << read_file(errors);
  EXPECT_TRUE(all_gone(engine)) << "left running" << listed(engine);
}

INSTANTIATE_TEST_SUITE_P(Flush, AWebProcessStoppedAsItStarts, ::testing::Values("0", "2500"),
                         [](const auto& info) { return "SlowFlushMs" + std::string(info.param); });

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
