// Bodies the file and synced-folder commands hand to the local service: as a
// value over the WebSocket (keys sorted), as text over HTTP (members in
// declaration order). Texts go as the page gave them, unchecked; the member
// tables hold what is left out when the page gave nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "daemon-client/records/signatures.hpp"

namespace tavrin {

// POST "/filesync/folders". No channel, no exclusions and not LAN-only are
// all told by leaving the member out.
struct RegisterFolderRequest {
  std::string alias;
  std::vector<std::string> members;  // sent even when empty
  std::optional<std::string> notify_channel;
  std::string local_root;
  std::vector<std::string> exclude;
  bool lan_only = false;

  friend bool operator==(const RegisterFolderRequest&, const RegisterFolderRequest&) = default;
};

// POST "/governance/{id}/files": the page's `req` as the body. The array form
// needs all ten elements, the two schema texts as null when unknown.
struct RegisterFileRequest {
  std::string content_hash;
  std::string path;
  std::string filename;
  std::string file_type;
  std::uint64_t file_size = 0;
  std::string actor_aid;
  std::string actor_name;
  std::optional<std::string> schema_id;
  std::optional<std::string> schema_version;
  json::Value custom_metadata;  // required member; null is a value

  friend bool operator==(const RegisterFileRequest&, const RegisterFileRequest&) = default;
};

// POST "/shares": the page's `req` as the body. In the array form the four
// optional members may be cut off the end.
struct RecordShareRequest {
  std::string file_hash;
  std::string file_name;
  std::string recipient_name;
  std::string recipient_aid;
  std::string sharing_mode;
  std::string confidentiality;
  std::optional<std::string> shared_by_name;
  std::optional<std::string> shared_by_aid;
  std::optional<std::string> file_path;
  std::optional<SignOptions> sign;

  friend bool operator==(const RecordShareRequest&, const RecordShareRequest&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RegisterFolderRequest> = json::record(
    "RegisterFolderRequest", json::member("alias", &RegisterFolderRequest::alias),
    json::member("members", &RegisterFolderRequest::members),
    json::member("notify_channel", &RegisterFolderRequest::notify_channel, json::omit_if_absent),
    json::member("local_root", &RegisterFolderRequest::local_root),
    json::member("exclude", &RegisterFolderRequest::exclude, json::defaulted, json::omit_if_empty),
    json::member("lan_only", &RegisterFolderRequest::lan_only, json::defaulted,
                 json::omit_if_false));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RegisterFileRequest> = json::record(
    "RegisterFileRequest", json::member("content_hash", &RegisterFileRequest::content_hash),
    json::member("path", &RegisterFileRequest::path),
    json::member("filename", &RegisterFileRequest::filename),
    json::member("file_type", &RegisterFileRequest::file_type),
    json::member("file_size", &RegisterFileRequest::file_size),
    json::member("actor_aid", &RegisterFileRequest::actor_aid),
    json::member("actor_name", &RegisterFileRequest::actor_name),
    json::member("schema_id", &RegisterFileRequest::schema_id, json::omit_if_absent),
    json::member("schema_version", &RegisterFileRequest::schema_version, json::omit_if_absent),
    json::member("custom_metadata", &RegisterFileRequest::custom_metadata));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RecordShareRequest> = json::record(
    "RecordShareRequest", json::member("file_hash", &RecordShareRequest::file_hash),
    json::member("file_name", &RecordShareRequest::file_name),
    json::member("recipient_name", &RecordShareRequest::recipient_name),
    json::member("recipient_aid", &RecordShareRequest::recipient_aid),
    json::member("sharing_mode", &RecordShareRequest::sharing_mode),
    json::member("confidentiality", &RecordShareRequest::confidentiality),
    json::member("shared_by_name", &RecordShareRequest::shared_by_name, json::defaulted,
                 json::omit_if_absent),
    json::member("shared_by_aid", &RecordShareRequest::shared_by_aid, json::defaulted,
                 json::omit_if_absent),
    json::member("file_path", &RecordShareRequest::file_path, json::defaulted,
                 json::omit_if_absent),
    json::member("sign", &RecordShareRequest::sign, json::defaulted, json::omit_if_absent));
