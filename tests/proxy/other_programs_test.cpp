// What another program of the machine does with its own connections to the
// proxy costs it places in the table, never the service: peers that read no
// answer, uploads still arriving, a row given up as its request is read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <thread>

#include "base/base64.hpp"
#include "server_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace tavrin::proxy {
namespace {
namespace TAVRIN_UNITY_ID {

using testing::RawConnection;
using testing::TestResponse;

std::string head_of(std::uint16_t port, std::string_view line, std::string_view fields = "") {
  return std::string(line) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         std::string(fields) + "\r\n";
}

std::string verify_request(std::uint16_t port, std::string_view query = "") {
  return head_of(port, "GET /verify-cert" + std::string(query),
                 "Authorization: Bearer own-proxy-token\r\n");
}

// Connections held by a process of another user (nobody's, where this one
// may change user): it opens `count` of them, each sending `sent` at once
// and reading nothing, and opens another whenever the proxy closes one.
class OtherUsersConnections {
 public:
  struct Options {
    int count = 300;
    std::string sent;  // what each connection sends, as far as it goes
    // A receive buffer as small as the system allows, and small segments:
    // the answers it does not read fill it at once.
    bool small_buffers = false;
    // Ready once this many connections have an answer waiting unread and
    // the proxy has closed this many of them.
    int answered = 0;
    int closed = 0;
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
  static constexpr int kMax = 512;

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
    if (!options_.sent.empty())
      (void)::send(fd, options_.sent.data(), options_.sent.size(), MSG_NOSIGNAL);
    return fd;
  }

  // The child: system calls only, no allocation.
  [[noreturn]] void hold(std::uint16_t port, int control, int ready) const {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(2);
    const int count = options_.count < kMax ? options_.count : kMax;
    std::array<pollfd, kMax + 1> polled{};
    polled[0] = {control, POLLIN, 0};
    for (int i = 1; i <= count; ++i) {
      polled[i] = {open_one(port), POLLRDHUP, 0};
      if (polled[i].fd < 0) ::_exit(3);
    }
    bool told = false;
    int closed = 0;
    while (true) {
      if (!told) {
        int answered = 0;
        for (int i = 1; i <= count; ++i) {
          int unread = 0;
          if (::ioctl(polled[i].fd, FIONREAD, &unread) == 0 && unread > 0) ++answered;
        }
        if (answered >= options_.answered && closed >= options_.closed) {
          told = ::write(ready, "r", 1) == 1;
          if (!told) ::_exit(4);
        }
      }
      if (::poll(polled.data(), static_cast<nfds_t>(count + 1), told ? -1 : 5) < 0) continue;
      if (polled[0].revents != 0) ::_exit(0);
      for (int i = 1; i <= count; ++i) {
        if (polled[i].revents == 0) continue;
        ::close(polled[i].fd);
        ++closed;
        polled[i].fd = open_one(port);
        if (polled[i].fd < 0) ::_exit(3);
      }
    }
  }

