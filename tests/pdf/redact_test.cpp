// The redaction pass end to end on small documents: covered text leaves the
// file (text extraction and a raw scan of every decoded stream), the rest
// stays, the result passes qpdf's check and carries the stored block list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qpdf/QPDF.hh>

#include <fstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "pdf/redact.hpp"
#include "tests/support/under_asan.hpp"

namespace tavrin::pdf {
namespace {

using test::Builder;

PrivacyBlockPayload block(std::uint64_t page, float x, float y, float w, float h,
                          std::string id = "b") {
  return {std::move(id), page, x, y, w, h};
}

// "Visible SECRET words" at size 10 from (100, 700): every glyph 5 wide, so
// SECRET spans x 140 to 170.
constexpr const char* kLine = "BT /F1 10 Tf 100 700 Td (Visible SECRET words) Tj ET";
const PrivacyBlockPayload kOverSecret = block(0, 141, 699, 28, 6);

std::string redacted(const std::string& input, std::vector<PrivacyBlockPayload> blocks) {
  Result<std::string> out = redact_pdf_bytes(input, blocks);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().chain_text());
  return out ? *out : std::string();
}

void expect_gone(const std::string& out, const std::string& word) {
  EXPECT_EQ(test::extract_text_of(out).find(word), std::string::npos) << word;
  EXPECT_EQ(test::decoded_dump(out).find(word), std::string::npos) << word;
}

void expect_kept(const std::string& out, const std::string& word) {
  EXPECT_NE(test::extract_text_of(out).find(word), std::string::npos) << word;
}

TEST(Redact, CoveredWordLeavesTheFileAndTheRestStays) {
  for (bool compressed : {false, true}) {
    Builder b;
    b.page(b.stream(kLine), b.fonts({{"F1", b.simple_font()}}));
    std::string input = b.bytes(compressed);
    ASSERT_NE(test::extract_text_of(input).find("SECRET"), std::string::npos);
    std::string out = redacted(input, {kOverSecret});
    expect_gone(out, "SECRET");
    expect_kept(out, "Visible");
    expect_kept(out, "words");
    EXPECT_TRUE(test::qpdf_check(out));
  }
}

// The painting appended after the page content.
std::string page_content(const std::string& bytes, int page = 0) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("out", bytes.data(), bytes.size());
  QPDFObjectHandle page_object = pdf.getAllPages().at(page);
  QPDFObjectHandle contents = page_object.getKey("/Contents");
  EXPECT_TRUE(contents.isStream());
  std::shared_ptr<Buffer> data = contents.getStreamData(qpdf_dl_all);
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

TEST(Redact, BlackBoxesLandOnTheEnlargedClippedRectangles) {
  Builder b;
  b.page(b.stream(kLine), b.fonts({{"F1", b.simple_font()}}));
  std::string out = redacted(b.bytes(), {kOverSecret, block(0, 1, 1, 10, 20, "corner"),
                                         block(0, 600, 780, 100, 100, "edge")});
  std::string content = page_content(out);
  const std::string painting =
      "Q\nq\n0 0 0 rg\n138.00 696.00 34.00 12.00 re f\n0.00 0.00 16.00 26.00 re f\n"
      "597.00 777.00 15.00 15.00 re f\nQ\n";
  ASSERT_GE(content.size(), painting.size());
  EXPECT_EQ(content.substr(content.size() - painting.size()), painting) << content;
  EXPECT_TRUE(content.starts_with("q\n")) << content;
  EXPECT_EQ(test::gray_at(out, 155, 702), 0);
  EXPECT_EQ(test::gray_at(out, 300, 300), 255);
}

TEST(Redact, BoxesArePaintedInDefaultSpaceAfterAnUnbalancedCm) {
  // The content scales by 2 outside any save and leaves two saves open.
  Builder b;
  b.page(b.stream("2 0 0 2 0 0 cm q q BT /F1 10 Tf 50 100 Td (Visible SECRET words) Tj ET"),
         b.fonts({{"F1", b.simple_font()}}));
  // In default space SECRET spans x 180 to 240, y 200 to 214.
  std::string out = redacted(b.bytes(), {block(0, 182, 202, 56, 10)});
  expect_gone(out, "SECRET");
  expect_kept(out, "Visible");
  EXPECT_EQ(test::gray_at(out, 210, 207), 0);
  // Where the box would land under the scale: not painted.
  EXPECT_EQ(test::gray_at(out, 420, 420), 255);
  EXPECT_TRUE(test::qpdf_check(out));
}

TEST(Redact, TwoByteAndType3FontsLoseTheCoveredWord) {
  {
    Builder b;
    auto hex = [](std::string_view text) {
      std::string out = "<";
      char buf[8];
      for (char c : text) {
        std::snprintf(buf, sizeof buf, "00%02X", static_cast<unsigned char>(c));
        out += buf;
      }
      return out + ">";
    };
    b.page(b.stream("BT /F0 10 Tf 100 700 Td " + hex("Visible SECRET words") + " Tj ET"),
           b.fonts({{"F0", b.type0_font()}}));
    std::string input = b.bytes(true);
    ASSERT_NE(test::extract_text_of(input).find("SECRET"), std::string::npos);
    std::string out = redacted(input, {kOverSecret});
    EXPECT_EQ(test::extract_text_of(out).find("SECRET"), std::string::npos);
    EXPECT_EQ(test::decoded_dump(out).find(hex("SECRET").substr(1, 8)), std::string::npos);
    expect_kept(out, "Visible");
    expect_kept(out, "words");
    EXPECT_TRUE(test::qpdf_check(out));
  }
  {
    Builder b;
    b.page(b.stream("BT /T3 10 Tf 100 700 Td (VISIBLE) Tj 40 0 Td (SECRET) Tj 35 0 Td (WORDS) Tj "
                    "ET"),
           b.fonts({{"T3", b.type3_font()}}));
    std::string input = b.bytes(true);
    ASSERT_NE(test::extract_text_of(input).find("SECRET"), std::string::npos);
    std::string out = redacted(input, {kOverSecret});
    expect_gone(out, "SECRET");
    expect_kept(out, "VISIBLE");
    expect_kept(out, "WORDS");
    EXPECT_TRUE(test::qpdf_check(out));
  }
}

TEST(Redact, UnknownCharacterMapDropsTheWholeShowingNearABlock) {
  Builder b;
  b.page(b.stream("BT /F0 10 Tf 100 700 Td <0053004500430052> Tj ET BT /F0 10 Tf 100 100 Td "
                  "<00570041> Tj ET"),
         b.fonts({{"F0", b.type0_font("/GBK-EUC-H")}}));
  std::string out = redacted(b.bytes(), {kOverSecret});
  std::string content = page_content(out);
  EXPECT_EQ(content.find("<0053004500430052>"), std::string::npos) << content;
  EXPECT_NE(content.find("<00570041> Tj"), std::string::npos) << content;
}

TEST(Redact, TextThatCannotBePlacedIsReported) {
  // F9 names no standard font and lists no widths; F1 is measured. The form
  // shows F9 text near the block on the second page.
  Builder b;
  QPDFObjectHandle unknown =
      b.indirect("<< /Type /Font /Subtype /Type1 /BaseFont /Frutiger-Roman >>");
  QPDFObjectHandle resources = b.fonts({{"F1", b.simple_font()}, {"F9", unknown}});
  b.page(b.stream("BT /F9 10 Tf 100 700 Td (Visible SECRET words) Tj 0 -300 Td (Far) Tj ET "
                  "BT /F1 10 Tf 100 710 Td (Near) Tj ET"),
         resources);
  QPDFObjectHandle form = b.stream("BT /F9 10 Tf 100 700 Td (SECRET) Tj ET",
                                   "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] >>");
  form.getDict().replaceKey("/Resources", b.fonts({{"F9", unknown}}));
  QPDFObjectHandle with_form = b.parse("<< /XObject << >> >>");
  with_form.getKey("/XObject").replaceKey("/Fm1", form);
  b.page(b.stream("/Fm1 Do"), with_form);
  b.page(b.stream(kLine), b.fonts({{"F1", b.simple_font()}}));
  const std::string input = b.bytes();

  struct Case {
    std::vector<PrivacyBlockPayload> blocks;
    std::vector<UnplacedText> expected;
  };
  const Case cases[] = {
      {{kOverSecret, block(1, 141, 699, 28, 6), block(2, 141, 699, 28, 6)},
       {{0, "", "F9", "Frutiger-Roman", 1}, {1, "Fm1", "F9", "Frutiger-Roman", 1}}},
      // Nothing unplaced near a block: nothing said.
      {{block(0, 100, 100, 10, 10), block(2, 141, 699, 28, 6)}, {}},
  };
  for (const Case& c : cases) {
    RedactionReport report;
    report.unplaced_text.push_back({9, "", "stale", "", 9});
    Result<std::string> out = redact_pdf_bytes(input, c.blocks, &report);
    ASSERT_TRUE(out.has_value()) << out.error().chain_text();
    EXPECT_EQ(report.unplaced_text, c.expected);
    EXPECT_TRUE(test::qpdf_check(*out));
  }
}

TEST(Redact, SeveralContentStreamsBecomeOne) {
  Builder b;
  QPDFObjectHandle contents =
      QPDFObjectHandle::newArray({b.stream("BT /F1 10 Tf 100 700 Td (Visible) Tj"),
                                  b.stream("(  SECRET) Tj"), b.stream("( words) Tj ET")});
  b.page(contents, b.fonts({{"F1", b.simple_font()}}));
  for (bool compressed : {false, true}) {
    std::string out = redacted(b.bytes(compressed), {kOverSecret});
    expect_gone(out, "SECRET");
    expect_kept(out, "Visible");
    expect_kept(out, "words");
    QPDF pdf;
    pdf.processMemoryFile("out", out.data(), out.size());
    QPDFObjectHandle page = pdf.getAllPages()[0];
    EXPECT_TRUE(page.getKey("/Contents").isStream());
  }
}

TEST(Redact, ContentWithOtherFiltersIsDecoded) {
  // Hexadecimal-encoded content, and Flate behind a second filter.
  std::string hex;
  for (unsigned char c : std::string(kLine)) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", c);
    hex += buf;
  }
  Builder b;
  b.page(b.stream(hex + ">", "<< /Filter /ASCIIHexDecode >>"), b.fonts({{"F1", b.simple_font()}}));
  std::string input = b.bytes();
  ASSERT_NE(input.find("/ASCIIHexDecode"), std::string::npos);
  std::string out = redacted(input, {kOverSecret});
  expect_gone(out, "SECRET");
  expect_kept(out, "Visible");
}

