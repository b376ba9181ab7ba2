// A PDF built from pages already rasterised to JPEG: one page per image, the
// compressed bytes passed through untouched as DCT-encoded images.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::media {

struct PageImage {
  std::vector<std::uint8_t> jpeg;  // a whole JPEG file, copied into the PDF as is
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  float width_pt = 0;
  float height_pt = 0;
};

// The document-seal library's error. This builder makes only Malformed and
// InvalidInput; UnsupportedFormat belongs to the seal readers.
struct SealError {
  enum class Kind : std::uint8_t { UnsupportedFormat, Malformed, InvalidInput };
  Kind kind = Kind::InvalidInput;
  std::string message;
  std::string format;  // "JPEG" or "PDF", Malformed only

  // "malformed JPEG: page 1 is not a JPEG", or the message alone for
  // InvalidInput.
  std::string text() const;
  friend bool operator==(const SealError&, const SealError&) = default;
};

// What the frame header of a JPEG says, read from its markers alone.
struct JpegFrameInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t components = 0;
  friend bool operator==(const JpegFrameInfo&, const JpegFrameInfo&) = default;
};

// Walks the markers up to the first frame header (any SOFn); nothing when the
// data ends, a scan or the end of image comes first, or the data is no JPEG.
std::optional<JpegFrameInfo> scan_jpeg_frame_header(std::span<const std::uint8_t> bytes);

// The PDF 1.5 bytes, pages in input order, each page covered by its image.
std::expected<std::string, SealError> build_pdf_from_page_images(std::span<const PageImage> pages);

}  // namespace tavrin::media
