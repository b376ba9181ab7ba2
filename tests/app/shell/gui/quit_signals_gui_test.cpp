// The real tavrin-desktop under Xvfb against the fake service: no thread of
// it has a quit signal open, not even one a library starts as it loads,
// before any code of the program's own runs, so that the one thread that
// takes them finds each; one that came ignored stays ignored, and unblocked
// where the program's own mask is, so that it is dropped rather than kept
// pending.
// The same holds in the image a restart starts. A program it opens for the
// user starts with the mask and the ignored signals the app started with.
#include "tests/app/shell/gui/desktop_app.hpp"
#include "tests/app/shell/gui/own_servers.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

// A thread of the app as /proc shows it.
struct ThreadMasks {
  pid_t tid = 0;
  std::string name;
  unsigned long long blocked = 0, ignored = 0;
};

std::vector<ThreadMasks> threads_of_now(pid_t pid) {
  std::vector<ThreadMasks> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadMasks t;
    t.tid = pid_t(std::stol(task.path().filename().string()));
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) t.name = line.substr(6);
      if (line.starts_with("SigBlk:")) t.blocked = std::stoull(line.substr(7), nullptr, 16);
      if (line.starts_with("SigIgn:")) t.ignored = std::stoull(line.substr(7), nullptr, 16);
    }
    if (!t.name.empty()) out.push_back(t);  // gone meanwhile otherwise
  }
  return out;
}

unsigned long long bit(int signal) {
  return 1ull << (signal - 1);
}

// The threads of `pid` with a quit signal open, or one that came ignored
// not ignored, or blocked by the main thread (which a signal sent to the
// process is tried on first: blocked there it would wait, pending, rather
// than be dropped; threads that block every signal of their own accord, as
// GLib's do, block it too): "tid name SigBlk SigIgn" a line each.
std::string wrong_threads(pid_t pid, const std::vector<int>& came_ignored, std::size_t& seen) {
  std::string wrong;
  const std::vector<ThreadMasks> threads = threads_of_now(pid);
  seen = threads.size();
  for (const ThreadMasks& t : threads) {
    bool right = true;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      const bool ignored = std::ranges::find(came_ignored, signal) != came_ignored.end();
      if (ignored ? !(t.ignored & bit(signal)) || (t.tid == pid && (t.blocked & bit(signal)))
                  : !(t.blocked & bit(signal)))
        right = false;
    }
    if (!right) {
      char masks[64];
      std::snprintf(masks, sizeof masks, " SigBlk %016llx SigIgn %016llx\n", t.blocked, t.ignored);
      wrong += "  " + std::to_string(t.tid) + " " + t.name + masks;
    }
  }
  return wrong;
}

class QuitSignalMasks : public DesktopApp {
 public:
  // Of this build's version: the page shows no restart notice, so its
  // console's command field is the first field after its header.
  tavrin::test::FakeService service{
      tavrin::test::FakeService::Options{.version = std::string(kBuildVersion)}};
};

TEST_F(QuitSignalMasks, NoThreadOfTheAppOrOfItsRestartedImageHasAQuitSignalOpen) {
  struct Start {
    const char* name;
    const char* shell;  // how it is started
    std::vector<int> came_ignored;
  };
  const Start starts[] = {
      {"from a terminal", "", {}},
      {"under nohup", "trap '' HUP; exec \"$0\" \"$@\"", {SIGHUP}},
      {"as a shell's background job", "trap '' INT; exec \"$0\" \"$@\"", {SIGINT}},
  };
  int n = 0;
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    const std::string tag = "masks-" + std::to_string(++n);
    const fs::path errors = dir.path / (tag + ".err");
    const std::string item = "tavrin://channel/" + tag + "\"";
    const pid_t pid =
        launch(service.socket_path(), {"tavrin://channel/" + tag}, {}, errors, {}, start.shell);
    ASSERT_TRUE(test::eventually([&] { return times_listed(page_list(errors), item) == 1; }, 30s))
        << log_text();
    std::size_t seen = 0;
    std::string wrong = wrong_threads(pid, start.came_ignored, seen);
    EXPECT_EQ(wrong, "") << "of " << seen << " threads";
    std::printf("started %s: %zu threads, %s\n", start.name, seen,
                wrong.empty() ? "each as it should be" : "some not");
    const std::size_t ready = times_in(log_text(), "desktop shell ready");
    const std::size_t loads = page_loads(errors);
    type_restart(pid);
    ASSERT_TRUE(ask_restart(pid));
    ASSERT_TRUE(test::eventually(
        [&] {
          return page_loads(errors) > loads && times_in(log_text(), "desktop shell ready") > ready;
        },
        30s))
        << log_text();
    wrong = wrong_threads(pid, start.came_ignored, seen);
    EXPECT_EQ(wrong, "") << "of the restarted image's " << seen << " threads";
    std::printf("  its restarted image: %zu threads, %s\n", seen,
                wrong.empty() ? "each as it should be" : "some not");
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0) << log_text();
  }
}

// What a program the app opens for the user reports of itself: its SigBlk
// and SigIgn lines, a line each opening.
std::vector<std::string> reported(const fs::path& report) {
  std::vector<std::string> lines;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Those lines, less the C library's own two signals (32 and 33), which its
// posix_spawn leaves ignored in each child it starts, and which no program
// built on it sees.
std::vector<std::string> without_the_c_librarys(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    if (!line.starts_with("SigIgn:")) continue;
    char text[64];
    std::snprintf(text, sizeof text, "SigIgn:\t%016llx",
                  std::stoull(line.substr(7), nullptr, 16) & ~(3ull << 31));
    line = text;
  }
  return lines;
}