TEST(Redact, PageWithoutContentGetsOnlyTheBoxes) {
  Builder b;
  b.page(QPDFObjectHandle::newNull(), QPDFObjectHandle::newDictionary());
  std::string out = redacted(b.bytes(), {block(0, 10, 10, 100, 20)});
  EXPECT_EQ(page_content(out), "q\n\nQ\nq\n0 0 0 rg\n7.00 7.00 106.00 26.00 re f\nQ\n");
}

TEST(Redact, TextInsideAFormXObjectIsRemoved) {
  Builder b;
  QPDFObjectHandle form = b.stream("BT /F1 10 Tf 100 700 Td (Visible SECRET words) Tj ET",
                                   "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] >>");
  form.getDict().replaceKey("/Resources", b.fonts({{"F1", b.simple_font()}}));
  // A second form far from the block stays as it was.
  QPDFObjectHandle far = b.stream("BT /F1 10 Tf 100 100 Td (Faraway) Tj ET",
                                  "<< /Type /XObject /Subtype /Form /BBox [0 0 612 300] >>");
  far.getDict().replaceKey("/Resources", b.fonts({{"F1", b.simple_font()}}));
  QPDFObjectHandle resources = b.parse("<< /XObject << >> >>");
  resources.getKey("/XObject").replaceKey("/Fm1", form);
  resources.getKey("/XObject").replaceKey("/Fm2", far);
  b.page(b.stream("q /Fm1 Do Q q /Fm2 Do Q"), resources);
  std::string input = b.bytes(true);
  ASSERT_NE(test::extract_text_of(input).find("SECRET"), std::string::npos);
  std::string out = redacted(input, {kOverSecret});
  expect_gone(out, "SECRET");
  expect_kept(out, "Visible");
  expect_kept(out, "Faraway");
  EXPECT_TRUE(test::qpdf_check(out));
  // The resources given to the page were not changed in place for others.
  EXPECT_NE(test::extract_text_of(input).find("SECRET"), std::string::npos);
}

