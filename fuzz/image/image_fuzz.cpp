// Image bytes through the decoder and the QR reader. Besides no crash: a
// decoded image has exactly width x height x 4 bytes within the pixel cap,
// and the QR reader (which takes Base64) fails exactly where the decoder
// does. The run's allocation limit (scripts/fuzz) catches a cap checked
// only after the pixels were allocated.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/base64.hpp"
#include "check.hpp"
#include "media/qr.hpp"
#include "media/rgba_image.hpp"

namespace {

using namespace tavrin;
using fuzz::check;

// Larger images are decoded but not searched for codes, to keep runs quick.
constexpr std::uint64_t kQrPixels = 1'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto image = media::decode_rgba_image(bytes);
  if (!image) return 0;
  const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
  check(pixels <= media::kMaxImagePixels, "an image past the pixel cap was decoded");
  check(image->rgba.size() == pixels * 4, "the pixel buffer does not match the size");
  if (pixels > kQrPixels) return 0;
  auto codes = media::decode_qr_image(base64_encode(bytes));
  check(codes.has_value(), "the QR reader refused an image the decoder took",
        codes ? std::string() : codes.error().chain_text());
  return 0;
}
