// An X server of the program's own: an Xvfb on a display number that no
// other server uses or holds, so that nothing started on it meets another
// program's display, and every other server's sockets and lock files stay
// as they were.
//
// Xvfb's own search (-displayfd) scans up from :0, honours no lock file and
// takes none (nor does an explicit number given with -displayfd), and
// without an abstract socket of its own it binds over the path socket of a
// server that serves that number. A number given alone takes its lock file
// atomically, but binds over the sockets of a server that runs without one.
// So the number is chosen here: one with no lock file, no path socket and
// no abstract socket, far above where other programs' scans start; Xvfb is
// given it alone and takes the lock, and one that another starter beat to
// it tries a later number. tests/support/run-headless does the same for
// the shell.
//
// It ends with its owner on every way out: its destructor, the program's
// exit (std::exit included), and a kill that runs neither, by its
// parent-death signal (PR_SET_PDEATHSIG, set by setpriv: the spawn runs
// nothing of ours in the child), which comes as the thread that started it
// ends: start it on a thread that outlives it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_process.hpp"
#include "base/fs.hpp"

namespace tavrin::test {

// The numbers tried, in turn from one offset by the process ID, so that
// two programs starting at once seldom try the same.
inline constexpr int kFirstOwnDisplay = 1000;
inline constexpr int kOwnDisplays = 8000;
inline int own_display_candidate(int i) {
  return kFirstOwnDisplay + int((::getpid() % kOwnDisplays + i) % kOwnDisplays);
}

inline std::string x_lock_file(int number) {
  return "/tmp/.X" + std::to_string(number) + "-lock";
}
inline std::string x_socket(int number) {
  return "/tmp/.X11-unix/X" + std::to_string(number);
}

// The process ID a lock file names, -1 when there is none.
inline pid_t x_lock_holder(int number) {
  const Result<std::string> text = read_file(x_lock_file(number));
  if (!text) return -1;
  const std::size_t at = text->find_first_not_of(' ');
  return at == std::string::npos ? -1 : pid_t(std::atol(text->c_str() + at));
}

// No lock file, no path socket, and no socket bound to its name, abstract
// ('@' in /proc/net/unix) or in the folder (one moved away still counts).
inline bool display_unused(int number) {
  struct stat st {};
  if (::lstat(x_lock_file(number).c_str(), &st) == 0 || ::lstat(x_socket(number).c_str(), &st) == 0)
    return false;
  const std::string path = x_socket(number);
  const Result<std::string> sockets = read_file("/proc/net/unix");
  std::string_view rest = sockets ? std::string_view(*sockets) : std::string_view();
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    std::string_view name = line.substr(line.rfind(' ') + 1);
    if (name.starts_with('@')) name.remove_prefix(1);
    if (name == path) return false;
  }
  return true;
}

// Whether the server at display `number`'s path socket takes a client
// within `limit`: it listens while it starts, and answers a connection's
// setup only once it runs.
inline bool x_server_answers(int number, std::chrono::milliseconds limit) {
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = x_socket(number);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return false;
  // Least significant byte first, protocol 11.0, no authorization.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (::send(fd.get(), setup, sizeof setup, MSG_NOSIGNAL) != ssize_t(sizeof setup)) return false;
  pollfd p{fd.get(), POLLIN, 0};
  unsigned char status = 0;
  return ::poll(&p, 1, int(limit.count())) == 1 && ::read(fd.get(), &status, 1) == 1 && status == 1;
}

namespace own_xvfb_detail {

// One started server; ended once, by its owner or at the program's exit.
struct Server {
  std::mutex mutex;
  std::optional<ChildProcess> child;
  int number = -1;
  pid_t owner = ::getpid();

  void end() {
    std::lock_guard lock(mutex);
    // A forked child's exit leaves its parent's server alone.
    if (!child || ::getpid() != owner) return;
    const pid_t pid = child->pid();
    ::kill(pid, SIGTERM);
    if (!child->wait_for(std::chrono::seconds(10))) {
      child->kill();
      child->wait();
    }
    // Killed, it left its socket and lock; the lock still naming it, no
    // other server has taken the number since.
    if (x_lock_holder(number) == pid) {
      ::unlink(x_socket(number).c_str());
      ::unlink(x_lock_file(number).c_str());
    }
    child.reset();
  }
};

// The servers still running, ended as the program's statics go: std::exit
// (a benchmark's failure) skips the destructors of their owners.
struct Running {
  std::mutex mutex;
  std::vector<Server*> servers;
  ~Running() {
    std::lock_guard lock(mutex);
    for (Server* s : servers) s->end();
    servers.clear();
  }
  void add(Server* s) {
    std::lock_guard lock(mutex);
    servers.push_back(s);
  }
  void remove(Server* s) {
    std::lock_guard lock(mutex);
    std::erase(servers, s);
  }
};
inline Running& running() {
  static Running all;
  return all;
}

}  // namespace own_xvfb_detail

