// The real tavrin-desktop under Xvfb against the fake service: what the main
// and the context window's pages do when their web process ends before they
// first load, stops answering or ends again and again, and what launches
// get meanwhile; a quit right after a hand-over; SIGINT and SIGHUP.
#include <random>

#include "tests/app/shell/gui/desktop_app.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

constexpr std::string_view kHangsWords =
    "the main window's page does not respond, so no page shows what this launch carried";
constexpr std::string_view kGivenUpWords =
    "the main window's page stopped several times in a row just after loading";

// The number on the line of /proc/<pid>/<file> that starts with `key`, 0 if none.
long proc_number(pid_t pid, const char* file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0;
}

// The threads of process `pid` now.
long threads_of(pid_t pid) {
  return proc_number(pid, "status", "Threads:");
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
  EXPECT_TRUE(log_has("the page of window main does not respond; the window says so"))
      << log_text();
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
  // Every web process that appears from here on ends 150 ms later.
  std::atomic<bool> killing{true};
  std::thread killer([&] {
    std::set<pid_t> seen;
    while (killing) {
      for (pid_t p : web_processes_now(first.pid)) {
        if (!seen.insert(p).second) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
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

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
