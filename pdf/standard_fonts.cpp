#include "pdf/standard_fonts.hpp"

#include <algorithm>

namespace tavrin::pdf {

const StandardFont* find_standard_font(std::string_view name) {
  std::span<const StandardFont> fonts = standard_fonts();
  auto it = std::lower_bound(fonts.begin(), fonts.end(), name,
                             [](const StandardFont& f, std::string_view n) { return f.name < n; });
  return it != fonts.end() && it->name == name ? &*it : nullptr;
}

const CodeGlyphs* find_named_encoding(std::string_view name) {
  for (const NamedEncoding& e : named_encodings())
    if (e.name == name) return &e.glyphs;
  return nullptr;
}

float standard_glyph_width(const StandardFont& font, std::string_view glyph) {
  auto it = std::lower_bound(font.glyphs.begin(), font.glyphs.end(), glyph);
  if (it == font.glyphs.end() || *it != glyph) return 0;
  return font.widths[static_cast<std::size_t>(it - font.glyphs.begin())];
}

std::array<float, 256> standard_code_widths(
    const StandardFont& font, const CodeGlyphs* base,
    std::span<const std::pair<std::uint8_t, std::string_view>> differences) {
  std::array<std::string_view, 256> names;
  const CodeGlyphs& from = base ? *base : font.builtin;
  std::copy(from.begin(), from.end(), names.begin());
  for (const auto& [code, glyph] : differences) names[code] = glyph;
  std::array<float, 256> widths{};
  for (std::size_t code = 0; code < 256; ++code)
    if (!names[code].empty()) widths[code] = standard_glyph_width(font, names[code]);
  return widths;
}

}  // namespace tavrin::pdf
