#include "base/text.hpp"

namespace tavrin {
namespace {

// The White_Space characters outside ASCII, as UTF-8: U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// Matching whole sequences keeps malformed and overlong forms out.
std::size_t wide_white_space_at(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1) return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
  if (b(0) == 0xE2 && b(1) == 0x80)
    return b(2) >= 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) ? 3 : 0;
  if (b(0) == 0xE2 && b(1) == 0x81) return b(2) == 0x9F ? 3 : 0;
  if (b(0) == 0xE3) return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
  return 0;
}

}  // namespace

std::size_t unicode_white_space_at(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  return c < 0x80 ? 0 : wide_white_space_at(text);
}

std::string_view trim_unicode_white_space_start(std::string_view text) {
  while (std::size_t n = unicode_white_space_at(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_unicode_white_space_end(std::string_view text) {
  while (!text.empty()) {
    // A white space character is one to three bytes long and starts with a
    // byte that cannot continue another character, so the tail decides.
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= text.size() && n == 0; ++len)
      if (unicode_white_space_at(text.substr(text.size() - len)) == len) n = len;
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  return trim_unicode_white_space_end(trim_unicode_white_space_start(text));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tavrin
