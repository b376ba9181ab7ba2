// Lenient readers of untyped call data from the page: they pick values out
// and never fail. Also the selection of the connected legs of a call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/value.hpp"
#include "call/rtc/peer_connection.hpp"

namespace tavrin {

// An ICE candidate as the page and the service's call API carry it.
struct IceCandidate {
  std::string mid;
  std::int32_t index = 0;  // the m-line index
  std::string candidate;
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

// The one conversion between the page's candidates and the binding's.
call::rtc::IceCandidate to_rtc_candidate(IceCandidate candidate);
IceCandidate from_rtc_candidate(call::rtc::IceCandidate candidate);

// The remote description the page hands to call_media_remote.
struct RemoteDescription {
  std::string sdp;
  std::vector<IceCandidate> candidates;
};

// One element of "candidates". A missing or non-text "mid" or "candidate" is
// empty; a missing, non-number or non-integral "index" is 0. An integral
// index outside the signed 32-bit range names no m-line: the candidate is
// dropped (none) rather than wrapped onto another line.
std::optional<IceCandidate> read_IceCandidate_from_value(const json::Value& element);

// "sdp" (empty when missing or not text) and the candidates in array order;
// a missing or non-array "candidates" gives none.
RemoteDescription read_remote_description(const json::Value& description);

// The text URLs of one ICE server entry: the text elements of an array
// "urls". A single text "urls" is no list and gives none.
std::vector<std::string> ice_server_urls_from_value(const json::Value& entry);

using IceServer = call::rtc::IceServer;

// None for an entry without a URL; non-text credentials count as absent.
std::optional<IceServer> read_ice_server(const json::Value& entry);
// The usable entries of an array of ICE servers, in order: the one reader
// of the service's list, for the path probe and the leg start alike.
std::vector<IceServer> read_ice_servers(const json::Value& servers);

// A leg counts as connected only in the state "connected" exactly.
inline bool is_connected_leg_state(std::string_view state) {
  return state == "connected";
}

// Walks a leg table (any map from leg id to leg) in its own order and makes
// `take(id, leg)` of each connected leg. `state_of(leg)` reads the leg's state
// under the leg's own lock; the caller holds the table's lock throughout and
// checks the legs after releasing it.
template <class Table, class StateOf, class Take>
auto connected_legs_snapshot(const Table& legs, StateOf state_of, Take take) {
  using Item = std::invoke_result_t<Take&, const typename Table::key_type&,
                                    const typename Table::mapped_type&>;
  std::vector<Item> out;
  for (const auto& [id, leg] : legs)
    if (is_connected_leg_state(state_of(leg))) out.push_back(take(id, leg));
  return out;
}

}  // namespace tavrin
