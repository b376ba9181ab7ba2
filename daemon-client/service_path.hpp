// Service paths and queries with page values percent-encoded, so that each
// value stays exactly one path segment or one query value.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result.hpp"

namespace tavrin::daemon {

// Keeps RFC 3986 unreserved bytes (letters, digits, "-", ".", "_", "~");
// every other byte becomes "%XX" with uppercase hex digits.
std::string percent_encode_path_segment(std::string_view value);

// Fixed parts and page values alternate, starting with a fixed part:
//   service_path("/rooms", room_id, "/agreements", agreement_id, "/sign")
// gives "/rooms/<room>/agreements/<agreement>/sign". Each value is placed
// after a "/" and encoded; fixed parts are kept as written. An empty, "." or
// ".." value is refused with "validation_failed": the service would see a
// different resource than the one named.
Result<std::string> service_path_parts(std::initializer_list<std::string_view> parts);

template <class... Rest>
Result<std::string> service_path(std::string_view fixed, const Rest&... rest) {
  return service_path_parts({fixed, std::string_view(rest)...});
}

// "/file-context/<hash>"
Result<std::string> service_path_with_segment(std::string_view file_hash);
// "/contact_desks/<desk>/conversations/<visitor>"
Result<std::string> service_path_with_two_segments(std::string_view desk, std::string_view visitor);
// "/rooms/<room>/agreements/<agreement><suffix>", the suffix unencoded.
Result<std::string> service_path_with_three_segments(std::string_view room_id,
                                                     std::string_view agreement_id,
                                                     std::string_view suffix);

// One query pair; an absent value leaves the pair out, an empty one is kept.
struct QueryParam {
  std::string_view key;
  std::optional<std::string_view> value;
};
// "?k=v&k2=v2" with keys and values encoded, or "" when no pair remains.
std::string query_suffix(std::initializer_list<QueryParam> params);

// "?as_aid=<aid>", or "" when the identifier is absent or empty.
std::string as_aid_query_suffix(std::optional<std::string_view> aid);
// "/rooms/capability" with "aid=<aid>" (when given) and "force=true" (when set).
std::string room_capability_path(std::optional<std::string_view> aid, bool force);
// The scalar members of an object in key order as a query; null, array and
// object members are skipped; "" for anything else or when nothing remains.
std::string query_string_from_json(const json::Value& params);

}  // namespace tavrin::daemon