TEST(Redact, CoveredAnnotationsAndThumbnailsGo) {
  Builder b;
  QPDFObjectHandle page = b.page(b.stream(kLine), b.fonts({{"F1", b.simple_font()}}));
  QPDFObjectHandle covered = b.indirect(
      "<< /Type /Annot /Subtype /Text /Rect [140 695 170 710] /Contents (SECRETNOTE) >>");
  QPDFObjectHandle popup = b.indirect("<< /Type /Annot /Subtype /Popup /Rect [300 300 400 400] >>");
  popup.replaceKey("/Parent", covered);
  covered.replaceKey("/Popup", popup);
  QPDFObjectHandle other =
      b.indirect("<< /Type /Annot /Subtype /Text /Rect [400 100 420 120] /Contents (KEPTNOTE) >>");
  page.replaceKey("/Annots", QPDFObjectHandle::newArray({covered, popup, other}));
  page.replaceKey("/Thumb", b.stream("THUMBDATA",
                                     "<< /Width 1 /Height 1 /ColorSpace "
                                     "/DeviceGray /BitsPerComponent 8 >>"));
  std::string out = redacted(b.bytes(), {kOverSecret});
  std::string dump = test::decoded_dump(out);
  EXPECT_EQ(dump.find("SECRETNOTE"), std::string::npos);
  EXPECT_EQ(dump.find("THUMBDATA"), std::string::npos);
  EXPECT_EQ(dump.find("/Popup"), std::string::npos);
  EXPECT_NE(dump.find("KEPTNOTE"), std::string::npos);
  EXPECT_TRUE(test::qpdf_check(out));
}

