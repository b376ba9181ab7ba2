// Page images of a page-image PDF: Base64 after trimming Unicode white
// space, and the error of the first bad page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error_chain.hpp"
#include "media/page_helpers.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using namespace tavrin::media;

RasterPage page(std::string b64) {
  return RasterPage{std::move(b64), 640, 480, 595.5f, 842.25f};
}

std::string bytes_of(const PageImage& p) {
  return std::string(p.jpeg.begin(), p.jpeg.end());
}

TEST(PageImages, TrimsUnicodeWhiteSpaceAndKeepsSizes) {
  struct Case {
    const char* b64;
    const char* bytes;
  };
  for (const Case& c : {
           Case{"Zm9v", "foo"},
           Case{"Zm9v\n", "foo"},
           Case{"  \t\r\nZm8=\x0b\x0c", "fo"},
           Case{"\xc2\xa0\xe3\x80\x80Zg==\xe2\x80\xa8\xc2\x85", "f"},
           Case{"", ""},
           Case{" \n\xe2\x80\x83 ", ""},
       }) {
    SCOPED_TRACE(c.b64);
    std::vector<RasterPage> pages = {page(c.b64)};
    auto decoded = decode_raster_page_images(pages);
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_EQ(decoded->size(), 1u);
    const PageImage& d = decoded->front();
    EXPECT_EQ(bytes_of(d), c.bytes);
    EXPECT_EQ(d.width_px, 640u);
    EXPECT_EQ(d.height_px, 480u);
    EXPECT_EQ(d.width_pt, 595.5f);
    EXPECT_EQ(d.height_pt, 842.25f);
  }
}

TEST(PageImages, FirstBadPageNamesItsNumberAndFault) {
  struct Case {
    std::vector<const char*> pages;
    const char* message;
  };
  for (const Case& c : {
           Case{{"data:image/jpeg;base64,/9j/"},
                "page 1 is not base64: Invalid symbol 58, offset 4."},
           Case{{"Zm9vYg"}, "page 1 is not base64: Invalid padding"},
           // Offsets count in the trimmed text; inner white space is refused.
           Case{{"\n  Zm9v.Zm9"}, "page 1 is not base64: Invalid symbol 46, offset 4."},
           Case{{"Zm9v Zm9v"}, "page 1 is not base64: Invalid symbol 32, offset 4."},
           Case{{"Zm9v", "Zh==", "!"}, "page 2 is not base64: Invalid last symbol 104, offset 1."},
           Case{{"Zm9v", "Zm9v", "Zm9vY"}, "page 3 is not base64: Invalid input length: 5"},
           Case{{"\xe2\x80\x8bZm9v"}, "page 1 is not base64: Invalid symbol 226, offset 0."},
       }) {
    std::vector<RasterPage> pages;
    for (const char* b64 : c.pages) pages.push_back(page(b64));
    auto decoded = decode_raster_page_images(pages);
    ASSERT_FALSE(decoded) << c.message;
    EXPECT_EQ(decoded.error().message, c.message);
    EXPECT_EQ(decoded.error().code, error_code_for_text(c.message));
    EXPECT_EQ(decoded.error().trace_id.size(), 36u);
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
