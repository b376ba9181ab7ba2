#include "app/page_images.hpp"

#include "base/base64.hpp"
#include "base/error_chain.hpp"

namespace tavrin {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at the start of `s` and its length in bytes; {0, 0} for a
// byte that does not begin a well-formed sequence (never white space).
std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  std::size_t len = lead < 0x80         ? 1
                    : (lead >> 5) == 6  ? 2
                    : (lead >> 4) == 14 ? 3
                    : (lead >> 3) == 30 ? 4
                                        : 0;
  if (len == 0 || len > s.size()) return {0, 0};
  if (len == 1) return {lead, 1};
  char32_t c = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    c = c << 6 | (b(i) & 0x3F);
  }
  return {c, len};
}

// The start of the code point that ends `s`.
std::size_t last_code_point_start(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    auto [c, len] = first_code_point(text);
    if (len == 0 || !is_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t start = last_code_point_start(text);
    auto [c, len] = first_code_point(text.substr(start));
    if (len == 0 || start + len != text.size() || !is_white_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::expected<std::vector<DecodedRasterPage>, TavrinError> decode_raster_page_images(
    std::span<const RasterPage> pages) {
  std::vector<DecodedRasterPage> out;
  out.reserve(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const RasterPage& page = pages[i];
    auto bytes = base64_decode(trim_unicode_white_space(page.jpeg_b64));
    if (!bytes)
      return std::unexpected(tavrin_error_from_display("page " + std::to_string(i + 1) +
                                                       " is not base64: " + bytes.error().text()));
    out.push_back(DecodedRasterPage{std::move(*bytes), page.width_px, page.height_px, page.width_pt,
                                    page.height_pt});
  }
  return out;
}

}  // namespace tavrin
