// Scanned pages masked: the image's samples under a block are cleared and the
// rest of the page renders as before (poppler's pdftoppm, input against
// output), whatever the scanner or OCR program stored the page as; what
// cannot be decoded is left out and named in the report. The pages come from
// data/make-scanned-pages.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "pdf/redact.hpp"

namespace tavrin::pdf {
namespace {
namespace TAVRIN_UNITY_ID {

// Page 1 rendered in grey at 72 dpi: one sample per unit of page space, row
// 0 at the top.
struct Render {
  int width = 0, height = 0;
  std::string pixels;
  int at(int x, int y) const {  // default user space
    return static_cast<unsigned char>(pixels[static_cast<std::size_t>(height - 1 - y) * width + x]);
  }
};

Render render(const std::string& pdf) {
  test::TempDir dir;
  test::write_bytes(dir / "x.pdf", pdf);
  test::RunResult r =
      test::run({"pdftoppm", "-gray", "-r", "72", "-f", "1", "-l", "1", (dir / "x.pdf").string()});
  std::istringstream in(r.out);
  std::string magic;
  Render out;
  int max = 0;
  in >> magic >> out.width >> out.height >> max;
  in.get();
  if (magic != "P5") return {};
  out.pixels = r.out.substr(static_cast<std::size_t>(in.tellg()));
  if (out.pixels.size() < static_cast<std::size_t>(out.width) * out.height) return {};
  return out;
}

// The stripes every scanned page has at x 100..300, y 600..650, masked.
const PrivacyBlockPayload kStripes{"b", 0, 110, 610, 180, 30};

std::string data_file(const std::string& name) {
  return test::read_bytes(TAVRIN_PDF_TEST_DATA "/" + name);
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xFF);
}

// The Group 4 page as a JBIG2 page, as a scanner's JBIG2 encoder writes it
// lossless: a generic region coded by MMR, which is Group 4 (the same rows),
// in the segments of an embedded stream. JBIG2 gives black as 0 and Group 4
// with /BlackIs1 as 1: /Decode [1 0] shows it alike.
std::string jbig2_page() {
  const std::string g4_file = data_file("scanned-g4.pdf");
  QPDF g4;
  g4.processMemoryFile("g4", g4_file.data(), g4_file.size());
  QPDFObjectHandle page = g4.getAllPages().at(0);
  QPDFObjectHandle scan = page.getKey("/Resources").getKey("/XObject").getKey("/Im0");
  std::shared_ptr<Buffer> raw = scan.getRawStreamData();
  const std::string rows(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
  std::string jbig2;
  // Page information: 850 x 1100, no resolution, flags 0, no striping.
  put32(jbig2, 0);
  jbig2 += std::string("\x30\x00\x01", 3);
  put32(jbig2, 19);
  put32(jbig2, 850);
  put32(jbig2, 1100);
  put32(jbig2, 0);
  put32(jbig2, 0);
  jbig2 += std::string("\x00\x00\x00", 3);
  // Immediate generic region over the page, MMR coded.
  put32(jbig2, 1);
  jbig2 += std::string("\x26\x00\x01", 3);
  put32(jbig2, static_cast<std::uint32_t>(18 + rows.size()));
  put32(jbig2, 850);
  put32(jbig2, 1100);
  put32(jbig2, 0);
  put32(jbig2, 0);
  jbig2 += std::string("\x00\x01", 2);
  jbig2 += rows;
  // End of page.
  put32(jbig2, 2);
  jbig2 += std::string("\x31\x00\x01", 3);
  put32(jbig2, 0);
  test::Builder b;
  QPDFObjectHandle image =
      b.stream(jbig2,
               "<< /Type /XObject /Subtype /Image /Width 850 /Height 1100 /ColorSpace /DeviceGray "
               "/BitsPerComponent 1 /Decode [1 0] /Filter /JBIG2Decode >>");
  QPDFObjectHandle resources = b.parse("<< /XObject << >> >>");
  resources.getKey("/XObject").replaceKey("/Im0", image);
  b.page(b.stream("q 612 0 0 792 0 0 cm /Im0 Do Q"), resources);
  return b.bytes();
}

// The input masked by kStripes: the report is empty, the page renders as
// before outside the block (within `tolerance` grey levels), and under the
// box the image's own samples are gone.
void expect_only_the_block_lost(const std::string& input, int tolerance) {
  ASSERT_FALSE(input.empty());
  RedactionReport report;
  Result<std::string> out = redact_pdf_bytes(input, std::vector{kStripes}, &report);
  ASSERT_TRUE(out.has_value()) << out.error().chain_text();
  EXPECT_TRUE(report.images_left_out.empty())
      << report.images_left_out.front().image << ": " << report.images_left_out.front().reason;
  const Render before = render(input), after = render(*out);
  ASSERT_EQ(before.width, 612);
  ASSERT_EQ(before.height, 792);
  ASSERT_EQ(after.width, 612);
  ASSERT_EQ(after.height, 792);
  // The black box covers the block enlarged by 3; the image's samples are
  // cleared one more around it, which readers may smooth over a unit or two.
  const int x0 = 107 - 3, x1 = 293 + 3, y0 = 607 - 3, y1 = 643 + 3;
  int differing = 0, ink_before = 0, ink_after = 0;
  for (int y = 0; y < 792; ++y)
    for (int x = 0; x < 612; ++x) {
      const bool near_block = x >= x0 && x < x1 && y >= y0 && y < y1;
      if (before.at(x, y) < 128) ++ink_before;
      if (near_block) continue;
      if (after.at(x, y) < 128) ++ink_after;
      if (std::abs(before.at(x, y) - after.at(x, y)) > tolerance) ++differing;
    }
  EXPECT_EQ(differing, 0);
  // The page's words are there (some 4 % of the page is ink), and the
  // block is black.
  EXPECT_GT(ink_after, ink_before / 2);
  for (int y = 612; y < 640; y += 9)
    for (int x = 112; x < 288; x += 11) EXPECT_EQ(after.at(x, y), 0) << x << "," << y;
  // Under the box the image's own samples are gone: drawn without the
  // box, the block's stripes are not there.
  const std::string box = "107.00 607.00 186.00 36.00 re f";
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("out", out->data(), out->size());
  QPDFObjectHandle page = pdf.getAllPages().at(0);
  std::shared_ptr<Buffer> content = page.getKey("/Contents").getStreamData(qpdf_dl_all);
  std::string text(reinterpret_cast<const char*>(content->getBuffer()), content->getSize());
  const std::size_t at = text.find(box);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, box.size(), "");
  page.getKey("/Contents")
      .replaceStreamData(text, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.write();
  std::shared_ptr<Buffer> written = writer.getBufferSharedPointer();
  const Render bare =
      render(std::string(reinterpret_cast<const char*>(written->getBuffer()), written->getSize()));
  ASSERT_EQ(bare.width, 612);
  std::string stripes;
  for (int x = 112; x < 288; ++x) stripes += bare.at(x, 625) < 128 ? '#' : '.';
  EXPECT_EQ(stripes.find(".#."), std::string::npos) << stripes;
  EXPECT_TRUE(test::qpdf_check(*out));
}

TEST(PageImages, ScannedPagesLoseOnlyWhatTheBlockCovers) {
  const struct {
    const char* file;
    int tolerance;  // grey levels, outside the block
  } cases[] = {
      {"scanned-g4.pdf", 0},    // CCITT Group 4, 1 bit
      {"scanned-g3.pdf", 0},    // CCITT Group 3, one-dimensional
      {"scanned-cmyk.pdf", 4},  // Adobe CMYK JPEG, /Decode [1 0 1 0 1 0 1 0]
      {"scanned-ocr.pdf", 4},   // RGB JPEG with /DecodeParms
      {"scanned-jpx.pdf", 0},   // JPEG 2000
      {"JBIG2", 0},             // the Group 4 page as JBIG2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    expect_only_the_block_lost(
        c.file == std::string_view("JBIG2") ? jbig2_page() : data_file(c.file), c.tolerance);
  }
}

// ASCII85 of the bytes, closed by "~>", without line breaks.
std::string ascii85(std::string_view bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 4) {
    const std::size_t n = std::min<std::size_t>(4, bytes.size() - at);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
      v = v << 8 | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0);
    if (n == 4 && v == 0) {
      out += 'z';
      continue;
    }
    char group[5];
    for (int i = 4; i >= 0; --i, v /= 85) group[i] = static_cast<char>('!' + v % 85);
    out.append(group, n + 1);
  }
  return out + "~>";
}

