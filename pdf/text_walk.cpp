#include "pdf/text_walk.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

namespace tavrin::pdf {

Matrix operator*(const Matrix& m, const Matrix& n) {
  return Matrix{
      m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
      m.c * n.b + m.d * n.d, m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f,
  };
}

namespace {

// As fmin and fmax (a NaN operand gives the other one), but inlined: these
// run four times per glyph.
inline float min_of(float a, float b) {
  return a != a ? b : (b < a ? b : a);
}
inline float max_of(float a, float b) {
  return a != a ? b : (b > a ? b : a);
}

}  // namespace

Box bounds_of(const Matrix& m, float x0, float y0, float x1, float y1) {
  const float xs[4] = {x0, x1, x0, x1};
  const float ys[4] = {y0, y0, y1, y1};
  Box box{NAN, NAN, NAN, NAN};
  for (int i = 0; i < 4; ++i) {
    float x = m.a * xs[i] + m.c * ys[i] + m.e;
    float y = m.b * xs[i] + m.d * ys[i] + m.f;
    box.x0 = min_of(box.x0, x);
    box.x1 = max_of(box.x1, x);
    box.y0 = min_of(box.y0, y);
    box.y1 = max_of(box.y1, y);
  }
  return box;
}

bool box_hits(const Box& box, std::span<const MaskRect> rects) {
  for (const MaskRect& r : rects)
    if (box.x1 > r.x && box.x0 < r.x + r.width && box.y1 > r.y && box.y0 < r.y + r.height)
      return true;
  return false;
}

void grow_box(Box& into, const Box& box) {
  if (box.x0 > box.x1 || box.y0 > box.y1) return;
  if (!std::isfinite(box.x0) || !std::isfinite(box.y0) || !std::isfinite(box.x1) ||
      !std::isfinite(box.y1)) {
    into = {-INFINITY, -INFINITY, INFINITY, INFINITY};
    return;
  }
  into = {std::min(into.x0, box.x0), std::min(into.y0, box.y0), std::max(into.x1, box.x1),
          std::max(into.y1, box.y1)};
}

float array_number_at(std::span<const Operand> operands, std::size_t index) {
  return index < operands.size() ? operands[index].number() : 0.0f;
}

Matrix operands_to_matrix(std::span<const Operand> operands) {
  return Matrix{array_number_at(operands, 0), array_number_at(operands, 1),
                array_number_at(operands, 2), array_number_at(operands, 3),
                array_number_at(operands, 4), array_number_at(operands, 5)};
}

namespace {

template <typename T>
bool bitwise_equal(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Marked content may carry the words it wraps as /ActualText, /Alt or /E.
bool is_replacement_key(std::string_view key) {
  return key == "ActualText" || key == "Alt" || key == "E";
}

bool carries_replacement_text(std::string_view op, std::span<const Operand> operands) {
  if (op != "BDC" || operands.empty() || operands.back().kind != Operand::Kind::Dictionary)
    return false;
  const std::vector<Operand>& items = operands.back().items;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2)
    if (is_replacement_key(items[i].bytes)) return true;
  return false;
}

}  // namespace

bool same_state(const GraphicsState& a, const GraphicsState& b) {
  return a.font == b.font && a.metrics == b.metrics && a.fill_pattern == b.fill_pattern &&
         a.stroke_pattern == b.stroke_pattern && bitwise_equal(a.line_width, b.line_width) &&
         bitwise_equal(a.ctm, b.ctm) && bitwise_equal(a.font_size, b.font_size) &&
         bitwise_equal(a.char_spacing, b.char_spacing) &&
         bitwise_equal(a.word_spacing, b.word_spacing) &&
         bitwise_equal(a.horizontal_scaling, b.horizontal_scaling) &&
         bitwise_equal(a.leading, b.leading) && bitwise_equal(a.rise, b.rise);
}

void SavedStates::push(const GraphicsState& state) {
  ++size_;
  if (!runs_.empty() && same_state(runs_.back().state, state)) {
    ++runs_.back().count;
    return;
  }
  if (guard && runs_.size() == runs_.capacity()) guard->check(runs_.capacity() * sizeof(Run));
  runs_.push_back({state, 1});
}

bool SavedStates::pop(GraphicsState& state) {
  if (runs_.empty()) return false;
  --size_;
  Run& top = runs_.back();
  if (--top.count > 0) {
    state = top.state;
    return true;
  }
  state = std::move(top.state);
  runs_.pop_back();
  return true;
}

ContentText::ContentText(std::string start) : text_(std::move(start)) {}

void ContentText::grow(std::size_t more) {
  const std::size_t wanted = std::max(text_.capacity() * 2, text_.size() + more);
  if (guard) guard->check(wanted - text_.capacity());
  text_.reserve(wanted);
}

void ContentText::append_source(std::string_view bytes) {
  ensure(bytes.size() + 1);
  separate();
  text_ += bytes;
}

void ContentText::append(std::string_view op, std::span<const Operand> operands) {
  ensure(op.size() + 1);
  separate();
  for (const Operand& operand : operands) {
    // Operands are small but for strings, whose room is known.
    ensure(operand.bytes.size() * 2 + 32);
    write_operand(text_, operand);
    text_ += ' ';
  }
  text_ += op;
}

std::size_t ContentText::hold(Operation op) {
  ensure(1);
  separate();
  held_.push_back({text_.size(), std::move(op)});
  return held_.size() - 1;
}

std::string& ContentText::begin() {
  ensure(1);
  separate();
  return text_;
}

void ContentText::rollback(Mark mark) {
  text_.resize(mark.bytes);
  count_ = mark.count;
}

std::string ContentText::text() const {
  if (held_.empty()) return text_;
  std::string out;
  out.reserve(text_.capacity());
  std::size_t from = 0;
  for (const Held& h : held_) {
    out.append(text_, from, h.at - from);
    from = h.at;
    if (!h.op.source.empty()) {
      out += h.op.source;
      continue;
    }
    for (const Operand& operand : h.op.operands) {
      write_operand(out, operand);
      out += ' ';
    }
    out += h.op.op;
  }
  out.append(text_, from);
  return out;
}

std::string ContentText::take() {
  if (!held_.empty()) {
    std::string out = text();
    held_.clear();
    text_.clear();
    return out;
  }
  return std::move(text_);
}

void OpenMarks::push(std::size_t held) {
  ++size_;
  if (held == kNotHeld && !runs_.empty() && runs_.back().held == kNotHeld) {
    ++runs_.back().count;
    return;
  }
  runs_.push_back({held, 1});
}

void OpenMarks::pop() {
  if (runs_.empty()) return;
  --size_;
  if (--runs_.back().count == 0) runs_.pop_back();
}

PageRedactor::PageRedactor(std::span<const MaskRect> rects, const FontTable& font_table,
                           std::size_t bytes)
    : mask_rects(rects), fonts(&font_table) {
  output.ensure(bytes);
}

void PageRedactor::note_removal() {
  changed = true;
  open_marks.for_each_held([this](std::size_t index) {
    Operation& mark = output.held(index);
    Operand& properties = mark.operands.back();
    std::vector<Operand> kept;
    for (std::size_t i = 0; i + 1 < properties.items.size(); i += 2) {
      if (is_replacement_key(properties.items[i].bytes)) continue;
      kept.push_back(std::move(properties.items[i]));
      kept.push_back(std::move(properties.items[i + 1]));
    }
    if (kept.size() != properties.items.size()) {
      properties.items = std::move(kept);
      mark.source = {};
    }
  });
}

namespace {

// Where the walk takes an operation that it keeps: its bytes go to the
// output as they came, or it is written anew where it has none (it held a
// comment). Nothing may be read from it after take().
class Pending {
 public:
  explicit Pending(Operation& owned)
      : owned_(&owned), name_(owned.op), args_(owned.operands), source_(owned.source) {}
  explicit Pending(const OperationView& view)
      : name_(view.op), args_(view.operands), source_(view.source) {}

