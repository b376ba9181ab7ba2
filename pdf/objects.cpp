#include "pdf/objects.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <qpdf/Pipeline.hh>

#include "pdf/font_programs.hpp"
#include "pdf/standard_fonts.hpp"
#include "pdf/truetype_widths.hpp"

namespace tavrin::pdf {

QPDFObjectHandle resolve_object_reference(QPDFObjectHandle object) {
  // qpdf follows references itself and reports a reference to nothing, or a
  // cycle of references, as null.
  if (!object.isInitialized() || object.isNull()) return QPDFObjectHandle::newNull();
  return object;
}

std::optional<float> number_of(QPDFObjectHandle object) {
  // One look-up of the resolved type (uninitialized, or null for a
  // reference to nothing) instead of a test per kind.
  switch (object.getTypeCode()) {
    case ::ot_integer:
      return static_cast<float>(object.getIntValue());
    case ::ot_real:
      return static_cast<float>(object.getNumericValue());
    default:
      return std::nullopt;
  }
}

float array_number_at(QPDFObjectHandle array, int index) {
  array = resolve_object_reference(array);
  if (!array.isArray() || index < 0 || index >= array.getArrayNItems()) return 0.0f;
  return number_of(array.getArrayItem(index)).value_or(0.0f);
}

std::optional<std::vector<QPDFObjectHandle>> array_or_none(QPDFObjectHandle object) {
  if (!object.isInitialized() || !object.isArray()) return std::nullopt;
  return object.getArrayAsVector();
}

namespace {

void collect_within(QPDFObjectHandle object, std::set<QPDFObjGen>& seen,
                    std::vector<QPDFObjGen>& pending);

void visit(QPDFObjectHandle object, std::set<QPDFObjGen>& seen, std::vector<QPDFObjGen>& pending) {
  if (object.isIndirect()) {
    QPDFObjGen id = object.getObjGen();
    if (seen.insert(id).second) pending.push_back(id);
    return;
  }
  collect_within(object, seen, pending);
}

void collect_within(QPDFObjectHandle object, std::set<QPDFObjGen>& seen,
                    std::vector<QPDFObjGen>& pending) {
  if (object.isArray()) {
    for (QPDFObjectHandle item : object.aitems()) visit(item, seen, pending);
  } else if (object.isDictionary() || object.isStream()) {
    QPDFObjectHandle dict = object.isStream() ? object.getDict() : object;
    for (auto& [key, value] : dict.ditems()) visit(value, seen, pending);
  }
}

}  // namespace

void collect_object_references(QPDFObjectHandle object, std::set<QPDFObjGen>& seen,
                               std::vector<QPDFObjGen>& pending) {
  visit(object, seen, pending);
}

std::set<QPDFObjGen> reachable_objects(QPDF& pdf) {
  std::set<QPDFObjGen> seen;
  std::vector<QPDFObjGen> pending;
  QPDFObjectHandle trailer = pdf.getTrailer();
  for (auto& [key, value] : trailer.ditems()) collect_object_references(value, seen, pending);
  while (!pending.empty()) {
    QPDFObjGen id = pending.back();
    pending.pop_back();
    collect_within(pdf.getObject(id), seen, pending);
  }
  return seen;
}

std::string_view kind_name(QPDFObjectHandle object, bool reference_counts) {
  if (reference_counts && object.isIndirect()) return "Reference";
  switch (object.getTypeCode()) {
    case ::ot_boolean:
      return "Boolean";
    case ::ot_integer:
      return "Integer";
    case ::ot_real:
      return "Real";
    case ::ot_name:
      return "Name";
    case ::ot_string:
      return "String";
    case ::ot_array:
      return "Array";
    case ::ot_dictionary:
      return "Dictionary";
    case ::ot_stream:
      return "Stream";
    default:
      return "Null";
  }
}

Error type_error(std::string_view expected, std::string_view found) {
  return Error("object has wrong type; expected type " + std::string(expected) +
               " but found type " + std::string(found));
}

namespace {

QPDFObjectHandle key_of(QPDFObjectHandle dict, const char* key) {
  if (!dict.isDictionary()) return QPDFObjectHandle::newNull();
  return dict.getKey(key);
}

// The "W" array of a descendant font: runs of "c [w1 w2 ...]" and "c1 c2 w".
std::vector<CidWidthRange> read_cid_widths(QPDFObjectHandle w, float default_width) {
  std::vector<CidWidthRange> ranges;
  w = resolve_object_reference(w);
  if (!w.isArray()) return ranges;
  const int n = w.getArrayNItems();
  int i = 0;
  while (i < n) {
    std::optional<float> first = number_of(w.getArrayItem(i));
    if (!first) break;
    std::uint32_t c = code_from_number(*first);
    if (i + 1 == n) break;
    QPDFObjectHandle next = resolve_object_reference(w.getArrayItem(i + 1));
    if (next.isArray()) {
      for (QPDFObjectHandle item : next.aitems()) {
        if (std::optional<float> width = number_of(item)) ranges.push_back({c, c, *width});
        ++c;  // wraps at 2^32
      }
      i += 2;
    } else {
      std::optional<float> last = number_of(next);
      std::uint32_t last_code = last ? code_from_number(*last) : c;
      std::optional<float> width;
      if (i + 2 < n) width = number_of(w.getArrayItem(i + 2));
      ranges.push_back({c, last_code, width.value_or(default_width)});
      i += 3;
    }
  }
  return ranges;
}

bool finite_all(std::initializer_list<float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Where unplaced text of the font may lie across its line, per unit of font
// size: the font's box where its descriptor gives one, else a generous line.
void read_line_height(QPDFObjectHandle descriptor, FontMetrics& m) {
  m.box_bottom = -0.5f;
  m.box_top = 1.2f;
  QPDFObjectHandle bbox = resolve_object_reference(key_of(descriptor, "/FontBBox"));
  if (!bbox.isArray() || bbox.getArrayNItems() != 4) return;
  std::optional<float> y0 = number_of(bbox.getArrayItem(1)), y1 = number_of(bbox.getArrayItem(3));
  if (!y0 || !y1 || !finite_all({*y0, *y1}) || !(*y0 < *y1)) return;
  m.box_bottom = std::clamp(*y0 / 1000.0f, -2.0f, 0.0f);
  m.box_top = std::clamp(*y1 / 1000.0f, 0.5f, 3.0f);
}

// A Type3 font draws its glyphs in its own space: widths and the glyph box
// come through FontMatrix and FontBBox; without usable ones the glyphs cannot
// be placed one by one.
void read_type3_geometry(QPDFObjectHandle font, FontMetrics& m, bool has_missing_width) {
  QPDFObjectHandle matrix = resolve_object_reference(key_of(font, "/FontMatrix"));
  QPDFObjectHandle bbox = resolve_object_reference(key_of(font, "/FontBBox"));
  m.measurable = false;
  read_line_height(QPDFObjectHandle::newNull(), m);
  if (!matrix.isArray() || matrix.getArrayNItems() != 6) return;
  std::optional<float> fm[6], bb[4];
  for (int i = 0; i < 6; ++i) fm[i] = number_of(matrix.getArrayItem(i));
  if (!std::all_of(std::begin(fm), std::end(fm), [](auto& v) { return v.has_value(); })) return;
  const float a = *fm[0], b = *fm[1], c = *fm[2], d = *fm[3], e = *fm[4], f = *fm[5];
  if (!finite_all({a, b, c, d, e, f})) return;
  if (bbox.isArray() && bbox.getArrayNItems() == 4)
    for (int i = 0; i < 4; ++i) bb[i] = number_of(bbox.getArrayItem(i));
  // A box of no area (all zero, as producers write one they did not work
  // out) tells nothing of where the glyphs lie.
  const bool box_known =
      std::all_of(std::begin(bb), std::end(bb), [](auto& v) { return v.has_value(); }) &&
      finite_all({*bb[0], *bb[1], *bb[2], *bb[3]}) && *bb[0] != *bb[2] && *bb[1] != *bb[3];
  const bool upright = b == 0 && c == 0 && a > 0 && d != 0;
  if (upright && box_known && !m.widths.empty()) {
    for (float& w : m.widths) w = w * a * 1000.0f;
    m.default_width = has_missing_width ? m.default_width * a * 1000.0f : 0.0f;
    const float x0 = a * *bb[0] + e, x1 = a * *bb[2] + e;
    const float y0 = d * *bb[1] + f, y1 = d * *bb[3] + f;
    m.box_left = std::min(x0, x1);
    m.box_right = std::max(x0, x1);
    m.box_bottom = std::min(y0, y1);
    m.box_top = std::max(y0, y1);
    m.measurable = true;
    return;
  }
  // Others are bounded by where the font's advances and box may put their
  // text, in the font's own scale.
  const float scale = std::max(std::fabs(a), std::fabs(b)) * 1000.0f;
  float widest = std::fabs(m.default_width *= scale);
  for (float& w : m.widths) {
    w *= scale;
    if (std::isfinite(w)) widest = std::max(widest, std::fabs(w));
  }
  if (box_known) {
    const float xs[2] = {*bb[0], *bb[2]}, ys[2] = {*bb[1], *bb[3]};
    m.box_left = m.box_bottom = INFINITY;
    m.box_right = m.box_top = -INFINITY;
    for (float x : xs)
      for (float y : ys) {
        m.box_left = std::min(m.box_left, a * x + c * y + e);
        m.box_right = std::max(m.box_right, a * x + c * y + e);
        m.box_bottom = std::min(m.box_bottom, b * x + d * y + f);
        m.box_top = std::max(m.box_top, b * x + d * y + f);
      }
    return;
  }
  // Without a box, glyphs as tall as a generous line of the font's widest
  // advance, any way round where its space is turned.
  const float em = std::max(1.0f, widest / 1000.0f);
  if (upright) {
    m.box_bottom = -0.5f * em;
    m.box_top = 1.2f * em;
  } else {
    m.box_left = m.box_bottom = -1.2f * em;
    m.box_right = m.box_top = 1.2f * em;
  }
}

// The glyph names of a simple font's codes: `base` (where the dictionary
// names no base encoding), then the dictionary's encoding and differences.
// The names of differences live in `storage`.
std::array<std::string_view, 256> code_glyph_names(QPDFObjectHandle font, const CodeGlyphs* base,
                                                   std::vector<std::string>& storage) {
  auto named = [](QPDFObjectHandle name) -> const CodeGlyphs* {
    name = resolve_object_reference(name);
    return name.isName() ? find_named_encoding(std::string_view(name.getName()).substr(1))
                         : nullptr;
  };
  std::array<std::string_view, 256> names{};
  const CodeGlyphs* table = nullptr;
  std::vector<std::pair<std::uint8_t, std::size_t>> at;
  QPDFObjectHandle encoding = resolve_object_reference(key_of(font, "/Encoding"));
  if (encoding.isDictionary()) {
    table = named(encoding.getKey("/BaseEncoding"));
    QPDFObjectHandle list = resolve_object_reference(encoding.getKey("/Differences"));
    if (list.isArray()) {
      // Each number sets the code of the names after it.
      std::int64_t code = -1;
      for (QPDFObjectHandle item : list.aitems()) {
        item = resolve_object_reference(item);
        if (std::optional<float> n = number_of(item)) {
          code = *n >= 0 && *n < 256 ? static_cast<std::int64_t>(*n) : -1;
        } else if (item.isName()) {
          if (code < 0 || code > 255) continue;
          at.emplace_back(static_cast<std::uint8_t>(code++), storage.size());
          storage.push_back(item.getName().substr(1));
        }
      }
    }
  } else {
    table = named(encoding);
  }
  if (!table) table = base;
  if (table) std::copy(table->begin(), table->end(), names.begin());
  for (auto& [c, index] : at) names[c] = storage[index];
  return names;
}

// A simple font without widths that names one of the standard fonts (or an
// alias readers take for one): readers place its glyphs by that font's own
// metrics, through the encoding the dictionary gives (the font's own one
// where it gives none). A code naming no glyph of it gets the default,
// with that much doubt.
bool read_standard_widths(QPDFObjectHandle font, FontMetrics& m) {
  QPDFObjectHandle base = resolve_object_reference(key_of(font, "/BaseFont"));
  if (!base.isName()) return false;
  const StandardFont* standard = standard_font_for(std::string_view(base.getName()).substr(1));
  if (!standard) return false;
  std::vector<std::string> storage;
  const std::array<std::string_view, 256> names =
      code_glyph_names(font, &standard->builtin, storage);
  m.first_char = 0;
  m.widths.assign(256, 0);
  m.doubts.assign(256, 0);
  for (std::size_t code = 0; code < 256; ++code) {
    const float w = names[code].empty() ? 0 : standard_glyph_width(*standard, names[code]);
    if (w > 0) {
      m.widths[code] = w;
    } else {
      m.widths[code] = m.default_width;
      m.doubts[code] = std::fabs(m.default_width);
    }
  }
  return true;
}

// Collects a font program's decoded bytes, up to a cap: a program that
// inflates past it is not read, as a page's content bigger than the memory
// is not.
class FontProgramSink final : public Pipeline {
 public:
  static constexpr std::size_t kCap = std::size_t{32} << 20;
  struct Full {};
  explicit FontProgramSink(std::string& out) : Pipeline("font program", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override {
    if (len > kCap - out_.size()) throw Full{};
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}

 private:
  std::string& out_;
};

bool decoded_font_program(QPDFObjectHandle program, std::string& out) {
  FontProgramSink sink(out);
  try {
    bool attempted = false;
    program.pipeStreamData(&sink, &attempted, 0, qpdf_dl_generalized, true, false);
    return attempted;
  } catch (...) {
    return false;
  }
}

// A TrueType font without widths whose program is embedded: readers place
// its glyphs by the program's advances. Codes whose glyph the program does
// not tell (or tells through a character map the pass does not read) get
// the default, doubted by the program's widest advance.
bool read_embedded_widths(QPDFObjectHandle font, QPDFObjectHandle descriptor, FontMetrics& m) {
  QPDFObjectHandle program = resolve_object_reference(key_of(descriptor, "/FontFile2"));
  if (!program.isStream()) return false;
  std::string data;
  if (!decoded_font_program(program, data)) return false;
  std::optional<float> flags = number_of(key_of(descriptor, "/Flags"));
  const bool symbolic =
      flags && std::fabs(*flags) < 2147483648.0f && (static_cast<std::int64_t>(*flags) & 4) != 0;
  std::vector<std::string> storage;
  const std::array<std::string_view, 256> names =
      code_glyph_names(font, find_named_encoding("StandardEncoding"), storage);
  std::optional<TrueTypeAdvances> advances = truetype_code_widths(data, names, symbolic);
  if (!advances) return false;
  m.first_char = 0;
  m.widths.assign(256, 0);
  m.doubts.assign(256, 0);
  for (std::size_t code = 0; code < 256; ++code) {
    if (const std::optional<float>& w = advances->widths[code]) {
      m.widths[code] = *w;
    } else {
      m.widths[code] = m.default_width;
      m.doubts[code] = std::max(advances->widest, std::fabs(m.default_width));
    }
  }
  return true;
}

bool is_name(QPDFObjectHandle object, const char* name) {
  object = resolve_object_reference(object);
  return object.isName() && object.getName() == name;
}

// An integer object as poppler takes one: a real is none, and so is a value
// outside 32 bits.
std::optional<std::int64_t> integer_of(QPDFObjectHandle object) {
  object = resolve_object_reference(object);
  if (object.getTypeCode() != ::ot_integer) return std::nullopt;
  const long long value = object.getIntValue();
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return value;
}

// What an embedded program's first bytes say it is, as poppler tells them
// apart (its kind then counts, not the key it is under).
enum class ProgramKind { Type1, Compact, Other, Unknown };

ProgramKind program_kind(std::string_view data) {
  const auto type1_at = [&data](std::size_t at) {
    return data.size() > at && (data.substr(at).starts_with("%!PS-AdobeFont-1") ||
                                data.substr(at).starts_with("%!FontType1"));
  };
  if (type1_at(0)) return ProgramKind::Type1;
  if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x80 && data[1] == 1)
    return type1_at(6) ? ProgramKind::Type1 : ProgramKind::Unknown;
  if (data.starts_with(std::string_view("\0\1\0\0", 4)) || data.starts_with("true") ||
      data.starts_with("ttcf") || data.starts_with("OTTO"))
    return ProgramKind::Other;
  for (std::size_t at : {0, 1})
    if (data.size() > at + 1 && data[at] == 1 && data[at + 1] == 0) return ProgramKind::Compact;
  return ProgramKind::Unknown;
}

// The glyph names an embedded Type 1 or compact program gives the codes, as
// poppler reads them where the font names no base encoding: the program's
// own encoding (StandardEncoding where a Type 1 program names none, and in
// the gaps of a compact one's). Nothing where the program cannot be read as
// poppler reads it.
// Apart from its caller, whose frame is on the road of every font: its
// tables take room only where a program is read.
[[gnu::noinline]] std::optional<std::vector<std::string>> program_glyph_names(
    QPDFObjectHandle descriptor) {
  QPDFObjectHandle file = descriptor.getKey("/FontFile");
  const bool under_type1_key = file.isIndirect();
  if (!under_type1_key) file = descriptor.getKey("/FontFile3");
  file = resolve_object_reference(file);
  std::string data;
  if (!file.isStream() || !decoded_font_program(file, data)) return std::nullopt;
  ProgramKind kind = program_kind(data);
  if (kind == ProgramKind::Unknown) {
    if (under_type1_key)
      kind = ProgramKind::Type1;
    else if (is_name(file.getDict().getKey("/Subtype"), "/Type1C"))
      kind = ProgramKind::Compact;
  }
  ProgramEncoding encoding;
  if (kind == ProgramKind::Type1) encoding = type1_program_encoding(data);
  if (kind == ProgramKind::Compact) encoding = cff_program_encoding(data);
  if (encoding.kind == ProgramEncoding::Kind::Unread) return std::nullopt;
  const CodeGlyphs& standard = *find_named_encoding("StandardEncoding");
  std::vector<std::string> names(256);
  for (std::size_t code = 0; code < 256; ++code) {
    if (encoding.kind == ProgramEncoding::Kind::Names && encoding.named[code])
      names[code] = std::move(encoding.names[code]);
    else if (encoding.kind == ProgramEncoding::Kind::Standard || kind == ProgramKind::Compact)
      names[code] = standard[code];
  }
  return names;
}

// The advances poppler gives a simple font's codes, by its own reading: the
// listed widths from /FirstChar up to /LastChar (codes beyond them, and
// entries that are no number, take /MissingWidth, 0 without one); without
// widths, the standard font that its table of aliases gives for the name,
// or else the descriptor's flags (serif where it gives none), through the
// font's encoding: its base encoding, or the standard font's own for one
// named and not embedded, an embedded Type 1 or compact program's own,
// WinAnsi for TrueType and StandardEncoding for others, with the
// differences from code 0 on. Nothing, with `unread` set, where the
// encoding would come from a program that cannot be read as poppler reads
// it. The pass's tables of the standard fonts hold every glyph poppler's do.
std::optional<std::array<float, 256>> poppler_code_widths(QPDFObjectHandle font,
                                                          QPDFObjectHandle descriptor,
                                                          bool& unread) {
  std::array<float, 256> widths;
  const float missing = number_of(key_of(descriptor, "/MissingWidth")).value_or(0.0f);
  widths.fill(missing);
  QPDFObjectHandle listed = resolve_object_reference(font.getKey("/Widths"));
  if (listed.isArray()) {
    std::int64_t first = integer_of(font.getKey("/FirstChar")).value_or(0);
    std::int64_t last = integer_of(font.getKey("/LastChar")).value_or(255);
    if (first < 0 || first > 255) first = 0;
    if (last < 0 || last > 255) last = 255;
    last = std::min<std::int64_t>(last, first + listed.getArrayNItems() - 1);
    for (std::int64_t code = first; code <= last; ++code)
      if (std::optional<float> w = number_of(listed.getArrayItem(static_cast<int>(code - first))))
        widths[static_cast<std::size_t>(code)] = *w;
    return widths;
  }

  QPDFObjectHandle base = resolve_object_reference(font.getKey("/BaseFont"));
  const StandardFont* named =
      base.isName() ? aliased_standard_font(std::string_view(base.getName()).substr(1)) : nullptr;
  const auto program = [&descriptor](const char* key) {
    return descriptor.isDictionary() && descriptor.getKey(key).isIndirect();
  };
  const bool truetype_program = program("/FontFile2");
  const bool other_program = program("/FontFile") || program("/FontFile3");
  const bool embedded = truetype_program || other_program;
  const bool truetype =
      truetype_program || (!other_program && is_name(font.getKey("/Subtype"), "/TrueType"));

  QPDFObjectHandle encoding = resolve_object_reference(font.getKey("/Encoding"));
  QPDFObjectHandle base_name = encoding.isDictionary()
                                   ? resolve_object_reference(encoding.getKey("/BaseEncoding"))
                                   : encoding;
  const CodeGlyphs* table = nullptr;
  for (const char* known : {"/MacRomanEncoding", "/MacExpertEncoding", "/WinAnsiEncoding"})
    if (is_name(base_name, known)) table = find_named_encoding(known + 1);
  std::optional<std::vector<std::string>> program_names;
  if (!table) {
    if (named && !embedded) {
      table = &named->builtin;
    } else if (other_program && !(truetype_program && !program("/FontFile"))) {
      program_names = program_glyph_names(descriptor);
      if (!program_names) {
        unread = true;
        return std::nullopt;
      }
    } else {
      table = find_named_encoding(truetype ? "WinAnsiEncoding" : "StandardEncoding");
    }
  }
  std::array<std::string_view, 256> names;
  if (table)
    std::copy(table->begin(), table->end(), names.begin());
  else
    std::copy(program_names->begin(), program_names->end(), names.begin());
  // Poppler's MacRomanEncoding also holds the Mac's mathematical signs.
  if (table == find_named_encoding("MacRomanEncoding")) {
    static constexpr std::pair<std::uint8_t, std::string_view> kMacSigns[] = {
        {0xAD, "notequal"},    {0xB0, "infinity"},  {0xB2, "lessequal"}, {0xB3, "greaterequal"},
        {0xB6, "partialdiff"}, {0xB7, "summation"}, {0xB8, "product"},   {0xB9, "pi"},
        {0xBA, "integral"},    {0xBD, "Omega"},     {0xC3, "radical"},   {0xC5, "approxequal"},
        {0xC6, "Delta"},       {0xD7, "lozenge"},   {0xF0, "apple"}};
    for (const auto& [code, name] : kMacSigns) names[code] = name;
  }
  std::array<std::string, 256> renamed;
  QPDFObjectHandle differences = encoding.isDictionary()
                                     ? resolve_object_reference(encoding.getKey("/Differences"))
                                     : QPDFObjectHandle::newNull();
  if (differences.isArray()) {
    std::int64_t code = 0;
    for (QPDFObjectHandle item : differences.aitems()) {
      item = resolve_object_reference(item);
      if (std::optional<std::int64_t> n = integer_of(item)) {
        code = *n;
      } else if (item.isName()) {
        if (code >= 0 && code < 256) {
          const std::size_t at = static_cast<std::size_t>(code);
          renamed[at] = item.getName().substr(1);
          names[at] = renamed[at];
        }
        ++code;
      }
    }
  }

  const StandardFont* standard = named;
  if (!standard) {
    const std::int64_t flags =
        integer_of(key_of(descriptor, "/Flags")).value_or(std::int64_t{1} << 1);
    standard = &standard_font_by_flags((flags & 1) != 0, (flags & 2) != 0, (flags & (1 << 18)) != 0,
                                       (flags & (1 << 6)) != 0);
  }
  if (const float space = standard_glyph_width(*standard, "space"); space > 0) widths[32] = space;
  for (std::size_t code = 0; code < 256; ++code) {
    if (names[code].empty()) continue;
    if (const float w = standard_glyph_width(*standard, names[code]); w > 0) widths[code] = w;
    // Poppler's own table of Courier has this one wider than Adobe's.
    if (standard->name == "Courier" && names[code] == "plusminus") widths[code] = 603;
  }
  return widths;
}

// The two-byte character maps every reader holds: Identity and the UCS-2
// ones of the CJK collections. Others may mix code lengths.
bool two_byte_cmap(std::string_view name, bool& vertical) {
  vertical = name.ends_with("-V");
  if (!vertical && !name.ends_with("-H")) return false;
  const std::string_view stem = name.substr(0, name.size() - 2);
  if (stem == "/Identity") return true;
  for (std::string_view c :
       {"/UniGB-UCS2", "/UniCNS-UCS2", "/UniJIS-UCS2", "/UniJIS-UCS2-HW", "/UniKS-UCS2"})
    if (stem == c) return true;
  return false;
}

FontMetrics read_placement(QPDFObjectHandle font) {
  FontMetrics m;
  if (!font.isDictionary()) {
    m.measurable = false;
    read_line_height(QPDFObjectHandle::newNull(), m);
    return m;
  }
  // Subtype is read as it stands: a reference there does not count as a name.
  QPDFObjectHandle subtype = font.getKey("/Subtype");
  std::string kind;
  if (!subtype.isIndirect() && subtype.isName()) kind = subtype.getName();

  if (kind == "/Type0") {
    m.first_char = 0;
    m.default_width = 1000;
    QPDFObjectHandle encoding = resolve_object_reference(font.getKey("/Encoding"));
    // The predefined two-byte maps: codes are CIDs under Identity, and under
    // the others any CID takes /DW where the font lists no /W. Other maps
    // may mix code lengths; vertical text is bounded along its column.
    bool vertical = false;
    const bool two_byte = encoding.isName() && two_byte_cmap(encoding.getName(), vertical);
    // Under another map a code may be one byte: unplaced text is then
    // bounded by a glyph a byte.
    m.two_byte = two_byte;
    QPDFObjectHandle descendants = resolve_object_reference(font.getKey("/DescendantFonts"));
    QPDFObjectHandle descendant;
    if (descendants.isArray() && descendants.getArrayNItems() >= 1)
      descendant = resolve_object_reference(descendants.getArrayItem(0));
    if (!descendant.isInitialized() || !descendant.isDictionary()) {
      m.measurable = false;
      read_line_height(QPDFObjectHandle::newNull(), m);
      return m;
    }
    m.default_width = number_of(descendant.getKey("/DW")).value_or(1000.0f);
    m.cid_ranges = read_cid_widths(descendant.getKey("/W"), m.default_width);
    const bool identity = encoding.isName() && encoding.getName().starts_with("/Identity-");
    m.measurable = two_byte && !vertical && (identity || m.cid_ranges.empty());
    m.vertical = two_byte && vertical;
    // Without /W2 every glyph advances down by /DW2's second number.
    QPDFObjectHandle dw2 = resolve_object_reference(descendant.getKey("/DW2"));
    if (m.vertical && resolve_object_reference(descendant.getKey("/W2")).isNull()) {
      const std::optional<float> down = dw2.isArray() && dw2.getArrayNItems() == 2
                                            ? number_of(dw2.getArrayItem(1))
                                        : dw2.isNull() ? std::optional<float>(-1000.0f)
                                                       : std::nullopt;
      if (down && std::isfinite(*down)) m.vertical_advance = std::fabs(*down);
    }
    if (!m.measurable)
      read_line_height(resolve_object_reference(descendant.getKey("/FontDescriptor")), m);
    return m;
  }

  std::optional<float> first = number_of(font.getKey("/FirstChar"));
  m.first_char = first ? code_from_number(*first) : 0;
  QPDFObjectHandle widths = resolve_object_reference(font.getKey("/Widths"));
  bool has_widths = false;
  if (widths.isArray()) {
    m.widths.reserve(static_cast<std::size_t>(widths.getArrayNItems()));
    has_widths = widths.getArrayNItems() > 0;
  }
  QPDFObjectHandle descriptor = resolve_object_reference(font.getKey("/FontDescriptor"));
  std::optional<float> missing;
  if (descriptor.isDictionary()) missing = number_of(descriptor.getKey("/MissingWidth"));
  // As readers do: codes outside the listed range, and entries that are no
  // number, take /MissingWidth, 0 when absent.
  m.default_width = missing.value_or(has_widths ? 0.0f : 600.0f);
  if (has_widths)
    for (QPDFObjectHandle item : widths.aitems())
      m.widths.push_back(number_of(item).value_or(m.default_width));

  if (kind == "/Type3") {
    read_type3_geometry(font, m, missing.has_value());
    return m;
  }
  // Without widths, an embedded program's advances, or a standard font's.
  m.measurable =
      has_widths || read_embedded_widths(font, descriptor, m) || read_standard_widths(font, m);
  if (!m.measurable) {
    read_line_height(descriptor, m);
    return m;
  }
  bool unread = false;
  if (std::optional<std::array<float, 256>> other = poppler_code_widths(font, descriptor, unread)) {
    bool same = true;
    for (std::uint32_t code = 0; code < 256 && same; ++code) {
      const float w = glyph_width(m, code);
      same = std::memcmp(&w, &(*other)[code], sizeof w) == 0;
    }
    if (!same) m.other_widths.assign(other->begin(), other->end());
  } else if (unread) {
    // Where poppler puts its glyphs is not known: the text is bounded as
    // unplaced text is.
    m.measurable = false;
    read_line_height(descriptor, m);
  }
  return m;
}

}  // namespace

FontMetrics read_font_metrics(QPDFObjectHandle font) {
  FontMetrics m = read_placement(font);
  if (font.isDictionary()) {
    QPDFObjectHandle base = resolve_object_reference(font.getKey("/BaseFont"));
    if (base.isName()) m.base_font = base.getName().substr(1);
  }
  return m;
}

FontTable read_font_table(QPDFObjectHandle font_resources, FontCache* cache) {
  FontTable table;
  font_resources = resolve_object_reference(font_resources);
  if (!font_resources.isDictionary()) return table;
  for (auto& [key, value] : font_resources.ditems()) {
    std::string name = key.starts_with('/') ? key.substr(1) : key;
    if (cache && value.isIndirect()) {
      auto [it, added] = cache->try_emplace(value.getObjGen());
      if (added) it->second = read_font_metrics(resolve_object_reference(value));
      table.insert_or_assign(std::move(name), it->second);
      continue;
    }
    table.insert_or_assign(std::move(name), read_font_metrics(resolve_object_reference(value)));
  }
  return table;
}

MaskRect page_media_box(QPDFObjectHandle page) {
  const MaskRect fallback{0, 0, 595, 842};
  QPDFObjectHandle node = page;
  for (int i = 0; i < 32; ++i) {
    if (!node.isInitialized() || !node.isDictionary()) return fallback;
    // getKey gives null for a missing key, as hasKey tells.
    if (QPDFObjectHandle box = node.getKey("/MediaBox"); !box.isNull()) {
      if (box.isArray()) {
        // Exactly four numbers; by index, which costs less than qpdf's
        // item iterator.
        float numbers[4];
        int count = 0;
        const int items = box.getArrayNItems();
        for (int k = 0; k < items; ++k) {
          std::optional<float> v = number_of(box.getArrayItem(k));
          if (!v) continue;
          if (count == 4) return fallback;
          numbers[count++] = *v;
        }
        if (count != 4) return fallback;
        return {numbers[0], numbers[1], numbers[2] - numbers[0], numbers[3] - numbers[1]};
      }
    }
    QPDFObjectHandle parent = node.getKey("/Parent");
    if (!parent.isIndirect()) return fallback;
    node = parent;
  }
  return fallback;
}

}  // namespace tavrin::pdf
