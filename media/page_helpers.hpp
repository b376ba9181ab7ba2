// The room helpers behind saving a downloaded document to a chosen path and
// building a PDF from page images sent as Base64.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "media/raster_pdf.hpp"

namespace tavrin::media {

// One page as the page sends it: a JPEG as Base64, with its sizes.
struct RasterPage {
  std::string jpeg_b64;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  float width_pt = 0;
  float height_pt = 0;
};

// Every page's JPEG decoded from Base64, in order; or the error of the first
// bad page, "page {n} is not base64: {fault}" (pages count from 1), with the
// code the error-text classifier gives. The JPEG bytes are not inspected.
std::expected<std::vector<PageImage>, TavrinError> decode_raster_page_images(
    std::span<const RasterPage> pages);

// Writes the Base64 `data` to `path` exactly as given (only the emptiness
// check trims it). The path must be absolute, and the file is replaced
// atomically, so a failed save leaves the old file whole. Errors:
// "no path to save to", "the document is not base64: <fault>",
// "could not save the document: <reason>".
std::expected<void, TavrinError> save_bytes_to_chosen_path(std::string_view path,
                                                           std::string_view data);

// The PDF as padded Base64. Errors: "no pages to build a PDF from",
// "page <n> is not base64: <fault>" (the first bad page, counted from 1),
// "could not build the PDF: <builder's text>".
std::expected<std::string, TavrinError> build_pdf_from_pages(std::span<const RasterPage> pages);

}  // namespace tavrin::media

template <>
inline constexpr auto tavrin::json::record_of<tavrin::media::RasterPage> =
    json::record("RasterPage", json::member("jpeg_b64", &media::RasterPage::jpeg_b64),
                 json::member("width_px", &media::RasterPage::width_px),
                 json::member("height_px", &media::RasterPage::height_px),
                 json::member("width_pt", &media::RasterPage::width_pt),
                 json::member("height_pt", &media::RasterPage::height_pt));
