// Text in the standard fonts, which producers such as ReportLab list without
// glyph widths: only the words under a block go, placed by the fonts' own
// metrics, and every other word stays.
#include <gtest/gtest.h>

#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "pdf/redact.hpp"

namespace tavrin::pdf {
namespace {
namespace TAVRIN_UNITY_ID {

using test::Builder;

std::vector<std::string> words_of(const std::string& bytes) {
  std::istringstream in(test::extract_text_of(bytes));
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::sort(words.begin(), words.end());
  return words;
}

// The same document written again with object streams, or linearized.
std::string rewritten(const std::string& bytes, bool linearize) {
  QPDF pdf;
  pdf.processMemoryFile("in", bytes.data(), bytes.size());
  QPDFWriter w(pdf);
  w.setOutputMemory();
  w.setStaticID(true);
  if (linearize)
    w.setLinearization(true);
  else
    w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  std::shared_ptr<Buffer> b = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// One page in a standard font listed without widths: a covered word on the
// first line, and lines 50, 200 and 400 units below it.
std::string page_without_widths(const std::string& base_font, const std::string& first_line) {
  Builder b;
  QPDFObjectHandle font = b.indirect("<< /Type /Font /Subtype /Type1 /BaseFont " + base_font +
                                     " /Encoding /WinAnsiEncoding >>");
  b.page(b.stream("BT /F1 12 Tf 72 700 Td (" + first_line +
                  ") Tj 0 -50 Td (fifty units below) Tj 0 -150 Td (two hundred below) Tj "
                  "0 -200 Td (four hundred below) Tj ET"),
         b.fonts({{"F1", font}}));
  return b.bytes(true);
}

TEST(StandardFonts, OnlyTheCoveredWordsGo) {
  const std::string statement = test::read_bytes(TAVRIN_PDF_TEST_DATA "/reportlab-statement.pdf");
  ASSERT_FALSE(statement.empty());
  // The four words as poppler places them, each block a unit inside.
  const std::vector<PrivacyBlockPayload> statement_blocks{{"name", 0, 225, 676, 37, 7},
                                                          {"reference", 0, 104.5f, 614, 57.5f, 7},
                                                          {"table", 0, 127, 569.5f, 46, 5},
                                                          {"caller", 1, 100, 684, 43, 7}};
  const std::vector<std::string> statement_words{"Zanzibar", "quokka4711", "Vexillum", "Ptarmigan"};
  struct Case {
    std::string name;
    std::string input;
    std::vector<PrivacyBlockPayload> blocks;
    std::vector<std::string> covered;
  };
  const Case cases[] = {
      {"ReportLab", statement, statement_blocks, statement_words},
      {"ReportLab, object streams", rewritten(statement, false), statement_blocks, statement_words},
      {"ReportLab, linearized", rewritten(statement, true), statement_blocks, statement_words},
      // At size 12 CLASSIFIED spans x 171.4 to 241.4.
      {"Helvetica",
       page_without_widths("/Helvetica", "Keep these words CLASSIFIED and these too"),
       {{"word", 0, 172.4f, 700.5f, 68, 6}},
       {"CLASSIFIED"}},
      // Courier is 7.2 wide at size 12: REDACTME spans x 115.2 to 172.8.
      {"Courier",
       page_without_widths("/Courier", "Name: REDACTME kept"),
       {{"word", 0, 116.2f, 700.5f, 55.6f, 6}},
       {"REDACTME"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = words_of(c.input);
    for (const std::string& word : c.covered) {
      auto it = std::find(expected.begin(), expected.end(), word);
      ASSERT_NE(it, expected.end()) << c.name << ": " << word;
      expected.erase(it);
    }
    Result<std::string> out = redact_pdf_bytes(c.input, c.blocks);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().chain_text();
    EXPECT_EQ(words_of(*out), expected) << c.name;
    const std::string dump = test::decoded_dump(*out);
    for (const std::string& word : c.covered)
      EXPECT_EQ(dump.find(word), std::string::npos) << c.name << ": " << word;
    EXPECT_TRUE(test::qpdf_check(*out)) << c.name;
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::pdf
