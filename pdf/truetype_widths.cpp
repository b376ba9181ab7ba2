#include "pdf/truetype_widths.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace tavrin::pdf {

namespace {

struct TrueTypeReader {
  std::string_view data;
  bool ok = true;

  std::uint32_t u16(std::size_t at) {
    if (at + 2 > data.size() || at + 2 < at) {
      ok = false;
      return 0;
    }
    return static_cast<unsigned char>(data[at]) << 8 | static_cast<unsigned char>(data[at + 1]);
  }
  std::uint32_t u32(std::size_t at) { return u16(at) << 16 | u16(at + 2); }
  std::int32_t s16(std::size_t at) { return static_cast<std::int16_t>(u16(at)); }
};

struct TrueTypeTable {
  std::size_t offset = 0, length = 0;
  bool found = false;
};

TrueTypeTable truetype_table(TrueTypeReader& r, std::string_view tag) {
  const std::uint32_t count = r.u16(4);
  for (std::uint32_t i = 0; i < count && r.ok; ++i) {
    const std::size_t entry = 12 + 16 * static_cast<std::size_t>(i);
    if (entry + 16 > r.data.size()) break;
    if (r.data.substr(entry, 4) != tag) continue;
    const std::size_t offset = r.u32(entry + 8), length = r.u32(entry + 12);
    if (offset > r.data.size() || length > r.data.size() - offset) return {};
    return {offset, length, true};
  }
  return {};
}

// A glyph index from one character map subtable of format 0, 4, 6 or 12; 0
// (the missing glyph) where it maps nothing, and nothing for a subtable of
// another format, which the pass does not read.
std::optional<std::uint32_t> truetype_cmap_glyph(TrueTypeReader& r, std::size_t sub,
                                                 std::uint32_t c) {
  switch (r.u16(sub)) {
    case 0:
      return c < 256
                 ? static_cast<unsigned char>(sub + 6 + c < r.data.size() ? r.data[sub + 6 + c] : 0)
                 : 0;
    case 4: {
      const std::uint32_t segs = r.u16(sub + 6) / 2;
      const std::size_t ends = sub + 14, starts = ends + 2 * segs + 2, deltas = starts + 2 * segs,
                        ranges = deltas + 2 * segs;
      for (std::uint32_t i = 0; i < segs && r.ok; ++i) {
        if (r.u16(ends + 2 * i) < c) continue;
        const std::uint32_t start = r.u16(starts + 2 * i);
        if (c < start) return 0;
        const std::uint32_t delta = r.u16(deltas + 2 * i), range = r.u16(ranges + 2 * i);
        if (range == 0) return (c + delta) & 0xFFFF;
        const std::uint32_t g = r.u16(ranges + 2 * i + range + 2 * (c - start));
        return g == 0 ? 0 : (g + delta) & 0xFFFF;
      }
      return 0;
    }
    case 6: {
      const std::uint32_t first = r.u16(sub + 6), count = r.u16(sub + 8);
      return c >= first && c - first < count ? r.u16(sub + 10 + 2 * (c - first)) : 0;
    }
    case 12: {
      // Groups of a first and last code and the first code's glyph; no more
      // of them than the program holds.
      const std::size_t groups = std::min<std::size_t>(
          r.u32(sub + 12), (r.data.size() - std::min(r.data.size(), sub + 16)) / 12);
      for (std::size_t i = 0; i < groups && r.ok; ++i) {
        const std::size_t at = sub + 16 + 12 * i;
        const std::uint32_t first = r.u32(at), last = r.u32(at + 4);
        if (first <= c && c <= last) return r.u32(at + 8) + (c - first);
      }
      return 0;
    }
    default:
      return std::nullopt;
  }
}

// The Unicode value of the glyph names of printable ASCII, and uniXXXX.
std::optional<std::uint32_t> truetype_unicode_of(std::string_view name) {
  static constexpr std::string_view kAscii[95] = {"space",       "exclam",
                                                  "quotedbl",    "numbersign",
                                                  "dollar",      "percent",
                                                  "ampersand",   "quotesingle",
                                                  "parenleft",   "parenright",
                                                  "asterisk",    "plus",
                                                  "comma",       "hyphen",
                                                  "period",      "slash",
                                                  "zero",        "one",
                                                  "two",         "three",
                                                  "four",        "five",
                                                  "six",         "seven",
                                                  "eight",       "nine",
                                                  "colon",       "semicolon",
                                                  "less",        "equal",
                                                  "greater",     "question",
                                                  "at",          "A",
                                                  "B",           "C",
                                                  "D",           "E",
                                                  "F",           "G",
                                                  "H",           "I",
                                                  "J",           "K",
                                                  "L",           "M",
                                                  "N",           "O",
                                                  "P",           "Q",
                                                  "R",           "S",
                                                  "T",           "U",
                                                  "V",           "W",
                                                  "X",           "Y",
                                                  "Z",           "bracketleft",
                                                  "backslash",   "bracketright",
                                                  "asciicircum", "underscore",
                                                  "grave",       "a",
                                                  "b",           "c",
                                                  "d",           "e",
                                                  "f",           "g",
                                                  "h",           "i",
                                                  "j",           "k",
                                                  "l",           "m",
                                                  "n",           "o",
                                                  "p",           "q",
                                                  "r",           "s",
                                                  "t",           "u",
                                                  "v",           "w",
                                                  "x",           "y",
                                                  "z",           "braceleft",
                                                  "bar",         "braceright",
                                                  "asciitilde"};
  for (std::uint32_t i = 0; i < 95; ++i)
    if (kAscii[i] == name) return 32 + i;
  if (name == "quoteright") return 0x2019;
  if (name == "quoteleft") return 0x2018;
  if (name.size() == 7 && name.starts_with("uni")) {
    std::uint32_t value = 0;
    for (char c : name.substr(3)) {
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TrueTypeAdvances> truetype_code_widths(std::string_view program,
                                                     std::span<const std::string_view, 256> names,
                                                     bool symbolic) {
  TrueTypeReader r{program};
  const std::uint32_t version = r.u32(0);
  if (!r.ok || (version != 0x00010000 && version != 0x74727565)) return std::nullopt;
  const TrueTypeTable head = truetype_table(r, "head"), hhea = truetype_table(r, "hhea"),
                      hmtx = truetype_table(r, "hmtx"), cmap = truetype_table(r, "cmap");
  if (!head.found || !hhea.found || !hmtx.found || head.length < 54 || hhea.length < 36)
    return std::nullopt;
  const std::uint32_t units = r.u16(head.offset + 18);
  const std::uint32_t metrics = r.u16(hhea.offset + 34);
  if (!r.ok || units == 0 || metrics == 0 || hmtx.length < 4 * std::size_t{metrics})
    return std::nullopt;
  auto advance = [&](std::uint32_t glyph) {
    // Glyphs past the last metric share its advance.
    const std::uint32_t at = glyph < metrics ? glyph : metrics - 1;
    return static_cast<float>(r.u16(hmtx.offset + 4 * std::size_t{at})) * 1000.0f /
           static_cast<float>(units);
  };

  // The subtables readers look in: (3,1) by Unicode, (3,0) and (1,0) by code.
  std::optional<std::size_t> unicode, windows_symbol, mac_roman;
  if (cmap.found) {
    const std::uint32_t count = r.u16(cmap.offset + 2);
    for (std::uint32_t i = 0; i < count && r.ok; ++i) {
      const std::size_t rec = cmap.offset + 4 + 8 * static_cast<std::size_t>(i);
      const std::uint32_t platform = r.u16(rec), encoding = r.u16(rec + 2);
      const std::size_t sub = cmap.offset + r.u32(rec + 4);
      if (sub >= program.size()) continue;
      if (platform == 3 && encoding == 1) unicode = sub;
      if (platform == 3 && encoding == 0) windows_symbol = sub;
      if (platform == 1 && encoding == 0) mac_roman = sub;
    }
  }
  if (!r.ok) return std::nullopt;

  TrueTypeAdvances out;
  for (std::uint32_t glyph = 0; glyph < metrics && r.ok; ++glyph)
    out.widest = std::max(out.widest, advance(glyph));
  std::array<std::optional<float>, 256>& widths = out.widths;
  for (std::uint32_t code = 0; code < 256; ++code) {
    std::optional<std::uint32_t> glyph;
    if (!cmap.found) {
      // Without a character map codes are glyph indices.
      glyph = code;
    } else if (unicode && !symbolic) {
      if (std::optional<std::uint32_t> u = truetype_unicode_of(names[code]))
        glyph = truetype_cmap_glyph(r, *unicode, *u);
    } else if (windows_symbol) {
      glyph = truetype_cmap_glyph(r, *windows_symbol, 0xF000 + code);
      if (glyph == 0u) glyph = truetype_cmap_glyph(r, *windows_symbol, code);
    } else if (mac_roman && (symbolic || (code >= 32 && code < 127))) {
      glyph = truetype_cmap_glyph(r, *mac_roman, code);
    }
    // Code 0 maps to the missing glyph, whose advance readers use too.
    if (glyph) widths[code] = advance(*glyph);
    if (!r.ok) return std::nullopt;
  }
  return out;
}

}  // namespace tavrin::pdf
