#include "media/gray_image.hpp"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

namespace tavrin::media {
namespace {

std::uint8_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return static_cast<std::uint8_t>((2126 * r + 7152 * g + 722 * b) / 10000);
}

Result<void> check_size(std::uint64_t width, std::uint64_t height) {
  if (width * height > kMaxImagePixels)
    return std::unexpected(Error(fmt::format("image is {}x{} pixels, more than the {} allowed",
                                             width, height, kMaxImagePixels)));
  return {};
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
  return bytes.size() >= at + magic.size() &&
         std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// ---- PNG ------------------------------------------------------------------

struct PngInput {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  std::string error;
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (in->bytes.size() - in->pos < length) png_error(png, "truncated PNG data");
  std::memcpy(out, in->bytes.data() + in->pos, length);
  in->pos += length;
}

void png_on_error(png_structp png, png_const_charp message) {
  static_cast<PngInput*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// The libpng steps that may longjmp live in functions without C++ objects
// that need destroying.
bool png_read_header(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

bool png_prepare_rows(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_palette_to_rgb(png);
  png_set_expand_gray_1_2_4_to_8(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool png_read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

Result<GrayImage> decode_png(std::span<const std::uint8_t> bytes) {
  PngInput in{bytes, 0, {}};
  PngReader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, png_on_error, png_on_warning);
  if (reader.png) reader.info = png_create_info_struct(reader.png);
  if (!reader.info) return std::unexpected(Error("PNG: out of memory"));
  png_structp png = reader.png;
  png_infop info = reader.info;
  png_set_read_fn(png, &in, png_read_from_memory);

  auto failed = [&in] { return std::unexpected(Error("PNG: " + in.error)); };
  if (!png_read_header(png, info)) return failed();
  const std::uint32_t width = png_get_image_width(png, info);
  const std::uint32_t height = png_get_image_height(png, info);
  if (auto ok = check_size(width, height); !ok) return std::unexpected(ok.error());
  if (!png_prepare_rows(png, info)) return failed();

  const std::size_t channels = png_get_channels(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  if (channels != 1 && channels != 3) return std::unexpected(Error("PNG: unexpected layout"));
  std::vector<std::uint8_t> raw(row_bytes * height);
  std::vector<png_bytep> rows(height);
  for (std::size_t y = 0; y < height; ++y) rows[y] = raw.data() + y * row_bytes;
  if (!png_read_rows(png, rows.data())) return failed();

  GrayImage image{{}, width, height};
  if (channels == 1) {
    image.pixels.resize(std::size_t{width} * height);
    for (std::size_t y = 0; y < height; ++y)
      std::memcpy(image.pixels.data() + y * width, rows[y], width);
    return image;
  }
  image.pixels.reserve(std::size_t{width} * height);
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x) {
      const png_bytep p = rows[y] + 3 * x;
      image.pixels.push_back(luma(p[0], p[1], p[2]));
    }
  return image;
}

// ---- JPEG -----------------------------------------------------------------

struct TjHandle {
  tjhandle handle;
  ~TjHandle() {
    if (handle) tjDestroy(handle);
  }
};

Result<GrayImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  TjHandle tj{tjInitDecompress()};
  if (!tj.handle) return std::unexpected(Error("JPEG: cannot start the decoder"));
  auto failed = [&tj] {
    return std::unexpected(Error(std::string("JPEG: ") + tjGetErrorStr2(tj.handle)));
  };

  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(tj.handle, bytes.data(), bytes.size(), &width, &height, &subsampling,
                          &colourspace) != 0)
    return failed();
  if (width <= 0 || height <= 0) return std::unexpected(Error("JPEG: no image size"));
  if (auto ok = check_size(width, height); !ok) return std::unexpected(ok.error());

  const std::size_t count = std::size_t(width) * height;
  const int format = colourspace == TJCS_GRAY                               ? TJPF_GRAY
                     : colourspace == TJCS_CMYK || colourspace == TJCS_YCCK ? TJPF_CMYK
                                                                            : TJPF_RGB;
  const int channels = tjPixelSize[format];
  std::vector<std::uint8_t> raw(count * channels);
  // Progressive files with absurd scan counts are refused rather than decoded.
  if (tjDecompress2(tj.handle, bytes.data(), bytes.size(), raw.data(), width, 0, height, format,
                    TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(tj.handle) == TJERR_FATAL)
    return failed();

  GrayImage image{{}, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  if (format == TJPF_GRAY) {
    image.pixels = std::move(raw);
    return image;
  }
  image.pixels.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = raw.data() + i * channels;
    if (format == TJPF_RGB) {
      image.pixels[i] = luma(p[0], p[1], p[2]);
    } else {  // CMYK as Adobe writes it, inverted
      const std::uint32_t k = p[3];
      image.pixels[i] = luma(p[0] * k / 255, p[1] * k / 255, p[2] * k / 255);
    }
  }
  return image;
}

// ---- WebP -----------------------------------------------------------------

Result<GrayImage> decode_webp(std::span<const std::uint8_t> bytes) {
  int width = 0, height = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height))
    return std::unexpected(Error("WebP: not a valid WebP image"));
  if (auto ok = check_size(width, height); !ok) return std::unexpected(ok.error());
  const std::size_t count = std::size_t(width) * height;
  std::vector<std::uint8_t> rgb(count * 3);
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), rgb.data(), rgb.size(), width * 3))
    return std::unexpected(Error("WebP: the image data is damaged"));
  GrayImage image{{}, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  image.pixels.resize(count);
  for (std::size_t i = 0; i < count; ++i)
    image.pixels[i] = luma(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  return image;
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
  if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) return decode_png(bytes);
  if (starts_with(bytes, "\xFF\xD8\xFF")) return decode_jpeg(bytes);
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return decode_webp(bytes);
  return std::unexpected(Error("the image format could not be determined"));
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