TEST(Redact, ImageSamplesUnderABlockAreCleared) {
  Builder b;
  // 10 by 10 gray samples of 0x7f drawn over x 100..200, y 600..700.
  QPDFObjectHandle image = b.stream(std::string(100, '\x7f'),
                                    "<< /Type /XObject /Subtype /Image /Width 10 /Height 10 "
                                    "/ColorSpace /DeviceGray /BitsPerComponent 8 >>");
  QPDFObjectHandle resources = b.parse("<< /XObject << >> >>");
  resources.getKey("/XObject").replaceKey("/Im1", image);
  b.page(b.stream("q 100 0 0 100 100 600 cm /Im1 Do Q"), resources);
  std::string out = redacted(b.bytes(true), {block(0, 141, 650, 28, 6)});
  QPDF pdf;
  pdf.processMemoryFile("out", out.data(), out.size());
  int images = 0;
  for (QPDFObjectHandle object : pdf.getAllObjects()) {
    if (!object.isStream() || !object.getDict().getKey("/Subtype").isNameAndEquals("/Image"))
      continue;
    ++images;
    std::shared_ptr<Buffer> data = object.getStreamData(qpdf_dl_all);
    std::string samples(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    ASSERT_EQ(samples.size(), 100u);
    // Rows 3 to 6 (from the top), columns 2 to 8 are cleared.
    for (int row = 0; row < 10; ++row)
      for (int col = 0; col < 10; ++col)
        EXPECT_EQ(samples[row * 10 + col] == 0, row >= 3 && row <= 6 && col >= 2 && col <= 8)
            << row << "," << col;
  }
  EXPECT_EQ(images, 1);  // the original is gone
  EXPECT_EQ(test::gray_at(out, 155, 653), 0);
  EXPECT_EQ(test::gray_at(out, 110, 690), 0x7f);
  EXPECT_TRUE(test::qpdf_check(out));
}

TEST(Redact, EncryptedInputIsRefused) {
  for (const char* password : {"", "secret"}) {
    Builder b;
    b.page(b.stream(kLine), b.fonts({{"F1", b.simple_font()}}));
    std::vector<PrivacyBlockPayload> blocks{kOverSecret};
    Result<std::string> out = redact_pdf_bytes(b.encrypted_bytes(password), blocks);
    ASSERT_FALSE(out.has_value()) << password;
    EXPECT_EQ(out.error().chain_text(), "encrypted PDFs cannot be redacted") << password;
  }
}

TEST(Redact, FailuresCarryTheirExactTexts) {
  struct Case {
    std::string input;
    std::vector<PrivacyBlockPayload> blocks;
    std::string prefix;  // of the full text
  };
  Builder b;
  b.page(b.stream(kLine), b.fonts({{"F1", b.simple_font()}}));
  b.page(b.stream(kLine), b.fonts({{"F1", b.simple_font()}}));
  const std::string two_pages = b.bytes();
  const Case cases[] = {
      {two_pages, {block(0, 1, 1, 1, 1), block(2, 1, 1, 1, 1)}, "page index 2 not found"},
      {two_pages,
       {block(18446744073709551615ull, 1, 1, 1, 1)},
       "page index 18446744073709551615 not found"},
      {"not a pdf at all", {}, "load PDF: "},
      {test::raw_pdf(test::one_page_objects("BT (unterminated Tj ET")),
       {block(0, 1, 1, 1, 1)},
       "decode content stream: "},
      {test::raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>", "<< /Not /AStream >>"}),
       {block(0, 1, 1, 1, 1)},
       "page content is not a stream: object has wrong type; expected type Stream but found "
       "type Dictionary"},
      {test::raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "[1 2 3]"}),
       {block(0, 1, 1, 1, 1)},
       "page not a dict: object has wrong type; expected type Dictionary but found type Array"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = redact_pdf_bytes(c.input, c.blocks);
    ASSERT_FALSE(out.has_value()) << c.prefix;
    EXPECT_TRUE(out.error().chain_text().starts_with(c.prefix)) << out.error().chain_text();
  }
  // A content stream whose compressed data is damaged.
  std::string bad = test::raw_pdf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
       "<< /Length 12 /Filter /FlateDecode >>\nstream\nnot deflated\nendstream"});
  Result<std::string> out = redact_pdf_bytes(bad, std::vector{block(0, 1, 1, 1, 1)});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().chain_text().starts_with("cannot decode a page content stream: "))
      << out.error().chain_text();
}

