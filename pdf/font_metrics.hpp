// Glyph widths of the fonts of one page, keyed by resource name, and what the
// redaction needs to know to place a glyph.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavrin::pdf {

struct CidWidthRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  float width = 0;
};

// Widths are in thousandths of a unit of text space.
struct FontMetrics {
  bool two_byte = false;  // every code is two bytes
  std::uint32_t first_char = 0;
  // The advance of each code from first_char on; a listed 0 is an advance
  // of 0. Codes outside take default_width.
  std::vector<float> widths;
  // How far a reader's advance may differ from the one in `widths`, per
  // entry (empty: not at all), and for the codes outside.
  std::vector<float> doubts;
  float default_doubt = 0;
  std::vector<CidWidthRange> cid_ranges;
  float default_width = 600;
  // Where another common reader places a simple font's glyphs otherwise
  // (poppler: by the standard font that the font's name or its flags give
  // where it lists no widths, and by listed widths only up to /LastChar):
  // that reader's advance of each code from 0, in thousandths. Empty where
  // readers agree. A glyph is covered where either placement puts it under
  // a block.
  std::vector<float> other_widths;
  // False when the codes, the widths or the writing direction are not known
  // well enough to place single glyphs; such text is then treated as a whole.
  bool measurable = true;
  // Text advances downward (a vertical character map); only unmeasurable.
  bool vertical = false;
  // Vertical text: the advance down the column of every glyph, in
  // thousandths; 0 where glyphs may differ.
  float vertical_advance = 0;
  // The font's name as its dictionary gives it, for the report.
  std::string base_font;
  // The glyph box in text space per unit of font size: horizontally from
  // min(0, box_left, advance) to max(0, box_right, advance).
  float box_left = 0;
  float box_right = 0;
  float box_bottom = 0;
  float box_top = 0.7f;
};

// Ordered by resource name, byte by byte.
using FontTable = std::map<std::string, FontMetrics, std::less<>>;

// Used when no font is selected or its name is not in the table: one byte
// per code, width 600, and not measurable.
const FontMetrics& fallback_font_metrics();

// The width of a code in thousandths.
float glyph_width(const FontMetrics& metrics, std::uint32_t code);

// The advance of a code by the other placement (other_widths), or
// glyph_width where there is none.
float other_width(const FontMetrics& metrics, std::uint32_t code);

// How far, in thousandths, a reader's advance for the code may differ from
// glyph_width: codes whose glyph the pass cannot look up (a standard font's
// code naming no glyph of it, an embedded program's code it cannot map).
float width_doubt(const FontMetrics& metrics, std::uint32_t code);

// The largest width any code of the font can have, at least two em; an upper
// bound for text that cannot be measured glyph by glyph.
float widest_glyph(const FontMetrics& metrics);

// A number as a character code: the fraction cut toward zero, negative and
// NaN give 0, values of 2^32 or more give 2^32 - 1.
std::uint32_t code_from_number(double value);

}  // namespace tavrin::pdf
