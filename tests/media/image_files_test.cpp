// Image files other programs wrote, through the decoder, the QR scan and the
// preview: damaged JPEGs, EXIF orientations, transparency and animations.
//
// How the files in data/ were made: hello-photo.jpg (320x240, 12 KB) and
// hello-progressive.jpg by cjpeg (quality 50) from a noisy picture of the
// hello.png code; the -cut files by head -c 1240 and head -c 6000; the
// -flipped file by flipping eight bits of the scan data (djpeg reading it from
// a file: "bad Huffman code"); claims-7071x7071.jpg by
// cjpeg (2,159 bytes, 80x60) with its frame header then set to 7071x7071;
// orientation-N.jpg by cjpeg from a 48x96 picture of four coloured quarters
// and exiftool -Orientation#=N (orientation-6-intel.jpg with
// -ExifByteOrder=II); animated.webp by img2webp from hello.png and
// second.png, animated-offset.webp by webpmux (hello at +20+10 on a 160x140
// canvas, then a blue frame), animated-cut.webp by head -c 200;
// transparent-over-black.png by ffmpeg from RGBA bands;
// progressive-two-scans.jpg by jpegtran -scans from a 16x16 grey cjpeg file;
// hello-arithmetic.jpg by cjpeg -arithmetic (quality 50) from hello-photo.jpg;
// hello-restart.jpg by jpegtran -restart 1 (a restart marker after every row
// of blocks) from hello-photo.jpg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/base64.hpp"
#include "media/gray_image.hpp"
#include "media/image_encode.hpp"
#include "media/qr.hpp"
#include "media/rgba_image.hpp"
#include "media_test_util.hpp"

namespace tavrin::media {
namespace {
namespace TAVRIN_UNITY_ID {

using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;
using Rgb = std::array<int, 3>;

Rgb pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.rgba.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2]};
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(a[c] - b[c]) > tolerance) return false;
  return true;
}

std::string show(const Rgb& rgb) {
  return "(" + std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," +
         std::to_string(rgb[2]) + ")";
}

// The preview decoded back.
std::optional<RgbaImage> preview_of(const Bytes& bytes) {
  Result<Bytes> jpeg = jpeg_preview(bytes);
  if (!jpeg) return std::nullopt;
  Result<RgbaImage> shown = decode_rgba_image(*jpeg);
  EXPECT_TRUE(shown.has_value());
  return shown ? std::optional(*shown) : std::nullopt;
}

// Damaged data is each entry's error: no grey filling, no empty code list.
TEST(ImageFiles, DamagedJpegIsAnErrorEverywhere) {
  const struct {
    const char* file;
    std::optional<Texts> texts;  // what the scan reads of a good file
    std::string error;           // the decoder's error, a prefix when it ends with ": "
  } cases[] = {
      {"hello-photo.jpg", Texts{"tavrin:hello"}, ""},
      {"hello-progressive.jpg", Texts{"tavrin:hello"}, ""},
      {"hello-photo-cut.jpg", std::nullopt, "JPEG: Premature end of JPEG file"},
      {"hello-progressive-cut.jpg", std::nullopt, "JPEG: Premature end of JPEG file"},
      // Decoded out of step by the flips, it ends before its data does.
      {"hello-photo-flipped.jpg", std::nullopt,
       "JPEG: Corrupt JPEG data: 26 extraneous bytes before marker 0xd9"},
      // Refused from its header, before 7071 x 7071 pixels are allocated.
      {"claims-7071x7071.jpg", std::nullopt,
       "JPEG: 2159 bytes are too few for 7071x7071 pixels: the file is cut short or damaged"},
      {"animated-cut.webp", std::nullopt, "WebP: the image data is damaged"},
  };
  for (const auto& c : cases) {
    const std::string path = test::fixture(c.file).string();
    const Bytes bytes = test::read_bytes(path);
    ASSERT_FALSE(bytes.empty()) << c.file;
    Result<RgbaImage> image = decode_rgba_image(bytes);
    Result<Texts> texts = decode_qr_image_file(path);
    if (c.texts) {
      ASSERT_TRUE(image.has_value()) << c.file << ": " << image.error().chain_text();
      ASSERT_TRUE(texts.has_value()) << c.file << ": " << texts.error().chain_text();
      EXPECT_EQ(*texts, *c.texts) << c.file;
      EXPECT_TRUE(preview_of(bytes)) << c.file;
      continue;
    }
    ASSERT_FALSE(image.has_value()) << c.file;
    EXPECT_EQ(image.error().chain_text(), c.error) << c.file;
    ASSERT_FALSE(texts.has_value()) << c.file << " scans to " << texts->size() << " texts";
    EXPECT_EQ(texts.error().chain_text(), "open " + path + ": " + c.error) << c.file;
    EXPECT_FALSE(jpeg_preview(bytes)) << c.file;
  }
}

