// The content walk (text state) and the text-showing rewrite on operations
// given as content text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/content.hpp"
#include "pdf/text_walk.hpp"

namespace tavrin::pdf {
namespace {

// A simple font whose every code is 500 wide, under the name F1.
FontTable fonts_500() {
  FontMetrics m;
  m.widths.assign(256, 500);
  FontMetrics two;
  two.two_byte = true;
  two.default_width = 500;
  FontTable table;
  table.emplace("F1", m);
  table.emplace("F2", two);
  FontMetrics unknown;  // e.g. a character map we do not read
  unknown.two_byte = true;
  unknown.measurable = false;
  table.emplace("F3", unknown);
  return table;
}

struct Walk {
  std::vector<MaskRect> rects;
  FontTable fonts = fonts_500();
  std::string source;
  std::vector<Operation> ops;
  PageRedactor state{rects, fonts, 0};

  Walk(std::vector<MaskRect> r, std::string content)
      : rects(std::move(r)), source(std::move(content)) {
    state.mask_rects = rects;
    Result<std::vector<Operation>> parsed = parse_content(source);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().chain_text());
    if (parsed) ops = std::move(*parsed);
    for (Operation& op : ops) process_operation(state, std::move(op));
  }
  std::string output() const { return state.output.text(); }
};

TEST(Matrix, ProductAppliesTheLeftMatrixFirst) {
  Walk w({}, "1 0 0 1 50 50 cm 2 0 0 2 0 0 cm");
  EXPECT_EQ(w.state.ctm, (Matrix{2, 0, 0, 2, 50, 50}));
  Box b = bounds_of(w.state.ctm, 1, 1, 1, 1);
  EXPECT_EQ(b.x0, 52);
  EXPECT_EQ(b.y0, 52);
}

TEST(ContentWalk, StateFollowsTheOperators) {
  struct Case {
    const char* content;
    Matrix ctm;
    Matrix text;
    Matrix line;
    float leading;
  };
  const Matrix id{};
  const Case cases[] = {
      // cm and Tm need exactly six operands.
      {"1 0 0 1 5 5 cm 1 0 0 1 5 5 6 cm 1 2 3 4 5 cm", {1, 0, 0, 1, 5, 5}, id, id, 0},
      {"BT 1 0 0 1 100 700 Tm 1 0 0 1 1 1 1 Tm",
       id,
       {1, 0, 0, 1, 100, 700},
       {1, 0, 0, 1, 100, 700},
       0},
      // q/Q restore the CTM but not the text matrix.
      {"q 2 0 0 2 0 0 cm Q", id, id, id, 0},
      // Saves of one state and of another, restored in turn.
      {"q q 2 0 0 2 0 0 cm q q Q Q Q", id, id, id, 0},
      {"q 2 0 0 2 0 0 cm q q Q Q", {2, 0, 0, 2, 0, 0}, id, id, 0},
      {"BT 1 0 0 1 100 700 Tm q Q", id, {1, 0, 0, 1, 100, 700}, {1, 0, 0, 1, 100, 700}, 0},
      {"BT 100 700 Td 14 TL T*", id, {1, 0, 0, 1, 100, 686}, {1, 0, 0, 1, 100, 686}, 14},
      {"BT 100 700 Td 0 -20 TD", id, {1, 0, 0, 1, 100, 680}, {1, 0, 0, 1, 100, 680}, 20},
      // ET changes nothing: Td moves from the old line matrix.
      {"BT 100 700 Td ET 10 0 Td", id, {1, 0, 0, 1, 110, 700}, {1, 0, 0, 1, 110, 700}, 0},
      // A double quote with two operands does nothing; ' moves a line.
      {"BT 12 TL 100 700 Td 1 2 \"", id, {1, 0, 0, 1, 100, 700}, {1, 0, 0, 1, 100, 700}, 12},
      {"BT 12 TL 100 700 Td '", id, {1, 0, 0, 1, 100, 688}, {1, 0, 0, 1, 100, 688}, 12},
  };
  for (const Case& c : cases) {
    Walk w({}, c.content);
    EXPECT_EQ(w.state.ctm, c.ctm) << c.content;
    EXPECT_EQ(w.state.text_matrix, c.text) << c.content;
    EXPECT_EQ(w.state.line_matrix, c.line) << c.content;
    EXPECT_EQ(w.state.leading, c.leading) << c.content;
    // Nothing covered: the output is the input, operation for operation.
    EXPECT_EQ(w.state.output.size(), w.ops.size()) << c.content;
  }
}

TEST(ContentWalk, FontAndSpacingOperators) {
  Walk a({}, "q /F1 12 Tf 2 Tc 3 Tw 50 Tz 4 TL 5 Ts Q");
  EXPECT_FALSE(a.state.font.has_value());
  EXPECT_EQ(a.state.font_size, 0);
  EXPECT_EQ(a.state.horizontal_scaling, 1);
  Walk b({}, "/F1 12 Tf 2 Tc 3 Tw 50 Tz 4 TL 5 Ts");
  EXPECT_EQ(b.state.font, "F1");
  EXPECT_EQ(b.state.font_size, 12);
  EXPECT_EQ(b.state.char_spacing, 2);
  EXPECT_EQ(b.state.word_spacing, 3);
  EXPECT_EQ(b.state.horizontal_scaling, 0.5f);
  EXPECT_EQ(b.state.leading, 4);
  EXPECT_EQ(b.state.rise, 5);
  Walk c({}, "/F1 Tf");
  EXPECT_EQ(c.state.font, "F1");
  EXPECT_EQ(c.state.font_size, 0);
  Walk d({}, "(F1) 12 Tf Tz");
  EXPECT_FALSE(d.state.font.has_value());
  EXPECT_EQ(d.state.font_size, 12);
  EXPECT_EQ(d.state.horizontal_scaling, 0);
}

TEST(ContentWalk, UnmatchedRestoreIsLeftOut) {
  // A stray Q would pop the save that wraps the page content and move the
  // black boxes; readers ignore it, so it goes.
  Walk w({}, "Q 1 0 0 1 5 5 cm");
  EXPECT_EQ(w.output(), "1 0 0 1 5 5 cm");
  EXPECT_EQ(w.state.ctm, (Matrix{1, 0, 0, 1, 5, 5}));
}

// The rectangle x 105, y 696, 7 by 8 covers B and C of ABCD at (100, 700)
// size 10; A only touches it.
const MaskRect kOverBC{105, 696, 7, 8};

TEST(TextRewrite, DropsCoveredGlyphsAndKeepsPositions) {
  struct Case {
    const char* content;
    std::vector<MaskRect> rects;
    const char* expected;
  };
  const std::vector<MaskRect> none;
  const std::vector<MaskRect> all{{0, 0, 1000, 1000}};
  const Case cases[] = {
      {"BT /F1 10 Tf 100 700 Td (ABCD) Tj ET",
       {kOverBC},
       "BT\n/F1 10 Tf\n100 700 Td\n[(A) -500 -500 (D)] TJ\nET"},
      // Nothing covered: kept byte for byte, whatever the operator.
      {"BT /F1 10 Tf 100 700 Td (ABCD) Tj 14 TL (ABCD) ' ET", none,
       "BT\n/F1 10 Tf\n100 700 Td\n(ABCD) Tj\n14 TL\n(ABCD) '"},
      {"BT /F1 10 Tf (ABCD) Tj ET", all, "BT\n/F1 10 Tf\n[-500 -500 -500 -500] TJ\nET"},
      // The space gets the word spacing; a two-byte font never adds it.
      {"BT /F1 10 Tf 2 Tw (a b) Tj ET", all, "BT\n/F1 10 Tf\n2 Tw\n[-500 -700 -500] TJ\nET"},
      {"BT /F2 10 Tf 2 Tw <0020> Tj ET", all, "BT\n/F2 10 Tf\n2 Tw\n[-500] TJ\nET"},
      // Size 0: covered glyphs vanish without numbers.
      {"BT /F1 0 Tf 100 700 Td (AB) Tj ET", all, "BT\n/F1 0 Tf\n100 700 Td\n[] TJ\nET"},
      // TJ: numbers and other operands carry over, empty strings go.
      {"BT /F1 10 Tf 100 700 Td [(AB) 120 () /X] TJ ET",
       {{99, 696, 3, 8}},
       "BT\n/F1 10 Tf\n100 700 Td\n[-500 (B) 120 /X] TJ\nET"},
      {"BT /F1 10 Tf 100 700 Td <414243> Tj ET",
       {{106, 696, 3, 8}},
       "BT\n/F1 10 Tf\n100 700 Td\n[<41> -500 <43>] TJ\nET"},
      // A replaced ' and " keep their line moves and spacing as a prefix.
      {"BT /F1 10 Tf 12 TL 100 712 Td (ABCD) ' ET",
       {kOverBC},
       "BT\n/F1 10 Tf\n12 TL\n100 712 Td\nT*\n[(A) -500 -500 (D)] TJ\nET"},
      {"BT /F1 10 Tf 12 TL 100 712 Td 0 0 (ABCD) \" ET",
       {kOverBC},
       "BT\n/F1 10 Tf\n12 TL\n100 712 Td\n0 Tw\n0 Tc\nT*\n[(A) -500 -500 (D)] TJ\nET"},
      // The rise lifts the boxes above the rectangle.
      {"BT /F1 10 Tf 9 Ts 100 700 Td (ABCD) Tj ET",
       {kOverBC},
       "BT\n/F1 10 Tf\n9 Ts\n100 700 Td\n(ABCD) Tj"},
      // Operators differing in case or length are not text-showing.
      {"BT /F1 10 Tf (ABCD) tj (ABCD) Tjx ET", all, "BT\n/F1 10 Tf\n(ABCD) tj\n(ABCD) Tjx\nET"},
  };
  for (const Case& c : cases) {
    Walk w(c.rects, c.content);
    std::string out = w.output();
    EXPECT_EQ(out.substr(0, std::string(c.expected).size()), c.expected) << c.content;
  }
}

TEST(TextRewrite, TextMatrixAdvancesAlikeWhetherKeptOrReplaced) {
  Walk kept({}, "BT /F1 10 Tf 100 700 Td (ABCD) Tj");
  Walk cut({kOverBC}, "BT /F1 10 Tf 100 700 Td (ABCD) Tj");
  EXPECT_EQ(kept.state.text_matrix.e, 120);
  EXPECT_EQ(cut.state.text_matrix.e, 120);
  Walk tj({}, "BT /F1 10 Tf [(A) 120] TJ");
  EXPECT_FLOAT_EQ(tj.state.text_matrix.e, 5 - 1.2f);
  Walk scaled({}, "BT /F1 10 Tf 200 Tz 1 Tc (AB) Tj");
  EXPECT_EQ(scaled.state.text_matrix.e, 24);
  Walk two({}, "BT /F2 10 Tf <000100> Tj");
  EXPECT_EQ(two.state.text_matrix.e, 10);  // two codes: 0x0001 and 0x00
}

TEST(TextRewrite, UnmeasurableFontDropsTheWholeOperationNearARectangle) {
  // A font name not in the resources, and a character map we cannot read:
  // the glyphs cannot be placed, so text near a rectangle goes whole.
  for (const char* content :
       {"BT /Nope 10 Tf 100 700 Td (ABCD) Tj ET", "BT /F3 10 Tf 100 700 Td <00410042> Tj ET"}) {
    Walk near({kOverBC}, content);
    EXPECT_EQ(near.output().find("Tj"), std::string::npos) << content << " -> " << near.output();
    Walk far({{400, 100, 10, 10}}, content);
    EXPECT_NE(far.output().find("Tj"), std::string::npos) << content;
  }
  // A line moved by a replaced unmeasured ' still moves.
  Walk quote({kOverBC}, "BT /F3 10 Tf 12 TL 100 712 Td <0041> ' ET");
  EXPECT_EQ(quote.output(), "BT\n/F3 10 Tf\n12 TL\n100 712 Td\nT*\nET");
}

TEST(TextRewrite, KeptUnmeasuredTextWidensLaterBoxes) {
  // After text of unknown width, later glyphs on the same line may lie
  // further right than the walk thinks; they are tested with that slack.
  const char* content = "BT /F3 10 Tf 100 700 Td <00410041> Tj /F1 10 Tf [-10000 (B)] TJ ET";
  Walk w({{240, 696, 10, 8}}, content);
  EXPECT_NE(w.output().find("<00410041> Tj"), std::string::npos);
  EXPECT_EQ(w.output().find("(B)"), std::string::npos) << w.output();
  // Measured alone, B lies at x 200 to 205, clear of the rectangle.
  Walk alone({{240, 696, 10, 8}}, "BT /F1 10 Tf 100 700 Td [-10000 (B)] TJ ET");
  EXPECT_NE(alone.output().find("(B)"), std::string::npos);
}

TEST(TextRewrite, RemovalStripsReplacementTextOfEnclosingMarkedContent) {
  Walk w({kOverBC},
         "/Span << /ActualText (ABCD) /Lang (en) >> BDC BT /F1 10 Tf 100 700 Td (ABCD) Tj ET EMC");
  std::string out = w.output();
  EXPECT_EQ(out.find("ActualText"), std::string::npos) << out;
  EXPECT_NE(out.find("/Lang (en)"), std::string::npos) << out;
}

TEST(ContentWalk, InlineImageUnderARectangleGoes) {
  const char* content = "q 10 0 0 10 100 700 cm BI /W 1 /H 1 /CS /G /BPC 8 ID \x7f EI Q";
  Walk under({{104, 704, 1, 1}}, content);
  EXPECT_EQ(under.output().find("BI"), std::string::npos);
  Walk beside({{300, 300, 1, 1}}, content);
  EXPECT_NE(beside.output().find("BI /W 1 /H 1 /CS /G /BPC 8 ID \x7f EI"), std::string::npos);
}

TEST(ContentWalk, ClosingOperationsEndWhatTheContentLeftOpen) {
  Walk w({}, "q q /X BMC BT");
  EXPECT_EQ(closing_operations(w.state), "ET\nEMC\nQ\nQ\n");
}

// The page rewrite reads operations one at a time and defers text moves that
// a line move makes moot; it must write what the walk over a parsed list
// writes and end in the same text state.
TEST(ContentWalk, ReaderDrivenWalkMatchesTheListWalk) {
  const std::vector<MaskRect> rects{kOverBC, {300, 640, 40, 30}};
  const char* contents[] = {
      // Runs followed by line moves, by other runs, by state changes.
      "BT /F1 10 Tf 14 TL 100 700 Td (ABCD) Tj T* (far away) Tj (ABCD) Tj ET",
      "BT /F1 10 Tf 100 710 Td (ABCD) Tj 0 -10 Td (ABCD) Tj 2 Tc (xy) Tj /F2 10 Tf <0041> Tj ET",
      "BT /F1 10 Tf 290 650 Td [(left) -500 (ABCDEF) 300 (right)] TJ 1 0 0 1 90 700 Tm "
      "(ABCD) Tj 14 TL (ABCD) ' 1 2 (ABCD) \" ET",
      // Codes without a width, rotation, a form of text after a run.
      "BT /F4 10 Tf 95 700 Td (\001\002AB) Tj (CD) Tj ET q 0 1 -1 0 400 600 cm BT /F1 10 Tf "
      "(ABCD) Tj 40 60 Td (ABCD) Tj ET Q",
      // Unmeasurable text, a run before the content ends.
      "BT /F3 10 Tf 100 700 Td <00410042> Tj /F1 10 Tf 20 Tz (ABCDABCD) Tj",
  };
  FontTable fonts = fonts_500();
  FontMetrics gaps;  // only codes 65..70 listed
  gaps.first_char = 65;
  gaps.widths.assign(6, 500);
  gaps.default_width = 700;
  fonts.emplace("F4", gaps);
  for (const char* content : contents) {
    PageRedactor listed(rects, fonts, 0);
    Result<std::vector<Operation>> ops = parse_content(content);
    ASSERT_TRUE(ops.has_value()) << content;
    for (Operation& op : *ops) process_operation(listed, std::move(op));

    PageRedactor streamed(rects, fonts, 0);
    streamed.defer_advances = true;
    ContentReader reader(content);
    OperationView view;
    while (true) {
      Result<bool> more = reader.next(view);
      ASSERT_TRUE(more.has_value()) << content;
      if (!*more) break;
      process_operation(streamed, view);
    }
    settle_text_position(streamed);

    EXPECT_EQ(streamed.output.text(), listed.output.text()) << content;
    EXPECT_EQ(streamed.text_matrix, listed.text_matrix) << content;
    EXPECT_EQ(streamed.slack, listed.slack) << content;
    EXPECT_EQ(streamed.changed, listed.changed) << content;
  }
}

}  // namespace
}  // namespace tavrin::pdf
