// The connectivity probe: gathers ICE candidates against the configured STUN
// and TURN servers without any peer, one throwaway peer connection per kind
// of server, and reports which candidate types appeared. Its connections are
// configured, verified and observed as call legs are.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "call/rtc/peer_connection.hpp"
#include "call/rtc_stats.hpp"
#include "call/turn_tls.hpp"

namespace tavrin::call {

// Server kinds by URL scheme: what a relay candidate gathered through them
// counts as.
inline constexpr std::uint8_t kIceKindStun = 0;     // "stun", "stuns": no relay
inline constexpr std::uint8_t kIceKindTurnUdp = 1;  // "turn"
inline constexpr std::uint8_t kIceKindTurnTcp = 2;  // "turn" with transport=tcp
inline constexpr std::uint8_t kIceKindTurnTls = 3;  // "turns"
inline constexpr std::uint8_t kIceKindUnusable = 255;

std::uint8_t ice_url_kind(std::string_view url);

struct IceServerGroup {
  std::uint8_t kind = kIceKindStun;
  std::vector<rtc::IceServer> servers;  // one URL each
  friend bool operator==(const IceServerGroup&, const IceServerGroup&) = default;
};

// Starts with a (possibly empty) STUN group; further groups in the order
// their kind first appears. Unusable URLs are dropped.
std::vector<IceServerGroup> group_ice_servers_by_kind(const std::vector<rtc::IceServer>& servers);

struct ProbeCandidates {
  std::uint8_t kind = kIceKindStun;
  std::vector<std::string> candidates;  // candidate lines
};

PathProbeOutcome summarize_probe_candidates(const std::vector<ProbeCandidates>& probes);

// Waits at most `gathering_limit` in total for gathering (the app passes
// timings().call_probe_gathering_wait); what is gathered by then is
// reported. Each offer waits at most timings().call_description_timeout.
// Relays over TLS are checked against `anchors`. Blocks the calling thread.
std::expected<PathProbeOutcome, std::string> create_probe_offer(
    rtc::PeerConnectionFactory& factory, const std::vector<rtc::IceServer>& servers,
    std::chrono::nanoseconds gathering_limit,
    const RelayTrustAnchors& anchors = RelayTrustAnchors::built_in());
// The same on a factory of its own with a silent audio device.
std::expected<PathProbeOutcome, std::string> create_probe_offer(
    const std::vector<rtc::IceServer>& servers, std::chrono::nanoseconds gathering_limit);

}  // namespace tavrin::call
