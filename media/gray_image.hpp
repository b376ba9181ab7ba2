// 8-bit grayscale images: decoding PNG, JPEG and WebP into them (size-checked
// first), resizing, and baseline JPEG encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "media/rgba_image.hpp"

namespace tavrin::media {

// One luminance byte per pixel, rows top to bottom, no padding.
struct GrayImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // At least width x height bytes; only that many count.
  bool usable() const;
};

// Decoded as by decode_rgba_image (same formats, size cap and errors). Colour
// becomes luminance with the sRGB weights 0.2126, 0.7152 and 0.0722; alpha is
// dropped.
Result<GrayImage> decode_gray_image(std::span<const std::uint8_t> bytes);

// Separable triangle (linear) resampling, rows first, then columns; the
// aspect ratio is not kept. An empty source gives a black image.
GrayImage resize_gray_triangle(const GrayImage& source, std::uint32_t width, std::uint32_t height);

// A baseline grayscale JPEG at the given quality (1 to 100).
Result<std::string> encode_gray_jpeg(const GrayImage& image, int quality);

}  // namespace tavrin::media
