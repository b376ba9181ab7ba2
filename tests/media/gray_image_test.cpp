#include "media/gray_image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webp/encode.h>

#include "base/base64.hpp"
#include "media/camera_scan.hpp"
#include "media_test_util.hpp"

namespace tavrin::media {
namespace {
namespace TAVRIN_UNITY_ID {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t crc32(const Bytes& data, std::size_t from) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = from; i < data.size(); ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}

void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put32(out, crc32(typed, 0));
}

// A PNG with a valid header claiming the given size and no pixel data.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit gray
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", {});
  put_chunk(out, "IEND", {});
  return out;
}

// A lossless WebP header claiming the given size (at most 16384 each way).
Bytes webp_header_only(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t bits = (width - 1) | (height - 1) << 14;
  Bytes out = {'R', 'I', 'F', 'F', 26,  0,  0, 0, 'W', 'E', 'B',
               'P', 'V', 'P', '8', 'L', 14, 0, 0, 0,   0x2F};
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
  out.resize(out.size() + 9, 0);
  return out;
}

// A real JPEG whose frame header is then made to claim the given size.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  auto jpeg = encode_gray_jpeg(GrayImage{Bytes(64, 128), 8, 8}, 80);
  EXPECT_TRUE(jpeg.has_value());
  Bytes out(jpeg->begin(), jpeg->end());
  for (std::size_t i = 2; i + 9 < out.size(); ++i)
    if (out[i] == 0xFF && out[i + 1] == 0xC0) {
      out[i + 5] = height >> 8, out[i + 6] = height & 0xFF;
      out[i + 7] = width >> 8, out[i + 8] = width & 0xFF;
      break;
    }
  return out;
}

TEST(GrayImage, OversizedImagesAreRefusedFromTheirHeaders) {
  const struct {
    const char* name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"PNG", png_header_only(20000, 20000),
       "image is 20000x20000 pixels, more than the 50000000 allowed"},
      {"WebP", webp_header_only(16384, 16384),
       "image is 16384x16384 pixels, more than the 50000000 allowed"},
      {"JPEG", jpeg_claiming(60000, 1000),
       "image is 60000x1000 pixels, more than the 50000000 allowed"},
  };
  for (const auto& c : cases) {
    auto image = decode_gray_image(c.bytes);
    ASSERT_FALSE(image.has_value()) << c.name;
    EXPECT_EQ(image.error().chain_text(), c.error) << c.name;
  }
  // Just under the cap the header is accepted and the missing data is the fault.
  auto png = decode_gray_image(png_header_only(5000, 10000));
  ASSERT_FALSE(png.has_value());
  EXPECT_THAT(png.error().chain_text(), ::testing::StartsWith("PNG: "));
}

TEST(GrayImage, ColourBecomesLuminance) {
  // Red, green, blue and white pixels through a lossless WebP.
  const Bytes rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), 4, 1, 12, &out);
  const Bytes webp(out, out + size);
  WebPFree(out);
  auto image = decode_gray_image(webp);
  ASSERT_TRUE(image.has_value()) << image.error().chain_text();
  EXPECT_EQ(image->width, 4u);
  EXPECT_EQ(image->height, 1u);
  EXPECT_THAT(image->pixels, ::testing::ElementsAre(54, 182, 18, 255));

  EXPECT_EQ(decode_gray_image(Bytes{'G', 'I', 'F', '8', '9', 'a'}).error().chain_text(),
            "the image format could not be determined");
}

TEST(GrayImage, TriangleResize) {
  // Left half black, right half white: the step stays where it was.
  GrayImage step{Bytes(1280 * 720), 1280, 720};
  for (std::size_t y = 0; y < 720; ++y) std::fill_n(step.pixels.begin() + y * 1280 + 640, 640, 255);
  const GrayImage small = resize_gray_triangle(step, 640, 360);
  ASSERT_EQ(small.pixels.size(), 640u * 360u);
  EXPECT_EQ(small.pixels[100 * 640 + 10], 0);
  EXPECT_EQ(small.pixels[100 * 640 + 630], 255);
  EXPECT_EQ(small.pixels[100 * 640 + 310], 0);
  EXPECT_EQ(small.pixels[100 * 640 + 330], 255);

  // Growing a uniform image keeps it uniform, edges included.
  const GrayImage grown = resize_gray_triangle(GrayImage{Bytes(6, 77), 3, 2}, 640, 360);
  EXPECT_EQ(std::count(grown.pixels.begin(), grown.pixels.end(), 77), 640 * 360);

  const GrayImage black = resize_gray_triangle(GrayImage{}, 640, 360);
  EXPECT_EQ(black.width, 640u);
  EXPECT_EQ(std::count(black.pixels.begin(), black.pixels.end(), 0), 640 * 360);
}

TEST(CameraFrames, RowPaddingIsRemoved) {
  const struct {
    const char* name;
    Bytes mapped;
    std::uint32_t width, height;
    Bytes expected;
  } cases[] = {
      {"tight", {1, 2, 3, 4, 5, 6}, 3, 2, {1, 2, 3, 4, 5, 6}},
      {"rows padded to four", {1, 2, 3, 0, 4, 5, 6, 0}, 3, 2, {1, 2, 3, 4, 5, 6}},
      {"short sample: zeros at the end", {1, 2, 3, 4, 5, 6}, 4, 2, {1, 2, 3, 4, 5, 6, 0, 0}},
      {"height zero", {1, 2, 3}, 3, 0, {}},
      {"nothing mapped", {}, 2, 2, {0, 0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unpad_gray_rows(c.mapped.data(), c.mapped.size(), c.width, c.height), c.expected)
        << c.name;
}

TEST(CameraFrames, PreviewIsA640x360Jpeg) {
  for (const GrayImage& frame :
       {GrayImage{Bytes(1280 * 720, 200), 1280, 720}, GrayImage{Bytes(640 * 360, 200), 640, 360},
        GrayImage{{}, 0, 720}}) {
    auto preview = camera_preview_base64(frame);
    ASSERT_TRUE(preview.has_value()) << preview.error().chain_text();
    auto jpeg = base64_decode(*preview);
    ASSERT_TRUE(jpeg.has_value());
    auto image = decode_gray_image(*jpeg);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 640u);
    EXPECT_EQ(image->height, 360u);
    const int expected = frame.width == 0 ? 0 : 200;
    EXPECT_NEAR(image->pixels[180 * 640 + 320], expected, 2) << frame.width;
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::media
