// ICE candidates as the candidate attribute writes them, and the priority
// rules of RFC 8445.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "call/rtc/stun.hpp"

namespace tavrin::call::rtc {

enum class CandidateType : std::uint8_t { Host, Srflx, Prflx, Relay };
std::string_view candidate_type_word(CandidateType t);

struct Candidate {
  std::string foundation;
  int component = 1;
  std::string protocol = "udp";
  std::uint32_t priority = 0;
  stun::Endpoint address;
  std::string hostname;  // set instead of `address` for a name such as "x.local"
  CandidateType type = CandidateType::Host;
  std::optional<stun::Endpoint> related;
  std::string tcp_type;
  std::string ufrag;
};

// Reads "candidate:..." (with or without a leading "a="). Only the fields
// above are kept; extension attributes are skipped.
std::expected<Candidate, std::string> parse_candidate(std::string_view text);
// "candidate:<foundation> 1 udp <priority> <address> <port> typ <type>
// [raddr <address> rport <port>]", the form we write for our own candidates.
std::string candidate_text(const Candidate& c);

// RFC 8445 5.1.2.1: type preference, local preference and component 1.
std::uint32_t candidate_priority(int type_preference, int local_preference);
inline constexpr int kHostTypePreference = 126;
inline constexpr int kPrflxTypePreference = 110;
inline constexpr int kSrflxTypePreference = 100;

// RFC 8445 6.1.2.3.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled);

}  // namespace tavrin::call::rtc
