// The real tavrin-desktop under Xvfb and a private session bus, against the
// fake local service: it connects, ends on SIGTERM with status 0 once the
// page has answered the quit request, and a later launch hands its arguments
// over and exits.
#include "tests/app/shell/gui/desktop_app.hpp"

namespace tavrin::shell {
namespace {

using namespace std::chrono_literals;

TEST_F(DesktopApp, ConnectsToTheServiceAndEndsOnSigtermWithStatusZero) {
  tavrin::test::FakeService service;
  pid_t pid = launch(service.socket_path());
  ASSERT_TRUE(service.wait_for_handshakes(1, std::chrono::seconds(60)));
  ASSERT_TRUE(test::eventually([&] { return log_has("desktop shell ready"); })) << log_text();
  EXPECT_TRUE(test::eventually([&] { return log_has("WebSocket connected to serviced"); }));
  // The restart watch asks for "/version" once connected, and so does the
  // page, which by then listens for the quit request.
  ASSERT_TRUE(test::eventually([&] { return service.count("GET", "/version") >= 2; }));
  // The check compares the service with this build's own version.
  EXPECT_TRUE(test::eventually([&] {
    return log_has("desktop_version=" + std::string(kBuildVersion));
  })) << log_text();
  service.push_event("hello", "{}");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  std::string text = log_text();
  EXPECT_NE(text.find("tavrin_lib::graceful_quit: SIGTERM: saving open work before quitting"),
            std::string::npos)
      << text;
  // The page answered with quit_app; the watchdog never had to.
  EXPECT_EQ(text.find("the webview did not answer a quit request; quitting anyway"),
            std::string::npos)
      << text;
}

// The child of the app's own program that gives the app's memory back
// after its end's exec comes to this process (the launch's reaper) once the
// launch ended. By then it is in its exit and holds none of the app's
// descriptors: the display's and the buses' connections, the log and the
// launch's output went with the end.
TEST_F(DesktopApp, WhatGivesTheMemoryBackAfterTheEndHoldsNoneOfTheAppsDescriptors) {
  tavrin::test::FakeService service;
  const pid_t pid = launch(service.socket_path());
  ASSERT_TRUE(service.wait_for_handshakes(1, std::chrono::seconds(60)));
  ASSERT_TRUE(test::eventually([&] { return service.count("GET", "/version") >= 2; }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(wait_exit(pid), 0) << log_text();
  std::size_t left = 0;
  for (pid_t child : children_now(::getpid())) {
    const std::string proc = "/proc/" + std::to_string(child);
    std::ifstream stat(proc + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // reaped meanwhile
    const std::size_t close = line.rfind(')');
    if (line.find("(tavrin-desktop)") == std::string::npos || close == std::string::npos) continue;
    ++left;
    // "<state> <ppid> <pgrp> <session> <tty> <tpgid> <flags>": a zombie, or
    // the kernel's flag of a process in its exit.
    std::istringstream fields(line.substr(close + 2));
    char state = 0;
    long skip = 0;
    unsigned long flags = 0;
    fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
    EXPECT_TRUE(state == 'Z' || (flags & 0x4) != 0) << line;
    std::error_code ec;
    std::string held;
    for (const auto& fd : fs::directory_iterator(proc + "/fd", ec)) {
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      if (!target.starts_with("pipe:")) held += " " + target;
    }
    EXPECT_EQ(held, "") << child << " holds the app's descriptors";
  }
  std::printf("%zu of the app's own processes came to this one at its end\n", left);
}

// That child stopped (as a job-control stop or a debugger may catch it): as
// it starts, before it closed its copies of the app's descriptors, or once
// it had, while the end's exec is held, also where the kernel refuses process
// descriptors or signals through them (EPERM, ENOSYS: the end holds and
// kills it by its process ID); or on a kernel without close_range, where it
// closes them one by one. While the exec is held it keeps its own pipe
// alone; the launch ends within the end's bound, and the holder, killed
// where it was stopped, comes to this process, the launch's reaper, ended,
// with none of the app's memory or descriptors kept (a stopped one kept the
// window on the screen).
struct HolderCase {
  const char* name;
  const char* mode;               // TAVRIN_TEST_HOLDER_STOP: "1" stops it as it starts
  bool exec_held;                 // the exec waits 300 ms: the holder is seen waiting
  bool stopped_by_the_test;       // then, once it is told
  const char* refused = nullptr;  // TAVRIN_TEST_REFUSE, from before the app's main
};

void PrintTo(const HolderCase& row, std::ostream* out) {
  *out << row.name;
}

class MemoryHolder : public DesktopApp, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(MemoryHolder, TheEndEndsItWithinItsBoundAndItKeepsNothingOfTheApp) {
  const HolderCase& row = GetParam();
  tavrin::test::FakeService service;
  const fs::path errors = dir.path / "app.err";
  EnvChanges env{{"LD_PRELOAD", TAVRIN_APP_STALL_PRELOAD}, {"TAVRIN_TEST_HOLDER_STOP", row.mode}};
  if (row.exec_held) env["TAVRIN_TEST_EXEC_HOLD_MS"] = "300";
  if (row.refused) {
    env["LD_PRELOAD"] = std::string(TAVRIN_APP_STALL_PRELOAD) + ":" + TAVRIN_REFUSED_CALLS_PRELOAD;
    env["TAVRIN_TEST_REFUSE"] = row.refused;
  }
  const pid_t pid = launch(service.socket_path(), {}, {}, errors, env);
  ASSERT_TRUE(service.wait_for_handshakes(1, std::chrono::seconds(60)));
  ASSERT_TRUE(test::eventually([&] { return service.count("GET", "/version") >= 2; }));
  const auto quit = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  pid_t holder = -1;
  EXPECT_TRUE(test::eventually([&] {
    const std::string text = read_file(errors);
    const std::size_t at = text.find("memory holder ");
    if (at == std::string::npos || text.find(" starts", at) == std::string::npos) return false;
    holder = std::atoi(text.c_str() + at + 14);
    return holder > 0;
  })) << read_file(errors);
  if (row.exec_held && holder > 0) {
    std::string held;
    EXPECT_TRUE(test::eventually(
        [&] {
          held = process_state(holder) == 'S' ? "" : "(not waiting)";
          std::error_code ec;
          for (const auto& fd :
               fs::directory_iterator("/proc/" + std::to_string(holder) + "/fd", ec))
            if (const std::string target = fs::read_symlink(fd.path(), ec).string();
                !target.starts_with("pipe:"))
              held += " " + target;
          return held.empty();
        },
        2s))
        << "the holder keeps" << held;
  }
  if (row.stopped_by_the_test && holder > 0) EXPECT_EQ(kill(holder, SIGSTOP), 0);
  EXPECT_EQ(wait_exit(pid), 0) << log_text();
  EXPECT_LT(ms_since(quit), 4000);
  if (holder <= 0) return;
  int status = 0;
  const bool reaped =
      test::eventually([&] { return waitpid(holder, &status, WNOHANG) == holder; }, 5s);
  EXPECT_TRUE(reaped) << "the holder is left in state " << process_state(holder);
  if (!reaped) {
    kill(holder, SIGKILL);
    waitpid(holder, &status, 0);
  }
}

constexpr HolderCase kHolderCases[] = {
    {"StoppedAsItStarts", "1", false, false},
    {"StoppedOnceItClosedTheAppsDescriptors", "0", true, true},
    {"StoppedOnceItClosedTheAppsDescriptorsWithoutProcessDescriptors", "0", true, true,
     "pidfd_open=EPERM"},
    {"StoppedOnceItClosedTheAppsDescriptorsOnAKernelWithoutThem", "0", true, true,
     "pidfd_open=ENOSYS"},
    {"StoppedOnceItClosedTheAppsDescriptorsWithoutSignalsThroughThem", "0", true, true,
     "pidfd_send_signal=EPERM"},
    {"WithoutCloseRange", "no-close-range", true, false},
};

INSTANTIATE_TEST_SUITE_P(AtTheEnd, MemoryHolder, ::testing::ValuesIn(kHolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopApp, ALaterLaunchHandsOverAndExits) {
  tavrin::test::FakeService service;
  pid_t first = launch(service.socket_path());
  ASSERT_TRUE(test::eventually([&] { return log_has("desktop shell ready"); })) << log_text();
  fs::create_directories(dir.path / "elsewhere");
  pid_t second = launch(service.socket_path(), {"tavrin://enroll/abc"}, dir.path / "elsewhere");
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_TRUE(
      test::eventually([&] { return log_has("a later launch handed over its arguments"); }));
  EXPECT_TRUE(log_has("cwd=" + (dir.path / "elsewhere").string()));
  EXPECT_FALSE(log_has("desktop shell ready", 2));  // the later launch opened nothing
  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
}

// Two launches close together, as a double click or a link opened while the
// session starts the app: one becomes the instance, the other hands over,
// and both files arrive, whichever won. The instance's own file is read when
// its page takes it, the other's when it is handed over, even before the
// instance's setup has run.
TEST_F(DesktopApp, TwoLaunchesAtOnceBothArrive) {
  tavrin::test::FakeService service;
  int round = 0;
  for (int gap_ms : {0, 5, 10, 20, 50}) {
    SCOPED_TRACE("launches " + std::to_string(gap_ms) + " ms apart");
    std::string a = "first-" + std::to_string(round) + ".ics";
    std::string b = "second-" + std::to_string(round) + ".ics";
    ++round;
    pid_t first = launch(service.socket_path(), {not_a_calendar(a).string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    pid_t second = launch(service.socket_path(), {not_a_calendar(b).string()});
    // The one that hands over ends by itself, with 0.
    pid_t instance = -1;
    int status = -1;
    ASSERT_TRUE(test::eventually([&] {
      for (pid_t pid : {first, second}) {
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) != pid) continue;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        instance = pid == first ? second : first;
        return true;
      }
      return false;
    })) << log_text();
    EXPECT_EQ(status, 0);
    for (const std::string& name : {a, b})
      EXPECT_TRUE(test::eventually([&] { return log_has(name + " is not an iCalendar file"); }))
          << name << "\n"
          << log_text();
    EXPECT_TRUE(log_has("kinds=\"calendar file\""));
    kill(instance, SIGTERM);
    EXPECT_EQ(wait_exit(instance), 0);
  }
}

// Bus strings are UTF-8: a later launch's argument that is not still names
// its own file, which the instance reads (and says it is no calendar),
// without a complaint of GLib's on the way.
TEST_F(DesktopApp, ALaterLaunchArgumentThatIsNotUtf8ArrivesAsItsBytes) {
  tavrin::test::FakeService service;
  pid_t first = launch(service.socket_path());
  ASSERT_TRUE(test::eventually([&] { return log_has("desktop shell ready"); })) << log_text();
  fs::path file = not_a_calendar("caf\xE9.ics");
  pid_t second = launch(service.socket_path(), {file.string()}, {}, dir.path / "second.err");
  EXPECT_EQ(wait_exit(second), 0);
  // GLib's assertions reach the log (and the console, its standard error).
  std::string errors = read_file(dir.path / "second.err");
  EXPECT_EQ(errors.find("assertion"), std::string::npos) << errors;
  EXPECT_FALSE(log_has("assertion")) << log_text();
  ASSERT_TRUE(test::eventually([&] { return log_has("opened .ics could not be read"); }))
      << log_text();
  EXPECT_TRUE(log_has("caf\uFFFD.ics is not an iCalendar file")) << log_text();
  EXPECT_FALSE(log_has("cannot open")) << log_text();
  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
}

// Takes the app's single-instance name on `bus`, as a running instance holds it.
bool own_instance_name(GDBusConnection* bus) {
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "global.brantel.tavrin.SingleInstance", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!owned) return false;
  guint32 result = 0;
  g_variant_get(owned, "(u)", &result);
  g_variant_unref(owned);
  return result == 1;
}

// A name owner that does not take the hand-over: the later launch says so
// and fails, instead of ending as if its link had arrived.
TEST_F(DesktopApp, AHandOverThatFailsIsReportedAndTheLaunchFails) {
  GDBusConnection* bus = test::private_session_connection();
  ASSERT_TRUE(bus);
  ASSERT_TRUE(own_instance_name(bus));
  pid_t later = launch((dir.path / "run/nothing-here.sock").string(), {"tavrin://channel/c"}, {},
                       dir.path / "later.err");
  EXPECT_EQ(wait_exit(later), 1);
  std::string errors = read_file(dir.path / "later.err");
  EXPECT_NE(errors.find("the running instance did not take this launch"), std::string::npos)
      << errors;
  g_object_unref(bus);
}

// An instance that ends while a later launch hands over: the launch takes
// the name and starts as the instance, its file in its own queue.
TEST_F(DesktopApp, ALaterLaunchWhoseInstanceLeavesBecomesTheInstance) {
  tavrin::test::FakeService service;
  GDBusConnection* bus = test::private_session_connection();
  ASSERT_TRUE(bus);
  static std::atomic<bool> called{false};
  called = false;
  // Runs on GDBus's own thread: the call is swallowed, never answered.
  auto swallow = [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
                    gpointer) -> GDBusMessage* {
    if (incoming && g_strcmp0(g_dbus_message_get_member(message), "ExecuteCallback") == 0) {
      g_object_unref(message);
      called = true;
      return nullptr;
    }
    return message;
  };
  g_dbus_connection_add_filter(bus, swallow, nullptr, nullptr);
  ASSERT_TRUE(own_instance_name(bus));
  fs::path file = not_a_calendar("kept.ics");
  const auto launched = std::chrono::steady_clock::now();
  pid_t later = launch(service.socket_path(), {file.string()}, {}, dir.path / "later.err");
  ASSERT_TRUE(test::eventually([] { return called.load(); }));
  // A launch that waits says so, once, after a few seconds.
  static constexpr std::string_view kWaits =
      "single instance: waiting for the running instance to take this launch\n";
  EXPECT_EQ(read_file(dir.path / "later.err").find(kWaits), std::string::npos);
  EXPECT_TRUE(test::eventually([&] {
    return read_file(dir.path / "later.err").find(kWaits) != std::string::npos;
  })) << read_file(dir.path / "later.err");
  EXPECT_GE(ms_since(launched), 2'900);
  // The owner leaves without answering, as one that quits does.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  EXPECT_TRUE(test::eventually([&] { return log_has("desktop shell ready"); })) << log_text();
  EXPECT_TRUE(test::eventually([&] { return log_has("kept.ics is not an iCalendar file"); }))
      << log_text();
  kill(later, SIGTERM);
  EXPECT_EQ(wait_exit(later), 0);
  const std::string said = read_file(dir.path / "later.err");
  EXPECT_EQ(said.find(kWaits), said.rfind(kWaits)) << said;
}

// What launches hand over while the instance starts reaches its page, once
// each, after what the instance's own launch carried: two launches at gaps
// from none to well past the page's first listener, a link in one and a
// calendar file in the other (which of them comes first changes by round).
TEST_F(DesktopApp, TwoLaunchesAtAnyGapBothReachThePageOnce) {
  tavrin::test::FakeService service;
  int round = 0;
  for (int gap_ms : {0, 10, 50, 100, 200, 300, 500, 1000}) {
    SCOPED_TRACE("launches " + std::to_string(gap_ms) + " ms apart");
    const std::string tag = "gap" + std::to_string(gap_ms);
    std::vector<Launch> two;
    two.push_back(launch_item(service.socket_path(), tag + "-first", round));
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    two.push_back(launch_item(service.socket_path(), tag + "-second", round + 1));
    ++round;
    std::map<pid_t, int> statuses;
    ASSERT_TRUE(await_ended(two, 1, statuses)) << log_text();
    const Launch& instance = statuses.contains(two[0].pid) ? two[1] : two[0];
    const Launch& later = statuses.contains(two[0].pid) ? two[0] : two[1];
    EXPECT_EQ(statuses[later.pid], 0);
    // The later launch ends once its item is on its way to the page.
    EXPECT_TRUE(
        test::eventually([&] { return times_listed(page_list(instance.errors), later.item) >= 1; },
                         std::chrono::seconds(30)))
        << shown(page_list(instance.errors)) << log_text();
    const std::vector<Listed> list = page_list(instance.errors);
    EXPECT_EQ(times_listed(list, instance.item), 1u) << shown(list);
    EXPECT_EQ(times_listed(list, later.item), 1u) << shown(list);
    EXPECT_LT(first_listed(list, instance.item), first_listed(list, later.item)) << shown(list);
    EXPECT_EQ(list[first_listed(list, instance.item)].from, "at launch") << shown(list);
    expect_quits_with_0(instance);
  }
}

// Many launches at once, as a desktop's "open with" on a selection: every
// item reaches the one instance's page exactly once, and every other launch
// ends with 0 only after that.
TEST_F(DesktopApp, BurstsOfLaunchesEachReachThePageOnce) {
  tavrin::test::FakeService service;
  for (int burst : {3, 5, 10}) {
    SCOPED_TRACE(std::to_string(burst) + " launches at once");
    std::vector<Launch> all;
    for (int i = 0; i < burst; ++i) {
      const std::string tag = "burst" + std::to_string(burst) + "-" + std::to_string(i);
      all.push_back(launch_item(service.socket_path(), tag, i, folder(tag)));
    }
    std::map<pid_t, int> statuses;
    ASSERT_TRUE(await_ended(all, 1, statuses)) << log_text();
    const Launch* instance = nullptr;
    for (const Launch& l : all)
      if (!statuses.contains(l.pid)) instance = &l;
    ASSERT_NE(instance, nullptr);
    for (const auto& [pid, status] : statuses) EXPECT_EQ(status, 0) << "launch " << pid;
    EXPECT_TRUE(test::eventually(
        [&] {
          const std::vector<Listed> list = page_list(instance->errors);
          for (const Launch& l : all)
            if (times_listed(list, l.item) == 0) return false;
          return true;
        },
        std::chrono::seconds(30)))
        << shown(page_list(instance->errors));
    const std::vector<Listed> list = page_list(instance->errors);
    for (const Launch& l : all)
      EXPECT_EQ(times_listed(list, l.item), 1u) << l.item << "\n" << shown(list);
    // The links reach the page in the order the instance acted on their
    // launches (a calendar file is read beside what comes after it).
    std::vector<std::string> expected, listed;
    for (const std::string& from : acted_on_from())
      if (from.starts_with("burst" + std::to_string(burst) + "-")) {
        const int i = std::stoi(from.substr(from.find('-') + 1));
        if (i % 2 == 0) expected.push_back("tavrin://channel/" + from);
      }
    for (const Listed& l : list)
      if (l.event == "channel-link-received" && l.from.empty())
        listed.push_back(l.shown.substr(
            l.shown.find("tavrin://"),
            l.shown.find('"', l.shown.find("tavrin://")) - l.shown.find("tavrin://")));
    // The instance's own link, if it was one, is no hand-over.
    std::erase(expected, instance->item);
    EXPECT_EQ(listed, expected) << shown(list) << log_text();
    expect_quits_with_0(*instance);
  }
}

// An instance whose page does not answer: SIGTERM starts its quit, and the
// watchdog ends it 3.5 s later. A launch in between must not be told its
// file was taken: the instance has given its name up and refuses it, so the
// launch starts as the instance and its own page shows the file.
TEST_F(DesktopApp, ALaunchWhileTheInstanceQuitsBecomesTheInstance) {
  tavrin::test::FakeService service;
  Launch first = launch_with(service.socket_path(), "tavrin://channel/quitting", "quitting");
  // Its page has taken what it carried: hand-overs no longer wait for it.
  ASSERT_TRUE(test::eventually([&] { return times_listed(page_list(first.errors), "quitting"); }))
      << log_text();
  std::vector<pid_t> page = freeze_page(first.pid);
  ASSERT_FALSE(page.empty());
  ASSERT_EQ(kill(first.pid, SIGTERM), 0);
  ASSERT_TRUE(test::eventually([&] { return log_has("SIGTERM: saving open work"); }));
  Launch later = launch_item(service.socket_path(), "while-quitting", 1);
  expect_instance_shows_its_item(later);
  EXPECT_EQ(wait_exit(first.pid), 0);
  for (pid_t p : page) kill(p, SIGKILL);
}

// Whether the single-instance name has an owner on the private bus.
bool instance_name_owned(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "global.brantel.tavrin.SingleInstance"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// A SIGTERM as soon as the instance holds its name, before its setup has
// run: the app's own quit ends it with 0 rather than the signal killing it,
// and a launch right after starts as the instance with its own file.
TEST_F(DesktopApp, ASigtermDuringTheStartEndsTheInstanceInOrder) {
  tavrin::test::FakeService service;
  GDBusConnection* bus = test::private_session_connection();
  ASSERT_TRUE(bus);
  Launch first = launch_with(service.socket_path(), "tavrin://channel/sigterm", "sigterm");
  ASSERT_TRUE(test::eventually([&] {
    if (instance_name_owned(bus)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return false;
  }));
  g_object_unref(bus);
  ASSERT_EQ(kill(first.pid, SIGTERM), 0);
  Launch later = launch_item(service.socket_path(), "after-sigterm", 1);
  EXPECT_EQ(wait_exit(first.pid), 0);
  EXPECT_TRUE(log_has("SIGTERM: saving open work before quitting")) << log_text();
  // The signal came before the setup, the case this test is about.
  const std::string text = log_text();
  const std::size_t early = text.find("a SIGTERM came while the app started");
  EXPECT_NE(early, std::string::npos) << text;
  EXPECT_LT(early, text.find("desktop shell ready")) << text;
  expect_instance_shows_its_item(later);
}

// An instance that dies while it keeps a hand-over for its page: the later
// launch had no answer yet, so it takes the name and shows its own file.
TEST_F(DesktopApp, ALaunchWhoseInstanceDiesBeforeActingOnItBecomesTheInstance) {
  tavrin::test::FakeService service;
  Launch first = launch_with(service.socket_path(), "tavrin://channel/dies", "dies");
  // Its page never takes what the launch carried: hand-overs wait for it.
  std::vector<pid_t> page = freeze_page(first.pid);
  ASSERT_FALSE(page.empty());
  Launch later = launch_item(service.socket_path(), "kept-for-a-dead-page", 1);
  ASSERT_TRUE(test::eventually([&] {
    return log_has("a later launch waits until the main window's page listens");
  })) << log_text();
  kill(first.pid, SIGKILL);
  EXPECT_EQ(wait_exit(first.pid), 128 + SIGKILL);
  for (pid_t p : page) kill(p, SIGKILL);
  expect_instance_shows_its_item(later);
}

// An identification sign-in link makes the gate ask the service for the
// user's settings. A service that takes the request and never answers holds
// up that link alone: a channel link and a calendar file opened after it
// reach the page at once, and every launch ends with 0 without waiting.
TEST_F(DesktopApp, ASignInLinkThatWaitsOnTheServiceHoldsUpNoOtherLaunch) {
  tavrin::test::FakeService service;
  tavrin::test::FakeRoute held;
  held.hold = "settings";
  service.route("GET", "/app-settings", held);
  Launch first = started_instance(service, "before-sign-in");
  Launch sign_in =
      launch_with(service.socket_path(), "tavrin://auth?purpose=identification&service_aid=s",
                  "tavrin://auth?purpose=identification");
  ASSERT_TRUE(service.wait_for_count("GET", "/app-settings", 1)) << log_text();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto opened = std::chrono::steady_clock::now();
  std::vector<Launch> all = {sign_in, launch_item(service.socket_path(), "after-sign-in", 0),
                             launch_item(service.socket_path(), "after-sign-in", 1)};
  // When the channel link's launch ended and when its link was on the page.
  std::optional<std::chrono::steady_clock::time_point> link_ended, link_listed;
  std::map<pid_t, int> statuses;
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        await_ended(all, all.size(), statuses, std::chrono::seconds(0));  // reaps what ended
        if (!link_ended && statuses.contains(all[1].pid)) link_ended = now;
        const std::vector<Listed> list = page_list(first.errors);
        if (!link_listed && times_listed(list, all[1].item) == 1) link_listed = now;
        return statuses.size() == all.size() && times_listed(list, all[1].item) == 1 &&
               times_listed(list, all[2].item) == 1;
      },
      std::chrono::seconds(10)))
      << shown(page_list(first.errors)) << log_text();
  for (const Launch& l : all) EXPECT_EQ(statuses[l.pid], 0) << l.item;
  auto ms = [&](const auto& at) {
    return at ? std::chrono::duration_cast<std::chrono::milliseconds>(*at - opened).count() : -1;
  };
  std::printf(
      "a channel link opened 1 s after the sign-in link: its launch ended within %lld ms, "
      "its link on the page within %lld ms\n",
      (long long)ms(link_ended), (long long)ms(link_listed));
  EXPECT_EQ(times_listed(page_list(first.errors), sign_in.item), 0u) << "not asked yet";
  // Once the service answers, the sign-in request follows.
  service.release("settings");
  EXPECT_TRUE(
      test::eventually([&] { return times_listed(page_list(first.errors), sign_in.item) == 1; },
                       std::chrono::seconds(30)))
      << shown(page_list(first.errors)) << log_text();
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// A page whose web process ends (a crash, the out-of-memory killer) is
// loaded again, and what launches hand over meanwhile is listed there.
TEST_F(DesktopApp, APageWhoseProcessIsKilledIsLoadedAgainWithWhatCameMeanwhile) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "its-page-is-killed");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    for (pid_t p : web_processes(first.pid)) kill(p, SIGKILL);
    std::vector<Launch> later;
    for (int i = 0; i < 3; ++i)
      later.push_back(launch_item(service.socket_path(),
                                  "after-kill-" + std::to_string(round) + "-" + std::to_string(i),
                                  i));
    std::map<pid_t, int> statuses;
    ASSERT_TRUE(await_ended(later, 0, statuses)) << log_text();
    for (const Launch& l : later) EXPECT_EQ(statuses[l.pid], 0) << l.item;
    auto on_new_page = [&] {
      const auto pages = page_lists(first.errors);
      if (pages.size() != std::size_t(round) + 2) return false;
      for (const Launch& l : later)
        if (times_listed(pages.back(), l.item) != 1) return false;
      return true;
    };
    EXPECT_TRUE(test::eventually(on_new_page, std::chrono::seconds(30)))
        << shown(page_list(first.errors)) << log_text();
    EXPECT_TRUE(
        log_has("the page of window main ended: its web process crashed; reloading it", round + 1))
        << log_text();
  }
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// A reload from the page's menu while launches hand over links every 25 ms
// around it: every link is listed by a page, and no page lists one twice.
// The menu opens before the round's launches, whose starts can hold its
// showing up for seconds on a busy machine, and its Reload is chosen once
// the first of them was acted on, so that it comes among the hand-overs
// whatever the load; that it did, the app's log says: some of the round's
// hand-overs stand before its reload's line, some after. The round counts
// pages only once the reloaded document has loaded and every link is listed.
TEST_F(DesktopApp, AReloadFromThePageMenuLosesNoLinkHandedOverAroundIt) {
  static constexpr std::string_view kHanded = "a later launch handed over its arguments";
  static constexpr std::string_view kReloaded =
      "the page of window main is loaded again; its ends count afresh";
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "reloaded");
  auto handed = [&] { return times_in(log_text(), std::string(kHanded)); };
  auto reloads = [&] { return times_in(log_text(), std::string(kReloaded)); };
  std::size_t items = 0, listed = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t pages_before = page_lists(first.errors).size();
    const std::size_t loads_before = page_loads(first.errors);
    const std::size_t handed_before = handed();
    const std::size_t reloads_before = reloads();
    open_the_menu(first.pid);
    std::thread reload([&] {
      EXPECT_TRUE(
          test::eventually([&] { return handed() > handed_before; }, std::chrono::seconds(60)));
      choose_reload();
    });
    std::vector<Launch> links;
    for (int i = 0; i < 32; ++i) {
      const std::string link =
          "tavrin://channel/r" + std::to_string(round) + "-" + std::to_string(i);
      // Below the instance's priority: 32 app starts at once would hold its
      // page's load up for seconds on two cores, and the test is of the
      // hand-overs around the reload, not of a machine that starves it.
      const fs::path errors =
          dir.path / ("link-" + std::to_string(round) + "-" + std::to_string(i) + ".err");
      links.push_back(
          {launch(service.socket_path(), {link}, {}, errors, {}, "exec nice -n 10 \"$0\" \"$@\""),
           errors, link + "\""});
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    reload.join();
    EXPECT_TRUE(test::eventually([&] { return page_loads(first.errors) > loads_before; },
                                 std::chrono::seconds(30)))
        << "the page was not reloaded";
    std::map<pid_t, int> statuses;
    ASSERT_TRUE(await_ended(links, 0, statuses)) << log_text();
    for (const Launch& l : links)
      EXPECT_EQ(statuses[l.pid], 0) << l.item << " said: " << read_file(l.errors);
    auto every_link_listed = [&] {
      const std::vector<Listed> all = page_list(first.errors);
      for (const Launch& l : links)
        if (times_listed(all, l.item) == 0) return false;
      return true;
    };
    EXPECT_TRUE(test::eventually(every_link_listed, std::chrono::seconds(30)))
        << shown(page_list(first.errors));
    // The round's hand-overs the app acted on before its reload, in the
    // order of its log, once the log holds them all and the reload's line.
    std::string text;
    EXPECT_TRUE(test::eventually([&] {
      text = log_text();
      return times_in(text, std::string(kHanded)) >= handed_before + links.size() &&
             times_in(text, std::string(kReloaded)) > reloads_before;
    })) << log_text();
    std::size_t reloaded_at = text.find(kReloaded);
    for (std::size_t n = 0; n < reloads_before && reloaded_at != std::string::npos; ++n)
      reloaded_at = text.find(kReloaded, reloaded_at + 1);
    const std::size_t handed_first =
        times_in(text.substr(0, reloaded_at), std::string(kHanded)) - handed_before;
    EXPECT_GE(handed_first, 1u) << "the Reload came before the round's hand-overs\n" << text;
    EXPECT_LT(handed_first, links.size()) << "the Reload came after the round's hand-overs\n"
                                          << text;
    const auto pages = page_lists(first.errors);
    EXPECT_GT(pages.size(), pages_before) << "the page was not reloaded";
    std::printf("round %d: the Reload came after %zu of 32 hand-overs; links listed by each page:",
                round, handed_first);
    for (std::size_t p = pages_before - 1; p < pages.size(); ++p) {
      std::size_t on_page = 0;
      for (const Launch& l : links) {
        const std::size_t times = times_listed(pages[p], l.item);
        on_page += times > 0;
        EXPECT_LE(times, 1u) << l.item << " on page " << p;
      }
      std::printf(" %zu", on_page);
    }
    std::printf("\n");
    items += links.size();
    for (const Launch& l : links) listed += times_listed(page_list(first.errors), l.item) > 0;
  }
  // The menu's Reload is the window's own, which loads its page whether or
  // not a document of it committed.
  EXPECT_TRUE(log_has("the page of window main is loaded again; its ends count afresh", 3))
      << log_text();
  std::printf("links handed over around a reload: %zu of %zu listed by a page\n", listed, items);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// Ends each of the first `times` web processes of `pid` as it starts, before
// its page runs, as a page whose web process keeps failing as it starts:
// with the waits between its reloads, it first listens well past the
// launches' bound.
void end_web_processes_as_they_start(pid_t pid, int times) {
  std::vector<pid_t> ended;
  for (int i = 0; i < times; ++i) {
    const pid_t p = new_web_process(pid, ended, 9);
    ASSERT_NE(p, -1) << "no web process " << i + 1;
    kill(p, SIGKILL);
    ended.push_back(p);
  }
}

// A page that first listens long after the launches' bound (its web
// process ended at each of its first loads, its reloads waiting longer each
// time): they are acted on at the bound, each answered once what it carries
// is kept, and the page that loads then lists it all.
TEST_F(DesktopApp, APageThatLoadsAfterTheBoundListsWhatWasKeptForIt) {
  tavrin::test::FakeService service;
  Launch first = launch_with(service.socket_path(), "tavrin://channel/late-page",
                             "tavrin://channel/late-page\"");
  std::thread ender([&] { end_web_processes_as_they_start(first.pid, 5); });
  ASSERT_TRUE(test::eventually([&] { return log_has("desktop shell ready"); })) << log_text();
  std::vector<Launch> later;
  for (int i = 0; i < 4; ++i) {
    later.push_back(launch_item(service.socket_path(), "kept-" + std::to_string(i), i));
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  std::map<pid_t, int> statuses;
  const bool ended = await_ended(later, 0, statuses, std::chrono::seconds(40));
  ender.join();
  ASSERT_TRUE(ended) << log_text();
  for (const Launch& l : later) EXPECT_EQ(statuses[l.pid], 0) << l.item;
  // The reloads' waits (1, 2, 4 and 8 s) alone take the page past the bound.
  EXPECT_TRUE(log_has("the main window's page has not listened within 15 s")) << log_text();
  EXPECT_TRUE(test::eventually(
      [&] {
        const std::vector<Listed> list = page_list(first.errors);
        for (const Launch& l : later)
          if (times_listed(list, l.item) != 1) return false;
        return times_listed(list, first.item) == 1;
      },
      std::chrono::seconds(30)))
      << shown(page_list(first.errors)) << log_text();
  const std::vector<Listed> list = page_list(first.errors);
  if (!list.empty()) EXPECT_EQ(list.front().from, "at launch") << shown(list);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// A page that stops answering: what later launches handed over is kept
// for it, their launches end with 1 saying so, and as the app ends it is
// dropped with a line naming each item's kind; the quit itself goes at
// once, since such a page would never answer it.
TEST_F(DesktopApp, WhatIsKeptForAPageThatStopsAnsweringIsDroppedWithALineAtTheEnd) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "stops-answering");
  std::vector<pid_t> page = freeze_page(first.pid);
  std::vector<Launch> later = {launch_item(service.socket_path(), "dropped", 0),
                               launch_item(service.socket_path(), "dropped", 1)};
  std::map<pid_t, int> statuses;
  ASSERT_TRUE(await_ended(later, 0, statuses, std::chrono::seconds(30))) << log_text();
  for (const Launch& l : later) {
    EXPECT_EQ(statuses[l.pid], 1) << l.item;
    EXPECT_NE(read_file(l.errors).find("does not respond, so no page shows what this launch "
                                       "carried; it is kept"),
              std::string::npos)
        << read_file(l.errors);
  }
  const auto asked = std::chrono::steady_clock::now();
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_FALSE(log_has("the webview did not answer a quit request")) << log_text();
  for (const char* kind : {"kind=\"channel link\"", "kind=\"calendar file\""})
    EXPECT_TRUE(log_has(std::string("what a later launch handed over was dropped: the app "
                                    "ended before a page of its window heard it ") +
                        kind))
        << kind << "\n"
        << log_text();
  for (pid_t p : page) kill(p, SIGKILL);
}

// The single-instance name on a connection of its own with a thread of its
// own, whose owner refuses every hand-over as one that quits does, but holds
// the name until told to let it go (its release got no answer, say). With an
// heir, the name passes to the heir's connection as the first refusal goes
// out, as to another refused launch that takes it first; the heir takes
// every hand-over.
class QuittingOwner {
 public:
  explicit QuittingOwner(bool with_heir = false)
      : bus_(test::private_session_connection()),
        heir_(with_heir ? test::private_session_connection() : nullptr) {
    if (!bus_) return;
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  ~QuittingOwner() {
    if (!bus_) return;
    g_main_loop_quit(loop_);
    thread_.join();
    let_go();
    g_object_unref(bus_);
    if (heir_) g_object_unref(heir_);
  }
  bool owns() const { return owns_; }
  int refusals() const { return refusals_.load(); }
  int taken_by_heir() const { return taken_.load(); }
  void let_go() {
    if (released_.exchange(true)) return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", "global.brantel.tavrin.SingleInstance"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.SingleInstance.DBus'><method name='ExecuteCallback'>"
        "<arg type='as' name='argv' direction='in'/><arg type='s' name='cwd' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* call, gpointer data) {
          auto* self = static_cast<QuittingOwner*>(data);
          if (bus == self->heir_) {
            ++self->taken_;
            return g_dbus_method_invocation_return_value(call, nullptr);
          }
          ++self->refusals_;
          // The name has another owner before this refusal arrives.
          if (self->heir_ && self->refusals_ == 1) {
            self->let_go();
            own_instance_name(self->heir_);
          }
          g_dbus_method_invocation_return_dbus_error(call, "org.SingleInstance.DBus.Error.Quitting",
                                                     "the running instance is quitting");
        },
        nullptr,
        nullptr,
        {}};
    guint object =
        g_dbus_connection_register_object(bus_, "/global/brantel/tavrin/SingleInstance",
                                          info->interfaces[0], &vtable, this, nullptr, nullptr);
    guint heir_object = heir_ ? g_dbus_connection_register_object(
                                    heir_, "/global/brantel/tavrin/SingleInstance",
                                    info->interfaces[0], &vtable, this, nullptr, nullptr)
                              : 0;
    owns_ = object != 0 && own_instance_name(bus_);
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_one();
    g_main_loop_run(loop_);
    if (object) g_dbus_connection_unregister_object(bus_, object);
    if (heir_object) g_dbus_connection_unregister_object(heir_, heir_object);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  GDBusConnection* bus_;
  GDBusConnection* heir_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool owns_ = false;
  std::atomic<int> refusals_{0};
  std::atomic<int> taken_{0};
  std::atomic<bool> released_{false};
};

// A launch refused by an instance that quits but still holds the name waits
// for the name to be free, then takes it and starts as the instance with its
// own file, instead of trying the same owner again until it gives up.
TEST_F(DesktopApp, ALaunchRefusedByAQuittingInstanceThatKeepsItsNameTakesItOnceFree) {
  tavrin::test::FakeService service;
  QuittingOwner owner;
  ASSERT_TRUE(owner.owns());
  Launch later = launch_item(service.socket_path(), "refused-while-quitting", 1);
  ASSERT_TRUE(test::eventually([&] { return owner.refusals() > 0; })) << read_file(later.errors);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int raw = 0;
  ASSERT_EQ(waitpid(later.pid, &raw, WNOHANG), 0)
      << "gave up while the name was held: " << read_file(later.errors);
  EXPECT_EQ(owner.refusals(), 1);
  owner.let_go();
  expect_instance_shows_its_item(later);
}

// A launch refused by a quitting instance whose name has passed to another
// (a refused launch that took it first) by the time the refusal arrives
// hands over to that new owner at once, rather than waiting for a name that
// never goes free; one wait and one notice for the whole launch.
TEST_F(DesktopApp, ALaunchRefusedAsTheNameChangesHandsHandsOverToTheNewOwner) {
  QuittingOwner owner(true);
  ASSERT_TRUE(owner.owns());
  Launch later =
      launch_with((dir.path / "run/nothing-here.sock").string(), "tavrin://channel/heir", "");
  EXPECT_EQ(wait_exit(later.pid, std::chrono::seconds(20)), 0) << read_file(later.errors);
  EXPECT_EQ(owner.refusals(), 1);
  EXPECT_EQ(owner.taken_by_heir(), 1);
  EXPECT_EQ(read_file(later.errors).find("single instance:"), std::string::npos)
      << read_file(later.errors);
}

// A calendar file with a summary of its own, at `file`.
void write_calendar(const fs::path& file, const std::string& summary) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" << summary
                      << "\r\nSUMMARY:" << summary << "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Each launch reads the calendar file it named, byte for byte, where it ran:
// beside each file lies a namesake whose name reads the same once its bad
// bytes are replaced. A launch whose folder is gone says why it cannot.
TEST_F(DesktopApp, EachLaunchReadsExactlyTheFileItNamed) {
  tavrin::test::FakeService service;
  const fs::path files = dir.path / "files";
  write_calendar(files / "caf\xE9.ics", "the-right-name");
  write_calendar(files / "caf\uFFFD.ics", "a-namesake");
  write_calendar(dir.path / "d\xE9" / "in.ics", "the-right-folder");
  write_calendar(dir.path / "d\uFFFD" / "in.ics", "a-namesake-folder");
  write_calendar(files / "plain.ics", "plain-by-uri");
  write_calendar(files / "plain2.ics", "plain-by-raw-uri");
  // The first launch, the instance, names one of them itself.
  Launch first = launch_with(service.socket_path(), (files / "caf\xE9.ics").string(),
                             "SUMMARY:the-right-name", files);
  ASSERT_TRUE(test::eventually([&] { return times_listed(page_list(first.errors), first.item); },
                               std::chrono::seconds(30)))
      << shown(page_list(first.errors)) << log_text();
  struct Case {
    std::string arg;
    fs::path cwd;
    std::string summary;  // of the file the page must show
  } cases[] = {
      {"caf\xE9.ics", files, "the-right-name"},
      {"in.ics", dir.path / "d\xE9", "the-right-folder"},
      {"FILE://" + (files / "plain.ics").string(), dir.path, "plain-by-uri"},
      {"file://" + (files / "plain2.ics").string(), dir.path, "plain-by-raw-uri"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8_lossy(c.arg) + " in " + utf8_lossy(c.cwd.string()));
    // The calendar files the page lists, in order.
    auto opened = [&] {
      std::vector<std::string> out;
      for (const Listed& l : page_list(first.errors))
        if (l.event == "ics-file-opened") out.push_back(l.shown);
      return out;
    };
    const std::size_t before = opened().size();
    Launch later = launch_with(service.socket_path(), c.arg, "SUMMARY:" + c.summary, c.cwd);
    EXPECT_EQ(wait_exit(later.pid), 0) << read_file(later.errors);
    EXPECT_TRUE(
        test::eventually([&] { return opened().size() > before; }, std::chrono::seconds(20)))
        << log_text();
    const std::vector<std::string> now = opened();
    ASSERT_GT(now.size(), before);
    EXPECT_NE(now[before].find("SUMMARY:" + c.summary), std::string::npos) << now[before];
  }
  EXPECT_EQ(times_listed(page_list(first.errors), "namesake"), 0u)
      << shown(page_list(first.errors));
  // An escaped NUL would have the system read another file: the launch,
  // carrying nothing else, ends with 1 and says why; the log's file keeps it.
  Launch nul = launch_with(service.socket_path(),
                           "file://" + (files / "plain.ics").string() + "%00.txt.ics", "nothing");
  EXPECT_EQ(wait_exit(nul.pid), 1);
  EXPECT_NE(read_file(nul.errors)
                .find("tavrin-desktop: nothing to hand over: argument 1, a file URI (an escape in "
                      "it holds a NUL)"),
            std::string::npos)
      << read_file(nul.errors);
  EXPECT_TRUE(log_has("nothing to hand over: argument 1, a file URI (an escape in it holds a NUL)"))
      << log_text();
  // A launch whose folder is gone does not guess another.
  fs::create_directories(dir.path / "gone");
  const fs::path said = dir.path / "gone.err";
  pid_t gone = launch(service.socket_path(), {"in.ics"}, dir.path / "gone", said, {},
                      "rmdir \"$PWD\" && exec \"$0\" \"$@\"");
  EXPECT_EQ(wait_exit(gone), 1);
  EXPECT_NE(read_file(said).find("the folder this launch ran in no longer exists"),
            std::string::npos)
      << read_file(said);
  EXPECT_TRUE(log_has("the folder this launch ran in no longer exists")) << log_text();
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// A later launch needs no display of its own: with none, with one that does
// not answer, or only a Wayland socket that does not, it hands over and ends
// with 0. Without a running instance it says it has no display, with 101.
TEST_F(DesktopApp, ALaterLaunchWithoutADisplayHandsOver) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "with-a-display");
  // A Wayland socket that takes connections and never answers.
  const fs::path wayland = dir.path / "run" / "wayland-silent";
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", wayland.c_str());
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  struct Case {
    const char* title;
    EnvChanges env;
    std::vector<std::string> extra;
  } cases[] = {
      {"no DISPLAY", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, {}},
      {"--display of no X server", {}, {"--display=:987"}},
      {"a silent Wayland socket only",
       {{"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", "wayland-silent"},
        {"GDK_BACKEND", "wayland"}},
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string link = "tavrin://channel/no-display-" + std::to_string(n++);
    std::vector<std::string> args = c.extra;
    args.push_back(link);
    const fs::path said = dir.path / ("no-display-" + std::to_string(n) + ".err");
    pid_t later = launch(service.socket_path(), args, {}, said, c.env);
    EXPECT_EQ(wait_exit(later), 0) << read_file(said);
    EXPECT_TRUE(
        test::eventually([&] { return times_listed(page_list(first.errors), link + "\"") == 1; },
                         std::chrono::seconds(20)))
        << shown(page_list(first.errors));
  }
  ::close(silent);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
  // No instance to take it, and nothing to show a window on.
  const fs::path said = dir.path / "alone.err";
  pid_t alone = launch(service.socket_path(), {"tavrin://channel/alone"}, {}, said,
                       {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(wait_exit(alone), 101);
  EXPECT_NE(read_file(said).find("no display to open the window on"), std::string::npos)
      << read_file(said);
}

// Without a session bus there is no instance to hand over to: the launch
// runs as the instance and says once that later launches cannot reach it.
// With no display either it ends with 101 and says it has none.
TEST_F(DesktopApp, WithoutASessionBusTheLaunchRunsAsTheInstance) {
  tavrin::test::FakeService service;
  static constexpr std::string_view kAlone = "later launches cannot reach it";
  const fs::path said = dir.path / "no-bus.err";
  pid_t alone =
      launch(service.socket_path(), {"tavrin://channel/no-bus"}, {}, said,
             {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path / "no-bus").string()}});
  EXPECT_TRUE(test::eventually(
      [&] { return times_listed(page_list(said), "tavrin://channel/no-bus\"") == 1; },
      std::chrono::seconds(30)))
      << read_file(said);
  const std::string text = read_file(said);
  EXPECT_NE(text.find(kAlone), std::string::npos) << text;
  EXPECT_EQ(text.find(kAlone), text.rfind(kAlone)) << text;
  kill(alone, SIGTERM);
  EXPECT_EQ(wait_exit(alone), 0);

  const fs::path headless_said = dir.path / "headless.err";
  pid_t headless = launch(service.socket_path(), {"tavrin://channel/headless"}, {}, headless_said,
                          {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                           {"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(wait_exit(headless), 101);
  const std::string headless_text = read_file(headless_said);
  EXPECT_NE(headless_text.find("no display to open the window on"), std::string::npos)
      << headless_text;
  EXPECT_EQ(headless_text.find("error while building the application: initialise plug-in"),
            std::string::npos)
      << headless_text;
}

TEST_F(DesktopApp, AnUnreachableServiceIsReported) {
  pid_t pid = launch((dir.path / "run/nothing-here.sock").string());
  ASSERT_TRUE(test::eventually([&] { return log_has("ensure tavrin-serviced: Unreachable"); }))
      << log_text();
  ASSERT_TRUE(test::eventually([&] { return log_has("desktop shell ready"); }));
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// Clicks the main window of `pid` `from_right` pixels left of its right edge.
void click_near_the_top_right(pid_t pid, int from_right, int y) {
  const std::string command = "w=$(xdotool search --pid " + std::to_string(pid) +
                              " --onlyvisible | head -n1) && [ -n \"$w\" ] && "
                              "eval $(xdotool getwindowgeometry --shell \"$w\") && "
                              "xdotool mousemove --window \"$w\" $((WIDTH - " +
                              std::to_string(from_right) + ")) " + std::to_string(y) + " click 1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// A page that brings its web process down at each load is given up; the
// window says so where the user looks, with a Reload. A later launch is
// the user's act: it loads the page again, and when the page goes down at
// every load again the launch says why and ends with 1, its item kept. The
// window's Reload then loads the page, which lists that item.
TEST_F(DesktopApp, APageGivenUpAfterItsCrashesIsShownSoAndALaterLaunchIsNotToldItWasTaken) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "given-up");
  kill_page_at_each_load(first, 6);
  ASSERT_TRUE(test::eventually([&] {
    return log_has("so it is not reloaded again until asked; the window says so");
  })) << log_text();
  // The later launch loads it again; the page goes down at each load again.
  Launch later = launch_with(service.socket_path(), "tavrin://channel/while-given-up",
                             "tavrin://channel/while-given-up\"");
  ASSERT_TRUE(test::eventually([&] {
    return log_has("a later launch loads the main window's page again: it was given up");
  })) << log_text();
  std::thread killer([&] {
    EXPECT_TRUE(
        test::eventually([&] { return page_loads(first.errors) > 6; }, std::chrono::seconds(30)));
    kill_page_at_each_load(first, 6);
  });
  EXPECT_EQ(wait_exit(later.pid, std::chrono::seconds(60)), 1);
  killer.join();
  const std::string said = read_file(later.errors);
  EXPECT_NE(said.find("the running instance did not take this launch: the main window's page "
                      "stopped several times in a row just after loading"),
            std::string::npos)
      << said;
  EXPECT_EQ(times_listed(page_list(first.errors), later.item), 0u);
  // The notice's Reload, at the window's top right.
  const std::size_t loads = page_loads(first.errors);
  click_near_the_top_right(first.pid, 50, 22);
  EXPECT_TRUE(test::eventually([&] { return page_loads(first.errors) > loads; }))
      << "the Reload did not load the page";
  EXPECT_TRUE(test::eventually(
      [&] { return times_listed(page_lists(first.errors).back(), later.item) == 1; },
      std::chrono::seconds(20)))
      << shown(page_list(first.errors));
  EXPECT_TRUE(log_has("the page of window main is loaded again after it was given up"))
      << log_text();
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// An instance that quits as it starts, while later launches wait for it: at
// 0.5 s into its start, and just after its page listens and the waiting
// launches were acted on. Each launch ends with 0 only once a page has its
// item, or becomes the instance, and every item is on a page.
TEST_F(DesktopApp, LaunchesWaitingOnAnInstanceThatQuitsAsItStartsEachReachAPage) {
  tavrin::test::FakeService service;
  GDBusConnection* bus = test::private_session_connection();
  ASSERT_TRUE(bus);
  enum class When { HalfASecondIn, JustAfterThePageListens };
  int round = 0;
  for (When when : {When::HalfASecondIn, When::HalfASecondIn, When::JustAfterThePageListens,
                    When::JustAfterThePageListens}) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tag = "quit-start-" + std::to_string(round++);
    const std::size_t acted_before = acted_on_from().size();
    const auto started = std::chrono::steady_clock::now();
    Launch first = launch_with(service.socket_path(), "tavrin://channel/" + tag,
                               "tavrin://channel/" + tag + "\"");
    ASSERT_TRUE(test::eventually([&] { return instance_name_owned(bus); }));
    std::vector<Launch> later;
    for (int i = 0; i < 3; ++i) {
      later.push_back(launch_item(service.socket_path(), tag + "-" + std::to_string(i),
                                  i == 1 ? 1 : 0, folder(tag + "-" + std::to_string(i))));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (when == When::HalfASecondIn) {
      std::this_thread::sleep_until(started + std::chrono::milliseconds(500));
    } else {
      ASSERT_TRUE(test::eventually([&] { return acted_on_from().size() > acted_before; },
                                   std::chrono::seconds(30)))
          << log_text();
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_exit(first.pid), 0);
    // Each later launch ends, or runs as the instance with a page of its own.
    std::map<pid_t, int> statuses;
    std::vector<Launch> all = later;
    all.push_back(first);
    EXPECT_TRUE(test::eventually(
        [&] {
          await_ended(later, later.size(), statuses, std::chrono::seconds(0));
          const std::vector<Listed> listed = lists_of(all);
          for (const Launch& l : later)
            if (times_listed(listed, l.item) == 0) return false;
          return true;
        },
        std::chrono::seconds(60)))
        << shown(lists_of(all)) << log_text();
    for (const auto& [pid, status] : statuses) EXPECT_EQ(status, 0) << "launch " << pid;
    for (const Launch& l : later) {
      if (statuses.contains(l.pid)) continue;
      // One whose item another instance's page listed ends once that page
      // answered for it; one that became the instance lists it on its own.
      if (times_listed(page_list(l.errors), l.item) == 0) {
        EXPECT_EQ(wait_exit(l.pid), 0) << l.item;
        continue;
      }
      kill(l.pid, SIGTERM);
      EXPECT_EQ(wait_exit(l.pid), 0);
    }
  }
  g_object_unref(bus);
}

// Large calendar files for a page that stopped answering (its web process
// stopped after it listened): the window keeps what its bound allows, and
// those launches end with 1 saying it is kept; a launch past it ends with 1
// and says why, before its file is read; the app's memory stays within the
// bound, and the page lists the kept files once it runs again.
TEST_F(DesktopApp, LargeCalendarFilesPastWhatTheWindowKeepsAreRefused) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "large-files");
  std::vector<pid_t> page = freeze_page(first.pid);
  const fs::path big = large_calendar("large-0.ics", 30);
  for (int i = 1; i < 8; ++i)
    fs::create_hard_link(big, dir.path / "files" / ("large-" + std::to_string(i) + ".ics"));
  auto resident_kib = [&] {
    std::ifstream in("/proc/" + std::to_string(first.pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0L;
  };
  const long before = resident_kib();
  std::vector<int> statuses;
  for (int i = 0; i < 8; ++i) {
    Launch l = launch_with(service.socket_path(),
                           (dir.path / "files" / ("large-" + std::to_string(i) + ".ics")).string(),
                           "large-" + std::to_string(i) + ".ics");
    statuses.push_back(wait_exit(l.pid, std::chrono::seconds(60)));
    const std::string said = read_file(l.errors);
    EXPECT_NE(said.find(i < 2 ? "does not respond, so no page shows what this launch carried; "
                                "it is kept"
                              : "MiB would pass that, so it was not taken"),
              std::string::npos)
        << said;
  }
  EXPECT_EQ(statuses, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1}));
  const long grown = resident_kib() - before;
  std::printf(
      "eight 30 MiB calendar files for a page that stopped answering: the app grew by "
      "%ld MiB\n",
      grown >> 10);
  // Two kept (60 MiB), one of them on its way to the page, and what reading
  // them left: far from eight files' worth.
  EXPECT_LT(grown, 200L << 10);
  for (pid_t p : page) kill(p, SIGCONT);
  EXPECT_TRUE(test::eventually(
      [&] {
        const std::vector<Listed> list = page_list(first.errors);
        return times_listed(list, "\"large-0.ics") == 1 && times_listed(list, "\"large-1.ics") == 1;
      },
      std::chrono::seconds(30)))
      << shown(page_list(first.errors));
  for (int i = 2; i < 8; ++i)
    EXPECT_EQ(times_listed(page_list(first.errors), "large-" + std::to_string(i) + ".ics"), 0u);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// A log folder that cannot be made (here, under a file) stops no launch: a
// later launch hands over without a log file, and one with no instance to
// take it runs on standard error alone, saying why once.
TEST_F(DesktopApp, ALaunchWhoseLogFolderCannotBeMadeHandsOverOrRunsWithoutIt) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "keeps-its-log");
  const fs::path file = not_a_calendar("plain.txt");
  const EnvChanges no_log = {{"TAVRIN_DESKTOP_LOG_DIR", (file / "logs").string()}};
  const fs::path later_said = dir.path / "no-log-later.err";
  pid_t later =
      launch(service.socket_path(), {"tavrin://channel/no-log-later"}, {}, later_said, no_log);
  EXPECT_EQ(wait_exit(later), 0) << read_file(later_said);
  EXPECT_TRUE(test::eventually(
      [&] { return times_listed(page_list(first.errors), "tavrin://channel/no-log-later\"") == 1; },
      std::chrono::seconds(20)))
      << shown(page_list(first.errors)) << read_file(later_said);
  // It keeps no log, and has nothing to say of it.
  EXPECT_EQ(read_file(later_said).find("logging to standard error only"), std::string::npos)
      << read_file(later_said);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);

  const fs::path alone_said = dir.path / "no-log-alone.err";
  pid_t alone =
      launch(service.socket_path(), {"tavrin://channel/no-log-alone"}, {}, alone_said, no_log);
  EXPECT_TRUE(test::eventually(
      [&] { return times_listed(page_list(alone_said), "tavrin://channel/no-log-alone\"") == 1; },
      std::chrono::seconds(30)))
      << read_file(alone_said);
  const std::string said = read_file(alone_said);
  EXPECT_EQ(times_in(said, "logging to standard error only: cannot make the folder " +
                               (file / "logs").string() + ": Not a directory"),
            1u)
      << said;
  EXPECT_NE(said.find("desktop shell ready"), std::string::npos) << said;
  kill(alone, SIGTERM);
  EXPECT_EQ(wait_exit(alone), 0);
}

// A calendar file named by a URI of another scheme (a file manager's "%u")
// is read through GIO on both roads, the first launch's own and a later
// one's; beside each launch lies the path such a URI would be as a relative
// path, which must not be read. GIO reads no such scheme: the line names it.
TEST_F(DesktopApp, ACalendarFileUriOfAnotherSchemeIsNoPathInTheLaunchsFolder) {
  tavrin::test::FakeService service;
  const fs::path here = folder("by-uri");
  for (const char* name : {"first.ics", "later.ics"}) {
    fs::create_directories(here / "tavrin-nowhere:" / "host");
    std::ofstream(here / "tavrin-nowhere:" / "host" / name)
        << "BEGIN:VCALENDAR\r\nSUMMARY:a-namesake\r\nEND:VCALENDAR\r\n";
  }
  const std::string unread = "this system cannot read tavrin-nowhere URIs";
  Launch first = launch_with(service.socket_path(), "tavrin-nowhere://host/first.ics",
                             "cannot open first.ics: " + unread, here);
  ASSERT_TRUE(
      test::eventually([&] { return times_listed(page_list(first.errors), first.item) == 1; },
                       std::chrono::seconds(30)))
      << shown(page_list(first.errors)) << log_text();
  Launch later = launch_with(service.socket_path(), "tavrin-nowhere://host/later.ics",
                             "cannot open later.ics: " + unread, here);
  EXPECT_EQ(wait_exit(later.pid), 0) << read_file(later.errors);
  EXPECT_TRUE(
      test::eventually([&] { return times_listed(page_list(first.errors), later.item) == 1; },
                       std::chrono::seconds(20)))
      << shown(page_list(first.errors)) << log_text();
  EXPECT_EQ(times_listed(page_list(first.errors), "a-namesake"), 0u)
      << shown(page_list(first.errors));
  EXPECT_TRUE(log_has("path=tavrin-nowhere://host/later.ics")) << log_text();
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// A launch that carries more than it acts on says on its standard error,
// in one line, what it left out and why: the first launch of two calendar
// files opens the last, a later one with a file and a link acts on the link.
TEST_F(DesktopApp, ALaunchWithTwoItemsSaysWhichOneItLeftOut) {
  tavrin::test::FakeService service;
  const fs::path a = calendar("left-a.ics"), b = calendar("kept-b.ics");
  const fs::path first_said = dir.path / "two-first.err";
  pid_t first = launch(service.socket_path(), {a.string(), b.string()}, {}, first_said);
  ASSERT_TRUE(test::eventually(
      [&] { return times_listed(page_list(first_said), "SUMMARY:kept-b.ics") == 1; },
      std::chrono::seconds(30)))
      << shown(page_list(first_said)) << log_text();
  EXPECT_EQ(times_in(read_file(first_said), "tavrin-desktop: left out: " + a.string() +
                                                " (given again: the last one counts)\n"),
            1u)
      << read_file(first_said);

  const fs::path c = calendar("left-c.ics");
  const fs::path later_said = dir.path / "two-later.err";
  pid_t later =
      launch(service.socket_path(), {c.string(), "tavrin://channel/kept-d"}, {}, later_said);
  EXPECT_EQ(wait_exit(later), 0) << read_file(later_said);
  EXPECT_EQ(
      times_in(read_file(later_said), "tavrin-desktop: left out: " + c.string() +
                                          " (a later launch acts on one item, the channel link)\n"),
      1u)
      << read_file(later_said);
  EXPECT_TRUE(test::eventually(
      [&] { return times_listed(page_list(first_said), "tavrin://channel/kept-d\"") == 1; },
      std::chrono::seconds(20)))
      << shown(page_list(first_said));
  const std::vector<Listed> list = page_list(first_said);
  EXPECT_EQ(times_listed(list, "SUMMARY:left-a.ics"), 0u) << shown(list);
  EXPECT_EQ(times_listed(list, "SUMMARY:left-c.ics"), 0u) << shown(list);
  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
}

// A launch whose folder is gone says why once on its standard error; the
// log's file keeps the line for the instance's reader.
TEST_F(DesktopApp, ALaunchFromARemovedFolderSaysWhyOnce) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "beside-a-removed-folder");
  fs::create_directories(dir.path / "removed");
  const fs::path said = dir.path / "removed.err";
  pid_t gone = launch(service.socket_path(), {"in.ics"}, dir.path / "removed", said, {},
                      "rmdir \"$PWD\" && exec \"$0\" \"$@\"");
  EXPECT_EQ(wait_exit(gone), 1);
  EXPECT_EQ(times_in(read_file(said), "the folder this launch ran in no longer exists"), 1u)
      << read_file(said);
  EXPECT_TRUE(log_has("the folder this launch ran in no longer exists")) << log_text();
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

}  // namespace
}  // namespace tavrin::shell