// The pass run in a child whose address space may grow by `room` bytes at
// most: the full text of its error, or "ok".
std::string outcome_under_limit(const std::string& input,
                                const std::vector<PrivacyBlockPayload>& blocks,
                                std::uint64_t room) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::ifstream status("/proc/self/status");
    std::uint64_t size_kib = 0;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) size_kib = std::stoull(line.substr(7));
    const rlimit limit{size_kib * 1024 + room, size_kib * 1024 + room};
    ::setrlimit(RLIMIT_AS, &limit);
    Result<std::string> out = redact_pdf_bytes(input, blocks);
    const std::string text = out ? "ok" : out.error().chain_text();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

TEST(Redact, ContentThatCannotFitIsRefusedBeforeItIsAllocated) {
#ifdef TAVRIN_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
#endif
  // Page 1's content inflates to 512 MiB (of spaces) from 3.3 MB; the child
  // may take 192 MiB more.
  Builder b;
  b.page(b.stream(kLine), b.fonts({{"F1", b.simple_font()}}));
  b.page(b.stream(test::zlib_run(std::uint64_t{512} << 20, ' '), "<< /Filter /FlateDecode >>"),
         b.fonts({{"F1", b.simple_font()}}));
  const std::string input = b.bytes();
  struct Case {
    std::vector<PrivacyBlockPayload> blocks;
    std::string outcome;  // or its start
  };
  const Case cases[] = {
      {{kOverSecret, block(1, 10, 10, 10, 10)},
       "page index 1: its content does not fit in the memory available ("},
      // Only pages with blocks are decoded.
      {{kOverSecret}, "ok"},
  };
  for (const Case& c : cases) {
    const std::string outcome = outcome_under_limit(input, c.blocks, std::uint64_t{192} << 20);
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  }
}