// A scanned page whose image is written inline in the page's content, as
// some scanners and converters store a page: its keys and the names of its
// filters and colour space abbreviated where `abbreviated`, its data coded
// by ASCII85 in front of its own filter where `in_ascii85`.
std::string inline_page(const std::string& file, bool abbreviated, bool in_ascii85) {
  const std::string bytes = data_file(file);
  QPDF source;
  source.processMemoryFile("scan", bytes.data(), bytes.size());
  QPDFObjectHandle page = source.getAllPages().at(0);
  QPDFObjectHandle scan = page.getKey("/Resources").getKey("/XObject").getKey("/Im0");
  std::shared_ptr<Buffer> raw = scan.getRawStreamData();
  std::string data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
  const auto shortened = [abbreviated](std::string name) {
    static const std::pair<const char*, const char*> kShort[] = {
        {"/Width", "/W"},          {"/Height", "/H"},           {"/BitsPerComponent", "/BPC"},
        {"/ColorSpace", "/CS"},    {"/Decode", "/D"},           {"/DecodeParms", "/DP"},
        {"/Filter", "/F"},         {"/DeviceGray", "/G"},       {"/DeviceRGB", "/RGB"},
        {"/DeviceCMYK", "/CMYK"},  {"/CCITTFaxDecode", "/CCF"}, {"/DCTDecode", "/DCT"},
        {"/ASCII85Decode", "/A85"}};
    if (abbreviated)
      for (const auto& [long_name, short_name] : kShort)
        if (name == long_name) return std::string(short_name);
    return name;
  };
  std::string dict;
  for (auto& [key, value] : scan.getDict().ditems()) {
    if (key == "/Type" || key == "/Subtype" || key == "/Length") continue;
    std::string text = value.unparse();
    if (key == "/Filter" || key == "/ColorSpace") {
      QPDFObjectHandle name = value.isArray() ? value.getArrayItem(0) : value;
      text = shortened(name.getName());
      if (key == "/Filter" && in_ascii85)
        text = "[" + shortened("/ASCII85Decode") + " " + text + "]";
      else if (value.isArray())
        text = "[" + text + "]";
    }
    if (key == "/DecodeParms" && in_ascii85)
      text = "[null " + (value.isArray() ? value.getArrayItem(0) : value).unparse() + "]";
    dict += shortened(key) + " " + text + " ";
  }
  if (in_ascii85) data = ascii85(data);
  test::Builder b;
  b.page(b.stream("q 612 0 0 792 0 0 cm\nBI " + dict + "ID\n" + data + "\nEI\nQ\n"),
         b.parse("<< >>"));
  return b.bytes();
}

