// The real tavrin-desktop under Xvfb against the fake service: where two
// ends meet within milliseconds (a quit signal and a restart the page asks
// for, the session bus closing into a restart, a quit as the page reloads,
// a restart as the page lists what its launch carried, a quit with the
// context window open, a later launch as the instance restarts) the app
// ends by one road: the quit's own lines and status 0, or the restarted
// image running once; never a process ended by a signal's default action,
// never one that runs on after a quit signal, never a second instance
// while the first restarts, and no item on two pages.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>

#include <cstring>
#include <thread>

#include "tests/app/shell/gui/desktop_app.hpp"
#include "tests/app/shell/gui/own_servers.hpp"
#include "tests/app/shell/gui/x_windows.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

constexpr const char* kWatchdog = "the webview did not answer a quit request; quitting anyway";
constexpr const char* kInstanceName = "global.brantel.tavrin.SingleInstance";
// The quit's bound from its signal, and what the end takes beyond it on a
// busy two-core machine (some 0.9 s was seen); a quit that waited out the
// restart's own 3.5 s wait first takes seconds more.
constexpr long long kQuitBoundMs = 3500;
constexpr long long kEndMs = 1500;
// A restart dropped at once by a quit, on a busy two-core machine (up to
// 0.8 s was seen), rather than once its 3.5 s wait is over.
constexpr long long kDroppedAtOnceMs = 1500;
// What the end gives a network process once its image's web processes went.
constexpr long long kNetworkAfterWebMs = 1000;
// Rounds of a row that needs its restart to wait for a stopped page.
constexpr int kRoundsForAWait = 5;

// What a row leaves for the common checks.
struct Met {
  int status = -1;  // how the first launch's process ended (a restart keeps it)
  std::vector<DesktopApp::Launch> instances;  // whose pages' lists count
  std::vector<std::string> items;             // each listed once over them
};

class Meetings;
struct Meeting {
  const char* name;
  Met (*run)(Meetings& t, int ms);
  int ms;
  // Lines the log must hold, and must not.
  std::vector<std::string> said;
  std::vector<std::string> unsaid;
};

// Its name, for the test's name and listing.
void PrintTo(const Meeting& row, std::ostream* out) {
  *out << row.name;
}

class Meetings : public DesktopApp, public ::testing::WithParamInterface<Meeting> {
 public:
  // Of this build's version: the page shows no restart notice, so its
  // console's command field is the first field after its header.
  tavrin::test::FakeService service{
      tavrin::test::FakeService::Options{.version = std::string(kBuildVersion)}};

  // Whether the context window's page of the launch writing to `errors`
  // shows the file at `path` (a path under /ctx/).
  static bool context_shows(const fs::path& errors, const std::string& path) {
    return read_file(errors).find("context file: {\"file_hash\":null,\"file_path\":\"" + path +
                                  "\"") != std::string::npos;
  }
  static bool listed_once(const Launch& l) {
    return times_listed(page_list(l.errors), l.item) == 1;
  }
  // A first launch with a link that its page listed, the restart typed.
  Launch restart_typed(const std::string& tag, const EnvChanges& env = {},
                       const std::string& shell = {}) {
    const fs::path errors = dir.path / (tag + ".err");
    Launch first{launch(service.socket_path(), {"tavrin://channel/" + tag}, {}, errors, env, shell),
                 errors, "tavrin://channel/" + tag + "\""};
    EXPECT_TRUE(test::eventually([&] { return listed_once(first); }, 30s)) << log_text();
    type_restart(first.pid);
    return first;
  }
  // How `first` ended, and which road the restart took.
  Met ended(const Launch& first) {
    Met m;
    m.status = wait_exit(first.pid, 30s);
    m.instances = {first};
    m.items = {first.item};
    const bool restarted = log_has("the app restarts");
    std::printf("%s: ended with %d; %s\n", GetParam().name, m.status,
                log_has("a restart was asked while the app quits") ? "the quit refused the restart"
                : log_has("the restart is dropped")                ? "the quit dropped the restart"
                : log_has("a restart was asked while the app starts")
                    ? "the start refused the restart"
                : !restarted                            ? "no restart came"
                : log_has("came while the app started") ? "the restarted app quit on what was held"
                : log_has("as this launch asked for the instance's name")
                    ? "the bus closed as the restarted app asked for its name"
                : log_has("after a restart of an instance that had one")
                    ? "the restarted app found no bus"
                    : "the restarted app quit once set up");
    return m;
  }

