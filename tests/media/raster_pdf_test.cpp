#include "media/raster_pdf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/gray_image.hpp"
#include "media_test_util.hpp"

namespace tavrin::media {
namespace {
namespace TAVRIN_UNITY_ID {

using Bytes = std::vector<std::uint8_t>;

// Marker-only JPEGs: the builder never decodes, so these pin the layout
// without depending on an encoder's output.
const Bytes kGray3x2 = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x02,
                        0x00, 0x03, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xD9};
// Progressive, four components, one byte after the end-of-image marker.
const Bytes kCmyk1x1 = {0xFF, 0xD8, 0xFF, 0xC2, 0x00, 0x14, 0x08, 0x00, 0x01,
                        0x00, 0x01, 0x04, 1,    0x11, 0,    2,    0x11, 0,
                        3,    0x11, 0,    4,    0x11, 0,    0xFF, 0xD9, 'x'};

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string text_of(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// One cross-reference entry: type 1, 4-byte offset, generation 0.
std::string xref(std::initializer_list<std::uint32_t> offsets) {
  std::string out;
  for (std::uint32_t offset : offsets) {
    out += '\x01';
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(offset >> shift & 0xFF);
    out += std::string(2, '\0');
  }
  return out;
}

TEST(RasterPdf, OnePageGoldenBytes) {
  const std::vector<PageImage> pages{{kGray3x2, 3, 2, 612, 792}};
  const std::string expected =
      "%PDF-1.5\n%\xBB\xAD\xC0\xDE\n"
      "1 0 obj\n<< /Type /Pages /Kids [ 4 0 R ] /Count 1 >>\nendobj\n"
      "2 0 obj\n<< /Type /XObject /Subtype /Image /Width 3 /Height 2 /BitsPerComponent 8 "
      "/Filter /DCTDecode /ColorSpace /DeviceGray /Length 17 >>\nstream\n" +
      text_of(kGray3x2) +
      "\nendstream\nendobj\n"
      "3 0 obj\n<< /Length 30 >>\nstream\nq\n612 0 0 792 0 0 cm\n/Im0 Do\nQ\nendstream\nendobj\n"
      "4 0 obj\n<< /Type /Page /Parent 1 0 R /MediaBox [ 0 0 612 792 ] /Contents 3 0 R "
      "/Resources << /XObject << /Im0 2 0 R >> >> >>\nendobj\n"
      "5 0 obj\n<< /Type /Catalog /Pages 1 0 R >>\nendobj\n"
      "6 0 obj\n<< /Root 5 0 R /Type /XRef /Size 7 /W [ 1 4 2 ] /Index [ 1 6 ] /Length 42 >>\n"
      "stream\n" +
      xref({15, 74, 254, 334, 466, 515}) +
      "\nendstream\nendobj\n"
      "startxref\n515\n%%EOF";
  auto pdf = build_pdf_from_page_images(pages);
  ASSERT_TRUE(pdf.has_value()) << pdf.error().text();
  EXPECT_EQ(*pdf, expected);
}

TEST(RasterPdf, TwoPagesGoldenBytes) {
  const std::vector<PageImage> pages{{kGray3x2, 3, 2, 612, 792},
                                     {kCmyk1x1, 1, 1, 595.28f, 841.89f}};
  const std::string expected =
      "%PDF-1.5\n%\xBB\xAD\xC0\xDE\n"
      "1 0 obj\n<< /Type /Pages /Kids [ 4 0 R 7 0 R ] /Count 2 >>\nendobj\n"
      "2 0 obj\n<< /Type /XObject /Subtype /Image /Width 3 /Height 2 /BitsPerComponent 8 "
      "/Filter /DCTDecode /ColorSpace /DeviceGray /Length 17 >>\nstream\n" +
      text_of(kGray3x2) +
      "\nendstream\nendobj\n"
      "3 0 obj\n<< /Length 30 >>\nstream\nq\n612 0 0 792 0 0 cm\n/Im0 Do\nQ\nendstream\nendobj\n"
      "4 0 obj\n<< /Type /Page /Parent 1 0 R /MediaBox [ 0 0 612 792 ] /Contents 3 0 R "
      "/Resources << /XObject << /Im0 2 0 R >> >> >>\nendobj\n"
      "5 0 obj\n<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
      "/Filter /DCTDecode /ColorSpace /DeviceCMYK /Decode [ 1 0 1 0 1 0 1 0 ] /Length 27 >>\n"
      "stream\n" +
      text_of(kCmyk1x1) +
      "\nendstream\nendobj\n"
      "6 0 obj\n<< /Length 36 >>\nstream\nq\n595.28 0 0 841.89 0 0 cm\n/Im0 Do\nQ\n"
      "endstream\nendobj\n"
      "7 0 obj\n<< /Type /Page /Parent 1 0 R /MediaBox [ 0 0 595.28 841.89 ] /Contents 6 0 R "
      "/Resources << /XObject << /Im0 5 0 R >> >> >>\nendobj\n"
      "8 0 obj\n<< /Type /Catalog /Pages 1 0 R >>\nendobj\n"
      "9 0 obj\n<< /Root 8 0 R /Type /XRef /Size 10 /W [ 1 4 2 ] /Index [ 1 9 ] /Length 63 >>\n"
      "stream\n" +
      xref({15, 80, 260, 340, 472, 690, 776, 914, 963}) +
      "\nendstream\nendobj\n"
      "startxref\n963\n%%EOF";
  auto pdf = build_pdf_from_page_images(pages);
  ASSERT_TRUE(pdf.has_value()) << pdf.error().text();
  EXPECT_EQ(*pdf, expected);
}

TEST(RasterPdf, RealsAreShortestWithoutExponent) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {612.0f, "612"},           {595.28f, "595.28"}, {0.1f, "0.1"},         {1e10f, "10000000000"},
      {16777217.0f, "16777216"}, {0.001f, "0.001"},   {1.5e-5f, "0.000015"},
  };
  for (const auto& c : cases) {
    const std::vector<PageImage> pages{{kGray3x2, 3, 2, c.value, 10}};
    auto pdf = build_pdf_from_page_images(pages);
    ASSERT_TRUE(pdf.has_value()) << c.text;
    EXPECT_NE(pdf->find(std::string("q\n") + c.text + " 0 0 10 0 0 cm\n"), std::string::npos)
        << c.text;
    EXPECT_NE(pdf->find(std::string("/MediaBox [ 0 0 ") + c.text + " 10 ]"), std::string::npos)
        << c.text;
  }
}

TEST(RasterPdf, FrameHeaderScan) {
  using Info = std::optional<JpegFrameInfo>;
  const Info rgb_2x1 = JpegFrameInfo{2, 1, 3};
  // A 2x1 three-component frame header segment.
  const Bytes sof0 = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x01, 0x00, 0x02, 0x03,
                      1,    0x11, 0,    2,    0x11, 0,    3,    0x11, 0};
  auto jpeg = [&](Bytes middle, Bytes frame) {
    Bytes out = {0xFF, 0xD8};
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), frame.begin(), frame.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
  };
  const Bytes app0 = {0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F'};
  const Bytes dqt = {0xFF, 0xDB, 0x00, 0x03, 0x00};
  const Bytes dht = {0xFF, 0xC4, 0x00, 0x0B, 0x08, 0x00, 0x09, 0x00, 0x09, 0x01, 0, 0, 0};
  Bytes sof_short = sof0;
  sof_short[3] = 0x07;  // length below 8
  Bytes sof2 = sof0;
  sof2[1] = 0xC2;
  Bytes past_end = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x01, 0x00, 0x02, 0x03};

  const struct {
    const char* name;
    Bytes bytes;
    Info expected;
  } cases[] = {
      {"plain SOF0", jpeg({}, sof0), rgb_2x1},
      {"segments skipped by length", jpeg(app0, sof0), rgb_2x1},
      {"quantisation table first", jpeg(dqt, sof0), rgb_2x1},
      {"DHT, JPG and DAC are not frames",
       jpeg(join(dht, {0xFF, 0xC8, 0, 2, 0xFF, 0xCC, 0, 2}), sof0), rgb_2x1},
      {"fill bytes", jpeg({0xFF, 0xFF, 0xFF}, sof0), rgb_2x1},
      {"stand-alone markers", jpeg({0xFF, 0x01, 0xFF, 0xD0, 0xFF, 0xD7}, sof0), rgb_2x1},
      {"progressive", jpeg({}, sof2), rgb_2x1},
      {"scan first", jpeg({0xFF, 0xDA, 0x00, 0x02}, sof0), std::nullopt},
      {"end of image first", jpeg({0xFF, 0xD9}, sof0), std::nullopt},
      {"frame length below 8", jpeg({}, sof_short), std::nullopt},
      {"frame past the end", past_end, std::nullopt},
      {"shorter than 6 bytes", {0xFF, 0xD8, 0xFF, 0xC0, 0x00}, std::nullopt},
      {"no start of image",
       {0xFF, 0xD9, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0, 1, 0, 2, 3},
       std::nullopt},
      {"PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0}, std::nullopt},
      {"garbage between segments", jpeg({0x12, 0x34}, sof0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_jpeg_frame_header(c.bytes), c.expected) << c.name;
}

TEST(RasterPdf, ErrorsNameTheFirstFailingPage) {
  const Bytes two_components = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0E, 0x08, 0x00, 0x01,
                                0x00, 0x01, 0x02, 1,    0x11, 0,    2,    0x11, 0};
  const Bytes jpeg_800x600 = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x02, 0x58,
                              0x03, 0x20, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xD9};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const PageImage good{kGray3x2, 3, 2, 612, 792};
  const struct {
    const char* name;
    std::vector<PageImage> pages;
    SealError expected;
    const char* text;
  } cases[] = {
      {"no pages",
       {},
       {SealError::Kind::InvalidInput, "a PDF needs at least one page", ""},
       "a PDF needs at least one page"},
      {"second page is a PNG",
       {good, {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, 3, 2, 612, 792}},
       {SealError::Kind::Malformed, "page 2 is not a JPEG", "JPEG"},
       "malformed JPEG: page 2 is not a JPEG"},
      {"pixel size swapped",
       {{jpeg_800x600, 600, 800, 612, 792}},
       {SealError::Kind::Malformed, "page 1 is 800x600 pixels, not the 600x800 given", "JPEG"},
       "malformed JPEG: page 1 is 800x600 pixels, not the 600x800 given"},
      {"pixel size reported before point size",
       {{jpeg_800x600, 600, 800, 0, 0}},
       {SealError::Kind::Malformed, "page 1 is 800x600 pixels, not the 600x800 given", "JPEG"},
       "malformed JPEG: page 1 is 800x600 pixels, not the 600x800 given"},
      {"zero width",
       {good, {kGray3x2, 3, 2, 0, 792}},
       {SealError::Kind::InvalidInput, "page 2 has no size", ""},
       "page 2 has no size"},
      {"negative height",
       {{kGray3x2, 3, 2, 612, -1}},
       {SealError::Kind::InvalidInput, "page 1 has no size", ""},
       "page 1 has no size"},
      {"width not a number",
       {{kGray3x2, 3, 2, nan, 792}},
       {SealError::Kind::InvalidInput, "page 1 has no size", ""},
       "page 1 has no size"},
      // An infinite size could only be written as an invalid number.
      {"infinite height",
       {{kGray3x2, 3, 2, 612, inf}},
       {SealError::Kind::InvalidInput, "page 1 has no size", ""},
       "page 1 has no size"},
      {"two colour components",
       {{two_components, 1, 1, 10, 10}},
       {SealError::Kind::Malformed, "page 1 has 2 colour components", "JPEG"},
       "malformed JPEG: page 1 has 2 colour components"},
  };
  for (const auto& c : cases) {
    auto pdf = build_pdf_from_page_images(c.pages);
    ASSERT_FALSE(pdf.has_value()) << c.name;
    EXPECT_EQ(pdf.error(), c.expected) << c.name;
    EXPECT_EQ(pdf.error().text(), c.text) << c.name;
  }
}

