#include "call/negotiation.hpp"

#include <utility>

#include "base/log/log.hpp"
#include "call/relay.hpp"
#include "call/session_description.hpp"

namespace tavrin::call {
namespace {

constexpr std::string_view kNegotiationTarget = "tavrin_call";
constexpr std::string_view kOfferCodec = "VP8";

std::expected<CallDescription, std::string> finish_after_wait(LegMedia& leg, std::string sdp,
                                                              std::chrono::nanoseconds wait) {
  std::vector<rtc::IceCandidate> candidates = wait_for_gathered_candidates(*leg.gathered, wait);
  return finish_local_description(leg.relay, std::move(sdp), std::move(candidates));
}

std::expected<void, std::string> add_remote_candidates(LegMedia& leg,
                                                       const std::vector<rtc::IceCandidate>& list) {
  for (const rtc::IceCandidate& candidate : list) {
    if (auto added = add_remote_candidate(leg, candidate); !added) return added;
  }
  return {};
}

}  // namespace

void clear_gathered_candidates(GatheredCandidates& gathered) {
  std::lock_guard lock(gathered.mutex);
  gathered.candidates = {};
  gathered.gathering_complete = false;
}

std::vector<rtc::IceCandidate> wait_for_gathered_candidates(GatheredCandidates& gathered,
                                                            std::chrono::nanoseconds wait) {
  std::unique_lock lock(gathered.mutex);
  gathered.changed.wait_for(lock, wait, [&] { return gathered.gathering_complete; });
  return gathered.candidates;
}

CallDescription finish_local_description(bool relay, std::string sdp,
                                         std::vector<rtc::IceCandidate> candidates) {
  if (!relay) return CallDescription{std::move(sdp), std::move(candidates)};
  for (rtc::IceCandidate& candidate : candidates) {
    candidate.candidate = mask_related_address(candidate.candidate);
  }
  return CallDescription{mask_candidate_addresses(sdp), std::move(candidates)};
}

std::expected<std::string, std::string> create_local_offer(LegMedia& leg) {
  if (auto added = add_call_tracks(leg); !added) return std::unexpected(std::move(added.error()));
  auto offer = await_session_description(*leg.peer_connection, rtc::SdpType::Offer, false);
  if (!offer) return offer;
  std::string edited = munge_sdp_video_sections(*offer, kOfferCodec);
  if (auto set = set_session_description(*leg.peer_connection, DescriptionSide::Local,
                                         rtc::SdpType::Offer, edited);
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  return edited;
}

std::expected<std::string, std::string> answer_remote_offer(LegMedia& leg,
                                                            const std::string& offer) {
  if (auto set = set_session_description(*leg.peer_connection, DescriptionSide::Remote,
                                         rtc::SdpType::Offer, offer);
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto added = add_call_tracks(leg); !added) return std::unexpected(std::move(added.error()));
  auto answer = await_session_description(*leg.peer_connection, rtc::SdpType::Answer, false);
  if (!answer) return answer;
  if (auto set = set_session_description(*leg.peer_connection, DescriptionSide::Local,
                                         rtc::SdpType::Answer, *answer);
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  return answer;
}

std::expected<CallDescription, std::string> make_call_offer(LegMedia& leg,
                                                            std::chrono::nanoseconds wait) {
  clear_gathered_candidates(*leg.gathered);
  auto offer = create_local_offer(leg);
  if (!offer) return std::unexpected(std::move(offer.error()));
  return finish_after_wait(leg, std::move(*offer), wait);
}

std::expected<CallDescription, std::string> make_call_answer(LegMedia& leg,
                                                             const CallDescription& remote,
                                                             std::chrono::nanoseconds wait) {
  clear_gathered_candidates(*leg.gathered);
  auto answer = answer_remote_offer(leg, remote.sdp);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto added = add_remote_candidates(leg, remote.candidates); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return finish_after_wait(leg, std::move(*answer), wait);
}

std::expected<CallDescription, std::string> create_ice_restart_offer(
    LegMedia& leg, std::chrono::nanoseconds wait) {
  clear_gathered_candidates(*leg.gathered);
  auto offer = await_session_description(*leg.peer_connection, rtc::SdpType::Offer, true);
  if (!offer) return std::unexpected(std::move(offer.error()));
  std::string edited = munge_sdp_video_sections(*offer, kOfferCodec);
  if (auto set = set_session_description(*leg.peer_connection, DescriptionSide::Local,
                                         rtc::SdpType::Offer, edited);
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  log::event(log::Level::Info, kNegotiationTarget, "call media: ICE restart offered");
  return finish_after_wait(leg, std::move(edited), wait);
}

std::expected<void, std::string> apply_remote_description(LegMedia& leg,
                                                          const CallDescription& remote) {
  if (auto set = set_session_description(*leg.peer_connection, DescriptionSide::Remote,
                                         rtc::SdpType::Answer, remote.sdp);
      !set) {
    return set;
  }
  return add_remote_candidates(leg, remote.candidates);
}

std::expected<void, std::string> add_remote_candidate(LegMedia& leg,
                                                      const rtc::IceCandidate& candidate) {
  if (auto parsed = rtc::check_ice_candidate(candidate); !parsed) {
    return std::unexpected("parse candidate: " + parsed.error());
  }
  if (auto added = leg.peer_connection->add_ice_candidate(candidate); !added) {
    return std::unexpected("add candidate: " + added.error());
  }
  return {};
}

}  // namespace tavrin::call