// The page of the scanned files at two samples a unit, 1 bit a sample in an
// indexed colour space of two colours that the page's resources name, its
// data in hexadecimal.
std::string inline_indexed_page() {
  const int width = 2 * 612, height = 2 * 792, stride = (width + 7) / 8;
  std::string rows(static_cast<std::size_t>(stride) * height, '\0');
  // In page units from the top, as the image's rows go.
  const auto paint = [&](int x0, int y0, int x1, int y1, bool ink) {
    for (int y = 2 * y0; y <= 2 * y1; ++y)
      for (int x = 2 * x0; x <= 2 * x1; ++x) {
        char& byte = rows[static_cast<std::size_t>(y) * stride + x / 8];
        byte = static_cast<char>(ink ? byte | 0x80 >> x % 8 : byte & ~(0x80 >> x % 8));
      }
  };
  for (int row = 0; row < 30; ++row) {
    int x = 60;
    for (int word = 0; word < 8; ++word) {
      const int length = 20 + (row * 7 + word * 13) % 40;
      paint(x, 60 + row * 20, x + length, 68 + row * 20, true);
      x += length + 10;
    }
  }
  paint(100, 142, 300, 192, false);
  for (int x = 100; x < 300; x += 6) paint(x, 142, x + 3, 192, true);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (char c : rows) {
    hex += kHex[static_cast<unsigned char>(c) >> 4];
    hex += kHex[static_cast<unsigned char>(c) & 15];
  }
  test::Builder b;
  b.page(b.stream("q 612 0 0 792 0 0 cm\nBI /W 1224 /H 1584 /BPC 1 /CS /Cs1 /F /AHx ID\n" + hex +
                  ">\nEI\nQ\n"),
         b.parse("<< /ColorSpace << /Cs1 [/Indexed /DeviceRGB 1 <FAF5E6142878>] >> >>"));
  return b.bytes();
}

