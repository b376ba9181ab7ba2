#include "proxy/server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "../support/scoped_env.hpp"
#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "server_fixture.hpp"
#include "tests/app/shell/temp_dir.hpp"

namespace tavrin::proxy {
namespace {
namespace TAVRIN_UNITY_ID {

using testing::ForwardCall;
using testing::ServerFixture;
using testing::TestClient;
using testing::TestRequest;
using testing::TestResponse;
using testing::ws_answer;

std::string verifier_for(std::string_view secret) {
  const Digest d = sha256(secret);
  return base64_encode(std::span<const std::uint8_t>(d));
}

TestRequest json_post(std::string target, std::string body) {
  TestRequest r;
  r.method = "POST";
  r.target = std::move(target);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Pairs an extension over HTTP and returns its token.
std::string pair_over_http(TestClient& client, PairingManager& pairing, const std::string& secret,
                           bool vault) {
  TestResponse req = client.send(json_post(
      "/pair/request", "{\"verifier\":\"" + verifier_for(secret) + "\",\"code\":\"AB-12\"" +
                           (vault ? ",\"scopes\":[\"vault\"]}" : "}")));
  EXPECT_EQ(req.status, 200u) << req.body;
  const std::string id = *json::parse(req.body)->find("id")->if_string();
  const std::string claim = "{\"id\":\"" + id + "\",\"secret\":\"" + base64_encode(secret) + "\"}";
  TestResponse pending = client.send(json_post("/pair/claim", claim));
  EXPECT_EQ(pending.status, 202u);
  EXPECT_EQ(pending.body, "{\"status\":\"pending\"}");
  EXPECT_TRUE(pairing.approve_pairing(id).value_or(false));
  TestResponse got = client.send(json_post("/pair/claim", claim));
  EXPECT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(client.send(json_post("/pair/claim", claim)).status, 403u);
  return *json::parse(got.body)->find("token")->if_string();
}

using ProxyServerTest = ServerFixture;

TEST_F(ProxyServerTest, AccessTableOverTheWire) {
  service->set_ws(ws_answer(200, json::Value::object({{"ok", true}})));
  TestClient client(port());
  const std::string plain = pair_over_http(client, *pairing, "plain-secret", false);
  const std::string vault = pair_over_http(client, *pairing, "vault-secret", true);
  ASSERT_EQ(emitter->emitted().size(), 2u);
  EXPECT_EQ(emitter->emitted()[1].payload.find("wants_vault")->if_bool()[0], true);
  EXPECT_EQ(*emitter->emitted()[0].payload.find("code")->if_string(), "AB12");

  enum Tok { None, Own, Plain, Vault, Bogus };
  auto auth = [&](Tok t) -> std::optional<std::string> {
    switch (t) {
      case None:
        return std::nullopt;
      case Own:
        return "Bearer own-proxy-token";
      case Plain:
        return "Bearer " + plain;
      case Vault:
        return "Bearer " + vault;
      case Bogus:
        return "Bearer " + std::string(43, 'A');
    }
    return std::nullopt;
  };
  struct Case {
    std::string path;
    unsigned none, own, plain, vault, bogus;
  };
  const std::vector<Case> cases = {
      {"/verify-cert", 401, 200, 200, 200, 401},
      {"/verify-cert?sig=a%2Fb", 401, 200, 200, 200, 401},
      {"/verify-said/abc", 401, 200, 200, 200, 401},
      {"/keeper/status", 401, 200, 403, 200, 401},
      {"/keeper/fill/x", 401, 200, 403, 200, 401},
      {"/keeper/items", 401, 200, 403, 403, 401},
      {"/verify-said/../keeper/items", 401, 200, 403, 403, 401},
      {"/verify-said/%2e%2e/keeper/items", 401, 200, 403, 403, 401},
      {"/verify-said%2F..%2Fkeeper%2Fitems", 401, 200, 403, 403, 401},
      {"/verify-certificates", 401, 200, 403, 403, 401},
      {"/rooms", 401, 200, 403, 403, 401},
      {"/pair/request/", 401, 200, 403, 403, 401},
  };
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    for (const Case& c : cases) {
      const unsigned expected[] = {c.none, c.own, c.plain, c.vault, c.bogus};
      for (Tok t : {None, Own, Plain, Vault, Bogus}) {
        service->clear();
        TestRequest r;
        r.method = method;
        r.target = c.path;
        if (auto a = auth(t)) r.headers.push_back({"Authorization", *a});
        TestResponse res = client.send(r);
        SCOPED_TRACE(method + " " + c.path + " token " + std::to_string(t));
        EXPECT_EQ(res.status, expected[t]);
        auto calls = service->calls();
        if (res.status == 200) {
          // Exactly the checked target goes on, and nothing else of the caller's.
          ASSERT_EQ(calls.size(), 1u);
          EXPECT_EQ(calls[0].method, method);
          EXPECT_EQ(calls[0].path, c.path);
        } else {
          EXPECT_TRUE(calls.empty());
          EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
          EXPECT_EQ(res.body, res.status == 401 ? "Invalid or missing proxy token"
                                                : "Extension token not permitted for this route");
        }
      }
    }
  }
}

TEST_F(ProxyServerTest, PairingRoutesOnlyTakePostWithJson) {
  TestClient client(port());
  TestRequest get;
  get.target = "/pair/request";
  TestResponse res = client.send(get);
  EXPECT_EQ(res.status, 405u);
  EXPECT_EQ(res.header("allow"), "POST");

  TestRequest text = json_post("/pair/claim", "{\"id\":\"a\",\"secret\":\"\"}");
  text.headers = {{"Content-Type", "text/plain"}};
  res = client.send(text);
  EXPECT_EQ(res.status, 415u);
  EXPECT_THAT(res.body,
              ::testing::StartsWith("Expected request with `Content-Type: application/json`"));

  res = client.send(json_post("/pair/request", "{\"verifier\":\"x\"}"));
  EXPECT_EQ(res.status, 422u);
  res = client.send(json_post("/pair/request", "not json"));
  EXPECT_EQ(res.status, 400u);
  res = client.send(json_post("/pair/claim", std::string(2 * 1024 * 1024 + 1, ' ')));
  EXPECT_EQ(res.status, 413u);
  EXPECT_THAT(res.body, ::testing::StartsWith("Failed to buffer the request body"));
  // The query takes no part in matching.
  res = client.send(json_post("/pair/claim?x=1", "{\"id\":\"nope\",\"secret\":\"\"}"));
  EXPECT_EQ(res.status, 403u);
  EXPECT_EQ(res.body, "denied");
}

TEST_F(ProxyServerTest, BodyLimitOfForwardedRequests) {
  service->set_ws(ws_answer(200, json::Value()));
  TestClient client(port());
  TestRequest big;
  big.method = "POST";
  big.target = "/rooms";
  big.body = std::string(16 * 1024 * 1024 + 1, 'x');
  TestResponse res = client.send(big);
  EXPECT_EQ(res.status, 401u);  // no token: refused before the body is read

  big.headers = {{"Authorization", "Bearer own-proxy-token"}};
  res = client.send(big);
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(res.body, "Failed to read request body");

  big.body->pop_back();
  res = client.send(big);
  EXPECT_EQ(res.status, 200u);
  EXPECT_TRUE(service->calls().size() == 1u);
}

TEST_F(ProxyServerTest, CorsAndPreflight) {
  TestClient client(port());
  const std::string held = std::to_string(port());
  // The default port's origins, held by whichever program holds that port.
  const std::string other = port() == 58210 ? "58211" : "58210";
  const bool localhost = server->names().localhost;
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"http://127.0.0.1:" + held, true},
      {"http://localhost:" + held, localhost},
      {"http://127.0.0.1:" + other, false},
      {"http://localhost:" + other, false},
      {"app://localhost", true},
      // Not the app's: any program holding loopback port 80 or 443 serves it.
      {"http://app.localhost", false},
      {"https://app.localhost", false},
      {"https://evil.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    const std::optional<std::string> allowed = c.allowed ? c.origin : std::nullopt;
    TestRequest pre;
    pre.method = "OPTIONS";
    pre.target = "/keeper/status";
    if (c.origin) pre.headers.push_back({"Origin", *c.origin});
    TestResponse res = client.send(pre);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.header("access-control-allow-origin"), allowed);
    EXPECT_EQ(res.header("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
    EXPECT_EQ(res.header("access-control-allow-headers"), "content-type,authorization");
    EXPECT_EQ(res.header("access-control-allow-credentials"), std::nullopt);
    EXPECT_TRUE(res.header("vary"));

    // Ordinary answers carry the origin too, and are served either way.
    TestRequest get;
    get.target = "/verify-cert";
    if (c.origin) get.headers.push_back({"Origin", *c.origin});
    res = client.send(get);
    EXPECT_EQ(res.status, 401u);
    EXPECT_EQ(res.header("access-control-allow-origin"), allowed);
    EXPECT_EQ(res.header("access-control-allow-methods"), std::nullopt);
  }
  EXPECT_TRUE(service->calls().empty());
}

// Holds [::1] at `port` (0: any) as another program would.
struct V6Holder {
  int fd = -1;
  std::uint16_t port = 0;
  explicit V6Holder(std::uint16_t at = 0) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(at);
    socklen_t size = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0 ||
        ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      return;
    port = ntohs(addr.sin6_port);
  }
  ~V6Holder() {
    if (fd >= 0) ::close(fd);
  }
};

// "localhost" is the proxy's name only while the proxy holds [::1] at its
// port: a client of localhost tries ::1 first, and what it sends (tokens
// included) goes to whoever holds it. Where the machine has no ::1, or
// another program holds it first, only 127.0.0.1 is the proxy's.
TEST(ProxyServerNames, LocalhostOnlyWhileTheProxyHoldsIpv6Loopback) {
  Runtime rt{Runtime::Options{2, 1}};
  auto service = std::make_shared<testing::FakeForwarder>();
  service->set_ws(ws_answer(200, json::Value()));
  auto state = std::make_shared<ProxyState>();
  state->service = service;
  state->token = std::make_shared<const std::string>("own-proxy-token");
  state->pairing = new_pairing_manager();
  const bool v6 = testing::loopback_v6_exists();

  struct Setting {
    std::string name;
    bool other_holds_v6;
  };
  std::vector<Setting> settings = {{v6 ? "the proxy holds ::1" : "no ::1 here", false}};
  if (v6) settings.push_back({"another program holds ::1 first", true});
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    std::optional<V6Holder> other;
    std::shared_ptr<ProxyServer> server;
    // The holder's port is free on 127.0.0.1 nearly always; try again when not.
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
      if (setting.other_holds_v6) other.emplace();
      auto bound = ProxyServer::bind(rt, state, other ? other->port : 0);
      ASSERT_TRUE(bound) << bound.error().chain_text();
      if (!other || (*bound)->port() == other->port) server = *bound;
    }
    ASSERT_TRUE(server);
    const bool localhost = v6 && !setting.other_holds_v6;
    EXPECT_EQ(server->names().localhost, localhost);
    TaskHandle serving = rt.spawn(
        [](std::shared_ptr<ProxyServer> s) -> Task<void> { (void)co_await s->serve(); }(server));