Bytes without_end_marker(Bytes bytes) {
  bytes.resize(bytes.size() - 2);
  return bytes;
}

// Bytes skipped between segments, outside every scan's data, and an end
// marker missing after the last row leave every pixel as it was: such files
// read as the intact one. What leaves rows out, or bytes skipped after a
// scan's data, which a decoder out of step leaves as well, stays an error.
TEST(ImageFiles, JpegDamageThatChangesNoPixelIsRead) {
  const Bytes photo = test::read_bytes(test::fixture("hello-photo.jpg"));
  const Bytes progressive = test::read_bytes(test::fixture("hello-progressive.jpg"));
  const Bytes flipped = test::read_bytes(test::fixture("hello-photo-flipped.jpg"));
  const Bytes arithmetic = test::read_bytes(test::fixture("hello-arithmetic.jpg"));
  ASSERT_EQ(photo[3], 0xE0);  // SOI, then the JFIF segment
  Bytes padded = photo;
  padded.insert(padded.end() - 2, 62, 0x00);
  Bytes stray = photo;
  stray.insert(stray.begin() + 4 + (photo[4] << 8 | photo[5]), {0x00, 0x11, 0x22});
  const Bytes sos = {0xFF, 0xDA};
  const Bytes before_last_scan(
      progressive.begin(),
      std::find_end(progressive.begin(), progressive.end(), sos.begin(), sos.end()));
  // Stray bytes in front of a later scan's header, after the table segment
  // that follows the first scan's data.
  const Bytes dht = {0xFF, 0xC4};
  const auto first_sos =
      std::search(progressive.begin(), progressive.end(), sos.begin(), sos.end());
  const auto later_dht = std::search(first_sos, progressive.end(), dht.begin(), dht.end());
  ASSERT_NE(later_dht, progressive.end());
  Bytes between_scans = progressive;
  between_scans.insert(between_scans.begin() + (later_dht - progressive.begin()) + 2 +
                           (later_dht[2] << 8 | later_dht[3]),
                       {0x00, 0x11, 0x22});
  const struct {
    const char* name;
    const Bytes& intact;
    Bytes damaged;
    std::string error;  // empty: read as the intact file
  } cases[] = {
      // Inside the last scan's data up to its marker: no different from what
      // a decoder out of step leaves.
      {"padding before the end marker", photo, padded,
       "JPEG: Corrupt JPEG data: 60 extraneous bytes before marker 0xd9"},
      {"3 bytes between two header segments", photo, stray, ""},
      {"progressive, 3 bytes between segments after its first scan", progressive, between_scans,
       ""},
      {"no end marker", photo, without_end_marker(photo), ""},
      {"progressive, no end marker", progressive, without_end_marker(progressive), ""},
      {"progressive, cut before its last scan", progressive, before_last_scan,
       "JPEG: Premature end of JPEG file"},
      // Arithmetic decoding fills in what is missing without a word.
      {"arithmetic, cut inside its scan", arithmetic,
       Bytes(arithmetic.begin(), arithmetic.begin() + 6000), "JPEG: Premature end of JPEG file"},
      {"bits flipped, no end marker", photo, without_end_marker(flipped),
       "JPEG: Premature end of JPEG file"},
  };
  // Every row runs, whichever fails.
  auto check = [](const auto& c) {
    Result<RgbaImage> intact = decode_rgba_image(c.intact);
    ASSERT_TRUE(intact.has_value());
    Result<RgbaImage> image = decode_rgba_image(c.damaged);
    Result<Texts> texts = decode_qr_image(base64_encode(c.damaged));
    if (c.error.empty()) {
      ASSERT_TRUE(image.has_value()) << image.error().chain_text();
      EXPECT_EQ(image->width, intact->width);
      EXPECT_EQ(image->height, intact->height);
      EXPECT_TRUE(image->rgba == intact->rgba);
      ASSERT_TRUE(texts.has_value()) << texts.error().chain_text();
      EXPECT_EQ(*texts, Texts{"tavrin:hello"});
      EXPECT_TRUE(preview_of(c.damaged));
      return;
    }
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().chain_text(), c.error);
    ASSERT_FALSE(texts.has_value());
    EXPECT_EQ(texts.error().chain_text(), "decode image: " + c.error);
    EXPECT_FALSE(jpeg_preview(c.damaged));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

Bytes with_bit_flipped(Bytes bytes, std::size_t bit) {
  bytes[bit / 8] ^= static_cast<std::uint8_t>(1 << bit % 8);
  return bytes;
}

// One flipped bit puts the decoder out of step: it ends before its scan's
// data does, and libjpeg names the bytes left before the next marker, in
// front of the end marker, a restart marker or the next scan. Each picture
// comes out off (138, 13.5, 30, 8 and 0.5 levels of 255 on average), so each
// read fails with the decoder's words: no picture, no empty code list.
TEST(ImageFiles, JpegDecodedOutOfStepIsAnError) {
  const struct {
    const char* file;
    std::size_t bit;
    std::string error;
  } cases[] = {
      {"hello-photo.jpg", 20840, "JPEG: Corrupt JPEG data: 26 extraneous bytes before marker 0xd9"},
      {"hello-restart.jpg", 2248,
       "JPEG: Corrupt JPEG data: 31 extraneous bytes before marker 0xd1"},
      {"hello-progressive.jpg", 8500,
       "JPEG: Corrupt JPEG data: 283 extraneous bytes before marker 0xda"},
      {"hello-progressive.jpg", 25001,
       "JPEG: Corrupt JPEG data: 992 extraneous bytes before marker 0xd9"},
      // The 0xFF of a refining scan's marker: that scan is passed over whole
      // as bytes between two segments, and its bits are missing at the end.
      {"hello-progressive.jpg", 40020,
       "JPEG: Corrupt JPEG data: 115 extraneous bytes before marker 0xc4"},
  };
  // Every row runs, whichever fails.
  auto check = [](const auto& c) {
    const Bytes intact = test::read_bytes(test::fixture(c.file));
    ASSERT_TRUE(decode_rgba_image(intact).has_value());
    const Bytes damaged = with_bit_flipped(intact, c.bit);
    Result<RgbaImage> image = decode_rgba_image(damaged);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().chain_text(), c.error);
    Result<Texts> texts = decode_qr_image(base64_encode(damaged));
    ASSERT_FALSE(texts.has_value()) << "scans to " << texts->size() << " texts";
    EXPECT_EQ(texts.error().chain_text(), "decode image: " + c.error);
    EXPECT_FALSE(jpeg_preview(damaged));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " bit " + std::to_string(c.bit));
    check(c);
  }
}

