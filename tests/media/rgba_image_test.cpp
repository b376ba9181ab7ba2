#include "media/rgba_image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <optional>
#include <string_view>

#include "media/gray_image.hpp"

namespace tavrin::media {
namespace {
namespace TAVRIN_UNITY_ID {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;

// What goes into a PNG: samples one per entry, row-major, whatever the depth.
struct PngSpec {
  int colour_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  std::vector<std::uint16_t> samples;
  std::uint32_t width = 2, height = 2;
  std::vector<png_color> palette;
  Bytes palette_alpha;                             // tRNS for palettes
  std::optional<png_color_16> transparent_colour;  // tRNS for grey and RGB
  bool interlaced = false;

  PngSpec with_palette(std::vector<png_color> colours, Bytes alpha = {}) const {
    PngSpec out = *this;
    out.palette = std::move(colours);
    out.palette_alpha = std::move(alpha);
    return out;
  }
  PngSpec with_transparent(png_color_16 colour) const {
    PngSpec out = *this;
    out.transparent_colour = colour;
    return out;
  }
};

PngSpec png(int colour_type, int bit_depth, std::vector<std::uint16_t> samples) {
  PngSpec spec;
  spec.colour_type = colour_type;
  spec.bit_depth = bit_depth;
  spec.samples = std::move(samples);
  return spec;
}

png_color_16 grey_key(std::uint16_t grey) {
  png_color_16 key{};
  key.gray = grey;
  return key;
}

png_color_16 rgb_key(std::uint16_t red, std::uint16_t green, std::uint16_t blue) {
  png_color_16 key{};
  key.red = red, key.green = green, key.blue = blue;
  return key;
}

void append_to(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Only the header and an empty data chunk when there are no samples.
Bytes write_png(const PngSpec& spec) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append_to, nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.colour_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty())
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  if (!spec.palette_alpha.empty() || spec.transparent_colour) {
    png_color_16 colour = spec.transparent_colour.value_or(png_color_16{});
    png_set_tRNS(png, info, spec.palette_alpha.data(), static_cast<int>(spec.palette_alpha.size()),
                 spec.transparent_colour ? &colour : nullptr);
  }
  png_write_info(png, info);
  if (spec.samples.empty()) {
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), nullptr, 0);
  } else {
    if (spec.bit_depth < 8) png_set_packing(png);  // one sample per byte in
    const std::size_t per_row = spec.samples.size() / spec.height;
    const std::size_t sample_bytes = spec.bit_depth == 16 ? 2 : 1;
    Bytes raw;
    for (std::uint16_t sample : spec.samples) {
      if (sample_bytes == 2) raw.push_back(static_cast<std::uint8_t>(sample >> 8));
      raw.push_back(static_cast<std::uint8_t>(sample));
    }
    std::vector<png_bytep> rows(spec.height);
    for (std::size_t y = 0; y < spec.height; ++y) rows[y] = raw.data() + y * per_row * sample_bytes;
    png_write_image(png, rows.data());
    png_write_end(png, info);
  }
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(RgbaImage, EveryPngLayoutEndsAsRgba) {
  const std::vector<png_color> palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  const struct {
    const char* name;
    PngSpec spec;
    Bytes expected;
  } cases[] = {
      {"RGB",
       png(PNG_COLOR_TYPE_RGB, 8, {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30}),
       {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255}},
      {"RGBA",
       png(PNG_COLOR_TYPE_RGBA, 8, {255, 0, 0, 0, 0, 255, 0, 128, 0, 0, 255, 255, 10, 20, 30, 40}),
       {255, 0, 0, 0, 0, 255, 0, 128, 0, 0, 255, 255, 10, 20, 30, 40}},
      {"grey",
       png(PNG_COLOR_TYPE_GRAY, 8, {0, 77, 200, 255}),
       {0, 0, 0, 255, 77, 77, 77, 255, 200, 200, 200, 255, 255, 255, 255, 255}},
      {"grey and alpha",
       png(PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0, 0, 77, 128, 200, 255, 255, 10}),
       {0, 0, 0, 0, 77, 77, 77, 128, 200, 200, 200, 255, 255, 255, 255, 10}},
      {"grey 1-bit",
       png(PNG_COLOR_TYPE_GRAY, 1, {0, 1, 1, 0}),
       {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255}},
      {"grey 4-bit",
       png(PNG_COLOR_TYPE_GRAY, 4, {0, 5, 10, 15}),
       {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
      {"grey 2-bit with a transparent grey",
       png(PNG_COLOR_TYPE_GRAY, 2, {0, 1, 2, 1}).with_transparent(grey_key(1)),
       {0, 0, 0, 255, 85, 85, 85, 0, 170, 170, 170, 255, 85, 85, 85, 0}},
      {"palette with alpha for its first entries",
       png(PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2, 1}).with_palette(palette, {0, 128}),
       {255, 0, 0, 0, 0, 255, 0, 128, 0, 0, 255, 255, 0, 255, 0, 128}},
      {"palette 2-bit, opaque",
       png(PNG_COLOR_TYPE_PALETTE, 2, {2, 1, 0, 2}).with_palette(palette),
       {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255}},
      {"RGB with a transparent colour",
       png(PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 10, 20, 31, 10, 20, 30, 0, 0, 0})
           .with_transparent(rgb_key(10, 20, 30)),
       {10, 20, 30, 0, 10, 20, 31, 255, 10, 20, 30, 0, 0, 0, 0, 255}},
      // 16-bit samples keep their high byte.
      {"RGB 16-bit",
       png(PNG_COLOR_TYPE_RGB, 16,
           {0xFFFF, 0x12FF, 0x0000, 0x8000, 0x0101, 0xFE00, 0, 0, 0, 1, 2, 3}),
       {255, 0x12, 0, 255, 0x80, 1, 0xFE, 255, 0, 0, 0, 255, 0, 0, 0, 255}},
      {"RGBA 16-bit",
       png(PNG_COLOR_TYPE_RGBA, 16,
           {0xFFFF, 0, 0, 0x8000, 0, 0xFFFF, 0, 0, 0, 0, 0xFFFF, 0xFFFF, 0x1000, 0x2000, 0x3000,
            0x4000}),
       {255, 0, 0, 0x80, 0, 255, 0, 0, 0, 0, 255, 255, 0x10, 0x20, 0x30, 0x40}},
      {"grey 16-bit with a transparent grey",
       png(PNG_COLOR_TYPE_GRAY, 16, {0x0000, 0x1234, 0x1235, 0xFFFF})
           .with_transparent(grey_key(0x1234)),
       {0, 0, 0, 255, 0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255, 255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    for (bool interlaced : {false, true}) {
      PngSpec spec = c.spec;
      spec.interlaced = interlaced;
      auto image = decode_rgba_image(write_png(spec));
      ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().chain_text();
      EXPECT_EQ(image->width, 2u) << c.name;
      EXPECT_EQ(image->height, 2u) << c.name;
      EXPECT_THAT(image->rgba, ElementsAreArray(c.expected))
          << c.name << " interlaced " << interlaced;
    }
  }
}

TEST(RgbaImage, LargerInterlacedPngKeepsEveryPixelInPlace) {
  PngSpec spec = png(PNG_COLOR_TYPE_GRAY_ALPHA, 8, {});
  spec.width = 13, spec.height = 11;
  for (std::uint32_t i = 0; i < spec.width * spec.height; ++i)
    spec.samples.insert(spec.samples.end(),
                        {static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(255 - i)});
  spec.interlaced = true;
  auto image = decode_rgba_image(write_png(spec));
  ASSERT_TRUE(image.has_value()) << image.error().chain_text();
  ASSERT_EQ(image->rgba.size(), 13u * 11u * 4u);
  for (std::size_t i = 0; i < 13 * 11; ++i) {
    const Bytes pixel(image->rgba.begin() + 4 * i, image->rgba.begin() + 4 * i + 4);
    const auto v = static_cast<std::uint8_t>(i);
    ASSERT_EQ(pixel, (Bytes{v, v, v, static_cast<std::uint8_t>(255 - i)})) << "pixel " << i;
  }
}

// A 16x8 JPEG at full quality without chroma subsampling: the left 8x8 block
// holds the first pixel, the right one the second, so each decodes nearly
// exactly.
Bytes two_block_jpeg(int pixel_format, const Bytes& left, const Bytes& right) {
  const int channels = tjPixelSize[pixel_format];
  Bytes pixels;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      const Bytes& p = x < 8 ? left : right;
      pixels.insert(pixels.end(), p.begin(), p.begin() + channels);
    }
  tjhandle tj = tjInitCompress();
  unsigned char* data = nullptr;
  unsigned long size = 0;
  const int subsampling = pixel_format == TJPF_GRAY ? TJSAMP_GRAY : TJSAMP_444;
  EXPECT_EQ(
      tjCompress2(tj, pixels.data(), 16, 0, 8, pixel_format, &data, &size, subsampling, 100, 0), 0)
      << tjGetErrorStr2(tj);
  Bytes out(data, data + size);
  tjFree(data);
  tjDestroy(tj);
  return out;
}

Bytes lossless_webp(const Bytes& rgba, int width, int height) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &out);
  Bytes webp(out, out + size);
  WebPFree(out);
  return webp;
}

