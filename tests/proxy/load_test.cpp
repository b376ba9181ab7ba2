// 10,000 forwarded requests from 8 concurrent clients through the real
// server and service client, answered by a played service over the
// WebSocket road: none may be lost and every one must get its own answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/reader.hpp"
#include "proxy/daemon_forwarder.hpp"
#include "server_fixture.hpp"
#include "ws_double.hpp"

namespace tavrin::proxy {
namespace {
namespace TAVRIN_UNITY_ID {

struct LoadTest : testing::ServerFixture {
  testing::WsDouble service_double;
  void SetUp() override {
    service_double.connect();
    start(make_daemon_forwarder(service_double.client));
  }
};

TEST_F(LoadTest, TenThousandForwardedRequestsAllAnswered) {
  TaskHandle played = service_double.start_service(rt);
  constexpr int kClients = 8;
  constexpr int kPerClient = 1250;
  std::atomic<int> good{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      testing::TestClient client(port());
      for (int i = 0; i < kPerClient; ++i) {
        testing::TestRequest r;
        r.method = i % 2 ? "POST" : "GET";
        r.target = "/verify-cert?c=" + std::to_string(c) + "&i=" + std::to_string(i);
        r.headers = {{"Authorization", "Bearer own-proxy-token"}};
        if (i % 2) r.body = "{\"i\":" + std::to_string(i) + "}";
        try {
          testing::TestResponse res = client.send(r);
          auto body = json::parse(res.body);
          const json::Value* path = body ? body->pointer("/echo/path") : nullptr;
          if (res.status == 200 && path && *path == json::Value(r.target))
            ++good;
          else
            ++bad;
        } catch (const std::exception&) {
          ++bad;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(good.load(), kClients * kPerClient);
  EXPECT_EQ(service_double.answered.load(), static_cast<std::size_t>(kClients * kPerClient));
  EXPECT_TRUE(service_double.http->requests().empty());
  played.abort();
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::proxy
