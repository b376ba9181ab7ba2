#include "app/call_data.hpp"

#include <limits>

namespace tavrin {
namespace {

std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  const std::string* s = m ? m->if_string() : nullptr;
  return s ? *s : std::string();
}

}  // namespace

std::optional<IceCandidate> read_IceCandidate_from_value(const json::Value& element) {
  IceCandidate c;
  c.mid = text_member(element, "mid");
  c.candidate = text_member(element, "candidate");
  if (const json::Value* index = element.find("index")) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (const auto* u = index->if_u64()) {
      if (*u > kMax) return std::nullopt;
      c.index = static_cast<std::int32_t>(*u);
    } else if (const auto* i = index->if_i64()) {
      if (*i < kMin || *i > static_cast<std::int64_t>(kMax)) return std::nullopt;
      c.index = static_cast<std::int32_t>(*i);
    }
  }
  return c;
}

call::rtc::IceCandidate to_rtc_candidate(IceCandidate candidate) {
  call::rtc::IceCandidate out;
  out.sdp_mid = std::move(candidate.mid);
  out.candidate = std::move(candidate.candidate);
  out.sdp_mline_index = candidate.index;
  return out;
}

IceCandidate from_rtc_candidate(call::rtc::IceCandidate candidate) {
  return IceCandidate{std::move(candidate.sdp_mid), candidate.sdp_mline_index,
                      std::move(candidate.candidate)};
}

RemoteDescription read_remote_description(const json::Value& description) {
  RemoteDescription d;
  d.sdp = text_member(description, "sdp");
  const json::Value* list = description.find("candidates");
  if (const json::Array* items = list ? list->if_array() : nullptr) {
    d.candidates.reserve(items->size());
    for (const json::Value& item : *items)
      if (auto c = read_IceCandidate_from_value(item)) d.candidates.push_back(std::move(*c));
  }
  return d;
}

std::vector<std::string> ice_server_urls_from_value(const json::Value& entry) {
  std::vector<std::string> urls;
  const json::Value* member = entry.find("urls");
  if (!member) return urls;
  if (const json::Array* items = member->if_array()) {
    for (const json::Value& item : *items)
      if (const std::string* s = item.if_string()) urls.push_back(*s);
  }
  return urls;
}

std::optional<IceServer> read_ice_server(const json::Value& entry) {
  IceServer server;
  server.urls = ice_server_urls_from_value(entry);
  if (server.urls.empty()) return std::nullopt;
  auto optional_text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* m = entry.find(key);
    const std::string* s = m ? m->if_string() : nullptr;
    return s ? std::optional<std::string>(*s) : std::nullopt;
  };
  server.username = optional_text("username");
  server.credential = optional_text("credential");
  return server;
}

std::vector<IceServer> read_ice_servers(const json::Value& servers) {
  std::vector<IceServer> out;
  if (const json::Array* items = servers.if_array())
    for (const json::Value& item : *items)
      if (auto s = read_ice_server(item)) out.push_back(std::move(*s));
  return out;
}

}  // namespace tavrin