  std::string_view name() const { return name_; }
  std::span<const Operand> args() const { return args_; }
  std::string_view source() const { return source_; }

  void keep(ContentText& out) const {
    if (!source_.empty())
      out.append_source(source_);
    else
      out.append(name_, args_);
  }

  // The operation with its operands and source.
  Operation take() {
    if (owned_) return std::move(*owned_);
    Operation op;
    op.op.assign(name_);
    op.source = source_;
    op.operands.assign(args_.begin(), args_.end());
    return op;
  }

 private:
  Operation* owned_ = nullptr;
  std::string_view name_;
  std::span<const Operand> args_;
  std::string_view source_;
};

bool any_area(std::span<const MaskRect> rects) {
  for (const MaskRect& r : rects)
    if (r.width > 0 && r.height > 0) return true;
  return false;
}

void next_line(PageRedactor& s) {
  s.line_matrix = Matrix::translation(0, -s.leading) * s.line_matrix;
  s.text_matrix = s.line_matrix;
  s.slack = 0;
  s.apart = 0;
}

void move_text(PageRedactor& s, float tx, float ty) {
  s.line_matrix = Matrix::translation(tx, ty) * s.line_matrix;
  s.text_matrix = s.line_matrix;
  s.slack = 0;
  s.apart = 0;
}

void select_font(PageRedactor& s, std::span<const Operand> operands) {
  s.font.reset();
  s.metrics = nullptr;
  if (!operands.empty() && operands[0].kind == Operand::Kind::Name) {
    s.font = operands[0].bytes;
    auto it = s.fonts->find(*s.font);
    if (it != s.fonts->end()) s.metrics = &it->second;
  }
  s.font_size = operands.size() >= 2 ? operands[1].number() : 0.0f;
}

void count_unplaced(PageRedactor& s) {
  if (!s.unplaced) return;
  ++(*s.unplaced)[{std::string(), s.font.value_or(std::string()), s.current_metrics().base_font}];
}

// Text in a font we cannot place glyph by glyph: the whole operation goes when
// the stretch of its line it may cover touches a rectangle. Along the line
// the stretch runs from where the text may start (the slack before it)
// to where the widest glyphs would end, both ways where spacing or numbers
// may move it back; across, the font's height.
void redact_unmeasured(PageRedactor& s, Pending& op, std::span<const Operand> operands,
                       std::vector<Operation> prefix) {
  const FontMetrics& m = s.current_metrics();
  const float fs = s.font_size, tc = s.char_spacing, tw = s.word_spacing;
  // Vertical text advances down its column by the glyph height, unscaled.
  const float th = m.vertical ? 1.0f : s.horizontal_scaling;
  const float widest = widest_glyph(m) / 1000.0f;
  const float k = m.vertical ? -std::fabs(fs) : fs * th;
  // The least and most one code may move the position by.
  float step_lo = INFINITY, step_hi = -INFINITY;
  const float down = m.vertical_advance > 0 ? m.vertical_advance / 1000.0f : widest;
  for (float w : {0.0f, m.vertical ? down : widest})
    for (float spacing : {tc, tc + tw}) {
      const float step = m.vertical ? -(w * std::fabs(fs) + spacing) : (w * fs + spacing) * th;
      step_lo = std::min(step_lo, step);
      step_hi = std::max(step_hi, step);
    }
  const std::size_t code_bytes = m.two_byte ? 2 : 1;
  // The text may start anywhere within the slack of either placement.
  const float slack_lo = s.slack + std::max(0.0f, -s.apart);
  const float slack_hi = s.slack + std::max(0.0f, s.apart);
  float lo = -slack_lo, hi = slack_hi, pos_lo = 0, pos_hi = 0;
  for (const Operand& o : operands) {
    if (o.kind == Operand::Kind::String) {
      const float n = static_cast<float>((o.bytes.size() + code_bytes - 1) / code_bytes);
      pos_lo += n * std::min(step_lo, 0.0f);
      pos_hi += n * std::max(step_hi, 0.0f);
    } else if (o.is_number()) {
      const float move = o.number() / -1000.0f * (m.vertical ? -std::fabs(fs) : fs * th);
      pos_lo += move;
      pos_hi += move;
    }
    lo = std::min(lo, pos_lo - slack_lo);
    hi = std::max(hi, pos_hi + slack_hi);
  }
  // The last glyph's own extent, and a margin for rounding.
  const float reach_of_glyph =
      m.vertical ? down : std::max({widest, std::fabs(m.box_left), std::fabs(m.box_right)});
  const float glyph = reach_of_glyph * std::fabs(k);
  const float margin = 1e-3f * (hi - lo + std::fabs(fs)) + 0.01f;
  lo -= glyph + margin;
  hi += glyph + margin;
  const float y0 = std::min(m.box_bottom * fs, m.box_top * fs) + s.rise - margin;
  const float y1 = std::max(m.box_bottom * fs, m.box_top * fs) + s.rise + margin;
  const Matrix place = s.text_matrix * s.ctm;
  // A vertical column: centred on the position, its glyphs below it.
  const float across = widest * std::fabs(fs) / 2 + margin;
  Box box = m.vertical ? bounds_of(place, -across, lo - std::fabs(fs) - margin, across,
                                   hi + std::fabs(fs) + margin)
                       : bounds_of(place, lo, y0, hi, y1);
  bool finite = std::isfinite(lo) && std::isfinite(hi) && std::isfinite(box.x0) &&
                std::isfinite(box.x1) && std::isfinite(box.y0) && std::isfinite(box.y1);
  if (s.reach) grow_box(*s.reach, finite ? box : Box{NAN, NAN, NAN, NAN});
  bool hits = finite ? box_hits(box, s.mask_rects) : any_area(s.mask_rects);
  if (!hits) {
    op.keep(s.output);
    // Its true advance is unknown: later glyphs may lie anywhere within it,
    // whichever placement they follow.
    s.slack = std::max(std::fabs(lo), std::fabs(hi));
    s.apart = 0;
    return;
  }
  for (const Operation& p : prefix) s.output.append(p);
  s.note_removal();
  count_unplaced(s);
}

// translation(tx, 0) × tm.
inline void advance(Matrix& tm, float tx, bool plain) {
  if (plain) {
    tm.e = tx * tm.a + tm.e;
    tm.f = tx * tm.b + tm.f;
  } else {
    tm = Matrix::translation(tx, 0) * tm;
  }
}

// The glyph run of one operation walked without testing glyphs: advances the
// text matrix and slack as the exact walk would, and tells whether a box around
// every glyph, with room for rounding, misses all rectangles. Most text lies
// far from any block, and this keeps its cost near that of copying it.
const PageRedactor::CodeAdvances& advances_of(PageRedactor& s, const FontMetrics& m) {
  PageRedactor::CodeAdvances& a = s.kept_advances ? *s.kept_advances : s.advances;
  if (a.font == &m) return a;
  // The same widths under another font object or on another page: compared
  // bit for bit, so that a NaN width never matches.
  const auto same_bits = [](const float* x, const float* y, std::size_t n) {
    return n == 0 || std::memcmp(x, y, n * sizeof(float)) == 0;
  };
  if (a.made && a.first_char == m.first_char && a.widths.size() == m.widths.size() &&
      a.doubts.size() == m.doubts.size() && a.other_widths.size() == m.other_widths.size() &&
      same_bits(&a.default_width, &m.default_width, 1) &&
      same_bits(&a.default_doubt, &m.default_doubt, 1) &&
      same_bits(a.widths.data(), m.widths.data(), m.widths.size()) &&
      same_bits(a.doubts.data(), m.doubts.data(), m.doubts.size()) &&
      same_bits(a.other_widths.data(), m.other_widths.data(), m.other_widths.size())) {
    a.font = &m;
    return a;
  }
  // Marked made (and for this font) only once filled in.
  a.made = false;
  a.font = nullptr;
  a.first_char = m.first_char;
  a.default_width = m.default_width;
  a.default_doubt = m.default_doubt;
  a.widths = m.widths;
  a.doubts = m.doubts;
  a.other_widths = m.other_widths;
  a.has_other = !m.other_widths.empty();
  bool finite = true;
  a.widest = 0;
  a.most_doubt = 0;
  for (std::uint32_t code = 0; code < 256; ++code) {
    a.width[code] = glyph_width(m, code) / 1000.0f;
    a.other[code] = other_width(m, code) / 1000.0f;
    a.doubt[code] = width_doubt(m, code);
    // NaN counts as doubt: `doubt > 0` would pass over it.
    a.unlisted[code] = !(a.doubt[code] <= 0);
    finite = finite && std::isfinite(a.width[code]) && std::isfinite(a.doubt[code]) &&
             std::isfinite(a.other[code]);
    a.widest = std::max({a.widest, std::fabs(a.width[code]), std::fabs(a.other[code])});
    a.most_doubt = std::max(a.most_doubt, a.doubt[code]);
  }
  if (!finite) a.widest = a.most_doubt = INFINITY;
  // The longest run of listed codes.
  a.listed_first = 1;
  a.listed_last = 0;
  for (unsigned code = 0; code < 256;) {
    if (a.unlisted[code]) {
      ++code;
      continue;
    }
    unsigned last = code;
    while (last + 1 < 256 && !a.unlisted[last + 1]) ++last;
    if (a.listed_first > a.listed_last || last - code > a.listed_last - a.listed_first) {
      a.listed_first = code;
      a.listed_last = last;
    }
    code = last + 1;
  }
  a.made = true;
  a.font = &m;
  return a;
}

// How many codes of `bytes` have no listed width. Text mostly keeps to the
// table's listed run, which a plain range test (that the compiler can do
// many bytes at a time) shows.
std::size_t unlisted_codes(const PageRedactor::CodeAdvances& a, std::string_view bytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  if (a.listed_first <= a.listed_last) {
    const unsigned char first = static_cast<unsigned char>(a.listed_first);
    const unsigned char span = static_cast<unsigned char>(a.listed_last - a.listed_first);
    std::size_t outside = 0;
    for (std::size_t i = 0; i < n; ++i) outside += static_cast<unsigned char>(p[i] - first) > span;
    if (outside == 0) return 0;
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += a.unlisted[p[i]];
  return count;
}

// The move of the text matrix and slack over a run, as clear_of_rects and
// the exact walk work it out.
void advance_run(PageRedactor& s, const FontMetrics& m, std::span<const Operand> operands, float fs,
                 float tc, float tw, float th) {
  const float k = fs * th;
  Matrix tm = s.text_matrix;
  const bool plain = std::isfinite(tm.c) && std::isfinite(tm.d);
  float slack = s.slack;
  float apart = s.apart;
  const PageRedactor::CodeAdvances* table = m.two_byte ? nullptr : &advances_of(s, m);
  for (const Operand& operand : operands) {
    if (operand.kind == Operand::Kind::String) {
      const std::string& bytes = operand.bytes;
      if (table) {
        for (unsigned char code : bytes) {
          const float w = table->width[code];
          if (table->unlisted[code]) slack += table->doubt[code] / 1000.0f * std::fabs(k);
          float spacing = tc;
          if (code == 32) spacing += tw;
          advance(tm, (w * fs + spacing) * th, plain);
        }
        if (table->has_other)
          for (unsigned char code : bytes) apart += (table->other[code] - table->width[code]) * k;
        continue;
      }
      for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t code = static_cast<unsigned char>(bytes[i]);
        if (i + 1 < bytes.size()) code = code * 256 + static_cast<unsigned char>(bytes[i + 1]);
        const float w = glyph_width(m, code) / 1000.0f;
        advance(tm, (w * fs + tc) * th, plain);
      }
    } else if (operand.is_number()) {
      advance(tm, (operand.number() / -1000.0f) * fs * th, plain);
    }
  }
  s.text_matrix = tm;
  s.slack = slack;
  s.apart = apart;
}

// clear_of_rects with the glyph positions bounded from the glyph count and
// the widest glyph instead of walked: the box it tests holds the one
// clear_of_rects would test. Text beside or between the rectangles' lines
// passes at the cost of counting its bytes.
bool surely_clear(PageRedactor& s, const FontMetrics& m, std::span<const Operand> operands) {
  const float fs = s.font_size, tc = s.char_spacing, tw = s.word_spacing, th = s.horizontal_scaling;
  const float k = fs * th;
  float widest = 0, doubt = 0;
  const PageRedactor::CodeAdvances* table = nullptr;
  if (m.two_byte) {
    widest = widest_glyph(m) / 1000.0f;
  } else {
    table = &advances_of(s, m);
    widest = table->widest;
    doubt = table->most_doubt;
  }
  std::size_t glyphs = 0, unlisted = 0;
  float numbers = 0;
  for (const Operand& operand : operands) {
    if (operand.kind == Operand::Kind::String) {
      glyphs += m.two_byte ? (operand.bytes.size() + 1) / 2 : operand.bytes.size();
      // Only codes without a listed width add to the slack.
      if (table) unlisted += unlisted_codes(*table, operand.bytes);
    } else if (operand.is_number()) {
      numbers += std::fabs(operand.number() / 1000.0f);
    }
  }
  if (glyphs == 0) return false;
  const float n = static_cast<float>(glyphs);
  const float left = std::min(0.0f, m.box_left), right = std::max(0.0f, m.box_right);
  const float reach = n * (widest * std::fabs(fs) + std::fabs(tc) + std::fabs(tw)) * std::fabs(th) +
                      numbers * std::fabs(fs) * std::fabs(th);
  const float hi = reach + std::max({std::fabs(left), std::fabs(right), widest}) * std::fabs(k);
  const float lo = -hi;
  // With room for the rounding of the sum the exact walk makes.
  // The other placement lies `apart` along the line from this one, its
  // glyphs within the same reach of it.
  const float slack = (s.slack + std::fabs(s.apart) +
                       static_cast<float>(unlisted) * (doubt / 1000.0f * std::fabs(k))) *
                      (1.0f + 1e-6f * (n + 4));
  const float y0 = m.box_bottom * fs + s.rise, y1 = m.box_top * fs + s.rise;
  const float margin = slack + 1e-3f * (hi - lo + std::fabs(fs) * (1 + std::fabs(th))) + 0.01f;
  const Matrix place = s.text_matrix * s.ctm;
  if (!std::isfinite(margin) || !std::isfinite(hi) || !std::isfinite(y0) || !std::isfinite(y1) ||
      !std::isfinite(place.a) || !std::isfinite(place.b) || !std::isfinite(place.c) ||
      !std::isfinite(place.d) || !std::isfinite(place.e) || !std::isfinite(place.f))
    return false;
  Box box = bounds_of(place, lo - margin, std::min(y0, y1) - margin, hi + margin,
                      std::max(y0, y1) + margin);
  const float far =
      std::max({std::fabs(box.x0), std::fabs(box.x1), std::fabs(box.y0), std::fabs(box.y1)});
  const float room = far * 1e-6f * (n + 4) + 0.01f;
  box = {box.x0 - room, box.y0 - room, box.x1 + room, box.y1 + room};
  return std::isfinite(box.x0) && std::isfinite(box.x1) && std::isfinite(box.y0) &&
         std::isfinite(box.y1) && !box_hits(box, s.mask_rects);
}

// What clear_of_rects found for a run that may touch a rectangle: the bound
// it used, so that the exact walk can pass over single glyphs whose own part
// of that bound misses every rectangle.
struct RunBound {
  Matrix place;    // text space at the start of the run to the page
  float left = 0;  // glyph box sides, as in clear_of_rects
  float right = 0;
  float y0 = 0, y1 = 0;  // the box's vertical extent, margin included
  float margin = 0;
  float room = 0;
  bool usable = false;
  // For a `place` without rotation or skew: the box's vertical sides on the
  // page, room included, which are the same for every glyph.
  bool upright = false;
  float page_y0 = 0, page_y1 = 0;
  // For hits(): whether the shrunk box has any height, and its vertical
  // sides on the page; the same for every glyph of the run.
  bool shrunk_rows = false;
  float shrunk_y0 = 0, shrunk_y1 = 0;

