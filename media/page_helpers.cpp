#include "media/page_helpers.hpp"

#include <filesystem>
#include <vector>

#include "base/base64.hpp"
#include "base/error_chain.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "media/raster_pdf.hpp"

namespace tavrin::media {

std::expected<void, TavrinError> save_bytes_to_chosen_path(std::string_view path,
                                                           std::string_view data) {
  if (trim_unicode_white_space(path).empty())
    return std::unexpected(tavrin_error_from_display("no path to save to"));
  auto bytes = base64_decode(trim_unicode_white_space(data));
  if (!bytes)
    return std::unexpected(
        tavrin_error_from_display("the document is not base64: " + bytes.error().text()));

  // A relative path would land wherever the process happens to run.
  const std::filesystem::path target{std::string(path)};
  if (!target.is_absolute())
    return std::unexpected(
        tavrin_error_from_display("could not save the document: the path is not absolute"));
  // The user's own document, where they chose: created as any program would
  // create it, not private to this app.
  const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (Result<void> written = write_file_atomically(target, content, 0666); !written)
    return std::unexpected(
        tavrin_error_from_display("could not save the document: " + written.error().chain_text()));
  return {};
}

std::expected<std::vector<PageImage>, TavrinError> decode_raster_page_images(
    std::span<const RasterPage> pages) {
  std::vector<PageImage> images;
  images.reserve(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const RasterPage& page = pages[i];
    auto jpeg = base64_decode(trim_unicode_white_space(page.jpeg_b64));
    if (!jpeg)
      return std::unexpected(tavrin_error_from_display("page " + std::to_string(i + 1) +
                                                       " is not base64: " + jpeg.error().text()));
    images.push_back(
        PageImage{std::move(*jpeg), page.width_px, page.height_px, page.width_pt, page.height_pt});
  }
  return images;
}

std::expected<std::string, TavrinError> build_pdf_from_pages(std::span<const RasterPage> pages) {
  if (pages.empty())
    return std::unexpected(tavrin_error_from_display("no pages to build a PDF from"));
  auto images = decode_raster_page_images(pages);
  if (!images) return std::unexpected(std::move(images.error()));
  auto pdf = build_pdf_from_page_images(*images);
  if (!pdf)
    return std::unexpected(
        tavrin_error_from_display("could not build the PDF: " + pdf.error().text()));
  return base64_encode(*pdf);
}

}  // namespace tavrin::media
