#include "base/base64.hpp"

#include <array>

namespace tavrin {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

std::uint8_t byte_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

std::unexpected<Base64Error> invalid_symbol(std::size_t offset, std::uint8_t symbol) {
  return std::unexpected(Base64Error{Base64Error::Kind::InvalidSymbol, offset, symbol, 0});
}

}  // namespace

std::string Base64Error::text() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) +
             ".";
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(symbol) + ", offset " +
             std::to_string(offset) + ".";
    case Kind::InvalidLength:
      return "Invalid input length: " + std::to_string(length);
    case Kind::InvalidPadding:
      break;
  }
  return "Invalid padding";
}

// The faults are looked for in a fixed order, so that every text reports
// the same fault whatever else is wrong with it: a stray symbol ending a
// text one symbol too long first, then the full groups of four before the
// last group, then the last group.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;
  if (rem == 1) {
    std::uint8_t last = byte_at(text, n - 1);
    if (last != kPad && kDecode[last] == kInvalid) return invalid_symbol(n - 1, last);
  }
  // The last group, complete or not, may hold padding; it is decoded apart.
  std::size_t body = n - rem;
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t b = byte_at(text, i + k);
      std::uint8_t m = kDecode[b];
      if (m == kInvalid) return invalid_symbol(i + k, b);
      group = group << 6 | m;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }

  std::array<std::uint8_t, 4> morsels{};
  std::size_t count = 0, pads = 0, first_pad = 0;
  std::uint8_t last_symbol = 0;
  for (std::size_t k = 0; body + k < n; ++k) {
    std::uint8_t b = byte_at(text, body + k);
    if (b == kPad) {
      // Padding may only follow two or three symbols of the group.
      if (k < 2) return invalid_symbol(body + (pads > 0 ? first_pad : k), b);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_symbol(body + first_pad, kPad);
    std::uint8_t m = kDecode[b];
    if (m == kInvalid) return invalid_symbol(body + k, b);
    last_symbol = b;
    morsels[count++] = m;
  }
  if (n != 0 && count < 2)
    return std::unexpected(Base64Error{Base64Error::Kind::InvalidLength, 0, 0, body + count});
  if ((pads + count) % 4 != 0)
    return std::unexpected(Base64Error{Base64Error::Kind::InvalidPadding, 0, 0, 0});

  const std::size_t bytes = count * 6 / 8;
  std::uint32_t bits = std::uint32_t{morsels[0]} << 26 | std::uint32_t{morsels[1]} << 20 |
                       std::uint32_t{morsels[2]} << 14 | std::uint32_t{morsels[3]} << 8;
  // Bits below the last whole byte must be zero, else the text is not the
  // one canonical encoding of its bytes.
  std::uint32_t unused = bytes == 0 ? ~std::uint32_t{0} : ~std::uint32_t{0} >> (bytes * 8);
  if ((bits & unused) != 0)
    return std::unexpected(
        Base64Error{Base64Error::Kind::InvalidLastSymbol, body + count - 1, last_symbol, 0});
  for (std::size_t i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(bits >> (24 - 8 * i)));
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t g =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(g >> s) & 63]);
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t g = std::uint32_t{bytes[i]} << 16;
    if (left == 2) g |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(g >> 18) & 63]);
    out.push_back(kAlphabet[(g >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(g >> 6) & 63] : kPad);
    out.push_back(kPad);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tavrin