  void prepare() {
    upright = usable && place.b == 0 && place.c == 0 && std::isfinite(place.a) &&
              std::isfinite(place.d) && std::isfinite(place.e) && std::isfinite(place.f) &&
              std::isfinite(y0) && std::isfinite(y1);
    if (!upright) return;
    const float v0 = place.d * y0 + place.f, v1 = place.d * y1 + place.f;
    page_y0 = std::min(v0, v1) - room;
    page_y1 = std::max(v0, v1) + room;
    upright = std::isfinite(page_y0) && std::isfinite(page_y1);
    const float bottom = y0 + 2 * margin, top = y1 - 2 * margin;
    const float ya = place.d * bottom + place.f, yb = place.d * top + place.f;
    shrunk_y0 = std::min(ya, yb) + room;
    shrunk_y1 = std::max(ya, yb) - room;
    shrunk_rows = bottom < top && std::isfinite(shrunk_y0) && std::isfinite(shrunk_y1) &&
                  shrunk_y0 < shrunk_y1;
  }

  // True when the glyph at `pos` (text space along the run) of advance `w`
  // surely hits a rectangle: its box shrunk by the margin (and on the page
  // by the room) still overlaps one, and the exact box holds that one.
  // Inlined into the glyph loop, which calls it once for each placement.
  [[gnu::always_inline]] bool hits(float pos, float w, float k,
                                   std::span<const MaskRect> rects) const {
    if (!upright || !shrunk_rows) return false;
    const float x0 = std::min(left, w) * k, x1 = std::max(right, w) * k;
    const float from = pos + std::min(x0, x1) + margin, to = pos + std::max(x0, x1) - margin;
    if (!(from < to)) return false;
    const float xa = place.a * from + place.e, xb = place.a * to + place.e;
    const Box box{std::min(xa, xb) + room, shrunk_y0, std::max(xa, xb) - room, shrunk_y1};
    if (!std::isfinite(box.x0) || !std::isfinite(box.x1) || !(box.x0 < box.x1)) return false;
    return box_hits(box, rects);
  }

