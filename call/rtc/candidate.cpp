#include "call/rtc/candidate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <vector>

#include "call/rtc/text.hpp"

namespace tavrin::call::rtc {
namespace {

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
    if (out.size() > 64) break;
  }
  return out;
}

std::optional<stun::Endpoint> numeric_address(std::string_view text, std::uint16_t port) {
  if (text.size() > 64) return std::nullopt;
  const std::string s(text);
  stun::Endpoint e;
  e.port = port;
  if (inet_pton(AF_INET, s.c_str(), e.address.data()) == 1) {
    e.family = AF_INET;
    return e;
  }
  if (inet_pton(AF_INET6, s.c_str(), e.address.data()) == 1) {
    e.family = AF_INET6;
    return e;
  }
  return std::nullopt;
}

bool is_name(std::string_view text) {
  return !text.empty() && text.size() <= 253 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

}  // namespace

std::string_view candidate_type_word(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return "host";
    case CandidateType::Srflx:
      return "srflx";
    case CandidateType::Prflx:
      return "prflx";
    case CandidateType::Relay:
      return "relay";
  }
  return "host";
}

std::expected<Candidate, std::string> parse_candidate(std::string_view text) {
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (!text.starts_with("candidate:")) {
    return std::unexpected(std::string("not a candidate attribute"));
  }
  const auto f = fields(text.substr(10));
  // foundation component transport priority address port "typ" type ...
  if (f.size() < 8 || f[6] != "typ") return std::unexpected(std::string("too few fields"));
  Candidate c;
  c.foundation = std::string(f[0]);
  if (c.foundation.size() > 32) return std::unexpected(std::string("foundation too long"));
  const auto component = parse_number<int>(f[1]);
  if (!component || *component < 1 || *component > 256) {
    return std::unexpected(std::string("bad component"));
  }
  c.component = *component;
  c.protocol = std::string(f[2]);
  std::transform(c.protocol.begin(), c.protocol.end(), c.protocol.begin(),
                 [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); });
  if (c.protocol != "udp" && c.protocol != "tcp") {
    return std::unexpected(std::string("unknown transport"));
  }
  const auto priority = parse_number<std::uint32_t>(f[3]);
  if (!priority) return std::unexpected(std::string("bad priority"));
  c.priority = *priority;
  const auto port = parse_number<std::uint16_t>(f[5]);
  if (!port) return std::unexpected(std::string("bad port"));
  if (auto address = numeric_address(f[4], *port)) {
    c.address = *address;
  } else if (is_name(f[4])) {
    c.hostname = std::string(f[4]);
    c.address.port = *port;
  } else {
    return std::unexpected(std::string("bad address"));
  }
  if (f[7] == "host") {
    c.type = CandidateType::Host;
  } else if (f[7] == "srflx") {
    c.type = CandidateType::Srflx;
  } else if (f[7] == "prflx") {
    c.type = CandidateType::Prflx;
  } else if (f[7] == "relay") {
    c.type = CandidateType::Relay;
  } else {
    return std::unexpected(std::string("unknown candidate type"));
  }
  std::optional<std::string_view> raddr;
  std::optional<std::uint16_t> rport;
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    const auto key = f[i];
    const auto value = f[i + 1];
    if (key == "raddr") {
      raddr = value;
    } else if (key == "rport") {
      rport = parse_number<std::uint16_t>(value);
    } else if (key == "tcptype") {
      c.tcp_type = std::string(value.substr(0, 16));
    } else if (key == "ufrag") {
      c.ufrag = std::string(value.substr(0, 256));
    }
  }
  if (raddr && rport) c.related = numeric_address(*raddr, *rport);
  return c;
}

std::string candidate_text(const Candidate& c) {
  std::string text = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " +
                     c.protocol + " " + std::to_string(c.priority) + " " +
                     (c.hostname.empty() ? c.address.address_text() : c.hostname) + " " +
                     std::to_string(c.address.port) + " typ " +
                     std::string(candidate_type_word(c.type));
  if (c.related) {
    text += " raddr " + c.related->address_text() + " rport " + std::to_string(c.related->port);
  }
  if (!c.tcp_type.empty()) text += " tcptype " + c.tcp_type;
  return text;
}

std::uint32_t candidate_priority(int type_preference, int local_preference) {
  return static_cast<std::uint32_t>(type_preference) << 24 |
         static_cast<std::uint32_t>(local_preference) << 8 | 255u;
}

std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) {
  const std::uint64_t lo = std::min(g, d);
  const std::uint64_t hi = std::max(g, d);
  return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

}  // namespace tavrin::call::rtc