    const std::string port = std::to_string(server->port());
    struct Row {
      std::string address, host, origin;
      bool served;
    };
    std::vector<Row> rows = {
        {"127.0.0.1", "127.0.0.1:" + port, "http://127.0.0.1:" + port, true},
        {"127.0.0.1", "localhost:" + port, "http://localhost:" + port, localhost},
    };
    if (localhost) rows.push_back({"::1", "localhost:" + port, "http://localhost:" + port, true});
    for (const Row& row : rows) {
      SCOPED_TRACE(row.address + " " + row.host);
      testing::RawConnection connection(server->port(), row.address);
      connection.send("GET /verify-cert HTTP/1.1\r\nHost: " + row.host + "\r\nOrigin: " +
                      row.origin + "\r\nAuthorization: Bearer own-proxy-token\r\n\r\n");
      std::optional<TestResponse> res = connection.read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, row.served ? 200u : 403u);
      EXPECT_EQ(res->header("access-control-allow-origin"),
                row.served ? std::optional(row.origin) : std::nullopt);
    }
    server->stop();
    rt.block_on(serving.join());
  }
}

TEST_F(ProxyServerTest, ForeignHostNamesAreRefused) {
  service->set_ws(ws_answer(200, json::Value()));
  TestClient client(port());
  for (std::string host : {"evil.example:" + std::to_string(port()), std::string("127.0.0.1"),
                           std::string("127.0.0.1:1")}) {
    TestRequest r;
    r.target = "/verify-cert";
    r.host = host;
    r.headers = {{"Authorization", "Bearer own-proxy-token"}};
    EXPECT_EQ(client.send(r).status, 403u) << host;
    TestRequest pair =
        json_post("/pair/request", "{\"verifier\":\"" + verifier_for("s") + "\",\"code\":\"AB\"}");
    pair.host = host;
    EXPECT_EQ(client.send(pair).status, 403u) << host;
  }
  EXPECT_TRUE(service->calls().empty());
  EXPECT_TRUE(emitter->emitted().empty());

  TestRequest local;
  local.target = "/verify-cert";
  local.host = "localhost:" + std::to_string(port());
  local.headers = {{"Authorization", "Bearer own-proxy-token"}};
  EXPECT_EQ(client.send(local).status, server->names().localhost ? 200u : 403u);
}

