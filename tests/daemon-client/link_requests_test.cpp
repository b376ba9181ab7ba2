#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error_chain.hpp"
#include "daemon-client/request.hpp"
#include "daemon-client/service_path.hpp"
#include "link_fixture.hpp"

namespace tavrin::daemon {
namespace {

using namespace std::chrono_literals;

struct VersionAnswer {
  std::string version;
};

}  // namespace
}  // namespace tavrin::daemon

template <>
inline constexpr auto tavrin::json::record_of<tavrin::daemon::VersionAnswer> =
    json::record("VersionAnswer", json::member("version", &daemon::VersionAnswer::version));

namespace tavrin::daemon {
namespace {
namespace TAVRIN_UNITY_ID {

class RequestTest : public RoadTest {};

INSTANTIATE_TEST_SUITE_P(Roads, RequestTest, ::testing::Values(Road::Ws, Road::Http), road_name);

TEST_P(RequestTest, EachRequestTakesOneRoadOnly) {
  service().route("POST", "/rooms", {201, R"({"id":"r1"})"});
  auto created =
      run(client().post<json::Value>("/rooms", json::Value::object({{"z", 1}, {"a", "x"}})));
  ASSERT_TRUE(created) << created.error().chain_text();
  EXPECT_EQ(json::to_text(*created), R"({"id":"r1"})");
  auto log = service().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].road, road());
  EXPECT_EQ(log[0].body, R"({"a":"x","z":1})");
  if (GetParam() == Road::Http) {
    EXPECT_EQ(log[0].content_type, "application/json");
  }
}

TEST_P(RequestTest, FailedAnswersMapToTheSameErrors) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code;     // of the TavrinError, empty for a plain error
    std::string message;  // the error's text
  };
  const std::vector<Case> cases = {
      {404, "", "incompatible_response", ""},
      {405, "", "incompatible_response", ""},
      {404, "  not here \n", "", "not here"},
      {422, "Failed to deserialize the JSON body into the target type: title: missing field",
       "incompatible_response", ""},
      {400, " Failed to deserialize the JSON body: bad ", "",
       "Failed to deserialize the JSON body: bad"},
      {409, R"({"code":"not_found","error":"gone","trace_id":"t-1"})", "not_found", "gone"},
      {409, R"({"code":"weird","error":"odd"})", "", "odd"},
      {400, R"({"error":""})", "", ""},
      // Anything else is the status, a space and the body as JSON.
      {500, "   ", "", R"(500 {"raw":"   "})"},
      {500, "", "", "500 null"},
      {502, "", "", "502 null"},
      {503, "[1,2]", "", "503 [1,2]"},
      {504, "", "", "504 null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    service().route("GET", "/thing", {c.status, c.body});
    auto got = run(client().get<json::Value>("/thing?x=1"));
    ASSERT_FALSE(got);
    const TavrinError* te = find_tavrin_error(got.error());
    if (c.code.empty()) {
      EXPECT_EQ(te, nullptr);
      EXPECT_EQ(got.error().text(), c.message);
      continue;
    }
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(te->message, c.message);
    }
    if (c.code == "not_found") {
      EXPECT_EQ(te->trace_id, "t-1");
    }
    if (c.status == 404) {
      // The WebSocket names the path as given; HTTP the path without query.
      const std::string named = GetParam() == Road::Ws ? "/thing?x=1" : "/thing";
      EXPECT_NE(te->message.find(named), std::string::npos) << te->message;
    }
  }
  EXPECT_EQ(service().count("GET", "/thing?x=1"), cases.size());
}

TEST_P(RequestTest, AnswersDecodeWithTheirRoadsContext) {
  struct Case {
    std::string body;
    bool json_ok;
    bool unit_ok;
    bool record_ok;
  };
  // Over the WebSocket a non-JSON body arrives as {"raw": ...}.
  const std::vector<Case> cases = {
      {"", true, true, false},
      {"null\n", true, true, false},
      {"{}", true, false, false},
      {R"({"version":"1.2.3"})", true, false, true},
      {"  ", GetParam() == Road::Ws, false, false},
      {R"({"version":1})", true, false, false},
  };
  const std::string context =
      GetParam() == Road::Ws ? "decode WS response payload" : "decode daemon payload";
  for (const Case& c : cases) {
    SCOPED_TRACE("body `" + c.body + "`");
    service().route("GET", "/v", {200, c.body});
    auto as_json = run(client().get<json::Value>("/v"));
    auto as_unit = run(client().get<NoContent>("/v"));
    auto as_record = run(client().get<VersionAnswer>("/v"));
    EXPECT_EQ(as_json.has_value(), c.json_ok);
    EXPECT_EQ(as_unit.has_value(), c.unit_ok);
    EXPECT_EQ(as_record.has_value(), c.record_ok);
    for (const Error* e :
         {as_json ? nullptr : &as_json.error(), as_unit ? nullptr : &as_unit.error(),
          as_record ? nullptr : &as_record.error()}) {
      if (!e) continue;
      const TavrinError* te = find_tavrin_error(*e);
      ASSERT_NE(te, nullptr);
      EXPECT_EQ(te->code, "incompatible_response");
      const bool empty_http = GetParam() == Road::Http && c.body.empty();
      EXPECT_TRUE(te->message.starts_with(empty_http ? "decode empty daemon payload" : context))
          << te->message;
    }
  }
}

