#include "media/image_encode.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <string>

#include "media/tj_handle.hpp"

namespace tavrin::media {
namespace {

// ---- PNG ------------------------------------------------------------------

struct PngOutput {
  std::vector<std::uint8_t> bytes;
  std::string error;
};

void png_write_to_memory(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
  out->bytes.insert(out->bytes.end(), data, data + length);
}

void png_flush_nothing(png_structp) {}

void png_on_write_error(png_structp png, png_const_charp message) {
  static_cast<PngOutput*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void png_on_write_warning(png_structp, png_const_charp) {}

// The libpng steps that may longjmp hold no C++ object that needs destroying.
bool png_write_all(png_structp png, png_infop info, const RgbaImage& image, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// ---- Scaling --------------------------------------------------------------

// For each output index, the source indices it covers and how much of each.
struct Tap {
  std::uint32_t index;
  float weight;
};

std::vector<std::vector<Tap>> area_taps(std::uint32_t from, std::uint32_t to) {
  std::vector<std::vector<Tap>> taps(to);
  const double scale = static_cast<double>(from) / to;
  for (std::uint32_t i = 0; i < to; ++i) {
    const double start = i * scale;
    const double end = (i + 1) * scale;
    const auto first = static_cast<std::uint32_t>(std::floor(start));
    const auto last = std::min(from, static_cast<std::uint32_t>(std::ceil(end)));
    for (std::uint32_t j = first; j < last; ++j) {
      const double cover = std::min(end, j + 1.0) - std::max(start, static_cast<double>(j));
      if (cover > 0) taps[i].push_back({j, static_cast<float>(cover / (end - start))});
    }
  }
  return taps;
}

// RGB rows of the scaled image: each output pixel the average of the source
// area it covers, shown over white as a viewer shows transparency (the
// colour under a transparent pixel, often black, is not what it shows).
std::vector<std::uint8_t> scale_to_rgb(const RgbaImage& image, ImageSize size) {
  const auto across = area_taps(image.width, size.width);
  const auto down = area_taps(image.height, size.height);
  // Horizontal pass over every source row, then the vertical one.
  std::vector<float> wide(static_cast<std::size_t>(image.height) * size.width * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4;
    float* out = wide.data() + static_cast<std::size_t>(y) * size.width * 3;
    for (std::uint32_t x = 0; x < size.width; ++x) {
      for (const Tap& t : across[x]) {
        const std::uint8_t* p = row + std::size_t{t.index} * 4;
        if (p[3] == 0xFF) {
          for (int c = 0; c < 3; ++c) out[x * 3 + c] += t.weight * p[c];
        } else {
          const float alpha = p[3] / 255.0f;
          for (int c = 0; c < 3; ++c)
            out[x * 3 + c] += t.weight * (p[c] * alpha + 255.0f * (1 - alpha));
        }
      }
    }
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(size.height) * size.width * 3);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::uint32_t x = 0; x < size.width * 3; ++x) {
      float sum = 0;
      for (const Tap& t : down[y])
        sum += t.weight * wide[static_cast<std::size_t>(t.index) * size.width * 3 + x];
      rgb[static_cast<std::size_t>(y) * size.width * 3 + x] =
          static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
    }
  }
  return rgb;
}

Result<std::vector<std::uint8_t>> encode_jpeg_rgb(const std::vector<std::uint8_t>& rgb,
                                                  ImageSize size, int quality) {
  TjHandle tj{tjInitCompress()};
  if (!tj.handle) return std::unexpected(Error("JPEG: cannot start the encoder"));
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int status = tjCompress2(tj.handle, rgb.data(), static_cast<int>(size.width), 0,
                                 static_cast<int>(size.height), TJPF_RGB, &out, &out_size,
                                 TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  Result<std::vector<std::uint8_t>> result =
      status == 0
          ? Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(out, out + out_size))
          : std::unexpected(Error(std::string("JPEG: ") + tjGetErrorStr2(tj.handle)));
  tjFree(out);
  return result;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected(Error("PNG: the pixels do not match the image size"));
  PngOutput out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, png_on_write_error,
                                            png_on_write_warning);
  if (png == nullptr) return std::unexpected(Error("PNG: cannot start the encoder"));
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] =
        const_cast<png_bytep>(image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4);
  png_set_write_fn(png, &out, png_write_to_memory, png_flush_nothing);
  const bool written = info != nullptr && png_write_all(png, info, image, rows.data());
  png_destroy_write_struct(&png, &info);
  if (!written)
    return std::unexpected(
        Error("PNG: " + (out.error.empty() ? std::string("cannot write") : out.error)));
  return std::move(out.bytes);
}

ImageSize fit_in_box(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
  if (width == 0 || height == 0) return {};
  const double factor =
      std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  auto side = [factor](std::uint32_t n) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(n * factor)));
  };
  return {side(width), side(height)};
}

Result<std::vector<std::uint8_t>> jpeg_preview(std::span<const std::uint8_t> image_bytes) {
  Result<RgbaImage> image = decode_rgba_image(image_bytes);
  if (!image) return std::unexpected(std::move(image.error()));
  const ImageSize size = fit_in_box(image->width, image->height, kPreviewBox);
  if (size.width == 0) return std::unexpected(Error("image has no pixels"));
  return encode_jpeg_rgb(scale_to_rgb(*image, size), size, kThumbnailQuality);
}

}  // namespace tavrin::media
