#include "pdf/font_metrics.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin::pdf {

const FontMetrics& fallback_font_metrics() {
  static const FontMetrics fallback = [] {
    FontMetrics m;
    m.measurable = false;
    // Across its line, unplaced text may reach a generous line's height.
    m.box_bottom = -0.5f;
    m.box_top = 1.2f;
    return m;
  }();
  return fallback;
}

float glyph_width(const FontMetrics& m, std::uint32_t code) {
  if (m.two_byte) {
    for (const CidWidthRange& r : m.cid_ranges)
      if (r.first <= code && code <= r.last) return r.width;
    return m.default_width;
  }
  if (code >= m.first_char) {
    std::uint64_t index = code - m.first_char;
    if (index < m.widths.size()) return m.widths[index];
  }
  return m.default_width;
}

float other_width(const FontMetrics& m, std::uint32_t code) {
  if (code < m.other_widths.size()) return m.other_widths[code];
  return glyph_width(m, code);
}

float width_doubt(const FontMetrics& m, std::uint32_t code) {
  if (m.two_byte) return 0;
  if (code >= m.first_char) {
    std::uint64_t index = code - m.first_char;
    if (index < m.widths.size()) return index < m.doubts.size() ? m.doubts[index] : 0.0f;
  }
  return m.default_doubt;
}

float widest_glyph(const FontMetrics& m) {
  float widest = std::max(2000.0f, std::fabs(m.default_width));
  for (float w : m.widths)
    if (std::isfinite(w)) widest = std::max(widest, std::fabs(w));
  for (float w : m.other_widths)
    if (std::isfinite(w)) widest = std::max(widest, std::fabs(w));
  for (const CidWidthRange& r : m.cid_ranges)
    if (std::isfinite(r.width)) widest = std::max(widest, std::fabs(r.width));
  return widest;
}

std::uint32_t code_from_number(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967296.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

}  // namespace tavrin::pdf
