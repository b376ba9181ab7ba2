// 8-bit RGBA images decoded from PNG, JPEG and WebP. These are the image
// readers of the media library; grayscale decoding builds on them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace tavrin::media {

// Four bytes per pixel (red, green, blue, alpha), rows top to bottom, no
// padding: width x height x 4 bytes.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Larger images are refused from their headers, before any pixel is decoded,
// so a small file cannot claim gigabytes of memory.
inline constexpr std::uint64_t kMaxImagePixels = 50'000'000;

// Image files the page names are refused past this size before they are
// read: the file previews and the QR reads share it.
inline constexpr std::uint64_t kMaxImageFileBytes = 52'428'800;

// The picture as a viewer shows it, the format taken from the content (PNG,
// JPEG or WebP). Every PNG layout (palette, grey, 16-bit, interlaced, with or
// without alpha or a transparent colour) ends as RGBA. JPEG pixels are
// opaque, turned and mirrored as the file's EXIF orientation says; damaged
// JPEG data is an error, not grey filling, and a Huffman-coded file too short
// for the size it declares is refused from its header. An animated WebP gives
// its first frame on the animation's transparent canvas. Failures carry the
// decoder's message after the format's name ("PNG: ...").
Result<RgbaImage> decode_rgba_image(std::span<const std::uint8_t> bytes);

}  // namespace tavrin::media
