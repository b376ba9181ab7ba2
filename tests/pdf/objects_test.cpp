// Forgiving object helpers, font metrics and the media box.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "pdf/objects.hpp"

namespace tavrin::pdf {
namespace {

using test::Builder;

TEST(ObjectHelpers, ResolveFollowsReferences) {
  Builder b;
  QPDFObjectHandle five = b.indirect("5");
  QPDFObjectHandle holder = b.parse("[" + five.unparse() + " 99 0 R]");
  EXPECT_EQ(resolve_object_reference(holder.getArrayItem(0)).getIntValue(), 5);
  EXPECT_TRUE(resolve_object_reference(holder.getArrayItem(1)).isNull());
}

TEST(ObjectHelpers, NumbersArraysAndKinds) {
  Builder b;
  QPDFObjectHandle box = b.parse("[0 0 612.5 792 /X]");
  EXPECT_EQ(array_number_at(box, 2), 612.5f);
  EXPECT_EQ(array_number_at(box, 3), 792.0f);
  EXPECT_EQ(array_number_at(box, 4), 0.0f);  // a name
  EXPECT_EQ(array_number_at(box, 5), 0.0f);  // past the end
  EXPECT_EQ(array_or_none(box)->size(), 5u);
  EXPECT_FALSE(array_or_none(b.parse("<< >>")).has_value());

  const std::pair<const char*, const char*> kinds[] = {
      {"null", "Null"}, {"true", "Boolean"}, {"1", "Integer"}, {"1.5", "Real"},
      {"/N", "Name"},   {"(s)", "String"},   {"[]", "Array"},  {"<<>>", "Dictionary"},
  };
  for (auto [text, name] : kinds) EXPECT_EQ(kind_name(b.parse(text)), name) << text;
  EXPECT_EQ(kind_name(b.stream("x")), "Stream");
  EXPECT_EQ(kind_name(b.indirect("(s)"), true), "Reference");
  EXPECT_EQ(type_error("String", "Integer").chain_text(),
            "object has wrong type; expected type String but found type Integer");
}

TEST(ObjectHelpers, CollectsEachReferenceOnce) {
  Builder b;
  QPDFObjectHandle x = b.indirect("1");
  QPDFObjectHandle y = b.indirect("2");
  QPDFObjectHandle length = b.indirect("3");
  QPDFObjectHandle dict = b.parse("<< /A " + x.unparse() + " /B [" + x.unparse() + " " +
                                  y.unparse() + "] /C << /D " + y.unparse() + " >> >>");
  std::set<QPDFObjGen> seen{y.getObjGen()};
  std::vector<QPDFObjGen> pending;
  collect_object_references(dict, seen, pending);
  EXPECT_EQ(pending, std::vector<QPDFObjGen>{x.getObjGen()});
  QPDFObjectHandle stream = b.stream("data");
  stream.getDict().replaceKey("/L", length);
  collect_object_references(stream.getDict(), seen, pending);
  EXPECT_EQ(pending.back(), length.getObjGen());
  EXPECT_EQ(seen.size(), 3u);
}

struct WidthCase {
  const char* font;
  std::vector<std::pair<std::uint32_t, float>> widths;  // code, width
  bool measurable = true;
};

TEST(FontMetricsRead, WidthsFromFontDictionaries) {
  const WidthCase cases[] = {
      // A listed 0 is an advance of 0; codes outside the list, and entries
      // that are no number, take /MissingWidth, 0 without one.
      {"<< /Subtype /TrueType /FirstChar 32 /Widths [250 0 500] /FontDescriptor << >> >>",
       {{32, 250}, {33, 0}, {34, 500}, {35, 0}, {31, 0}}},
      {"<< /Subtype /Type1 /FirstChar 65 /Widths [1 /X 3] /FontDescriptor << /MissingWidth 7 >> >>",
       {{65, 1}, {66, 7}, {67, 3}}},
      {"<< /Subtype /Type1 /FirstChar -5 /Widths [9] >>", {{0, 9}, {1, 0}}},
      {"<< /Subtype /Type1 /FirstChar 65.9 /Widths [9] >>", {{65, 9}, {66, 0}}},
      // Type0: DW, then both forms of W; the first range listed wins.
      {"<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /DW 500 /W [1 [100 200] "
       "10 20 300] >>] >>",
       {{1, 100}, {2, 200}, {10, 300}, {20, 300}, {3, 500}, {21, 500}}},
      {"<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /W [5 [100 /X 300]] >>] >>",
       {{5, 100}, {6, 1000}, {7, 300}}},
      {"<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /DW 400 /W [10 20] >>] >>",
       {{10, 400}, {20, 400}}},
      {"<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /W [10] >>] >>",
       {{10, 1000}}},
      {"<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /W [10 /Bad 300] >>] >>",
       {{10, 300}, {11, 1000}}},
      {"<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /W [/Bad 1 2 3] >>] >>",
       {{1, 1000}, {2, 1000}}},
      {"<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /W [1 1 5 1 1 9] >>] >>",
       {{1, 5}}},
      // Fonts whose codes or advances cannot be told.
      {"<< /Subtype /Type0 /Encoding /Identity-H >>", {{1, 1000}}, false},
      {"<< /Subtype /Type0 /Encoding /Identity-V /DescendantFonts [<< >>] >>", {}, false},
      {"<< /Subtype /Type0 /Encoding /UniGB-UCS2-H /DescendantFonts [<< /W [1 [9]] >>] >>",
       {},
       false},
      {"<< /Subtype /Type0 /Encoding /GBK-EUC-H /DescendantFonts [<< >>] >>", {}, false},
      // Under a predefined two-byte map any CID of a font without /W takes
      // /DW, 1000 without it.
      {"<< /Subtype /Type0 /Encoding /UniGB-UCS2-H /DescendantFonts [<< >>] >>",
       {{0x4E2D, 1000}, {0x41, 1000}}},
      {"<< /Subtype /Type0 /Encoding /UniJIS-UCS2-HW-H /DescendantFonts [<< /DW 500 >>] >>",
       {{0x3042, 500}}},
      {"<< /Subtype /Type1 /BaseFont /Frutiger >>", {}, false},
      // A standard font without widths: its own metrics, through the
      // encoding given (its own without one); codes naming no glyph of the
      // font get the default width.
      {"<< /Subtype /Type1 /BaseFont /Helvetica >>", {{65, 667}, {39, 222}, {32, 278}, {1, 600}}},
      {"<< /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
       {{39, 191}, {128, 556}, {0x95, 350}}},
      {"<< /Subtype /Type1 /BaseFont /Times-Roman /Encoding << /BaseEncoding /WinAnsiEncoding "
       "/Differences [65 /Euro /bogus] >> /FontDescriptor << /MissingWidth 250 >> >>",
       {{65, 500}, {66, 250}, {67, 667}}},
      {"<< /Subtype /Type1 /BaseFont /Courier >>", {{65, 600}, {0xE1, 600}}},
      {"<< /Subtype /Type1 /BaseFont /Symbol >>", {{97, 631}}},
      {"<< /Subtype /Type1 /BaseFont /ZapfDingbats >>", {{0x21, 974}}},
      // The names readers take for the standard fonts: aliases with styles
      // and subset prefixes.
      {"<< /Subtype /TrueType /BaseFont /Arial >>", {{65, 667}}},
      {"<< /Subtype /TrueType /BaseFont /Arial,Bold >>", {{65, 722}, {105, 278}}},
      {"<< /Subtype /TrueType /BaseFont /ABCDEF+Arial-BoldItalicMT >>", {{65, 722}}},
      {"<< /Subtype /TrueType /BaseFont /TimesNewRoman,Italic >>", {{65, 611}, {105, 278}}},
      {"<< /Subtype /TrueType /BaseFont /TimesNewRomanPSMT >>", {{65, 722}}},
      {"<< /Subtype /TrueType /BaseFont /CourierNew,BoldItalic >>", {{65, 600}}},
      {"<< /Subtype /Type1 /BaseFont /ABCDEF+Times-Bold >>", {{65, 722}, {105, 278}}},
      {"<< /Subtype /TrueType /BaseFont /Arial-Narrow >>", {}, false},
      {"<< /Subtype /Type1 /BaseFont /abcdef+Helvetica >>", {}, false},
      {"<< /Subtype /Type1 /BaseFont /Symbol,Bold >>", {}, false},
      // Listed widths win over the standard ones.
      {"<< /Subtype /Type1 /BaseFont /Helvetica /FirstChar 65 /Widths [9] >>", {{65, 9}, {66, 0}}},
      // Type3: widths are in glyph space, scaled by the font matrix.
      {"<< /Subtype /Type3 /FirstChar 65 /Widths [500 250] /FontMatrix [0.001 0 0 0.001 0 0] "
       "/FontBBox [0 0 500 700] >>",
       {{65, 500}, {66, 250}}},
      {"<< /Subtype /Type3 /FirstChar 0 /Widths [5] /FontMatrix [0.1 0 0 0.1 0 0] /FontBBox [0 0 "
       "5 7] >>",
       {{0, 500}}},
      {"<< /Subtype /Type3 /FirstChar 0 /Widths [5] /FontMatrix [0 0.1 0.1 0 0 0] /FontBBox [0 0 "
       "5 7] >>",
       {},
       false},
      {"<< /Subtype /Type3 /FirstChar 0 /Widths [5] >>", {}, false},
  };
  for (const WidthCase& c : cases) {
    Builder b;
    FontMetrics m = read_font_metrics(b.parse(c.font));
    EXPECT_EQ(m.measurable, c.measurable) << c.font;
    for (auto [code, width] : c.widths)
      EXPECT_EQ(glyph_width(m, code), width) << c.font << " code " << code;
  }
}

// A TrueType font without widths takes the advances of its embedded
// program; a code whose glyph the program does not tell, or whose character
// map the pass does not read, is doubted.
TEST(FontMetricsRead, EmbeddedTrueTypeAdvances) {
  Builder b;
  struct Case {
    const char* font;
    std::vector<std::pair<std::uint32_t, float>> widths;
    std::vector<std::uint32_t> doubted;
    bool measurable = true;
    unsigned cmap_format = 4;
  };
  const Case cases[] = {
      {"<< /Subtype /TrueType /BaseFont /Frutiger /Encoding /WinAnsiEncoding >>",
       {{65, 1000}, {66, 500}, {32, 500}},
       {0xE9, 1}},
      // Glyph names from the differences, uniXXXX among them, over the
      // standard encoding.
      {"<< /Subtype /TrueType /BaseFont /Frutiger /Encoding << /Differences [65 /B /uni0041] >> >>",
       {{65, 500}, {66, 1000}, {67, 500}},
       {}},
      // Listed widths win.
      {"<< /Subtype /TrueType /BaseFont /Frutiger /FirstChar 65 /Widths [250] >>", {{65, 250}}, {}},
      // A character map of format 12 reads as the same map of format 4; one
      // of a format the pass does not read tells no glyph.
      {"<< /Subtype /TrueType /BaseFont /Frutiger /Encoding /WinAnsiEncoding >>",
       {{65, 1000}, {66, 500}, {32, 500}},
       {0xE9, 1},
       true,
       12},
      {"<< /Subtype /TrueType /BaseFont /Frutiger /Encoding /WinAnsiEncoding >>",
       {},
       {65, 66, 32, 0xE9},
       true,
       13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmap_format);
    const std::string program = test::truetype_program(
        [](char ch) { return ch == 'A' ? 2048 : 1024; }, 2048, c.cmap_format);
    QPDFObjectHandle font = b.parse(c.font);
    QPDFObjectHandle descriptor = b.parse("<< /Type /FontDescriptor /Flags 32 >>");
    descriptor.replaceKey("/FontFile2", b.stream(program));
    font.replaceKey("/FontDescriptor", descriptor);
    FontMetrics m = read_font_metrics(font);
    EXPECT_EQ(m.measurable, c.measurable) << c.font;
    for (auto [code, width] : c.widths) {
      EXPECT_EQ(glyph_width(m, code), width) << c.font << " code " << code;
      EXPECT_EQ(width_doubt(m, code), 0) << c.font << " code " << code;
    }
    for (std::uint32_t code : c.doubted)
      EXPECT_GE(width_doubt(m, code), 1000) << c.font << " code " << code;
  }
  // A program that cannot be read places nothing.
  const std::string program = test::truetype_program([](char) { return 1024; });
  QPDFObjectHandle font = b.parse("<< /Subtype /TrueType /BaseFont /Frutiger >>");
  QPDFObjectHandle descriptor = b.parse("<< /Type /FontDescriptor /Flags 32 >>");
  descriptor.replaceKey("/FontFile2", b.stream(program.substr(0, 40)));
  font.replaceKey("/FontDescriptor", descriptor);
  EXPECT_FALSE(read_font_metrics(font).measurable);
}

TEST(FontMetricsRead, ReferencesAreFollowedButNotForTheSubtype) {
  Builder b;
  QPDFObjectHandle w1 = b.indirect("250");
  QPDFObjectHandle widths = b.indirect("[" + w1.unparse() + " 300]");
  QPDFObjectHandle font = b.parse("<< /Subtype /Type1 /FirstChar 32 >>");
  font.replaceKey("/Widths", widths);
  FontMetrics m = read_font_metrics(font);
  EXPECT_EQ(glyph_width(m, 32), 250);
  EXPECT_EQ(glyph_width(m, 33), 300);
  // A subtype behind a reference does not count: read as a simple font.
  QPDFObjectHandle type0 = b.parse("<< /FirstChar 0 /Widths [7] >>");
  type0.replaceKey("/Subtype", b.indirect("/Type0"));
  EXPECT_FALSE(read_font_metrics(type0).two_byte);
  // The table keys are the resource names without the slash.
  FontTable table =
      read_font_table(b.parse("<< /F1 << /Subtype /Type1 /FirstChar 0 /Widths [7] >> >>"));
  ASSERT_EQ(table.count("F1"), 1u);
  EXPECT_EQ(glyph_width(table.at("F1"), 0), 7);
  EXPECT_TRUE(read_font_table(b.parse("null")).empty());
}

TEST(FontMetricsRead, CodeConversion) {
  EXPECT_EQ(code_from_number(-5), 0u);
  EXPECT_EQ(code_from_number(NAN), 0u);
  EXPECT_EQ(code_from_number(65.9), 65u);
  EXPECT_EQ(code_from_number(4294967296.0), 4294967295u);
  EXPECT_EQ(code_from_number(4294967295.0), 4294967295u);
}

TEST(MediaBox, FromThePageOrItsAncestors) {
  struct Case {
    const char* page_box;    // "" for none
    const char* parent_box;  // "" for none
    MaskRect expected;
  };
  const Case cases[] = {
      {"", "[0 0 612 792]", {0, 0, 612, 792}},
      {"[0 0 612]", "[0 0 100 100]", {0, 0, 595, 842}},
      {"[0 0 /A 612 792]", "", {0, 0, 612, 792}},
      {"/Name", "[0 0 300 400]", {0, 0, 300, 400}},
      {"<< >>", "[0 0 300 400]", {0, 0, 300, 400}},
      {"[10 20 5 10]", "", {10, 20, -5, -10}},
      {"", "", {0, 0, 595, 842}},
  };
  for (const Case& c : cases) {
    Builder b;
    QPDFObjectHandle parent = b.indirect("<< /Type /Pages >>");
    if (*c.parent_box) parent.replaceKey("/MediaBox", b.parse(c.parent_box));
    QPDFObjectHandle page = b.indirect("<< /Type /Page >>");
    page.replaceKey("/Parent", parent);
    if (*c.page_box) page.replaceKey("/MediaBox", b.indirect(c.page_box));
    EXPECT_EQ(page_media_box(page), c.expected) << c.page_box << " / " << c.parent_box;
  }
}

}  // namespace
}  // namespace tavrin::pdf