std::string trailer_of(const std::string& bytes) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("out", bytes.data(), bytes.size());
  return pdf.getTrailer().unparse();
}

TEST(Redact, StoresTheGivenBlocksAndCleansTheTrailer) {
  // An input with an incremental update: the first revision's content (with
  // OLDSECRET) is replaced by the update; the trailer carries the old list.
  std::vector<std::string> objects = test::one_page_objects(
      "BT /F1 10 Tf 100 700 Td (OLDSECRET) Tj ET", {"(unreferenced)", "<< /Title (kept info) >>"});
  std::string base = test::raw_pdf(objects, "/Info 7 0 R /TavrinProtectedBlocks (old)");
  std::size_t start = base.rfind("startxref\n") + 10;
  const std::string prev = base.substr(start, base.find('\n', start) - start);
  std::string update =
      "4 0 obj\n<< /Length 52 >>\nstream\nBT /F1 10 Tf 100 700 Td "
      "(Visible SECRET words) Tj ET\nendstream\nendobj\n";
  std::size_t offset = base.size();
  std::string tail = base + update;
  std::size_t xref = tail.size();
  char entry[32];
  std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
  tail += "xref\n4 1\n" + std::string(entry) +
          "trailer\n<< /Root 1 0 R /Size 8 /Info 7 0 R /TavrinProtectedBlocks (old) /Prev " + prev +
          " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  ASSERT_NE(test::extract_text_of(tail).find("SECRET words"), std::string::npos);

  std::vector<PrivacyBlockPayload> blocks{block(0, 141, 699, 28, 6, "first"),
                                          block(0, 1, 1, 0.1f, 2, "second")};
  std::string out = redacted(tail, blocks);
  expect_gone(out, "SECRET");
  EXPECT_EQ(out.find("OLDSECRET"), std::string::npos);
  std::string dump = test::decoded_dump(out);
  EXPECT_EQ(dump.find("OLDSECRET"), std::string::npos);
  EXPECT_EQ(dump.find("unreferenced"), std::string::npos);
  EXPECT_NE(dump.find("kept info"), std::string::npos);
  EXPECT_EQ(out.find("/Prev"), std::string::npos);
  std::string trailer = trailer_of(out);
  EXPECT_EQ(trailer.find("TavrinProtectedBlocks"), std::string::npos);
  EXPECT_NE(trailer.find("/TavrinRedactions ([{\"block_id\":\"first\",\"page_index\":0,"
                         "\"x\":141.0,\"y\":699.0,\"width\":28.0,\"height\":6.0},"
                         "{\"block_id\":\"second\",\"page_index\":0,\"x\":1.0,\"y\":1.0,"
                         "\"width\":0.1,\"height\":2.0}])"),
            std::string::npos)
      << trailer;
  EXPECT_TRUE(test::qpdf_check(out));

  // Masking again replaces the list; an empty list stores "[]".
  std::string again = redacted(out, {});
  EXPECT_NE(trailer_of(again).find("/TavrinRedactions ([])"), std::string::npos);
  expect_gone(again, "SECRET");
}