TEST_F(ProxyServerTest, BothRoadsAnswerThroughTheServer) {
  TestClient client(port());
  TestRequest r;
  r.method = "POST";
  r.target = "/rooms?x=1";
  r.headers = {{"Authorization", "Bearer own-proxy-token"}, {"X-Secret", "keep-me-here"}};
  r.body = "{\"name\":\"r\"}";

  service->set_ws(ws_answer(201, json::Value::object({{"id", "r1"}})));
  TestResponse ws = client.send(r);
  EXPECT_EQ(ws.status, 201u);
  EXPECT_EQ(ws.body, "{\"id\":\"r1\"}");
  EXPECT_EQ(ws.header("content-type"), "application/json");

  service->set_ws(WsForward{});
  service->set_http(
      daemon::HttpResponse{418, "", {{"content-type", "text/plain"}}, "teapot", {}, {}});
  TestResponse http = client.send(r);
  EXPECT_EQ(http.status, 418u);
  EXPECT_EQ(http.body, "teapot");
  EXPECT_EQ(http.header("content-type"), "text/plain");

  auto calls = service->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].road, ForwardCall::Road::Http);
  EXPECT_EQ(calls[2].path, "/rooms?x=1");
  // No header of the caller travels on.
  for (const auto& h : calls[2].headers) EXPECT_EQ(h.name, "content-type");
}

