// Reading numbers and fields out of the protocol texts (descriptions and
// candidate lines): strict, whole-token, no locale.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::call::rtc {

// The whole of `text` as a number of type T; none for anything else.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace tavrin::call::rtc
