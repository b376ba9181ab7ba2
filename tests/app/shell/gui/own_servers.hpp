// Servers of a GUI test's own for one launch (a session bus here; an X
// display is a tavrin::test::OwnXvfb) that the test ends when it says, and
// keys pressed in the app's window.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tavrin::shell {

// A server of the test's own for one launch, ended when the test says (the
// session going away under the app).
struct OwnServer {
  pid_t pid = -1;
  std::string address;  // the bus address
  ~OwnServer() { end(); }
  void end() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
};

// Runs `argv` with a pipe at descriptor `fd` and reads the first line it
// writes there (the bus daemon's address).
inline OwnServer start_own_server(std::vector<std::string> argv, int fd) {
  OwnServer server;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return server;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], fd);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&server.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    server.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string line;
  char c = 0;
  while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(pipe_fds[0]);
  server.address = line;
  return server;
}

inline OwnServer own_session_bus() {
  return start_own_server(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, 3);
}

// The name the instance holds on the session bus.
inline constexpr const char* kTheInstancesName = "global.brantel.tavrin.SingleInstance";

// What a relayed bus does with what a client sent (one read of it): passes
// it on, swallows it (the daemon never hears it), or closes the bus whole
// (every connection, its socket, the daemon) before the daemon hears it.
enum class Relayed : std::uint8_t { Pass, Swallow, CloseAll };

// The session bus as the app sees it: a bus daemon of the test's own behind
// a relay whose rule judges each read from a client.
class RelayedSessionBus {
 public:
  using Rule = std::function<Relayed(std::string_view)>;
  RelayedSessionBus(const std::filesystem::path& at, Rule rule)
      : path_(at), rule_(std::move(rule)), daemon_(own_session_bus()) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    std::snprintf(own.sun_path, sizeof own.sun_path, "%s", path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
        ::listen(listener_, 16) != 0 || daemon_.address.empty())
      return;
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    relay_ = std::thread([this] { relay(); });
  }
  ~RelayedSessionBus() {
    if (relay_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      relay_.join();
    }
    close_all();
    if (stop_ >= 0) ::close(stop_);
  }
  bool ok() const { return relay_.joinable(); }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  // The daemon's own address: "unix:path=..." or "unix:abstract=...".
  int connect_to_the_daemon() const {
    const std::string& address = daemon_.address;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    socklen_t length = sizeof at;
    const auto value = [&](const std::string& key) -> std::optional<std::string> {
      const std::size_t from = address.find(key);
      if (from == std::string::npos) return std::nullopt;
      const std::size_t start = from + key.size();
      return address.substr(start, address.find(',', start) - start);
    };
    if (const auto path = value("path=")) {
      std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path->c_str());
    } else if (const auto name = value("abstract=")) {
      std::memcpy(at.sun_path + 1, name->data(), std::min(name->size(), sizeof at.sun_path - 1));
      length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name->size());
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), length) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void close_all() {
    for (auto [client, daemon] : pairs_) {
      ::close(client);
      ::close(daemon);
    }
    pairs_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    daemon_.end();
  }
  void relay() {
    for (;;) {
      std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto [client, daemon] : pairs_) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({daemon, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int daemon = client < 0 ? -1 : connect_to_the_daemon();
        if (daemon >= 0)
          pairs_.emplace_back(client, daemon);
        else if (client >= 0)
          ::close(client);
      }
      std::vector<std::size_t> ended;
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const auto [client, daemon] = pairs_[(i - 2) / 2];
        const bool from_client = (i - 2) % 2 == 0;
        char chunk[65536];
        const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n <= 0) {
          // One side went: so does the other.
          if (ended.empty() || ended.back() != (i - 2) / 2) ended.push_back((i - 2) / 2);
          continue;
        }
        const Relayed verdict =
            from_client ? rule_(std::string_view(chunk, std::size_t(n))) : Relayed::Pass;
        if (verdict == Relayed::CloseAll) {
          close_all();
          return;
        }
        if (verdict == Relayed::Pass)
          // A side that went meanwhile must not end this program with SIGPIPE.
          (void)!::send(from_client ? daemon : client, chunk, std::size_t(n), MSG_NOSIGNAL);
      }
      for (auto at = ended.rbegin(); at != ended.rend(); ++at) {
        ::close(pairs_[*at].first);
        ::close(pairs_[*at].second);
        pairs_.erase(pairs_.begin() + std::ptrdiff_t(*at));
      }
    }
  }

  std::filesystem::path path_;
  Rule rule_;
  OwnServer daemon_;
  int listener_ = -1;
  int stop_ = -1;
  std::vector<std::pair<int, int>> pairs_;  // a client's socket, and its to the daemon
  std::thread relay_;
};

