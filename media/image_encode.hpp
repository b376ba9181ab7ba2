// Writing images: RGBA pixels as a PNG file's bytes, and the small JPEG
// preview of an image file shown before the file is sent.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "media/rgba_image.hpp"

namespace tavrin::media {

// 8-bit RGBA, the image's own size, the encoder's default compression and
// adaptive row filters. `image.rgba` must hold width x height x 4 bytes.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The size that fits `box` x `box` with the aspect ratio kept: the smaller
// factor of the two sides, each side rounded (halves away from zero) and at
// least 1. Smaller images grow until they touch the box.
ImageSize fit_in_box(std::uint32_t width, std::uint32_t height, std::uint32_t box);

inline constexpr std::uint32_t kPreviewBox = 96;
inline constexpr int kThumbnailQuality = 75;

// The bytes of a PNG, JPEG or WebP image (recognised by content), decoded as
// decode_rgba_image shows it, scaled by area averaging to fit the preview box,
// laid over white where it is transparent and encoded as JPEG at quality 75.
// What decode_rgba_image refuses fails here too.
Result<std::vector<std::uint8_t>> jpeg_preview(std::span<const std::uint8_t> image_bytes);

}  // namespace tavrin::media
