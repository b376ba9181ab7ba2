#include "media/rgba_image.hpp"

#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <fmt/format.h>
#include <algorithm>
#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <jerror.h>
#include <jpeglib.h>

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
  // Only the header, palette, transparency and pixel chunks shape the RGBA
  // out. libpng allocates a text or suggested-palette chunk at the length it
  // declares before reading a byte of it: a few hundred bytes of file could
  // ask for gigabytes.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);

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

// Progressive files with absurd scan counts are refused rather than decoded.
constexpr int kMaxJpegScans = 500;

struct JpegErrors {
  jpeg_error_mgr mgr;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  std::string message;
  // Data that ended before the end marker (with the decoder's words), which
  // the end of the decode judges.
  std::string ended_early;
  // The words on bytes skipped between segments after the first scan: in a
  // progressive file they may be a scan whose marker was lost, so the file
  // must come out complete.
  std::string skipped_between_scans;
  // The file, for the place of bytes the marker reader skipped.
  std::span<const std::uint8_t> bytes;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

void jpeg_on_error(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  // Damage past the end of the data is the end's doing: named as such.
  errors->message = errors->ended_early.empty() ? text : errors->ended_early;
  jpeg_fail(cinfo);
}

// Whether the bytes skipped in front of the marker whose 0xFF starts at
// `marker_at` belong to a scan's entropy-coded data (which runs up to the
// next marker but a restart marker) rather than come after a marker segment.
// The walk takes the markers as libjpeg's marker reader does (fill bytes,
// stuffed zeros, segment lengths); a marker it cannot place counts as inside.
bool jpeg_skipped_in_scan_data(std::span<const std::uint8_t> bytes, std::size_t marker_at) {
  std::size_t at = std::min<std::size_t>(2, bytes.size());  // after SOI
  bool in_scan_data = false;
  while (true) {
    if (const void* ff = std::memchr(bytes.data() + at, 0xFF, bytes.size() - at))
      at = static_cast<const std::uint8_t*>(ff) - bytes.data();
    else
      at = bytes.size();
    const std::size_t run = at;
    while (at < bytes.size() && bytes[at] == 0xFF) ++at;
    if (at >= bytes.size()) return marker_at >= bytes.size() ? in_scan_data : true;
    const std::uint8_t code = bytes[at++];
    if (code == 0x00) continue;  // a stuffed 0xFF in data
    if (run == marker_at) return in_scan_data;
    if (run > marker_at) return true;
    // Restart markers and TEM stand alone; after a restart the scan's data
    // goes on.
    if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) continue;
    if (code == 0xD8 || code == 0xD9) {
      in_scan_data = false;
      continue;
    }
    if (at + 2 > bytes.size()) return true;
    const std::size_t length = std::size_t{bytes[at]} << 8 | bytes[at + 1];
    if (length < 2) return true;
    // A segment that claims more than the file holds ends with it.
    at = std::min(at + length, bytes.size());
    in_scan_data = code == 0xDA;  // SOS: the scan's data follows its header
  }
}

// Where the marker reader stood as it warned of skipped bytes: just past
// them, at the marker's first 0xFF; the end of the data where it met the
// end marker the memory source puts in there.
std::size_t jpeg_skipped_end(const JpegErrors& errors, const jpeg_decompress_struct& cinfo) {
  const auto next = reinterpret_cast<std::uintptr_t>(cinfo.src->next_input_byte);
  const auto first = reinterpret_cast<std::uintptr_t>(errors.bytes.data());
  if (next < first || next - first > errors.bytes.size()) return errors.bytes.size();
  return next - first;
}

// Most warnings mean damaged data (a bad code, a lost marker, data run out
// mid-scan): the decoder would fill in grey and carry on. The notes on a
// header's version number or colour transform say nothing of the pixels, nor
// do bytes skipped between two marker segments, outside every scan's data.
// Bytes skipped after a scan's data are what a decoder out of step leaves
// as well (libjpeg-turbo's fast path decodes a bad code as 0 without a
// word, and a valid code read out of place says nothing either): an error,
// as padding before the end marker cannot be told from them. Data that ends
// before the end marker is judged once the scans are in: in Huffman data, a
// row the data did not reach is "premature end of data segment" from the
// scan itself; arithmetic coding fills in zeros without a word.
void jpeg_on_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace output
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  auto* in = reinterpret_cast<j_decompress_ptr>(cinfo);
  switch (cinfo->err->msg_code) {
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
      return;
    case JWRN_EXTRANEOUS_DATA:
      // Before the first scan every byte lies between segments.
      if (in->input_scan_number == 0) return;
      if (jpeg_skipped_in_scan_data(errors->bytes, jpeg_skipped_end(*errors, *in))) break;
      if (errors->skipped_between_scans.empty()) {
        char text[JMSG_LENGTH_MAX];
        (*cinfo->err->format_message)(cinfo, text);
        errors->skipped_between_scans = text;
      }
      return;
    case JWRN_JPEG_EOF:
      if (in->arith_code) break;
      if (errors->ended_early.empty()) {
        char text[JMSG_LENGTH_MAX];
        (*cinfo->err->format_message)(cinfo, text);
        errors->ended_early = text;
      }
      return;
    default:
      break;
  }
  jpeg_on_error(cinfo);
}

