// The walk over one content stream: the part of the graphics and text state
// that places text, and the rewrite of text-showing operations that drops
// every glyph under a mask rectangle.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/content.hpp"
#include "pdf/font_metrics.hpp"
#include "pdf/memory_room.hpp"

namespace tavrin::pdf {

// (a b c d e f): maps (x, y) to (a·x + c·y + e, b·x + d·y + f). All
// arithmetic in 32-bit floats.
struct Matrix {
  float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  static Matrix translation(float tx, float ty) { return {1, 0, 0, 1, tx, ty}; }
  // m × n: m applied first, then n.
  friend Matrix operator*(const Matrix& m, const Matrix& n);
  friend bool operator==(const Matrix&, const Matrix&) = default;
};

// An area to clear, in the page's default user space.
struct MaskRect {
  float x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const MaskRect&, const MaskRect&) = default;
};

// An axis-aligned box in default user space.
struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The box around four points; a NaN coordinate is passed over where another
// point has a number.
Box bounds_of(const Matrix& m, float x0, float y0, float x1, float y1);
// Strict overlap: a box that only touches a rectangle's edge does not hit it.
bool box_hits(const Box& box, std::span<const MaskRect> rects);
// Grows `into` to hold `box`; a box with a side that is no finite number
// makes it the whole plane, and one that holds nothing leaves it.
void grow_box(Box& into, const Box& box);
// A box that holds nothing, for grow_box to start from.
inline constexpr Box kNoBox{INFINITY, INFINITY, -INFINITY, -INFINITY};

// Operand i as a number (0 when missing or not a number).
float array_number_at(std::span<const Operand> operands, std::size_t index);
Matrix operands_to_matrix(std::span<const Operand> operands);

class PageRedactor;

// Text that could not be placed exactly: the form showing it (empty for the
// walked content's own text), the font's resource name there and the font's
// /BaseFont.
struct UnplacedKey {
  std::string form;
  std::string font;
  std::string base_font;
  friend auto operator<=>(const UnplacedKey&, const UnplacedKey&) = default;
};
using UnplacedCounts = std::map<UnplacedKey, std::size_t>;

// Decides about "Do": form XObjects are rewritten the same way, images under
// a rectangle are cleared or left out.
class XObjectPainter {
 public:
  struct Verdict {
    enum class Kind { Keep, Drop, Rename } kind = Kind::Keep;
    std::string name;  // Rename: the resource name of the cleared copy
  };
  virtual ~XObjectPainter() = default;
  virtual Verdict paint(std::string_view name, const PageRedactor& state) = 0;
  // A tiling pattern of that resource name paints within `area` (the box
  // of the path filled or stroked with it, in the walk's space).
  virtual void use_pattern(std::string_view name, const Box& area, const PageRedactor& state) {
    (void)name, (void)area, (void)state;
  }
  // An inline image under a rectangle: `image` its dictionary's keys and
  // values, `source` its operation from "BI" to "EI", `number` its place
  // among the walked content's inline images (from 1). Rename paints the
  // cleared copy under that name instead.
  virtual Verdict paint_inline_image(std::span<const Operand> image, std::string_view source,
                                     std::size_t number, const PageRedactor& state) {
    (void)image, (void)source, (void)number, (void)state;
    return {Verdict::Kind::Drop, {}};
  }
};

// The part of the graphics state that "q" saves and "Q" restores.
struct GraphicsState {
  std::optional<std::string> font;
  // The selected font's metrics; nullptr means the fallback.
  const FontMetrics* metrics = nullptr;
  Matrix ctm;
  float font_size = 0;
  float char_spacing = 0;
  float word_spacing = 0;
  float horizontal_scaling = 1;
  float leading = 0;
  float rise = 0;
  // The pattern that fills and strokes paint with, by resource name; empty
  // for any other colour.
  std::string fill_pattern;
  std::string stroke_pattern;
  float line_width = 1;
};

// True when the two states are the same bit for bit.
bool same_state(const GraphicsState& a, const GraphicsState& b);

// The states that "q" saved, as runs of equal ones: content that saves the
// same state many times over takes the room of one.
class SavedStates {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push(const GraphicsState& state);
  // Restores the state saved last into `state`; false when none is saved.
  bool pop(GraphicsState& state);
  // Asked before the runs take more room; none in tests.
  MemoryGuard* guard = nullptr;

 private:
  struct Run {
    GraphicsState state;
    std::size_t count = 0;
  };
  std::vector<Run> runs_;
  std::size_t size_ = 0;
};

// The rewritten content as text, written as the walk goes: kept operations
// are copied byte for byte and new ones written out, one line feed between
// two. Marked content that a later removal may still change (it carries
// replacement text) waits aside, and is written into its place when the
// text is taken.
class ContentText {
 public:
  // The text starts with `start` (no separator follows it).
  explicit ContentText(std::string start = {});

  // The number of operations.
  std::size_t size() const { return count_; }
  void append_source(std::string_view bytes);
  void append(std::string_view op, std::span<const Operand> operands);
  void append(const Operation& op) { append(op.op, op.operands); }
  // An operation that may still change, set aside; its index for held().
  std::size_t hold(Operation op);
  Operation& held(std::size_t index) { return held_[index].op; }

  // For writing one operation in pieces: begin() separates it from the one
  // before and gives the text to append to, after ensure() made room.
  std::string& begin();
  void ensure(std::size_t more) {
    if (text_.capacity() - text_.size() < more) grow(more);
  }
  // Undoes what came after a mark.
  struct Mark {
    std::size_t bytes = 0, count = 0;
  };
  Mark mark() const { return {text_.size(), count_}; }
  void rollback(Mark mark);