  // True when the glyph at `pos` (text space along the run) of advance `w`
  // surely misses every rectangle.
  [[gnu::always_inline]] bool misses(float pos, float w, float k,
                                     std::span<const MaskRect> rects) const {
    if (!usable) return false;
    const float x0 = std::min(left, w) * k, x1 = std::max(right, w) * k;
    if (upright) {
      // What bounds_of gives when b and c are zero: each side maps alone.
      const float xa = place.a * (pos + std::min(x0, x1) - margin) + place.e;
      const float xb = place.a * (pos + std::max(x0, x1) + margin) + place.e;
      if (!std::isfinite(xa) || !std::isfinite(xb)) return false;
      return !box_hits({std::min(xa, xb) - room, page_y0, std::max(xa, xb) + room, page_y1}, rects);
    }
    Box box =
        bounds_of(place, pos + std::min(x0, x1) - margin, y0, pos + std::max(x0, x1) + margin, y1);
    box = {box.x0 - room, box.y0 - room, box.x1 + room, box.y1 + room};
    return std::isfinite(box.x0) && std::isfinite(box.x1) && std::isfinite(box.y0) &&
           std::isfinite(box.y1) && !box_hits(box, rects);
  }
};

bool clear_of_rects(PageRedactor& s, const FontMetrics& m, std::span<const Operand> operands,
                    RunBound& bound) {
  const float fs = s.font_size, tc = s.char_spacing, tw = s.word_spacing, th = s.horizontal_scaling;
  const float k = fs * th;
  const float left = std::min(0.0f, m.box_left), right = std::max(0.0f, m.box_right);
  Matrix tm = s.text_matrix;
  // With finite c and d the translation product changes only e and f.
  const bool plain = std::isfinite(tm.c) && std::isfinite(tm.d);
  float slack = s.slack;
  float pos = 0, lo = INFINITY, hi = -INFINITY;
  std::size_t glyphs = 0;
  const PageRedactor::CodeAdvances* table = m.two_byte ? nullptr : &advances_of(s, m);
  // The other placement's position, `apart` from this one.
  float apart = s.apart;
  const bool other = table && table->has_other;
  for (const Operand& operand : operands) {
    if (operand.kind == Operand::Kind::String) {
      const std::string& bytes = operand.bytes;
      if (other) {
        for (unsigned char code : bytes) {
          const float w = table->width[code], wo = table->other[code];
          if (table->unlisted[code]) slack += table->doubt[code] / 1000.0f * std::fabs(k);
          float spacing = tc;
          if (code == 32) spacing += tw;
          const float x0 = std::min(left, w) * k, x1 = std::max(right, w) * k;
          const float xo0 = std::min(left, wo) * k + apart, xo1 = std::max(right, wo) * k + apart;
          lo = std::min({lo, pos + std::min(x0, x1), pos + std::min(xo0, xo1)});
          hi = std::max({hi, pos + std::max(x0, x1), pos + std::max(xo0, xo1)});
          const float tx = (w * fs + spacing) * th;
          advance(tm, tx, plain);
          pos += tx;
          apart += (wo - w) * k;
        }
        glyphs += bytes.size();
        continue;
      }
      if (table) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::size_t n = bytes.size();
        for (std::size_t i = 0; i < n; ++i) {
          const unsigned char code = p[i];
          const float w = table->width[code];
          if (table->unlisted[code]) slack += table->doubt[code] / 1000.0f * std::fabs(k);
          float spacing = tc;
          if (code == 32) spacing += tw;
          const float x0 = std::min(left, w) * k, x1 = std::max(right, w) * k;
          lo = std::min(lo, pos + std::min(x0, x1));
          hi = std::max(hi, pos + std::max(x0, x1));
          const float tx = (w * fs + spacing) * th;
          advance(tm, tx, plain);
          pos += tx;
        }
        glyphs += n;
        continue;
      }
      for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t code = static_cast<unsigned char>(bytes[i]);
        if (i + 1 < bytes.size()) code = code * 256 + static_cast<unsigned char>(bytes[i + 1]);
        const float w = glyph_width(m, code) / 1000.0f;
        const float x0 = std::min(left, w) * k, x1 = std::max(right, w) * k;
        lo = std::min(lo, pos + std::min(x0, x1));
        hi = std::max(hi, pos + std::max(x0, x1));
        const float tx = (w * fs + tc) * th;
        advance(tm, tx, plain);
        pos += tx;
        ++glyphs;
      }
    } else if (operand.is_number()) {
      const float tx = (operand.number() / -1000.0f) * fs * th;
      advance(tm, tx, plain);
      pos += tx;
    }
  }
  // Elsewhere the other placement is this one moved along the line.
  if (!other && apart != 0) {
    lo = std::min(lo, lo + apart);
    hi = std::max(hi, hi + apart);
  }
  bool clear = true;
  if (glyphs > 0) {
    const float y0 = m.box_bottom * fs + s.rise, y1 = m.box_top * fs + s.rise;
    const float margin = slack + 1e-3f * (hi - lo + std::fabs(fs) * (1 + std::fabs(th))) + 0.01f;
    Box box = bounds_of(s.text_matrix * s.ctm, lo - margin, std::min(y0, y1) - margin, hi + margin,
                        std::max(y0, y1) + margin);
    const float far =
        std::max({std::fabs(box.x0), std::fabs(box.x1), std::fabs(box.y0), std::fabs(box.y1)});
    const float room = far * 1e-6f * static_cast<float>(glyphs + 4) + 0.01f;
    box = {box.x0 - room, box.y0 - room, box.x1 + room, box.y1 + room};
    const bool finite = std::isfinite(box.x0) && std::isfinite(box.x1) && std::isfinite(box.y0) &&
                        std::isfinite(box.y1);
    if (s.reach) grow_box(*s.reach, box);
    clear = finite && !box_hits(box, s.mask_rects);
    // Each glyph lies within its own stretch of the run's box; the same
    // margin and room hold for it.
    bound = {s.text_matrix * s.ctm,     left,   right, std::min(y0, y1) - margin,
             std::max(y0, y1) + margin, margin, room,  finite && !clear};
    bound.prepare();
  }
  if (clear) {
    s.text_matrix = tm;
    s.slack = slack;
    s.apart = apart;
  }
  return clear;
}

