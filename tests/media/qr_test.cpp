#include "media/qr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webp/encode.h>

#include <filesystem>

#include "base/base64.hpp"
#include "media_test_util.hpp"

namespace tavrin::media {
namespace {
namespace TAVRIN_UNITY_ID {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using Texts = std::vector<std::string>;

GrayImage decoded_fixture(const std::string& name) {
  auto image = decode_gray_image(test::read_bytes(test::fixture(name)));
  EXPECT_TRUE(image.has_value()) << name;
  return image ? *image : GrayImage{};
}

// Images side by side on a white canvas.
GrayImage side_by_side(const std::vector<GrayImage>& images) {
  std::uint32_t width = 0, height = 0;
  for (const GrayImage& image : images) {
    width += image.width;
    height = std::max(height, image.height);
  }
  GrayImage out{std::vector<std::uint8_t>(std::size_t{width} * height, 255), width, height};
  std::uint32_t left = 0;
  for (const GrayImage& image : images) {
    for (std::uint32_t y = 0; y < image.height; ++y)
      std::copy_n(image.pixels.data() + y * image.width, image.width,
                  out.pixels.data() + y * width + left);
    left += image.width;
  }
  return out;
}

std::string jpeg_of(const GrayImage& image) {
  auto jpeg = encode_gray_jpeg(image, 90);
  EXPECT_TRUE(jpeg.has_value());
  return jpeg.value_or("");
}

std::string webp_of(const GrayImage& image) {
  std::vector<std::uint8_t> rgb;
  for (std::uint8_t v : image.pixels) rgb.insert(rgb.end(), {v, v, v});
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), static_cast<int>(image.width),
                                                 static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 3), &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

std::string fixture_text(const std::string& name) {
  const auto bytes = test::read_bytes(test::fixture(name));
  return {bytes.begin(), bytes.end()};
}

TEST(QrDecode, ImageFiles) {
  test::TempDir dir;
  const GrayImage hello = decoded_fixture("hello.png");
  const GrayImage second = decoded_fixture("second.png");
  test::write_bytes(dir / "hello.jpg", jpeg_of(hello));
  test::write_bytes(dir / "hello.webp", webp_of(hello));
  test::write_bytes(dir / "two.png.jpg", jpeg_of(side_by_side({hello, second})));

  const struct {
    std::string path;
    Texts expected;
  } cases[] = {
      {test::fixture("hello.png"), {"tavrin:hello"}},
      {test::fixture("second.png"), {"tavrin:second \u2713"}},
      // A palette PNG with a coloured code on a transparent background.
      {test::fixture("colour.png"), {"tavrin:colour"}},
      // Raw bytes that are not UTF-8 contribute nothing.
      {test::fixture("binary.png"), {}},
      {dir / "hello.jpg", {"tavrin:hello"}},
      {dir / "hello.webp", {"tavrin:hello"}},
  };
  for (const auto& c : cases) {
    auto texts = decode_qr_image_file(c.path);
    ASSERT_TRUE(texts.has_value()) << c.path << ": " << texts.error().chain_text();
    EXPECT_EQ(*texts, c.expected) << c.path;
  }
  auto two = decode_qr_image_file((dir / "two.png.jpg").string());
  ASSERT_TRUE(two.has_value());
  EXPECT_THAT(*two, UnorderedElementsAre("tavrin:hello", "tavrin:second \u2713"));
}

TEST(QrDecode, SearchOfGrayImages) {
  const GrayImage hello = decoded_fixture("hello.png");
  const GrayImage binary = decoded_fixture("binary.png");
  // The same code twice is reported twice; an unreadable one adds nothing.
  EXPECT_THAT(find_qr_codes(side_by_side({hello, binary, hello})),
              ElementsAre("tavrin:hello", "tavrin:hello"));
  EXPECT_THAT(find_qr_codes(GrayImage{std::vector<std::uint8_t>(200 * 100, 255), 200, 100}),
              IsEmpty());
  EXPECT_THAT(find_qr_codes(GrayImage{}), IsEmpty());
  // Extra bytes beyond width x height are ignored; too few make no image.
  GrayImage padded = hello;
  padded.pixels.resize(padded.pixels.size() + 77, 0);
  EXPECT_THAT(find_qr_codes(padded), ElementsAre("tavrin:hello"));
  GrayImage short_by_one = hello;
  short_by_one.pixels.pop_back();
  EXPECT_THAT(find_qr_codes(short_by_one), IsEmpty());
}

TEST(QrDecode, FileErrors) {
  test::TempDir dir;
  test::write_bytes(dir / "garbage.png", "\x89PNG\r\n\x1A\nnot really");
  test::write_bytes(dir / "text.txt", "hello");
  // A good image under a name without an image extension fails all the same.
  test::write_bytes(dir / "hello.dat", fixture_text("hello.png"));
  test::write_bytes(dir / "hello", fixture_text("hello.png"));
  for (const std::string& path :
       {(dir / "missing.png").string(), (dir / "garbage.png").string(), (dir / "text.txt").string(),
        dir.path().string(), (dir / "hello.dat").string(), (dir / "hello").string()}) {
    auto texts = decode_qr_image_file(path);
    ASSERT_FALSE(texts.has_value()) << path;
    EXPECT_EQ(texts.error().text(), "open " + path);
    // The reader's or decoder's own reason follows.
    EXPECT_THAT(texts.error().chain_text(), StartsWith("open " + path + ": ")) << path;
  }
  test::write_bytes(dir / "HELLO.PNG", fixture_text("hello.png"));
  ASSERT_TRUE(decode_qr_image_file((dir / "HELLO.PNG").string()).has_value());
  // A file past the cap is refused before it is read, whatever it holds.
  const std::string huge = (dir / "huge.png").string();
  test::write_bytes(huge, fixture_text("hello.png"));
  std::filesystem::resize_file(huge, kMaxImageFileBytes + 1);
  auto refused = decode_qr_image_file(huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain_text(),
            "open " + huge + ": the file is larger than 52428800 bytes");
  // A FIFO is refused, not waited on until some writer comes.
  const std::string fifo = (dir / "camera.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto texts = decode_qr_image_file(fifo);
  ASSERT_FALSE(texts.has_value());
  EXPECT_EQ(texts.error().chain_text(), "open " + fifo + ": not a regular file");
}

TEST(QrDecode, Base64Variants) {
  const std::string png = base64_encode(fixture_text("hello.png"));
  const std::string webp = base64_encode(webp_of(decoded_fixture("hello.png")));
  std::string with_line_break = png;
  with_line_break.insert(40, "\n");
  const struct {
    const char* name;
    std::string input;
    std::optional<Texts> texts;
    std::string error;  // chain text prefix when failing
  } cases[] = {
      {"bare", png, Texts{"tavrin:hello"}, ""},
      {"data URL", "data:image/png;base64," + png, Texts{"tavrin:hello"}, ""},
      {"WebP data URL with a wrong type", "data:image/jpeg;base64," + webp, Texts{"tavrin:hello"},
       ""},
      {"white space around", " \n\t" + png + "\r\n\u00A0", Texts{"tavrin:hello"}, ""},
      {"white space after the comma", "data:image/png;base64,  " + png, Texts{"tavrin:hello"}, ""},
      {"ends in a comma", "data:image/png;base64,", std::nullopt, "decode image: "},
      {"empty", "", std::nullopt, "decode image: "},
      {"missing padding", png.substr(0, png.find('=')), std::nullopt, "bad base64 image: "},
      {"line break inside", with_line_break, std::nullopt,
       "bad base64 image: Invalid symbol 10, offset 40."},
      {"not an image", base64_encode(std::string_view("plain text")), std::nullopt,
       "decode image: "},
  };
  for (const auto& c : cases) {
    auto texts = decode_qr_image(c.input);
    if (c.texts) {
      ASSERT_TRUE(texts.has_value()) << c.name << ": " << texts.error().chain_text();
      EXPECT_EQ(*texts, *c.texts) << c.name;
    } else {
      ASSERT_FALSE(texts.has_value()) << c.name;
      EXPECT_THAT(texts.error().chain_text(), StartsWith(c.error)) << c.name;
    }
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::media