  // The whole text, with what waits aside in its place.
  std::string text() const;
  std::string take();

  // Asked before the text takes more room; none in tests.
  MemoryGuard* guard = nullptr;

 private:
  void separate() {
    if (count_++ > 0) text_ += '\n';
  }
  void grow(std::size_t more);

  struct Held {
    std::size_t at;  // where its text goes in text_
    Operation op;
  };
  std::string text_;
  std::size_t count_ = 0;
  std::vector<Held> held_;
};

// The marked content not yet closed, innermost last, as runs: each either one
// operation held aside in the output or any number of others.
class OpenMarks {
 public:
  static constexpr std::size_t kNotHeld = SIZE_MAX;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push(std::size_t held);
  void pop();
  // The held indices, outermost first.
  template <typename F>
  void for_each_held(F f) const {
    for (const Run& r : runs_)
      if (r.held != kNotHeld) f(r.held);
  }

 private:
  struct Run {
    std::size_t held;
    std::size_t count;
  };
  std::vector<Run> runs_;
  std::size_t size_ = 0;
};

class PageRedactor : public GraphicsState {
 public:
  // `bytes`: the room the output text starts with.
  PageRedactor(std::span<const MaskRect> rects, const FontTable& fonts, std::size_t bytes);

  SavedStates saved_states;
  ContentText output;
  std::span<const MaskRect> mask_rects;
  const FontTable* fonts;
  Matrix text_matrix;
  Matrix line_matrix;

  // How far, in text space, the true text position may lie from
  // text_matrix after text that could not be measured was kept.
  float slack = 0;
  // Where the other placement (FontMetrics::other_widths) puts the text
  // position: this far along the line from text_matrix, in text space. A
  // line move sets it back to 0.
  float apart = 0;
  bool in_text = false;
  OpenMarks open_marks;
  // Set when anything was removed or replaced.
  bool changed = false;
  XObjectPainter* painter = nullptr;
  // When set, grows to hold every box the walk tests its text and images by
  // (see grow_box): where the walked content may paint, whatever clips it.
  // Such a walk measures and removes nothing: it runs without rectangles.
  Box* reach = nullptr;
  // The box of the path under construction, while a pattern is the colour.
  Box path = kNoBox;
  // Set for content whose every removal is said in the report (a pattern's
  // cell, whose copies lie wherever it tiles).
  bool report_removals = false;
  // The inline images met so far.
  std::size_t inline_images = 0;
  // When set, counts the text operations removed whole because their glyphs
  // could not be placed, or in part where a glyph went only for the doubt
  // about its place.
  UnplacedCounts* unplaced = nullptr;

  // Per-code advances of the simple font measured last (glyph_width / 1000),
  // and width_doubt for codes without a listed positive width: looked up once
  // per glyph instead of computed.
  // A walk may go on with the table of an earlier one (see kept_advances;
  // set `font` to nullptr first): pages that share a font find its metrics
  // equal to those the table was made from and keep it.
  struct CodeAdvances {
    const FontMetrics* font = nullptr;
    std::array<float, 256> width{};
    std::array<float, 256> doubt{};
    std::array<bool, 256> unlisted{};
    // The other placement's advances (other_width / 1000), and whether the
    // font has one.
    std::array<float, 256> other{};
    bool has_other = false;
    // The largest |width| (infinite when any is not finite) and doubt.
    float widest = 0;
    float most_doubt = 0;
    // Every code from listed_first to listed_last has a listed width: text
    // inside that range needs no count of unlisted codes.
    unsigned listed_first = 1;
    unsigned listed_last = 0;
    // What the table was made from, when `made`.
    bool made = false;
    std::uint32_t first_char = 0;
    float default_width = 0;
    float default_doubt = 0;
    std::vector<float> widths;
    std::vector<float> doubts;
    std::vector<float> other_widths;
  };
  CodeAdvances advances;
  // When set, used instead of `advances`: a table kept from walk to walk.
  CodeAdvances* kept_advances = nullptr;

  // A kept run of text whose move of the text matrix (and slack) is worked
  // out only when a later operation needs it: text is mostly followed by a
  // line move that sets both anew. Only walks whose operands stay readable
  // until the next operation is handled set `defer_advances`.
  struct DeferredRun {
    bool active = false;
    const FontMetrics* metrics = nullptr;
    std::span<const Operand> operands;
    float font_size = 0, char_spacing = 0, word_spacing = 0, horizontal_scaling = 1;
  };
  bool defer_advances = false;
  DeferredRun deferred;

  const FontMetrics& current_metrics() const {
    return metrics ? *metrics : fallback_font_metrics();
  }
  // Records a removal: marked content around it loses its replacement texts,
  // which would otherwise keep the removed words.
  void note_removal();
};

void process_operation(PageRedactor& state, Operation op);
// Applies a deferred move of the text position (see DeferredRun).
void settle_text_position(PageRedactor& state);
// The same for an operation a reader yields; what is kept is copied from it.
void process_operation(PageRedactor& state, const OperationView& op);

// Rewrites one text-showing operation: `operands` are its strings and
// numbers (they may live inside `op`, which is only moved once they are
// read), `prefix` the operations that stand in for its line move.
void redact_text_operation(PageRedactor& state, Operation op, std::span<const Operand> operands,
                           std::vector<Operation> prefix);

// Operations that end what the walked content left open (a text object,
// marked content), so that what follows starts outside them.
std::string closing_operations(const PageRedactor& state);

}  // namespace tavrin::pdf