  Options options_;
  pid_t pid_ = -1;
  int control_ = -1;
  int ready_ = -1;
};

// The default cap and a head deadline far off: only giving way makes room.
struct ServerAtTheCap : testing::ServerFixture {
  void SetUp() override {
    service->set_ws(testing::ws_answer(200, json::Value()));
    start(service, ServerLimits{256, std::chrono::seconds(1), std::chrono::minutes(5)});
  }
};

// Another user's process opens 300 connections with small receive buffers,
// each sends 4,000 requests at once (148 KB, as far as they go) and reads no
// answer, and reopens whatever the proxy closes: every place is taken by a
// write that does not move. A paired request is still answered, at once.
TEST_F(ServerAtTheCap, PeersThatReadNoAnswerCostTheirPlacesNotTheService) {
  std::string pipelined;
  const std::string options = head_of(port(), "OPTIONS /");
  for (int i = 0; i < 4000; ++i) pipelined += options;
  OtherUsersConnections peers(port(), {300, pipelined, true, 256, 0});
  ASSERT_TRUE(peers.ready());

  for (int round = 0; round < 3; ++round) {
    RawConnection client(port());
    const auto sent = std::chrono::steady_clock::now();
    client.send(verify_request(port()));
    std::optional<TestResponse> res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
    const auto took = std::chrono::steady_clock::now() - sent;
    std::printf("paired request answered in %.1f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
  }
}

// The pairing routes' heads need no token, so their bodies may be anyone's:
// they give way, but only once no connection waits for a request.
TEST_F(ServerAtTheCap, AnUploadStillArrivingIsNotIdle) {
  const std::string secret = "s3cret";
  const Digest digest = sha256(secret);
  const std::string pairing_body = "{\"verifier\":\"" +
                                   base64_encode(std::span<const std::uint8_t>(digest)) +
                                   "\",\"code\":\"AB-12\"}";
  struct Case {
    std::string name, line, fields, body;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"a paired request's 8 MB", "POST /rooms", "Authorization: Bearer own-proxy-token\r\n",
       "\"" + std::string(8 * 1024 * 1024, 'x') + "\"", 200},
      {"a pairing's", "POST /pair/request", "",
       pairing_body + std::string(256 * 1024 - pairing_body.size(), ' '), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The head is admitted once its 100 comes; half the body follows.
    RawConnection upload(port());
    upload.send(head_of(port(), c.line,
                        c.fields + "Content-Type: application/json\r\nExpect: 100-continue\r\n" +
                            "Content-Length: " + std::to_string(c.body.size()) + "\r\n"));
    std::optional<TestResponse> res = upload.read();
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 100u);
    const std::size_t half = c.body.size() / 2;
    upload.send(std::string_view(c.body).substr(0, half));
    {
      // Other users' 300 connections sending nothing, reopened as they are
      // closed: the table is full and its idle rows are taken.
      OtherUsersConnections peers(port(), {300, "", false, 0, 100});
      ASSERT_TRUE(peers.ready());
      RawConnection client(port());
      const auto sent = std::chrono::steady_clock::now();
      client.send(verify_request(port()));
      res = client.read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200u);
      const auto took = std::chrono::steady_clock::now() - sent;
      std::printf("paired request answered in %.1f ms\n",
                  std::chrono::duration<double, std::milli>(took).count());
      // A connection shut on the peer fails its write or gives no answer.
      bool whole = true;
      try {
        upload.send(std::string_view(c.body).substr(half));
      } catch (const std::exception& e) {
        whole = false;
        ADD_FAILURE() << "the upload's connection was shut: " << e.what();
      }
      res = whole ? upload.read() : std::nullopt;
      EXPECT_TRUE(res);
      if (res) EXPECT_EQ(res->status, c.status) << res->body;
    }
  }
  // The paired request's whole body reached the service, once.
  std::size_t uploads = 0;
  for (const testing::ForwardCall& call : service->calls()) {
    if (call.path != "/rooms") continue;
    ++uploads;
    const std::string* text = call.ws_body.if_string();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 8u * 1024 * 1024);
  }
  EXPECT_EQ(uploads, 1u);
}

// One place, given up only by a connection waiting for a request: a write
// never counts as stalled here.
struct ServerOfOnePlace : testing::ServerFixture {
  void SetUp() override {
    service->set_ws(testing::ws_answer(200, json::Value()));
    start(service, ServerLimits{1, std::chrono::seconds(1), std::chrono::minutes(5),
                                std::chrono::minutes(5)});
  }
};

// A connection sends paired requests one after another without waiting, and
// reads their answers; a second connection takes its place between two of
// them, as the first turns to its next request, whose bytes have come (the
// shut socket still gives them). Shut, the first can answer nothing more, so
// it must forward nothing more: the service got exactly the requests whose
// answers came.
TEST_F(ServerOfOnePlace, AConnectionGivenUpForwardsNothingMore) {
  constexpr int kRequests = 3000;
  RawConnection pipelining(port());
  std::thread sender([&] {
    for (int i = 0; i < kRequests; ++i) {
      try {
        pipelining.send(head_of(port(), "GET /verify-cert?i=" + std::to_string(i),
                                "Authorization: Bearer own-proxy-token\r\n"));
      } catch (const std::exception&) {
        break;  // shut by the proxy
      }
    }
  });
  int answered = 0;
  std::optional<RawConnection> newcomer;
  while (true) {
    std::optional<TestResponse> res = pipelining.read();
    if (!res) break;
    EXPECT_EQ(res->status, 200u);
    // Once answers flow, the second connection comes.
    if (++answered == 20) {
      newcomer.emplace(port());
      newcomer->send(verify_request(port(), "?newcomer"));
    }
  }
  sender.join();
  ASSERT_TRUE(newcomer);
  std::optional<TestResponse> res = newcomer->read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  int forwarded = 0;
  for (const testing::ForwardCall& call : service->calls())
    if (call.path.starts_with("/verify-cert?i=")) ++forwarded;
  EXPECT_LT(answered, kRequests);
  EXPECT_EQ(forwarded, answered);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::proxy
