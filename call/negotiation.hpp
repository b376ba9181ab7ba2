// Negotiating a leg: one description with the candidates gathered for it in
// each direction (nothing trickles after the exchange), ICE-restart offers,
// and the remote answer and candidates.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "call/leg.hpp"
#include "call/rtc/peer_connection.hpp"

namespace tavrin::call {

struct CallDescription {
  std::string sdp;
  std::vector<rtc::IceCandidate> candidates;
  friend bool operator==(const CallDescription&, const CallDescription&) = default;
};

// Each local flow waits for gathering to complete, at most `wait` (the app
// passes timings().call_gathering_wait), and answers what was gathered by then.
std::expected<CallDescription, std::string> make_call_offer(LegMedia& leg,
                                                            std::chrono::nanoseconds wait);
std::expected<CallDescription, std::string> make_call_answer(LegMedia& leg,
                                                             const CallDescription& remote,
                                                             std::chrono::nanoseconds wait);
std::expected<CallDescription, std::string> create_ice_restart_offer(LegMedia& leg,
                                                                     std::chrono::nanoseconds wait);

// The peer's answer and its candidates; the first failing candidate ends it.
std::expected<void, std::string> apply_remote_description(LegMedia& leg,
                                                          const CallDescription& remote);
// Errors: "parse candidate: ...", "add candidate: ...".
std::expected<void, std::string> add_remote_candidate(LegMedia& leg,
                                                      const rtc::IceCandidate& candidate);

// The offer with tracks added and video restricted to VP8, set locally.
std::expected<std::string, std::string> create_local_offer(LegMedia& leg);
// The answer to an offer, set locally as created.
std::expected<std::string, std::string> answer_remote_offer(LegMedia& leg,
                                                            const std::string& offer);

void clear_gathered_candidates(GatheredCandidates& gathered);
std::vector<rtc::IceCandidate> wait_for_gathered_candidates(GatheredCandidates& gathered,
                                                            std::chrono::nanoseconds wait);
// A relay leg's description with the local addresses of its candidates masked.
CallDescription finish_local_description(bool relay, std::string sdp,
                                         std::vector<rtc::IceCandidate> candidates);

}  // namespace tavrin::call
