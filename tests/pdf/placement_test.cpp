// Text in fonts that readers place without listed widths (aliases of the
// standard fonts, an embedded TrueType program, CJK fonts under predefined
// two-byte character maps), widths a reader takes as they are listed, and
// nested forms: only what a block covers goes, words beside it stay, and the
// report names what the pass could not place exactly.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "pdf/objects.hpp"
#include "pdf/redact.hpp"

namespace tavrin::pdf {
namespace {
namespace TAVRIN_UNITY_ID {

using test::Builder;

struct Redacted {
  std::string bytes;
  RedactionReport report;
};

Redacted redact_with_report(const std::string& input, std::vector<PrivacyBlockPayload> blocks) {
  Redacted r;
  Result<std::string> out = redact_pdf_bytes(input, blocks, &r.report);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().chain_text());
  if (out) r.bytes = *out;
  return r;
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// UTF-8 of BMP code points, and their UCS-2 bytes as a hexadecimal string.
std::string utf8_of(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string ucs2_hex(const std::u16string& text) {
  std::string out;
  char buf[8];
  for (char16_t c : text) {
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// A page of three words on one line, at x 100, 200 and 300 from y 700, and
// a line 117 units under it; the block covers the middle word (x 200 to 236
// at size 10 in every font here).
struct LineCase {
  const char* name;
  std::function<QPDFObjectHandle(Builder&)> font;
  bool two_byte = false;
  // The report's entry for the line's font when it cannot be placed.
  std::vector<UnplacedText> report;
  // Whether the word before the covered one stays: not where the font's
  // widest glyphs might reach the block.
  bool first_kept = true;
};

TEST(Placement, FontsReadersPlaceLoseOnlyTheCoveredWord) {
  const auto plain = [](const char* dict) {
    return [dict](Builder& b) { return b.indirect(dict); };
  };
  const LineCase cases[] = {
      {"Arial", plain("<< /Type /Font /Subtype /TrueType /BaseFont /Arial /Encoding "
                      "/WinAnsiEncoding >>")},
      {"Arial,Bold", plain("<< /Type /Font /Subtype /TrueType /BaseFont /Arial,Bold >>")},
      {"TimesNewRoman", plain("<< /Type /Font /Subtype /TrueType /BaseFont /TimesNewRoman >>")},
      {"TimesNewRomanPS-BoldItalicMT",
       plain("<< /Type /Font /Subtype /TrueType /BaseFont /TimesNewRomanPS-BoldItalicMT >>")},
      {"CourierNew", plain("<< /Type /Font /Subtype /TrueType /BaseFont /CourierNew >>")},
      {"ABCDEF+Helvetica", plain("<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Helvetica >>")},
      {"embedded TrueType",
       [](Builder& b) {
         // 1229 units of 2048 an em: 600 thousandths, Courier's advance.
         QPDFObjectHandle program = b.stream(test::truetype_program([](char) { return 1229; }));
         QPDFObjectHandle descriptor = b.indirect(
             "<< /Type /FontDescriptor /FontName /ABCDEF+Frutiger /Flags 32 /FontBBox [0 -200 "
             "1000 900] /ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 >>");
         descriptor.replaceKey("/FontFile2", program);
         QPDFObjectHandle font = b.indirect(
             "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Frutiger /Encoding "
             "/WinAnsiEncoding >>");
         font.replaceKey("/FontDescriptor", descriptor);
         return font;
       }},
      // As ReportLab writes its built-in CJK fonts: no /W, no /DW, no
      // ToUnicode.
      {"STSong-Light",
       [](Builder& b) {
         QPDFObjectHandle descendant = b.indirect(
             "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo << "
             "/Registry (Adobe) /Ordering (GB1) /Supplement 2 >> /FontDescriptor << /Type "
             "/FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [0 -143 1000 857] "
             "/ItalicAngle 0 /Ascent 857 /Descent -143 /CapHeight 857 /StemV 50 >> >>");
         QPDFObjectHandle font = b.indirect(
             "<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light-UniGB-UCS2-H /Encoding "
             "/UniGB-UCS2-H >>");
         font.replaceKey("/DescendantFonts", QPDFObjectHandle::newArray({descendant}));
         return font;
       },
       true},
      // Not placed: removed whole where its line may reach the block, up to
      // two em a glyph, but no other line.
      {"Frutiger",
       plain("<< /Type /Font /Subtype /Type1 /BaseFont /Frutiger-Roman >>"),
       false,
       {{0, "", "FX", "Frutiger-Roman", 2}},
       false},
  };
  const std::u16string latin[] = {u"Visible", u"SECRET", u"words", u"Below"};
  const std::u16string chinese[] = {u"\u53EF\u89C1", u"\u79D8\u5BC6\u4FE1\u606F", u"\u6587\u5B57",
                                    u"\u4E0B\u9762"};
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string* words = c.two_byte ? chinese : latin;
    auto shown = [&](int i) {
      if (c.two_byte) return "<" + ucs2_hex(words[i]) + ">";
      return "(" + utf8_of(words[i]) + ")";
    };
    Builder b;
    b.page(b.stream("BT /F1 10 Tf 100 720 Td (Helvetica) Tj ET BT /FX 10 Tf 100 700 Td " +
                    shown(0) + " Tj 100 0 Td " + shown(1) + " Tj 100 0 Td " + shown(2) +
                    " Tj ET BT /FX 10 Tf 100 583 Td " + shown(3) + " Tj ET"),
           b.fonts({{"F1", b.simple_font()}, {"FX", c.font(b)}}));
    const std::string input = b.bytes(true);
    const std::string before = test::extract_text_of(input);
    for (int i = 0; i < 4; ++i) ASSERT_NE(before.find(utf8_of(words[i])), std::string::npos) << i;

    Redacted out = redact_with_report(input, {{"b", 0, 201, 699, 35, 6}});
    const std::string text = test::extract_text_of(out.bytes);
    const std::string dump = test::decoded_dump(out.bytes);
    EXPECT_EQ(text.find(utf8_of(words[1])), std::string::npos) << text;
    if (c.two_byte)
      EXPECT_EQ(dump.find(ucs2_hex(words[1]).substr(0, 8)), std::string::npos);
    else
      EXPECT_EQ(dump.find("SECRET"), std::string::npos);
    for (int i : {0, 2, 3}) {
      if (i > 0 || c.first_kept) EXPECT_NE(text.find(utf8_of(words[i])), std::string::npos) << text;
    }
    EXPECT_NE(text.find("Helvetica"), std::string::npos) << text;
    EXPECT_EQ(out.report.unplaced_text, c.report);
    EXPECT_TRUE(test::qpdf_check(out.bytes));
  }
}

// A font of the tables below: its dictionary, its descriptor (none when
// empty) and whether the descriptor embeds a TrueType program whose every
// glyph is 600 thousandths wide.
// Besides, a Type 1 program embedded as /FontFile, or a compact one as
// /FontFile3, where given: their own encodings are poppler's where the font
// names no base encoding.
struct ReaderFont {
  const char* name;
  const char* font;
  const char* descriptor = "";
  bool program = false;
  unsigned cmap_format = 4;  // of the program's (3,1) map
  std::string type1 = {};
  std::string compact = {};
};

QPDFObjectHandle make_reader_font(Builder& b, const ReaderFont& f) {
  QPDFObjectHandle font = b.indirect(f.font);
  if (*f.descriptor) {
    QPDFObjectHandle descriptor = b.indirect(f.descriptor);
    if (f.program)
      descriptor.replaceKey("/FontFile2", b.stream(test::truetype_program([](char) { return 600; },
                                                                          1000, f.cmap_format)));
    if (!f.type1.empty())
      descriptor.replaceKey("/FontFile",
                            b.stream(f.type1, "<< /Length1 " + std::to_string(f.type1.size()) +
                                                  " /Length2 0 /Length3 0 >>"));
    if (!f.compact.empty())
      descriptor.replaceKey("/FontFile3", b.stream(f.compact, "<< /Subtype /Type1C >>"));
    font.replaceKey("/FontDescriptor", descriptor);
  }
  return font;
}

// The clear text of a Type 1 program around `encoding`, its lines ended by
// `eol`.
std::string type1_program(const std::string& encoding, const std::string& eol = "\n") {
  std::string text = "%!PS-AdobeFont-1.0: TestFont 001.000\n/FontName /TestFont def\n" + encoding +
                     "currentdict end\ncurrentfile eexec\n";
  if (eol != "\n") {
    std::string joined;
    for (char c : text) joined += c == '\n' ? eol : std::string(1, c);
    text = joined;
  }
  return text;
}

// The same in PFB segments: the clear text, then a binary segment.
std::string pfb_segments(const std::string& clear) {
  const auto segment = [](int type, const std::string& data) {
    std::string out = "\x80";
    out += static_cast<char>(type);
    for (int shift = 0; shift < 32; shift += 8)
      out += static_cast<char>(data.size() >> shift & 0xFF);
    return out + data;
  };
  return segment(1, clear) + segment(2, std::string(16, '\xA5')) + "\x80\x03";
}

// An encoding whose lower-case codes show the capitals (and capitals and
// the space themselves): as a Type 1 program's encoding, or a compact
// program's through its charset of the capitals and the space.
std::string capitals_type1_encoding() {
  std::string text = "/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n";
  text += "dup 32 /space put\n";
  for (char c = 'A'; c <= 'Z'; ++c) {
    const std::string name(1, c);
    text += "dup " + std::to_string(c + 32) + " /" + name + " put dup " + std::to_string(c) + " /" +
            name + " put\n";
  }
  return text + "readonly def\n";
}

test::CffFont capitals_compact() {
  test::CffFont f;
  // SIDs 34..59 are A..Z, 1 the space.
  for (int sid = 34; sid <= 59; ++sid) f.sids.push_back(sid);
  f.sids.push_back(1);
  f.encoding = "\x80";
  f.encoding += static_cast<char>(27);
  for (char c = 'a'; c <= 'z'; ++c) f.encoding += c;
  f.encoding += ' ';
  f.encoding += static_cast<char>(26);
  for (int c = 'A'; c <= 'Z'; ++c) {
    f.encoding += static_cast<char>(c);
    f.encoding += '\0';
    f.encoding += static_cast<char>(c - 'A' + 34);
  }
  return f;
}

// Where poppler puts the text of fonts readers place by other widths: the
// pass's second placement of each code is the advance poppler gives it, as
// pdftotext measures it (each code shown before a marker in a font of
// listed widths, the marker's word ending the code's advance later).
TEST(Placement, TheOtherPlacementIsWherePopplerPutsEachCode) {
  const ReaderFont fonts[] = {
      {"embedded under Arial", "<< /Type /Font /Subtype /TrueType /BaseFont /Arial >>",
       "<< /Type /FontDescriptor /FontName /Arial /Flags 32 >>", true},
      {"embedded under ArialMT",
       "<< /Type /Font /Subtype /TrueType /BaseFont /ArialMT /Encoding /WinAnsiEncoding >>",
       "<< /Type /FontDescriptor /FontName /ArialMT /Flags 32 >>", true},
      {"embedded under Helvetica", "<< /Type /Font /Subtype /TrueType /BaseFont /Helvetica >>",
       "<< /Type /FontDescriptor /FontName /Helvetica /Flags 32 >>", true},
      {"embedded under its own name", "<< /Type /Font /Subtype /TrueType /BaseFont /Frutiger >>",
       "<< /Type /FontDescriptor /FontName /Frutiger /Flags 32 >>", true},
      {"embedded subset, symbolic",
       "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Frutiger >>",
       "<< /Type /FontDescriptor /FontName /ABCDEF+Frutiger /Flags 4 >>", true},
      {"embedded subset of Arial, bold",
       "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Arial >>",
       "<< /Type /FontDescriptor /FontName /ABCDEF+Arial /Flags 262176 >>", true},
      {"embedded, serif and italic",
       "<< /Type /Font /Subtype /TrueType /BaseFont /Garamond /Encoding /MacRomanEncoding >>",
       "<< /Type /FontDescriptor /FontName /Garamond /Flags 98 >>", true},
      {"embedded, fixed pitch", "<< /Type /Font /Subtype /TrueType /BaseFont /Mono >>",
       "<< /Type /FontDescriptor /FontName /Mono /Flags 33 >>", true},
      {"embedded, flags not an integer", "<< /Type /Font /Subtype /TrueType /BaseFont /Fr >>",
       "<< /Type /FontDescriptor /FontName /Fr /Flags 32.0 >>", true},
      {"embedded under Symbol", "<< /Type /Font /Subtype /TrueType /BaseFont /Symbol >>",
       "<< /Type /FontDescriptor /FontName /Symbol /Flags 4 >>", true},
      {"embedded, StandardEncoding named",
       "<< /Type /Font /Subtype /TrueType /BaseFont /Fr /Encoding /StandardEncoding >>",
       "<< /Type /FontDescriptor /FontName /Fr /Flags 32 /MissingWidth 250 >>", true},
      {"embedded, differences from code 0 and a real code",
       "<< /Type /Font /Subtype /TrueType /BaseFont /Fr /Encoding << /Differences [/W /bogus "
       "65.0 /m 87 /i /W] >> >>",
       "<< /Type /FontDescriptor /FontName /Fr /Flags 32 >>", true},
      {"a subset of Helvetica without a descriptor",
       "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Helvetica >>"},
      {"Helvetica not embedded", "<< /Type /Font /Subtype /TrueType /BaseFont /Helvetica >>",
       "<< /Type /FontDescriptor /FontName /Helvetica /Flags 32 >>"},
      {"widths past /LastChar",
       "<< /Type /Font /Subtype /TrueType /BaseFont /Fr /FirstChar 65 /LastChar 87 /Widths [100 "
       "200 300 400 500 600 700 800 900 100 200 300 400 500 600 700 800 900 100 200 300 400 500 "
       "600 700 800 900 100 200 300 400 500 600 700 800 900 100 200 300 400 500 600 700 800 900 "
       "100 200 300 400 500] >>",
       "<< /Type /FontDescriptor /FontName /Fr /Flags 32 /MissingWidth 333 >>"},
      {"widths empty", "<< /Type /Font /Subtype /TrueType /BaseFont /Arial /Widths [] >>",
       "<< /Type /FontDescriptor /FontName /Arial /Flags 32 /MissingWidth 444 >>", true},
      // An embedded Type 1 program's encoding: entries in octal, several on
      // a line, one going on to the next line, after spaces; codes out of
      // range and entries after its end are not read.
      {"a Type 1 program under Helvetica", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
       "<< /Type /FontDescriptor /FontName /Helvetica /Flags 32 >>", false, 4,
       type1_program("/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
                     "dup 32 /m put\ndup 65 /W put dup 66 /i put\ndup 8#103 /emdash put\n"
                     "dup 68\n/AE put\n  dup 97 /B put\ndup 98 /bogus put\ndup 300 /A put\n"
                     "readonly def\ndup 99 /W put\n")},
      {"a Type 1 program in segments, lines ended by CR LF, under Arial,Bold",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Arial,Bold >>",
       "<< /Type /FontDescriptor /FontName /Arial,Bold /Flags 262176 >>", false, 4,
       pfb_segments(type1_program(capitals_type1_encoding(), "\r\n"))},
      {"a Type 1 program under a subset of Times, with differences",
       "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Times-Roman /Encoding << /Differences "
       "[66 /W /M] >> >>",
       "<< /Type /FontDescriptor /FontName /ABCDEF+Times-Roman /Flags 34 >>", false, 4,
       type1_program(capitals_type1_encoding())},
      {"a Type 1 program giving StandardEncoding",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
       "<< /Type /FontDescriptor /FontName /Courier /Flags 33 >>", false, 4,
       type1_program("/Encoding StandardEncoding def\n" + capitals_type1_encoding())},
      {"a Type 1 program whose encoding comes after its hundredth line",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
       "<< /Type /FontDescriptor /FontName /Helvetica /Flags 32 >>", false, 4,
       type1_program(std::string(100, '\n') + capitals_type1_encoding())},
      // A compact program's: its charset in each format, its encoding by
      // codes and ranges with supplements, a string of its own, the
      // predefined charsets and encodings, codes past its glyphs.
      {"a compact program under Helvetica",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
       "<< /Type /FontDescriptor /FontName /Helvetica /Flags 32 >>",
       false,
       4,
       {},
       test::cff_program(
           {{56, 74, 78, 138, 391},
            {"Wcustom"},
            0,
            -1,
            std::string("\x80\x05\x41\x42\x20\x44\x45\x02\x46\x00\x38\x47\x00\x8a", 14)})},
      {"a compact program by ranges, under Arial",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Arial >>",
       "<< /Type /FontDescriptor /FontName /Arial /Flags 32 >>",
       false,
       4,
       {},
       [] {
         test::CffFont f = capitals_compact();
         f.charset_format = 1;
         f.encoding = std::string("\x01\x02\x61\x19\x20\x00", 6);
         return test::cff_program(f);
       }()},
      {"a compact program of the Expert encoding, charset by ranges of 16 bits",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>",
       "<< /Type /FontDescriptor /FontName /Helvetica-Bold /Flags 262176 >>",
       false,
       4,
       {},
       [] {
         test::CffFont f = capitals_compact();
         f.charset_format = 2;
         f.encoding.clear();
         f.predefined_encoding = 1;
         return test::cff_program(f);
       }()},
      {"a compact program of the ExpertSubset charset, codes past its glyphs",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>",
       "<< /Type /FontDescriptor /FontName /Times-Roman /Flags 34 >>",
       false,
       4,
       {},
       [] {
         test::CffFont f;
         f.sids.assign(20, 0);
         f.predefined_charset = 2;
         f.encoding = std::string("\x80\x1e", 2);
         for (int c = 0x61; c < 0x61 + 20; ++c) f.encoding += static_cast<char>(c);
         f.encoding += std::string("\x01\x48\x00\x38", 4);
         return test::cff_program(f);
       }()},
      {"a compact program after a white-space byte, StandardEncoding",
       "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Helvetica >>",
       "<< /Type /FontDescriptor /FontName /ABCDEF+Helvetica /Flags 32 >>",
       false,
       4,
       {},
       [] {
         test::CffFont f = capitals_compact();
         f.encoding.clear();
         f.predefined_charset = 0;
         f.leading = "\n";
         return test::cff_program(f);
       }()},
  };
  // The marker: a word in Courier listed 600 wide.
  std::string courier = "[";
  for (int c = 32; c <= 126; ++c) courier += "600 ";
  courier += "]";
  for (const ReaderFont& f : fonts) {
    SCOPED_TRACE(f.name);
    Builder b;
    QPDFObjectHandle font = make_reader_font(b, f);
    const FontMetrics m = read_font_metrics(font);
    ASSERT_TRUE(m.measurable);
    // Every code, eight to a row.
    std::string content;
    for (unsigned code = 0; code < 256; ++code) {
      char line[128];
      std::snprintf(line, sizeof line, "BT /FX 10 Tf %u %u Td <%02X> Tj /FM 10 Tf (|) Tj ET\n",
                    20 + code % 8 * 70, 760 - code / 8 * 20, code);
      content += line;
    }
    b.page(b.stream(content),
           b.fonts({{"FX", font},
                    {"FM", b.indirect("<< /Type /Font /Subtype /Type1 /BaseFont /Courier "
                                      "/FirstChar 32 /LastChar 126 /Widths " +
                                      courier + " >>")}}));
    const std::vector<test::PlacedWord> words = test::placed_words(b.bytes());
    for (unsigned code = 0; code < 256; ++code) {
      const double x = 20 + code % 8 * 70, y = 760 - code / 8 * 20.0;
      const test::PlacedWord* marker = nullptr;
      for (const test::PlacedWord& w : words)
        if (w.text.ends_with("|") && w.x0 >= x - 0.01 && w.x0 < x + 60 && w.y0 < y && w.y1 > y)
          marker = &w;
      ASSERT_NE(marker, nullptr) << "code " << code;
      const double poppler = (marker->x1 - 6 - x) * 100;
      EXPECT_NEAR(other_width(m, code), poppler, 0.05) << "code " << code;
    }
  }
}

bool meets(const test::PlacedWord& w, const std::vector<MaskRect>& rects) {
  for (const MaskRect& r : rects)
    if (w.x1 > r.x && w.x0 < r.x + r.width && w.y1 > r.y && w.y0 < r.y + r.height) return true;
  return false;
}

// A line in a font readers place by other widths: the pass's own placement
// (the program's advances, a standard font's by the name without its subset
// prefix, listed widths past /LastChar) and poppler's differ along it. Blocks
// over two words as poppler shows them: poppler shows nothing under the
// blocks afterwards, the words the pass's own placement puts under them are
// gone too, every word neither placement puts there stays where poppler
// showed it, and the report names the font where the two disagree.
TEST(Placement, TextGoesWhereverEitherPlacementPutsItUnderABlock) {
  struct Case {
    ReaderFont font;
    bool doubt;  // the placements disagree under the blocks
    // Words neither placement puts under a block stay: not where the pass
    // cannot read the font's program, which it then places with doubt.
    bool spares_neighbours = true;
  };
  std::string past_last = "[";
  for (int c = 32; c <= 126; ++c) past_last += c < 'a' ? "500 " : "700 ";
  past_last += "]";
  const std::string listed_past_last =
      "<< /Type /Font /Subtype /TrueType /BaseFont /Fr /FirstChar 32 /LastChar 96 /Widths " +
      past_last + " >>";
  const Case cases[] = {
      {{"embedded under Arial", "<< /Type /Font /Subtype /TrueType /BaseFont /Arial >>",
        "<< /Type /FontDescriptor /FontName /Arial /Flags 32 >>", true},
       true},
      {{"embedded under ArialMT", "<< /Type /Font /Subtype /TrueType /BaseFont /ArialMT >>",
        "<< /Type /FontDescriptor /FontName /ArialMT /Flags 32 >>", true},
       true},
      {{"embedded under Helvetica", "<< /Type /Font /Subtype /TrueType /BaseFont /Helvetica >>",
        "<< /Type /FontDescriptor /FontName /Helvetica /Flags 32 >>", true},
       true},
      {{"embedded under its own name", "<< /Type /Font /Subtype /TrueType /BaseFont /Frutiger >>",
        "<< /Type /FontDescriptor /FontName /Frutiger /Flags 34 >>", true},
       true},
      {{"embedded subset",
        "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Frutiger /Encoding "
        "/WinAnsiEncoding >>",
        "<< /Type /FontDescriptor /FontName /ABCDEF+Frutiger /Flags 32 >>", true},
       true},
      // Poppler's Courier is the program's placement: nothing in doubt.
      {{"embedded, fixed pitch", "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Mono >>",
        "<< /Type /FontDescriptor /FontName /ABCDEF+Mono /Flags 33 >>", true},
       false},
      // Times for poppler, which takes a font without flags for a serif one.
      {{"a subset of Helvetica without a descriptor",
        "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Helvetica >>"},
       true},
      {{"widths past /LastChar", listed_past_last.c_str(),
        "<< /Type /FontDescriptor /FontName /Fr /Flags 32 /MissingWidth 300 >>"},
       true},
      // The program's character map in format 12, read as format 4 is; and
      // in one the pass does not read.
      {{"embedded, a map of format 12", "<< /Type /Font /Subtype /TrueType /BaseFont /Frutiger >>",
        "<< /Type /FontDescriptor /FontName /Frutiger /Flags 32 >>", true, 12},
       true},
      {{"embedded, a map of format 13", "<< /Type /Font /Subtype /TrueType /BaseFont /Mono >>",
        "<< /Type /FontDescriptor /FontName /Mono /Flags 33 >>", true, 13},
       true,
       false},
      // Under a standard font's name, placed by its metrics through the
      // encoding the embedded program gives, which shows the lower-case
      // codes as capitals; and a program the pass cannot read, whose text
      // it bounds as text it cannot place.
      {{"a Type 1 program", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /FontDescriptor /FontName /Helvetica /Flags 32 >>", false, 4,
        type1_program(capitals_type1_encoding())},
       true},
      {{"a compact program",
        "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Times-Roman >>",
        "<< /Type /FontDescriptor /FontName /ABCDEF+Times-Roman /Flags 34 >>",
        false,
        4,
        {},
        test::cff_program(capitals_compact())},
       true},
      {{"a compact program cut short",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /FontDescriptor /FontName /Helvetica /Flags 32 >>",
        false,
        4,
        {},
        test::cff_program(capitals_compact()).substr(0, 150)},
       true,
       false},
  };
  const std::string line = "alpha beta SECRET gamma delta PRIVATE omega words here";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.font.name);
    const auto document = [&](bool own_placement) {
      Builder b;
      QPDFObjectHandle font = make_reader_font(b, c.font);
      if (own_placement) {
        // The same font with the program's advances listed (or the pass's
        // own reading of a font without a program): poppler then places it
        // as the other readers do.
        const FontMetrics m = read_font_metrics(font);
        std::string widths = "[";
        for (std::uint32_t code = 0; code < 256; ++code)
          widths += c.font.program && code >= 32 && code < 127
                        ? "600 "
                        : std::to_string(glyph_width(m, code)) + " ";
        font.replaceKey("/FirstChar", QPDFObjectHandle::newInteger(0));
        font.replaceKey("/LastChar", QPDFObjectHandle::newInteger(255));
        font.replaceKey("/Widths", b.parse(widths + "]"));
      }
      b.page(b.stream("BT /FX 10 Tf 60 700 Td (" + line + ") Tj ET"), b.fonts({{"FX", font}}));
      return b.bytes(true);
    };
    const std::string input = document(false);
    const std::vector<test::PlacedWord> shown = test::placed_words(input);
    const std::vector<test::PlacedWord> own = test::placed_words(document(true));
    ASSERT_EQ(shown.size(), 9u);
    ASSERT_EQ(own.size(), 9u);
    // Blocks over SECRET and PRIVATE as poppler shows them, less the 3
    // units the pass adds on every side.
    std::vector<PrivacyBlockPayload> blocks;
    std::vector<MaskRect> rects;
    for (int i : {2, 5}) {
      const test::PlacedWord& w = shown[i];
      blocks.push_back({"b", 0, static_cast<float>(w.x0 + 3), static_cast<float>(w.y0 + 3),
                        static_cast<float>(w.x1 - w.x0 - 6), static_cast<float>(w.y1 - w.y0 - 6)});
      rects.push_back({blocks.back().x - 3, blocks.back().y - 3, blocks.back().width + 6,
                       blocks.back().height + 6});
    }
    Redacted out = redact_with_report(input, blocks);
    const std::vector<test::PlacedWord> after = test::placed_words(out.bytes);
    for (const test::PlacedWord& w : after) EXPECT_FALSE(meets(w, rects)) << w.text;
    const std::string dump = test::decoded_dump(out.bytes);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const bool covered = meets(shown[i], rects) || meets(own[i], rects);
      if (covered) {
        EXPECT_EQ(dump.find(shown[i].text), std::string::npos) << shown[i].text;
        continue;
      }
      if (!c.spares_neighbours) continue;
      bool kept = false;
      for (const test::PlacedWord& w : after)
        kept = kept || (w.text == shown[i].text && std::fabs(w.x0 - shown[i].x0) < 0.01 &&
                        std::fabs(w.x1 - shown[i].x1) < 0.01);
      EXPECT_TRUE(kept) << shown[i].text << " at " << shown[i].x0;
    }
    if (c.doubt) {
      ASSERT_EQ(out.report.unplaced_text.size(), 1u);
      EXPECT_EQ(out.report.unplaced_text[0].font, "FX");
    } else {
      EXPECT_TRUE(out.report.unplaced_text.empty());
    }
    EXPECT_TRUE(test::qpdf_check(out.bytes));
  }
}

// Vertical text is bounded along its own column: the column running down
// into the block goes whole, the one above it and the one beside it stay.
TEST(Placement, VerticalTextGoesOnlyWhereItsColumnMeetsTheBlock) {
  Builder b;
  auto hex = [](const std::u16string& text) { return "<" + ucs2_hex(text) + ">"; };
  b.page(b.stream("BT /FV 10 Tf 100 650 Td " + hex(u"Visible") + " Tj ET BT /FV 10 Tf 100 540 Td " +
                  hex(u"SECRET") + " Tj ET BT /FV 10 Tf 300 600 Td " + hex(u"Beside") + " Tj ET"),
         b.fonts({{"FV", b.type0_font("/Identity-V")}}));
  const std::string input = b.bytes(true);
  // Over the lower half of the middle column: y 470 to 500.
  Redacted out = redact_with_report(input, {{"b", 0, 95, 470, 10, 30}});
  const std::string text = test::extract_text_of(out.bytes);
  const std::string dump = test::decoded_dump(out.bytes);
  EXPECT_EQ(dump.find(ucs2_hex(u"SECRET")), std::string::npos);
  EXPECT_EQ(text.find("S"), std::string::npos) << text;
  for (const char16_t* kept : {u"Visible", u"Beside"})
    EXPECT_NE(dump.find(ucs2_hex(kept)), std::string::npos) << utf8_of(kept);
  EXPECT_EQ(out.report.unplaced_text, (std::vector<UnplacedText>{{0, "", "FV", "Arial", 1}}));
  EXPECT_TRUE(test::qpdf_check(out.bytes));
}

// A Type3 font whose glyph space is turned (so not placed glyph by glyph)
// and drawn three em above the line: its text goes where its box, not the
// line's usual height, meets the block.
TEST(Placement, UnplacedType3TextIsBoundedByItsFontsBox) {
  Builder b;
  QPDFObjectHandle font = b.type3_font();
  font.replaceKey("/FontMatrix", b.parse("[0 0.001 -0.001 0 0 3]"));
  b.page(b.stream("BT /T3 10 Tf 100 700 Td (SECRET) Tj ET BT /T3 10 Tf 100 600 Td (FAR) Tj ET"),
         b.fonts({{"T3", font}}));
  // Over where the glyphs are drawn, 30 to 35 units above the line.
  Redacted out = redact_with_report(b.bytes(), {{"b", 0, 90, 732, 20, 3}});
  const std::string content = test::decoded_dump(out.bytes);
  EXPECT_EQ(content.find("SECRET"), std::string::npos);
  EXPECT_NE(content.find("(FAR) Tj"), std::string::npos);
  EXPECT_EQ(out.report.unplaced_text, (std::vector<UnplacedText>{{0, "", "T3", "", 1}}));
}

// Text that cannot be placed, after text of two placements on its line,
// may start where either left off: here poppler's, 78 units behind the
// program's.
TEST(Placement, UnplacedTextMayFollowEitherPlacement) {
  Builder b;
  QPDFObjectHandle descriptor =
      b.indirect("<< /Type /FontDescriptor /FontName /Arial /Flags 32 >>");
  descriptor.replaceKey("/FontFile2",
                        b.stream(test::truetype_program([](char) { return 1000; }, 1000)));
  QPDFObjectHandle arial = b.indirect("<< /Type /Font /Subtype /TrueType /BaseFont /Arial >>");
  arial.replaceKey("/FontDescriptor", descriptor);
  b.page(
      b.stream("BT /FA 10 Tf 100 700 Td (iiiiiiiiii) Tj /FX 10 Tf (SECRET) Tj ET"),
      b.fonts({{"FA", arial},
               {"FX", b.indirect("<< /Type /Font /Subtype /Type1 /BaseFont /Frutiger-Roman >>")}}));
  const std::string input = b.bytes(true);
  const std::vector<test::PlacedWord> shown = test::placed_words(input);
  ASSERT_EQ(shown.size(), 1u);
  // Poppler shows "iiiiiiiiiiSECRET" from x 100, SECRET from 122.2.
  const PrivacyBlockPayload block{"b", 0, 128, 701, static_cast<float>(shown[0].x1 - 134), 4};
  const std::vector<MaskRect> rects = {{125, 698, block.width + 6, 10}};
  Redacted out = redact_with_report(input, {block});
  for (const test::PlacedWord& w : test::placed_words(out.bytes))
    EXPECT_FALSE(meets(w, rects)) << w.text;
  EXPECT_EQ(test::decoded_dump(out.bytes).find("SECRET"), std::string::npos);
  // The program puts i's under the block, poppler does not: they go, in
  // doubt, and SECRET goes whole.
  EXPECT_EQ(
      out.report.unplaced_text,
      (std::vector<UnplacedText>{{0, "", "FA", "Arial", 1}, {0, "", "FX", "Frutiger-Roman", 1}}));
}

// A Type3 font whose box is all zero, in a glyph space three units to the
// unit: its text is bounded by its widths and a line's height in the font's
// own scale, so text the blocks meet along the line (from the 34th glyph
// on) or above its usual height goes whole, reported; a line far from them
// stays.
TEST(Placement, Type3TextWithoutABoxIsBoundedInTheFontsOwnScale) {
  Builder b;
  QPDFObjectHandle procs = QPDFObjectHandle::newDictionary();
  std::string differences = "[32 /space 65";
  for (char c = 'A'; c <= 'Z'; ++c) {
    procs.replaceKey("/" + std::string(1, c), b.stream("1 0 d0 0 0 0.9 0.9 re f"));
    differences += " /" + std::string(1, c);
  }
  procs.replaceKey("/space", b.stream("1 0 d0"));
  std::string widths = "[";
  for (int c = 32; c <= 90; ++c) widths += "1 ";
  QPDFObjectHandle font = b.indirect(
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 0 0] /FontMatrix [3 0 0 3 0 0] /FirstChar "
      "32 /LastChar 90 /Widths " +
      widths + "] /Encoding << /Type /Encoding /Differences " + differences + "] >> >>");
  font.replaceKey("/CharProcs", procs);
  font.replaceKey("/Resources", b.parse("<< >>"));
  // Glyphs 12 units wide and 10.8 tall at size 4.
  b.page(b.stream("BT /T3 4 Tf 60 700 Td (ABCDEFGHIJKLMNOPQRSTUVWXYZ ABCDE SECRET) Tj ET "
                  "BT /T3 4 Tf 60 500 Td (FAR) Tj ET"),
         b.fonts({{"T3", font}}));
  const std::string input = b.bytes(true);
  const std::vector<test::PlacedWord> shown = test::placed_words(input);
  ASSERT_EQ(shown.size(), 4u);
  ASSERT_EQ(shown[2].text, "SECRET");
  const PrivacyBlockPayload over_secret{"b",
                                        0,
                                        static_cast<float>(shown[2].x0 + 3),
                                        701,
                                        static_cast<float>(shown[2].x1 - shown[2].x0 - 6),
                                        2};
  // Over "ABCDE", 8 to 10 units above the line, where its glyphs are drawn.
  const PrivacyBlockPayload over_tops{"b",
                                      0,
                                      static_cast<float>(shown[1].x0 + 3),
                                      708,
                                      static_cast<float>(shown[1].x1 - shown[1].x0 - 6),
                                      2};
  for (const PrivacyBlockPayload& block : {over_secret, over_tops}) {
    SCOPED_TRACE(block.y);
    Redacted out = redact_with_report(input, {block});
    EXPECT_EQ(test::decoded_dump(out.bytes).find("ABCDE SECRET"), std::string::npos);
    const std::vector<test::PlacedWord> after = test::placed_words(out.bytes);
    EXPECT_EQ(after.size(), 1u);
    EXPECT_EQ(after.empty() ? "" : after.back().text, "FAR");
    EXPECT_EQ(out.report.unplaced_text, (std::vector<UnplacedText>{{0, "", "T3", "", 1}}));
  }
}

// A listed width of 0, and codes outside FirstChar..LastChar, advance as
// listed (0 and /MissingWidth, 0 without one): the glyphs after them keep
// their own boxes, and the line under the blocks keeps its word.
TEST(Placement, ZeroAndMissingWidthsDoNotWidenLaterGlyphs) {
  std::string zero_e = "[";
  for (int c = 32; c <= 126; ++c) zero_e += c == 'e' ? "0 " : "500 ";
  zero_e += "]";
  std::string upper = "[";
  for (int c = 32; c <= 90; ++c) upper += "500 ";
  upper += "]";
  struct Case {
    const char* name;
    std::string font;
    const char* below;  // the line under the blocks, 17 or 24 units down
  };
  const Case cases[] = {
      {"e listed as 0",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 "
       "/Widths " +
           zero_e + " >>",
       "BT /FW 10 Tf 100 683 Td (eeeeeeeeeeeeeeee below) Tj ET"},
      {"codes 32 to 90 listed",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 90 /Widths " +
           upper + " >>",
       "BT /FW 10 Tf 100 676 Td (abcdfghijk below) Tj ET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    b.page(b.stream(std::string("BT /FW 10 Tf 100 700 Td (VISIBLE SECRET WORDS) Tj ET ") + c.below),
           b.fonts({{"FW", b.indirect(c.font)}}));
    const std::string input = b.bytes(true);
    ASSERT_NE(test::extract_text_of(input).find("below"), std::string::npos);
    // Two tight blocks over SECRET (x 140 to 170).
    Redacted out =
        redact_with_report(input, {{"a", 0, 141, 699, 13, 6}, {"b", 0, 156, 699, 13, 6}});
    const std::string text = test::extract_text_of(out.bytes);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(test::decoded_dump(out.bytes).find("SECRET"), std::string::npos);
    for (const char* kept : {"VISIBLE", "WORDS", "below"})
      EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    EXPECT_TRUE(out.report.unplaced_text.empty());
    EXPECT_TRUE(test::qpdf_check(out.bytes));
  }
}

// Glyphs placed with doubt (codes naming no glyph of a standard font listed
// without widths) that go only for that doubt are in the report.
TEST(Placement, GlyphsRemovedForTheDoubtAboutThemAreReported) {
  Builder b;
  b.page(b.stream("BT /FH 10 Tf 100 700 Td (\\001\\001\\001\\001\\001\\001 SECRET words) Tj ET "
                  "BT /FH 10 Tf 100 600 Td (Far) Tj ET"),
         b.fonts({{"FH", b.indirect("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")}}));
  // Where SECRET lies if the six codes are 600 wide: x 138.78 to 179.34.
  Redacted out = redact_with_report(b.bytes(), {{"b", 0, 142, 699, 34, 6}});
  const std::string text = test::extract_text_of(out.bytes);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("Far"), std::string::npos) << text;
  EXPECT_EQ(out.report.unplaced_text, (std::vector<UnplacedText>{{0, "", "FH", "Helvetica", 1}}));
}