TEST(Redact, OnlyPagesWithBlocksAreRewritten) {
  Builder b;
  QPDFObjectHandle shared = b.stream(kLine);
  b.page(shared, b.fonts({{"F1", b.simple_font()}}));
  b.page(shared, b.fonts({{"F1", b.simple_font()}}));
  b.page(b.stream(kLine), b.fonts({{"F1", b.simple_font()}}));
  std::string out = redacted(
      b.bytes(), {block(2, 141, 699, 28, 6), block(0, 141, 699, 28, 6), block(0, 500, 500, 1, 1)});
  QPDF pdf;
  pdf.processMemoryFile("out", out.data(), out.size());
  std::vector<QPDFObjectHandle> pages = pdf.getAllPages();
  // Page 1 still shows the shared original.
  std::string text = test::extract_text_of(out);
  EXPECT_EQ(std::count(text.begin(), text.end(), 'S') >= 1, true);
  EXPECT_EQ(page_content(out, 1), kLine);
  for (int page : {0, 2}) EXPECT_EQ(page_content(out, page).find("SECRET"), std::string::npos);
  // Two blocks on page 0 gave one rewrite with two boxes.
  std::string first = page_content(out, 0);
  EXPECT_NE(first.find("138.00 696.00 34.00 12.00 re f\n497.00 497.00 7.00 7.00 re f\nQ\n"),
            std::string::npos)
      << first;
}

// Each page measures with its own font's widths, also when an earlier page
// had a font of the same name: 16 glyphs from x 100 at size 10, the A's
// first; the block covers x 121 to 139 on both pages.
TEST(Redact, EachPageMeasuresWithItsOwnWidths) {
  Builder b;
  const std::string line = "BT /F1 10 Tf 100 700 Td (AAAAAAAABBBBBBBB) Tj ET";
  std::string narrow = "[";
  for (int c = 32; c <= 126; ++c) narrow += "250 ";
  narrow += "]";
  QPDFObjectHandle narrow_font = b.indirect(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 "
      "/Widths " +
      narrow + " >>");
  // 500 wide: the last four A's go. 250 wide: the B's span 120 to 140 and go.
  b.page(b.stream(line), b.fonts({{"F1", b.simple_font()}}));
  b.page(b.stream(line), b.fonts({{"F1", narrow_font}}));
  for (bool compressed : {false, true}) {
    std::string out =
        redacted(b.bytes(compressed), {block(0, 124, 697, 12, 12), block(1, 124, 697, 12, 12)});
    EXPECT_NE(page_content(out, 0).find("[(AAAA) -500 -500 -500 -500 (BBBBBBBB)] TJ"),
              std::string::npos)
        << page_content(out, 0);
    EXPECT_NE(page_content(out, 1).find("[(AAAAAAAA) -250 -250 -250 -250 -250 -250 -250 -250] TJ"),
              std::string::npos)
        << page_content(out, 1);
  }
}

TEST(Redact, ClearedFormLeavesResourcesSharedWithOtherPages) {
  // Both pages share one resource dictionary listing the form (or a tiling
  // pattern showing the text); only page 0 paints it. The original must not
  // stay behind through page 1.
  for (bool pattern : {false, true}) {
    SCOPED_TRACE(pattern ? "pattern" : "form");
    Builder b;
    QPDFObjectHandle shared = b.fonts({{"F1", b.simple_font()}});
    if (pattern) {
      QPDFObjectHandle cell = b.stream(
          "BT /F1 10 Tf 100 700 Td (Visible SECRET words) Tj ET",
          "<< /Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 612 792] "
          "/XStep 612 /YStep 792 >>");
      cell.getDict().replaceKey("/Resources", b.fonts({{"F1", b.simple_font()}}));
      shared.replaceKey("/Pattern", b.parse("<< >>"));
      shared.getKey("/Pattern").replaceKey("/P1", cell);
    } else {
      QPDFObjectHandle form = b.stream("BT /F1 10 Tf 100 700 Td (Visible SECRET words) Tj ET",
                                       "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] >>");
      shared.replaceKey("/XObject", b.parse("<< >>"));
      shared.getKey("/XObject").replaceKey("/Fm1", form);
    }
    shared = b.pdf.makeIndirectObject(shared);
    b.page(b.stream(pattern ? "/Pattern cs /P1 scn 0 0 612 792 re f" : "/Fm1 Do"), shared);
    b.page(b.stream("BT /F1 10 Tf 100 100 Td (Other page) Tj ET"), shared);
    std::string out = redacted(b.bytes(true), {kOverSecret});
    EXPECT_EQ(test::decoded_dump(out).find("SECRET"), std::string::npos);
    EXPECT_NE(test::decoded_dump(out).find("Visible"), std::string::npos);
    expect_kept(out, "Other page");
    EXPECT_TRUE(test::qpdf_check(out));
  }
}

