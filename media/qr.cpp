#include "media/qr.hpp"

#include <ZXing/ReadBarcode.h>

#include <cctype>
#include <filesystem>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace tavrin::media {

std::vector<std::string> find_qr_codes(const GrayImage& image) {
  std::vector<std::string> texts;
  const std::size_t count = std::size_t{image.width} * image.height;
  if (count == 0 || !image.usable() || image.width > INT32_MAX || image.height > INT32_MAX)
    return texts;

  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setMaxNumberOfSymbols(255);
  // Only the first width x height bytes count; extra bytes are ignored.
  const ZXing::ImageView view(image.pixels.data(), static_cast<int>(image.width),
                              static_cast<int>(image.height), ZXing::ImageFormat::Lum);
  for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
    if (!result.isValid()) continue;
    // The raw content, not a character-set guess: binary payloads that are
    // not UTF-8 are skipped rather than turned into mojibake.
    const ZXing::ByteArray& bytes = result.bytes();
    std::string text(bytes.begin(), bytes.end());
    if (!is_valid_utf8(text)) continue;
    texts.push_back(std::move(text));
  }
  return texts;
}

namespace {

// The decoder goes by the file name, as the page's file picker offers it: a
// supported image under another name fails whatever its content.
bool has_image_extension(std::string_view path) {
  std::string ext = std::filesystem::path(std::string(path)).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

}  // namespace

Result<std::vector<std::string>> decode_qr_image_file(std::string_view path) {
  auto opened = [&](const Error& cause) {
    return std::unexpected(cause.context("open " + std::string(path)));
  };
  if (!has_image_extension(path))
    return opened(Error("the image format could not be determined from the file name"));
  // Only a regular file, and no larger than an image file the page may name:
  // a FIFO or device would hold the reader, a huge file the memory.
  const Result<std::string> bytes =
      read_regular_file(std::filesystem::path(std::string(path)), kMaxImageFileBytes);
  if (!bytes) return opened(bytes.error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  Result<GrayImage> image = decode_gray_image({data, bytes->size()});
  if (!image) return opened(image.error());
  return find_qr_codes(*image);
}

Result<std::vector<std::string>> decode_qr_image(std::string_view base64_text) {
  if (const std::size_t comma = base64_text.rfind(','); comma != std::string_view::npos)
    base64_text.remove_prefix(comma + 1);
  auto bytes = base64_decode(trim_unicode_white_space(base64_text));
  if (!bytes) return std::unexpected(Error("bad base64 image: " + bytes.error().text()));
  Result<GrayImage> image = decode_gray_image(*bytes);
  if (!image) return std::unexpected(image.error().context("decode image"));
  return find_qr_codes(*image);
}

}  // namespace tavrin::media
