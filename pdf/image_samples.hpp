// The samples of page images whose last filter qpdf does not undo, or not as
// readers do: JPEG (in every colour space, with or without /DecodeParms),
// CCITT fax, JBIG2 and JPEG 2000. Each is decoded by the library of its
// field (libjpeg, libtiff, jbig2dec, OpenJPEG) into the samples that the
// image's own entries describe, as the filter gives them to a reader, so
// that written back without the filter they show as before. Internal to the
// library: it exposes qpdf types.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "pdf/memory_room.hpp"

namespace tavrin::pdf {

// Rows top to bottom, each padded to a whole byte.
struct SampleLayout {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t bits = 0;  // per component
  std::uint64_t components = 0;

  std::uint64_t stride() const { return (width * bits * components + 7) / 8; }
};

struct DecodedImage {
  std::string samples;
  SampleLayout layout;
  // JPEG 2000 data carries its own colour space and depth: the entries the
  // written-back image takes in place of its own (/ColorSpace, empty where
  // its own stays), without /Decode, which does not apply to it, and the
  // soft mask its data holds (8-bit samples, empty for none).
  std::string color_space;
  bool own_depth = false;
  std::string alpha;
};

// What the dictionary says of the samples: the layout as /Width, /Height,
// /BitsPerComponent and the colour space (or /ImageMask) give it, with 0
// where an entry is missing or unusable.
struct DeclaredLayout {
  SampleLayout layout;
  bool image_mask = false;
};

// Nothing where the image's last filter is none of DCTDecode,
// CCITTFaxDecode, JBIG2Decode and JPXDecode (qpdf's own filters then give
// the samples); otherwise the decoded samples or why they cannot be had
// ("JBIG2Decode: ..."). Filters before the last are undone by qpdf. Throws
// MemoryShortage when the samples do not fit.
std::optional<std::expected<DecodedImage, std::string>> decode_coded_image(
    QPDF& pdf, QPDFObjectHandle image, const DeclaredLayout& declared, MemoryGuard& guard);

}  // namespace tavrin::pdf