TEST(Redact, ImagesThatCannotBeDecodedGoWhole) {
  Builder b;
  QPDFObjectHandle image =
      b.stream("JPXSECRETDATA",
               "<< /Type /XObject /Subtype /Image /Width 10 /Height 10 "
               "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /JPXDecode >>");
  QPDFObjectHandle resources = b.parse("<< /XObject << >> >>");
  resources.getKey("/XObject").replaceKey("/Im1", image);
  b.page(b.stream("q 100 0 0 100 100 600 cm /Im1 Do Q q 100 0 0 100 300 100 cm /Im1 Do Q"),
         resources);
  RedactionReport report;
  Result<std::string> masked =
      redact_pdf_bytes(b.bytes(), std::vector{block(0, 141, 650, 28, 6)}, &report);
  ASSERT_TRUE(masked.has_value()) << masked.error().chain_text();
  const std::string& out = *masked;
  std::string content = page_content(out);
  // The drawing under the block is gone; the one elsewhere on the page stays.
  EXPECT_EQ(content.find("100 600 cm\n/Im1 Do"), std::string::npos) << content;
  EXPECT_NE(content.find("300 100 cm\n/Im1 Do"), std::string::npos) << content;
  EXPECT_TRUE(test::qpdf_check(out));
  // And the report names it, with why.
  ASSERT_EQ(report.images_left_out.size(), 1u);
  EXPECT_EQ(report.images_left_out[0].page_index, 0u);
  EXPECT_EQ(report.images_left_out[0].form, "");
  EXPECT_EQ(report.images_left_out[0].image, "Im1");
  EXPECT_EQ(report.images_left_out[0].reason.rfind("JPXDecode: ", 0), 0u)
      << report.images_left_out[0].reason;
}

// An image a form paints is named with the form, once however often the
// form is painted under blocks.
TEST(Redact, ImagesLeftOutInAFormAreNamedWithIt) {
  Builder b;
  QPDFObjectHandle image =
      b.stream("not a fax",
               "<< /Type /XObject /Subtype /Image /Width 10 /Height 10 /ImageMask true "
               "/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 10 >> >>");
  QPDFObjectHandle form = b.stream(
      "q 100 0 0 100 0 0 cm /Scan Do Q",
      "<< /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources << /XObject << >> >> >>");
  form.getDict().getKey("/Resources").getKey("/XObject").replaceKey("/Scan", image);
  QPDFObjectHandle resources = b.parse("<< /XObject << >> >>");
  resources.getKey("/XObject").replaceKey("/Fm1", form);
  b.page(b.stream("q 1 0 0 1 100 600 cm /Fm1 Do Q q 1 0 0 1 300 600 cm /Fm1 Do Q"), resources);
  RedactionReport report;
  Result<std::string> out = redact_pdf_bytes(
      b.bytes(), std::vector{block(0, 141, 650, 28, 6), block(0, 341, 650, 28, 6)}, &report);
  ASSERT_TRUE(out.has_value()) << out.error().chain_text();
  ASSERT_EQ(report.images_left_out.size(), 1u);
  EXPECT_EQ(report.images_left_out[0].form, "Fm1");
  EXPECT_EQ(report.images_left_out[0].image, "Scan");
  EXPECT_EQ(report.images_left_out[0].reason.rfind("CCITTFaxDecode: ", 0), 0u)
      << report.images_left_out[0].reason;
}

}  // namespace
}  // namespace tavrin::pdf
