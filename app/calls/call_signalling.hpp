// The JSON shapes of the session descriptions that travel through the
// service's call API, and the debug log of their candidates.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "call/negotiation.hpp"

namespace tavrin::calls {

// {"candidates": [{"candidate","index","mid"}...], "kind", "sdp", "to"};
// "to" only for a named peer.
json::Value write_call_description_json(std::string_view kind,
                                        const call::CallDescription& description,
                                        const std::string& peer_id);

// "sdp" (empty unless text) and the candidates of "candidates" in order;
// never fails.
call::CallDescription read_call_description(const json::Value& description);

// A candidate as it may be logged: its own address and the related address
// masked, since they are this machine's local and public addresses.
std::string mask_candidate_for_log(std::string_view candidate);

// One DEBUG "call media: candidate" per "a=candidate:" line of the SDP and
// per listed candidate, masked.
void log_description_candidates(const std::string& call_id, const std::string& peer_id,
                                std::string_view kind, const call::CallDescription& description);

}  // namespace tavrin::calls