// The array of a new "TJ", written straight into the output: kept glyphs
// gather into strings of their operand's form, other items follow one by one.
class ShownArray {
 public:
  explicit ShownArray(ContentText& out) : out_(out), text_(out.begin()) { text_ += '['; }

  // One kept glyph of a string operand written in hexadecimal form or not.
  void keep(const char* bytes, std::size_t n, bool hex) {
    out_.ensure(8);
    if (!in_string_) {
      separate();
      text_ += hex ? '<' : '(';
      in_string_ = true;
      hex_ = hex;
    }
    append_string_body(text_, std::string_view(bytes, n), hex_);
  }
  // Closes the string that kept glyphs gathered into.
  void end_string() {
    if (!in_string_) return;
    text_ += hex_ ? '>' : ')';
    in_string_ = false;
  }
  void number(float value) {
    end_string();
    out_.ensure(64);
    separate();
    append_pdf_real(text_, value);
  }
  void copy(const Operand& operand) {
    end_string();
    out_.ensure(operand.bytes.size() * 2 + 32);
    separate();
    write_operand(text_, operand);
  }
  void finish() {
    end_string();
    out_.ensure(4);
    text_ += "] TJ";
  }

 private:
  void separate() {
    if (items_++ > 0) text_ += ' ';
  }
  ContentText& out_;
  std::string& text_;
  std::size_t items_ = 0;
  bool in_string_ = false;
  bool hex_ = false;
};

