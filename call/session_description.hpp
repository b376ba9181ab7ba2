// Offers and answers as text: creating them on a peer connection and
// applying them with a time limit, the VP8-only rewrite of our own offers,
// the screen senders' encoding parameters, and the Opus settings a message
// recording asks of its answer.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "call/rtc/peer_connection.hpp"

namespace tavrin::call {

enum class DescriptionSide { Local, Remote };

// Creates an offer or answer and waits for it, at most
// timings().call_description_timeout. Video payloads are always offered raw.
// Errors: "create description: ..." or "description timed out".
std::expected<std::string, std::string> await_session_description(rtc::PeerConnection& pc,
                                                                  rtc::SdpType kind,
                                                                  bool ice_restart);

// Parses the text ("parse description: ..."), then applies it on the side
// given ("set description: ...", "set description timed out").
std::expected<void, std::string> set_session_description(rtc::PeerConnection& pc,
                                                         DescriptionSide side, rtc::SdpType kind,
                                                         const std::string& sdp);

// Restricts every video section to `codec` (any case) and the
// retransmission payloads that point at it. A video section that carries
// no such codec stays as it is: stripping all its formats would leave an
// invalid "m=" line.
std::string munge_sdp_video_sections(std::string_view sdp, std::string_view codec);

// Shares 2.5 Mbit/s among the screen senders (at least 400 kbit/s each) at
// 15 frames a second, keeping resolution; `active` false holds them. A
// sender that refuses is logged and skipped.
void apply_screen_sender_parameters(const std::vector<std::shared_ptr<rtc::RtpSender>>& senders,
                                    bool active);

// A message recording's answer with its Opus format lines asking for mono at
// an average of at most 24 kbit/s. Unchanged when it has no Opus payload.
std::string rewrite_opus_answer(std::string_view answer);

}  // namespace tavrin::call
