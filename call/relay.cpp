#include "call/relay.hpp"

#include <string_view>

namespace tavrin::call {
namespace {

bool is_relay_url(std::string_view url) {
  return url.starts_with("turn:") || url.starts_with("turns:");
}

}  // namespace

std::optional<rtc::IceServer> filter_relay_urls(const rtc::IceServer& server) {
  rtc::IceServer relay;
  for (const auto& url : server.urls) {
    if (is_relay_url(url)) relay.urls.push_back(url);
  }
  if (relay.urls.empty()) return std::nullopt;
  relay.username = server.username;
  relay.credential = server.credential;
  return relay;
}

std::vector<rtc::IceServer> relay_ice_servers(const std::vector<rtc::IceServer>& servers) {
  std::vector<rtc::IceServer> relays;
  for (const auto& server : servers) {
    if (auto relay = filter_relay_urls(server)) relays.push_back(std::move(*relay));
  }
  return relays;
}

std::string mask_related_address(std::string_view candidate) {
  std::string out;
  out.reserve(candidate.size());
  // The token before the current one, as already written (after masking).
  std::string_view previous;
  bool first = true;
  std::size_t from = 0;
  while (true) {
    const auto space = candidate.find(' ', from);
    std::string_view token = candidate.substr(
        from, space == std::string_view::npos ? std::string_view::npos : space - from);
    if (!first) {
      if (previous == "raddr") {
        token = "0.0.0.0";
      } else if (previous == "rport") {
        token = "0";
      }
      out += ' ';
    }
    out += token;
    previous = token;
    first = false;
    if (space == std::string_view::npos) break;
    from = space + 1;
  }
  return out;
}

std::string mask_candidate_line(std::string_view line) {
  if (line.size() <= 11 || !line.starts_with("a=candidate:")) return std::string(line);
  const auto body_end = line.find_last_not_of("\r\n");
  const auto body = line.substr(0, body_end == std::string_view::npos ? 0 : body_end + 1);
  return mask_related_address(body) + std::string(line.substr(body.size()));
}

std::string mask_candidate_addresses(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  std::size_t from = 0;
  while (from < sdp.size()) {
    const auto newline = sdp.find('\n', from);
    const auto end = newline == std::string_view::npos ? sdp.size() : newline + 1;
    out += mask_candidate_line(sdp.substr(from, end - from));
    from = end;
  }
  return out;
}

}  // namespace tavrin::call
