// A temporary home for a test that runs the app or a web view: HOME and the
// XDG folders point into it while it lives. The web engine's processes (web
// content, network) are children of the process that made the web view, and
// they go on writing there (storage, shader caches) after its windows have
// closed. So the home goes only once every process the test started has
// ended, and never with an exception.
//
// Main-loop timers hold what their steps use (app handles, service clients)
// until they stop. Those of `every` and `after` stop when the loop that runs
// them ends (`run_loop`), so what they hold goes before the test's runtime and
// app do: a service client let go of after its runtime closes its sockets on
// a freed event loop, and an app handle kept would keep the engine running
// past the test.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.hpp"
#include "webview/app.hpp"

namespace tavrin::test {

namespace gui_home_detail {

struct Timer {
  std::function<bool()> step;
  guint id = 0;
};

// The timers of `every` and `after` still waiting; main thread only.
inline std::set<guint>& waiting_timers() {
  static std::set<guint> ids;
  return ids;
}

// Each child of this process with its name: those that have not ended, or
// (`ended`) those that ended and wait to be reaped.
struct Child {
  pid_t pid;
  std::string name;
};
inline std::vector<Child> children(bool ended) {
  std::vector<Child> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (name) state ppid ...", where the name may hold anything.
    const std::size_t open = line.find(" (");
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size())
      continue;
    const char state = line[close + 2];
    const long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
    if (ppid != self || state == 'X' || (state == 'Z') != ended) continue;
    out.push_back(
        {pid_t(std::strtol(line.c_str(), nullptr, 10)), line.substr(open + 2, close - open - 2)});
  }
  return out;
}
inline std::vector<Child> running_children() {
  return children(false);
}

// Waits up to `limit` for every child to end; those still running.
inline std::vector<Child> wait_for_children(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<Child> left = running_children();
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = running_children();
  }
  return left;
}

inline std::string names_of(const std::vector<Child>& children) {
  std::string out;
  for (const Child& c : children) out += " " + std::to_string(c.pid) + " (" + c.name + ")";
  return out;
}

// GLib reads HOME and the XDG folders once per process and keeps them, and
// the web engine takes its folders from GLib. So every home of a process is
// made anew at the path of its first one (whose prefix it keeps): a later
// test's engine then writes into its own home, not into a removed one that
// it would make again and leave behind. Elsewhere only when the last home
// was left in place.
inline std::filesystem::path make_home(std::string_view prefix) {
  static std::string first;
  if (!first.empty() && ::mkdir(first.c_str(), 0700) == 0) return first;
  std::string templ =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("GuiHome: mkdtemp failed");
  if (first.empty()) first = templ;
  return templ;
}

}  // namespace gui_home_detail

// Reaps the children of this process that have ended, those that came to it
// as their reaper among them (an app's engine processes), which nothing else
// waits for. Not for a process that runs a web view itself: its engine waits
// for its own processes.
inline void reap_ended_children() {
  for (const gui_home_detail::Child& child : gui_home_detail::children(true))
    ::waitpid(child.pid, nullptr, WNOHANG);
}

// Calls `step` on the main loop every `interval` until it returns false.
inline void every(std::chrono::milliseconds interval, std::function<bool()> step) {
  auto* timer = new gui_home_detail::Timer{std::move(step)};
  timer->id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, guint(interval.count()),
      [](gpointer data) -> gboolean {
        return static_cast<gui_home_detail::Timer*>(data)->step() ? G_SOURCE_CONTINUE
                                                                  : G_SOURCE_REMOVE;
      },
      timer,
      [](gpointer data) {
        auto* t = static_cast<gui_home_detail::Timer*>(data);
        gui_home_detail::waiting_timers().erase(t->id);
        delete t;
      });
  gui_home_detail::waiting_timers().insert(timer->id);
}

// Calls `step` once on the main loop after `delay`.
inline void after(std::chrono::milliseconds delay, std::function<void()> step) {
  every(delay, [step = std::move(step)] {
    step();
    return false;
  });
}

// Stops the timers of `every` and `after` still waiting, letting go of what
// they hold.
inline void stop_timers() {
  const std::set<guint> ids = gui_home_detail::waiting_timers();
  for (guint id : ids)
    if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
}

// This process's own command line, for an app built with it: a restart of
// that app runs this program again, with the same arguments.
struct OwnCommandLine {
  std::vector<std::string> args;
  std::vector<char*> argv;  // into `args`, ending with a null
  OwnCommandLine() {
    std::ifstream cmdline("/proc/self/cmdline");
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
  }
  OwnCommandLine(const OwnCommandLine&) = delete;
  OwnCommandLine& operator=(const OwnCommandLine&) = delete;
  int argc() const { return int(args.size()); }
};

// Runs the app's event loop until it exits and stops the timers of `every`
// and `after` it left waiting, letting go of what they hold; the loop's exit
// code.
inline int run_loop(webview::App& app) {
  const int code = webview::run(app);
  stop_timers();
  return code;
}

class GuiHome {
 public:
  explicit GuiHome(std::string_view prefix = "gui-home")
      : path(gui_home_detail::make_home(prefix)),
        env_({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    env_.set("HOME", path.string());
    env_.set("XDG_CONFIG_HOME", (path / "config").string());
    env_.set("XDG_DATA_HOME", (path / "data").string());
    env_.set("XDG_CACHE_HOME", (path / "cache").string());
    // What an app started by the test leaves behind when it ends (its own
    // engine processes) comes to this process, and is waited for too.
    ::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  ~GuiHome() {
    namespace detail = gui_home_detail;
    // Too late for them: the home outlives the test's runtime and app.
    if (!detail::waiting_timers().empty()) {
      ADD_FAILURE() << detail::waiting_timers().size()
                    << " main-loop timers outlived their loop: run it with run_loop";
      stop_timers();
    }
    // Once the app is let go of, its engine's processes end within moments.
    // Some stay for as long as this process: an app that holds itself (a
    // tray, a clipboard read) is never let go of, and a second window's web
    // process was seen to outlive its engine. What still runs then is ended
    // here, as it would be with this process.
    std::vector<detail::Child> left = detail::wait_for_children(kOwnEnd);
    for (int signal : {SIGTERM, SIGKILL}) {
      if (left.empty()) break;
      std::fprintf(stderr, "GuiHome: ending what still runs (signal %d):%s\n", signal,
                   detail::names_of(left).c_str());
      for (const detail::Child& child : left) ::kill(child.pid, signal);
      left = detail::wait_for_children(kEnded);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_);
    if (!left.empty()) {
      ADD_FAILURE() << "still running after the test:" << detail::names_of(left) << "; " << path
                    << " is left in place";
      return;
    }
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
    if (ec)
      std::fprintf(stderr, "GuiHome: %s not removed: %s\n", path.c_str(), ec.message().c_str());
  }

  GuiHome(const GuiHome&) = delete;
  GuiHome& operator=(const GuiHome&) = delete;

  const std::filesystem::path path;

 private:
  // How long the processes have to end by themselves, and then once told to.
  static constexpr std::chrono::milliseconds kOwnEnd{2000};
  static constexpr std::chrono::milliseconds kEnded{10000};
  ScopedEnv env_;
  int was_subreaper_ = 0;
};

}  // namespace tavrin::test
