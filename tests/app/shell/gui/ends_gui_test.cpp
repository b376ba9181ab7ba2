// The real tavrin-desktop under Xvfb against the fake service: every end of
// what holds a launch's item (a document replaced in its own web process, a
// quit while a file is still being read, the display or the session bus
// going away, its main window destroyed by another client, a restart the
// page asks for) keeps each item once: on a page, or said in the log as
// dropped, never on none while its launch ended 0 and never on two pages.
#include "tests/app/shell/gui/desktop_app.hpp"
#include "tests/app/shell/gui/own_servers.hpp"
#include "tests/support/own_xvfb.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

// What a row leaves for the common checks.
struct Ended {
  std::vector<DesktopApp::Launch> instances;  // the first, and later ones that became one
  std::vector<DesktopApp::Launch> later;      // every later launch, with its status
  std::map<pid_t, int> statuses;
  std::vector<std::string> items;  // each must be on exactly one page
  int first_status = -1;           // how the first instance ended
};

class Ends;
struct EndRow {
  const char* name;
  Ended (*run)(Ends& t);
  int first_status;
  // Lines the first instance's log must hold, and must not.
  std::vector<std::string> said;
  std::vector<std::string> unsaid;
};

// Its name, for the test's name and listing.
void PrintTo(const EndRow& row, std::ostream* out) {
  *out << row.name;
}

class Ends : public DesktopApp, public ::testing::WithParamInterface<EndRow> {
 public:
  tavrin::test::FakeService service;

  std::vector<Launch> three_later(const std::string& tag) {
    return {launch_item(service.socket_path(), tag + "-a", 0),
            launch_item(service.socket_path(), tag + "-b", 1),
            launch_item(service.socket_path(), tag + "-c", 2)};
  }
  // How often the instance has acted on a later launch.
  std::size_t handed() const {
    return times_in(log_text(), "a later launch handed over its arguments");
  }
  // The first instance ended with SIGTERM once what `later` carried is on
  // a page; every launch ended.
  void end_round(Ended& e, const Launch& first, const std::vector<Launch>& later) {
    EXPECT_TRUE(await_ended(later, 0, e.statuses)) << log_text();
    EXPECT_TRUE(test::eventually(
        [&] {
          const std::vector<Listed> list = page_list(first.errors);
          for (const Launch& l : later)
            if (times_listed(list, l.item) == 0) return false;
          return true;
        },
        std::chrono::seconds(30)))
        << shown(page_list(first.errors));
    kill(first.pid, SIGTERM);
    e.first_status = wait_exit(first.pid);
    e.instances.push_back(first);
    e.later.insert(e.later.end(), later.begin(), later.end());
    for (const Launch& l : later) e.items.push_back(l.item);
  }

  // Rounds of a first launch whose page is reloaded from its menu while
  // three later launches wait on it, `reload_ms` after the first of them was
  // acted on: during its take of the launch's own items, with what it heard
  // held until they are listed. `first_of` gives the round's first launch:
  // its arguments and the items they carry.
  using FirstOf = std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(
      const std::string& tag)>;
  Ended reload_rounds(const FirstOf& first_of, std::initializer_list<int> reload_ms) {
    Ended e;
    int round = 0;
    for (int ms : reload_ms) {
      SCOPED_TRACE("reloaded " + std::to_string(ms) + " ms after the first hand-over");
      const std::string tag = "r" + std::to_string(round++);
      const auto [args, items] = first_of(tag);
      const fs::path errors = dir.path / (tag + ".err");
      Launch first{launch(service.socket_path(), args, {}, errors), errors, items.front()};
      EXPECT_TRUE(test::eventually([&] { return page_loads(first.errors) >= 1; }));
      // The menu opens as the page starts, so that its Reload can come
      // while the page still takes its launch's items.
      open_the_menu(first.pid);
      const std::size_t before = handed();
      std::vector<Launch> later = three_later(tag);
      EXPECT_TRUE(test::eventually([&] { return handed() > before; })) << log_text();
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      choose_reload();
      EXPECT_TRUE(test::eventually([&] { return page_loads(first.errors) >= 2; }))
          << "the page was not reloaded";
      EXPECT_TRUE(test::eventually(
          [&] {
            for (const std::string& item : items)
              if (times_listed(page_list(first.errors), item) == 0) return false;
            return true;
          },
          std::chrono::seconds(30)))
          << shown(page_list(first.errors));
      end_round(e, first, later);
      e.items.insert(e.items.end(), items.begin(), items.end());
    }
    return e;
  }