// The same pages with their image inline in the content: only what the
// block covers is lost, as for an image of the resources.
TEST(PageImages, InlineScannedPagesLoseOnlyWhatTheBlockCovers) {
  const struct {
    const char* name;
    std::function<std::string()> page;
    int tolerance;
  } cases[] = {
      {"Group 4, abbreviated", [] { return inline_page("scanned-g4.pdf", true, false); }, 0},
      {"Group 3, abbreviated", [] { return inline_page("scanned-g3.pdf", true, false); }, 0},
      {"CMYK JPEG", [] { return inline_page("scanned-cmyk.pdf", false, false); }, 4},
      {"JPEG with parameters, in ASCII85, abbreviated",
       [] { return inline_page("scanned-ocr.pdf", true, true); }, 4},
      {"indexed, named in the resources, in hexadecimal", inline_indexed_page, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_only_the_block_lost(c.page(), c.tolerance);
  }
}

// An inline image under a block that cannot be decoded is left out whole and
// named by its place among the inline images of the content painting it;
// one away from the blocks stays as it was.
TEST(PageImages, AnUnreadableInlineImageIsLeftOutAndNamedByItsPlace) {
  test::Builder b;
  QPDFObjectHandle form = b.stream(
      "q 180 0 0 30 110 610 cm BI /W 4 /H 4 /CS /G /BPC 8 /F /Unknown ID\nUNREADABLE-FORM\nEI Q",
      "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << >> >>");
  QPDFObjectHandle resources = b.parse("<< /XObject << >> >>");
  resources.getKey("/XObject").replaceKey("/Fm0", form);
  b.page(b.stream("q 100 0 0 100 50 50 cm BI /W 2 /H 2 /CS /G /BPC 8 ID\nKEPT\nEI Q\n"
                  "q 180 0 0 30 110 610 cm BI /W 8 /H 8 /CS /G /BPC 8 /F /DCT ID\nDAMAGED-JPEG\nEI "
                  "Q\n/Fm0 Do\n"),
         resources);
  RedactionReport report;
  Result<std::string> out = redact_pdf_bytes(b.bytes(), std::vector{kStripes}, &report);
  ASSERT_TRUE(out.has_value()) << out.error().chain_text();
  ASSERT_EQ(report.images_left_out.size(), 2u);
  EXPECT_EQ(report.images_left_out[0].form, "");
  EXPECT_EQ(report.images_left_out[0].image, "inline image 2");
  EXPECT_TRUE(report.images_left_out[0].reason.starts_with("DCTDecode: "))
      << report.images_left_out[0].reason;
  EXPECT_EQ(report.images_left_out[1].form, "Fm0");
  EXPECT_EQ(report.images_left_out[1].image, "inline image 1");
  EXPECT_TRUE(report.images_left_out[1].reason.starts_with("its data cannot be decoded"))
      << report.images_left_out[1].reason;
  const std::string dump = test::decoded_dump(*out);
  EXPECT_NE(dump.find("ID\nKEPT\nEI"), std::string::npos);
  EXPECT_EQ(dump.find("DAMAGED-JPEG"), std::string::npos);
  EXPECT_EQ(dump.find("UNREADABLE-FORM"), std::string::npos);
  EXPECT_TRUE(test::qpdf_check(*out));
}

// What the JBIG2 row stands on: poppler shows the JBIG2 page as the Group 4
// page it was made from.
TEST(PageImages, TheJbig2PageShowsAsItsGroup4Page) {
  const Render g4 = render(data_file("scanned-g4.pdf")), jbig2 = render(jbig2_page());
  ASSERT_EQ(g4.width, 612);
  ASSERT_EQ(jbig2.width, 612);
  EXPECT_TRUE(g4.pixels == jbig2.pixels);
}

// The peak resident size, in MiB, of a child that masks `input`, and what
// the pass answered there.
std::pair<long, std::string> masked_in_a_child(const std::string& input,
                                               const std::vector<PrivacyBlockPayload>& blocks) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "no pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RedactionReport report;
    Result<std::string> out = redact_pdf_bytes(input, blocks, &report);
    std::string text = out ? "ok" : out.error().chain_text();
    for (const LeftOutImage& image : report.images_left_out) text += "; " + image.reason;
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return {-1, "child failed"};
  return {usage.ru_maxrss / 1024, text};
}

// A JBIG2 page whose header claims 60000 x 60000 (450 MB of bitmap) for an
// image of 8 x 8: jbig2dec is given room for what the image may need, so
// the header is refused before the page is allocated, and the image named.
TEST(PageImages, AJbig2PageClaimingMoreThanItsImageIsRefusedUnallocated) {
  std::string jbig2;
  put32(jbig2, 0);
  jbig2 += std::string("\x30\x00\x01", 3);
  put32(jbig2, 19);
  put32(jbig2, 60000);
  put32(jbig2, 60000);
  put32(jbig2, 0);
  put32(jbig2, 0);
  jbig2 += std::string("\x00\x00\x00", 3);
  test::Builder b;
  QPDFObjectHandle image = b.stream(jbig2,
                                    "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 "
                                    "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter "
                                    "/JBIG2Decode >>");
  QPDFObjectHandle resources = b.parse("<< /XObject << >> >>");
  resources.getKey("/XObject").replaceKey("/Im0", image);
  b.page(b.stream("q 612 0 0 792 0 0 cm /Im0 Do Q"), resources);
  const auto [peak_mib, outcome] = masked_in_a_child(b.bytes(), {kStripes});
  EXPECT_TRUE(outcome.starts_with("ok; JBIG2Decode: ")) << outcome;
  EXPECT_LT(peak_mib, 128) << outcome;
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::pdf
