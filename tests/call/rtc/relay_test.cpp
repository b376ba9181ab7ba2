// Peers that may only use relays, through a TURN server that really relays.
#include <gtest/gtest.h>

#include <thread>

#include "call/rtc/peer_connection.hpp"
#include "tests/call/rtc/support/harness.hpp"
#include "tests/call/rtc/support/turn_server.hpp"

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using tavrin::test::eventually;
using test::Peer;
using test::TurnServer;

TEST(Relay, RelayOnlyPeersConnectThroughTheServerOverEachTransport) {
  struct Case {
    const char* name;
    TurnServer::Transport transport;
  };
  const Case cases[] = {
      {"udp", TurnServer::Transport::Udp},
      {"tcp", TurnServer::Transport::Tcp},
      {"tls", TurnServer::Transport::Tls},
  };
  auto f = test::make_factory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnServer server;
    RtcConfiguration config;
    config.servers = {server.ice_server(c.transport)};
    config.relay_only = true;
    auto verifier = std::make_shared<test::ExactCertificate>(server.certificate_der());
    Peer a = Peer::make(f, config, verifier);
    Peer b = Peer::make(f, config, verifier);
    ASSERT_TRUE(test::connect_receiving_audio(a, b))
        << int(a.observer->last_state()) << " " << int(b.observer->last_state());
    for (const auto& candidate : a.observer->candidates()) {
      EXPECT_NE(candidate.candidate.find(" typ relay "), std::string::npos) << candidate.candidate;
    }
    const auto counters = server.counters();
    EXPECT_EQ(counters.allocations, 2);
    EXPECT_GE(counters.permissions, 2);
    // Checks, DTLS and consent all went through the server, most of it on
    // channels once bound.
    EXPECT_GE(counters.channel_binds, 2);
    EXPECT_GT(counters.channel_data, 0);
    EXPECT_GT(counters.relayed_to_peer, 4);
    EXPECT_GT(counters.relayed_to_client, 4);
  }
}

TEST(Relay, AllocationPermissionsAndChannelsAreKeptUp) {
  test::TurnServerOptions options;
  options.lifetime = 2;  // seconds; refreshed half way
  TurnServer server(options);
  RtcConfiguration config;
  config.servers = {server.ice_server(TurnServer::Transport::Udp)};
  config.relay_only = true;
  config.timings.permission_refresh = 400ms;
  config.timings.channel_refresh = 400ms;
  auto f = test::make_factory();
  Peer a = Peer::make(f, config);
  Peer b = Peer::make(f, config);
  ASSERT_TRUE(test::connect_receiving_audio(a, b))
      << int(a.observer->last_state()) << " " << int(b.observer->last_state());
  const auto before = server.counters();
  // Longer than the allocation lifetime: without refreshes the relays
  // would be gone.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(eventually([&] {
    const auto now = server.counters();
    return now.refreshes >= 2 && now.permissions > before.permissions &&
           now.channel_binds > before.channel_binds;
  }));
  const auto after = server.counters();
  EXPECT_EQ(after.allocations, 2);
  EXPECT_GE(after.refreshes, 2);
  EXPECT_GT(after.permissions, before.permissions);
  EXPECT_GT(after.channel_binds, before.channel_binds);
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::Connected);
  EXPECT_EQ(b.pc->connection_state(), PeerConnectionState::Connected);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