  // The milliseconds of its day (UTC) of `when`, as the log writes times.
  static long long ms_of_the_day(std::chrono::system_clock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    return ms.count() % (24LL * 3600 * 1000);
  }
  // When the log's first line holding `text` was written, in milliseconds
  // of its day (UTC).
  std::optional<long long> logged_at(const std::string& text) const {
    const std::string log = log_text();
    const std::size_t at = log.find(text);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    // "2026-12-30T18:55:36.916005Z ..."
    int h = 0, m = 0, sec = 0, micros = 0;
    if (std::sscanf(log.c_str() + line, "%*4d-%*2d-%*2dT%2d:%2d:%2d.%6d", &h, &m, &sec, &micros) !=
        4)
      return std::nullopt;
    return ((h * 60LL + m) * 60 + sec) * 1000 + micros / 1000;
  }
  // The later launch `start` gives, once the instance has acted on it.
  Launch acted_on(const std::function<Launch()>& start) {
    static constexpr const char* kHanded = "a later launch handed over its arguments";
    const std::size_t handed = times_in(log_text(), kHanded);
    Launch later = start();
    EXPECT_TRUE(test::eventually([&] { return times_in(log_text(), kHanded) > handed; }))
        << log_text();
    return later;
  }
  // A later launch of a link, with a display or without one (from a
  // terminal or a background program).
  Launch later_link(const std::string& tag, bool display, EnvChanges env = {}) {
    const fs::path errors = dir.path / (tag + "-later.err");
    if (!display) {
      env["DISPLAY"] = std::nullopt;
      env["WAYLAND_DISPLAY"] = std::nullopt;
    }
    return {launch(service.socket_path(), {"tavrin://channel/" + tag + "-later"}, {}, errors, env),
            errors, "tavrin://channel/" + tag + "-later\""};
  }
  // A first launch whose page lists a large calendar file a while: a
  // restart it asks meanwhile waits for the page to say it listed it.
  Launch listing_first(const std::string& tag) {
    const std::string link = "tavrin://channel/" + tag;
    const fs::path errors = dir.path / (tag + ".err");
    Launch first{launch(service.socket_path(), {link, large_calendar(tag + ".ics", 30).string()},
                        {}, errors),
                 errors, link + "\""};
    EXPECT_TRUE(test::eventually(
        [&] { return page_loads(errors) >= 1 && log_has("desktop shell ready"); }, 30s));
    return first;
  }
  // A round whose restart did not wait for its stopped page: the restarted
  // app quits, and the next round's log starts empty.
  void end_a_round_whose_restart_went_on(const Launch& first, const std::vector<pid_t>& page) {
    for (pid_t p : page) kill(p, SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return log_has("desktop shell ready", 2); }, 30s))
        << log_text();
    kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_exit(first.pid, 30s), 0) << log_text();
    for (const fs::path& log : log_files())
      fs::rename(log, log.string() + ".before-" + std::to_string(first.pid));
  }
  // The page of `first` asks for a restart, which then waits for the page
  // (stopped, it says nothing more): its stopped processes.
  std::vector<pid_t> restart_waiting_for_the_page(const Launch& first) {
    // Typed and asked by one xdotool: on a busy machine the starts of one
    // per key took seconds, and the page had listed the file by then.
    keys_to(first.pid,
            "xdotool mousemove --window \"$w\" 600 30 key Tab type --args 1 --delay 5 "
            "'plugin:process|restart' key Return");
    EXPECT_TRUE(test::eventually([&] { return log_has("the app restarts"); })) << log_text();
    std::vector<pid_t> page = web_processes_now(first.pid);
    for (pid_t p : page) kill(p, SIGSTOP);
    std::printf("%s: %s\n", GetParam().name,
                log_has("the restart replaces the process")
                    ? "the restart had decided before the page was stopped"
                    : "the restart waits for the stopped page");
    return page;
  }
  // The later launch `later` went to the restarted app: it ended 0 once a
  // page of the first process listed its item (the row's check counts it
  // once over all its pages), and the first process still runs, the one
  // instance, its restart under way; then it ends on SIGTERM. A link made
  // before the ask may be listed by the image before the restart, as the
  // restart's key is still on its way to the page.
  Met handed_to_the_restarted_app(const Launch& first, const Launch& later) {
    const int status = wait_exit(later.pid, 60s);
    EXPECT_EQ(status, 0) << read_file(later.errors);
    EXPECT_EQ(read_file(later.errors).find("no running instance"), std::string::npos)
        << read_file(later.errors);
    EXPECT_TRUE(
        test::eventually([&] { return times_listed(page_list(first.errors), later.item); }, 30s))
        << shown(page_list(first.errors));
    // Looked at again should the look meet the restart's exec, as its
    // thread takes over the process ID; an end leaves it a zombie here.
    EXPECT_TRUE(test::eventually(
        [&] {
          const char state = process_state(first.pid);
          return state != 0 && state != 'Z';
        },
        5s))
        << "the first process ended";
    EXPECT_TRUE(test::eventually([&] { return log_has("the app restarts"); }, 30s)) << log_text();
    kill(first.pid, SIGTERM);
    Met m = ended(first);
    m.items.push_back(later.item);
    return m;
  }

  static Met later_link_after_the_ask(Meetings& t, int ms, bool display) {
    const std::string tag = (display ? "after-" : "nodisplay-after-") + std::to_string(ms);
    Launch first = t.restart_typed(tag);
    EXPECT_TRUE(ask_restart(first.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const Launch later = t.later_link(tag, display);
    return t.handed_to_the_restarted_app(first, later);
  }
  static Met later_link_after(Meetings& t, int ms) { return later_link_after_the_ask(t, ms, true); }
  static Met later_link_after_without_display(Meetings& t, int ms) {
    return later_link_after_the_ask(t, ms, false);
  }
  // A later link `ms` after the ask from an environment without
  // XDG_RUNTIME_DIR: it finds the restart's mark where it looks instead, and
  // waits for the restarted app rather than taking the name meanwhile.
  static Met later_link_without_a_runtime_folder(Meetings& t, int ms) {
    const std::string tag = "no-runtime-" + std::to_string(ms);
    Launch first = t.restart_typed(tag);
    EXPECT_TRUE(ask_restart(first.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const Launch later = t.later_link(tag, true, {{"XDG_RUNTIME_DIR", std::nullopt}});
    return t.handed_to_the_restarted_app(first, later);
  }
  // A restart whose mark could not be written (a folder stands where it
  // goes): a later link `ms` after the ask finds the name still the
  // instance's, held into the restarted image, and goes to that image; it
  // takes no name in the gap and shows no window of its own. One instance
  // runs on, the first process, and the item is on one page.
  static Met later_link_into_an_unmarked_restart(Meetings& t, int ms) {
    const std::string tag = "unmarked-" + std::to_string(ms);
    fs::create_directories(t.dir.path / "run" / (std::string(kInstanceName) + ".restarting") /
                           "in-the-way");
    Launch first = t.restart_typed(tag);
    EXPECT_TRUE(ask_restart(first.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const Launch later = t.later_link(tag, true);
    Met m = t.handed_to_the_restarted_app(first, later);
    m.instances.push_back(later);
    EXPECT_TRUE(t.log_has("may start as an instance of its own")) << t.log_text();
    return m;
  }
  // The image a restart started is held `ms` before its main runs (as one
  // starved of a core is): a later link blind to the restart's mark (a
  // runtime folder of its own, as a sandbox has) and an ordinary one, both
  // made during the hold, go to the restarted app, each listed once on its
  // page; neither takes the name meanwhile nor shows a window of its own.
  static Met later_links_while_the_restarted_image_is_held(Meetings& t, int ms) {
    const std::string tag = "held-" + std::to_string(ms);
    Launch first = t.restart_typed(tag, {{"LD_PRELOAD", TAVRIN_APP_STALL_PRELOAD},
                                         {"TAVRIN_TEST_RESTART_HOLD_MS", std::to_string(ms)}});
    EXPECT_TRUE(ask_restart(first.pid));
    EXPECT_TRUE(
        test::eventually([&] { return t.log_has("the restart replaces the process"); }, 30s))
        << t.log_text();
    const fs::path own_runtime = t.dir.path / ("runtime-of-" + tag);
    fs::create_directories(own_runtime);
    fs::permissions(own_runtime, fs::perms::owner_all);
    const Launch blind =
        t.later_link(tag + "-blind", true, {{"XDG_RUNTIME_DIR", own_runtime.string()}});
    const Launch ordinary = t.later_link(tag, true);
    EXPECT_EQ(wait_exit(blind.pid, 60s), 0) << read_file(blind.errors);
    EXPECT_TRUE(
        test::eventually([&] { return times_listed(page_list(first.errors), blind.item); }, 30s))
        << shown(page_list(first.errors));
    Met m = t.handed_to_the_restarted_app(first, ordinary);
    m.instances.push_back(blind);
    m.instances.push_back(ordinary);
    m.items.push_back(blind.item);
    return m;
  }
  // The context window's page stopped, the main page asks for a restart,
  // whose last round trip then waits for the context page, and quits from
  // its console meanwhile: its Quit is not held back, drops the restart, and
  // the app quits with 0; no restarted image runs.
  static Met quit_while_the_round_trip_waits(Meetings& t, int) {
    Launch first = t.started_instance(t.service, "round-trip-quit");
    const std::vector<pid_t> main_page = web_processes(first.pid);
    EXPECT_EQ(
        wait_exit(t.launch(t.service.socket_path(), {"--context-path", "/ctx/round-trip.txt"})), 0);
    EXPECT_TRUE(test::eventually([&] {
      return context_shows(first.errors, "/ctx/round-trip.txt");
    })) << read_file(first.errors);
    const pid_t context_page = new_web_process(first.pid, main_page);
    EXPECT_NE(context_page, -1);
    kill(context_page, SIGSTOP);
    // The main window raised over the context window and given the focus,
    // the restart typed, then at once the quit: its keys go with the
    // restart's Return from one xdotool, within the round trip's 0.5 s bound,
    // which the starts of one per key outlasted on a busy machine.
    const std::string keys =
        window_of(first.pid, "--all --name '^Tavrin$'") + " && xdotool windowraise \"$w\"" +
        kFocusOnW +
        " && xdotool mousemove --window \"$w\" 600 30 && xdotool key Tab && xdotool type --delay 5 "
        "'plugin:process|restart' && xdotool key Return key ctrl+a type "
        "--args 1 --delay 1 quit_app key Return";
    EXPECT_EQ(std::system(keys.c_str()), 0);
    Met m;
    m.status = wait_exit(first.pid, 30s);
    m.instances = {first};
    m.items = {first.item};
    kill(context_page, SIGKILL);
    EXPECT_FALSE(t.log_has("this launch carried count=", 2)) << "a restarted image ran\n"
                                                             << read_file(first.errors);
    return m;
  }
  static Met later_link_before_the_ask(Meetings& t, int ms, bool display) {
    const std::string tag = (display ? "before-" : "nodisplay-before-") + std::to_string(ms);
    Launch first = t.restart_typed(tag);
    const Launch later = t.later_link(tag, display);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    EXPECT_TRUE(ask_restart(first.pid));
    return t.handed_to_the_restarted_app(first, later);
  }
  static Met later_link_before(Meetings& t, int ms) {
    return later_link_before_the_ask(t, ms, true);
  }
  static Met later_link_before_without_display(Meetings& t, int ms) {
    return later_link_before_the_ask(t, ms, false);
  }
  // A later link `ms` into the restart's wait for the first launch's page.
  static Met later_link_during_the_wait(Meetings& t, int ms) {
    Launch first = t.listing_first("during-wait");
    const std::vector<pid_t> page = t.restart_waiting_for_the_page(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const Launch later = t.later_link("during-wait", false);
    Met m = t.handed_to_the_restarted_app(first, later);
    for (pid_t p : page) kill(p, SIGKILL);
    return m;
  }
  // A later launch's calendar file is being read when the restart is asked.
  static Met later_file_read_as_the_restart_is_asked(Meetings& t, int) {
    Launch first = t.restart_typed("file-read");
    const std::size_t handed = times_in(t.log_text(), "a later launch handed over its arguments");
    const fs::path errors = t.dir.path / "file-read-later.err";
    const Launch later{t.launch(t.service.socket_path(),
                                {t.large_calendar("file-read-later.ics", 30).string()}, {}, errors),
                       errors, "\"file-read-later.ics"};
    EXPECT_TRUE(test::eventually([&] {
      return times_in(t.log_text(), "a later launch handed over its arguments") > handed;
    }));
    EXPECT_TRUE(ask_restart(first.pid));
    return t.handed_to_the_restarted_app(first, later);
  }
  // SIGTERM `ms` into a restart, and a later launch 5 ms after it: the app
  // quits with the quit's line (the restart dropped, or the restarted app
  // quitting on the signal held for it), no process ends by the signal's own
  // action, and the launch is refused and starts as the instance (or a page
  // of the quitting app heard it first).
  static Met sigterm_into_a_restart_with_a_later_launch(Meetings& t, int ms) {
    Launch first = t.restart_typed("term-later-" + std::to_string(ms));
    EXPECT_TRUE(ask_restart(first.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kill(first.pid, SIGTERM);
    std::this_thread::sleep_for(5ms);
    const Launch later = t.later_link("term-later-" + std::to_string(ms), true);
    Met m = t.ended(first);
    int raw = 0;
    bool ended_first = false;
    EXPECT_TRUE(test::eventually(
        [&] {
          ended_first = waitpid(later.pid, &raw, WNOHANG) == later.pid;
          return ended_first || listed_once(later);
        },
        30s))
        << read_file(later.errors);
    if (!ended_first) {
      kill(later.pid, SIGTERM);
      EXPECT_EQ(wait_exit(later.pid), 0);
      m.instances.push_back(later);
    } else {
      EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw << read_file(later.errors);
    }
    m.items.push_back(later.item);
    std::printf("  the later launch %s\n",
                ended_first ? "was heard by a page of the quitting app" : "became the instance");
    return m;
  }
  // SIGTERM `ms` into the restart's wait for the first launch's page: the
  // restart is dropped and the app quits at once, within the quit's own
  // bound, rather than after the wait and a new image's start.
  static Met sigterm_during_the_wait(Meetings& t, int ms) {
    // On a busy machine the page may list the file before the typed ask
    // reaches it: that restart waits for nothing, and the round starts over.
    Launch first;
    std::vector<pid_t> page;
    for (int round = 1;; ++round) {
      first = t.listing_first("term-during-wait-" + std::to_string(round));
      page = t.restart_waiting_for_the_page(first);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      if (round == kRoundsForAWait || !t.log_has("the restart replaces the process")) break;
      t.end_a_round_whose_restart_went_on(first, page);
    }
    const auto signalled = std::chrono::steady_clock::now();
    const long long sent_at = ms_of_the_day(std::chrono::system_clock::now());
    kill(first.pid, SIGTERM);
    Met m = t.ended(first);
    const long long took = ms_since(signalled);
    for (pid_t p : page) kill(p, SIGKILL);
    // Dropped at once, not once the wait is over, and the quit keeps its own
    // bound from the signal.
    const auto dropped = t.logged_at("the restart is dropped");
    EXPECT_TRUE(dropped) << t.log_text();
    if (dropped)
      EXPECT_LT(*dropped - sent_at, kDroppedAtOnceMs)
          << "the restart was dropped only after its wait";
    // Its page stopped, the end kills its web process at once and gives the
    // network process its own second after it.
    EXPECT_LE(took, kQuitBoundMs + kNetworkAfterWebMs + kEndMs) << "the quit waited past its bound";
    EXPECT_FALSE(t.log_has("this launch carried count=", 2)) << "a restarted image ran";
    std::printf("  dropped %lld ms and ended %lld ms after the signal\n",
                dropped ? *dropped - sent_at : -1, took);
    m.items.clear();  // the calendar file may be on no page
    return m;
  }

  static Met sigterm_after_restart(Meetings& t, int ms) {
    Launch first = t.restart_typed("term-after-" + std::to_string(ms));
    EXPECT_TRUE(ask_restart(first.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kill(first.pid, SIGTERM);
    return t.ended(first);
  }
  // The thread that takes quit signals stalls right after it took one (as
  // a preemption there would), and a SIGTERM comes `ms` after the restart
  // was asked, or (-1) once the restart replaces the process, its exec held
  // a while: the app quits all the same, through the old image's quit or
  // held pending for the new image.
  static Met sigterm_into_a_restart_with_a_stalled_taker(Meetings& t, int ms) {
    Launch first = t.restart_typed("term-stalled-" + std::to_string(ms),
                                   {{"LD_PRELOAD", TAVRIN_APP_STALL_PRELOAD},
                                    {"TAVRIN_TEST_QUIT_TAKE_STALL_MS", "1000"},
                                    {"TAVRIN_TEST_EXEC_HOLD_MS", "500"}});
    EXPECT_TRUE(ask_restart(first.pid));
    if (ms < 0)
      EXPECT_TRUE(
          test::eventually([&] { return t.log_has("the restart replaces the process"); }, 30s, 1ms))
          << t.log_text();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kill(first.pid, SIGTERM);
    return t.ended(first);
  }
  // A thread other than the main one that would pass a quit signal on to
  // the process with `kill` waits `ms` first, as a preemption there would,
  // and a SIGTERM comes once the restart replaces the process, before its
  // exec (held half a second, as a slow end of the image would hold it):
  // the restarted app quits on it (no thread passes one on, nor ends the
  // app by its default action: each is born with them blocked, and the one
  // that takes them reads them off the process).
  static Met sigterm_after_the_decision_with_a_late_pass_on(Meetings& t, int ms) {
    Launch first = t.restart_typed("late-pass-on-" + std::to_string(ms),
                                   {{"LD_PRELOAD", TAVRIN_APP_STALL_PRELOAD},
                                    {"TAVRIN_TEST_PASS_ON_HOLD_MS", std::to_string(ms)},
                                    {"TAVRIN_TEST_THREAD_LIST_HOLD_MS", "500"}});
    EXPECT_TRUE(ask_restart(first.pid));
    EXPECT_TRUE(
        test::eventually([&] { return t.log_has("the restart replaces the process"); }, 30s, 1ms))
        << t.log_text();
    kill(first.pid, SIGTERM);
    return t.ended(first);
  }
  // The thread of `pid` named `name`, or 0.
  static pid_t thread_named(pid_t pid, const std::string& name) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string its;
      if (std::getline(comm, its) && its == name)
        return pid_t(std::stol(task.path().filename().string()));
    }
    return 0;
  }
  // A SIGTERM to one thread of the app alone (GLib's "gmain"), as
  // pthread_kill or a library's raise sends it: the app quits on it.
  static Met sigterm_to_one_thread(Meetings& t, int) {
    Launch first = t.started_instance(t.service, "one-thread");
    const pid_t thread = thread_named(first.pid, "gmain");
    EXPECT_NE(thread, 0);
    EXPECT_EQ(::syscall(SYS_tgkill, first.pid, thread, SIGTERM), 0);
    return t.ended(first);
  }
  // The same once the restart replaces the process, while the image before
  // lists its threads right before its exec (held there `ms`, as a starved
  // main thread would be): the thread goes at the exec, the signal does
  // not, and the restarted app quits on it.
  static Met sigterm_to_one_thread_after_the_decision(Meetings& t, int ms) {
    Launch first = t.restart_typed("one-thread-" + std::to_string(ms),
                                   {{"LD_PRELOAD", TAVRIN_APP_STALL_PRELOAD},
                                    {"TAVRIN_TEST_THREAD_LIST_HOLD_MS", std::to_string(ms)}});
    const pid_t thread = thread_named(first.pid, "gmain");
    EXPECT_NE(thread, 0);
    EXPECT_TRUE(ask_restart(first.pid));
    EXPECT_TRUE(
        test::eventually([&] { return t.log_has("the restart replaces the process"); }, 30s, 1ms))
        << t.log_text();
    EXPECT_EQ(::syscall(SYS_tgkill, first.pid, thread, SIGTERM), 0);
    return t.ended(first);
  }
  static Met restart_after_sigterm(Meetings& t, int ms) {
    Launch first = t.restart_typed("restart-after-" + std::to_string(ms));
    kill(first.pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    (void)ask_restart(first.pid);  // its window may have gone already
    return t.ended(first);
  }
  static Met bus_closed_into_restart(Meetings& t, int ms) {
    OwnServer bus = own_session_bus();
    Launch first =
        t.restart_typed("bus-" + std::to_string(ms), {{"DBUS_SESSION_BUS_ADDRESS", bus.address}});
    EXPECT_TRUE(ask_restart(first.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    bus.end();
    return t.ended(first);
  }
  // The session bus closes just as the restarted image asks for the
  // instance's name again: it ends as the session's end does, with 0 and
  // its line.
  static Met bus_closed_as_the_name_is_asked_again(Meetings& t, int) {
    BusClosingAsTheNameIsAskedAgain bus(t.dir.path / "closing-bus");
    EXPECT_TRUE(bus.ok());
    Launch first =
        t.restart_typed("bus-as-the-name", {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    EXPECT_TRUE(ask_restart(first.pid));
    return t.ended(first);
  }
  // Started with SIGINT ignored (a shell's background job), the app gets
  // one `ms` into a restart: the restarted app runs on, until a SIGTERM.
  static Met ignored_sigint_into_restart(Meetings& t, int ms) {
    Launch first =
        t.restart_typed("ignored-" + std::to_string(ms), {}, "trap '' INT; exec \"$0\" \"$@\"");
    const std::size_t loads = page_loads(first.errors);
    EXPECT_TRUE(ask_restart(first.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kill(first.pid, SIGINT);
    EXPECT_TRUE(test::eventually(
        [&] { return page_loads(first.errors) > loads && t.log_has("desktop shell ready", 2); },
        30s))
        << t.log_text();
    // Set up, it runs on: a SIGINT it took would have quit it by now, and
    // said so first.
    EXPECT_FALSE(t.log_has("SIGINT")) << t.log_text();
    kill(first.pid, SIGTERM);
    return t.ended(first);
  }
  // The main window's page stopped, a later link for it while the context
  // window's page listens: the context page gets no copy before the main
  // page has heard the link, so the launch's words (no page shows it) are
  // true; once the main page answers again, it and the copy follow.
  static Met a_copy_while_the_main_page_is_stuck(Meetings& t, int) {
    Launch first = t.started_instance(t.service, "stuck-main");
    const std::vector<pid_t> main_page = web_processes(first.pid);
    EXPECT_EQ(wait_exit(t.launch(t.service.socket_path(), {"--context-path", "/ctx/stuck.txt"})),
              0);
    EXPECT_TRUE(test::eventually([&] { return context_shows(first.errors, "/ctx/stuck.txt"); }))
        << read_file(first.errors);
    for (pid_t p : main_page) kill(p, SIGSTOP);
    Launch later = t.launch_with(t.service.socket_path(), "tavrin://channel/stuck-later",
                                 "tavrin://channel/stuck-later\"");
    const int status = wait_exit(later.pid, 60s);
    EXPECT_EQ(status, 1) << read_file(later.errors);
    EXPECT_NE(read_file(later.errors).find("does not respond"), std::string::npos)
        << read_file(later.errors);
    EXPECT_EQ(times_listed(page_list(first.errors), later.item), 0u)
        << "a page showed what its launch was told no page shows:\n"
        << shown(page_list(first.errors));
    for (pid_t p : main_page) kill(p, SIGCONT);
    // Its own page, and the copy on the context page.
    EXPECT_TRUE(test::eventually(
        [&] { return times_listed(page_list(first.errors), later.item) == 2; }, 30s))
        << shown(page_list(first.errors));
    kill(first.pid, SIGTERM);
    Met m;
    m.status = wait_exit(first.pid);
    m.instances = {first};
    m.items = {first.item};
    return m;
  }
  // The main page stopped, a later link sent to it, and SIGTERM 2 s later:
  // the launch's page bound passes as the app quits, which no page of it
  // will outlast, so the launch is not told its item is kept but refused as
  // the app ends, and starts as the instance, which shows its item.
  static Met a_later_link_for_a_stopped_page_as_the_app_quits(Meetings& t, int ms) {
    Launch first = t.started_instance(t.service, "stopped-quits");
    const std::vector<pid_t> main_page = web_processes(first.pid);
    for (pid_t p : main_page) kill(p, SIGSTOP);
    Launch later = t.acted_on([&] {
      return t.launch_with(t.service.socket_path(), "tavrin://channel/stopped-quits-later",
                           "tavrin://channel/stopped-quits-later\"");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kill(first.pid, SIGTERM);
    Met m;
    m.status = wait_exit(first.pid);
    m.instances = {first, later};
    m.items = {first.item, later.item};
    for (pid_t p : main_page) kill(p, SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return listed_once(later); }, 30s))
        << read_file(later.errors);
    EXPECT_EQ(read_file(later.errors).find("it is kept"), std::string::npos)
        << read_file(later.errors);
    kill(later.pid, SIGTERM);
    EXPECT_EQ(wait_exit(later.pid), 0) << read_file(later.errors);
    return m;
  }
  // The page's own reload (its menu's) and SIGTERM within a millisecond.
  static Met sigterm_as_the_page_reloads(Meetings& t, int) {
    Launch first = t.started_instance(t.service, "reloads");
    open_the_menu(first.pid);
    choose_reload();
    kill(first.pid, SIGTERM);
    return t.ended(first);
  }
  // The restart asked as the page takes and lists what its launch carried
  // (a link, and a large calendar file whose take takes a while), `ms`
  // after it was typed as the page loaded: once the restarted page has listed what its
  // command line carried, each item stands on one page, whichever page had
  // it.
  static Met restart_as_the_page_lists(Meetings& t, int ms) {
    const std::string link = "tavrin://channel/listing";
    const fs::path errors = t.dir.path / ("listing-" + std::to_string(ms) + ".err");
    Launch first{t.launch(t.service.socket_path(),
                          {link, t.large_calendar("listing.ics", 30).string()}, {}, errors),
                 errors, link + "\""};
    // Set up, so that the restart is not refused as the app starts; the
    // page lists the large file for a while yet.
    EXPECT_TRUE(test::eventually(
        [&] { return page_loads(errors) >= 1 && t.log_has("desktop shell ready"); }, 30s));
    type_restart(first.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    EXPECT_TRUE(ask_restart(first.pid));
    // What the restarted image carried, in its own words.
    std::string carried;
    EXPECT_TRUE(test::eventually(
        [&] {
          const std::string log = t.log_text();
          const std::size_t second =
              log.find("this launch carried count=", log.find("the app restarts"));
          if (second == std::string::npos) return false;
          carried = log.substr(second, log.find('\n', second) - second);
          return true;
        },
        30s))
        << t.log_text();
    const std::pair<const char*, std::string> items[] = {{"channel link", first.item},
                                                         {"calendar file", "\"listing.ics"}};
    EXPECT_TRUE(test::eventually(
        [&] {
          const auto pages = page_lists(errors);
          if (pages.size() < 2) return false;
          for (const auto& [kind, item] : items)
            if (carried.find(kind) != std::string::npos && times_listed(pages.back(), item) == 0)
              return false;
          return true;
        },
        30s))
        << carried << "\n"
        << shown(page_list(errors));
    kill(first.pid, SIGTERM);
    Met m = t.ended(first);
    m.items = {items[0].second, items[1].second};
    const auto pages = page_lists(errors);
    std::printf("  the first page listed %zu of the launch's 2 items; %s\n",
                pages.empty() ? std::size_t(0)
                              : times_listed(pages.front(), items[0].second) +
                                    times_listed(pages.front(), items[1].second),
                carried.c_str());
    return m;
  }
  // The context window open, a later launch hands over a calendar file and
  // the instance is told to quit while it is read: refused, the launch shows
  // it as the instance and no page of the quitting one lists it; or a page
  // of the quitting one had it first, and the launch ended 0.
  static Met quit_with_the_context_open(Meetings& t, int ms) {
    const std::string tag = "context-open-" + std::to_string(ms);
    Launch first = t.started_instance(t.service, tag);
    EXPECT_EQ(wait_exit(t.launch(t.service.socket_path(), {"--context-path", "/ctx/open.txt"})), 0);
    EXPECT_TRUE(test::eventually([&] { return context_shows(first.errors, "/ctx/open.txt"); }))
        << read_file(first.errors);
    const fs::path big = t.large_calendar(tag + ".ics", 30);
    Launch file = t.acted_on(
        [&] { return t.launch_with(t.service.socket_path(), big.string(), "\"" + tag + ".ics"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kill(first.pid, SIGTERM);
    Met m;
    m.status = wait_exit(first.pid);
    m.instances = {first};
    int raw = 0;
    EXPECT_TRUE(test::eventually(
        [&] { return waitpid(file.pid, &raw, WNOHANG) == file.pid || listed_once(file); }, 30s))
        << read_file(file.errors);
    if (listed_once(file)) {
      EXPECT_EQ(times_listed(page_list(first.errors), file.item), 0u)
          << "refused, yet listed by the quitting instance:\n"
          << shown(page_list(first.errors));
      kill(file.pid, SIGTERM);
      EXPECT_EQ(wait_exit(file.pid), 0);
      m.instances.push_back(file);
      m.items = {file.item};
    } else {
      EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), 0);
      EXPECT_GT(times_listed(page_list(first.errors), file.item), 0u);
    }
    std::printf("%s: the file %s\n", GetParam().name,
                m.items.empty() ? "reached the quitting instance's page"
                                : "was refused and shown by its own launch");
    return m;
  }
  // A context launch waits on the context window's stopped page when the
  // instance is told to quit, and the window is closed while the quit waits
  // for the stopped main page: the launch is refused, not failed, and shows
  // its file as the instance.
  static Met context_closed_during_the_quit(Meetings& t, int) {
    Launch first = t.started_instance(t.service, "context-closed");
    const std::vector<pid_t> main_page = web_processes(first.pid);
    EXPECT_EQ(wait_exit(t.launch(t.service.socket_path(), {"--context-path", "/ctx/a.txt"})), 0);
    const pid_t context_page = new_web_process(first.pid, main_page);
    EXPECT_NE(context_page, -1);
    kill(context_page, SIGSTOP);
    const std::size_t handed = times_in(t.log_text(), "a later launch handed over its arguments");
    const fs::path errors = t.dir.path / "context-b.err";
    Launch b{t.launch(t.service.socket_path(), {"--context-path", "/ctx/b.txt"}, {}, errors),
             errors, ""};
    EXPECT_TRUE(test::eventually([&] {
      return times_in(t.log_text(), "a later launch handed over its arguments") > handed;
    }));
    for (pid_t p : main_page) kill(p, SIGSTOP);
    kill(first.pid, SIGTERM);
    EXPECT_TRUE(test::eventually([&] { return t.log_has("SIGTERM: saving open work"); }));
    EXPECT_TRUE(close_window_titled("Tavrin - Add Context"));
    Met m;
    m.status = wait_exit(first.pid);
    m.instances = {first};
    for (pid_t p : main_page) kill(p, SIGKILL);
    kill(context_page, SIGKILL);
    // Refused, it becomes the instance and shows its file.
    int raw = 0;
    EXPECT_TRUE(test::eventually(
        [&] {
          return waitpid(b.pid, &raw, WNOHANG) == b.pid || context_shows(errors, "/ctx/b.txt");
        },
        30s));
    EXPECT_EQ(read_file(errors).find("the context window closed before its page showed"),
              std::string::npos)
        << read_file(errors);
    if (kill(b.pid, 0) == 0 && waitpid(b.pid, &raw, WNOHANG) == 0) {
      kill(b.pid, SIGTERM);
      EXPECT_EQ(wait_exit(b.pid), 0);
    } else {
      ADD_FAILURE() << "the context launch ended instead of showing its file: "
                    << read_file(errors);
    }
    return m;
  }
};

const std::vector<std::string> kQuitSaid = {"SIGTERM: saving open work before quitting"};
const std::vector<std::string> kNoWatchdog = {kWatchdog};
const std::vector<std::string> kIgnoredUnsaid = {kWatchdog, "SIGINT"};
const std::vector<std::string> kBusSaid = {"the session bus closed"};
const std::vector<std::string> kBusUnsaid = {kWatchdog, "runs on its own"};

const std::vector<std::string> kHandedSaid = {"the app restarts"};
const std::vector<std::string> kHandedUnsaid = {kWatchdog, "runs on its own"};
const std::vector<std::string> kWaitedUnsaid = {kWatchdog, "runs on its own", "took its name back"};
const std::vector<std::string> kRoundTripQuitSaid = {
    "a quit was asked while the app restarts: it quits instead of restarting",
    "the restart is dropped: the app quits, as was asked while it restarted"};

const Meeting kMeetings[] = {
    {"ALaterLinkAtOnceAfterARestartIsAsked", Meetings::later_link_after, 0, kHandedSaid,
     kHandedUnsaid},
    {"ALaterLink20MsAfterARestartIsAsked", Meetings::later_link_after, 20, kHandedSaid,
     kHandedUnsaid},
    {"ALaterLinkWithoutADisplayAtOnceAfterARestartIsAsked",
     Meetings::later_link_after_without_display, 0, kHandedSaid, kHandedUnsaid},
    {"ALaterLinkWithoutADisplay10MsAfterARestartIsAsked",
     Meetings::later_link_after_without_display, 10, kHandedSaid, kHandedUnsaid},
    {"ALaterLink20MsBeforeARestartIsAsked", Meetings::later_link_before, 20, kHandedSaid,
     kHandedUnsaid},
    {"ALaterLink80MsBeforeARestartIsAsked", Meetings::later_link_before, 80, kHandedSaid,
     kHandedUnsaid},
    {"ALaterLinkWithoutADisplay40MsBeforeARestartIsAsked",
     Meetings::later_link_before_without_display, 40, kHandedSaid, kHandedUnsaid},
    {"ALaterLinkWhileTheRestartWaitsForThePage", Meetings::later_link_during_the_wait, 100,
     kHandedSaid, kHandedUnsaid},
    {"ALaterLinkWithoutARuntimeFolder10MsAfterARestartIsAsked",
     Meetings::later_link_without_a_runtime_folder, 10, kHandedSaid, kWaitedUnsaid},
    {"ALaterLinkAtOnceIntoARestartWhoseMarkCouldNotBeWritten",
     Meetings::later_link_into_an_unmarked_restart, 0, kHandedSaid, kWaitedUnsaid},
    {"ALaterLink10MsIntoARestartWhoseMarkCouldNotBeWritten",
     Meetings::later_link_into_an_unmarked_restart, 10, kHandedSaid, kWaitedUnsaid},
    {"LaterLinksBlindToTheMarkAndNotWhileTheRestartedImageIsHeld300Ms",
     Meetings::later_links_while_the_restarted_image_is_held, 300, kHandedSaid, kWaitedUnsaid},
    {"LaterLinksBlindToTheMarkAndNotWhileTheRestartedImageIsHeld2S",
     Meetings::later_links_while_the_restarted_image_is_held, 2000, kHandedSaid, kWaitedUnsaid},
    {"LaterLinksBlindToTheMarkAndNotWhileTheRestartedImageIsHeld5S",
     Meetings::later_links_while_the_restarted_image_is_held, 5000, kHandedSaid, kWaitedUnsaid},
    {"AQuitFromTheMainPageWhileTheRestartsRoundTripWaitsForTheContextPage",
     Meetings::quit_while_the_round_trip_waits, 0, kRoundTripQuitSaid, kNoWatchdog},
    {"ALaterCalendarFileBeingReadAsARestartIsAsked",
     Meetings::later_file_read_as_the_restart_is_asked, 0, kHandedSaid, kHandedUnsaid},
    {"ASigterm10MsIntoARestartWithALaterLaunch5MsAfter",
     Meetings::sigterm_into_a_restart_with_a_later_launch, 10, kQuitSaid, kNoWatchdog},
    {"ASigtermWhileTheRestartWaitsForThePage",
     Meetings::sigterm_during_the_wait,
     100,
     kQuitSaid,
     {}},
    {"ASigtermAtOnceAfterARestartIsAskedWhileTheSignalsThreadStalls",
     Meetings::sigterm_into_a_restart_with_a_stalled_taker, 0, kQuitSaid, kNoWatchdog},
    {"ASigterm5MsAfterARestartIsAskedWhileTheSignalsThreadStalls",
     Meetings::sigterm_into_a_restart_with_a_stalled_taker, 5, kQuitSaid, kNoWatchdog},
    {"ASigtermAsTheRestartReplacesTheProcessWhileTheSignalsThreadStalls",
     Meetings::sigterm_into_a_restart_with_a_stalled_taker, -1, kQuitSaid, kNoWatchdog},
    {"ASigtermAtOnceAfterARestartIsAsked", Meetings::sigterm_after_restart, 0, kQuitSaid,
     kNoWatchdog},
    {"ASigterm5MsAfterARestartIsAsked", Meetings::sigterm_after_restart, 5, kQuitSaid, kNoWatchdog},
    {"ASigterm20MsAfterARestartIsAsked", Meetings::sigterm_after_restart, 20, kQuitSaid,
     kNoWatchdog},
    {"ASigterm60MsAfterARestartIsAsked", Meetings::sigterm_after_restart, 60, kQuitSaid,
     kNoWatchdog},
    {"ASigterm150MsAfterARestartIsAsked", Meetings::sigterm_after_restart, 150, kQuitSaid,
     kNoWatchdog},
    {"ASigtermAsTheRestartReplacesTheProcessWhileAPassedOnKillIsLate",
     Meetings::sigterm_after_the_decision_with_a_late_pass_on, 300, kQuitSaid, kNoWatchdog},
    {"ASigtermToOneThreadAlone", Meetings::sigterm_to_one_thread, 0, kQuitSaid, kNoWatchdog},
    {"ASigtermToOneThreadAloneAsTheRestartReplacesTheProcess",
     Meetings::sigterm_to_one_thread_after_the_decision, 1000, kQuitSaid, kNoWatchdog},
    {"ARestartAskedAtOnceAfterASigterm", Meetings::restart_after_sigterm, 0, kQuitSaid,
     kNoWatchdog},
    {"ARestartAsked1MsAfterASigterm", Meetings::restart_after_sigterm, 1, kQuitSaid, kNoWatchdog},
    {"TheBusClosedAtOnceIntoARestart", Meetings::bus_closed_into_restart, 0, kBusSaid, kBusUnsaid},
    {"TheBusClosed40MsIntoARestart", Meetings::bus_closed_into_restart, 40, kBusSaid, kBusUnsaid},
    {"TheBusClosed150MsIntoARestart", Meetings::bus_closed_into_restart, 150, kBusSaid, kBusUnsaid},
    {"TheBusClosedAsTheRestartedImageAsksForItsName",
     Meetings::bus_closed_as_the_name_is_asked_again, 0, kBusSaid, kBusUnsaid},
    {"ASigtermAsThePageReloads", Meetings::sigterm_as_the_page_reloads, 0, kQuitSaid, kNoWatchdog},
    {"ASigterm2sAfterALaterLinkForAStoppedPage",
     Meetings::a_later_link_for_a_stopped_page_as_the_app_quits,
     2000,
     kQuitSaid,
     {}},
    {"AnIgnoredSigint10MsIntoARestart", Meetings::ignored_sigint_into_restart, 10, kQuitSaid,
     kIgnoredUnsaid},
    {"AnIgnoredSigint50MsIntoARestart", Meetings::ignored_sigint_into_restart, 50, kQuitSaid,
     kIgnoredUnsaid},
    {"AnIgnoredSigint100MsIntoARestart", Meetings::ignored_sigint_into_restart, 100, kQuitSaid,
     kIgnoredUnsaid},
    {"ALaterLinkWhileTheMainPageIsStuckAndTheContextPageListens",
     Meetings::a_copy_while_the_main_page_is_stuck, 0, kQuitSaid, kNoWatchdog},
    {"ARestartAsThePageListsItsLaunchsItems",
     Meetings::restart_as_the_page_lists,
     0,
     {},
     kNoWatchdog},
    {"ARestart100MsIntoThePagesListing", Meetings::restart_as_the_page_lists, 100, {}, kNoWatchdog},
    {"ARestart250MsIntoThePagesListing", Meetings::restart_as_the_page_lists, 250, {}, kNoWatchdog},
    {"ARestart500MsIntoThePagesListing", Meetings::restart_as_the_page_lists, 500, {}, kNoWatchdog},
    {"AQuitWithTheContextWindowOpenAtOnceAfterAHandOver", Meetings::quit_with_the_context_open, 0,
     kQuitSaid, kNoWatchdog},
    {"AQuitWithTheContextWindowOpen10MsAfterAHandOver", Meetings::quit_with_the_context_open, 10,
     kQuitSaid, kNoWatchdog},
    {"TheContextWindowClosedDuringTheQuitsWait",
     Meetings::context_closed_during_the_quit,
     0,
     kQuitSaid,
     {}},
};

TEST_P(Meetings, EndByOneRoad) {
  const Meeting& row = GetParam();
  const Met m = row.run(*this, row.ms);
  EXPECT_EQ(m.status, 0) << log_text();
  const std::vector<Listed> all = lists_of(m.instances);
  for (const std::string& item : m.items)
    EXPECT_EQ(times_listed(all, item), 1u) << item << " listed by pages:\n" << shown(all);
  for (const std::string& line : row.said) EXPECT_TRUE(log_has(line)) << line << "\n" << log_text();
  for (const std::string& line : row.unsaid)
    EXPECT_FALSE(log_has(line)) << line << "\n" << log_text();
}

INSTANTIATE_TEST_SUITE_P(WhereTwoEndsMeet, Meetings, ::testing::ValuesIn(kMeetings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