Bytes lossy_webp(const Bytes& rgb, int width, int height) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGB(rgb.data(), width, height, width * 3, 100, &out);
  Bytes webp(out, out + size);
  WebPFree(out);
  return webp;
}

TEST(RgbaImage, JpegAndWebp) {
  Bytes solid_rgb;
  for (int i = 0; i < 16 * 16; ++i) solid_rgb.insert(solid_rgb.end(), {200, 100, 50});
  const struct {
    const char* name;
    Bytes bytes;
    std::uint32_t width, height;
    Bytes first, last;  // the first and last pixel
    int tolerance;      // for lossy formats
  } cases[] = {
      {"grey JPEG",
       two_block_jpeg(TJPF_GRAY, {77}, {200}),
       16,
       8,
       {77, 77, 77, 255},
       {200, 200, 200, 255},
       1},
      {"colour JPEG",
       two_block_jpeg(TJPF_RGB, {200, 100, 50}, {0, 0, 255}),
       16,
       8,
       {200, 100, 50, 255},
       {0, 0, 255, 255},
       3},
      // Inverted CMYK as Adobe stores it: each colour is scaled by K.
      {"CMYK JPEG",
       two_block_jpeg(TJPF_CMYK, {255, 127, 64, 200}, {255, 255, 255, 255}),
       16,
       8,
       {200, 99, 50, 255},
       {255, 255, 255, 255},
       3},
      {"lossless WebP with alpha",
       lossless_webp({1, 2, 3, 1, 4, 5, 6, 0, 7, 8, 9, 128}, 3, 1),
       3,
       1,
       {1, 2, 3, 1},
       {7, 8, 9, 128},
       0},
      {"lossy WebP",
       lossy_webp(solid_rgb, 16, 16),
       16,
       16,
       {200, 100, 50, 255},
       {200, 100, 50, 255},
       4},
  };
  for (const auto& c : cases) {
    auto image = decode_rgba_image(c.bytes);
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().chain_text();
    EXPECT_EQ(image->width, c.width) << c.name;
    EXPECT_EQ(image->height, c.height) << c.name;
    ASSERT_EQ(image->rgba.size(), std::size_t{c.width} * c.height * 4) << c.name;
    const std::uint8_t* last = image->rgba.data() + image->rgba.size() - 4;
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(image->rgba[k], c.first[k], c.tolerance) << c.name << " first, sample " << k;
      EXPECT_NEAR(last[k], c.last[k], c.tolerance) << c.name << " last, sample " << k;
    }
    if (std::string_view(c.name).find("JPEG") != std::string_view::npos) {
      for (std::size_t i = 3; i < image->rgba.size(); i += 4)
        ASSERT_EQ(image->rgba[i], 255) << c.name << " alpha at " << i / 4;
    }
  }
}