TEST(RasterPdf, UnsupportedFormatText) {
  EXPECT_EQ((SealError{SealError::Kind::UnsupportedFormat, "", ""}.text()),
            "unsupported file format (only PDF, PNG, JPEG and VORNEL can carry a seal)");
}

// A real JPEG through the checkers: qpdf finds the file sound, and a
// renderer shows the image stretched over the whole page.
TEST(RasterPdf, RealJpegPassesQpdfAndRenders) {
  if (!test::have_program("qpdf") || !test::have_program("pdftoppm"))
    GTEST_SKIP() << "qpdf or poppler-utils missing";
  GrayImage image{std::vector<std::uint8_t>(20 * 10), 20, 10};
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) image.pixels[y * 20 + x] = x < 10 ? 0 : 255;
  auto jpeg = encode_gray_jpeg(image, 95);
  ASSERT_TRUE(jpeg.has_value());
  const Bytes jpeg_bytes(jpeg->begin(), jpeg->end());
  const std::vector<PageImage> pages{{jpeg_bytes, 20, 10, 100, 100},
                                     {jpeg_bytes, 20, 10, 50.5f, 20}};
  auto pdf = build_pdf_from_page_images(pages);
  ASSERT_TRUE(pdf.has_value()) << pdf.error().text();

  test::TempDir dir;
  test::write_bytes(dir / "out.pdf", *pdf);
  const auto check = test::run_command("qpdf --check '" + (dir / "out.pdf").string() + "'");
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos)
      << check.output;

  // pdfinfo aligns its columns; squeeze the runs of spaces.
  const auto info =
      test::run_command("pdfinfo -f 1 -l 2 '" + (dir / "out.pdf").string() + "' | tr -s ' '");
  EXPECT_NE(info.output.find("Pages: 2\n"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Page 1 size: 100 x 100 pts"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Page 2 size: 50.5 x 20 pts"), std::string::npos) << info.output;

  // 72 dpi: one pixel per point. Left half black, right half white, stretched.
  const auto render =
      test::run_command("pdftoppm -r 72 -gray -f 1 -l 1 '" + (dir / "out.pdf").string() + "' '" +
                        (dir / "page").string() + "'");
  ASSERT_EQ(render.status, 0) << render.output;
  const Bytes pgm = test::read_bytes(dir / "page-1.pgm");
  const std::string header = "P5\n100 100\n255\n";
  ASSERT_GE(pgm.size(), header.size() + 100 * 100);
  ASSERT_EQ(std::string(pgm.begin(), pgm.begin() + header.size()), header);
  const std::uint8_t* pixels = pgm.data() + header.size();
  for (int y : {2, 50, 97}) {
    EXPECT_LT(pixels[y * 100 + 10], 40) << y;
    EXPECT_GT(pixels[y * 100 + 90], 215) << y;
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::media
