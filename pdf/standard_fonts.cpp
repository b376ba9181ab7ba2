#include "pdf/standard_fonts.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace tavrin::pdf {

const StandardFont* find_standard_font(std::string_view name) {
  std::span<const StandardFont> fonts = standard_fonts();
  auto it = std::lower_bound(fonts.begin(), fonts.end(), name,
                             [](const StandardFont& f, std::string_view n) { return f.name < n; });
  return it != fonts.end() && it->name == name ? &*it : nullptr;
}

namespace {

bool font_name_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

char font_name_lower(char c) {
  return font_name_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string font_name_folded(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out += font_name_lower(c);
  return out;
}

}  // namespace

const StandardFont* standard_font_for(std::string_view name) {
  if (const StandardFont* exact = find_standard_font(name)) return exact;
  // A subset's name: six capitals and a plus before the font's own.
  if (name.size() > 7 && name[6] == '+' &&
      std::all_of(name.begin(), name.begin() + 6, font_name_upper)) {
    name.remove_prefix(7);
    if (const StandardFont* exact = find_standard_font(name)) return exact;
  }
  const std::size_t cut = name.find_first_of(",-");
  const std::string family = font_name_folded(name.substr(0, cut));
  std::string style =
      cut == std::string_view::npos ? std::string() : font_name_folded(name.substr(cut + 1));
  // The PostScript names' suffixes of the same faces.
  for (std::string_view tail : {"psmt", "mt", "ps"})
    if (style.ends_with(tail)) {
      style.resize(style.size() - tail.size());
      break;
    }
  struct Family {
    std::string_view names[5];
    std::string_view faces[4];  // regular, bold, italic, bold italic
  };
  static constexpr Family kFamilies[] = {
      {{"helvetica", "arial", "arialmt"},
       {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique"}},
      {{"times", "timesroman", "timesnewroman", "timesnewromanps", "timesnewromanpsmt"},
       {"Times-Roman", "Times-Bold", "Times-Italic", "Times-BoldItalic"}},
      {{"courier", "couriernew", "couriernewps", "couriernewpsmt"},
       {"Courier", "Courier-Bold", "Courier-Oblique", "Courier-BoldOblique"}},
      {{"symbol", "symbolmt"}, {"Symbol", "", "", ""}},
      {{"zapfdingbats"}, {"ZapfDingbats", "", "", ""}},
  };
  int face = -1;
  if (style.empty() || style == "regular" || style == "roman" || style == "normal" ||
      style == "book")
    face = 0;
  else if (style == "bold")
    face = 1;
  else if (style == "italic" || style == "oblique")
    face = 2;
  else if (style == "bolditalic" || style == "boldoblique")
    face = 3;
  if (face < 0) return nullptr;
  for (const Family& f : kFamilies)
    for (std::string_view n : f.names)
      if (!n.empty() && n == family)
        return f.faces[face].empty() ? nullptr : find_standard_font(f.faces[face]);
  return nullptr;
}

const StandardFont* aliased_standard_font(std::string_view base_font) {
  std::string name;
  for (char c : base_font)
    if (c != ' ') name += c;
  // Sorted byte by byte.
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"Arial", "Helvetica"},
      {"Arial,Bold", "Helvetica-Bold"},
      {"Arial,BoldItalic", "Helvetica-BoldOblique"},
      {"Arial,Italic", "Helvetica-Oblique"},
      {"Arial-Bold", "Helvetica-Bold"},
      {"Arial-BoldItalic", "Helvetica-BoldOblique"},
      {"Arial-BoldItalicMT", "Helvetica-BoldOblique"},
      {"Arial-BoldMT", "Helvetica-Bold"},
      {"Arial-Italic", "Helvetica-Oblique"},
      {"Arial-ItalicMT", "Helvetica-Oblique"},
      {"ArialMT", "Helvetica"},
      {"Courier", "Courier"},
      {"Courier,Bold", "Courier-Bold"},
      {"Courier,BoldItalic", "Courier-BoldOblique"},
      {"Courier,Italic", "Courier-Oblique"},
      {"Courier-Bold", "Courier-Bold"},
      {"Courier-BoldOblique", "Courier-BoldOblique"},
      {"Courier-Oblique", "Courier-Oblique"},
      {"CourierNew", "Courier"},
      {"CourierNew,Bold", "Courier-Bold"},
      {"CourierNew,BoldItalic", "Courier-BoldOblique"},
      {"CourierNew,Italic", "Courier-Oblique"},
      {"CourierNew-Bold", "Courier-Bold"},
      {"CourierNew-BoldItalic", "Courier-BoldOblique"},
      {"CourierNew-Italic", "Courier-Oblique"},
      {"CourierNewPS-BoldItalicMT", "Courier-BoldOblique"},
      {"CourierNewPS-BoldMT", "Courier-Bold"},
      {"CourierNewPS-ItalicMT", "Courier-Oblique"},
      {"CourierNewPSMT", "Courier"},
      {"Helvetica", "Helvetica"},
      {"Helvetica,Bold", "Helvetica-Bold"},
      {"Helvetica,BoldItalic", "Helvetica-BoldOblique"},
      {"Helvetica,Italic", "Helvetica-Oblique"},
      {"Helvetica-Bold", "Helvetica-Bold"},
      {"Helvetica-BoldItalic", "Helvetica-BoldOblique"},
      {"Helvetica-BoldOblique", "Helvetica-BoldOblique"},
      {"Helvetica-Italic", "Helvetica-Oblique"},
      {"Helvetica-Oblique", "Helvetica-Oblique"},
      {"Symbol", "Symbol"},
      {"Symbol,Bold", "Symbol"},
      {"Symbol,BoldItalic", "Symbol"},
      {"Symbol,Italic", "Symbol"},
      {"SymbolMT", "Symbol"},
      {"SymbolMT,Bold", "Symbol"},
      {"SymbolMT,BoldItalic", "Symbol"},
      {"SymbolMT,Italic", "Symbol"},
      {"Times-Bold", "Times-Bold"},
      {"Times-BoldItalic", "Times-BoldItalic"},
      {"Times-Italic", "Times-Italic"},
      {"Times-Roman", "Times-Roman"},
      {"TimesNewRoman", "Times-Roman"},
      {"TimesNewRoman,Bold", "Times-Bold"},
      {"TimesNewRoman,BoldItalic", "Times-BoldItalic"},
      {"TimesNewRoman,Italic", "Times-Italic"},
      {"TimesNewRoman-Bold", "Times-Bold"},
      {"TimesNewRoman-BoldItalic", "Times-BoldItalic"},
      {"TimesNewRoman-Italic", "Times-Italic"},
      {"TimesNewRomanPS", "Times-Roman"},
      {"TimesNewRomanPS-Bold", "Times-Bold"},
      {"TimesNewRomanPS-BoldItalic", "Times-BoldItalic"},
      {"TimesNewRomanPS-BoldItalicMT", "Times-BoldItalic"},
      {"TimesNewRomanPS-BoldMT", "Times-Bold"},
      {"TimesNewRomanPS-Italic", "Times-Italic"},
      {"TimesNewRomanPS-ItalicMT", "Times-Italic"},
      {"TimesNewRomanPSMT", "Times-Roman"},
      {"TimesNewRomanPSMT,Bold", "Times-Bold"},
      {"TimesNewRomanPSMT,BoldItalic", "Times-BoldItalic"},
      {"TimesNewRomanPSMT,Italic", "Times-Italic"},
      {"ZapfDingbats", "ZapfDingbats"},
  };
  const auto* it = std::lower_bound(
      std::begin(kAliases), std::end(kAliases), name,
      [](const auto& entry, const std::string& n) { return entry.first < std::string_view(n); });
  if (it == std::end(kAliases) || it->first != name) return nullptr;
  return find_standard_font(it->second);
}

const StandardFont& standard_font_by_flags(bool fixed_pitch, bool serif, bool bold, bool italic) {
  static constexpr std::string_view kFaces[3][4] = {
      {"Courier", "Courier-Oblique", "Courier-Bold", "Courier-BoldOblique"},
      {"Times-Roman", "Times-Italic", "Times-Bold", "Times-BoldItalic"},
      {"Helvetica", "Helvetica-Oblique", "Helvetica-Bold", "Helvetica-BoldOblique"},
  };
  const int family = fixed_pitch ? 0 : serif ? 1 : 2;
  return *find_standard_font(kFaces[family][(bold ? 2 : 0) + (italic ? 1 : 0)]);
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

}  // namespace tavrin::pdf