// What a program started as the app is (DesktopApp::launch: the quit
// signals and SIGQUIT at their defaults, none blocked, through `shell`)
// starts with: `reporter` run so reports it in `report`.
std::vector<std::string> started_with(const std::string& shell, const fs::path& reporter,
                                      const fs::path& report) {
  const std::string words = shell.empty() ? "exec \"$0\"" : shell;
  const char* argv[] = {"/bin/sh", "-c", words.c_str(), reporter.c_str(), nullptr};
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  posix_spawnattr_setflags(&attrs, DesktopApp::as_from_a_terminal(attrs));
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, &attrs, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attrs);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  std::vector<std::string> lines = without_the_c_librarys(reported(report));
  fs::remove(report);
  return lines;
}

// Types `command` and its `args` into the console of the main window of
// `pid` and invokes it. The command field has the focus but where the page
// is `fresh`, when Tab from its top reaches it.
void invoke_from_the_console(pid_t pid, const std::string& command, const std::string& args,
                             bool fresh) {
  keys_to(pid, std::string("xdotool mousemove --window \"$w\" 600 30") + (fresh ? " key Tab" : "") +
                   " && xdotool key ctrl+a && xdotool type --delay 5 '" + command +
                   "' && xdotool key Tab ctrl+a && xdotool type --delay 5 '" + args +
                   "' && xdotool key shift+Tab Return");
}

// A link the page opens goes to the desktop's handler for it, here a script
// standing in for the browser (the user's default for https), which reports
// its own masks: it starts with what the app started with, not what the app
// blocks for itself and its engine (SIGINT and SIGHUP, the terminal's), and
// one that came ignored (nohup) stays ignored; after each of three restarts too,
// on a bus relayed by xdg-dbus-proxy as well. What the launcher's environment
// says the app started with (TAVRIN_START_SIGNALS, which a restart sets)
// counts for nothing in a first start, and no program opened finds it.
TEST_F(QuitSignalMasks, AProgramOpenedForALinkStartsWithTheSignalsTheAppStartedWith) {
  const fs::path report = dir.path / "opened.report";
  const fs::path script = dir.path / "bin" / "stand-in-browser";
  fs::create_directories(script.parent_path());
  // What the environment tells of the app's start too: nothing.
  std::ofstream(script) << "#!/bin/sh\necho \"StartSignals: ${TAVRIN_START_SIGNALS-none}\" >> '"
                        << report.string()
                        << "'\nexec grep -E '^Sig(Blk|Ign):' /proc/self/status >> '"
                        << report.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  const fs::path apps = dir.path / "home/.local/share/applications";
  fs::create_directories(apps);
  std::ofstream(apps / "stand-in-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  fs::create_directories(dir.path / "home/.config");
  std::ofstream(dir.path / "home/.config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n";
  // What a launcher's environment may say of the app's start: believed only
  // in an image a restart started, whose restart is believed (on a bus
  // relayed too).
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(session, nullptr);
  XdgDbusProxy proxy(dir.path / "proxied-bus", session);
  ASSERT_TRUE(proxy.ok());
  constexpr const char* kNohup = "trap '' HUP; exec \"$0\" \"$@\"";
  struct Start {
    const char* name;
    const char* shell;
    bool ignored_hup;
    EnvChanges env = {};
  };
  const Start starts[] = {
      {"from a terminal", "", false},
      {"under nohup", kNohup, true},
      {"under nohup, through xdg-dbus-proxy",
       kNohup,
       true,
       {{"DBUS_SESSION_BUS_ADDRESS", proxy.address()}}},
      {"told every signal blocked and ignored",
       "",
       false,
       {{"TAVRIN_START_SIGNALS", "ffffffffffffffff:ffffffffffffffff"}}},
      {"told SIGTERM ignored",
       "",
       false,
       {{"TAVRIN_START_SIGNALS", "0000000000000000:0000000000004000"}}},
      {"under nohup, told SIGKILL's bit alone",
       kNohup,
       true,
       {{"TAVRIN_START_SIGNALS", "0000000000000100:0000000000000100"}}},
  };
  int n = 0;
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    fs::remove(report);
    const std::string tag = "opener-" + std::to_string(++n);
    const fs::path errors = dir.path / (tag + ".err");
    const std::string item = "tavrin://channel/" + tag + "\"";
    const std::vector<std::string> expected = started_with(start.shell, script, report);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(expected[0], "StartSignals: none");
    if (start.ignored_hup) EXPECT_TRUE(std::stoull(expected[2].substr(7), nullptr, 16) & 1u);
    const pid_t pid = launch(service.socket_path(), {"tavrin://channel/" + tag}, {}, errors,
                             start.env, start.shell);
    ASSERT_TRUE(test::eventually(
        [&] {
          return times_listed(page_list(errors), item) == 1 && log_has("desktop shell ready");
        },
        30s))
        << log_text();
    for (int restarts = 0; restarts <= 3; ++restarts) {
      SCOPED_TRACE(std::to_string(restarts) + " restarts");
      if (restarts > 0) {
        const std::size_t ready = times_in(log_text(), "desktop shell ready");
        const std::size_t loads = page_loads(errors);
        invoke_from_the_console(pid, "plugin:process|restart", "{}", false);
        ASSERT_TRUE(test::eventually(
            [&] {
              return page_loads(errors) > loads &&
                     times_in(log_text(), "desktop shell ready") > ready;
            },
            30s))
            << log_text();
      }
      invoke_from_the_console(pid, "plugin:opener|open_url",
                              "{\"url\":\"https://example.test/opened\"}", true);
      const std::size_t lines = 3 * std::size_t(restarts + 1);
      ASSERT_TRUE(test::eventually([&] { return reported(report).size() >= lines; }, 30s))
          << log_text();
      const std::vector<std::string> got = without_the_c_librarys(reported(report));
      EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()), expected);
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0) << log_text();
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
