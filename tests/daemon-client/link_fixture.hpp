// A client on the test runtime, pointed at a fresh fake service, with a
// shrunk timing table.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/endpoint.hpp"
#include "daemon-client/ws.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::daemon {

// The link's own schedule (reconnect delays, first connect attempts) a
// thousand times faster, so log lines still name the real waits; the other
// waits long enough that only a fault makes them run out, and the ping kept
// out of the way unless a test asks for it.
inline Timings quiet_timings() {
  using namespace std::chrono_literals;
  const Timings real;
  Timings t = real.shrunk(1000);
  t.service_wait_step = real.service_wait_step;
  t.child_process_timeout = real.child_process_timeout;
  t.call_path_probe_delay = real.call_path_probe_delay;
  t.ping_interval = std::chrono::hours(1);
  t.pong_timeout = 20s;
  t.request_timeout = 20s;
  t.long_request_timeout = 60s;
  t.liveness_probe_timeout = 5s;
  t.ws_handshake_timeout = 20s;
  return t;
}

class LinkTest : public ::testing::Test {
 protected:
  explicit LinkTest(Timings t = quiet_timings(), test::FakeService::Options options = {})
      : timings_(t), service_(std::make_unique<test::FakeService>(std::move(options))) {}

  void SetUp() override {
    env_.unset_all();
    clear_service_socket_choice();
    env_.set("HOME", service_->dir());
    env_.set("XDG_DATA_HOME", service_->dir());
    point_at(*service_);
  }

  void TearDown() override {
    if (client_) stop_ws_tasks(*client_);
    client_.reset();
    clear_service_socket_choice();
  }

  // (Re)builds the client for the service's socket and token.
  void point_at(const test::FakeService& service, std::optional<std::string> token = {}) {
    env_.set("TAVRIN_SOCKET", service.socket_path());
    if (token)
      env_.set("TAVRIN_AUTH_TOKEN", *token);
    else
      env_.unset("TAVRIN_AUTH_TOKEN");
    auto built = DaemonClient::for_connectivity(resolve_service_connectivity());
    ASSERT_TRUE(built) << built.error().chain_text();
    client_.emplace(std::move(*built));
  }

  template <class T>
  T run(Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  // Also waits until the service has taken the session in, so that frames
  // the test makes it send reach this connection.
  Result<void> connect() {
    const std::size_t before = service_->ws_handshakes();
    Result<void> connected = run(connect_service_ws(*client_));
    if (connected) {
      EXPECT_TRUE(service_->wait_for_handshakes(before + 1));
    }
    return connected;
  }

  // Waits for the connection state to satisfy `pred`.
  template <class Pred>
  bool wait_state(Pred pred) {
    WatchReceiver<WsConnectionState> rx = client_->state_receiver();
    return run([](WatchReceiver<WsConnectionState> rx, Pred pred) -> Task<bool> {
      while (!pred(rx.borrow_and_update()))
        if (!co_await rx.changed()) co_return false;
      co_return true;
    }(std::move(rx), pred));
  }

  // As wait_state, giving up after `limit`, for states that a fault would
  // leave waiting on an hour-long timer.
  template <class Pred>
  bool state_within(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred(client_->state())) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  DaemonClient& client() { return *client_; }
  test::FakeService& service() { return *service_; }

  test::ScopedEnv env_{"HOME",          "XDG_DATA_HOME",     "TAVRIN_HTTP",
                       "TAVRIN_SOCKET", "TAVRIN_AUTH_TOKEN", "TAVRIN_ENDPOINT_FILE"};
  ScopedTimings timings_;
  std::unique_ptr<test::FakeService> service_;
  Runtime rt_{Runtime::Options{2, 2}};
  std::optional<DaemonClient> client_;
};

enum class Road { Ws, Http };

// A test run once over the WebSocket (connected before it starts) and once
// over HTTP.
class RoadTest : public LinkTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    if (GetParam() == Road::Ws) {
      ASSERT_TRUE(connect());
    }
  }
  bool over_ws() const { return GetParam() == Road::Ws; }
  std::string road() const { return over_ws() ? "ws" : "http"; }
};

inline std::string road_name(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::Ws ? "Ws" : "Http";
}

}  // namespace tavrin::daemon