TEST_F(ProxyServerTest, AnswersWithoutBodyStatusesStayValid) {
  TestClient client(port());
  TestRequest r;
  r.method = "DELETE";
  r.target = "/rooms/a";
  r.headers = {{"Authorization", "Bearer own-proxy-token"}};
  for (unsigned status : {204u, 304u}) {
    service->set_ws(ws_answer(static_cast<std::uint16_t>(status), json::Value()));
    TestResponse res = client.send(r);
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body, "");
  }
  // The connection still serves the next request.
  service->set_ws(ws_answer(200, json::Value()));
  EXPECT_EQ(client.send(r).status, 200u);
}

TEST_F(ProxyServerTest, UnreadableRequestsAreAnsweredNotDropped) {
  service->set_ws(ws_answer(200, json::Value()));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string auth = "Authorization: Bearer own-proxy-token\r\n";
  struct Case {
    std::string bytes;
    bool then_finish;  // the peer half-closes after sending
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"GET /verify-cert?q=\xc3\xa9 HTTP/1.1\r\n" + host + auth + "\r\n", false, 400,
       "Invalid request target"},
      {"HELLO\r\n\r\n", false, 400, "Malformed request"},
      {"GET /verify-cert HTTP/1.1\r\nHost: 127", true, 400, "Malformed request"},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", false, 414,
       "Request target too long"},
      {"GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'b') + "\r\n\r\n", false, 431,
       "Request header fields too large"},
      {"GET /verify-cert HTTP/1.1\r\n" + auth + "\r\n", false, 400, "Invalid Host header"},
      // The body's bytes would be read as a request of their own.
      {"POST /verify-cert HTTP/1.1\r\n" + host + auth +
           "Transfer-Encoding: identity\r\n\r\nGET /verify-cert?SMUGGLED HTTP/1.1\r\n" + host +
           auth + "\r\n",
       false, 400, "Unsupported Transfer-Encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::RawConnection connection(port());
    connection.send(c.bytes);
    if (c.then_finish) connection.finish_sending();
    std::optional<TestResponse> res = connection.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.text);
  }
  // None of them reached the service, and the server still serves.
  EXPECT_TRUE(service->calls().empty());
  TestClient client(port());
  TestRequest good;
  good.target = "/verify-cert";
  good.headers = {{"Authorization", "Bearer own-proxy-token"}};
  EXPECT_EQ(client.send(good).status, 200u);
}

