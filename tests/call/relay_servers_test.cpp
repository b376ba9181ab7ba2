#include "call/relay.hpp"

#include <gtest/gtest.h>

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using rtc::IceServer;

TEST(RelayServers, KeepsOnlyTurnUrls) {
  const IceServer mixed{
      {"stun:a.example:3478", "turns:a.example:5349?transport=tcp", "turn:a.example:3478"},
      "user",
      "secret"};
  const IceServer stun_only{{"stun:b.example", "stuns:b.example"}, "u", "c"};
  const IceServer upper{{"TURN:c.example", "Turns:c.example"}, std::nullopt, std::nullopt};
  const IceServer anonymous{{"turn:d.example"}, std::nullopt, std::nullopt};
  const IceServer no_urls{{}, "u", "c"};
  struct Case {
    const char* name;
    std::vector<IceServer> in;
    std::vector<IceServer> out;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"stun URLs go, TURN URLs keep their order and credentials",
       {mixed},
       {{{"turns:a.example:5349?transport=tcp", "turn:a.example:3478"}, "user", "secret"}}},
      {"servers without a relay URL are left out; order kept",
       {stun_only, anonymous, upper, no_urls, mixed},
       {anonymous,
        {{"turns:a.example:5349?transport=tcp", "turn:a.example:3478"}, "user", "secret"}}},
      {"no relay at all", {stun_only, upper}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_ice_servers(c.in), c.out) << c.name;
  }
  EXPECT_EQ(filter_relay_urls(stun_only), std::nullopt);
  EXPECT_EQ(filter_relay_urls(anonymous), anonymous);
}

TEST(CandidateMasking, RelatedAddressAndPort) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 41885439 127.0.0.7 50000 typ relay raddr 127.0.0.4 rport 61000",
       "candidate:1 1 udp 41885439 127.0.0.7 50000 typ relay raddr 0.0.0.0 rport 0"},
      {"candidate:2 1 udp 2122260223 127.0.0.20 54321 typ host generation 0",
       "candidate:2 1 udp 2122260223 127.0.0.20 54321 typ host generation 0"},
      // The order does not matter, and the values need not look like addresses.
      {"candidate:3 1 tcp 1 h 9 typ srflx rport 7 raddr ::1 tcptype passive",
       "candidate:3 1 tcp 1 h 9 typ srflx rport 0 raddr 0.0.0.0 tcptype passive"},
      // Each token is judged against its predecessor as already masked.
      {"raddr raddr x", "raddr 0.0.0.0 x"},
      // Empty tokens between double blanks are kept.
      {"a  raddr 127.0.0.1  rport 5", "a  raddr 0.0.0.0  rport 0"},
      {"raddr", "raddr"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_related_address(c.in), c.out) << c.in;
}

TEST(CandidateMasking, SdpLines) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a=candidate:1 1 udp 5 127.0.0.7 5 typ relay raddr 127.1.2.3 rport 4\r\n",
       "a=candidate:1 1 udp 5 127.0.0.7 5 typ relay raddr 0.0.0.0 rport 0\r\n"},
      {"a=candidate:1 1 udp 5 h 5 typ relay raddr 127.1.2.3 rport 4\n",
       "a=candidate:1 1 udp 5 h 5 typ relay raddr 0.0.0.0 rport 0\n"},
      {"a=candidate:1 raddr 127.1.2.3", "a=candidate:1 raddr 0.0.0.0"},
      {"a=end-of-candidates\r\n", "a=end-of-candidates\r\n"},
      {"a=candidate:", "a=candidate:"},
      {"a=x raddr 127.1.2.3 rport 4\r\n", "a=x raddr 127.1.2.3 rport 4\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_candidate_line(c.in), c.out) << c.in;
}

TEST(CandidateMasking, DescriptionsKeepEveryOtherByte) {
  const std::string sdp =
      "v=0\r\n"
      "o=- 1 2 IN IP4 127.0.0.1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "c=IN IP4 127.0.0.7\r\n"
      "a=candidate:1 1 udp 41885439 127.0.0.7 50000 typ relay raddr 127.0.0.4 rport 61000\r\n"
      "a=candidate:2 1 udp 41885439 127.0.0.7 50002 typ relay raddr 127.0.0.4 rport 61002\n"
      "a=end-of-candidates\r\n"
      "a=candidate:3 1 udp 1 127.0.0.7 50004 typ relay raddr 127.0.0.4 rport 61004";
  const std::string masked =
      "v=0\r\n"
      "o=- 1 2 IN IP4 127.0.0.1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "c=IN IP4 127.0.0.7\r\n"
      "a=candidate:1 1 udp 41885439 127.0.0.7 50000 typ relay raddr 0.0.0.0 rport 0\r\n"
      "a=candidate:2 1 udp 41885439 127.0.0.7 50002 typ relay raddr 0.0.0.0 rport 0\n"
      "a=end-of-candidates\r\n"
      "a=candidate:3 1 udp 1 127.0.0.7 50004 typ relay raddr 0.0.0.0 rport 0";
  EXPECT_EQ(mask_candidate_addresses(sdp), masked);
  EXPECT_EQ(mask_candidate_addresses(""), "");
  EXPECT_EQ(mask_candidate_addresses("\n\n"), "\n\n");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