// The same numbers for the grayscale decoding: transparency is ignored, not
// blended with a background.
TEST(RgbaImage, GrayDecodingDropsAlpha) {
  const PngSpec spec = png(PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2, 1})
                           .with_palette({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {0, 128});
  auto image = decode_gray_image(write_png(spec));
  ASSERT_TRUE(image.has_value()) << image.error().chain_text();
  EXPECT_THAT(image->pixels, ElementsAreArray({54, 182, 18, 182}));
}

// A real JPEG whose frame header is then made to claim the given size.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  Bytes out = two_block_jpeg(TJPF_RGB, {1, 2, 3}, {4, 5, 6});
  for (std::size_t i = 2; i + 9 < out.size(); ++i)
    if (out[i] == 0xFF && out[i + 1] == 0xC0) {
      out[i + 5] = height >> 8, out[i + 6] = height & 0xFF;
      out[i + 7] = width >> 8, out[i + 8] = width & 0xFF;
      break;
    }
  return out;
}

TEST(RgbaImage, BadInputGivesTheDecodersMessage) {
  const Bytes rgb_png =
      write_png(png(PNG_COLOR_TYPE_RGB, 8, {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30}));
  const Bytes jpeg = two_block_jpeg(TJPF_RGB, {1, 2, 3}, {4, 5, 6});
  const Bytes webp = lossless_webp({1, 2, 3, 1, 4, 5, 6, 0, 7, 8, 9, 128}, 3, 1);
  PngSpec huge_grey_png_header = png(PNG_COLOR_TYPE_GRAY, 8, {});
  huge_grey_png_header.width = huge_grey_png_header.height = 20000;
  Bytes bad_crc = rgb_png;
  bad_crc[20] ^= 0x01;  // inside the IHDR chunk's data
  const struct {
    const char* name;
    Bytes bytes;
    std::string error;  // a prefix when it ends with ": "
  } cases[] = {
      {"empty", {}, "the image format could not be determined"},
      {"GIF",
       {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0},
       "the image format could not be determined"},
      {"PNG signature cut short", Bytes(rgb_png.begin(), rgb_png.begin() + 4),
       "the image format could not be determined"},
      {"PNG cut in its pixel data", Bytes(rgb_png.begin(), rgb_png.end() - 20), "PNG: "},
      {"PNG header cut", Bytes(rgb_png.begin(), rgb_png.begin() + 20), "PNG: truncated PNG data"},
      {"PNG header damaged", bad_crc, "PNG: IHDR: CRC error"},
      {"JPEG cut in its headers", Bytes(jpeg.begin(), jpeg.begin() + 30), "JPEG: "},
      {"WebP cut short", Bytes(webp.begin(), webp.begin() + webp.size() / 2), "WebP: "},
      {"PNG over the pixel cap", write_png(huge_grey_png_header),
       "image is 20000x20000 pixels, more than the 50000000 allowed"},
      {"JPEG over the pixel cap", jpeg_claiming(60000, 1000),
       "image is 60000x1000 pixels, more than the 50000000 allowed"},
  };
  for (const auto& c : cases) {
    auto image = decode_rgba_image(c.bytes);
    ASSERT_FALSE(image.has_value()) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(image.error().chain_text(), StartsWith(c.error)) << c.name;
      EXPECT_GT(image.error().chain_text().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(image.error().chain_text(), c.error) << c.name;
    }
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::media
