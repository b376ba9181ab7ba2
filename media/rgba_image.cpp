#include "media/rgba_image.hpp"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <fmt/format.h>
#include <csetjmp>
#include <cstring>
#include <string>
#include <string_view>

#include "media/tj_handle.hpp"

namespace tavrin::media {
namespace {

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

// Whatever the stored layout, rows come out as 8-bit RGBA: palettes and
// low-depth grey are expanded, a transparent colour (tRNS) becomes alpha,
// grey is copied to all three colours, and layouts without alpha get an
// opaque one.
bool png_prepare_rows(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_strip_16(png);
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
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

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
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

  const std::size_t row_bytes = png_get_rowbytes(png, info);
  if (png_get_channels(png, info) != 4 || png_get_bit_depth(png, info) != 8 ||
      row_bytes != std::size_t{width} * 4)
    return std::unexpected(Error("PNG: unexpected layout"));
  RgbaImage image{width, height, std::vector<std::uint8_t>(row_bytes * height)};
  std::vector<png_bytep> rows(height);
  for (std::size_t y = 0; y < height; ++y) rows[y] = image.rgba.data() + y * row_bytes;
  if (!png_read_rows(png, rows.data())) return failed();
  return image;
}

// ---- JPEG -----------------------------------------------------------------

Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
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

  // The library cannot turn CMYK into RGB itself; that is done below.
  const bool cmyk = colourspace == TJCS_CMYK || colourspace == TJCS_YCCK;
  const std::size_t count = std::size_t(width) * height;
  RgbaImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                  std::vector<std::uint8_t>(count * 4)};
  // Progressive files with absurd scan counts are refused rather than decoded.
  if (tjDecompress2(tj.handle, bytes.data(), bytes.size(), image.rgba.data(), width, 0, height,
                    cmyk ? TJPF_CMYK : TJPF_RGBA, TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(tj.handle) == TJERR_FATAL)
    return failed();

  if (cmyk) {
    for (std::size_t i = 0; i < count; ++i) {  // as Adobe writes it, inverted
      std::uint8_t* p = image.rgba.data() + i * 4;
      const std::uint32_t k = p[3];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(p[c] * k / 255);
      p[3] = 0xFF;
    }
  }
  return image;
}

// ---- WebP -----------------------------------------------------------------

Result<RgbaImage> decode_webp(std::span<const std::uint8_t> bytes) {
  int width = 0, height = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height))
    return std::unexpected(Error("WebP: not a valid WebP image"));
  if (auto ok = check_size(width, height); !ok) return std::unexpected(ok.error());
  RgbaImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                  std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.rgba.data(), image.rgba.size(),
                          width * 4))
    return std::unexpected(Error("WebP: the image data is damaged"));
  return image;
}

}  // namespace

Result<RgbaImage> decode_rgba_image(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) return decode_png(bytes);
  if (starts_with(bytes, "\xFF\xD8\xFF")) return decode_jpeg(bytes);
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return decode_webp(bytes);
  return std::unexpected(Error("the image format could not be determined"));
}

}  // namespace tavrin::media
