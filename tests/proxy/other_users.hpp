// Connections to the proxy held by another program of the machine: a child
// process that runs as user nobody where this one may change user.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace tavrin::proxy::testing {

// The child opens `count` connections, each sending `sent` at once, and
// opens another whenever the proxy closes or resets one. By default they
// read nothing; with `read_bytes` each reads that much every 20 to 40 ms and
// sends `sent` again as far as the proxy takes it: it pipelines requests and
// reads their answers just often enough to keep its writes moving.
class OtherUsersConnections {
 public:
  struct Options {
    int count = 300;
    std::string sent;  // what each connection sends, as far as it goes
    // A receive buffer as small as the system allows, and small segments:
    // the answers it does not read fill it at once.
    bool small_buffers = false;
    // Ready once this many connections have an answer waiting unread (or,
    // when reading, have read some) and the proxy has closed this many.
    int answered = 0;
    int closed = 0;
    int read_bytes = 0;
  };

  OtherUsersConnections(std::uint16_t port, Options options) : options_(std::move(options)) {
    int control[2];
    int ready[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(ready[0]);
      hold(port, control[0], ready[1]);
    }
    ::close(control[0]);
    ::close(ready[1]);
    control_ = control[1];
    ready_ = ready[0];
  }

  ~OtherUsersConnections() {
    if (control_ >= 0) ::close(control_);
    if (ready_ >= 0) ::close(ready_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Whether the connections stand as asked; false when the process failed.
  bool ready() {
    char byte = 0;
    pollfd p{ready_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return false;
    return ::read(ready_, &byte, 1) == 1 && byte == 'r';
  }

 private:
  static constexpr int kMax = 640;

  int open_one(std::uint16_t port) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (options_.small_buffers) {
      const int rcvbuf = 2048;
      const int mss = 536;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  static std::int64_t now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
  }

  // Sends what it can of `sent` from `offset`, round and round when reading.
  std::size_t send_some(int fd, std::size_t offset) const {
    const std::string& sent = options_.sent;
    while (!sent.empty()) {
      const ssize_t n = ::send(fd, sent.data() + offset, sent.size() - offset, MSG_NOSIGNAL);
      if (n <= 0) break;
      offset += static_cast<std::size_t>(n);
      if (offset < sent.size()) break;
      offset = 0;
      if (options_.read_bytes == 0) return sent.size();
    }
    return offset;
  }

  // The child: system calls only, no allocation.
  [[noreturn]] void hold(std::uint16_t port, int control, int ready) const {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(2);
    const bool reading = options_.read_bytes > 0;
    const int count = options_.count < kMax ? options_.count : kMax;
    std::array<pollfd, kMax + 1> polled{};
    std::array<std::size_t, kMax + 1> offset{};
    std::array<std::int64_t, kMax + 1> next_read{};
    std::array<bool, kMax + 1> has_read{};
    static char drain[64 * 1024];
    const int read_bytes =
        options_.read_bytes < static_cast<int>(sizeof drain) ? options_.read_bytes : sizeof drain;
    const short watched = static_cast<short>(POLLRDHUP | (reading ? POLLOUT : 0));
    auto open_at = [&](int i) {
      polled[i] = {open_one(port), watched, 0};
      if (polled[i].fd < 0) ::_exit(3);
      offset[i] = send_some(polled[i].fd, 0);
      next_read[i] = now_ms() + 20 + (i * 7) % 21;
      has_read[i] = false;
    };
    polled[0] = {control, POLLIN, 0};
    for (int i = 1; i <= count; ++i) open_at(i);
    bool told = false;
    int closed = 0;
    while (true) {
      if (!told) {
        int answered = 0;
        for (int i = 1; i <= count; ++i) {
          int unread = 0;
          if (has_read[i] || (::ioctl(polled[i].fd, FIONREAD, &unread) == 0 && unread > 0))
            ++answered;
        }
        if (answered >= options_.answered && closed >= options_.closed) {
          told = ::write(ready, "r", 1) == 1;
          if (!told) ::_exit(4);
        }
      }
      const int wait = reading ? 5 : (told ? -1 : 5);
      if (::poll(polled.data(), static_cast<nfds_t>(count + 1), wait) < 0) continue;
      if (polled[0].revents != 0) ::_exit(0);
      const std::int64_t now = now_ms();
      for (int i = 1; i <= count; ++i) {
        bool gone = (polled[i].revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
        if (!gone && reading && now >= next_read[i]) {
          next_read[i] = now + 20 + (now + i) % 21;
          const ssize_t n = ::recv(polled[i].fd, drain, static_cast<std::size_t>(read_bytes), 0);
          if (n > 0) has_read[i] = true;
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (!gone && (polled[i].revents & POLLOUT) != 0)
          offset[i] = send_some(polled[i].fd, offset[i]);
        if (!gone) continue;
        ::close(polled[i].fd);
        ++closed;
        open_at(i);
      }
    }
  }

  Options options_;
  pid_t pid_ = -1;
  int control_ = -1;
  int ready_ = -1;
};

}  // namespace tavrin::proxy::testing