  static Ended reload_during_the_take(Ends& t) {
    return t.reload_rounds(
        [&t](const std::string& tag) {
          const std::string name = tag + "-first.ics";
          return std::pair{std::vector<std::string>{t.large_calendar(name, 30).string()},
                           std::vector<std::string>{"\"" + name}};
        },
        {0, 20, 60});
  }
  // Its links are taken at once: the reload comes while the file is read
  // and before the page has said it listed them.
  static Ended reload_with_links_taken(Ends& t) {
    return t.reload_rounds(
        [&t](const std::string& tag) {
          const std::string link = "tavrin://channel/" + tag + "-first";
          const std::string name = tag + "-first.ics";
          return std::pair{std::vector<std::string>{link, t.large_calendar(name, 30).string()},
                           std::vector<std::string>{link + "\"", "\"" + name}};
        },
        {0, 40});
  }
  static Ended quit_during_a_read(Ends& t);
  static Ended kept_item_then(Ends& t, const std::function<void()>& end, EnvChanges env);
  static Ended display_gone(Ends& t);
  static Ended window_destroyed(Ends& t);
  static Ended bus_gone(Ends& t);
  static Ended restart(Ends& t);
};

// A later launch hands over a calendar file and the instance is told to quit
// while the file is still being read: the quit refuses the launch, which
// then shows the file as the instance, or the quitting page shows it and the
// launch ends 0; never both.
Ended Ends::quit_during_a_read(Ends& t) {
  Ended e;
  int round = 0;
  for (int ms : {0, 2, 5, 10, 15, 0}) {
    SCOPED_TRACE("SIGTERM " + std::to_string(ms) + " ms after the hand-over");
    const std::string tag = "quits-" + std::to_string(round++);
    // Its read ends within the quit's few milliseconds, most often.
    fs::create_directories(t.dir.path / "files");
    const fs::path big = t.dir.path / "files" / (tag + ".ics");
    std::ofstream(big) << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-FILL:" << std::string(256 << 10, 'x')
                       << "\r\nEND:VCALENDAR\r\n";
    DesktopApp::Launch first = t.started_instance(t.service, tag);
    const std::size_t before = t.handed();
    DesktopApp::Launch file =
        t.launch_with(t.service.socket_path(), big.string(), "\"" + tag + ".ics");
    EXPECT_TRUE(test::eventually([&] { return t.handed() > before; })) << t.log_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kill(first.pid, SIGTERM);
    e.first_status = DesktopApp::wait_exit(first.pid);
    e.instances.push_back(first);
    // Told 0 by the quitting instance, or the instance itself now.
    int raw = 0;
    const bool ended = test::eventually(
        [&] {
          return waitpid(file.pid, &raw, WNOHANG) == file.pid ||
                 DesktopApp::times_listed(DesktopApp::page_list(file.errors), file.item) > 0;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(ended) << DesktopApp::read_file(file.errors);
    if (kill(file.pid, 0) == 0 && waitpid(file.pid, &raw, WNOHANG) == 0) {
      e.instances.push_back(file);
      kill(file.pid, SIGTERM);
      EXPECT_EQ(DesktopApp::wait_exit(file.pid), 0);
    } else {
      e.statuses[file.pid] = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      e.later.push_back(file);
    }
    e.items.push_back(file.item);
  }
  return e;
}

// The instance's page stopped (its web process), a link's launch ends 1
// told its item is kept; then `end` takes the display or the bus away.
Ended Ends::kept_item_then(Ends& t, const std::function<void()>& end, EnvChanges env) {
  Ended e;
  const fs::path errors = t.dir.path / "instance.err";
  DesktopApp::Launch first{
      t.launch(t.service.socket_path(), {"tavrin://channel/kept-first"}, {}, errors, env), errors,
      "tavrin://channel/kept-first\""};
  EXPECT_TRUE(test::eventually(
      [&] { return DesktopApp::times_listed(DesktopApp::page_list(errors), first.item) == 1; },
      std::chrono::seconds(30)))
      << t.log_text();
  const std::vector<pid_t> page = freeze_page(first.pid);
  const fs::path link_errors = t.dir.path / "kept-link.err";
  DesktopApp::Launch link{
      t.launch(t.service.socket_path(), {"tavrin://channel/kept-link"}, {}, link_errors, env),
      link_errors, "tavrin://channel/kept-link\""};
  std::vector<DesktopApp::Launch> later = {link};
  EXPECT_TRUE(DesktopApp::await_ended(later, 0, e.statuses, std::chrono::seconds(30)))
      << t.log_text();
  EXPECT_EQ(e.statuses[link.pid], 1) << DesktopApp::read_file(link.errors);
  EXPECT_NE(DesktopApp::read_file(link.errors).find("it is kept"), std::string::npos)
      << DesktopApp::read_file(link.errors);
  end();
  e.first_status = DesktopApp::wait_exit(first.pid, std::chrono::seconds(20));
  for (pid_t p : page) kill(p, SIGCONT);
  e.instances.push_back(first);
  return e;
}

Ended Ends::display_gone(Ends& t) {
  tavrin::test::OwnXvfb x;
  EXPECT_FALSE(x.display().empty()) << x.problem();
  return kept_item_then(t, [&x] { x.end(); }, {{"DISPLAY", x.display()}});
}

// Another client destroys the main window (as `xdotool windowclose` does)
// while a sign-in request waits on the service: its grace told its launch 0,
// and no page has heard it as the app ends on the X errors that follow.
Ended Ends::window_destroyed(Ends& t) {
  Ended e;
  tavrin::test::FakeRoute held;
  held.hold = "settings";
  t.service.route("GET", "/app-settings", held);
  DesktopApp::Launch first = t.started_instance(t.service, "destroyed");
  DesktopApp::Launch sign_in =
      t.launch_with(t.service.socket_path(), "tavrin://auth?purpose=identification&service_aid=s",
                    "tavrin://auth?purpose=identification");
  EXPECT_EQ(DesktopApp::wait_exit(sign_in.pid), 0) << "its grace answered it";
  keys_to(first.pid, "xdotool windowclose \"$w\"");
  e.first_status = DesktopApp::wait_exit(first.pid);
  e.instances.push_back(first);
  e.items = {first.item};
  return e;
}

Ended Ends::bus_gone(Ends& t) {
  OwnServer bus = own_session_bus();
  return kept_item_then(t, [&bus] { bus.end(); }, {{"DBUS_SESSION_BUS_ADDRESS", bus.address}});
}

// The page asks for a restart (the console, as a developer does) once it
// has listed what the first launch carried: the restarted image acts on
// none of it again, and keeps running as the instance.
Ended Ends::restart(Ends& t) {
  Ended e;
  const fs::path file = t.calendar("restarted.ics");
  const fs::path errors = t.dir.path / "restarted.err";
  DesktopApp::Launch first{
      t.launch(t.service.socket_path(), {"tavrin://channel/restarted", file.string()}, {}, errors),
      errors, "tavrin://channel/restarted\""};
  auto listed = [&](const std::string& item) {
    return DesktopApp::times_listed(DesktopApp::page_list(errors), item);
  };
  EXPECT_TRUE(test::eventually([&] { return listed(first.item) && listed("restarted.ics"); },
                               std::chrono::seconds(30)))
      << DesktopApp::shown(DesktopApp::page_list(errors));
  // The console's command field: the first field after the restart notice's
  // button, which the fake service's older version shows.
  EXPECT_TRUE(test::eventually(
      [&] { return DesktopApp::read_file(errors).find("restart required") != std::string::npos; }));
  keys_to(first.pid,
          "xdotool mousemove --window \"$w\" 600 30 click 1 && sleep 0.3 && "
          "xdotool key Tab Tab && xdotool type --delay 20 'plugin:process|restart' && "
          "xdotool key Return");
  EXPECT_TRUE(test::eventually([&] { return t.log_has("this launch carried count=", 2); },
                               std::chrono::seconds(30)))
      << t.log_text();
  EXPECT_TRUE(test::eventually([&] { return DesktopApp::page_loads(errors) >= 2; },
                               std::chrono::seconds(30)))
      << t.log_text();
  // A later launch's link reaches the restarted instance's page, which lists
  // what it hears once it has listed its own launch's items: none.
  std::vector<DesktopApp::Launch> later = {t.launch_with(
      t.service.socket_path(), "tavrin://channel/after-restart", "tavrin://channel/after-restart")};
  EXPECT_TRUE(DesktopApp::await_ended(later, 0, e.statuses)) << t.log_text();
  EXPECT_TRUE(test::eventually([&] {
    return DesktopApp::times_listed(DesktopApp::page_lists(errors).back(), later[0].item) == 1;
  })) << DesktopApp::shown(DesktopApp::page_list(errors));
  kill(first.pid, SIGTERM);
  e.first_status = DesktopApp::wait_exit(first.pid);
  e.instances.push_back(first);
  e.later = later;
  e.items = {first.item, "restarted.ics", later[0].item};
  return e;
}

// Every end against what it must keep.
const EndRow kEnds[] = {
    {"AReloadFromTheMenuDuringTheTakeOfALargeFile",
     Ends::reload_during_the_take,
     0,
     {"the page of window main is loaded again"},
     {"what a later launch handed over was dropped"}},
    {"AReloadFromTheMenuWithTheLaunchsLinksTaken",
     Ends::reload_with_links_taken,
     0,
     {"the page of window main is loaded again"},
     {"what a later launch handed over was dropped"}},
    {"AQuitWhileALaterLaunchsFileIsRead", Ends::quit_during_a_read, 0, {}, {}},
    {"TheDisplayGone",
     Ends::display_gone,
     1,
     {"the display went away",
      "what a later launch handed over was dropped: the app ended before a page of its window "
      "heard it kind=\"channel link\""},
     {}},
    {"TheMainWindowDestroyedByAnotherClient",
     Ends::window_destroyed,
     1,
     {"an X error the app cannot recover from came",
      "what a later launch handed over was dropped: the app ended before a page of its window "
      "heard it kind=\"sign-in request\""},
     {"received an X Window System error"}},
    {"TheSessionBusGone",
     Ends::bus_gone,
     0,
     {"the session bus closed: saving open work before quitting",
      "what a later launch handed over was dropped: the app ended before a page of its window "
      "heard it kind=\"channel link\""},
     {"SIGTERM"}},
    {"ARestartThePageAsksFor", Ends::restart, 0, {"this launch carried count=1"}, {}},
};

TEST_P(Ends, KeepEachItemOnce) {
  const EndRow& row = GetParam();
  Ended e = row.run(*this);
  EXPECT_EQ(e.first_status, row.first_status) << log_text();
  const std::vector<Listed> all = lists_of(e.instances);
  for (const std::string& item : e.items)
    EXPECT_EQ(times_listed(all, item), 1u) << item << " listed by pages:\n" << shown(all);
  for (const Launch& l : e.later)
    if (e.statuses.contains(l.pid) && e.statuses[l.pid] == 0)
      EXPECT_GT(times_listed(all, l.item), 0u) << l.item << " told 0, listed by no page";
  for (const std::string& line : row.said) EXPECT_TRUE(log_has(line)) << line << "\n" << log_text();
  for (const std::string& line : row.unsaid) EXPECT_FALSE(log_has(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, Ends, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