// A form's font is reported under the innermost form's name and the font's
// own name, not under the page's font of the same resource name.
TEST(Placement, AFormsUnplacedFontIsNamedByTheFormAndItsBaseFont) {
  Builder b;
  QPDFObjectHandle unknown =
      b.indirect("<< /Type /Font /Subtype /Type1 /BaseFont /Frutiger-Roman >>");
  QPDFObjectHandle inner = b.stream("BT /F1 10 Tf 100 700 Td (Visible SECRET words) Tj ET",
                                    "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] >>");
  inner.getDict().replaceKey("/Resources", b.fonts({{"F1", unknown}}));
  QPDFObjectHandle outer = b.stream("/Fm2 Do",
                                    "<< /Type /XObject /Subtype /Form /BBox [0 0 612 "
                                    "792] >>");
  outer.getDict().replaceKey("/Resources", b.parse("<< /XObject << >> >>"));
  outer.getDict().getKey("/Resources").getKey("/XObject").replaceKey("/Fm2", inner);
  QPDFObjectHandle resources = b.fonts({{"F1", b.simple_font()}});
  resources.replaceKey("/XObject", b.parse("<< >>"));
  resources.getKey("/XObject").replaceKey("/Fm1", outer);
  b.page(b.stream("BT /F1 10 Tf 100 710 Td (Near) Tj ET /Fm1 Do"), resources);
  Redacted out = redact_with_report(b.bytes(), {{"b", 0, 141, 699, 28, 6}});
  EXPECT_EQ(out.report.unplaced_text,
            (std::vector<UnplacedText>{{0, "Fm2", "F1", "Frutiger-Roman", 1}}));
  const std::string text = test::extract_text_of(out.bytes);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("Near"), std::string::npos) << text;
}

