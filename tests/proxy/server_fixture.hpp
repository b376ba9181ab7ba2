// A proxy server on a free loopback port with doubles behind it.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "base/async/runtime.hpp"
#include "fakes.hpp"
#include "http_client.hpp"
#include "proxy/server.hpp"

namespace tavrin::proxy::testing {

// Whether this machine has an IPv6 loopback address to bind (a network
// namespace may have none).
inline bool loopback_v6_exists() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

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
