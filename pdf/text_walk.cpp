#include "pdf/text_walk.hpp"

#include <algorithm>
#include <cmath>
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

float array_number_at(std::span<const Operand> operands, std::size_t index) {
  return index < operands.size() ? operands[index].number() : 0.0f;
}

Matrix operands_to_matrix(std::span<const Operand> operands) {
  return Matrix{array_number_at(operands, 0), array_number_at(operands, 1),
                array_number_at(operands, 2), array_number_at(operands, 3),
                array_number_at(operands, 4), array_number_at(operands, 5)};
}

PageRedactor::PageRedactor(std::span<const MaskRect> rects, const FontTable& font_table,
                           std::size_t operations)
    : mask_rects(rects), fonts(&font_table) {
  output.reserve(operations);
}

void PageRedactor::note_removal() {
  changed = true;
  // Marked content may carry the words it wraps as /ActualText, /Alt or /E.
  for (std::size_t index : open_marks) {
    Operation& mark = output[index];
    if (mark.op != "BDC" || mark.operands.empty()) continue;
    Operand& properties = mark.operands.back();
    if (properties.kind != Operand::Kind::Dictionary) continue;
    std::vector<Operand> kept;
    for (std::size_t i = 0; i + 1 < properties.items.size(); i += 2) {
      const std::string& key = properties.items[i].bytes;
      if (key == "ActualText" || key == "Alt" || key == "E") continue;
      kept.push_back(std::move(properties.items[i]));
      kept.push_back(std::move(properties.items[i + 1]));
    }
    if (kept.size() != properties.items.size()) {
      properties.items = std::move(kept);
      mark.source = {};
    }
  }
}

