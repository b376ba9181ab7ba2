#include "proxy/routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/async/runtime.hpp"
#include "base/base64.hpp"
#include "base/error_chain.hpp"
#include "fake_clocks.hpp"
#include "fakes.hpp"
#include "tests/app/shell/temp_dir.hpp"

namespace tavrin::proxy {
namespace {
namespace TAVRIN_UNITY_ID {

using testing::FakeEmitter;
using testing::FakeForwarder;
using testing::ForwardCall;
using testing::ws_answer;

std::string b64(std::string_view bytes) {
  return base64_encode(bytes);
}
std::string verifier_for(std::string_view secret) {
  const Digest d = sha256(secret);
  return base64_encode(std::span<const std::uint8_t>(d));
}

struct RouteFixture : ::testing::Test {
  std::shared_ptr<FakeEmitter> emitter = std::make_shared<FakeEmitter>();
  std::shared_ptr<FakeForwarder> service = std::make_shared<FakeForwarder>();
  testing::FakeClocks clock;
  std::shared_ptr<PairingManager> pairing =
      std::make_shared<PairingManager>(std::nullopt, clock.clocks());
  ProxyState state{emitter, service, std::make_shared<const std::string>("own-token"), pairing};
  Runtime rt{Runtime::Options{2, 1}};

  ProxyAnswer forward(std::string method, std::string target, std::string body = {}) {
    return rt.block_on(forward_proxy_request_to_service(state, std::move(method), std::move(target),
                                                        std::move(body)));
  }
};

using PairRoutes = RouteFixture;

TEST_F(PairRoutes, RequestValidation) {
  const std::string good = verifier_for("secret");
  std::string url_safe = verifier_for("x");
  // Force a verifier whose standard form has "+" or "/" and write it URL-safe.
  for (int i = 0; url_safe.find_first_of("+/") == std::string::npos; ++i)
    url_safe = verifier_for("x" + std::to_string(i));
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;

  struct Case {
    PairRequestBody body;
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{b64(std::string(31, 'a')), "AB12", {}}, 400, "verifier must be 32 bytes base64"},
      {{b64(std::string(33, 'a')), "AB12", {}}, 400, "verifier must be 32 bytes base64"},
      {{good.substr(0, good.size() - 1), "AB12", {}}, 400, "verifier must be 32 bytes base64"},
      {{url_safe, "AB12", {}}, 400, "verifier must be 32 bytes base64"},
      {{"bad", "--", {}}, 400, "verifier must be 32 bytes base64"},  // verifier first
      {{good, "-- !?", {}}, 400, "code required"},
      {{good, "\xc3\xa9\xc3\xa0", {}}, 400, "code required"},
  };
  for (const Case& c : cases) {
    ProxyAnswer a = pair_request(state, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.verifier << " " << c.body.code;
    EXPECT_EQ(a.body, c.text);
    EXPECT_EQ(*a.header("content-type"), "text/plain; charset=utf-8");
  }
  // Refusals leave no trace.
  EXPECT_EQ(pairing->pending_count(), 0u);
  EXPECT_TRUE(emitter->emitted().empty());
}

TEST_F(PairRoutes, RequestRegistersAndTellsThePage) {
  struct Case {
    std::string code;
    std::vector<std::string> scopes;
    std::string shown;
    bool vault;
  };
  const std::vector<Case> cases = {
      {"AB-12 cd", {}, "AB12cd", false},
      {"abcdefghij0123456789", {"vault"}, "abcdefghij01", true},
      {"X\xc3\xa9Y", {"VAULT"}, "XY", false},
      {"Q1", {"other", "vault"}, "Q1", true},
  };
  for (const Case& c : cases) {
    ProxyAnswer a = pair_request(state, {verifier_for("s"), c.code, c.scopes});
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(*a.header("content-type"), "application/json");
    auto answer = json::parse(a.body);
    ASSERT_TRUE(answer);
    const std::string id = *answer->find("id")->if_string();
    EXPECT_EQ(a.body, "{\"id\":\"" + id + "\"}");
    auto events = emitter->emitted();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "extension-pair-request");
    EXPECT_EQ(events.back().payload,
              json::Value::object({{"id", id}, {"code", c.shown}, {"wants_vault", c.vault}}));
  }
}

TEST_F(PairRoutes, PageThatCannotBeToldLeavesThePairingRegistered) {
  emitter->fail(true);
  ProxyAnswer a = pair_request(state, {verifier_for("s"), "AB", {}});
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(pairing->pending_count(), 1u);
}

TEST_F(PairRoutes, RequestsAreRateLimited) {
  state.pair_limiter = std::make_shared<RateLimiter>(2, std::chrono::seconds(60));
  EXPECT_EQ(pair_request(state, {verifier_for("s"), "AB", {}}).status, 200u);
  EXPECT_EQ(pair_request(state, {verifier_for("s"), "AB", {}}).status, 200u);
  ProxyAnswer refused = pair_request(state, {verifier_for("s"), "AB", {}});
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(pairing->pending_count(), 2u);
  EXPECT_EQ(emitter->emitted().size(), 2u);
}

TEST_F(PairRoutes, ClaimSequence) {
  const std::string secret = "extension-secret";
  ProxyAnswer req = pair_request(state, {verifier_for(secret), "AB12", {"vault"}});
  const std::string id = *json::parse(req.body)->find("id")->if_string();

  // Pending whatever the secret, on every repetition.
  for (const std::string& s : {b64(secret), b64("other"), std::string()}) {
    ProxyAnswer a = pair_claim(state, {id, s});
    EXPECT_EQ(a.status, 202u);
    EXPECT_EQ(a.body, "{\"status\":\"pending\"}");
  }
  ASSERT_TRUE(pairing->approve_pairing(id).value_or(false));

  ProxyAnswer bad = pair_claim(state, {id, "not base64!"});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "secret must be base64");
  ProxyAnswer wrong = pair_claim(state, {id, b64("other")});
  EXPECT_EQ(wrong.status, 403u);
  EXPECT_EQ(wrong.body, "denied");