// A header warning about the JFIF version says nothing of the pixels.
TEST(ImageFiles, JpegWithAnUnknownJfifVersionStillDecodes) {
  Bytes bytes = test::read_bytes(test::fixture("hello-photo.jpg"));
  ASSERT_EQ(std::string(bytes.begin() + 6, bytes.begin() + 11), std::string("JFIF\0", 5));
  bytes[11] = 2;  // version 2.01
  Result<RgbaImage> image = decode_rgba_image(bytes);
  ASSERT_TRUE(image.has_value()) << image.error().chain_text();
  EXPECT_EQ(image->width, 320u);
}

// The same full-precision scan of every AC coefficient again and again is
// no damage, only work without end: counted, and refused past 500 scans.
TEST(ImageFiles, ProgressiveJpegOfTooManyScansIsRefused) {
  const Bytes two = test::read_bytes(test::fixture("progressive-two-scans.jpg"));
  const Bytes sos = {0xFF, 0xDA};
  const auto last = std::find_end(two.begin(), two.end(), sos.begin(), sos.end());
  ASSERT_NE(last, two.end());
  const Bytes scan(last, two.end() - 2);  // up to the end marker
  auto with_scans = [&](int scans) {
    Bytes out(two.begin(), two.end() - 2);
    for (int i = 2; i < scans; ++i) out.insert(out.end(), scan.begin(), scan.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return decode_rgba_image(out);
  };
  Result<RgbaImage> most = with_scans(500);
  ASSERT_TRUE(most.has_value()) << most.error().chain_text();
  EXPECT_EQ(most->width, 16u);
  Result<RgbaImage> too_many = with_scans(501);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().chain_text(), "JPEG: a progressive image of more than 500 scans");
}