// A client that asks "Expect: 100-continue" sends the body only once told to
// (or once it gives up waiting): the 100 comes when the head is admitted, and
// never for a head refused, for HTTP/1.0 or for a body already sent.
TEST_F(ProxyServerTest, AnAdmittedHeadThatExpectsContinueGetsA100) {
  service->set_ws(ws_answer(200, json::Value()));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string auth = "Authorization: Bearer own-proxy-token\r\n";
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string claim = R"({"id":"p","secret":""})";
  auto length = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };
  struct Case {
    std::string name, head, body;
    bool continued;  // a 100 comes before the body is sent
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"forwarded", "POST /rooms HTTP/1.1\r\n" + host + auth + expect + length("{}"), "{}", true,
       200},
      {"pairing claim", "POST /pair/claim HTTP/1.1\r\n" + host + json + expect + length(claim),
       claim, true, 403},
      {"chunked",
       "PUT /rooms HTTP/1.1\r\n" + host + auth + expect + "Transfer-Encoding: chunked\r\n\r\n",
       "2\r\n{}\r\n0\r\n\r\n", true, 200},
      {"spelled in capitals",
       "POST /rooms HTTP/1.1\r\n" + host + auth + "Expect: 100-Continue\r\n" + length("{}"), "{}",
       true, 200},
      {"no token", "POST /rooms HTTP/1.1\r\n" + host + expect + length("{}"), "{}", false, 401},
      {"no body", "POST /rooms HTTP/1.1\r\n" + host + auth + expect + length(""), "", false, 200},
      {"HTTP/1.0", "POST /rooms HTTP/1.0\r\n" + host + auth + expect + length("{}"), "{}", false,
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection connection(port());
    connection.send(c.head);
    std::optional<TestResponse> res;
    if (c.continued) {
      res = connection.read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 100u);
      connection.send(c.body);
    } else if (c.status == 200) {
      connection.send(c.body);
    }
    res = connection.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  // A body sent with its head needs no 100: the answer comes first.
  testing::RawConnection connection(port());
  connection.send("POST /rooms HTTP/1.1\r\n" + host + auth + expect + length("{}") + "{}");
  std::optional<TestResponse> res = connection.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
}

// A claim that yields a token records the grant in the grants file and syncs
// it: that belongs on the blocking pool, never on a runtime worker.
struct ClaimOnThePool : ServerFixture {
  shell::test::TempDir dir;
  std::shared_ptr<std::atomic<std::thread::id>> claimed_on =
      std::make_shared<std::atomic<std::thread::id>>();

