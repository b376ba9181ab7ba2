// The real tavrin-desktop under Xvfb and a private session bus, against the
// fake local service: the fixture that launches it with a private home, reads
// its log and what its pages listed, and ends it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "app/shell/logging.hpp"
#include "base/json/reader.hpp"
#include "base/paths.hpp"
#include "base/version.hpp"
#include "tests/app/shell/gui/fake_notifications.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/gui_home.hpp"

extern char** environ;

namespace tavrin::shell {

namespace fs = std::filesystem;

// Milliseconds from `since` until now.
inline long long ms_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// How often `text` stands in `all`.
inline std::size_t times_in(const std::string& all, const std::string& text) {
  std::size_t n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// The number on the line of /proc/<pid>/<file> that starts with `key`, 0 if none.
inline long proc_number(pid_t pid, const char* file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0;
}

// The threads of process `pid` now.
inline long threads_of(pid_t pid) {
  return proc_number(pid, "status", "Threads:");
}

// The state of process `pid` ('Z': ended, not reaped yet); 0 when gone.
inline char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Whether `pid` still runs: not gone, not a zombie, and not in the kernel's
// exit (its flags, seven fields past its name, hold PF_EXITING). A killed
// process on busy cores can spend a second there giving back its memory,
// while nothing of it runs any more: the app counts it gone, and so do we.
inline bool runs_on(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 2));
  char state = 0;
  long skip = 0;
  unsigned long flags = 0;
  fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
  constexpr unsigned long kExiting = 0x4;
  return fields && state != 'Z' && state != 'X' && (flags & kExiting) == 0;
}

// Whether `pid` has a handler of its own for `signal`.
inline bool catches(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("SigCgt:"))
      return std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1;
  return false;
}

// Whether process `pid` holds the instance's name on the session bus: it is
// the instance then, and a quit signal quits it.
inline bool holds_the_instance_name(pid_t pid) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "global.brantel.tavrin.SingleInstance"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!owner) return false;
  guint32 owner_pid = 0;
  g_variant_get(owner, "(u)", &owner_pid);
  g_variant_unref(owner);
  return pid_t(owner_pid) == pid;
}

// The children of `pid` now, read from its own threads' lists rather than
// from all of /proc, which a test waiting to end one as it starts reads over
// and over on a busy machine.
inline std::vector<pid_t> children_now(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;)
      if (std::find(found.begin(), found.end(), child) == found.end()) found.push_back(child);
  }
  return found;
}

// The web content processes of `pid` (its pages) now, those still running.
inline std::vector<pid_t> web_processes_now(pid_t pid) {
  std::vector<pid_t> found;
  for (pid_t child : children_now(pid)) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.find("WebProces") == std::string::npos) continue;
    if (runs_on(child)) found.push_back(child);
  }
  return found;
}

// The web content processes of `pid` once there are some.
inline std::vector<pid_t> web_processes(pid_t pid) {
  std::vector<pid_t> found;
  test::eventually([&] {
    found = web_processes_now(pid);
    return !found.empty();
  });
  return found;
}

// The first web process of `pid` that is not one of `known`, once it runs
// `threads` of its own (past its start-up with the engine, which aborts on
// one that ends or stops before it told its process ID: it has 9 then, and
// some 20 once its page runs); -1 if none comes.
inline pid_t new_web_process(pid_t pid, const std::vector<pid_t>& known, long threads = 20) {
  pid_t found = -1;
  // Every millisecond: one to be ended before its page runs is caught early.
  test::eventually(
      [&] {
        for (pid_t p : web_processes_now(pid))
          if (std::find(known.begin(), known.end(), p) == known.end() && threads_of(p) >= threads)
            found = p;
        return found != -1;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1));
  return found;
}