  ProxyAnswer ok = pair_claim(state, {id, b64(secret)});
  ASSERT_EQ(ok.status, 200u);
  const std::string token = *json::parse(ok.body)->find("token")->if_string();
  EXPECT_EQ(pairing->scope_for_token(token), TokenScope{true});
  EXPECT_EQ(pair_claim(state, {id, b64(secret)}).status, 403u);
}

TEST_F(PairRoutes, ClaimOfDeclinedOrExpiredPairingIsDenied) {
  const std::string id1 = *pairing->request_pairing(sha256(""), "A", false);
  EXPECT_TRUE(pairing->decline_pairing(id1));
  // The empty secret decodes to no bytes and reaches the manager.
  EXPECT_EQ(pair_claim(state, {id1, ""}).status, 403u);

  const std::string id2 = *pairing->request_pairing(sha256(""), "A", false);
  ASSERT_TRUE(pairing->approve_pairing(id2).value_or(false));
  clock.advance(std::chrono::seconds(180));
  EXPECT_EQ(pair_claim(state, {id2, ""}).status, 403u);
}

// A claim whose grant cannot be saved tells the extension why and tells the
// page, where the user approved it; once the save can be made, the same
// claim gets the token.
TEST(PairClaim, AGrantThatCannotBeSavedIsAFailureThePageHearsOf) {
  shell::test::TempDir dir;
  const std::filesystem::path folder = dir.path / "tavrin";
  const std::filesystem::path path = folder / "extension-grants.json";
  // A plain file where the folder should be: no save can be made.
  std::ofstream(folder) << "x";
  auto emitter = std::make_shared<FakeEmitter>();
  ProxyState state{emitter, std::make_shared<FakeForwarder>(),
                   std::make_shared<const std::string>("own-token"), load_extension_grants(path)};
  const std::string secret = "extension-secret";
  ProxyAnswer req = pair_request(state, {verifier_for(secret), "AB12", {}});
  const std::string id = *json::parse(req.body)->find("id")->if_string();
  ASSERT_TRUE(state.pairing->approve_pairing(id).value_or(false));

  ProxyAnswer failed = pair_claim(state, {id, b64(secret)});
  EXPECT_EQ(failed.status, 500u);
  ASSERT_TRUE(failed.header("content-type"));
  EXPECT_EQ(*failed.header("content-type"), kTextContentType);
  EXPECT_THAT(failed.body,
              ::testing::StartsWith("could not save extension grants to " + path.string() + ": "));
  const auto told = emitter->emitted();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].event, "extension-pair-failed");
  EXPECT_EQ(told[1].payload, json::Value::object({{"id", id}, {"reason", failed.body}}));
  EXPECT_TRUE(state.pairing->list_grants().empty());

  std::filesystem::remove(folder);
  ProxyAnswer ok = pair_claim(state, {id, b64(secret)});
  ASSERT_EQ(ok.status, 200u) << ok.body;
  const std::string token = *json::parse(ok.body)->find("token")->if_string();
  EXPECT_EQ(load_extension_grants(path)->scope_for_token(token), TokenScope{false});
  EXPECT_EQ(emitter->emitted().size(), 2u);
}