TEST_P(RequestTest, AcceptedStatusesDifferByRoad) {
  service().route("GET", "/a", {399, "1"});
  service().route("DELETE", "/d", {204, ""});
  service().route("DELETE", "/e", {200, R"({"left":"over"})"});
  auto a = run(client().get<json::Value>("/a"));
  EXPECT_EQ(a.has_value(), GetParam() == Road::Ws);
  EXPECT_TRUE(run(delete_no_content(client(), "/d")));
  EXPECT_TRUE(run(delete_no_content(client(), "/e")));
}

TEST_P(RequestTest, RefusedPathSendsNothing) {
  auto got = run(client().get<json::Value>(service_path("/rooms", "..")));
  ASSERT_FALSE(got);
  EXPECT_EQ(tavrin_error_from_foreign(got.error()).code, "validation_failed");
  EXPECT_TRUE(service().requests().empty());
}

TEST_P(RequestTest, AnswersPairWithTheirRequestsWhateverTheOrder) {
  service().route("GET", "/slow", {200, "\"slow\"", 100ms});
  service().route("GET", "/fast", {200, "\"fast\""});
  std::vector<Result<json::Value>> out(8, std::unexpected(Error("unset")));
  std::vector<TaskHandle> tasks;
  for (std::size_t i = 0; i < out.size(); ++i)
    tasks.push_back(
        rt_.spawn([](DaemonClient c, std::string p, Result<json::Value>& r) -> Task<void> {
          r = co_await c.get<json::Value>(p);
        }(client(), i % 2 ? "/fast" : "/slow", out[i])));
  for (auto& t : tasks) run(t.join());
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out[i]);
    EXPECT_EQ(*out[i]->if_string(), i % 2 ? "fast" : "slow");
  }
}

TEST_P(RequestTest, ManyRequestsInFlightEachGetTheirOwnAnswer) {
  // More requests than the outgoing queue holds: envelopes wait together and
  // go out gathered into shared socket writes.
  constexpr std::size_t kRequests = 300;
  for (std::size_t i = 0; i < kRequests; ++i)
    service().route("GET", "/items/" + std::to_string(i), {200, std::to_string(i)});
  std::vector<Result<json::Value>> out(kRequests, std::unexpected(Error("unset")));
  std::vector<TaskHandle> tasks;
  for (std::size_t i = 0; i < kRequests; ++i)
    tasks.push_back(
        rt_.spawn([](DaemonClient c, std::string p, Result<json::Value>& r) -> Task<void> {
          r = co_await c.get<json::Value>(p);
        }(client(), "/items/" + std::to_string(i), out[i])));
  for (auto& t : tasks) run(t.join());
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(out[i]) << i << ": " << out[i].error().chain_text();
    EXPECT_EQ(out[i]->if_u64() ? *out[i]->if_u64() : kRequests, i);
  }
  auto log = service().requests();
  ASSERT_EQ(log.size(), kRequests);
  for (const auto& entry : log) EXPECT_EQ(entry.road, road());
}

TEST_F(LinkTest, HttpOnlyVerbsKeepTheirOwnRules) {
  ASSERT_TRUE(connect());
  service().route("GET", "/export", {200, "BEGIN\xff"});
  auto text = run(get_text(client(), "/export"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "BEGIN\xEF\xBF\xBD");

  service().route("POST", "/import", {200, "[]"});
  auto imported = run(post_text<json::Value>(client(), "/import?owner_aid=a", "vcard"));
  ASSERT_TRUE(imported);

  service().route("POST", "/backup/create", {500, R"({"code":"internal_error","error":"disk"})"});
  auto raw = run(post_raw(client(), "/backup/create", json::Value::object({})));
  ASSERT_FALSE(raw);
  EXPECT_EQ(
      raw.error().text(),
      R"(Request failed (500 Internal Server Error): {"code":"internal_error","error":"disk"})");
  service().route("POST", "/backup/create", {599, "odd"});
  raw = run(post_raw(client(), "/backup/create", json::Value::object({})));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text(), "Request failed (599 <unknown status code>): odd");

  for (const auto& r : service().requests()) EXPECT_EQ(r.road, "http") << r.path;
  EXPECT_EQ(service().requests()[1].content_type, "text/plain; charset=utf-8");
}