  void SetUp() override {
    PairingManager::Clocks clocks = PairingManager::system_clocks();
    // The grant's time is read in the same step that writes the file.
    clocks.unix_seconds = [on = claimed_on] {
      on->store(std::this_thread::get_id());
      return std::uint64_t{1'700'000'000};
    };
    pairing = std::make_shared<PairingManager>(dir.path / "grants.json", clocks);
    start(service);
  }
};

TEST_F(ClaimOnThePool, GrantsFileIsWrittenOnTheBlockingPool) {
  TestClient client(port());
  const std::string token = pair_over_http(client, *pairing, "pool-secret", false);
  auto pool_thread = [] { return std::this_thread::get_id(); };
  const std::thread::id pool = rt.block_on(rt.blocking(pool_thread));  // its only thread
  EXPECT_EQ(claimed_on->load(), pool);
  auto saved = read_file(dir.path / "grants.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(grant_id_for_token(token)), std::string::npos);
}

TEST(ProxyServerBind, ATakenPortFallsBackToAFreeOneAndTheNoticeNamesThePortAskedFor) {
  Runtime rt{Runtime::Options{2, 1}};
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const std::uint16_t taken = holder.local_endpoint().port();
  auto state = std::make_shared<ProxyState>();
  const bool v6 = testing::loopback_v6_exists();
  // Port 0 asks for any port: wherever the system binds it, nothing was in use.
  for (const std::uint16_t asked : {taken, std::uint16_t{0}}) {
    SCOPED_TRACE(asked);
    log::TestSink sink(log::Level::Warn);
    ::testing::internal::CaptureStderr();
    auto server = ProxyServer::bind(rt, state, asked);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(server);
    const std::uint16_t bound = (*server)->port();
    EXPECT_NE(bound, taken);
    EXPECT_NE(bound, 0);
    EXPECT_EQ(printed, asked == 0
                           ? std::string()
                           : "tavrin proxy: port " + std::to_string(asked) +
                                 " in use, listening on " + std::to_string(bound) + " instead\n");
    // The port it moved to is held on [::1] as well, where there is one.
    EXPECT_EQ((*server)->names().localhost, v6);
    const auto warned = sink.events_for("tavrin_desktop_proxy::server");
    ASSERT_EQ(warned.size(), v6 ? 0u : 1u);
    if (!v6)
      EXPECT_THAT(warned[0].message,
                  ::testing::StartsWith("not listening on [::1]:" + std::to_string(bound) + " ("));
  }
}

// The page hears, once it listens, of a grants file refused at the start.
TEST(ProxyStartup, PublishesTokenAndPortAndAcceptsTheToken) {
  test::ScopedEnv env({"TAVRIN_PROXY_PORT"});
  ::setenv("TAVRIN_PROXY_PORT", "0", 1);
  shell::test::TempDir dir;
  const std::filesystem::path grants = dir.path / "extension-grants.json";
  std::ofstream(grants) << "not JSON";
  auto pairing = load_extension_grants(grants);
  auto events = std::make_shared<testing::FakeEmitter>();
  Runtime rt{Runtime::Options{2, 1}};
  auto service = std::make_shared<testing::FakeForwarder>();
  service->set_ws(ws_answer(200, json::Value("ok")));
  EXPECT_EQ(get_proxy_bound_port(), std::nullopt);
  rt.spawn([](Runtime& runtime, std::shared_ptr<PageEventEmitter> e,
              std::shared_ptr<ServiceForwarder> s,
              std::shared_ptr<PairingManager> p) -> Task<void> {
    (void)co_await build_proxy_server(runtime, e, s, p);
  }(rt, events, service, pairing));
  // Bounded wait for the port to be published.
  std::optional<std::uint16_t> port;
  for (int i = 0; i < 500 && !port; ++i) {
    port = get_proxy_bound_port();
    if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(port);
  auto token = get_proxy_minted_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 43u);

  TestClient client(*port);
  TestRequest r;
  r.target = "/keeper/status";
  r.headers = {{"Authorization", "Bearer " + *token}};
  TestResponse res = client.send(r);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "\"ok\"");

  // Told before the port was published.
  const auto told = events->emitted();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].event, "extension-grants-refused");
  EXPECT_TRUE(told[0].kept);
  const json::Value* path = told[0].payload.find("path");
  const json::Value* kept = told[0].payload.find("kept_as");
  const json::Value* reason = told[0].payload.find("reason");
  ASSERT_TRUE(path && kept && reason);
  EXPECT_EQ(*path, json::Value(grants.string()));
  EXPECT_EQ(*kept, json::Value(grants.string() + ".refused"));
  ASSERT_TRUE(reason->if_string());
  EXPECT_FALSE(reason->if_string()->empty());
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::proxy