TEST(JsonBodyReader, StatusesOfRefusedBodies) {
  const std::string json = "application/json";
  const std::string text = "text/plain";
  const std::string json_charset = "application/json; charset=utf-8";
  const std::string json_suffix = "application/vnd.x+json";
  struct Case {
    const std::string* content_type;
    std::string body;
    bool too_large;
    unsigned status;  // 0: accepted
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {nullptr, R"({"id":"a","secret":""})", false, 415,
       "Expected request with `Content-Type: application/json`"},
      {&text, R"({"id":"a","secret":""})", false, 415, "Expected request"},
      {&json, "", true, 413, "Failed to buffer the request body"},
      {&json, "", false, 400, "Failed to parse the request body as JSON"},
      {&json, "{", false, 400, "Failed to parse the request body as JSON"},
      {&json, R"({"id":"a"})", false, 422,
       "Failed to deserialize the JSON body into the target type"},
      {&json, R"({"id":1,"secret":""})", false, 422, "Failed to deserialize"},
      {&json, R"({"id":"a","id":"b","secret":""})", false, 422, "Failed to deserialize"},
      {&json, R"({"id":"a","secret":"","extra":1})", false, 0, ""},
      {&json_charset, R"({"id":"a","secret":""})", false, 0, ""},
      {&json_suffix, R"({"id":"a","secret":""})", false, 0, ""},
  };
  for (const Case& c : cases) {
    auto read = read_json_body<PairClaimBody>(c.content_type, c.body, c.too_large);
    if (c.status == 0) {
      EXPECT_TRUE(read) << c.body;
      continue;
    }
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().status, c.status) << c.body;
    EXPECT_THAT(read.error().body, ::testing::StartsWith(c.prefix)) << c.body;
  }
}

using ForwardRoute = RouteFixture;

TEST_F(ForwardRoute, WebSocketAnswerBecomesJson) {
  struct Case {
    WsForward ws;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {ws_answer(200, json::Value()), 200, "null"},
      {ws_answer(404, json::Value::object({{"error", "nope"}})), 404, "{\"error\":\"nope\"}"},
      {ws_answer(1000, json::Value::object({{"a", 1}})), 502, "{\"a\":1}"},
      {ws_answer(99, json::Value(true)), 502, "true"},
  };
  for (const Case& c : cases) {
    service->set_ws(c.ws);
    ProxyAnswer a = forward("GET", "/verify-cert?x=1");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(*a.header("content-type"), "application/json");
  }
  for (const ForwardCall& call : service->calls()) {
    EXPECT_EQ(call.road, ForwardCall::Road::Ws);
    EXPECT_EQ(call.path, "/verify-cert?x=1");  // the query travels along
  }
}

TEST_F(ForwardRoute, BodiesOnEachRoad) {
  service->set_ws(ws_answer(200, json::Value()));
  forward("POST", "/x", "{\"a\":[1]}");
  forward("POST", "/x", "hello");
  forward("POST", "/x", "");
  auto calls = service->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].ws_body, json::Value::object({{"a", json::Value::array({1})}}));
  EXPECT_EQ(calls[1].ws_body, json::Value());
  EXPECT_EQ(calls[2].ws_body, json::Value());

  // Over HTTP the raw text goes as it came.
  service->clear();
  service->set_ws(WsForward{});
  forward("POST", "/x", "hello");
  calls = service->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].road, ForwardCall::Road::Http);
  EXPECT_EQ(calls[1].http_body, "hello");
}

TEST_F(ForwardRoute, RoadChoiceWhenTheWebSocketCannotAnswer) {
  using WK = WsForward::Kind;
  struct Case {
    WK ws;
    std::string method;
    unsigned status;
    bool over_http;
  };
  const std::vector<Case> cases = {
      {WK::NotSent, "GET", 200, true},
      {WK::NotSent, "POST", 200, true},
      {WK::TimedOut, "GET", 200, true},
      // A written request that may have taken effect is never sent twice.
      {WK::TimedOut, "POST", 504, false},
      {WK::TimedOut, "DELETE", 504, false},
      {WK::LostAfterSend, "GET", 200, true},
      {WK::LostAfterSend, "PUT", 502, false},
  };
  for (const Case& c : cases) {
    service->clear();
    service->set_ws(WsForward{c.ws, 0, {}});
    ProxyAnswer a = forward(c.method, "/x", "{}");
    EXPECT_EQ(a.status, c.status) << c.method;
    auto calls = service->calls();
    EXPECT_EQ(calls.size(), c.over_http ? 2u : 1u) << c.method;
    if (c.over_http) {
      EXPECT_EQ(calls.back().road, ForwardCall::Road::Http);
    }
  }
}

