// A proxy server on a free loopback port with doubles behind it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/async/runtime.hpp"
#include "fakes.hpp"
#include "http_client.hpp"
#include "proxy/server.hpp"

namespace tavrin::proxy::testing {

struct ServerFixture : ::testing::Test {
  Runtime rt{Runtime::Options{3, 1}};
  std::shared_ptr<FakeEmitter> emitter = std::make_shared<FakeEmitter>();
  std::shared_ptr<FakeForwarder> service = std::make_shared<FakeForwarder>();
  std::shared_ptr<PairingManager> pairing = new_pairing_manager();
  std::shared_ptr<ProxyState> state;
  std::shared_ptr<ProxyServer> server;
  TaskHandle serving;

  void start(std::shared_ptr<ServiceForwarder> forwarder, ServerLimits limits = {}) {
    state = std::make_shared<ProxyState>();
    state->events = emitter;
    state->service = std::move(forwarder);
    state->token = std::make_shared<const std::string>("own-proxy-token");
    state->pairing = pairing;
    auto bound = ProxyServer::bind(rt, state, 0, limits);
    ASSERT_TRUE(bound) << bound.error().chain_text();
    server = *bound;
    serving = rt.spawn(
        [](std::shared_ptr<ProxyServer> s) -> Task<void> { (void)co_await s->serve(); }(server));
  }
  void SetUp() override { start(service); }
  void TearDown() override {
    if (!server) return;
    server->stop();
    rt.block_on(serving.join());
  }
  std::uint16_t port() const { return server->port(); }
};

}  // namespace tavrin::proxy::testing
