// PNG encoding of RGBA pixels and the JPEG preview: sizes fitted to the box,
// transparency over white, 16-bit input reduced, and what is no image, or too large
// an image, refused.
#include "media/image_encode.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "media/rgba_image.hpp"

namespace tavrin::media {
namespace {
namespace TAVRIN_UNITY_ID {

RgbaImage solid(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixel) {
  RgbaImage image{width, height, {}};
  for (std::uint64_t i = 0; i < std::uint64_t{width} * height; ++i)
    image.rgba.insert(image.rgba.end(), pixel.begin(), pixel.end());
  return image;
}

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flush_nothing(png_structp) {}

// A 16-bit RGBA PNG of one colour, or only the header of a PNG that claims
// the given size (rows == false).
std::vector<std::uint8_t> png16(std::uint32_t width, std::uint32_t height, bool rows = true) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 8);
  for (std::size_t i = 0; i < row.size(); i += 8) {
    row[i] = 0x12;      // red, high byte
    row[i + 2] = 0x80;  // green
    row[i + 4] = 0xF0;  // blue
    row[i + 6] = 0xFF;  // alpha
  }
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_write_fn(png, &out, append_bytes, flush_nothing);
    png_set_IHDR(png, info, width, height, 16, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (rows) {
      for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
      png_write_end(png, nullptr);
    }
  }
  png_destroy_write_struct(&png, &info);
  // The header is read up to the first data chunk's own header.
  if (!rows) out.insert(out.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T'});
  return out;
}

TEST(EncodePng, DecodesBackToTheSamePixels) {
  RgbaImage image{3, 2, {}};
  for (std::uint8_t i = 0; i < 24; ++i) image.rgba.push_back(static_cast<std::uint8_t>(i * 10));
  Result<std::vector<std::uint8_t>> png = encode_png(image);
  ASSERT_TRUE(png) << png.error().text();
  Result<RgbaImage> back = decode_rgba_image(*png);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->rgba, image.rgba);
}

TEST(EncodePng, PixelsThatDoNotMatchTheSizeAreRefused) {
  RgbaImage image{2, 2, std::vector<std::uint8_t>(15)};
  EXPECT_FALSE(encode_png(image));
  EXPECT_FALSE(encode_png(RgbaImage{}));
}

TEST(FitInBox, KeepsTheAspectRatioAndTouchesTheBox) {
  struct Case {
    std::uint32_t width, height;
    ImageSize fitted;
  };
  for (const Case& c : std::vector<Case>{{400, 200, {96, 48}},
                                         {10, 10, {96, 96}},
                                         {1000, 1, {96, 1}},
                                         {1, 1000, {1, 96}},
                                         {100, 300, {32, 96}},
                                         {4000, 3000, {96, 72}},
                                         {192, 1, {96, 1}}}) {
    EXPECT_EQ(fit_in_box(c.width, c.height, 96), c.fitted) << c.width << "x" << c.height;
  }
}

TEST(JpegPreview, FitsTheBoxOverWhite) {
  // Fully transparent red shows as white, what a viewer shows behind it.
  Result<std::vector<std::uint8_t>> png = encode_png(solid(400, 200, {250, 10, 10, 0}));
  ASSERT_TRUE(png);
  Result<std::vector<std::uint8_t>> jpeg = jpeg_preview(*png);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  ASSERT_GE(jpeg->size(), 3u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  Result<RgbaImage> back = decode_rgba_image(*jpeg);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->width, 96u);
  EXPECT_EQ(back->height, 48u);
  const std::size_t middle = (std::size_t{24} * 96 + 48) * 4;
  for (int c = 0; c < 3; ++c) EXPECT_GT(back->rgba[middle + c], 245) << c;
}

TEST(JpegPreview, SmallAnd16BitImagesGrowToTheBox) {
  Result<std::vector<std::uint8_t>> jpeg = jpeg_preview(png16(10, 10));
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  Result<RgbaImage> back = decode_rgba_image(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 96u);
  EXPECT_EQ(back->height, 96u);
  EXPECT_NEAR(back->rgba[2], 0xF0, 8);
}

TEST(JpegPreview, WhatIsNoSupportedImageIsRefused) {
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  const std::string text = "just some text";
  for (const std::string& bytes : {gif, text, std::string()}) {
    EXPECT_FALSE(
        jpeg_preview(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  }
  // A header claiming 20000 x 20000 pixels is refused before any row.
  Result<std::vector<std::uint8_t>> huge = jpeg_preview(png16(20000, 20000, false));
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().text().find("more than the"), std::string::npos) << huge.error().text();
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::media