// A line that runs past its form's box (a flattened field's overflowing
// value): readers clip it there, but its text stays in the file, found by
// search and copied, so under a block it goes as the same line does on the
// page under a clip of its own. Words the blocks miss stay where poppler
// showed them.
TEST(Placement, AFormsTextPastItsBoxGoesUnderABlock) {
  // "Visible OVERFLOW words" at size 10 from x 105: every glyph 5 wide, so
  // OVERFLOW spans x 145 to 185 and "words" 190 to 215, past the box's
  // right side at x 160.
  const std::string line = "BT /F1 10 Tf 5 5 Td (Visible OVERFLOW words) Tj ET";
  struct Case {
    const char* name;
    // Each gets the page's font F1 and the form /Fm1 (box 0 0 60 20).
    std::string page;
    std::string form;  // empty: no form
    PrivacyBlockPayload block;
    std::vector<std::string> gone, kept;
  };
  const PrivacyBlockPayload past_the_box{"b", 0, 173, 603, 9, 6};      // "FLOW", past x 160
  const PrivacyBlockPayload across_its_side{"b", 0, 148, 603, 34, 6};  // OVERFLOW
  const Case cases[] = {
      {"a form whose box the block misses",
       "q 1 0 0 1 100 600 cm /Fm1 Do Q",
       line,
       past_the_box,
       {"OVERFLOW"},
       {"Visible", "words"}},
      {"a form whose box the block crosses",
       "q 1 0 0 1 100 600 cm /Fm1 Do Q",
       line,
       across_its_side,
       {"OVERFLOW"},
       {"Visible", "words"}},
      {"a form painted twice, once near the block",
       "q 1 0 0 1 100 600 cm /Fm1 Do Q q 1 0 0 1 100 300 cm /Fm1 Do Q",
       line,
       past_the_box,
       {},
       {"Visible", "words"}},
      {"a form in a form",
       "q 1 0 0 1 100 600 cm /Fm1 Do Q",
       "q 1 0 0 1 1 1 cm /Fm2 Do Q",
       past_the_box,
       {"OVERFLOW"},
       {"Visible", "words"}},
      {"the line clipped on the page",
       "q 100 600 60 20 re W n 1 0 0 1 100 600 cm " + line + " Q",
       "",
       past_the_box,
       {"OVERFLOW"},
       {"Visible", "words"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    QPDFObjectHandle font = b.simple_font();
    QPDFObjectHandle resources = b.fonts({{"F1", font}});
    if (!c.form.empty()) {
      QPDFObjectHandle form =
          b.stream(c.form, "<< /Type /XObject /Subtype /Form /BBox [0 0 60 20] >>");
      QPDFObjectHandle form_resources = b.fonts({{"F1", font}});
      if (c.form != line) {
        // The inner form shows the line 1 unit further: from x 106.
        QPDFObjectHandle inner = b.stream("q 1 0 0 1 -1 -1 cm " + line + " Q",
                                          "<< /Type /XObject /Subtype /Form /BBox [0 0 58 18] >>");
        inner.getDict().replaceKey("/Resources", b.fonts({{"F1", font}}));
        form_resources.replaceKey("/XObject", b.parse("<< >>"));
        form_resources.getKey("/XObject").replaceKey("/Fm2", inner);
      }
      form.getDict().replaceKey("/Resources", form_resources);
      resources.replaceKey("/XObject", b.parse("<< >>"));
      resources.getKey("/XObject").replaceKey("/Fm1", form);
    }
    b.page(b.stream(c.page), resources);
    const std::string input = b.bytes(true);
    const std::vector<test::PlacedWord> shown = test::placed_words(input);
    Redacted out = redact_with_report(input, {c.block});
    const std::vector<MaskRect> rects = {
        {c.block.x - 3, c.block.y - 3, c.block.width + 6, c.block.height + 6}};
    const std::vector<test::PlacedWord> after = test::placed_words(out.bytes);
    for (const test::PlacedWord& w : after) EXPECT_FALSE(meets(w, rects)) << w.text;
    // Every word the block misses stays where poppler showed it.
    for (const test::PlacedWord& w : shown) {
      if (meets(w, rects)) continue;
      bool kept = false;
      for (const test::PlacedWord& a : after)
        kept = kept ||
               (a.text == w.text && std::fabs(a.x0 - w.x0) < 0.01 && std::fabs(a.y0 - w.y0) < 0.01);
      EXPECT_TRUE(kept) << w.text << " at " << w.x0 << ", " << w.y0;
    }
    const std::string dump = test::decoded_dump(out.bytes);
    for (const std::string& word : c.gone) EXPECT_EQ(dump.find(word), std::string::npos) << word;
    for (const std::string& word : c.kept) EXPECT_NE(dump.find(word), std::string::npos) << word;
    EXPECT_TRUE(out.report.unplaced_text.empty());
    EXPECT_TRUE(test::qpdf_check(out.bytes));
  }
}

// Text drawn by a tiling pattern: a cell of 40 by 20 units showing "PAT"
// (5 units a glyph from x 2, y 5 to 12), tiled from the page's origin. Where
// a copy of the cell's text falls under a block within the area the pattern
// fills, that text leaves the cell (and so every copy), reported under the
// pattern's name (the innermost that shows it, as for forms); a pattern
// painted away from every block stays whole.
TEST(Placement, TextATilingPatternDrawsUnderABlockGoes) {
  struct Case {
    const char* name;
    std::string content;  // the page's, or the form Fm1's
    bool in_form = false;
    std::string matrix = "[1 0 0 1 0 0]";
    PrivacyBlockPayload block{"b", 0, 120, 605, 40, 10};  // over the copy from x 122, y 605
    const char* kept = nullptr;                           // what stays of the cell's text
    bool reported = true;
  };
  const std::string fill = "q /Pattern cs /P1 scn 100 600 120 40 re f Q ";
  const Case cases[] = {
      {"filled under the block", fill},
      {"stroked under the block", "q /Pattern CS /P1 SCN 4 w 100 600 120 40 re S Q "},
      {"filled away from the block",
       "q /Pattern cs /P1 scn 100 100 120 40 re f Q ",
       false,
       "[1 0 0 1 0 0]",
       {"b", 0, 120, 605, 40, 10},
       "PAT",
       false},
      // Only the copy's P (x 122 to 127) under the block, enlarged to 120..126.
      {"a block over one glyph of a copy",
       fill,
       false,
       "[1 0 0 1 0 0]",
       {"b", 0, 123, 605, 0, 10},
       "AT"},
      // Copies from x 164 to 194 and y 610 to 624 near the block.
      {"a pattern scaled twice", fill, false, "[2 0 0 2 0 0]", {"b", 0, 170, 605, 10, 10}},
      {"filled by a form under the block", "q /Pattern cs /P1 scn 0 0 120 40 re f Q", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    QPDFObjectHandle font = b.simple_font();
    QPDFObjectHandle pattern = b.stream(
        "BT /F1 10 Tf 2 5 Td (PAT) Tj ET",
        "<< /Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 40 20] /XStep "
        "40 /YStep 20 /Matrix " +
            c.matrix + " >>");
    pattern.getDict().replaceKey("/Resources", b.fonts({{"F1", font}}));
    QPDFObjectHandle patterns = QPDFObjectHandle::newDictionary();
    patterns.replaceKey("/P1", pattern);
    QPDFObjectHandle resources = b.fonts({{"F1", font}});
    std::string page = "BT /F1 10 Tf 100 300 Td (Visible words) Tj ET ";
    if (c.in_form) {
      QPDFObjectHandle form =
          b.stream(c.content, "<< /Type /XObject /Subtype /Form /BBox [0 0 120 40] >>");
      QPDFObjectHandle form_resources = QPDFObjectHandle::newDictionary();
      form_resources.replaceKey("/Pattern", patterns);
      form.getDict().replaceKey("/Resources", form_resources);
      resources.replaceKey("/XObject", b.parse("<< >>"));
      resources.getKey("/XObject").replaceKey("/Fm1", form);
      page += "q 1 0 0 1 100 600 cm /Fm1 Do Q";
    } else {
      resources.replaceKey("/Pattern", patterns);
      page += c.content;
    }
    b.page(b.stream(page), resources);
    const std::string input = b.bytes(true);
    ASSERT_NE(test::decoded_dump(input).find("(PAT)"), std::string::npos);
    Redacted out = redact_with_report(input, {c.block});
    const std::string dump = test::decoded_dump(out.bytes);
    if (c.kept) {
      EXPECT_NE(dump.find(std::string("(") + c.kept + ")"), std::string::npos) << dump;
    }
    if (!c.kept || std::string(c.kept) != "PAT") {
      EXPECT_EQ(dump.find("(PAT)"), std::string::npos);
    }
    const std::vector<UnplacedText> report{{0, "P1", "F1", "Helvetica", 1}};
    EXPECT_EQ(out.report.unplaced_text, c.reported ? report : std::vector<UnplacedText>{});
    EXPECT_NE(test::extract_text_of(out.bytes).find("Visible words"), std::string::npos);
    EXPECT_TRUE(test::qpdf_check(out.bytes));
  }
}

// Forms four deep, each painting the next ten times over: the block covers
// the left half of the page. Each form is rewritten once per way the block
// meets it (covered whole, cut, missed), not once per painting.
TEST(Placement, NestedFormsAreRewrittenOncePerWayTheBlocksMeetThem) {
  Builder b;
  const auto form = [&b](const std::string& content, const std::string& bbox) {
    return b.stream(content, "<< /Type /XObject /Subtype /Form /BBox " + bbox + " >>");
  };
  // "/X" painted ten times, `step` apart along x or y.
  const auto painting = [](bool along_x, double step) {
    std::string out;
    for (int i = 0; i < 10; ++i) {
      char line[96];
      std::snprintf(line, sizeof line, "q 1 0 0 1 %g %g cm /X Do Q\n", along_x ? step * i : 0.0,
                    along_x ? 0.0 : step * i);
      out += line;
    }
    return out;
  };
  QPDFObjectHandle leaf = form("BT /F1 1 Tf 0.5 2 Td (SECRET) Tj ET", "[0 0 6.12 7.92]");
  leaf.getDict().replaceKey("/Resources", b.fonts({{"F1", b.simple_font()}}));
  QPDFObjectHandle child = leaf;
  const char* boxes[] = {"[0 0 61.2 7.92]", "[0 0 61.2 79.2]", "[0 0 612 79.2]"};
  const bool along_x[] = {true, false, true};
  const double steps[] = {6.12, 7.92, 61.2};
  for (int level = 0; level < 3; ++level) {
    QPDFObjectHandle parent = form(painting(along_x[level], steps[level]), boxes[level]);
    QPDFObjectHandle resources = b.parse("<< /XObject << >> >>");
    resources.getKey("/XObject").replaceKey("/X", child);
    parent.getDict().replaceKey("/Resources", resources);
    child = parent;
  }
  QPDFObjectHandle resources = b.parse("<< /XObject << >> >>");
  resources.getKey("/XObject").replaceKey("/X", child);
  b.page(b.stream(painting(false, 79.2)), resources);
  const std::string input = b.bytes(true);
  ASSERT_LT(input.size(), 4096u);

  // The block, enlarged, ends at x 296: inside the fifth column of the
  // second level and the ninth leaf of that.
  Redacted out = redact_with_report(input, {{"b", 0, 0, 0, 290, 792}});
  QPDF pdf;
  pdf.processMemoryFile("out", out.bytes.data(), out.bytes.size());
  std::size_t forms = 0;
  for (QPDFObjectHandle object : pdf.getAllObjects())
    if (object.isStream() && object.getDict().getKey("/Subtype").isName() &&
        object.getDict().getKey("/Subtype").getName() == "/Form")
      ++forms;
  // Three originals (the right half keeps them) and a copy of each level
  // for each way: covered whole or cut (a few more where the moved blocks
  // round apart), against thousands for a copy per painting.
  EXPECT_LE(forms, 24u);
  EXPECT_LT(out.bytes.size(), 16384u);
  // Leaves from x 299.88 on (columns 49 to 99) keep their word: 51 columns
  // of 100 rows.
  EXPECT_EQ(count_of(test::extract_text_of(out.bytes), "SECRET"), 5100u);
  EXPECT_TRUE(out.report.unplaced_text.empty());
  EXPECT_TRUE(test::qpdf_check(out.bytes));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::pdf
