// Content stream parsing and writing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/content.hpp"

namespace tavrin::pdf {
namespace {

std::vector<Operation> parsed(std::string_view text) {
  Result<std::vector<Operation>> ops = parse_content(text);
  EXPECT_TRUE(ops.has_value()) << text << ": " << (ops ? "" : ops.error().chain_text());
  return ops ? std::move(*ops) : std::vector<Operation>{};
}

// Operations written fresh, as a rewritten operation would be.
std::string rewritten(std::string_view text) {
  std::vector<Operation> ops = parsed(text);
  for (Operation& op : ops) op.source = {};
  return write_content(ops);
}

TEST(ContentParse, OperandKinds) {
  std::vector<Operation> ops = parsed(
      "1 -2 +3 .5 -.25 4. true false null /N#41me (lit) <4142 4> [1 (a) /b [2]] << /K 1 /L "
      "[/M] >> op");
  ASSERT_EQ(ops.size(), 1u);
  const std::vector<Operand>& o = ops[0].operands;
  ASSERT_EQ(o.size(), 14u);
  EXPECT_EQ(o[0].integer, 1);
  EXPECT_EQ(o[1].integer, -2);
  EXPECT_EQ(o[2].integer, 3);
  EXPECT_EQ(o[3].real, 0.5f);
  EXPECT_EQ(o[4].real, -0.25f);
  EXPECT_EQ(o[5].real, 4.0f);
  EXPECT_TRUE(o[6].kind == Operand::Kind::Boolean && o[6].flag);
  EXPECT_TRUE(o[7].kind == Operand::Kind::Boolean && !o[7].flag);
  EXPECT_EQ(o[8].kind, Operand::Kind::Null);
  EXPECT_EQ(o[9].bytes, "NAme");
  EXPECT_TRUE(o[10].kind == Operand::Kind::String && !o[10].flag && o[10].bytes == "lit");
  EXPECT_TRUE(o[11].kind == Operand::Kind::String && o[11].flag && o[11].bytes == "AB@");
  ASSERT_EQ(o[12].items.size(), 4u);
  EXPECT_EQ(o[12].items[3].items[0].integer, 2);
  ASSERT_NE(o[13].find("L"), nullptr);
  EXPECT_EQ(o[13].find("L")->items[0].bytes, "M");
  EXPECT_EQ(ops[0].op, "op");
}

TEST(ContentParse, LiteralStringEscapes) {
  std::vector<Operation> ops =
      parsed("(a(b)c\\)\\(\\\\\\n\\r\\t\\b\\f\\101\\7\\0011\\q\\\nline\r\nx\rz) Tj");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].operands[0].bytes, std::string("a(b)c)(\\\n\r\t\b\fA\x07\x01"
                                                  "1qline\nx\nz"));
}

// The plain run of a literal is scanned eight bytes at a time: each byte
// that ends it is found at every place in such a group.
TEST(ContentParse, LiteralSpecialBytesAtEveryOffset) {
  const struct {
    std::string written;
    std::string decoded;
  } specials[] = {{"\\)", ")"}, {"\\(", "("}, {"\\\\", "\\"}, {"\r", "\n"}, {"()", "()"}};
  for (const auto& special : specials) {
    for (std::size_t before = 0; before < 20; ++before) {
      const std::string pad(before, 'x');
      const std::string text = "(" + pad + special.written + "yz) Tj";
      SCOPED_TRACE(text);
      std::vector<Operation> ops = parsed(text);
      ASSERT_EQ(ops.size(), 1u);
      EXPECT_EQ(ops[0].operands[0].bytes, pad + special.decoded + "yz");
    }
  }
}

TEST(ContentParse, UntouchedOperationsKeepTheirBytesButNoComments) {
  const std::string text =
      "q  1 0 0 1 0.50000 0 cm\n(a %not a comment) Tj\n% SECRET NOTE\n/F1 % HIDDEN\n12 Tf";
  std::vector<Operation> ops = parsed(text);
  ASSERT_EQ(ops.size(), 4u);
  std::string out = write_content(ops);
  EXPECT_EQ(out, "q\n1 0 0 1 0.50000 0 cm\n(a %not a comment) Tj\n/F1 12 Tf");
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
  EXPECT_EQ(out.find("HIDDEN"), std::string::npos);
}

TEST(ContentParse, InlineImages) {
  // With a known size the data may hold "EI"; without one it ends at the
  // first "EI" after white space.
  std::string known = std::string("BI /W 2 /H 1 /CS /G /BPC 8 ID ") + "EI" + " EI Q";
  std::vector<Operation> a = parsed(known);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].op, "BI");
  EXPECT_EQ(a[0].source, "BI /W 2 /H 1 /CS /G /BPC 8 ID EI EI");
  EXPECT_EQ(a[1].op, "Q");
  std::vector<Operation> b = parsed("BI /W 9 /H 9 /F /AHx ID 0a0bEIx 0c EI Q");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].source, "BI /W 9 /H 9 /F /AHx ID 0a0bEIx 0c EI");
  EXPECT_FALSE(parse_content("BI /W 1 ID abc").has_value());
}

TEST(ContentParse, MalformedContentFails) {
  const char* cases[] = {
      "(unterminated Tj", "<41 4G> Tj", "<< 1 2 >> BDC", "[1 2 Tj", "} Tj", "<< /A 1 > >> x",
  };
  for (const char* text : cases) {
    Result<std::vector<Operation>> ops = parse_content(text);
    ASSERT_FALSE(ops.has_value()) << text;
    EXPECT_NE(ops.error().chain_text().find(" at offset "), std::string::npos);
  }
  // Operands left without an operator show nothing and are dropped.
  EXPECT_TRUE(parsed("q 1 2").size() == 1);
  // A deep nest is refused instead of exhausting the stack.
  EXPECT_FALSE(parse_content(std::string(100000, '[')).has_value());
}

TEST(ContentWrite, OperandsRoundTrip) {
  const std::string text =
      "/A#20B#23 (p\\(a\\)r\\\\e\\r) <00ff> [1 -2.5 /X] << /K (v) >> true null op";
  std::string once = rewritten(text);
  EXPECT_EQ(once, "/A#20B#23 (p\\(a\\)r\\\\e\\r) <00ff> [1 -2.5 /X] <</K (v)>> true null op");
  EXPECT_EQ(rewritten(once), once);
  std::string s;
  append_pdf_real(s, -500.0f);
  s += ' ';
  append_pdf_real(s, 0.1f);
  s += ' ';
  append_pdf_real(s, 1e-7f);
  EXPECT_EQ(s, "-500 0.1 0.0000001");
}

}  // namespace
}  // namespace tavrin::pdf
