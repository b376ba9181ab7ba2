#include "media/raster_pdf.hpp"

#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace tavrin::media {
namespace {

SealError malformed(std::string_view format, std::string message) {
  return SealError{SealError::Kind::Malformed, std::move(message), std::string(format)};
}

SealError invalid_input(std::string message) {
  return SealError{SealError::Kind::InvalidInput, std::move(message), {}};
}

// Shortest decimal that reads back to the same float, never an exponent.
std::string real(float value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

std::string_view colour_space(std::uint32_t components) {
  switch (components) {
    case 1:
      return "/DeviceGray";
    case 3:
      return "/DeviceRGB";
    case 4:
      return "/DeviceCMYK";
    default:
      return {};
  }
}

// Objects are appended in number order; the offsets feed the xref stream.
class PdfOut {
 public:
  PdfOut() { bytes_ = "%PDF-1.5\n%\xBB\xAD\xC0\xDE\n"; }

  void object(std::size_t number, std::string_view body) {
    begin(number);
    bytes_ += body;
    bytes_ += "\nendobj\n";
  }

  // `dict` is written without its Length, which is added last.
  void stream(std::size_t number, std::string_view dict, std::string_view data) {
    begin(number);
    bytes_ += fmt::format("<< {}/Length {} >>\nstream\n", dict, data.size());
    bytes_ += data;
    bytes_ += "\nendstream\nendobj\n";
  }

  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::size_t>& offsets() const { return offsets_; }
  std::string& bytes() { return bytes_; }

 private:
  void begin(std::size_t number) {
    offsets_.push_back(bytes_.size());
    bytes_ += fmt::format("{} 0 obj\n", number);
  }

  std::string bytes_;
  std::vector<std::size_t> offsets_;
};

}  // namespace

std::string SealError::text() const {
  switch (kind) {
    case Kind::UnsupportedFormat:
      return "unsupported file format (only PDF, PNG, JPEG and VORNEL can carry a seal)";
    case Kind::Malformed:
      return fmt::format("malformed {}: {}", format, message);
    case Kind::InvalidInput:
      break;
  }
  return message;
}

std::optional<JpegFrameInfo> scan_jpeg_frame_header(std::span<const std::uint8_t> b) {
  const std::size_t len = b.size();
  if (len < 6 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t p = 2;
  while (true) {
    if (p + 4 > len || b[p] != 0xFF) return std::nullopt;
    const std::uint8_t m = b[p + 1];
    if (m == 0xFF) {  // fill byte
      p += 1;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {  // markers without a segment
      p += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    const std::size_t s = std::size_t{b[p + 2]} << 8 | b[p + 3];
    // DHT, JPG and DAC share the SOFn range but are not frame headers.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (s < 8 || p + 2 + s > len) return std::nullopt;
      return JpegFrameInfo{
          .width = std::uint32_t{b[p + 7]} << 8 | b[p + 8],
          .height = std::uint32_t{b[p + 5]} << 8 | b[p + 6],
          .components = b[p + 9],
      };
    }
    p += 2 + s;
  }
}

std::expected<std::string, SealError> build_pdf_from_page_images(std::span<const PageImage> pages) {
  if (pages.empty()) return std::unexpected(invalid_input("a PDF needs at least one page"));

  // Check every page before writing anything, so a failure costs no copies.
  std::vector<JpegFrameInfo> frames;
  frames.reserve(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PageImage& page = pages[i];
    const std::size_t n = i + 1;
    std::optional<JpegFrameInfo> frame = scan_jpeg_frame_header(page.jpeg);
    if (!frame) return std::unexpected(malformed("JPEG", fmt::format("page {} is not a JPEG", n)));
    if (frame->width != page.width_px || frame->height != page.height_px)
      return std::unexpected(malformed(
          "JPEG", fmt::format("page {} is {}x{} pixels, not the {}x{} given", n, frame->width,
                              frame->height, page.width_px, page.height_px)));
    // NaN fails both comparisons; an infinite size could not be written.
    if (!(page.width_pt > 0) || !(page.height_pt > 0) || !std::isfinite(page.width_pt) ||
        !std::isfinite(page.height_pt))
      return std::unexpected(invalid_input(fmt::format("page {} has no size", n)));
    if (colour_space(frame->components).empty())
      return std::unexpected(
          malformed("JPEG", fmt::format("page {} has {} colour components", n, frame->components)));
    frames.push_back(*frame);
  }

  const std::size_t count = pages.size();
  const std::size_t catalog = 3 * count + 2;
  const std::size_t xref = catalog + 1;

  std::string kids;
  for (std::size_t k = 1; k <= count; ++k)
    kids += fmt::format("{}{} 0 R", k == 1 ? "" : " ", 3 * k + 1);

  PdfOut out;
  std::size_t reserve = 1024 + 512 * count;
  for (const PageImage& page : pages) reserve += page.jpeg.size();
  out.bytes().reserve(reserve);

  out.object(1, fmt::format("<< /Type /Pages /Kids [ {} ] /Count {} >>", kids, count));
  for (std::size_t i = 0; i < count; ++i) {
    const PageImage& page = pages[i];
    const JpegFrameInfo& frame = frames[i];
    const std::size_t image = 3 * (i + 1) - 1;
    const std::string w = real(page.width_pt);
    const std::string h = real(page.height_pt);

    std::string dict = fmt::format(
        "/Type /XObject /Subtype /Image /Width {} /Height {} /BitsPerComponent 8 "
        "/Filter /DCTDecode /ColorSpace {} ",
        frame.width, frame.height, colour_space(frame.components));
    // Adobe writes CMYK JPEGs inverted; the Decode array flips them back.
    if (frame.components == 4) dict += "/Decode [ 1 0 1 0 1 0 1 0 ] ";
    out.stream(image, dict,
               std::string_view(reinterpret_cast<const char*>(page.jpeg.data()), page.jpeg.size()));
    out.stream(image + 1, "", fmt::format("q\n{} 0 0 {} 0 0 cm\n/Im0 Do\nQ", w, h));
    out.object(image + 2, fmt::format("<< /Type /Page /Parent 1 0 R /MediaBox [ 0 0 {} {} ] "
                                      "/Contents {} 0 R /Resources << /XObject << /Im0 {} 0 R >> "
                                      ">> >>",
                                      w, h, image + 1, image));
  }
  out.object(catalog, "<< /Type /Catalog /Pages 1 0 R >>");

  // The xref stream lists itself, so its own offset is known before its data.
  const std::size_t xref_offset = out.size();
  if (xref_offset > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        malformed("PDF", "the document is larger than a cross-reference offset can address"));
  std::string entries;
  entries.reserve(7 * xref);
  auto entry = [&entries](std::size_t offset) {
    entries += '\x01';
    for (int shift = 24; shift >= 0; shift -= 8)
      entries += static_cast<char>((offset >> shift) & 0xFF);
    entries += std::string_view("\0\0", 2);
  };
  for (std::size_t offset : out.offsets()) entry(offset);
  entry(xref_offset);
  out.stream(xref,
             fmt::format("/Root {} 0 R /Type /XRef /Size {} /W [ 1 4 2 ] /Index [ 1 {} ] ", catalog,
                         xref + 1, xref),
             entries);
  out.bytes() += fmt::format("startxref\n{}\n%%EOF", xref_offset);
  return std::move(out.bytes());
}

}  // namespace tavrin::media
