// Bodies the channel commands hand to the local service, only written. The
// members are declared in byte order of their keys, so both roads send the
// same order; an absent value goes as null, never left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "daemon-client/records/calls.hpp"
#include "daemon-client/records/signatures.hpp"

namespace tavrin {

// POST "/messaging/channels/{said}/share-file": the file goes by its path only.
struct ShareFileRequest {
  std::optional<std::string> client_temp_id;
  std::optional<std::string> confidentiality;
  std::string file_path;
  std::optional<std::string> note;
  std::optional<std::string> poster;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> reply_to_sender;
  std::optional<std::uint64_t> reply_to_sn;
  std::optional<json::Usize> retention_days;
  std::string sender_alias;
  std::optional<std::string> sharing_mode;
  std::optional<SignOptions> sign;
  std::optional<CallMessage> voicemail;

  friend bool operator==(const ShareFileRequest&, const ShareFileRequest&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ShareFileRequest> = json::record(
    "ShareFileRequest", json::member("client_temp_id", &ShareFileRequest::client_temp_id),
    json::member("confidentiality", &ShareFileRequest::confidentiality),
    json::member("file_path", &ShareFileRequest::file_path),
    json::member("note", &ShareFileRequest::note),
    json::member("poster", &ShareFileRequest::poster),
    json::member("reply_to_id", &ShareFileRequest::reply_to_id),
    json::member("reply_to_sender", &ShareFileRequest::reply_to_sender),
    json::member("reply_to_sn", &ShareFileRequest::reply_to_sn),
    json::member("retention_days", &ShareFileRequest::retention_days),
    json::member("sender_alias", &ShareFileRequest::sender_alias),
    json::member("sharing_mode", &ShareFileRequest::sharing_mode),
    json::member("sign", &ShareFileRequest::sign),
    json::member("voicemail", &ShareFileRequest::voicemail));
