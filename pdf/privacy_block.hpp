// A privacy block: a rectangle on one page that the user marked as private,
// and the JSON form of a block list, which is also how a masked PDF stores
// the blocks applied to it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"

namespace tavrin::pdf {

// Coordinates are in the page's default user space (1/72 inch, y upward);
// (x, y) is the lower-left corner. No value is checked here.
struct PrivacyBlockPayload {
  std::string block_id;
  std::uint64_t page_index = 0;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;

  friend bool operator==(const PrivacyBlockPayload&, const PrivacyBlockPayload&) = default;
};

// Compact JSON array of records in object form.
std::string write_privacy_blocks_json(std::span<const PrivacyBlockPayload> blocks);
json::Decoded<std::vector<PrivacyBlockPayload>> read_privacy_blocks_json(std::string_view text);
json::Decoded<std::vector<PrivacyBlockPayload>> read_privacy_blocks_value(const json::Value& value);

}  // namespace tavrin::pdf

template <>
inline constexpr auto tavrin::json::record_of<tavrin::pdf::PrivacyBlockPayload> = json::record(
    "PrivacyBlockPayload", json::member("block_id", &tavrin::pdf::PrivacyBlockPayload::block_id),
    json::member("page_index", &tavrin::pdf::PrivacyBlockPayload::page_index),
    json::member("x", &tavrin::pdf::PrivacyBlockPayload::x),
    json::member("y", &tavrin::pdf::PrivacyBlockPayload::y),
    json::member("width", &tavrin::pdf::PrivacyBlockPayload::width),
    json::member("height", &tavrin::pdf::PrivacyBlockPayload::height));