// Whether every coefficient of every component came in at full precision,
// once the scans of a progressive file are in.
bool jpeg_progression_complete(const jpeg_decompress_struct& cinfo) {
  if (!cinfo.progressive_mode || !cinfo.coef_bits) return false;
  for (int c = 0; c < cinfo.num_components; ++c)
    for (int k = 0; k < DCTSIZE2; ++k)
      if (cinfo.coef_bits[c][k] != 0) return false;
  return true;
}

void jpeg_limit_scans(j_common_ptr cinfo) {
  auto* in = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (in->input_scan_number <= kMaxJpegScans) return;
  reinterpret_cast<JpegErrors*>(cinfo->err)->message =
      fmt::format("a progressive image of more than {} scans", kMaxJpegScans);
  jpeg_fail(cinfo);
}

struct JpegReader {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  bool created = false;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// The libjpeg steps that may longjmp live in functions without C++ objects
// that need destroying.
bool jpeg_open(JpegReader& reader, std::span<const std::uint8_t> bytes) {
  j_decompress_ptr cinfo = &reader.cinfo;
  cinfo->err = jpeg_std_error(&reader.errors.mgr);
  reader.errors.mgr.error_exit = jpeg_on_error;
  reader.errors.mgr.emit_message = jpeg_on_message;
  if (setjmp(reader.errors.jump)) return false;
  jpeg_create_decompress(cinfo);
  reader.created = true;
  reader.errors.progress.progress_monitor = jpeg_limit_scans;
  cinfo->progress = &reader.errors.progress;
  reader.errors.bytes = bytes;
  jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(cinfo, TRUE);
  return true;
}

bool jpeg_start(JpegReader& reader) {
  if (setjmp(reader.errors.jump)) return false;
  jpeg_start_decompress(&reader.cinfo);
  return true;
}

bool jpeg_read_rows(JpegReader& reader, JSAMPARRAY rows, JDIMENSION count) {
  if (setjmp(reader.errors.jump)) return false;
  for (JDIMENSION done = 0; done < count;) {
    const JDIMENSION read = jpeg_read_scanlines(&reader.cinfo, rows + done, count - done);
    if (read == 0) {
      reader.errors.message = "the decoder gave no more rows";
      return false;
    }
    done += read;
  }
  return true;
}

// To the end marker, so that damage after the last row counts as well.
bool jpeg_finish(JpegReader& reader) {
  if (setjmp(reader.errors.jump)) return false;
  jpeg_finish_decompress(&reader.cinfo);
  return true;
}

std::uint32_t read_u16(std::span<const std::uint8_t> d, std::size_t at, bool big_endian) {
  return big_endian ? (d[at] << 8 | d[at + 1]) : (d[at + 1] << 8 | d[at]);
}

std::uint32_t read_u32(std::span<const std::uint8_t> d, std::size_t at, bool big_endian) {
  return big_endian ? read_u16(d, at, true) << 16 | read_u16(d, at + 2, true)
                    : read_u16(d, at + 2, false) << 16 | read_u16(d, at, false);
}

// The Orientation tag (0x0112) of the first image directory of an EXIF
// block's TIFF data; 1 (as stored) when it is absent or out of range.
int tiff_orientation(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) return 1;
  bool big_endian;
  if (starts_with(tiff, "MM"))
    big_endian = true;
  else if (starts_with(tiff, "II"))
    big_endian = false;
  else
    return 1;
  if (read_u16(tiff, 2, big_endian) != 42) return 1;
  const std::uint64_t directory = read_u32(tiff, 4, big_endian);
  if (directory + 2 > tiff.size()) return 1;
  const std::uint32_t entries = read_u16(tiff, directory, big_endian);
  for (std::uint64_t i = 0, at = directory + 2; i < entries && at + 12 <= tiff.size();
       ++i, at += 12) {
    if (read_u16(tiff, at, big_endian) != 0x0112) continue;
    const bool one_short = read_u16(tiff, at + 2, big_endian) == 3 &&  // SHORT
                           read_u32(tiff, at + 4, big_endian) >= 1;
    const std::uint32_t value = one_short ? read_u16(tiff, at + 8, big_endian) : 1;
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

// The orientation of the file's first EXIF block (APP1 "Exif"), looked for
// among the markers before the first scan. Stray bytes between two segments
// are passed over, as the decoder passes over them.
int jpeg_exif_orientation(std::span<const std::uint8_t> bytes) {
  std::size_t at = 2;  // after SOI
  while (at + 4 <= bytes.size()) {
    if (bytes[at] != 0xFF) {
      ++at;
      continue;
    }
    const std::uint8_t marker = bytes[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;              // SOS, EOI
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    const std::size_t length = read_u16(bytes, at + 2, true);
    if (length < 2 || at + 2 + length > bytes.size()) return 1;
    const auto segment = bytes.subspan(at + 4, length - 2);
    if (marker == 0xE1 && starts_with(segment, std::string_view("Exif\0\0", 6)))
      return tiff_orientation(segment.subspan(6));
    at += 2 + length;
  }
  return 1;
}

// Rows decoded and placed at a time when the image is turned or mirrored.
constexpr std::uint32_t kJpegBatchRows = 64;

// Where each stored row goes in the picture as a viewer shows it: the EXIF
// orientations 2 to 8 reverse the columns, the rows, or both, and 5 to 8
// then swap rows and columns. Pixel x of stored row y lands at
// start(y) + x * step() (in pixels) of the shown image.
struct Orientation {
  std::uint32_t width = 0, height = 0;  // as stored
  bool reverse_x = false, reverse_y = false, swap = false;

  Orientation(int tag, std::uint32_t w, std::uint32_t h)
      : width(w),
        height(h),
        reverse_x(tag == 2 || tag == 3 || tag == 7 || tag == 8),
        reverse_y(tag == 3 || tag == 4 || tag == 6 || tag == 7),
        swap(tag >= 5) {}

  bool as_stored() const { return !reverse_x && !reverse_y && !swap; }
  std::uint32_t shown_width() const { return swap ? height : width; }
  std::uint32_t shown_height() const { return swap ? width : height; }
  std::int64_t start(std::uint32_t y) const {
    const std::int64_t row = reverse_y ? std::int64_t{height} - 1 - y : y;
    const std::int64_t column = reverse_x ? std::int64_t{width} - 1 : 0;
    return swap ? column * height + row : row * width + column;
  }
  std::int64_t step() const { return (reverse_x ? -1 : 1) * (swap ? std::int64_t{height} : 1); }
};

// Stored rows first..first+count (4 bytes a pixel) into the shown image.
// Turned images go column by column, so that the rows of one batch land
// side by side.
void place_rows(const Orientation& o, const std::uint8_t* rows, std::uint32_t first,
                std::uint32_t count, std::uint8_t* shown) {
  const std::int64_t step = o.step() * 4;
  const std::size_t row_bytes = std::size_t{o.width} * 4;
  if (o.swap) {
    // Stored rows y and y + 1 end up side by side in every shown row.
    const std::int64_t next = o.reverse_y ? -4 : 4;
    std::uint8_t* column = shown + o.start(first) * 4;
    for (std::uint32_t x = 0; x < o.width; ++x, column += step)
      for (std::uint32_t r = 0; r < count; ++r)
        std::memcpy(column + r * next, rows + r * row_bytes + x * 4, 4);
  } else {
    for (std::uint32_t r = 0; r < count; ++r) {
      std::uint8_t* to = shown + o.start(first + r) * 4;
      for (std::uint32_t x = 0; x < o.width; ++x, to += step)
        std::memcpy(to, rows + r * row_bytes + x * 4, 4);
    }
  }
}

// The library cannot turn CMYK into RGB itself. As Adobe writes it, the
// samples are inverted: each colour is scaled by K.
void cmyk_to_rgba(std::uint8_t* pixels, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* p = pixels + i * 4;
    const std::uint32_t k = p[3];
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(p[c] * k / 255);
    p[3] = 0xFF;
  }
}

Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  JpegReader reader;
  auto failed = [&reader] { return std::unexpected(Error("JPEG: " + reader.errors.message)); };
  if (!jpeg_open(reader, bytes)) return failed();
  jpeg_decompress_struct& cinfo = reader.cinfo;
  const std::uint32_t width = cinfo.image_width, height = cinfo.image_height;
  if (width == 0 || height == 0) return std::unexpected(Error("JPEG: no image size"));
  if (auto ok = check_size(width, height); !ok) return std::unexpected(ok.error());
  // Huffman coding spends at least one bit on every 8x8 block of a component
  // it codes, so a file too short for the blocks of its smallest component
  // is cut short or claims a size it does not hold: refused before its
  // pixels are allocated. Arithmetic coding has no such floor.
  if (!cinfo.arith_code) {
    std::uint64_t fewest = UINT64_MAX;
    for (int c = 0; c < cinfo.num_components; ++c)
      fewest = std::min(fewest, std::uint64_t{cinfo.comp_info[c].width_in_blocks} *
                                    cinfo.comp_info[c].height_in_blocks);
    if (fewest > std::uint64_t{bytes.size()} * 8)
      return std::unexpected(Error(fmt::format(
          "JPEG: {} bytes are too few for {}x{} pixels: the file is cut short or damaged",
          bytes.size(), width, height)));
  }

  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  const Orientation orientation{jpeg_exif_orientation(bytes), width, height};
  RgbaImage image{orientation.shown_width(), orientation.shown_height(),
                  std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  if (!jpeg_start(reader)) return failed();
  // A file of several scans is all in by now. Cut short between two scans,
  // it has no damaged scan to tell it: a progressive one is complete when
  // every coefficient got all its bits; sequential scans do not tell.
  if (!reader.errors.ended_early.empty() && jpeg_has_multiple_scans(&cinfo) &&
      !jpeg_progression_complete(cinfo)) {
    reader.errors.message = reader.errors.ended_early;
    return failed();
  }
  // Bytes passed over between the segments of a progressive file may have
  // been a scan whose marker was lost: it must be complete without them.
  if (!reader.errors.skipped_between_scans.empty() && cinfo.progressive_mode &&
      !jpeg_progression_complete(cinfo)) {
    reader.errors.message = reader.errors.skipped_between_scans;
    return failed();
  }
  if (cinfo.output_width != width || cinfo.output_height != height || cinfo.output_components != 4)
    return std::unexpected(Error("JPEG: unexpected layout"));

  const std::size_t row_bytes = std::size_t{width} * 4;
  if (orientation.as_stored()) {
    std::vector<JSAMPROW> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = image.rgba.data() + y * row_bytes;
    if (!jpeg_read_rows(reader, rows.data(), height)) return failed();
    if (cmyk) cmyk_to_rgba(image.rgba.data(), std::size_t{width} * height);
  } else {
    std::vector<std::uint8_t> batch(row_bytes * kJpegBatchRows);
    std::vector<JSAMPROW> rows(kJpegBatchRows);
    for (std::uint32_t r = 0; r < kJpegBatchRows; ++r) rows[r] = batch.data() + r * row_bytes;
    for (std::uint32_t y = 0; y < height; y += kJpegBatchRows) {
      const std::uint32_t count = std::min(kJpegBatchRows, height - y);
      if (!jpeg_read_rows(reader, rows.data(), count)) return failed();
      if (cmyk) cmyk_to_rgba(batch.data(), std::size_t{width} * count);
      place_rows(orientation, batch.data(), y, count, image.rgba.data());
    }
  }
  if (!jpeg_finish(reader)) return failed();
  return image;
}

// ---- WebP -----------------------------------------------------------------

// An animation shows its first frame over a transparent canvas (the
// background colour is a hint that viewers leave aside); over transparent
// pixels, blending the frame in or not gives the frame itself.
Result<RgbaImage> decode_webp_first_frame(std::span<const std::uint8_t> bytes) {
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demux(WebPDemux(&data), WebPDemuxDelete);
  if (!demux) return std::unexpected(Error("WebP: the image data is damaged"));
  const std::uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  if (auto ok = check_size(width, height); !ok) return std::unexpected(ok.error());
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame))
    return std::unexpected(Error("WebP: the animation has no frame"));
  std::unique_ptr<WebPIterator, decltype(&WebPDemuxReleaseIterator)> release(
      &frame, WebPDemuxReleaseIterator);
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  // The demuxer has checked that the frame lies inside the canvas.
  const std::size_t offset =
      (std::size_t{static_cast<std::uint32_t>(frame.y_offset)} * width + frame.x_offset) * 4;
  if (!WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, image.rgba.data() + offset,
                          image.rgba.size() - offset, static_cast<int>(width * 4)))
    return std::unexpected(Error("WebP: the image data is damaged"));
  return image;
}

Result<RgbaImage> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
    return std::unexpected(Error("WebP: not a valid WebP image"));
  if (features.has_animation) return decode_webp_first_frame(bytes);
  const int width = features.width, height = features.height;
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
