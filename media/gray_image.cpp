#include "media/gray_image.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

#include "media/rgba_image.hpp"
#include "media/tj_handle.hpp"

namespace tavrin::media {
namespace {

std::uint8_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return static_cast<std::uint8_t>((2126 * r + 7152 * g + 722 * b) / 10000);
}

// The source samples that make one output sample along one axis.
struct Weights {
  std::size_t first = 0;
  std::vector<float> w;
};

std::vector<Weights> triangle_weights(std::uint32_t in_len, std::uint32_t out_len) {
  std::vector<Weights> table(out_len);
  const float ratio = static_cast<float>(in_len) / static_cast<float>(out_len);
  const float scale = std::max(ratio, 1.0f);
  const float support = scale;  // the triangle reaches one source pixel, widened when shrinking
  for (std::uint32_t out = 0; out < out_len; ++out) {
    const float centre = (static_cast<float>(out) + 0.5f) * ratio;
    const auto left = static_cast<std::int64_t>(
        std::clamp<float>(std::floor(centre - support), 0, static_cast<float>(in_len - 1)));
    const auto right = static_cast<std::int64_t>(std::clamp<float>(
        std::ceil(centre + support), static_cast<float>(left + 1), static_cast<float>(in_len)));
    Weights& entry = table[out];
    entry.first = static_cast<std::size_t>(left);
    float sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      const float x = std::abs((static_cast<float>(i) - (centre - 0.5f)) / scale);
      const float w = x < 1 ? 1 - x : 0;
      entry.w.push_back(w);
      sum += w;
    }
    if (sum > 0)
      for (float& w : entry.w) w /= sum;
  }
  return table;
}

}  // namespace

bool GrayImage::usable() const {
  return pixels.size() >= std::uint64_t{width} * height;
}

Result<GrayImage> decode_gray_image(std::span<const std::uint8_t> bytes) {
  Result<RgbaImage> rgba = decode_rgba_image(bytes);
  if (!rgba) return std::unexpected(rgba.error());
  GrayImage image{std::vector<std::uint8_t>(std::size_t{rgba->width} * rgba->height), rgba->width,
                  rgba->height};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    const std::uint8_t* p = rgba->rgba.data() + 4 * i;
    image.pixels[i] = luma(p[0], p[1], p[2]);
  }
  return image;
}

GrayImage resize_gray_triangle(const GrayImage& source, std::uint32_t width, std::uint32_t height) {
  GrayImage out{std::vector<std::uint8_t>(std::size_t{width} * height), width, height};
  if (source.width == 0 || source.height == 0 || !source.usable() || width == 0 || height == 0)
    return out;

  // Rows first: source width x target height, kept in floats.
  const std::vector<Weights> rows = triangle_weights(source.height, height);
  std::vector<float> middle(std::size_t{source.width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Weights& ws = rows[y];
    float* line = middle.data() + std::size_t{y} * source.width;
    for (std::size_t k = 0; k < ws.w.size(); ++k) {
      const std::uint8_t* in = source.pixels.data() + (ws.first + k) * source.width;
      for (std::uint32_t x = 0; x < source.width; ++x) line[x] += ws.w[k] * in[x];
    }
  }
  const std::vector<Weights> cols = triangle_weights(source.width, width);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* line = middle.data() + std::size_t{y} * source.width;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Weights& ws = cols[x];
      float sum = 0;
      for (std::size_t k = 0; k < ws.w.size(); ++k) sum += ws.w[k] * line[ws.first + k];
      out.pixels[std::size_t{y} * width + x] =
          static_cast<std::uint8_t>(std::clamp(std::round(sum), 0.0f, 255.0f));
    }
  }
  return out;
}

Result<std::string> encode_gray_jpeg(const GrayImage& image, int quality) {
  if (image.width == 0 || image.height == 0 || !image.usable())
    return std::unexpected(Error("JPEG: no pixels to encode"));
  TjHandle tj{tjInitCompress()};
  if (!tj.handle) return std::unexpected(Error("JPEG: cannot start the encoder"));
  unsigned char* data = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.handle, image.pixels.data(), static_cast<int>(image.width), 0,
                  static_cast<int>(image.height), TJPF_GRAY, &data, &size, TJSAMP_GRAY, quality,
                  0) != 0) {
    tjFree(data);
    return std::unexpected(Error(std::string("JPEG: ") + tjGetErrorStr2(tj.handle)));
  }
  std::string out(reinterpret_cast<const char*>(data), size);
  tjFree(data);
  return out;
}

}  // namespace tavrin::media