void redact_text(PageRedactor& s, Pending& op, std::span<const Operand> operands,
                 std::vector<Operation> prefix) {
  const FontMetrics& m = s.current_metrics();
  if (!m.measurable) {
    redact_unmeasured(s, op, operands, std::move(prefix));
    return;
  }
  // A walk that measures its reach takes each run's own box, not the
  // wider one surely_clear tests.
  if (s.defer_advances && !s.reach && surely_clear(s, m, operands)) {
    s.deferred = {
        true, &m, operands, s.font_size, s.char_spacing, s.word_spacing, s.horizontal_scaling};
    op.keep(s.output);
    return;
  }
  RunBound bound;
  if (clear_of_rects(s, m, operands, bound)) {
    op.keep(s.output);
    return;
  }
  const float fs = s.font_size, tc = s.char_spacing, tw = s.word_spacing, th = s.horizontal_scaling;
  const Matrix scale{fs * th, 0, 0, fs, 0, s.rise};
  const PageRedactor::CodeAdvances* table = m.two_byte ? nullptr : &advances_of(s, m);
  // Written in place of the operation, and taken back when nothing was
  // removed after all.
  const ContentText::Mark mark = s.output.mark();
  for (const Operation& p : prefix) s.output.append(p);
  ShownArray shown(s.output);
  bool removed = false;
  bool doubtful = false;
  // The run position as clear_of_rects reckoned it.
  float pos = 0;
  const float k = fs * th;
  // The text position and slack in locals for the loop; stored at the end.
  Matrix tm = s.text_matrix;
  float slack = s.slack;
  float apart = s.apart;
  // Whether the other placement lies elsewhere, now or after some glyph.
  const bool other = table && table->has_other;
  const bool two = other || apart != 0;
  // With a finite linear part the move along the run changes only e and f,
  // as the full product would (up to the sign of a zero).
  const bool finite_linear =
      std::isfinite(tm.a) && std::isfinite(tm.b) && std::isfinite(tm.c) && std::isfinite(tm.d);

  // Whether the glyph of advance `w` `shift` from the text matrix meets a
  // block, when the run's bound cannot tell.
  const auto exactly_covered = [&](float w, float shift) __attribute__((always_inline)) {
    const Matrix glyph_tm = shift == 0 ? tm : Matrix::translation(shift, 0) * tm;
    const Matrix render = scale * glyph_tm * s.ctm;
    const float left = std::min({0.0f, w, m.box_left});
    const float right = std::max({0.0f, w, m.box_right});
    Box box = bounds_of(render, left, m.box_bottom, right, m.box_top);
    bool hit = box_hits(box, s.mask_rects);
    if (!hit && slack > 0) {
      const Matrix place = glyph_tm * s.ctm;
      const float ex = slack * (std::fabs(place.a) + std::fabs(place.c));
      const float ey = slack * (std::fabs(place.b) + std::fabs(place.d));
      box = {box.x0 - ex, box.y0 - ey, box.x1 + ex, box.y1 + ey};
      hit = box_hits(box, s.mask_rects);
      // It may lie beyond the blocks: said in the report.
      doubtful = doubtful || hit;
    }
    return hit;
  };

  // The glyph loop, in a form for text of one placement and one for two.
  const auto walk = [&](auto placements) {
    constexpr bool kTwo = decltype(placements)::value;
    for (const Operand& operand : operands) {
      if (operand.kind == Operand::Kind::String) {
        const std::string& bytes = operand.bytes;
        const std::size_t step = m.two_byte ? 2 : 1;
        for (std::size_t i = 0; i < bytes.size(); i += step) {
          std::size_t len = std::min(step, bytes.size() - i);
          std::uint32_t code = static_cast<unsigned char>(bytes[i]);
          if (len == 2) code = code * 256 + static_cast<unsigned char>(bytes[i + 1]);
          const float w = table ? table->width[code] : glyph_width(m, code) / 1000.0f;
          const float wo = kTwo && other ? table->other[code] : w;
          float spacing = tc;
          if (!m.two_byte && code == 32) spacing += tw;

          // A glyph that surely misses cannot surely hit (the box hits() tests
          // lies inside the one misses() tests), so most glyphs need one test.
          bool hit = false;
          if (bound.misses(pos, w, k, s.mask_rects))
            hit = false;
          else if (bound.hits(pos, w, k, s.mask_rects))
            hit = true;
          else
            hit = exactly_covered(w, 0);
          if constexpr (kTwo) {
            // Where only one of the two placements meets a block, the glyph
            // goes for the doubt about where readers put it.
            const float at = pos + apart;
            bool hit_other = false;
            if (bound.misses(at, wo, k, s.mask_rects))
              hit_other = false;
            else if (bound.hits(at, wo, k, s.mask_rects))
              hit_other = true;
            else
              hit_other = exactly_covered(wo, apart);
            doubtful = doubtful || hit != hit_other;
            hit = hit || hit_other;
          }
          if (hit) {
            removed = true;
            shown.end_string();
            // A number of exactly the glyph's advance keeps later text in
            // place; by the other placement's where there is one (poppler's),
            // which the other readers then see moved by the difference.
            if (fs != 0.0f) shown.number((spacing / fs + wo) * -1000.0f);
          } else {
            shown.keep(bytes.data() + i, len, operand.flag);
          }
          const float tx = (w * fs + spacing) * th;
          advance(tm, tx, finite_linear);
          pos += tx;
          if (kTwo && other) apart += (wo - w) * k;
          if (const float doubt = table ? table->doubt[code] : width_doubt(m, code); doubt > 0)
            slack += doubt / 1000.0f * std::fabs(fs * th);
        }
        shown.end_string();
      } else if (operand.is_number()) {
        const float tx = (operand.number() / -1000.0f) * fs * th;
        advance(tm, tx, finite_linear);
        pos += tx;
        shown.copy(operand);
      } else {
        shown.copy(operand);
      }
    }
  };
  if (two)
    walk(std::true_type{});
  else
    walk(std::false_type{});
  s.text_matrix = tm;
  s.slack = slack;
  s.apart = apart;

  if (!removed) {
    s.output.rollback(mark);
    op.keep(s.output);
    return;
  }
  shown.finish();
  s.note_removal();
  if (doubtful || s.report_removals) count_unplaced(s);
}

