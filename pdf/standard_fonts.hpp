// The standard 14 fonts, which a PDF may use without listing glyph widths:
// readers then place their glyphs by these fonts' own metrics, which every
// reader holds.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::pdf {

using CodeGlyphs = std::span<const std::string_view, 256>;

struct StandardFont {
  std::string_view name;  // "Helvetica", "Times-Roman", ...
  // Sorted byte by byte; widths[i] is the width of glyphs[i], in thousandths.
  std::span<const std::string_view> glyphs;
  std::span<const std::uint16_t> widths;
  // The font's own encoding, used when the PDF names none.
  CodeGlyphs builtin;
};

// An encoding a font dictionary may name: glyph names by code, empty for
// codes it leaves unused.
struct NamedEncoding {
  std::string_view name;  // "WinAnsiEncoding", ...
  CodeGlyphs glyphs;
};

// The fonts sorted by name.
std::span<const StandardFont> standard_fonts();
std::span<const NamedEncoding> named_encodings();

// The standard font of that base font name (without the slash), or nullptr.
const StandardFont* find_standard_font(std::string_view name);
// The standard font a reader puts in place of a base font name: the name
// itself, or without a subset prefix ("ABCDEF+"), or one of the usual
// aliases (Arial and ArialMT for Helvetica, TimesNewRoman and
// TimesNewRomanPSMT for Times, CourierNew for Courier) with a style
// (",Bold", "-Italic", ",BoldItalic", "-BoldMT", ...); nullptr for others.
const StandardFont* standard_font_for(std::string_view base_font);
// The standard font poppler puts in place of a base font name: by its table
// of the usual aliases, matched exactly once spaces are left out (a subset
// prefix, or any other spelling, matches none); nullptr for other names.
const StandardFont* aliased_standard_font(std::string_view base_font);
// The standard font poppler places a font of no known widths by when its name
// gives none: Courier for fixed pitch, else Times for serif, else Helvetica,
// in bold and italic as the descriptor's flags say.
const StandardFont& standard_font_by_flags(bool fixed_pitch, bool serif, bool bold, bool italic);
// The encoding of that name, or nullptr.
const CodeGlyphs* find_named_encoding(std::string_view name);
// The glyph's width in thousandths; 0 when the font has no such glyph.
float standard_glyph_width(const StandardFont& font, std::string_view glyph);

}  // namespace tavrin::pdf