namespace {

bool any_area(std::span<const MaskRect> rects) {
  for (const MaskRect& r : rects)
    if (r.width > 0 && r.height > 0) return true;
  return false;
}

void next_line(PageRedactor& s) {
  s.line_matrix = Matrix::translation(0, -s.leading) * s.line_matrix;
  s.text_matrix = s.line_matrix;
  s.slack = 0;
}

void move_text(PageRedactor& s, float tx, float ty) {
  s.line_matrix = Matrix::translation(tx, ty) * s.line_matrix;
  s.text_matrix = s.line_matrix;
  s.slack = 0;
}

void select_font(PageRedactor& s, const std::vector<Operand>& operands) {
  s.font.reset();
  s.metrics = nullptr;
  if (!operands.empty() && operands[0].kind == Operand::Kind::Name) {
    s.font = operands[0].bytes;
    auto it = s.fonts->find(*s.font);
    if (it != s.fonts->end()) s.metrics = &it->second;
  }
  s.font_size = operands.size() >= 2 ? operands[1].number() : 0.0f;
}

// Text in a font we cannot place glyph by glyph: the whole operation goes when
// the area it may cover, bounded generously, touches a rectangle.
void redact_unmeasured(PageRedactor& s, Operation op, std::span<const Operand> operands,
                       std::vector<Operation> prefix) {
  const FontMetrics& m = s.current_metrics();
  const float fs = std::fabs(s.font_size);
  const float th = std::fabs(s.horizontal_scaling);
  const float per_byte =
      (widest_glyph(m) / 1000.0f * fs + std::fabs(s.char_spacing) + std::fabs(s.word_spacing)) * th;
  float reach = 0;
  for (const Operand& o : operands) {
    if (o.kind == Operand::Kind::String)
      reach += static_cast<float>(o.bytes.size()) * per_byte;
    else if (o.is_number())
      reach += std::fabs(o.number()) / 1000.0f * fs * th;
  }
  const float r = s.slack + reach + 2.0f * fs * std::max(1.0f, th);
  const Matrix m2 = s.text_matrix * s.ctm;
  Box box = bounds_of(m2, -r, s.rise - r, r, s.rise + r);
  bool finite = std::isfinite(r) && std::isfinite(box.x0) && std::isfinite(box.x1) &&
                std::isfinite(box.y0) && std::isfinite(box.y1);
  bool hits = finite ? box_hits(box, s.mask_rects) : any_area(s.mask_rects);
  if (!hits) {
    s.output.push_back(std::move(op));
    // Its true advance is unknown: later glyphs may lie anywhere within it.
    s.slack += reach;
    return;
  }
  for (Operation& p : prefix) s.output.push_back(std::move(p));
  s.note_removal();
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
bool clear_of_rects(PageRedactor& s, const FontMetrics& m, std::span<const Operand> operands) {
  const float fs = s.font_size, tc = s.char_spacing, tw = s.word_spacing, th = s.horizontal_scaling;
  const float k = fs * th;
  const float left = std::min(0.0f, m.box_left), right = std::max(0.0f, m.box_right);
  Matrix tm = s.text_matrix;
  // With finite c and d the translation product changes only e and f.
  const bool plain = std::isfinite(tm.c) && std::isfinite(tm.d);
  float slack = s.slack;
  float pos = 0, lo = INFINITY, hi = -INFINITY;
  std::size_t glyphs = 0;
  for (const Operand& operand : operands) {
    if (operand.kind == Operand::Kind::String) {
      const std::string& bytes = operand.bytes;
      const std::size_t step = m.two_byte ? 2 : 1;
      for (std::size_t i = 0; i < bytes.size(); i += step) {
        std::uint32_t code = static_cast<unsigned char>(bytes[i]);
        if (step == 2 && i + 1 < bytes.size())
          code = code * 256 + static_cast<unsigned char>(bytes[i + 1]);
        // glyph_width and width_doubt, inlined for the common simple font.
        float w;
        if (!m.two_byte) {
          const std::uint32_t index = code - m.first_char;
          if (code >= m.first_char && index < m.widths.size() && m.widths[index] > 0) {
            w = m.widths[index] / 1000.0f;
          } else {
            w = m.default_width / 1000.0f;
            slack += width_doubt(m, code) / 1000.0f * std::fabs(k);
          }
        } else {
          w = glyph_width(m, code) / 1000.0f;
        }
        float spacing = tc;
        if (!m.two_byte && code == 32) spacing += tw;
        const float x0 = std::min(left, w) * k, x1 = std::max(right, w) * k;
        lo = std::min(lo, pos + std::min(x0, x1));
        hi = std::max(hi, pos + std::max(x0, x1));
        const float tx = (w * fs + spacing) * th;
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
    clear = std::isfinite(box.x0) && std::isfinite(box.x1) && std::isfinite(box.y0) &&
            std::isfinite(box.y1) && !box_hits(box, s.mask_rects);
  }
  if (clear) {
    s.text_matrix = tm;
    s.slack = slack;
  }
  return clear;
}

}  // namespace

void redact_text_operation(PageRedactor& s, Operation op, std::span<const Operand> operands,
                           std::vector<Operation> prefix) {
  const FontMetrics& m = s.current_metrics();
  if (!m.measurable) {
    redact_unmeasured(s, std::move(op), operands, std::move(prefix));
    return;
  }
  if (clear_of_rects(s, m, operands)) {
    s.output.push_back(std::move(op));
    return;
  }
  const float fs = s.font_size, tc = s.char_spacing, tw = s.word_spacing, th = s.horizontal_scaling;
  const Matrix scale{fs * th, 0, 0, fs, 0, s.rise};
  std::vector<Operand> fresh;
  fresh.reserve(operands.size() + 4);
  bool removed = false;

  for (const Operand& operand : operands) {
    if (operand.kind == Operand::Kind::String) {
      const std::string& bytes = operand.bytes;
      std::string kept;
      const std::size_t step = m.two_byte ? 2 : 1;
      for (std::size_t i = 0; i < bytes.size(); i += step) {
        std::size_t len = std::min(step, bytes.size() - i);
        std::uint32_t code = static_cast<unsigned char>(bytes[i]);
        if (len == 2) code = code * 256 + static_cast<unsigned char>(bytes[i + 1]);
        const float w = glyph_width(m, code) / 1000.0f;
        float spacing = tc;
        if (!m.two_byte && code == 32) spacing += tw;

        const Matrix render = scale * s.text_matrix * s.ctm;
        const float left = std::min({0.0f, w, m.box_left});
        const float right = std::max({0.0f, w, m.box_right});
        Box box = bounds_of(render, left, m.box_bottom, right, m.box_top);
        if (s.slack > 0) {
          const Matrix place = s.text_matrix * s.ctm;
          const float ex = s.slack * (std::fabs(place.a) + std::fabs(place.c));
          const float ey = s.slack * (std::fabs(place.b) + std::fabs(place.d));
          box = {box.x0 - ex, box.y0 - ey, box.x1 + ex, box.y1 + ey};
        }
        if (box_hits(box, s.mask_rects)) {
          removed = true;
          if (!kept.empty()) {
            fresh.push_back(Operand::string(std::move(kept), operand.flag));
            kept.clear();
          }
          // A number of exactly the glyph's advance keeps later text in place.
          if (fs != 0.0f) fresh.push_back(Operand::real_value((spacing / fs + w) * -1000.0f));
        } else {
          kept.append(bytes, i, len);
        }
        const float tx = (w * fs + spacing) * th;
        s.text_matrix = Matrix::translation(tx, 0) * s.text_matrix;
        if (const float doubt = width_doubt(m, code); doubt > 0)
          s.slack += doubt / 1000.0f * std::fabs(fs * th);
      }
      if (!kept.empty()) fresh.push_back(Operand::string(std::move(kept), operand.flag));
    } else if (operand.is_number()) {
      const float tx = (operand.number() / -1000.0f) * fs * th;
      s.text_matrix = Matrix::translation(tx, 0) * s.text_matrix;
      fresh.push_back(operand);
    } else {
      fresh.push_back(operand);
    }
  }

  if (!removed) {
    s.output.push_back(std::move(op));
    return;
  }
  for (Operation& p : prefix) s.output.push_back(std::move(p));
  s.output.emplace_back("TJ", std::vector<Operand>{Operand::array(std::move(fresh))});
  s.note_removal();
}

void process_operation(PageRedactor& s, Operation op) {
  const std::string& name = op.op;
  const std::vector<Operand>& args = op.operands;
  auto number = [&args](std::size_t i) { return array_number_at(args, i); };

  if (name == "q") {
    s.saved_states.push_back({s.font, s.metrics, s.ctm, s.font_size, s.char_spacing, s.word_spacing,
                              s.horizontal_scaling, s.leading, s.rise});
  } else if (name == "Q") {
    if (s.saved_states.empty()) {
      // A restore without a save would pop the save that wraps the page's
      // content; readers ignore it, so it is left out.
      return;
    }
    SavedGraphicsState& top = s.saved_states.back();
    s.font = std::move(top.font);
    s.metrics = top.metrics;
    s.ctm = top.ctm;
    s.font_size = top.font_size;
    s.char_spacing = top.char_spacing;
    s.word_spacing = top.word_spacing;
    s.horizontal_scaling = top.horizontal_scaling;
    s.leading = top.leading;
    s.rise = top.rise;
    s.saved_states.pop_back();
  } else if (name == "cm") {
    if (args.size() == 6) s.ctm = operands_to_matrix(args) * s.ctm;
  } else if (name == "BT") {
    s.text_matrix = Matrix{};
    s.line_matrix = Matrix{};
    s.slack = 0;
    s.in_text = true;
  } else if (name == "ET") {
    s.in_text = false;
  } else if (name == "Tf") {
    select_font(s, args);
  } else if (name == "Tc") {
    s.char_spacing = number(0);
  } else if (name == "Tw") {
    s.word_spacing = number(0);
  } else if (name == "Tz") {
    s.horizontal_scaling = number(0) / 100.0f;
  } else if (name == "TL") {
    s.leading = number(0);
  } else if (name == "Ts") {
    s.rise = number(0);
  } else if (name == "Td") {
    move_text(s, number(0), number(1));
  } else if (name == "TD") {
    s.leading = -number(1);
    move_text(s, number(0), number(1));
  } else if (name == "Tm") {
    if (args.size() == 6) {
      s.line_matrix = operands_to_matrix(args);
      s.text_matrix = s.line_matrix;
      s.slack = 0;
    }
  } else if (name == "T*") {
    next_line(s);
  } else if (name == "Tj") {
    std::span<const Operand> shown = op.operands;
    redact_text_operation(s, std::move(op), shown, {});
    return;
  } else if (name == "TJ") {
    std::span<const Operand> shown;
    if (!args.empty() && args[0].kind == Operand::Kind::Array) shown = args[0].items;
    redact_text_operation(s, std::move(op), shown, {});
    return;
  } else if (name == "'") {
    next_line(s);
    std::span<const Operand> shown = op.operands;
    std::vector<Operation> prefix;
    prefix.emplace_back("T*");
    redact_text_operation(s, std::move(op), shown, std::move(prefix));
    return;
  } else if (name == "\"") {
    if (args.size() >= 3) {
      s.word_spacing = number(0);
      s.char_spacing = number(1);
      next_line(s);
      std::span<const Operand> shown(&args[2], 1);
      std::vector<Operation> prefix;
      prefix.emplace_back("Tw", std::vector<Operand>{args[0]});
      prefix.emplace_back("Tc", std::vector<Operand>{args[1]});
      prefix.emplace_back("T*");
      redact_text_operation(s, std::move(op), shown, std::move(prefix));
      return;
    }
  } else if (name == "BMC" || name == "BDC") {
    s.open_marks.push_back(s.output.size());
  } else if (name == "EMC") {
    if (!s.open_marks.empty()) s.open_marks.pop_back();
  } else if (name == "Do") {
    if (s.painter && !args.empty() && args[0].kind == Operand::Kind::Name) {
      XObjectPainter::Verdict verdict = s.painter->paint(args[0].bytes, s);
      if (verdict.kind == XObjectPainter::Verdict::Kind::Drop) {
        s.note_removal();
        return;
      }
      if (verdict.kind == XObjectPainter::Verdict::Kind::Rename) {
        op.operands[0].bytes = std::move(verdict.name);
        op.source = {};
        s.output.push_back(std::move(op));
        s.note_removal();
        return;
      }
    }
  } else if (name == "BI") {
    // An inline image fills the unit square of the current transformation.
    if (box_hits(bounds_of(s.ctm, 0, 0, 1, 1), s.mask_rects)) {
      s.note_removal();
      return;
    }
  }
  s.output.push_back(std::move(op));
}

std::string closing_operations(const PageRedactor& s) {
  std::string out;
  if (s.in_text) out += "ET\n";
  for (std::size_t i = 0; i < s.open_marks.size(); ++i) out += "EMC\n";
  for (std::size_t i = 0; i < s.saved_states.size(); ++i) out += "Q\n";
  return out;
}

}  // namespace tavrin::pdf
