// Standard Base64 (RFC 4648 section 4: "+" and "/", "=" padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Why a text is not canonical padded Base64. Offsets count bytes from 0.
struct Base64Error {
  enum class Kind : std::uint8_t {
    InvalidSymbol,
    InvalidLastSymbol,
    InvalidLength,
    InvalidPadding
  };
  Kind kind = Kind::InvalidPadding;
  std::size_t offset = 0;   // InvalidSymbol, InvalidLastSymbol
  std::uint8_t symbol = 0;  // InvalidSymbol, InvalidLastSymbol
  std::size_t length = 0;   // InvalidLength: the count of symbols

  // "Invalid symbol 46, offset 3.", "Invalid last symbol 66, offset 1.",
  // "Invalid input length: 5", "Invalid padding".
  std::string text() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

// Strict decoding: only the alphabet, padding present and canonical, unused
// low bits of the last symbol zero. No white space is skipped.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// Padded standard encoding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

}  // namespace tavrin