class OwnXvfb {
 public:
  // `options`: Xvfb's own after the display number.
  explicit OwnXvfb(std::vector<std::string> options = {"-nolisten", "tcp", "-screen", "0",
                                                       "1280x1024x24"}) {
    int starts = 0;
    for (int i = 0; i < kOwnDisplays && starts < kStarts; ++i) {
      const int number = own_display_candidate(i);
      if (!display_unused(number)) continue;
      ++starts;
      if (start(number, options)) return;
    }
    if (problem_.empty()) problem_ = "no display number was free";
  }
  ~OwnXvfb() { end(); }
  OwnXvfb(OwnXvfb&&) noexcept = default;
  OwnXvfb& operator=(OwnXvfb&& other) noexcept {
    if (this != &other) {
      end();
      server_ = std::move(other.server_);
      problem_ = std::move(other.problem_);
    }
    return *this;
  }

  // -1, and an empty display, when none started (problem() says why).
  int number() const { return server_ ? server_->number : -1; }
  std::string display() const { return server_ ? ":" + std::to_string(number()) : ""; }
  std::string socket() const { return server_ ? x_socket(number()) : ""; }
  pid_t pid() const { return server_ && server_->child ? server_->child->pid() : -1; }
  const std::string& problem() const { return problem_; }

  // Ends it (SIGTERM, then waits for it); it removes its socket and lock.
  void end() {
    if (!server_) return;
    server_->end();
    own_xvfb_detail::running().remove(server_.get());
    server_.reset();
  }

 private:
  static constexpr int kStarts = 8;

  // Whether Xvfb took `number` and runs on it; otherwise it has ended.
  bool start(int number, const std::vector<std::string>& options) {
    ChildOptions spawn;
    if (setpriv_found()) spawn.argv = {"setpriv", "--pdeathsig", "TERM"};
    // No reset as its last client leaves: the first to leave is the check
    // below, and a reset closes the clients that came meanwhile.
    spawn.argv.insert(spawn.argv.end(), {"Xvfb", ":" + std::to_string(number), "-noreset"});
    spawn.argv.insert(spawn.argv.end(), options.begin(), options.end());
    spawn.err = ChildStream::Pipe;
    auto started = ChildProcess::start(spawn);
    if (!started) {
      problem_ = "Xvfb cannot be run: " + started.error().message();
      return false;
    }
    // What it says before it runs, or why it ended: a few lines at most.
    UniqueFd said = started->take_stderr();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ready = false;
    while (std::chrono::steady_clock::now() < until) {
      // The lock names it only once it took the number.
      if (x_lock_holder(number) == started->pid() &&
          x_server_answers(number, std::chrono::seconds(10))) {
        ready = true;
        break;
      }
      if (auto ended = started->try_wait(); !ended || *ended) break;
      pollfd p{started->exit_fd(), POLLIN, 0};
      if (p.fd >= 0)
        ::poll(&p, 1, 10);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ready) {
      if (!started->try_wait().value_or(std::nullopt)) {
        started->kill();
        started->wait();
      }
      problem_ = "Xvfb on :" + std::to_string(number) + " did not start: " + text_of(said);
      return false;
    }
    // It ignores SIGPIPE: what it writes later goes nowhere.
    server_ = std::make_unique<own_xvfb_detail::Server>();
    server_->child.emplace(std::move(*started));
    server_->number = number;
    own_xvfb_detail::running().add(server_.get());
    return true;
  }

  // setpriv execs Xvfb in its place: the process ID stays Xvfb's.
  static bool setpriv_found() {
    static const bool found = [] {
      const char* path = std::getenv("PATH");
      return bool(search_path("setpriv", path ? path : ""));
    }();
    return found;
  }

  static std::string text_of(const UniqueFd& fd) {
    std::string text;
    char buffer[4096];
    pollfd p{fd.get(), POLLIN, 0};
    while (::poll(&p, 1, 0) == 1) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, std::size_t(n));
    }
    return text;
  }

  std::unique_ptr<own_xvfb_detail::Server> server_;
  std::string problem_;
};

}  // namespace tavrin::test
