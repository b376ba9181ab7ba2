#include "proxy/daemon_forwarder.hpp"

#include <gtest/gtest.h>

#include "base/async/timing.hpp"
#include "proxy/routes.hpp"
#include "ws_double.hpp"

namespace tavrin::proxy {
namespace {
namespace TAVRIN_UNITY_ID {

using testing::ServiceMove;
using testing::WsDouble;
using WK = WsForward::Kind;

constexpr auto kShort = std::chrono::milliseconds(100);

struct DaemonForwarderTest : ::testing::Test {
  Runtime rt{Runtime::Options{2, 1}};
  WsDouble service;
  std::shared_ptr<ServiceForwarder> forwarder = make_daemon_forwarder(service.client);

  WsForward ws(std::string method, std::string path, json::Value body = {}) {
    return rt.block_on(
        forwarder->over_ws(std::move(method), std::move(path), std::move(body), kShort));
  }
};

TEST_F(DaemonForwarderTest, WithoutConnectionNothingIsSent) {
  EXPECT_EQ(ws("GET", "/x").kind, WK::NotSent);
}

TEST_F(DaemonForwarderTest, EnvelopeAndAnswer) {
  service.connect();
  TaskHandle played = service.start_service(rt);
  WsForward out = ws("PATCH", "/rooms/a?x=1", json::Value::object({{"n", 1}}));
  ASSERT_EQ(out.kind, WK::Answered);
  EXPECT_EQ(out.status, 200);
  const json::Value* echo = out.body.find("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo->find("method"), json::Value("PATCH"));
  EXPECT_EQ(*echo->find("path"), json::Value("/rooms/a?x=1"));
  EXPECT_EQ(*echo->find("body"), json::Value::object({{"n", 1}}));
  EXPECT_EQ(echo->find("api_version"), nullptr);
  EXPECT_EQ(echo->find("id")->if_string()->size(), 36u);
  played.abort();
}

TEST_F(DaemonForwarderTest, FrameNeverWrittenIsWithdrawnForHttp) {
  service.connect();  // nobody takes frames off the queue
  EXPECT_EQ(ws("POST", "/x").kind, WK::NotSent);
}

TEST_F(DaemonForwarderTest, WrittenButUnansweredTimesOutAndForgetsTheEntry) {
  service.connect();
  std::string seen_id;
  TaskHandle played = service.start_service(rt, [&](const daemon::WsRequest& r) {
    seen_id = r.id;
    return ServiceMove::Ignore;
  });
  EXPECT_EQ(ws("POST", "/x").kind, WK::TimedOut);
  // A late reply finds no entry.
  EXPECT_FALSE(service.connection->pending->remove(seen_id));
  played.abort();
}

TEST_F(DaemonForwarderTest, ConnectionLostAfterWriting) {
  service.connect();
  TaskHandle played = service.start_service(
      rt, [](const daemon::WsRequest&) { return ServiceMove::DropConnection; });
  EXPECT_EQ(ws("DELETE", "/x").kind, WK::LostAfterSend);
  played.abort();
}

TEST_F(DaemonForwarderTest, HttpRoadUsesTheServiceBaseUrl) {
  daemon::HttpRequest request;
  request.method = "PUT";
  request.url = "/a/b?c=d";
  request.body = "{}";
  auto answer = rt.block_on(forwarder->over_http(request));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\"road\":\"http\"}");
  auto sent = service.http->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "http://localhost/a/b?c=d");
  EXPECT_EQ(sent[0].method, "PUT");
}

// The forwarding route over the real service client: both roads, and a
// written POST that timed out is not sent again.
TEST_F(DaemonForwarderTest, ForwardRouteOverBothRoads) {
  // 1.2 s for a request: short for the ignored one, long enough for an
  // answered one on a loaded machine under the sanitizers.
  ScopedTimings fast(timings().shrunk(100));
  ProxyState state{nullptr, forwarder, std::make_shared<const std::string>("t"),
                   new_pairing_manager()};
  auto forward = [&](std::string method, std::string target, std::string body) {
    return rt.block_on(forward_proxy_request_to_service(state, std::move(method), std::move(target),
                                                        std::move(body)));
  };

  // No WebSocket: plain HTTP.
  ProxyAnswer http = forward("GET", "/verify-cert?a=1", "");
  EXPECT_EQ(http.body, "{\"road\":\"http\"}");
  ASSERT_EQ(service.http->requests().size(), 1u);
  EXPECT_EQ(service.http->requests()[0].url, "http://localhost/verify-cert?a=1");

  service.connect();
  bool ignore = false;
  TaskHandle played = service.start_service(rt, [&](const daemon::WsRequest&) {
    return ignore ? ServiceMove::Ignore : ServiceMove::Answer;
  });
  ProxyAnswer ws_answer = forward("POST", "/rooms", "{\"a\":1}");
  EXPECT_EQ(ws_answer.status, 200u);
  EXPECT_NE(ws_answer.body.find("\"body\":{\"a\":1}"), std::string::npos);

  ignore = true;
  ProxyAnswer timed_out = forward("POST", "/rooms", "{\"a\":1}");
  EXPECT_EQ(timed_out.status, 504u);
  EXPECT_EQ(service.http->requests().size(), 1u);  // not sent again

  ProxyAnswer get_again = forward("GET", "/rooms", "");
  EXPECT_EQ(get_again.body, "{\"road\":\"http\"}");
  EXPECT_EQ(service.http->requests().size(), 2u);
  played.abort();
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::proxy