// The bus closing the moment a second connection asks for the instance's
// name, before that request reaches the daemon: the bus going away just as a
// restarted image asks for its name again.
class BusClosingAsTheNameIsAskedAgain : public RelayedSessionBus {
 public:
  explicit BusClosingAsTheNameIsAskedAgain(const std::filesystem::path& at)
      : RelayedSessionBus(at, [askers = 0](std::string_view text) mutable {
          return text.find("RequestName") != std::string_view::npos &&
                         text.find(kTheInstancesName) != std::string_view::npos && ++askers == 2
                     ? Relayed::CloseAll
                     : Relayed::Pass;
        }) {}
};

// A bus that never answers what it is asked for its id (GetId): the call
// waits out its timeout, as on a bus too busy to answer it.
class BusThatKeepsItsId : public RelayedSessionBus {
 public:
  explicit BusThatKeepsItsId(const std::filesystem::path& at)
      : RelayedSessionBus(at, [](std::string_view text) {
          return text.find("GetId") != std::string_view::npos ? Relayed::Swallow : Relayed::Pass;
        }) {}
};

// xdg-dbus-proxy between the app and the session bus at `bus`, as a sandbox
// puts one: its socket at `at`. `filtered`: as a sandbox runs it, the app
// allowed to own (and so to call) the instance's name alone. It runs until
// this goes (it ends as the pipe it was given closes, also should the test
// die).
class XdgDbusProxy {
 public:
  XdgDbusProxy(const std::filesystem::path& at, const std::string& bus, bool filtered = false)
      : path_(at) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {"xdg-dbus-proxy", "--fd=3", bus, at.string()};
    if (filtered) {
      argv.push_back("--filter");
      argv.push_back(std::string("--own=") + kTheInstancesName);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    ready_ = ends[0];
    // It writes a byte once it listens.
    pollfd p{ready_, POLLIN, 0};
    char byte = 0;
    ok_ = pid_ > 0 && ::poll(&p, 1, 10'000) == 1 && ::read(ready_, &byte, 1) == 1;
  }
  ~XdgDbusProxy() {
    if (ready_ >= 0) ::close(ready_);
    if (pid_ <= 0) return;
    // It ends by itself once its pipe closed: at most 2 s are given.
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  XdgDbusProxy(const XdgDbusProxy&) = delete;
  XdgDbusProxy& operator=(const XdgDbusProxy&) = delete;
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  std::filesystem::path path_;
  pid_t pid_ = -1;
  int ready_ = -1;
  bool ok_ = false;
};

// A session bus that hangs: its socket takes each connection and closes it
// without a word, so that no client gets past its first message.
class SilentBus {
 public:
  explicit SilentBus(const std::filesystem::path& at) : path_(at) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    std::snprintf(own.sun_path, sizeof own.sun_path, "%s", path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
        ::listen(listener_, 16) != 0)
      return;
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd fds[] = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents) return;
        if (const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); client >= 0)
          ::close(client);
      }
    });
  }
  ~SilentBus() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (listener_ >= 0) ::close(listener_);
    if (stop_ >= 0) ::close(stop_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  bool ok() const { return thread_.joinable(); }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

// Shell words that find a shown window of `pid` into $w (`search` adds to
// xdotool's search) and succeed when there is one. xdotool's search fails
// when a window goes while it walks the tree, as one of the app's may while
// it starts or restarts: it looks again at once, a few times.
inline std::string window_of(pid_t pid, const std::string& search = "") {
  return "w=; for i in 1 2 3 4 5; do w=$(xdotool search --pid " + std::to_string(pid) +
         " --onlyvisible " + search + " 2>/dev/null | head -n1); [ -n \"$w\" ] && break; done; " +
         "[ -n \"$w\" ]";
}

// Gives $w the input focus, so that the keys after it go there wherever the
// pointer is and whatever comes over $w: on these displays, with no window
// manager, the focus otherwise follows the pointer, and another window of
// the app raised or shown over $w (its context window) would take them.
inline constexpr const char* kFocusOnW = " && xdotool windowfocus \"$w\"";

// Presses keys in the main window of `pid`, as a user does.
inline void keys_to(pid_t pid, const std::string& keys) {
  EXPECT_EQ(std::system((window_of(pid) + " && " + keys).c_str()), 0);
}

// Types the restart into the console's command field of the main window
// of `pid`, as a developer does (with no restart notice above it, the field
// is the first after the page's header); `ask_restart` presses Return. The
// pointer goes into the window, so that it takes the keys, but no click:
// the engine queues keys apart from clicks, and while its page is busy a
// key can overtake a click, which would then take the focus back from the
// field. A page that nothing has focused yet starts Tab from its top.
inline constexpr const char* kTypeRestart =
    " 600 30 && xdotool key Tab && xdotool type --delay 5 'plugin:process|restart'";
inline void type_restart(pid_t pid) {
  keys_to(pid, std::string("xdotool mousemove --window \"$w\"") + kTypeRestart);
}
// Whether the window was still there to take the Return.
inline bool ask_restart(pid_t pid) {
  return std::system((window_of(pid) + " && xdotool key Return").c_str()) == 0;
}

}  // namespace tavrin::shell
