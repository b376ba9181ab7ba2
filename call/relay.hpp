// Relay-only legs: the ICE servers reduced to their TURN URLs, and the local
// addresses WebRTC still writes into relay candidates masked before a
// description or candidate leaves the engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call/rtc/peer_connection.hpp"

namespace tavrin::call {

// The server with only its "turn:" and "turns:" URLs (case-sensitive), or
// none when it has no such URL.
std::optional<rtc::IceServer> filter_relay_urls(const rtc::IceServer& server);

// Every server through filter_relay_urls, in order; possibly empty.
std::vector<rtc::IceServer> relay_ice_servers(const std::vector<rtc::IceServer>& servers);

// The tokens after "raddr" and "rport" become "0.0.0.0" and "0".
std::string mask_related_address(std::string_view candidate);

// One SDP line with its line end: an "a=candidate:" line masked, any other
// line unchanged.
std::string mask_candidate_line(std::string_view line);

// Every candidate line of an SDP text masked; all other bytes kept.
std::string mask_candidate_addresses(std::string_view sdp);

}  // namespace tavrin::call
