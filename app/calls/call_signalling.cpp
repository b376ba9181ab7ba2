#include "app/calls/call_signalling.hpp"

#include <utility>
#include <vector>

#include "app/call_data.hpp"
#include "base/log/log.hpp"
#include "call/relay.hpp"

namespace tavrin::calls {
namespace {

constexpr std::string_view kSignallingLog = "tavrin_lib::calls::engine";

void log_candidate(const std::string& call_id, const std::string& peer_id, std::string_view kind,
                   std::string_view candidate) {
  const std::string masked = mask_candidate_for_log(candidate);
  log::event(log::Level::Debug, kSignallingLog, "call media: candidate",
             {{"call", call_id}, {"peer", peer_id}, {"kind", kind}, {"candidate", masked}});
}

}  // namespace

json::Value write_call_description_json(std::string_view kind,
                                        const call::CallDescription& description,
                                        const std::string& peer_id) {
  json::Array candidates;
  candidates.reserve(description.candidates.size());
  for (const call::rtc::IceCandidate& candidate : description.candidates) {
    IceCandidate page = from_rtc_candidate(candidate);
    candidates.push_back(json::Value::object({{"candidate", std::move(page.candidate)},
                                              {"index", page.index},
                                              {"mid", std::move(page.mid)}}));
  }
  json::Object body{
      {"candidates", std::move(candidates)}, {"kind", kind}, {"sdp", description.sdp}};
  if (!peer_id.empty()) body.insert("to", peer_id);
  return json::Value(std::move(body));
}

call::CallDescription read_call_description(const json::Value& description) {
  RemoteDescription read = read_remote_description(description);
  call::CallDescription out;
  out.sdp = std::move(read.sdp);
  out.candidates.reserve(read.candidates.size());
  for (IceCandidate& candidate : read.candidates)
    out.candidates.push_back(to_rtc_candidate(std::move(candidate)));
  return out;
}

std::string mask_candidate_for_log(std::string_view candidate) {
  // "candidate:<foundation> <component> <transport> <priority> <address>
  // <port> typ ..."; the related address is masked by the relay helper.
  std::string related = call::mask_related_address(candidate);
  std::string out;
  out.reserve(related.size());
  std::size_t from = 0;
  for (int token = 0;; ++token) {
    const std::size_t space = related.find(' ', from);
    std::string_view text = std::string_view(related).substr(
        from, space == std::string::npos ? std::string::npos : space - from);
    if (token == 4 && !text.ends_with(".local")) {
      text = text.find(':') != std::string_view::npos ? "::" : "0.0.0.0";
    }
    out += text;
    if (space == std::string::npos) break;
    out += ' ';
    from = space + 1;
  }
  return out;
}

void log_description_candidates(const std::string& call_id, const std::string& peer_id,
                                std::string_view kind, const call::CallDescription& description) {
  if (!log::enabled(log::Level::Debug, kSignallingLog)) return;
  std::string_view sdp = description.sdp;
  std::size_t from = 0;
  while (from < sdp.size()) {
    const std::size_t newline = sdp.find('\n', from);
    std::string_view line = sdp.substr(
        from, newline == std::string_view::npos ? std::string_view::npos : newline - from);
    from = newline == std::string_view::npos ? sdp.size() : newline + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("a=candidate:")) log_candidate(call_id, peer_id, kind, line.substr(2));
  }
  for (const call::rtc::IceCandidate& candidate : description.candidates)
    log_candidate(call_id, peer_id, kind, candidate.candidate);
}

}  // namespace tavrin::calls