// Stored 48 x 96: red and green quarters above, blue and white below.
TEST(ImageFiles, JpegIsShownAsItsExifOrientationSays) {
  const Rgb r{220, 30, 30}, g{30, 200, 60}, b{40, 60, 220}, w{250, 250, 250};
  const struct {
    const char* file;
    std::uint32_t width, height;  // as shown
    Rgb top_left, top_right, bottom_left, bottom_right;
  } cases[] = {
      {"orientation-1.jpg", 48, 96, r, g, b, w},
      {"orientation-2.jpg", 48, 96, g, r, w, b},  // mirrored
      {"orientation-3.jpg", 48, 96, w, b, g, r},  // half a turn
      {"orientation-4.jpg", 48, 96, b, w, r, g},  // upside down
      {"orientation-5.jpg", 96, 48, r, b, g, w},  // mirrored, a quarter turn left
      {"orientation-6.jpg", 96, 48, b, r, w, g},  // a quarter turn right, as phones store
      {"orientation-6-intel.jpg", 96, 48, b, r, w, g},
      {"orientation-7.jpg", 96, 48, w, g, b, r},  // mirrored, a quarter turn right
      {"orientation-8.jpg", 96, 48, g, w, r, b},  // a quarter turn left
  };
  for (const auto& c : cases) {
    const Bytes bytes = test::read_bytes(test::fixture(c.file));
    Result<RgbaImage> image = decode_rgba_image(bytes);
    ASSERT_TRUE(image.has_value()) << c.file << ": " << image.error().chain_text();
    ASSERT_EQ(image->width, c.width) << c.file;
    ASSERT_EQ(image->height, c.height) << c.file;
    // Quarter centres of the shown picture.
    const std::uint32_t left = c.width / 4, right = c.width * 3 / 4;
    const std::uint32_t top = c.height / 4, bottom = c.height * 3 / 4;
    const struct {
      const char* name;
      std::uint32_t x, y;
      Rgb expected;
    } quarters[] = {{"top left", left, top, c.top_left},
                    {"top right", right, top, c.top_right},
                    {"bottom left", left, bottom, c.bottom_left},
                    {"bottom right", right, bottom, c.bottom_right}};
    for (const auto& q : quarters) {
      const Rgb seen = pixel_at(*image, q.x, q.y);
      EXPECT_TRUE(near(seen, q.expected, 12))
          << c.file << " " << q.name << ": " << show(seen) << " for " << show(q.expected);
    }
    // The QR scan searches the same picture; the preview fits it in the box.
    Result<GrayImage> gray = decode_gray_image(bytes);
    ASSERT_TRUE(gray.has_value()) << c.file;
    EXPECT_EQ(gray->width, c.width) << c.file;
    EXPECT_EQ(gray->height, c.height) << c.file;
    std::optional<RgbaImage> preview = preview_of(bytes);
    ASSERT_TRUE(preview) << c.file;
    EXPECT_EQ(preview->width, c.width) << c.file;
    EXPECT_EQ(preview->height, c.height) << c.file;
    const Rgb preview_top_left = pixel_at(*preview, left, top);
    EXPECT_TRUE(near(preview_top_left, c.top_left, 16)) << c.file << ": " << show(preview_top_left);
  }
}

