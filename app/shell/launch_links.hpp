// The payloads of launch links and options as the page receives them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace tavrin::shell {

struct ViewRequestFields {
  std::string view;
  std::optional<std::string> file_hash = {};
  std::optional<std::string> file_path = {};
  std::optional<std::string> file_name = {};
  std::optional<std::vector<std::string>> files = {};
  std::optional<std::string> verify_path = {};
  std::optional<std::string> privacy_mask_path = {};
};

// The seven keys, absent values null.
json::Value view_request(const ViewRequestFields& fields);

// The query of a "tavrin://auth?" or "tavrin://auth/?" link as an object.
json::Value link_query_params(std::string_view link);
// {"link", "params"}
json::Value sp_auth_link_payload(std::string_view link);
// {"route"}, with "room" and, with a room, "focus".
json::Value route_payload(std::string_view view, const std::optional<std::string>& room,
                          const std::optional<std::string>& focus);

inline constexpr std::size_t kMaxIcsBytes = 32u * 1024 * 1024;
// {"name", "text"} of a calendar file, or {"error"}; never fails. A path is
// read as its bytes name it; a URI of another scheme than "file" through GIO.
// Blocks: the caller runs it on the blocking pool.
json::Value read_ics_payload(std::string_view path);
// The same for any URI GIO knows, "file://" too: what the desktop reaches
// ("sftp://", "smb://" where it is mounted, "trash:///"). Where GIO cannot
// read the scheme, the error says so by its name.
json::Value read_ics_payload_through_gio(std::string_view uri);

// A URI as it may be logged and shown: its scheme (lower-cased), host and
// path, without a user, password, query or fragment, which may hold a
// secret ("sftp://host/dir/a.ics"). Text, whatever its bytes.
std::string shown_uri(std::string_view uri);

}  // namespace tavrin::shell