enum class Op {
  Other,
  Save,
  Restore,
  Concat,
  BeginText,
  EndText,
  Font,
  CharSpacing,
  WordSpacing,
  Scaling,
  Leading,
  Rise,
  Move,
  MoveLeading,
  TextMatrix,
  NextLine,
  Show,
  ShowArray,
  NextShow,
  SpacedShow,
  BeginMark,
  EndMark,
  Paint,
  InlineImage,
  FillColor,
  StrokeColor,
  LineWidth,
  PathPoints,
  PathEnd,
};

// One switch on the operator's bytes instead of a string comparison per
// known operator.
Op classify(std::string_view n) {
  constexpr auto two = [](char a, char b) {
    return static_cast<unsigned>(static_cast<unsigned char>(a)) << 8 |
           static_cast<unsigned char>(b);
  };
  switch (n.size()) {
    case 1:
      switch (n[0]) {
        case 'q':
          return Op::Save;
        case 'Q':
          return Op::Restore;
        case '\'':
          return Op::NextShow;
        case '"':
          return Op::SpacedShow;
        case 'g':
        case 'k':
          return Op::FillColor;
        case 'G':
        case 'K':
          return Op::StrokeColor;
        case 'w':
          return Op::LineWidth;
        case 'm':
        case 'l':
        case 'c':
        case 'v':
        case 'y':
          return Op::PathPoints;
        case 'f':
        case 'F':
        case 'B':
        case 'b':
        case 'S':
        case 's':
        case 'n':
          return Op::PathEnd;
        default:
          return Op::Other;
      }
    case 2:
      switch (two(n[0], n[1])) {
        case two('c', 'm'):
          return Op::Concat;
        case two('B', 'T'):
          return Op::BeginText;
        case two('E', 'T'):
          return Op::EndText;
        case two('T', 'f'):
          return Op::Font;
        case two('T', 'c'):
          return Op::CharSpacing;
        case two('T', 'w'):
          return Op::WordSpacing;
        case two('T', 'z'):
          return Op::Scaling;
        case two('T', 'L'):
          return Op::Leading;
        case two('T', 's'):
          return Op::Rise;
        case two('T', 'd'):
          return Op::Move;
        case two('T', 'D'):
          return Op::MoveLeading;
        case two('T', 'm'):
          return Op::TextMatrix;
        case two('T', '*'):
          return Op::NextLine;
        case two('T', 'j'):
          return Op::Show;
        case two('T', 'J'):
          return Op::ShowArray;
        case two('D', 'o'):
          return Op::Paint;
        case two('B', 'I'):
          return Op::InlineImage;
        case two('r', 'g'):
        case two('s', 'c'):
        case two('c', 's'):
          return Op::FillColor;
        case two('R', 'G'):
        case two('S', 'C'):
        case two('C', 'S'):
          return Op::StrokeColor;
        case two('r', 'e'):
          return Op::PathPoints;
        case two('f', '*'):
        case two('B', '*'):
        case two('b', '*'):
          return Op::PathEnd;
        default:
          return Op::Other;
      }
    case 3:
      if (n == "BMC" || n == "BDC") return Op::BeginMark;
      if (n == "EMC") return Op::EndMark;
      if (n == "scn") return Op::FillColor;
      if (n == "SCN") return Op::StrokeColor;
      return Op::Other;
    default:
      return Op::Other;
  }
}

// True when the operation sets the text matrix and slack anew before it
// reads them.
bool resets_text_position(Op kind, std::span<const Operand> args) {
  switch (kind) {
    case Op::BeginText:
    case Op::Move:
    case Op::MoveLeading:
    case Op::NextLine:
    case Op::NextShow:
      return true;
    case Op::TextMatrix:
      return args.size() == 6;
    case Op::SpacedShow:
      return args.size() >= 3;
    default:
      return false;
  }
}

// A pattern paints within `area`: part of the walk's reach, or told to the
// painter.
void use_pattern(PageRedactor& s, std::string_view name, const Box& area) {
  if (s.reach)
    grow_box(*s.reach, area);
  else if (s.painter)
    s.painter->use_pattern(name, area, s);
}

// The path's points, on the page: a curve lies within its control points.
void add_path_points(PageRedactor& s, std::string_view name, std::span<const Operand> args) {
  if (name == "re") {
    const float x = array_number_at(args, 0), y = array_number_at(args, 1);
    grow_box(s.path,
             bounds_of(s.ctm, x, y, x + array_number_at(args, 2), y + array_number_at(args, 3)));
    return;
  }
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const float x = args[i].number(), y = args[i + 1].number();
    grow_box(s.path, bounds_of(s.ctm, x, y, x, y));
  }
}

// A painted path's box to the patterns it fills and strokes with.
void use_patterns(PageRedactor& s, std::string_view name) {
  const bool fills = name != "S" && name != "s" && name != "n";
  const bool strokes = name == "S" || name == "s" || name[0] == 'B' || name[0] == 'b';
  if (fills && !s.fill_pattern.empty()) use_pattern(s, s.fill_pattern, s.path);
  if (strokes && !s.stroke_pattern.empty()) {
    // The stroke reaches past the path by half the line width, and a
    // miter join up to ten times that.
    const Matrix& m = s.ctm;
    const float reach = 5 * std::fabs(s.line_width) *
                        (std::fabs(m.a) + std::fabs(m.b) + std::fabs(m.c) + std::fabs(m.d));
    Box area = s.path;
    area = {area.x0 - reach, area.y0 - reach, area.x1 + reach, area.y1 + reach};
    use_pattern(s, s.stroke_pattern, area);
  }
}