// Bytes the decoder passes over between two segments hide no segment from
// the orientation: stray bytes in front of the EXIF block leave the picture
// turned as it is without them.
TEST(ImageFiles, StrayBytesBeforeTheExifBlockKeepItsOrientation) {
  const Bytes intact = test::read_bytes(test::fixture("orientation-6.jpg"));
  ASSERT_EQ(intact[20], 0xFF);
  ASSERT_EQ(intact[21], 0xE1);  // APP1, after the JFIF segment
  Bytes stray = intact;
  stray.insert(stray.begin() + 20, {0x00, 0x11, 0x22});
  Result<RgbaImage> shown = decode_rgba_image(intact);
  Result<RgbaImage> image = decode_rgba_image(stray);
  ASSERT_TRUE(shown.has_value());
  ASSERT_TRUE(image.has_value()) << image.error().chain_text();
  EXPECT_EQ(image->width, 96u);
  EXPECT_EQ(image->height, 48u);
  EXPECT_TRUE(image->rgba == shown->rgba);
}

// 64 x 32 in four bands: opaque red, transparent black, black at half
// alpha, transparent red.
TEST(ImageFiles, PreviewShowsTransparencyOverWhite) {
  std::optional<RgbaImage> preview =
      preview_of(test::read_bytes(test::fixture("transparent-over-black.png")));
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->width, 96u);
  ASSERT_EQ(preview->height, 48u);
  const Rgb bands[] = {{220, 30, 30}, {255, 255, 255}, {127, 127, 127}, {255, 255, 255}};
  for (std::uint32_t band = 0; band < 4; ++band) {
    const Rgb seen = pixel_at(*preview, band * 24 + 12, 24);
    EXPECT_TRUE(near(seen, bands[band], 10)) << "band " << band << ": " << show(seen);
  }
}

TEST(ImageFiles, AnimatedWebpGivesItsFirstFrame) {
  const std::string plain = test::fixture("animated.webp").string();
  const std::string offset = test::fixture("animated-offset.webp").string();
  // The second frames hold the second code and a blue fill.
  for (const std::string& path : {plain, offset}) {
    Result<Texts> texts = decode_qr_image_file(path);
    ASSERT_TRUE(texts.has_value()) << path << ": " << texts.error().chain_text();
    EXPECT_EQ(*texts, Texts{"tavrin:hello"}) << path;
  }

  Result<RgbaImage> canvas = decode_rgba_image(test::read_bytes(offset));
  ASSERT_TRUE(canvas.has_value()) << canvas.error().chain_text();
  ASSERT_EQ(canvas->width, 160u);
  ASSERT_EQ(canvas->height, 140u);
  // Outside the frame the canvas is transparent; inside it is the frame.
  EXPECT_EQ(canvas->rgba[3], 0);
  Result<RgbaImage> frame = decode_rgba_image(test::read_bytes(test::fixture("hello.png")));
  ASSERT_TRUE(frame.has_value());
  for (std::uint32_t y = 0; y < frame->height; ++y)
    for (std::uint32_t x = 0; x < frame->width; ++x)
      ASSERT_EQ(pixel_at(*canvas, x + 20, y + 10), pixel_at(*frame, x, y)) << x << "," << y;

  std::optional<RgbaImage> preview = preview_of(test::read_bytes(offset));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->width, 96u);
  EXPECT_EQ(preview->height, 84u);
  EXPECT_TRUE(near(pixel_at(*preview, 2, 2), {255, 255, 255}, 10))
      << show(pixel_at(*preview, 2, 2));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::media
