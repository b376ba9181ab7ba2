// Decoding the page images of a page-image PDF (room_build_raster_pdf)
// before anything is written.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace tavrin {

// One page as the page sends it: a JPEG image as Base64, with its sizes.
struct RasterPage {
  std::string jpeg_b64;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  float width_pt = 0;
  float height_pt = 0;
};

struct DecodedRasterPage {
  std::vector<std::uint8_t> jpeg;  // not inspected here
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  float width_pt = 0;
  float height_pt = 0;
};

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_unicode_white_space(std::string_view text);

// Every page decoded, in order; or the error of the first bad page,
// "page {n} is not base64: {fault}" (pages count from 1), with the code the
// error-text classifier gives. Nothing of the earlier pages is kept.
std::expected<std::vector<DecodedRasterPage>, TavrinError> decode_raster_page_images(
    std::span<const RasterPage> pages);

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RasterPage> =
    json::record("RasterPage", json::member("jpeg_b64", &RasterPage::jpeg_b64),
                 json::member("width_px", &RasterPage::width_px),
                 json::member("height_px", &RasterPage::height_px),
                 json::member("width_pt", &RasterPage::width_pt),
                 json::member("height_pt", &RasterPage::height_pt));