TEST_F(ForwardRoute, PluginPagesGoOverHttp) {
  service->set_ws(ws_answer(200, json::Value()));
  forward("GET", "/plugins/p/ui/index.html");
  auto calls = service->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].road, ForwardCall::Road::Http);
}

TEST_F(ForwardRoute, AccessCheckBeforeAnyBody) {
  const std::string plain = [&] {
    auto id = *pairing->request_pairing(sha256("s"), "A", false);
    (void)pairing->approve_pairing(id);
    return pairing->claim_pairing(id, std::vector<std::uint8_t>{'s'}).token;
  }();
  auto check = [&](std::string auth, std::string target) -> unsigned {
    HeaderList headers;
    if (!auth.empty()) headers.push_back({"Authorization", auth});
    auto refused = check_forward_access(state, target, headers);
    return refused ? refused->status : 0u;
  };
  EXPECT_EQ(check("Bearer own-token", "/keeper/status"), 0u);
  EXPECT_EQ(check("Bearer " + plain, "/verify-cert?q=1"), 0u);
  EXPECT_EQ(check("Bearer " + plain, "/keeper/status"), 403u);
  EXPECT_EQ(check("", "/verify-cert"), 401u);
  EXPECT_EQ(check("Bearer nope", "/verify-cert"), 401u);
  // The query is no part of the route check.
  EXPECT_EQ(check("Bearer " + plain, "/keeper/items?/verify-cert"), 403u);
}

using HttpRelay = RouteFixture;

TEST_F(HttpRelay, RequestShape) {
  rt.block_on(forward_over_http(*service, "GET", "/a?b=1", ""));
  rt.block_on(forward_over_http(*service, "POST", "/a", "{\"x\":1}"));
  auto calls = service->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, "/a?b=1");
  EXPECT_FALSE(calls[0].http_body);
  EXPECT_TRUE(calls[0].headers.empty());
  EXPECT_EQ(calls[1].http_body, "{\"x\":1}");
  ASSERT_EQ(calls[1].headers.size(), 1u);
  EXPECT_EQ(calls[1].headers[0].name, "content-type");
  EXPECT_EQ(calls[1].headers[0].value, "application/json");
}

TEST_F(HttpRelay, UnsupportedMethodsSendNothing) {
  for (std::string m : {"TRACE", "OPTIONS", "CONNECT", "get", "PROPFIND"}) {
    ProxyAnswer a = rt.block_on(forward_over_http(*service, m, "/a", ""));
    EXPECT_EQ(a.status, 405u);
    EXPECT_EQ(a.body, "Unsupported method");
  }
  EXPECT_TRUE(service->calls().empty());
}

TEST_F(HttpRelay, AnswersPassThrough) {
  struct Case {
    daemon::HttpResponse response;
    unsigned status;
    std::string type;
    std::string body;
  };
  // The head came, the body broke off or its read timed out: no answer.
  daemon::HttpResponse broken{200, "OK", {{"content-type", "text/x"}}, "partial", {}, {}};
  broken.body_error = Error("connection reset");
  daemon::HttpResponse late{200, "OK", {{"content-type", "text/event-stream"}}, "data:", {}, {}};
  late.body_error = http_client_error("operation timed out", HttpClientFailure{true, false});
  const std::vector<Case> cases = {
      {{404, "", {{"Content-Type", "text/html"}}, "<p>no</p>", {}, {}},
       404,
       "text/html",
       "<p>no</p>"},
      {{200, "", {}, "{}", {}, {}}, 200, "application/json", "{}"},
      {{200, "", {{"content-type", "text/\xc3\xa9"}}, "x", {}, {}}, 200, "application/json", "x"},
      {broken, 502, "text/plain; charset=utf-8", "Proxy error: connection reset"},
      {late, 504, "text/plain; charset=utf-8", "Proxy error: operation timed out"},
  };
  for (const Case& c : cases) {
    service->set_http(c.response);
    ProxyAnswer a = rt.block_on(forward_over_http(*service, "GET", "/a", ""));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(*a.header("content-type"), c.type);
    EXPECT_EQ(a.body, c.body);
  }
  service->set_http(std::unexpected(Error("connect failed: no such file")));
  ProxyAnswer failed = rt.block_on(forward_over_http(*service, "GET", "/a", ""));
  EXPECT_EQ(failed.status, 502u);
  EXPECT_THAT(failed.body, ::testing::StartsWith("Proxy error: "));
  EXPECT_EQ(*failed.header("content-type"), "text/plain; charset=utf-8");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::proxy