class DeadlineTest : public LinkTest {
 protected:
  static Timings short_requests() {
    Timings t = quiet_timings();
    t.request_timeout = 150ms;
    return t;
  }
  DeadlineTest() : LinkTest(short_requests()) {}
};

TEST_F(DeadlineTest, WebSocketTimeOutIsFinal) {
  ASSERT_TRUE(connect());
  service().route("POST", "/never", test::FakeRoute::never());
  auto got = run(client().post<json::Value>("/never", json::Value::object({})));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "WS request timed out");
  EXPECT_EQ(tavrin_error_from_foreign(got.error()).code, "timeout");
  EXPECT_EQ(service().count("POST", "/never"), 1u);
}

TEST_F(DeadlineTest, HttpRequestsHaveTheSameDeadline) {
  service().route("GET", "/never", test::FakeRoute::never());
  auto got = run(client().get<json::Value>("/never"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "send daemon request");
  EXPECT_EQ(tavrin_error_from_foreign(got.error()).code, "timeout");
}

TEST_F(DeadlineTest, LongRequestsGetTheCallersDeadlineOnBothRoads) {
  service().route("POST", "/spaces/s/import", {200, "{}", 400ms});
  auto short_one = run(client().post<json::Value>("/spaces/s/import", json::Value::object({})));
  ASSERT_FALSE(short_one);
  auto over_http = run(
      post_with_timeout<json::Value>(client(), "/spaces/s/import", json::Value::object({}), 30s));
  EXPECT_TRUE(over_http) << over_http.error().chain_text();
  ASSERT_TRUE(connect());
  auto over_ws = run(
      post_with_timeout<json::Value>(client(), "/spaces/s/import", json::Value::object({}), 30s));
  EXPECT_TRUE(over_ws) << over_ws.error().chain_text();
  EXPECT_EQ(service().requests().back().road, "ws");
}

class TcpTest : public LinkTest {
 protected:
  static test::FakeService::Options tcp() {
    test::FakeService::Options o;
    o.tcp = true;
    o.token = "tok";
    return o;
  }
  TcpTest() : LinkTest(quiet_timings(), tcp()) {}
  void SetUp() override {
    LinkTest::SetUp();
    env_.set("TAVRIN_HTTP", service().http_url() + "/");
    env_.set("TAVRIN_AUTH_TOKEN", "tok");
    auto built = DaemonClient::for_connectivity(resolve_service_connectivity());
    ASSERT_TRUE(built);
    client_.emplace(std::move(*built));
  }
};

TEST_F(TcpTest, BothRoadsWorkOverLoopbackTcp) {
  log::TestSink sink(log::Level::Info);
  ASSERT_TRUE(run(client().get<VersionAnswer>("/version")));
  ASSERT_TRUE(connect());
  ASSERT_TRUE(run(client().get<VersionAnswer>("/version")));
  auto log = service().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].road, "http");
  EXPECT_EQ(log[1].road, "ws");
  EXPECT_EQ(log[0].authorization, "Bearer tok");
  EXPECT_EQ(log[1].authorization, "Bearer tok");
  bool announced = false;
  for (const auto& e : sink.events_for("tavrin_desktop_daemon::ws"))
    announced |=
        e.message ==
        "WebSocket connected: ws://127.0.0.1:" + std::to_string(service().tcp_port()) + "/ws";
  EXPECT_TRUE(announced);
}

TEST(WsUrlTest, AddressesFollowTheMode) {
  EXPECT_EQ(service_ws_url(ConnectivityConfig{UnixConnectivity{"/any", std::nullopt}}),
            "ws://localhost/ws");
  EXPECT_EQ(service_ws_url(ConnectivityConfig{HttpConnectivity{"https://h:9/p", std::nullopt}}),
            "wss://h:9/p/ws");
  auto bad = build_service_ws_handshake("ws://127.0.0.1/ws", "a\nb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid bearer token for WS Authorization header");
  EXPECT_TRUE(build_service_ws_handshake("ws://127.0.0.1/ws", "a\tb\xC3\xA9"));
  EXPECT_FALSE(build_service_ws_handshake("ws://example.org/ws", "t"));
  EXPECT_TRUE(build_service_ws_handshake("wss://example.org/ws", "t"));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::daemon
