// The proxy in front of the fake local service, through the real service
// client: the plain HTTP road, the WebSocket road, and a written POST whose
// answer never comes.
#include <gtest/gtest.h>

#include "base/async/timing.hpp"
#include "daemon-client/endpoint.hpp"
#include "daemon-client/ws.hpp"
#include "proxy/daemon_forwarder.hpp"
#include "server_fixture.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::proxy {
namespace {
namespace TAVRIN_UNITY_ID {

Timings road_timings() {
  using namespace std::chrono_literals;
  Timings t;
  t.reconnect_delays = {1h, 1h, 1h, 1h, 1h, 1h};  // no reconnection during the test
  t.ping_interval = std::chrono::hours(1);
  t.request_timeout = 500ms;
  return t;
}

test::FakeService::Options service_options() {
  test::FakeService::Options options;
  options.token = "service-token";
  return options;
}

struct ServiceRoads : testing::ServerFixture {
  ScopedTimings timings{road_timings()};
  test::ScopedEnv env{"HOME",          "XDG_DATA_HOME",     "TAVRIN_HTTP",
                      "TAVRIN_SOCKET", "TAVRIN_AUTH_TOKEN", "TAVRIN_ENDPOINT_FILE"};
  test::FakeService fake{service_options()};
  std::optional<daemon::DaemonClient> client;

  void SetUp() override {
    ::unsetenv("TAVRIN_HTTP");
    ::unsetenv("TAVRIN_ENDPOINT_FILE");
    ::setenv("HOME", fake.dir().c_str(), 1);
    ::setenv("XDG_DATA_HOME", fake.dir().c_str(), 1);
    ::setenv("TAVRIN_SOCKET", fake.socket_path().c_str(), 1);
    ::setenv("TAVRIN_AUTH_TOKEN", "service-token", 1);
    daemon::clear_service_socket_choice();
    auto built = daemon::DaemonClient::for_connectivity(daemon::resolve_service_connectivity());
    ASSERT_TRUE(built) << built.error().chain_text();
    client.emplace(std::move(*built));
    start(make_daemon_forwarder(*client));
  }
  void TearDown() override {
    if (client) daemon::stop_ws_tasks(*client);
    ServerFixture::TearDown();
    daemon::clear_service_socket_choice();
  }

  testing::TestResponse send(std::string method, std::string target, std::string body = {}) {
    testing::TestClient http(port());
    testing::TestRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = {{"Authorization", "Bearer own-proxy-token"}};
    if (!body.empty()) r.body = std::move(body);
    return http.send(r);
  }
};

TEST_F(ServiceRoads, HttpThenWebSocketThenNoSecondSend) {
  fake.route("GET", "/verify-cert", test::FakeRoute(200, "{\"ok\":1}"));
  fake.route("POST", "/rooms", test::FakeRoute::never());

  // No WebSocket yet: plain HTTP under the client's own credentials.
  testing::TestResponse http = send("GET", "/verify-cert?a=1");
  EXPECT_EQ(http.status, 200u);
  EXPECT_EQ(http.body, "{\"ok\":1}");
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].road, "http");
  EXPECT_EQ(log[0].path, "/verify-cert?a=1");
  EXPECT_EQ(log[0].authorization, "Bearer service-token");

  ASSERT_TRUE(rt.block_on(daemon::connect_service_ws(*client)));
  ASSERT_TRUE(fake.wait_for_handshakes(1));
  fake.clear_requests();

  testing::TestResponse ws = send("GET", "/verify-cert?b=2");
  EXPECT_EQ(ws.status, 200u);
  EXPECT_EQ(ws.body, "{\"ok\":1}");
  testing::TestResponse missing = send("GET", "/nothing-here");
  EXPECT_EQ(missing.status, 404u);
  log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].road, "ws");
  EXPECT_EQ(log[0].path, "/verify-cert?b=2");

  // Written over the WebSocket and never answered: 504, and not sent again.
  fake.clear_requests();
  testing::TestResponse timed_out = send("POST", "/rooms", "{\"name\":\"r\"}");
  EXPECT_EQ(timed_out.status, 504u);
  log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].road, "ws");
  EXPECT_EQ(log[0].body, "{\"name\":\"r\"}");
}

// The service's head comes over plain HTTP but not its whole body: it
// breaks off, or stops sending until the request's deadline. The client
// gets a failed forward, never the status with a short or empty body.
TEST_F(ServiceRoads, AServiceAnswerCutMidBodyIsAFailedForward) {
  struct Case {
    std::string name;
    bool silent;  // stays open, sending no more
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"breaks off", false, 502},
      {"stops until the deadline", true, 504},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeRoute cut(200, std::string(1'000'000, 'x'));
    cut.cut_after = 100'000;
    cut.never_answer = c.silent;
    fake.route("GET", "/plugins/p/ui/big", cut);
    testing::TestResponse got = send("GET", "/plugins/p/ui/big");
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(got.body.starts_with("Proxy error: ")) << got.body.substr(0, 200);
    EXPECT_EQ(got.header("content-type").value_or(""), "text/plain; charset=utf-8");
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::proxy
