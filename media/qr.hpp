// Reading QR codes from still images: an image file, Base64 image data (bare
// or as a data URL), or an already decoded grayscale image.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "media/gray_image.hpp"

namespace tavrin::media {

// The texts of every readable code, in the order the detector reports them;
// the same code shown twice gives its text twice. Codes whose content is not
// UTF-8 are left out. Never fails: no code gives an empty list.
std::vector<std::string> find_qr_codes(const GrayImage& image);

// The file as the page named it, read only when it is a regular file whose
// name ends in .png, .jpg, .jpeg or .webp (any case) of at most
// kMaxImageFileBytes. Fails with "open <path>" and the reader's or decoder's
// error as its cause ("not a regular file" for a FIFO, device or socket, the
// code std::errc::file_too_large past the cap).
Result<std::vector<std::string>> decode_qr_image_file(std::string_view path);

// Base64 text, or a data URL: only the part after the last comma counts,
// trimmed of white space at both ends. Fails with "bad base64 image: <fault>"
// or "decode image" and the decoder's error as its cause.
Result<std::vector<std::string>> decode_qr_image(std::string_view base64_text);

}  // namespace tavrin::media
