// Two connections in one process reaching each other over ICE and DTLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "call/rtc/net.hpp"
#include "call/rtc/peer_connection.hpp"
#include "tests/call/rtc/support/harness.hpp"

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using test::Exchange;
using test::Peer;

// Short enough that a connection that cannot work gives up within seconds.
RtcConfiguration quick() {
  RtcConfiguration c;
  c.timings.check_pacing = 20ms;
  c.timings.check_rto = 50ms;
  c.timings.check_attempts = 4;
  return c;
}

TEST(Connect, TwoPeersOnHostCandidatesConnect) {
  auto f = test::make_factory();
  Peer a = Peer::make(f);
  Peer b = Peer::make(f);
  ASSERT_TRUE(a.pc && b.pc);
  ASSERT_TRUE(test::connect_receiving_audio(a, b))
      << int(a.observer->last_state()) << " " << int(b.observer->last_state());
  for (Peer* p : {&a, &b}) {
    const auto states = p->observer->states();
    EXPECT_EQ(states.front(), PeerConnectionState::Connecting);
    const auto ice = p->observer->ice_states();
    EXPECT_EQ(ice.front(), IceConnectionState::Checking);
    EXPECT_NE(std::find(ice.begin(), ice.end(), IceConnectionState::Connected), ice.end());
  }
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::Connected);

  // Closing ends in Closed without a further callback.
  a.pc->close();
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::Closed);
  const auto before = a.observer->states().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.observer->states().size(), before);
}

TEST(Connect, WrongIcePasswordOrFingerprintNeverConnects) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit_answer;
  };
  const Case cases[] = {
      {"ice password",
       [](std::string sdp) {
         std::string pwd = test::attribute(sdp, "ice-pwd");
         pwd[0] = pwd[0] == 'a' ? 'b' : 'a';
         return test::replace_attribute(sdp, "ice-pwd", pwd);
       }},
      {"fingerprint",
       [](std::string sdp) {
         std::string f = test::attribute(sdp, "fingerprint");
         f.back() = f.back() == '0' ? '1' : '0';
         return test::replace_attribute(sdp, "fingerprint", f);
       }},
  };
  auto f = test::make_factory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer a = Peer::make(f, quick());
    Peer b = Peer::make(f, quick());
    Exchange exchange;
    exchange.offer_options = test::receive_audio();
    exchange.edit_answer = c.edit_answer;
    test::negotiate(a, b, exchange);
    // The offerer learns the peer is not who its answer says.
    ASSERT_TRUE(a.observer->wait_state(PeerConnectionState::Failed, 10s))
        << int(a.observer->last_state());
    const auto states = a.observer->states();
    EXPECT_EQ(std::count(states.begin(), states.end(), PeerConnectionState::Connected), 0);
    // Nor does the answerer end up connected to it.
    EXPECT_TRUE(b.observer->wait_for(
        [&] { return b.observer->last_state() != PeerConnectionState::Connected; }, 5s));
  }
}

TEST(Connect, DescriptionsAreCheckedBeforeTheyApply) {
  auto f = test::make_factory();
  Peer a = Peer::make(f);
  Peer b = Peer::make(f);
  auto offer = test::await_description(*a.pc, true, test::receive_audio());
  ASSERT_TRUE(offer.has_value());
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not a description", "hello"},
      {"no fingerprint", test::replace_attribute(*offer, "fingerprint", "sha-256 zz")},
      {"no multiplexed RTCP",
       [&] {
         std::string s = *offer;
         s.erase(s.find("a=rtcp-mux\r\n"), 12);
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(b.pc->set_remote_description(SdpType::Offer, c.text).has_value());
  }
  // An answer before any offer, and candidates before any description.
  EXPECT_FALSE(b.pc->set_remote_description(SdpType::Answer, *offer).has_value());
  EXPECT_FALSE(b.pc->add_ice_candidate({"0", "candidate:1 1 udp 1 127.0.0.1 9 typ host", 0}));
  ASSERT_TRUE(b.pc->set_remote_description(SdpType::Offer, *offer).has_value());
  EXPECT_FALSE(b.pc->add_ice_candidate({"0", "candidate:1 1 udp", 0}).has_value());
  EXPECT_FALSE(b.pc->add_ice_candidate({"7", "candidate:1 1 udp 1 127.0.0.1 9 typ host", 0}));
  EXPECT_TRUE(b.pc->add_ice_candidate({"0", "candidate:1 1 udp 1 127.0.0.1 9 typ host", 0}));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

// Host candidates come from every usable interface address; loopback ones
// only when there is nothing else, so that two peers on a machine without a
// network still reach each other.
TEST(LocalAddresses, LoopbackOnlyWhenNothingElseIsThere) {
  const auto at = [](const char* text) {
    stun::Endpoint e;
    e.family = std::string(text).find(':') == std::string::npos ? AF_INET : AF_INET6;
    inet_pton(e.family, text, e.address.data());
    return e;
  };
  struct Case {
    const char* name;
    std::vector<net::InterfaceAddress> interfaces;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a network and loopback",
       {{at("127.0.0.1"), true}, {at("::1"), true}, {at("192.0.2.2"), false}},
       {"192.0.2.2"}},
      {"loopback alone", {{at("127.0.0.1"), true}, {at("::1"), true}}, {"127.0.0.1", "::1"}},
      {"link-local and mapped addresses never count",
       {{at("127.0.0.1"), true}, {at("fe80::1"), false}, {at("::ffff:127.0.0.9"), false}},
       {"127.0.0.1"}},
      {"a unique local address", {{at("::1"), true}, {at("fd00::2"), false}}, {"fd00::2"}},
      {"nothing at all", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& e : net::usable_addresses(c.interfaces)) got.push_back(e.address_text());
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
