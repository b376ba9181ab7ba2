// The advances an embedded TrueType program gives its glyphs: what readers
// place a simple font's glyphs by when the font dictionary lists no widths.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace tavrin::pdf {

struct TrueTypeAdvances {
  // Per code, the advance in thousandths of an em, or nothing where the
  // program does not tell which glyph the code shows.
  std::array<std::optional<float>, 256> widths;
  // The widest advance of any glyph of the program.
  float widest = 0;
};

// `names` are the glyph names of the codes (empty where none); a symbolic
// font maps codes straight through its (3,0) or (1,0) character map.
// Nothing when the program cannot be read.
std::optional<TrueTypeAdvances> truetype_code_widths(std::string_view program,
                                                     std::span<const std::string_view, 256> names,
                                                     bool symbolic);

}  // namespace tavrin::pdf