// The page of `pid`, stopped so that it answers nothing, as a page that
// hangs; waits for its processes to appear.
inline std::vector<pid_t> freeze_page(pid_t pid) {
  std::vector<pid_t> frozen = web_processes(pid);
  for (pid_t child : frozen) kill(child, SIGSTOP);
  return frozen;
}

class DesktopApp : public ::testing::Test {
 protected:
  // Before `dir`, so it goes after it: the engine processes an app left,
  // which came to this process and ended there, are reaped once the home
  // has waited for them, and no test leaves them to the next of the process.
  struct ReapsEnded {
    ~ReapsEnded() { tavrin::test::reap_ended_children(); }
  } reaps_ended_;
  // Removed once the app and what it started have ended.
  tavrin::test::GuiHome dir{"desktop-app"};
  fs::path logs() const { return dir.path / "logs"; }

  // A failed row shows what each of its launches wrote besides its page's
  // console: an app that ended otherwise than asked says why only there.
  void TearDown() override {
    if (!HasFailure()) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir.path, ec)) {
      if (entry.path().extension() != ".err") continue;
      std::ifstream in(entry.path());
      std::string said;
      for (std::string line; std::getline(in, line);)
        if (line.find(": CONSOLE ") == std::string::npos) said += line + "\n";
      if (said.size() > 4096) said = "..." + said.substr(said.size() - 4096);
      std::printf("%s wrote:\n%s", entry.path().filename().c_str(), said.c_str());
    }
  }

  // The app's daily logs, oldest first: a run that spans midnight (UTC)
  // writes on in the next day's.
  std::vector<fs::path> log_files() const {
    const std::string today = daily_log_file_name("desktop.log", std::chrono::system_clock::now());
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() == today.size() && name.starts_with("desktop.log."))
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  std::string log_text() const {
    std::stringstream s;
    for (const fs::path& file : log_files()) {
      std::ifstream in(file);
      s << in.rdbuf();
    }
    return s.str();
  }
  bool log_has(const std::string& text, std::size_t times = 1) const {
    std::string all = log_text();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n >= times;
  }

  // `errors`: where its standard error goes, when given.
  // `env`: variables set, or unset where none is given. `shell`: run the app
  // through `sh -c shell app args...` (the app is "$0").
  using EnvChanges = std::map<std::string, std::optional<std::string>>;
  pid_t launch(const std::string& socket, std::vector<std::string> args = {},
               const fs::path& cwd = {}, const fs::path& errors = {}, const EnvChanges& env = {},
               const std::string& shell = {}) {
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
    // The page's console, and so each entry of its event list, goes to
    // standard error.
    set("TAVRIN_PAGE_CONSOLE", "1");
    for (const auto& [key, value] : env) {
      if (value)
        set(key, *value);
      else
        std::erase_if(env_text, [&](const std::string& e) { return e.starts_with(key + "="); });
    }
    args.insert(args.begin(), TAVRIN_DESKTOP_BINARY);
    if (!shell.empty()) args.insert(args.begin(), {"/bin/sh", "-c", shell});
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Started as from a terminal: the quit signals at their defaults and
    // none blocked, whatever this test program inherited (a script's
    // background job has SIGINT ignored); in a process group of its own
    // when the test asks for one, as a terminal starts a job.
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    short flags = as_from_a_terminal(attrs);
    if (std::exchange(own_group_, false)) {
      posix_spawnattr_setpgroup(&attrs, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attrs, flags);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (!errors.empty())
      posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, &attrs, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
    return pid;
  }

  fs::path not_a_calendar(const std::string& name) const {
    fs::create_directories(dir.path / "files");
    fs::path file = dir.path / "files" / name;
    std::ofstream(file) << "not a calendar\n";
    return file;
  }

  // A calendar file of `mib` MiB, most of it one long property.
  fs::path large_calendar(const std::string& name, int mib) const {
    fs::create_directories(dir.path / "files");
    const fs::path file = dir.path / "files" / name;
    std::ofstream out(file);
    out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-FILL:";
    const std::string line(1 << 20, 'x');
    for (int i = 0; i < mib; ++i) out << line;
    out << "\r\nEND:VCALENDAR\r\n";
    return file;
  }

  static std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A calendar file the app accepts, whose name is also its summary.
  fs::path calendar(const std::string& name) const {
    fs::create_directories(dir.path / "files");
    fs::path file = dir.path / "files" / name;
    std::ofstream(file) << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tests//EN\r\n"
                           "BEGIN:VEVENT\r\nUID:"
                        << name << "\r\nSUMMARY:" << name
                        << "\r\nDTSTART:20270104T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    return file;
  }

  // A launch whose standard error (the log, and its page's console) goes to
  // a file of its own.
 public:
  struct Launch {
    pid_t pid = -1;
    fs::path errors;
    std::string item;  // what it carries, as its page shows it
  };

  // The quit signals and SIGQUIT at their defaults and none blocked, as a
  // terminal starts a program: the flags that say so.
  static short as_from_a_terminal(posix_spawnattr_t& attrs) {
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) sigaddset(&defaults, signal);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attrs, &defaults);
    posix_spawnattr_setsigmask(&attrs, &none);
    return POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  }

 protected:
  Launch launch_with(const std::string& socket, const std::string& arg, std::string item,
                     const fs::path& cwd = {}) {
    fs::path errors = dir.path / ("launch-" + std::to_string(++launches_) + ".err");
    return {launch(socket, {arg}, cwd, errors), errors, std::move(item)};
  }
  // A launch carrying a channel link or a calendar file, by `n`'s parity.
  Launch launch_item(const std::string& socket, const std::string& tag, int n,
                     const fs::path& cwd = {}) {
    if (n % 2 == 0)
      return launch_with(socket, "tavrin://channel/" + tag, "tavrin://channel/" + tag, cwd);
    return launch_with(socket, calendar(tag + ".ics").string(), "\"" + tag + ".ics\"", cwd);
  }
  // A folder of its own for a launch, so the instance's log names which
  // launch it acted on ("cwd=").
  fs::path folder(const std::string& tag) const {
    fs::path f = dir.path / "from" / tag;
    fs::create_directories(f);
    return f;
  }
  // The folders of the later launches in the order the instance acted on them.
  std::vector<std::string> acted_on_from() const {
    static constexpr std::string_view kLine = "a later launch handed over its arguments";
    const std::string text = log_text();
    std::vector<std::string> out;
    for (auto at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) {
      std::size_t cwd = text.find(" cwd=", at), end = text.find('\n', at);
      if (cwd == std::string::npos || cwd > end) continue;
      out.push_back(fs::path(text.substr(cwd + 5, end - cwd - 5)).filename().string());
    }
    return out;
  }

  // An entry of the page's event list: its event, "at launch" or nothing,
  // and the payload as shown.
  struct Listed {
    std::string event, from, shown;
  };
  // The lists of the main window's pages (a reload, or a crash, starts a
  // new one) as they wrote them to their console, each in the order listed.
  // An event counted again on its entry ("event listed again") is listed
  // once more: an item handed to the page twice in a row is no single one.
  static std::vector<std::vector<Listed>> page_lists(const fs::path& errors) {
    static constexpr std::string_view kMark = "CONSOLE INFO event listed";
    static constexpr std::string_view kLoaded = "CONSOLE INFO page loaded: main";
    const std::string text = read_file(errors);
    std::vector<std::vector<Listed>> pages;
    std::size_t next_page = text.find(kLoaded);
    for (auto at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1)) {
      std::string_view rest = std::string_view(text).substr(at + kMark.size());
      std::size_t lead = rest.starts_with(": ") ? 2 : rest.starts_with(" again: ") ? 8 : 0;
      if (lead == 0) continue;
      for (; next_page < at; next_page = text.find(kLoaded, next_page + 1)) pages.emplace_back();
      if (pages.empty()) pages.emplace_back();
      // The JSON array up to its closing bracket: another process may write
      // to the same file right after it, before the line ends.
      std::size_t start = at + kMark.size() + lead, end = start;
      bool quoted = false;
      int depth = 0;
      for (; end < text.size(); ++end) {
        const char c = text[end];
        if (quoted) {
          if (c == '\\')
            ++end;
          else if (c == '"')
            quoted = false;
        } else if (c == '"') {
          quoted = true;
        } else if (c == '[') {
          ++depth;
        } else if (c == ']' && --depth == 0) {
          break;
        }
      }
      auto entry = json::parse(std::string_view(text).substr(start, end + 1 - start));
      if (!entry || !entry->if_array() || entry->if_array()->size() < 3) continue;
      const json::Array& a = *entry->if_array();
      pages.back().push_back({a[0].if_string() ? *a[0].if_string() : "",
                              a[1].if_string() ? *a[1].if_string() : "",
                              a[2].if_string() ? *a[2].if_string() : ""});
    }
    for (; next_page != std::string::npos; next_page = text.find(kLoaded, next_page + 1))
      pages.emplace_back();
    return pages;
  }
  // What every page listed, one after the other.
  static std::vector<Listed> page_list(const fs::path& errors) {
    std::vector<Listed> out;
    for (auto& page : page_lists(errors)) out.insert(out.end(), page.begin(), page.end());
    return out;
  }
  // How often the page listed `item`, and where first.
  static std::size_t times_listed(const std::vector<Listed>& list, const std::string& item) {
    std::size_t n = 0;
    for (const Listed& l : list) n += l.shown.find(item) != std::string::npos;
    return n;
  }
  static std::size_t first_listed(const std::vector<Listed>& list, const std::string& item) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].shown.find(item) != std::string::npos) return i;
    return list.size();
  }
  static std::string shown(const std::vector<Listed>& list) {
    std::string out;
    for (const Listed& l : list) out += "  " + l.event + " [" + l.from + "] " + l.shown + "\n";
    return out;
  }

  // The launches of `all` that have ended (status by pid); waits until all
  // but `left` have.
  // Those that did not say what they said, so that a stalled instance shows
  // as what its launches heard.
  static bool await_ended(const std::vector<Launch>& all, std::size_t left,
                          std::map<pid_t, int>& statuses,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    const bool ended = test::eventually(
        [&] {
          for (const Launch& l : all) {
            int raw = 0;
            if (statuses.contains(l.pid) || waitpid(l.pid, &raw, WNOHANG) != l.pid) continue;
            statuses[l.pid] = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          }
          return statuses.size() >= all.size() - left;
        },
        limit);
    if (!ended)
      for (const Launch& l : all)
        if (!statuses.contains(l.pid))
          std::printf("a launch (%s) has not ended; it said:\n%s\n", l.item.c_str(),
                      l.errors.empty() ? "" : read_file(l.errors).c_str());
    return ended;
  }

  // An instance whose page is stopped before it listens, as one that hangs
  // while it loads; its stopped processes go into `page`.
  Launch frozen_instance(const tavrin::test::FakeService& service, const std::string& tag,
                         std::vector<pid_t>& page) {
    Launch first = launch_with(service.socket_path(), "tavrin://channel/" + tag,
                               "tavrin://channel/" + tag + "\"");
    page = freeze_page(first.pid);
    EXPECT_FALSE(page.empty());
    return first;
  }

  // An instance whose page has listed the channel link it carried.
  Launch started_instance(const tavrin::test::FakeService& service, const std::string& tag) {
    Launch first = launch_with(service.socket_path(), "tavrin://channel/" + tag,
                               "tavrin://channel/" + tag + "\"");
    EXPECT_TRUE(
        test::eventually([&] { return times_listed(page_list(first.errors), first.item) == 1; },
                         std::chrono::seconds(30)))
        << log_text();
    return first;
  }

  // `l` became the instance: its own page lists what it carried, once, at
  // launch; then it ends on SIGTERM with 0.
  void expect_instance_shows_its_item(const Launch& l) {
    EXPECT_TRUE(test::eventually([&] { return times_listed(page_list(l.errors), l.item) == 1; },
                                 std::chrono::seconds(30)))
        << log_text();
    const std::vector<Listed> list = page_list(l.errors);
    if (!list.empty()) EXPECT_EQ(list.front().from, "at launch") << shown(list);
    expect_quits_with_0(l);
  }
  // SIGTERM to `l` ends it with 0; otherwise what it wrote says why.
  static void expect_quits_with_0(const Launch& l) {
    kill(l.pid, SIGTERM);
    EXPECT_EQ(wait_exit(l.pid), 0) << read_file(l.errors);
  }

  // Opens the menu of the main window's page of `pid` as a user does (a
  // right click), once it shows: its windows are the app's too.
  static void open_the_menu(pid_t pid) {
    const std::string windows = "xdotool search --pid " + std::to_string(pid) + " --onlyvisible";
    const std::string command = "w=$(" + windows + " | head -n1) && [ -n \"$w\" ] && " +
                                "xdotool mousemove --window \"$w\" 600 30 click 3 && " +
                                "for i in $(seq 100); do [ $(" + windows +
                                " | wc -l) -gt 1 ] && exit 0; sleep 0.05; done; exit 1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the page's menu did not show";
  }
  // Its Reload, the menu's last item.
  static void choose_reload() { EXPECT_EQ(std::system("xdotool key Up Return"), 0); }
  // Reloads the main window's page of `pid` as a user does: its menu's Reload.
  static void reload_from_the_menu(pid_t pid) {
    open_the_menu(pid);
    choose_reload();
  }

  // How often the main window's page of a launch has begun to load.
  static std::size_t page_loads(const fs::path& errors) {
    static constexpr std::string_view kLoaded = "CONSOLE INFO page loaded: main";
    const std::string text = read_file(errors);
    std::size_t n = 0;
    for (auto at = text.find(kLoaded); at != std::string::npos; at = text.find(kLoaded, at + 1))
      ++n;
    return n;
  }
  // Kills the page of `l` `times` times, each time once its page has loaded
  // again, as a page that brings its web process down at every load: after
  // a few ends in a row the app gives it up.
  static void kill_page_at_each_load(const Launch& l, int times) {
    for (int i = 0; i < times; ++i) {
      const std::size_t loads = page_loads(l.errors);
      for (pid_t p : web_processes(l.pid)) kill(p, SIGKILL);
      if (i + 1 < times)
        EXPECT_TRUE(test::eventually([&] { return page_loads(l.errors) > loads; },
                                     std::chrono::seconds(30)));
    }
  }
  // What the pages of all of `launches` listed, one launch after the other.
  static std::vector<Listed> lists_of(const std::vector<Launch>& launches) {
    std::vector<Listed> out;
    for (const Launch& l : launches) {
      std::vector<Listed> list = page_list(l.errors);
      out.insert(out.end(), list.begin(), list.end());
    }
    return out;
  }

  int launches_ = 0;
  // The next launch starts in a process group of its own.
  bool own_group_ = false;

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

  // A SIGTERM to an app whose X server is stopped: how it ended and when,
  // from the signal. The server runs again once the app is gone.
  struct StalledQuit {
    int status;
    long long took;
  };
  static StalledQuit sigterm_while_stalled(pid_t app, pid_t server) {
    const auto sent = std::chrono::steady_clock::now();
    kill(app, SIGTERM);
    const int status = wait_exit(app, std::chrono::seconds(20));
    const StalledQuit quit{status, ms_since(sent)};
    kill(server, SIGCONT);
    return quit;
  }
};

}  // namespace tavrin::shell