void process(PageRedactor& s, Pending& op) {
  const std::span<const Operand> args = op.args();
  auto number = [&args](std::size_t i) { return array_number_at(args, i); };
  const Op kind = classify(op.name());
  if (s.deferred.active) {
    if (resets_text_position(kind, args))
      s.deferred.active = false;
    else
      settle_text_position(s);
  }

  switch (kind) {
    case Op::Save:
      s.saved_states.push(static_cast<const GraphicsState&>(s));
      break;
    case Op::Restore: {
      // A restore without a save would pop the save that wraps the page's
      // content; readers ignore it, so it is left out.
      if (!s.saved_states.pop(static_cast<GraphicsState&>(s))) return;
      break;
    }
    case Op::Concat:
      if (args.size() == 6) s.ctm = operands_to_matrix(args) * s.ctm;
      break;
    case Op::BeginText:
      s.text_matrix = Matrix{};
      s.line_matrix = Matrix{};
      s.slack = 0;
      s.apart = 0;
      s.in_text = true;
      break;
    case Op::EndText:
      s.in_text = false;
      break;
    case Op::Font:
      select_font(s, args);
      break;
    case Op::CharSpacing:
      s.char_spacing = number(0);
      break;
    case Op::WordSpacing:
      s.word_spacing = number(0);
      break;
    case Op::Scaling:
      s.horizontal_scaling = number(0) / 100.0f;
      break;
    case Op::Leading:
      s.leading = number(0);
      break;
    case Op::Rise:
      s.rise = number(0);
      break;
    case Op::Move:
      move_text(s, number(0), number(1));
      break;
    case Op::MoveLeading:
      s.leading = -number(1);
      move_text(s, number(0), number(1));
      break;
    case Op::TextMatrix:
      if (args.size() == 6) {
        s.line_matrix = operands_to_matrix(args);
        s.text_matrix = s.line_matrix;
        s.slack = 0;
        s.apart = 0;
      }
      break;
    case Op::NextLine:
      next_line(s);
      break;
    case Op::Show:
      redact_text(s, op, args, {});
      return;
    case Op::ShowArray: {
      std::span<const Operand> shown;
      if (!args.empty() && args[0].kind == Operand::Kind::Array) shown = args[0].items;
      redact_text(s, op, shown, {});
      return;
    }
    case Op::NextShow: {
      next_line(s);
      std::vector<Operation> prefix;
      prefix.emplace_back("T*");
      redact_text(s, op, args, std::move(prefix));
      return;
    }
    case Op::SpacedShow:
      if (args.size() >= 3) {
        s.word_spacing = number(0);
        s.char_spacing = number(1);
        next_line(s);
        std::span<const Operand> shown(&args[2], 1);
        std::vector<Operation> prefix;
        prefix.emplace_back("Tw", std::vector<Operand>{args[0]});
        prefix.emplace_back("Tc", std::vector<Operand>{args[1]});
        prefix.emplace_back("T*");
        redact_text(s, op, shown, std::move(prefix));
        return;
      }
      break;
    case Op::BeginMark:
      // Set aside when a later removal may have to take its replacement
      // text out.
      if (carries_replacement_text(op.name(), args)) {
        s.open_marks.push(s.output.hold(op.take()));
        return;
      }
      s.open_marks.push(OpenMarks::kNotHeld);
      break;
    case Op::EndMark:
      s.open_marks.pop();
      break;
    case Op::Paint:
      if (s.painter && !args.empty() && args[0].kind == Operand::Kind::Name) {
        XObjectPainter::Verdict verdict = s.painter->paint(args[0].bytes, s);
        if (verdict.kind == XObjectPainter::Verdict::Kind::Drop) {
          s.note_removal();
          return;
        }
        if (verdict.kind == XObjectPainter::Verdict::Kind::Rename) {
          Operation renamed = op.take();
          renamed.operands[0].bytes = std::move(verdict.name);
          s.output.append(renamed);
          s.note_removal();
          return;
        }
      }
      break;
    case Op::FillColor:
    case Op::StrokeColor: {
      // Only a pattern's colour is a name (after the components of one
      // that is not coloured); any other colour, or a new colour space,
      // paints no pattern.
      std::string& pattern = kind == Op::FillColor ? s.fill_pattern : s.stroke_pattern;
      if (op.name().size() == 3 && !args.empty() && args.back().kind == Operand::Kind::Name)
        pattern = args.back().bytes;
      else
        pattern.clear();
      break;
    }
    case Op::LineWidth:
      s.line_width = number(0);
      break;
    case Op::PathPoints:
      if (!s.fill_pattern.empty() || !s.stroke_pattern.empty()) add_path_points(s, op.name(), args);
      break;
    case Op::PathEnd:
      if (!(s.path.x0 > s.path.x1)) use_patterns(s, op.name());
      s.path = kNoBox;
      break;
    case Op::InlineImage:
      ++s.inline_images;
      // An inline image fills the unit square of the current transformation.
      if (s.reach) grow_box(*s.reach, bounds_of(s.ctm, 0, 0, 1, 1));
      // A stencil mask paints with the fill colour.
      if (!s.fill_pattern.empty()) use_pattern(s, s.fill_pattern, bounds_of(s.ctm, 0, 0, 1, 1));
      if (box_hits(bounds_of(s.ctm, 0, 0, 1, 1), s.mask_rects)) {
        // Its samples under the rectangles are cleared in a copy painted in
        // its place; without a painter it goes whole.
        XObjectPainter::Verdict verdict{XObjectPainter::Verdict::Kind::Drop, {}};
        if (s.painter)
          verdict = s.painter->paint_inline_image(args, op.source(), s.inline_images, s);
        if (verdict.kind == XObjectPainter::Verdict::Kind::Rename) {
          const Operand name = Operand::name(std::move(verdict.name));
          s.output.append("Do", std::span<const Operand>(&name, 1));
        }
        if (verdict.kind != XObjectPainter::Verdict::Kind::Keep) {
          s.note_removal();
          return;
        }
      }
      break;
    case Op::Other:
      break;
  }
  op.keep(s.output);
}

}  // namespace

void settle_text_position(PageRedactor& s) {
  if (!s.deferred.active) return;
  const PageRedactor::DeferredRun run = s.deferred;
  s.deferred.active = false;
  advance_run(s, *run.metrics, run.operands, run.font_size, run.char_spacing, run.word_spacing,
              run.horizontal_scaling);
}

void redact_text_operation(PageRedactor& s, Operation op, std::span<const Operand> operands,
                           std::vector<Operation> prefix) {
  Pending pending(op);
  redact_text(s, pending, operands, std::move(prefix));
}

void process_operation(PageRedactor& s, Operation op) {
  Pending pending(op);
  process(s, pending);
}

void process_operation(PageRedactor& s, const OperationView& op) {
  Pending pending(op);
  process(s, pending);
}

std::string closing_operations(const PageRedactor& s) {
  std::string out;
  if (s.in_text) out += "ET\n";
  for (std::size_t i = 0; i < s.open_marks.size(); ++i) out += "EMC\n";
  for (std::size_t i = 0; i < s.saved_states.size(); ++i) out += "Q\n";
  return out;
}

}  // namespace tavrin::pdf
