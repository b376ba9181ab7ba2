// The real tavrin-desktop under Xvfb against the fake service: what the main
// and the context window's pages do when their web process ends before they
// first load, stops answering or ends again and again, and what launches
// get meanwhile; a quit right after a hand-over; SIGINT and SIGHUP.
#include <random>

#include "tests/app/shell/gui/desktop_app.hpp"
#include "tests/app/shell/gui/own_servers.hpp"
#include "tests/app/shell/gui/x_windows.hpp"
#include "tests/support/own_xvfb.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHangsWords =
    "the main window's page does not respond, so no page shows what this launch carried";
constexpr std::string_view kGivenUpWords =
    "the main window's page stopped several times in a row just after loading";

// Whether a client has connected to the X server of `display` (":<n>"),
// accepted or not: a socket bound to none of its names but for the one a
// connection in its queue carries, not its listener's.
bool connected_to(const std::string& display) {
  const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
  std::ifstream in("/proc/net/unix");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, name;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
    if ((name == path || name == "@" + path) && flags != "00010000") return true;
  }
  return false;
}

// The first web process ended before its page loaded: the window loads its
// page again, which lists what the launch carried. It is ended once it runs
// its own threads, past its start-up with the engine (the engine aborts on
// one that ends before it told its process ID), and before the page loads.
TEST_F(DesktopApp, AFirstWebProcessEndedBeforeItsPageLoadedIsLoadedAgain) {
  tavrin::test::FakeService service;
  int before_load = 0, listed = 0, rounds = 0;
  for (int delay_ms : {0, 5, 10, 20}) {
    SCOPED_TRACE("killed " + std::to_string(delay_ms) + " ms after it ran its threads");
    ++rounds;
    const std::string link = "tavrin://channel/first-load-" + std::to_string(delay_ms);
    Launch first = launch_with(service.socket_path(), link, link + "\"");
    const std::vector<pid_t> page = web_processes(first.pid);
    ASSERT_FALSE(page.empty());
    ASSERT_TRUE(test::eventually([&] { return threads_of(page.front()) >= 20; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    before_load += page_loads(first.errors) == 0;
    for (pid_t p : page) kill(p, SIGKILL);
    const bool loaded =
        test::eventually([&] { return times_listed(page_list(first.errors), first.item) == 1; },
                         std::chrono::seconds(30));
    listed += loaded;
    EXPECT_TRUE(loaded) << shown(page_list(first.errors)) << log_text();
    kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_exit(first.pid), 0);
  }
  std::printf(
      "first web process killed: %d of %d rounds before its page loaded, %d listed the "
      "launch's link\n",
      before_load, rounds, listed);
}

// A page whose web process stops answering after it listened: launches
// that wait on it end with 1 and say why within seconds, a link's as a
// calendar file's (no grace answers for it); what they carried is kept, and
// the page lists it once it answers again.
TEST_F(DesktopApp, APageThatStopsAnsweringHasTheLaunchesWaitingOnItToldSo) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "stops-answering");
  const std::vector<pid_t> page = freeze_page(first.pid);
  ASSERT_FALSE(page.empty());
  const auto asked = Clock::now();
  std::vector<Launch> later = {launch_item(service.socket_path(), "while-stuck", 0),
                               launch_item(service.socket_path(), "while-stuck", 1)};
  std::map<pid_t, int> statuses;
  ASSERT_TRUE(await_ended(later, 0, statuses, std::chrono::seconds(30))) << log_text();
  const long long took = ms_since(asked);
  for (const Launch& l : later) {
    EXPECT_EQ(statuses[l.pid], 1) << l.item;
    EXPECT_NE(read_file(l.errors).find(kHangsWords), std::string::npos) << read_file(l.errors);
  }
  EXPECT_LT(took, 15'000);
  EXPECT_TRUE(log_has("the page of window main does not respond: ")) << log_text();
  std::printf("launches waiting on a page that stopped answering ended after %lld ms\n", took);
  for (pid_t p : page) kill(p, SIGCONT);
  EXPECT_TRUE(test::eventually(
      [&] {
        const std::vector<Listed> list = page_list(first.errors);
        return times_listed(list, later[0].item) == 1 && times_listed(list, later[1].item) == 1;
      },
      std::chrono::seconds(30)))
      << shown(page_list(first.errors)) << log_text();
  EXPECT_TRUE(test::eventually([&] { return log_has("the page of window main responds again"); }));
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// What the app process has of its own (anonymous memory), in KiB.
long anonymous_kib(pid_t pid) {
  return proc_number(pid, "smaps_rollup", "Anonymous:");
}

// Large calendar files heard by a live page, one after the other, and many
// small events after them: the app's own memory comes back to where it was.
TEST_F(DesktopApp, WhatAPageHeardLeavesTheAppsMemoryWhereItWas) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "memory");
  const fs::path big = large_calendar("big-0.ics", 31);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = anonymous_kib(first.pid);
  for (int i = 0; i < 6; ++i) {
    const fs::path file = dir.path / "files" / ("big-" + std::to_string(i) + ".ics");
    if (i > 0) fs::create_hard_link(big, file);
    Launch l =
        launch_with(service.socket_path(), file.string(), "\"big-" + std::to_string(i) + ".ics");
    EXPECT_EQ(wait_exit(l.pid, std::chrono::seconds(60)), 0) << read_file(l.errors);
    EXPECT_TRUE(test::eventually([&] {
      return times_listed(page_list(first.errors), l.item) == 1;
    })) << shown(page_list(first.errors));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after_large = anonymous_kib(first.pid);
  for (int i = 0; i < 10'000; ++i) service.push_event("tick", "{\"n\":" + std::to_string(i) + "}");
  EXPECT_TRUE(test::eventually(
      [&] { return read_file(first.errors).find(R"(\"n\":9999)") != std::string::npos; },
      std::chrono::seconds(120)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after_small = anonymous_kib(first.pid);
  std::printf(
      "the app's own memory: %ld MiB before, %ld MiB after six 31 MiB calendar files, %ld "
      "MiB after 10,000 small events\n",
      before >> 10, after_large >> 10, after_small >> 10);
  EXPECT_LT(after_large, before + (24L << 10));
  EXPECT_LT(after_small, after_large + (8L << 10));
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// A large calendar file raises the allocator's threshold for blocks of its
// own; a smaller one after it is made of blocks below that, which the app
// gives back once its page has heard it.
TEST_F(DesktopApp, ASmallerCalendarFileAfterALargeOneLeavesTheAppsMemoryWhereItWas) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "memory-smaller");
  const fs::path large = large_calendar("large.ics", 31);
  const fs::path smaller = large_calendar("smaller.ics", 10);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = anonymous_kib(first.pid);
  for (const fs::path& file : {large, smaller}) {
    Launch l = launch_with(service.socket_path(), file.string(), "\"" + file.filename().string());
    EXPECT_EQ(wait_exit(l.pid, std::chrono::seconds(60)), 0) << read_file(l.errors);
    EXPECT_TRUE(test::eventually([&] {
      return times_listed(page_list(first.errors), l.item) == 1;
    })) << shown(page_list(first.errors));
  }
  long after = 0;
  EXPECT_TRUE(test::eventually([&] {
    after = anonymous_kib(first.pid);
    return after < before + (8L << 10);
  })) << "the app's own memory: "
      << (before >> 10) << " MiB before, " << (after >> 10)
      << " MiB after a 31 MiB and a 10 MiB calendar file";
  std::printf("the app's own memory: %ld MiB before, %ld MiB after a 31 MiB and a 10 MiB file\n",
              before >> 10, after >> 10);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// The files the context window's pages showed, in order: each as its page
// loaded from its address, then each update it heard.
std::vector<std::string> context_files(const std::string& errors) {
  static constexpr std::string_view kMark = "CONSOLE INFO context file: ";
  std::vector<std::string> out;
  for (auto at = errors.find(kMark); at != std::string::npos; at = errors.find(kMark, at + 1)) {
    const std::size_t end = errors.find('\n', at);
    auto file = json::parse(errors.substr(at + kMark.size(), end - at - kMark.size()));
    const json::Value* path = file ? file->find("file_path") : nullptr;
    out.push_back(path && path->if_string() ? *path->if_string() : "?");
  }
  return out;
}

// The context window's page keeps its latest request: when its web process
// ends it loads that one, not the file it opened with, and an update that
// came while it was down reaches it, last. Each launch ends once that page
// has it.
TEST_F(DesktopApp, TheContextWindowsPageShowsItsLatestRequestAfterItsProcessEnds) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "context-requests");
  const std::vector<pid_t> main_page = web_processes(first.pid);
  auto context_launch = [&](const std::string& file) {
    return launch(service.socket_path(), {"--context-path", "/ctx/" + file});
  };
  EXPECT_EQ(wait_exit(context_launch("a.txt")), 0);
  EXPECT_TRUE(test::eventually([&] {
    return context_files(read_file(first.errors)) == std::vector<std::string>{"/ctx/a.txt"};
  })) << read_file(first.errors);
  EXPECT_EQ(wait_exit(context_launch("b.txt")), 0);
  EXPECT_TRUE(test::eventually([&] {
    return context_files(read_file(first.errors)).back() == "/ctx/b.txt";
  })) << read_file(first.errors);
  std::vector<pid_t> context_page;
  for (pid_t p : web_processes(first.pid))
    if (std::find(main_page.begin(), main_page.end(), p) == main_page.end())
      context_page.push_back(p);
  ASSERT_FALSE(context_page.empty()) << "the context window has no web process of its own";
  const std::size_t shown_before = context_files(read_file(first.errors)).size();
  for (pid_t p : context_page) kill(p, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(wait_exit(context_launch("c.txt")), 0);
  EXPECT_TRUE(test::eventually([&] {
    const auto files = context_files(read_file(first.errors));
    return files.size() > shown_before + 1 && files.back() == "/ctx/c.txt";
  })) << read_file(first.errors);
  // Loaded again at once, its page shows the request of then, or the one
  // that followed; never the file it opened with.
  const auto files = context_files(read_file(first.errors));
  for (std::size_t i = shown_before; i < files.size(); ++i)
    EXPECT_NE(files[i], "/ctx/a.txt") << "shown after the end: " << files[i];
  std::printf("the context page showed, in order:");
  for (const std::string& f : files) std::printf(" %s", f.c_str());
  std::printf("\n");
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// A page given up after its crashes, loaded again by a later launch's link
// while a calendar launch follows, each new web process ending before its
// page listens until it is given up again: neither launch ends with 0
// unless a page listed its item, and one that did not says why.
TEST_F(DesktopApp, LaunchesForAPageThatEndsAgainAfterItsReloadEndWithZeroOnlyOnceListed) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "ends-again");
  kill_page_at_each_load(first, 6);
  ASSERT_TRUE(test::eventually([&] { return log_has("so it is not reloaded again until asked"); },
                               std::chrono::seconds(60)))
      << log_text();
  // Every web process that appears from here on ends once it runs its own
  // threads: ended before, it would end the app (the engine aborts on one
  // that ends before it told its process ID).
  std::atomic<bool> killing{true};
  std::thread killer([&] {
    std::set<pid_t> seen;
    while (killing) {
      for (pid_t p : web_processes_now(first.pid)) {
        if (seen.contains(p) || threads_of(p) < 20) continue;
        seen.insert(p);
        kill(p, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<Launch> later;
  later.push_back(launch_item(service.socket_path(), "reloads", 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  later.push_back(launch_item(service.socket_path(), "reloads", 1));
  std::map<pid_t, int> statuses;
  const bool ended = await_ended(later, 0, statuses, std::chrono::seconds(90));
  killing = false;
  killer.join();
  ASSERT_TRUE(ended) << log_text();
  const std::vector<Listed> list = page_list(first.errors);
  for (const Launch& l : later) {
    const bool listed = times_listed(list, l.item) > 0;
    std::printf("%s: ended with %d, %s\n", l.item.c_str(), statuses[l.pid],
                listed ? "listed" : "not listed");
    if (listed) continue;
    EXPECT_EQ(statuses[l.pid], 1) << l.item << "\n" << shown(list);
    EXPECT_NE(read_file(l.errors).find(kGivenUpWords), std::string::npos) << read_file(l.errors);
  }
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// A quit in the first milliseconds after the instance took a hand-over: the
// item is listed by one page only, the instance's or, refused, the launch's
// own as it becomes the instance.
TEST_F(DesktopApp, AQuitRightAfterAHandOverHasItsItemListedOnce) {
  tavrin::test::FakeService service;
  std::mt19937 random(7);
  int once = 0, rounds = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ++rounds;
    Launch first = started_instance(service, "quits-" + std::to_string(round));
    const std::size_t handed = times_in(log_text(), "a later launch handed over its arguments");
    const std::string link = "tavrin://channel/quit-after-" + std::to_string(round);
    Launch later = launch_with(service.socket_path(), link, link + "\"");
    ASSERT_TRUE(test::eventually(
        [&] { return times_in(log_text(), "a later launch handed over its arguments") > handed; }));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
    kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_exit(first.pid), 0);
    std::map<pid_t, int> statuses;
    // Refused, it becomes the instance and lists its link at launch.
    if (!await_ended({later}, 0, statuses, std::chrono::seconds(10))) {
      test::eventually([&] { return times_listed(page_list(later.errors), later.item) > 0; },
                       std::chrono::seconds(30));
      kill(later.pid, SIGTERM);
      EXPECT_EQ(wait_exit(later.pid), 0);
    } else {
      EXPECT_EQ(statuses[later.pid], 0);
    }
    const std::size_t pages = (times_listed(page_list(first.errors), later.item) > 0) +
                              (times_listed(page_list(later.errors), later.item) > 0);
    once += pages == 1;
    EXPECT_EQ(pages, 1u) << shown(page_list(first.errors)) << shown(page_list(later.errors));
  }
  std::printf("a quit 0-8 ms after a hand-over: the item on one page in %d of %d rounds\n", once,
              rounds);
}

// Ctrl+C (SIGINT) and a terminal that closes (SIGHUP) quit the app as
// SIGTERM does: the page is asked to save its work and answers, and the app
// ends with 0. A later launch waiting on the instance ends on them at once.
TEST_F(DesktopApp, SigintAndSighupQuitAsSigtermDoes) {
  tavrin::test::FakeService service;
  for (int signal : {SIGINT, SIGHUP}) {
    const std::string name = signal == SIGINT ? "SIGINT" : "SIGHUP";
    SCOPED_TRACE(name);
    Launch first = started_instance(service, "quits-on-" + name);
    const std::size_t said = times_in(log_text(), name + ": saving open work before quitting");
    kill(first.pid, signal);
    EXPECT_EQ(wait_exit(first.pid), 0);
    EXPECT_EQ(times_in(log_text(), name + ": saving open work before quitting"), said + 1)
        << log_text();
  }
  EXPECT_FALSE(log_has("the webview did not answer a quit request")) << log_text();
  // A launch that waits for a page that has not listened yet.
  std::vector<pid_t> page;
  Launch first = frozen_instance(service, "waited-on", page);
  ASSERT_TRUE(test::eventually([&] { return log_has("desktop shell ready"); })) << log_text();
  Launch later = launch_item(service.socket_path(), "waits", 0);
  ASSERT_TRUE(test::eventually([&] {
    return log_has("a later launch waits until the main window's page listens");
  })) << log_text();
  const auto asked = Clock::now();
  kill(later.pid, SIGINT);
  EXPECT_EQ(wait_exit(later.pid), 128 + SIGINT);
  EXPECT_LT(ms_since(asked), 2000);
  // The instance first: its page, stopped as it started, may not have told
  // the engine its process ID yet, and its end would abort the engine.
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
  for (pid_t p : page) kill(p, SIGKILL);
}

// A session bus that takes connections and never answers them, as one
// whose daemon is stopped (a session at its end) does.
class HungBus {
 public:
  explicit HungBus(fs::path path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 8) != 0) {
      ::close(listener_);
      listener_ = -1;
    }
  }
  ~HungBus() {
    for (int fd : taken_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return listener_ >= 0; }
  std::string address() const { return "unix:path=" + path_.string(); }
  // Whether a client has connected since the last one (kept, unanswered).
  bool took_one() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    taken_.push_back(fd);
    return true;
  }

 private:
  fs::path path_;
  int listener_ = -1;
  std::vector<int> taken_;
};

// A quit signal that reaches a launch while it waits for a hung session bus
// (its daemon stopped, as at a session's end), before it knows whether it
// is the instance: it ends by the signal and says that it was not handed
// over, whether an instance runs or none does; never 0 with its link on no
// page.
TEST_F(DesktopApp, AQuitSignalWhileALaunchWaitsForAHungBusEndsItAsALaunch) {
  tavrin::test::FakeService service;
  HungBus hung(dir.path / "hung-bus");
  ASSERT_TRUE(hung.ok());
  struct Case {
    const char* tag;
    bool instance_runs;
    int signal;
    const char* said;
  };
  for (const Case& c : {Case{"later", true, SIGINT, "a SIGINT came before"},
                        Case{"first", false, SIGTERM, "a SIGTERM came before"}}) {
    SCOPED_TRACE(c.tag);
    std::optional<Launch> first;
    if (c.instance_runs) first = started_instance(service, "hung-bus-instance");
    const fs::path errors = dir.path / (std::string("hung-bus-") + c.tag + ".err");
    const std::string link = std::string("tavrin://channel/hung-bus-") + c.tag;
    const pid_t stuck = launch(service.socket_path(), {link}, {}, errors,
                               {{"DBUS_SESSION_BUS_ADDRESS", hung.address()}});
    EXPECT_TRUE(test::eventually([&] { return hung.took_one(); })) << read_file(errors);
    kill(stuck, c.signal);
    EXPECT_EQ(wait_exit(stuck), 128 + c.signal) << read_file(errors);
    EXPECT_NE(read_file(errors).find(std::string("tavrin-desktop: ") + c.said +
                                     " this launch reached the running instance or became it: it "
                                     "was not handed over"),
              std::string::npos)
        << read_file(errors);
    // It could not know whether an instance runs: its log does not call it
    // a later launch.
    EXPECT_TRUE(log_has(std::string("this launch was not handed over: ") + c.said)) << log_text();
    EXPECT_FALSE(log_has("a later launch was not handed over")) << log_text();
    if (first) {
      kill(first->pid, SIGTERM);
      EXPECT_EQ(wait_exit(first->pid), 0);
      EXPECT_EQ(times_listed(page_list(first->errors), link + "\""), 0u)
          << shown(page_list(first->errors));
    }
  }
}

// A Ctrl+C while a later launch's hand-over is out, unanswered (the
// instance answers once a page has the item, and its page is stopped): the
// launch ends by the signal saying that the instance may still act on it,
// not that it was not handed over; and once its page runs again the
// instance does act on it.
TEST_F(DesktopApp, AQuitSignalWhileALaunchsHandOverIsUnansweredSaysTheInstanceMayActOnIt) {
  tavrin::test::FakeService service;
  std::vector<pid_t> page;
  const Launch first = frozen_instance(service, "unanswered", page);
  ASSERT_TRUE(
      test::eventually([&] { return log_has("desktop shell ready"); }, std::chrono::seconds(30)))
      << log_text();
  const Launch later = launch_with(service.socket_path(), "tavrin://channel/unanswered-later",
                                   "tavrin://channel/unanswered-later\"");
  ASSERT_TRUE(test::eventually(
      [&] { return log_has("a later launch waits until the main window's page listens"); },
      std::chrono::seconds(30)))
      << log_text();
  kill(later.pid, SIGINT);
  EXPECT_EQ(wait_exit(later.pid), 128 + SIGINT) << read_file(later.errors);
  const std::string said = read_file(later.errors);
  EXPECT_TRUE(
      said.contains("tavrin-desktop: a SIGINT came while the running instance had not "
                    "answered this launch's hand-over: it may still act on it"))
      << said;
  EXPECT_FALSE(said.contains("not handed over")) << said;
  EXPECT_TRUE(
      log_has("a later launch ended on a SIGINT while the running instance had not "
              "answered its hand-over: it may still act on it"))
      << log_text();
  for (pid_t p : page) kill(p, SIGCONT);
  EXPECT_TRUE(
      test::eventually([&] { return times_listed(page_list(first.errors), later.item) == 1; },
                       std::chrono::seconds(30)))
      << shown(page_list(first.errors));
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0) << log_text();
}

// A SIGTERM while the app starts on a display that does not answer (its X
// server stalled, as one busy with another client can be): the app does not
// wait for the display, but ends with 0 within the quit's bound counted from
// the signal, and says why and what of its launch no page showed.
TEST_F(DesktopApp, AQuitSignalWhileTheStartStallsKeepsItsBound) {
  tavrin::test::FakeService service;
  tavrin::test::OwnXvfb x;
  ASSERT_GT(x.pid(), 0) << x.problem();
  kill(x.pid(), SIGSTOP);
  const pid_t app =
      launch(service.socket_path(), {"tavrin://channel/stalled"}, {}, dir.path / "stalled.err",
             {{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", std::nullopt}});
  // It is the instance (a quit signal quits it) before it opens the display:
  // the name on the bus comes a moment before the app itself knows it holds
  // it, its display's connection after.
  ASSERT_TRUE(
      test::eventually([&] { return holds_the_instance_name(app) && connected_to(x.display()); }));
  const StalledQuit quit = sigterm_while_stalled(app, x.pid());
  EXPECT_EQ(quit.status, 0) << log_text();
  EXPECT_LE(quit.took, 3500 + 1000) << "it waited for its start";
  EXPECT_TRUE(
      log_has("a SIGTERM came while the app started, and it was not set up 3.5 s later: it "
              "quits now, without waiting for its start"))
      << log_text();
  // No page showed its link: the end names it.
  EXPECT_TRUE(log_has("what this launch carried was dropped: channel link")) << log_text();
}

// The same as a restart's new image starts: its display stalls once the
// restart replaces the process, and a SIGTERM follows. Whether the signal
// was held across the exec or came to the new image, the app ends with 0
// within the quit's bound, not once the display answers again.
TEST_F(DesktopApp, AQuitSignalWhileTheRestartedImageStallsKeepsItsBound) {
  tavrin::test::FakeService service{
      tavrin::test::FakeService::Options{.version = std::string(kBuildVersion)}};
  tavrin::test::OwnXvfb x;
  ASSERT_GT(x.pid(), 0) << x.problem();
  const fs::path errors = dir.path / "restart-stalls.err";
  const pid_t app = launch(service.socket_path(), {"tavrin://channel/restart-stalls"}, {}, errors,
                           {{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_TRUE(
      test::eventually([&] { return page_loads(errors) >= 1 && log_has("desktop shell ready"); },
                       std::chrono::seconds(30)))
      << log_text();
  const std::string on = "export DISPLAY=" + x.display() + "; ";
  ASSERT_EQ(std::system((on + window_of(app) + " && xdotool mousemove --window \"$w\"" +
                         kTypeRestart + " && xdotool key Return")
                            .c_str()),
            0);
  ASSERT_TRUE(test::eventually([&] { return log_has("the restart replaces the process"); }))
      << log_text();
  kill(x.pid(), SIGSTOP);
  const StalledQuit quit = sigterm_while_stalled(app, x.pid());
  EXPECT_EQ(quit.status, 0) << log_text();
  EXPECT_LE(quit.took, 3500 + 1000) << "it waited for its start";
  EXPECT_TRUE(log_has("it quits now, without waiting for its start")) << log_text();
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

// Presses the Reload of the bar above the main window's page (it stands at
// the bar's right end, as a user sees it).
void press_the_bars_reload(pid_t pid) {
  const std::string command =
      "w=$(xdotool search --pid " + std::to_string(pid) +
      " --onlyvisible --name '^Tavrin$' | head -n1) && [ -n \"$w\" ] && "
      "width=$(xdotool getwindowgeometry --shell \"$w\" | sed -n 's/^WIDTH=//p') && "
      "xdotool mousemove --window \"$w\" $((width - 50)) 22 click 1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// A page killed between the first hand-over and the listing of its own
// launch's large calendar file, while later launches' items wait for it:
// the reloaded page lists that file and every later item, no page lists one
// twice, and no launch ends with 0 for an item no page listed.
TEST_F(DesktopApp, APageThatEndsBeforeListingWhatItHeardLosesNothing) {
  tavrin::test::FakeService service;
  const fs::path big = large_calendar("big.ics", 30);
  // Other moments each run; the seed says which.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("killing at moments drawn with seed %u\n", seed);
  std::mt19937 random(seed);
  int rounds = 0, all_listed = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ++rounds;
    Launch first = launch_with(service.socket_path(), big.string(), "\"big.ics");
    ASSERT_TRUE(test::eventually([&] { return log_has("desktop shell ready", round + 1); }));
    const std::size_t handed = times_in(log_text(), "a later launch handed over its arguments");
    const std::string tag = "r" + std::to_string(round);
    std::vector<Launch> later = {launch_item(service.socket_path(), tag + "-a", 0),
                                 launch_item(service.socket_path(), tag + "-b", 1),
                                 launch_item(service.socket_path(), tag + "-c", 2)};
    ASSERT_TRUE(test::eventually([&] {
      return times_in(log_text(), "a later launch handed over its arguments") > handed;
    })) << log_text();
    const int delay_ms = 30 + int(random() % 670);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    for (pid_t p : web_processes_now(first.pid)) kill(p, SIGKILL);
    std::map<pid_t, int> statuses;
    ASSERT_TRUE(await_ended(later, 0, statuses, std::chrono::seconds(60))) << log_text();
    const auto everything_listed = [&] {
      const std::vector<Listed> list = page_list(first.errors);
      for (const Launch& l : later)
        if (times_listed(list, l.item) == 0) return false;
      return times_listed(list, first.item) > 0;
    };
    const bool listed = test::eventually(everything_listed, std::chrono::seconds(30));
    all_listed += listed;
    EXPECT_TRUE(listed) << shown(page_list(first.errors)) << log_text();
    const auto pages = page_lists(first.errors);
    std::printf("round %d, killed %d ms after the first hand-over: launches ended", round,
                delay_ms);
    for (const Launch& l : later) {
      std::printf(" %d", statuses[l.pid]);
      if (statuses[l.pid] == 0)
        EXPECT_GT(times_listed(page_list(first.errors), l.item), 0u)
            << l.item << " told 0, listed by no page";
    }
    std::printf("; pages:");
    for (const auto& page : pages) {
      std::printf(" [");
      for (const Listed& entry : page)
        if (entry.event != "daemon:ws_state") std::printf(" %s", entry.shown.substr(0, 40).c_str());
      std::printf(" ]");
      for (const Launch& l : later) EXPECT_LE(times_listed(page, l.item), 1u) << l.item;
      EXPECT_LE(times_listed(page, first.item), 1u);
    }
    std::printf("\n");
    kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_exit(first.pid), 0);
  }
  std::printf("a page killed before it listed what it heard: all listed in %d of %d rounds\n",
              all_listed, rounds);
}

// The app's pages are served by the app itself: while the app does not run
// (stopped, or stalled by a machine out of memory) its page cannot load. An
// app stopped just as a reload began, across both of its load's bounds,
// charges nothing of that to its page: once it runs again, the page loads,
// nothing says it does not respond, its process is not ended, and the
// launches waiting meanwhile end with 0, each item listed.
TEST_F(DesktopApp, AnAppStoppedAcrossItsPagesBoundsChargesThePageNothing) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "stalled");
  const std::size_t reloads = times_in(log_text(), "is loaded again; its ends count afresh");
  reload_from_the_menu(first.pid);
  ASSERT_TRUE(test::eventually([&] {
    return times_in(log_text(), "is loaded again; its ends count afresh") > reloads;
  })) << log_text();
  kill(first.pid, SIGSTOP);
  std::vector<Launch> later;
  for (int i = 0; i < 3; ++i)
    later.push_back(launch_item(service.socket_path(), "stalled-" + std::to_string(i), i));
  // Past the answer wait (5 s) and the load wait (10 s).
  std::this_thread::sleep_for(std::chrono::seconds(12));
  kill(first.pid, SIGCONT);
  std::map<pid_t, int> statuses;
  ASSERT_TRUE(await_ended(later, 0, statuses)) << log_text();
  for (const Launch& l : later) EXPECT_EQ(statuses[l.pid], 0) << l.item << read_file(l.errors);
  EXPECT_TRUE(test::eventually(
      [&] {
        const std::vector<Listed> list = page_lists(first.errors).back();
        for (const Launch& l : later)
          if (times_listed(list, l.item) != 1) return false;
        return true;
      },
      std::chrono::seconds(30)))
      << shown(page_list(first.errors));
  EXPECT_FALSE(log_has("does not respond")) << log_text();
  EXPECT_FALSE(log_has("brought no document")) << log_text();
  EXPECT_FALSE(log_has("the page of window main ended")) << log_text();
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// The page's web process ends after it listed, and the one the engine starts
// for its reload stops as it starts: within seconds the window says its page
// does not respond and a launch waiting on it ends with 1 and says so; at
// the load's bound the stuck process is ended, and a fresh one loads the
// page and lists what the launch carried. (On a busy machine the new
// process may have loaded the page before it stopped: then the bar's
// Reload brings the fresh one.)
TEST_F(DesktopApp, AReloadIntoAStoppedWebProcessIsEndedAndAFreshOneLoadsThePage) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "reload-stuck");
  const std::vector<pid_t> old = web_processes(first.pid);
  const auto killed = Clock::now();
  for (pid_t p : old) kill(p, SIGKILL);
  const pid_t stuck = new_web_process(first.pid, old);
  ASSERT_NE(stuck, -1);
  kill(stuck, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Launch later = launch_item(service.socket_path(), "into-stuck", 0);
  const auto asked = Clock::now();
  EXPECT_EQ(wait_exit(later.pid), 1);
  const long long took = ms_since(asked);
  EXPECT_NE(read_file(later.errors).find(kHangsWords), std::string::npos)
      << read_file(later.errors);
  const bool while_loading =
      log_has("the page of window main does not respond: its load has brought nothing");
  EXPECT_TRUE(log_has("the page of window main does not respond")) << log_text();
  if (while_loading) {
    EXPECT_TRUE(test::eventually(
        [&] {
          return log_has("brought no document within 10 s of its load; its web process is ended");
        },
        std::chrono::seconds(30)))
        << log_text();
  } else {
    press_the_bars_reload(first.pid);
  }
  EXPECT_TRUE(
      test::eventually([&] { return times_listed(page_list(first.errors), later.item) == 1; },
                       std::chrono::seconds(30)))
      << shown(page_list(first.errors)) << log_text();
  const long long listed = ms_since(killed);
  std::printf(
      "a reload into a stopped web process: a launch ended with 1 after %lld ms; its item "
      "listed by a fresh page %lld ms after the first process ended\n",
      took, listed);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
  kill(stuck, SIGKILL);
}

// A reload whose new web process stops as it starts, its load held past
// the answer wait and then let go before the load wait: the log says the
// page does not respond, and once its document came back, once, that it
// responds again, as the window's notice goes.
TEST_F(DesktopApp, APageWhoseLoadComesAfterTheAnswerWaitIsSaidToRespondAgain) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "slow-load");
  const std::vector<pid_t> old = web_processes(first.pid);
  const std::size_t loads = page_loads(first.errors);
  for (pid_t p : old) kill(p, SIGKILL);
  // Past its start-up with the engine, before its page runs.
  const pid_t held = new_web_process(first.pid, old, 9);
  ASSERT_NE(held, -1);
  kill(held, SIGSTOP);
  const bool unanswered =
      test::eventually([&] { return log_has("the page of window main does not respond"); },
                       std::chrono::seconds(20));
  kill(held, SIGCONT);
  ASSERT_TRUE(unanswered) << log_text();
  EXPECT_TRUE(
      test::eventually([&] { return page_loads(first.errors) > loads; }, std::chrono::seconds(30)))
      << "the held load never came";
  EXPECT_TRUE(test::eventually([&] { return log_has("the page of window main responds again"); }))
      << log_text();
  const std::string text = log_text();
  EXPECT_EQ(times_in(text, "the page of window main responds again"), 1u) << text;
  EXPECT_LT(text.find("the page of window main does not respond"),
            text.find("the page of window main responds again"));
  // A later launch's link is listed there.
  Launch later = launch_item(service.socket_path(), "after-the-held-load", 0);
  EXPECT_EQ(wait_exit(later.pid), 0) << read_file(later.errors);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// A first load whose web process stops just after its page began to run:
// within seconds the window says the page does not respond (a load that did
// not come, a loaded document or a listening one that leaves its ping
// unanswered), and a launch waiting on it ends with words, within the
// start's bound (never after the hand-over's 60 s); the bar's Reload, or
// the load's bound, brings a fresh page that lists what both launches
// carried.
TEST_F(DesktopApp, AFirstLoadThatStopsAfterItsPageRanEndsItsWaitsWithWords) {
  tavrin::test::FakeService service;
  Launch first = launch_with(service.socket_path(), "tavrin://channel/stops-as-it-loads",
                             "tavrin://channel/stops-as-it-loads\"");
  ASSERT_TRUE(test::eventually([&] { return page_loads(first.errors) > 0; }));
  const std::vector<pid_t> page = web_processes_now(first.pid);
  for (pid_t p : page) kill(p, SIGSTOP);
  Launch later = launch_item(service.socket_path(), "while-it-stopped", 0);
  const auto asked = Clock::now();
  std::map<pid_t, int> statuses;
  ASSERT_TRUE(await_ended({later}, 0, statuses, std::chrono::seconds(30))) << log_text();
  const long long took = ms_since(asked);
  EXPECT_TRUE(log_has("the page of window main does not respond")) << log_text();
  // No page can hear it: never taken, always told why.
  EXPECT_EQ(statuses[later.pid], 1);
  EXPECT_NE(read_file(later.errors).find(kHangsWords), std::string::npos)
      << read_file(later.errors);
  // Listening when it stopped, nothing bounds it: the user reloads it.
  if (!log_has("brought no document within 10 s")) press_the_bars_reload(first.pid);
  EXPECT_TRUE(test::eventually(
      [&] {
        const std::vector<Listed> list = page_list(first.errors);
        return times_listed(list, first.item) > 0 && times_listed(list, later.item) > 0;
      },
      std::chrono::seconds(30)))
      << shown(page_list(first.errors)) << log_text();
  std::printf(
      "a first load stopped after its page ran: a waiting launch ended with %d after %lld "
      "ms\n",
      statuses[later.pid], took);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
  for (pid_t p : page) kill(p, SIGKILL);
}

// Ctrl+C pressed twice, or a second quit signal of another kind, cuts the
// quit's wait for the page short, but the end still runs its own road: a
// sign-in item told taken by its grace that no page heard gets its line.
TEST_F(DesktopApp, ASecondQuitSignalStillEndsWithTheDropLines) {
  tavrin::test::FakeService service;
  tavrin::test::FakeRoute held;
  held.hold = "settings";
  service.route("GET", "/app-settings", held);
  for (auto [first_signal, second_signal] :
       {std::pair{SIGINT, SIGINT}, {SIGTERM, SIGHUP}, {SIGTERM, SIGTERM}}) {
    SCOPED_TRACE(std::to_string(first_signal) + " then " + std::to_string(second_signal));
    Launch first = started_instance(
        service, "twice-" + std::to_string(first_signal) + "-" + std::to_string(second_signal));
    const std::size_t dropped = times_in(log_text(), "kind=\"sign-in request\"");
    Launch sign_in =
        launch_with(service.socket_path(), "tavrin://auth?purpose=identification&service_aid=s",
                    "tavrin://auth?purpose=identification");
    EXPECT_EQ(wait_exit(sign_in.pid), 0) << "its grace answered it";
    kill(first.pid, first_signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(first.pid, second_signal);
    const auto signalled = Clock::now();
    EXPECT_EQ(wait_exit(first.pid), 0);
    const long long took = ms_since(signalled);
    EXPECT_EQ(times_in(log_text(),
                       "what a later launch handed over was dropped: the app ended "
                       "before a page of its window heard it kind=\"sign-in "
                       "request\""),
              dropped + 1)
        << log_text();
    std::printf(
        "quit signals %d and %d 1 ms apart: ended with 0 after %lld ms, the sign-in's "
        "line in the log\n",
        first_signal, second_signal, took);
  }
}

// Ctrl+C in a terminal goes to its whole foreground group, the web engine's
// processes too: they take no part, so the page saves its work and answers,
// and the app ends within a second or two; no page is loaded during the quit.
TEST_F(DesktopApp, CtrlCToTheWholeGroupQuitsWithThePageAnswering) {
  tavrin::test::FakeService service;
  own_group_ = true;
  Launch first = started_instance(service, "group");
  const std::size_t loads = page_loads(first.errors);
  const auto pressed = Clock::now();
  ASSERT_EQ(kill(-first.pid, SIGINT), 0);
  EXPECT_EQ(wait_exit(first.pid), 0);
  const long long took = ms_since(pressed);
  // Well before the watchdog's 3.5 s: the page answered.
  EXPECT_LT(took, 3000);
  EXPECT_TRUE(log_has("SIGINT: saving open work before quitting")) << log_text();
  EXPECT_FALSE(log_has("the page of window main ended")) << log_text();
  EXPECT_FALSE(log_has("the webview did not answer a quit request")) << log_text();
  EXPECT_EQ(page_loads(first.errors), loads) << "a page loaded during the quit";
  std::printf("SIGINT to the app's process group: ended with 0 after %lld ms\n", took);
}

// Started with SIGHUP ignored (nohup), the app keeps it ignored: its
// terminal closing leaves it running, and it still quits on SIGTERM.
TEST_F(DesktopApp, UnderNohupAClosedTerminalLeavesItRunning) {
  tavrin::test::FakeService service;
  const fs::path errors = dir.path / "nohup.err";
  const pid_t pid = launch(service.socket_path(), {"tavrin://channel/nohup"}, {}, errors, {},
                           "trap '' HUP; exec \"$0\" \"$@\"");
  ASSERT_TRUE(
      test::eventually([&] { return times_listed(page_list(errors), "channel/nohup") == 1; },
                       std::chrono::seconds(30)))
      << log_text();
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  Launch later = launch_item(service.socket_path(), "after-hup", 0);
  EXPECT_EQ(wait_exit(later.pid), 0) << "the instance did not take a launch after SIGHUP";
  int raw = 0;
  EXPECT_EQ(waitpid(pid, &raw, WNOHANG), 0) << "it ended on SIGHUP";
  EXPECT_FALSE(log_has("SIGHUP: saving open work")) << log_text();
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A launch for the context window follows that window's own page: closed
// while a launch waits on it, that launch ends at once saying so (the app
// runs on, and the next one opens it again); its page stopped, or given up
// after it kept ending, ends it with those words within seconds, and a
// given-up one is loaded again by the next; the main page stopped touches
// none of them.
TEST_F(DesktopApp, AContextLaunchFollowsTheContextWindowsOwnPage) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "context-follows");
  const std::vector<pid_t> main_page = web_processes(first.pid);
  int n = 0;
  struct Outcome {
    int status;
    long long ms;
    std::string said;
  };
  auto context_launch = [&]() {
    const fs::path errors = dir.path / ("context-" + std::to_string(++n) + ".err");
    const auto at = Clock::now();
    const pid_t pid = launch(service.socket_path(),
                             {"--context-path", "/ctx/" + std::to_string(n) + ".txt"}, {}, errors);
    const int status = wait_exit(pid, std::chrono::seconds(60));
    return Outcome{status, ms_since(at), read_file(errors)};
  };
  auto say = [](const char* what, const Outcome& o) {
    std::printf("context launch, %s: ended with %d after %lld ms%s%s", what, o.status, o.ms,
                o.said.empty() ? "" : ": ", o.said.empty() ? "\n" : o.said.c_str());
  };
  // The context window's web processes: those that are not the main page's.
  auto context_page = [&](const std::vector<pid_t>& also_not) {
    std::vector<pid_t> known = main_page;
    known.insert(known.end(), also_not.begin(), also_not.end());
    return new_web_process(first.pid, known);
  };

  ASSERT_EQ(context_launch().status, 0);
  std::vector<pid_t> seen;
  pid_t page = context_page(seen);
  ASSERT_NE(page, -1);
  seen.push_back(page);

  // Closed while a launch waits on its stopped page, before that page is
  // found stuck.
  kill(page, SIGSTOP);
  const std::size_t before_close = times_in(log_text(), "a later launch handed over its arguments");
  std::thread closer([&] {
    test::eventually([&] {
      return times_in(log_text(), "a later launch handed over its arguments") > before_close;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(close_window_titled("Tavrin - Add Context"));
  });
  Outcome closed = context_launch();
  closer.join();
  say("its window closed meanwhile", closed);
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.said.find("the context window closed before its page showed this launch's "
                             "context file"),
            std::string::npos)
      << closed.said;
  EXPECT_LT(closed.ms, 4'000);
  kill(page, SIGKILL);
  // The app runs on: the next one opens the window again.
  Outcome reopened = context_launch();
  say("after its window closed", reopened);
  EXPECT_EQ(reopened.status, 0) << reopened.said;
  page = context_page(seen);
  ASSERT_NE(page, -1);
  seen.push_back(page);

  // Its page stopped: the bar, and the launch ends within the answer wait.
  kill(page, SIGSTOP);
  Outcome stopped = context_launch();
  say("its page stopped", stopped);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.said.find("the context window's page does not respond"), std::string::npos)
      << stopped.said;
  EXPECT_LT(stopped.ms, 15'000);
  kill(page, SIGKILL);

  // Given up after its page kept ending as it loaded: the next launch
  // loads it again, and ends once its page has its file.
  for (int i = 0; i < 5; ++i) {
    const pid_t p = context_page(seen);
    ASSERT_NE(p, -1) << "no context page " << i;
    kill(p, SIGKILL);
    seen.push_back(p);
  }
  ASSERT_TRUE(test::eventually([&] {
    return log_has("the page of window context ended") &&
           log_has("so it is not reloaded again until asked");
  })) << log_text();
  Outcome given_up = context_launch();
  say("its page given up", given_up);
  EXPECT_EQ(given_up.status, 0) << given_up.said;
  EXPECT_TRUE(log_has("a later launch loads the context window's page again: it was given up"))
      << log_text();
  EXPECT_TRUE(test::eventually([&] {
    const std::string text = read_file(first.errors);
    return text.find("context file: {\"file_hash\":null,\"file_path\":\"/ctx/" + std::to_string(n) +
                     ".txt\"") != std::string::npos;
  })) << read_file(first.errors);

  // The main page stopped and flagged: the context window's launches go on.
  for (pid_t p : main_page) kill(p, SIGSTOP);
  Launch main_launch = launch_item(service.socket_path(), "main-stuck", 0);
  EXPECT_EQ(wait_exit(main_launch.pid), 1);
  Outcome main_stuck = context_launch();
  say("the main page stopped", main_stuck);
  EXPECT_EQ(main_stuck.status, 0) << main_stuck.said;
  for (pid_t p : main_page) kill(p, SIGCONT);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
