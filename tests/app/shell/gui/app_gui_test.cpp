// The real tavrin-desktop under Xvfb and a private session bus, against the
// fake local service: it connects, ends on SIGTERM with status 0 once the
// page has answered the quit request, and a later launch hands its arguments
// over and exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <gio/gio.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "app/shell/logging.hpp"
#include "base/version.hpp"
#include "tests/app/shell/gui/fake_notifications.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/gui_home.hpp"

extern char** environ;

namespace tavrin::shell {
namespace {

namespace fs = std::filesystem;

class DesktopApp : public ::testing::Test {
 protected:
  // Removed once the app and what it started have ended.
  tavrin::test::GuiHome dir{"desktop-app"};
  fs::path logs() const { return dir.path / "logs"; }

  std::string log_text() const {
    std::ifstream in(logs() / daily_log_file_name("desktop.log", std::chrono::system_clock::now()));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool log_has(const std::string& text, std::size_t times = 1) const {
    std::string all = log_text();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n >= times;
  }

  // `errors`: where its standard error goes, when given.
  pid_t launch(const std::string& socket, std::vector<std::string> args = {},
               const fs::path& cwd = {}, const fs::path& errors = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    auto set = [&](const std::string& key, const std::string& value) {
      std::erase_if(env_text, [&](const std::string& e) { return e.starts_with(key + "="); });
      env_text.push_back(key + "=" + value);
    };
    fs::create_directories(dir.path / "run");
    fs::permissions(dir.path / "run", fs::perms::owner_all);
    set("HOME", (dir.path / "home").string());
    set("XDG_RUNTIME_DIR", (dir.path / "run").string());
    set("XDG_CONFIG_HOME", (dir.path / "home/.config").string());
    set("XDG_DATA_HOME", (dir.path / "home/.local/share").string());
    set("XDG_CACHE_HOME", (dir.path / "home/.cache").string());
    set("TAVRIN_DESKTOP_LOG_DIR", logs().string());
    set("TAVRIN_SOCKET", socket);
    set("NO_COLOR", "1");
    args.insert(args.begin(), TAVRIN_DESKTOP_BINARY);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (!errors.empty())
      posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  fs::path not_a_calendar(const std::string& name) const {
    fs::create_directories(dir.path / "files");
    fs::path file = dir.path / "files" / name;
    std::ofstream(file) << "not a calendar\n";
    return file;
  }

  static std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The exit status, or -1 when it did not end in time (then it is killed).
  static int wait_exit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    int status = 0;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
};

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

// Bus strings are UTF-8: a later launch's argument that is not arrives
// converted, as the first launch converts its own, and the instance says
// why it cannot open that file.
TEST_F(DesktopApp, ALaterLaunchArgumentThatIsNotUtf8ArrivesConverted) {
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
  EXPECT_TRUE(log_has("cannot open caf\uFFFD.ics")) << log_text();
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
  pid_t later = launch(service.socket_path(), {file.string()});
  ASSERT_TRUE(test::eventually([] { return called.load(); }));
  // The owner leaves without answering, as one that quits does.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  EXPECT_TRUE(test::eventually([&] { return log_has("desktop shell ready"); })) << log_text();
  EXPECT_TRUE(test::eventually([&] { return log_has("kept.ics is not an iCalendar file"); }))
      << log_text();
  kill(later, SIGTERM);
  EXPECT_EQ(wait_exit(later), 0);
}

TEST_F(DesktopApp, AnUnreachableServiceIsReported) {
  pid_t pid = launch((dir.path / "run/nothing-here.sock").string());
  ASSERT_TRUE(test::eventually([&] { return log_has("ensure tavrin-serviced: Unreachable"); }))
      << log_text();
  ASSERT_TRUE(test::eventually([&] { return log_has("desktop shell ready"); }));
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

}  // namespace
}  // namespace tavrin::shell
