// The accept loop under pressure: a cap on connections served at once, and a
// pause (not a busy loop) when the process runs out of descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log/log.hpp"
#include "honest_clients.hpp"
#include "other_users.hpp"
#include "server_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/under_asan.hpp"

namespace tavrin::proxy {
namespace {
namespace TAVRIN_UNITY_ID {

using testing::RawConnection;

std::string verify_request(std::uint16_t port) {
  return "GET /verify-cert HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer own-proxy-token\r\n\r\n";
}

// The default cap, and a head deadline far off.
struct ServerWithSlowHeads : testing::ServerFixture {
  void SetUp() override {
    start(service, ServerLimits{256, std::chrono::seconds(1), std::chrono::minutes(5)});
  }
};

struct CappedServer : testing::ServerFixture {
  // The head's deadline out of the way: only giving way makes room here.
  void SetUp() override {
    start(service, ServerLimits{1, std::chrono::seconds(1), std::chrono::minutes(5)});
  }
};

TEST_F(CappedServer, AnIdleConnectionGivesWayABusyOneKeepsItsPlace) {
  service->set_ws(testing::ws_answer(200, json::Value()));
  // Idle: connected, a part of a head sent, nothing more.
  RawConnection idle(port());
  idle.send("GET /verify-cert HTTP/1.1\r\n");
  RawConnection newcomer(port());
  newcomer.send(verify_request(port()));
  std::optional<testing::TestResponse> res = newcomer.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_TRUE(idle.closed_by_server());

  // Busy: its request is with the service. The next one waits for it.
  service->hold();
  newcomer.send(verify_request(port()));
  ASSERT_TRUE(test::eventually([&] { return service->calls().size() == 2; }));
  RawConnection waiting(port());
  waiting.send(verify_request(port()));
  EXPECT_FALSE(waiting.read(std::chrono::milliseconds(300)));
  EXPECT_EQ(service->calls().size(), 2u);
  service->release();
  res = newcomer.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  // Answered, the kept connection is idle again and gives way.
  res = waiting.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_TRUE(newcomer.closed_by_server());
}

// Other programs of the machine may open the proxy's port as often as they
// like: a valid request still finds a place at once.
TEST_F(ServerWithSlowHeads, ThreeHundredIdleConnectionsLockNobodyOut) {
  service->set_ws(testing::ws_answer(200, json::Value()));
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(port()));
  RawConnection client(port());
  client.send(verify_request(port()));
  std::optional<testing::TestResponse> res = client.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  // The place was the oldest idle connection's.
  EXPECT_TRUE(idle.front()->closed_by_server());
}

struct ServerWithQuickHeads : testing::ServerFixture {
  void SetUp() override {
    start(service, ServerLimits{256, std::chrono::seconds(1), std::chrono::milliseconds(300)});
  }
};

// A connection that sends no whole head within the deadline is closed,
// whether it sent nothing, a part of one, or waits after an answer; the
// deadline is the head's alone, so a body may take longer.
TEST_F(ServerWithQuickHeads, ConnectionsWithoutAWholeHeadInTimeAreClosed) {
  service->set_ws(testing::ws_answer(200, json::Value()));
  struct Case {
    std::string name, sent;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"nothing", "", false},
      {"a part of a head", "GET /verify-cert HTTP/1.1\r\nHost: 127.0.0.1", false},
      {"a request, then nothing", verify_request(port()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    if (!c.sent.empty()) connection.send(c.sent);
    if (c.answered) {
      std::optional<testing::TestResponse> res = connection.read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200u);
    }
    EXPECT_TRUE(connection.closed_by_server());
  }

  const std::string head = "POST /rooms HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                           "\r\nAuthorization: Bearer own-proxy-token\r\nContent-Length: 2\r\n\r\n";
  RawConnection slow_body(port());
  slow_body.send(head);
  // Opened after it and sending nothing: once this one is closed, the
  // head's deadline of the other has passed too.
  RawConnection later(port());
  EXPECT_TRUE(later.closed_by_server());
  slow_body.send("{}");
  std::optional<testing::TestResponse> res = slow_body.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n - 1;  // the listing's own
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Runs in a child process, whose descriptor limit it lowers: twenty
// connections wait in the listen queue and only five descriptors are left for
// accepting them.
[[noreturn]] void run_out_of_descriptors_then_recover() {
  log::TestSink sink(log::Level::Error);
  Runtime rt{Runtime::Options{2, 1}};
  auto service = std::make_shared<testing::FakeForwarder>();
  service->set_ws(testing::ws_answer(200, json::Value("ok")));
  auto state = std::make_shared<ProxyState>();
  state->service = service;
  state->token = std::make_shared<const std::string>("own-proxy-token");
  state->pairing = new_pairing_manager();
  auto bound = ProxyServer::bind(rt, state, 0, ServerLimits{1000, std::chrono::milliseconds(100)});
  if (!bound) fail("bind: " + bound.error().chain_text());
  std::shared_ptr<ProxyServer> server = *bound;
  const std::uint16_t port = server->port();

  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) fail("connect failed");
    clients.push_back(fd);
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(open_descriptors() + 5);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit failed");

  TaskHandle serving = rt.spawn(
      [](std::shared_ptr<ProxyServer> s) -> Task<void> { (void)co_await s->serve(); }(server));
  auto accept_errors = [&sink] {
    std::size_t n = 0;
    for (const log::RecordedEvent& e : sink.events())
      if (e.message.starts_with("accept error: ")) ++n;
    return n;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (accept_errors() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (accept_errors() == 0) fail("running out of descriptors was never reported");

  // Free descriptors; the last connection, still queued, must then be served.
  const int last = clients.back();
  clients.pop_back();
  for (int fd : clients) ::close(fd);
  const std::string request = verify_request(port);
  if (::send(last, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
    fail("send failed");
  timeval wait{10, 0};
  ::setsockopt(last, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char answer[64] = {};
  const ssize_t got = ::recv(last, answer, sizeof answer - 1, 0);
  if (got <= 0 || !std::string_view(answer).starts_with("HTTP/1.1 200"))
    fail("the queued connection was not served");
  // One report per pause; a busy loop would have written thousands.
  const std::size_t errors = accept_errors();
  if (errors > 50) fail("accept errors: " + std::to_string(errors));
  std::fprintf(stderr, "recovered after %zu accept errors\n", errors);
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(AcceptLoopDeathTest, RunningOutOfDescriptorsPausesTheLoop) {
#if defined(TAVRIN_UNDER_ASAN)
  // UBSan's vptr check opens a pipe to probe memory, so with no descriptors
  // left it reports sound objects as broken. The normal build runs this.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_out_of_descriptors_then_recover(), ::testing::ExitedWithCode(0), "recovered");
}

// The proxy's process, forked while the death test's child has one thread:
// a server with 64 descriptors to spare for connections, and its head
// deadline far off, so that only giving places up frees any. It says on
// `told` when its port is bound and when an accept first ran out of
// descriptors, and ends when `control` closes.
[[noreturn]] void serve_with_few_descriptors(int control, int told) {
  log::TestSink sink(log::Level::Error);
  Runtime rt{Runtime::Options{3, 1}};
  auto service = std::make_shared<testing::FakeForwarder>();
  testing::serve_downloads(*service);
  auto state = std::make_shared<ProxyState>();
  state->service = service;
  state->token = std::make_shared<const std::string>("own-proxy-token");
  state->pairing = new_pairing_manager();
  auto bound = ProxyServer::bind(
      rt, state, 0, ServerLimits{256, std::chrono::seconds(1), std::chrono::minutes(5)});
  if (!bound) fail("bind: " + bound.error().chain_text());
  std::shared_ptr<ProxyServer> server = *bound;
  const std::uint16_t port = server->port();
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(open_descriptors() + 64);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit failed");
  TaskHandle serving = rt.spawn(
      [](std::shared_ptr<ProxyServer> s) -> Task<void> { (void)co_await s->serve(); }(server));
  if (::write(told, &port, sizeof port) != sizeof port) fail("port not told");
  auto ran_out = [&sink] {
    for (const log::RecordedEvent& e : sink.events())
      if (e.message.starts_with("accept error: ")) return true;
    return false;
  };
  if (!test::eventually(ran_out)) fail("the descriptors never ran out");
  if (::write(told, "e", 1) != 1) fail("not told");
  char byte = 0;
  while (::read(control, &byte, 1) < 0 && errno == EINTR) {
  }
  server->stop();
  rt.block_on(serving.join());
  std::_Exit(0);
}

std::string figures_path(pid_t test_process) {
  return (std::filesystem::temp_directory_path() /
          ("tavrin-proxy-descriptors-" + std::to_string(test_process)))
      .string();
}

// The death test's child: the proxy in a process of its own, whose
// descriptors another user's 300 connections use up, and the honest
// clients in this one, whose descriptors are not short.
[[noreturn]] void run_honest_clients_beside_used_up_descriptors() {
  int control[2];
  int told[2];
  if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(told, O_CLOEXEC) != 0) fail("pipe failed");
  const pid_t proxy = ::fork();
  if (proxy == 0) {
    ::close(control[1]);
    ::close(told[0]);
    serve_with_few_descriptors(control[0], told[1]);
  }
  ::close(control[0]);
  ::close(told[1]);
  std::uint16_t port = 0;
  pollfd p{told[0], POLLIN, 0};
  if (::poll(&p, 1, 60'000) != 1 || ::read(told[0], &port, sizeof port) != sizeof port)
    fail("the proxy told no port");
  std::string outcome;
  {
    // Idle, and reopened as the proxy closes them.
    testing::OtherUsersConnections peers(port, {300, "", false, 0, 0});
    if (!peers.ready()) fail("the other user's connections did not stand");
    char byte = 0;
    if (::poll(&p, 1, 60'000) != 1 || ::read(told[0], &byte, 1) != 1 || byte != 'e')
      fail("the proxy did not run out of descriptors");
    const testing::HonestFigures got = testing::download_and_probe(port);
    outcome = got.text();
    std::ofstream(figures_path(::getppid())) << outcome;
    if (!got.good()) outcome = "not served: " + outcome;
  }
  ::close(control[1]);
  int status = 0;
  ::waitpid(proxy, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the proxy ended badly");
  if (outcome.starts_with("not served: ")) fail(outcome);
  std::fprintf(stderr, "served: %s", outcome.c_str());
  std::fflush(stderr);
  std::_Exit(0);
}

// With its descriptors used up before the cap by another user's idle
// connections, the proxy gives a place up as at the cap: a paired request
// is answered as usual, and a slow paired download comes whole.
TEST(AcceptLoopDeathTest, UsedUpDescriptorsCostAnotherUsersPlacesNotAPairedClients) {
#if defined(TAVRIN_UNDER_ASAN)
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_honest_clients_beside_used_up_descriptors(), ::testing::ExitedWithCode(0),
              "served");
  std::ifstream figures(figures_path(::getpid()));
  std::string line;
  while (std::getline(figures, line)) std::printf("%s\n", line.c_str());
  std::filesystem::remove(figures_path(::getpid()));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::proxy
