// Strict Base64: what decodes, and which fault is reported when several
// could be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"

namespace {

using tavrin::base64_decode;
using tavrin::base64_encode;

std::string outcome(std::string_view text) {
  auto r = base64_decode(text);
  return r ? "ok " + std::string(r->begin(), r->end()) : r.error().text();
}

TEST(Base64, DecodesCanonicalPaddedText) {
  struct Case {
    const char* text;
    const char* bytes;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"Zg==", "f"}, Case{"Zm8=", "fo"}, Case{"Zm9v", "foo"},
        Case{"Zm9vYmFy", "foobar"}, Case{"Zm9vYg==", "foob"}, Case{"+/+/", "\xfb\xff\xbf"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), std::string("ok ") + c.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryTailLength) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t cut = 0; cut < 4; ++cut) {
    std::vector<std::uint8_t> bytes(all.begin(), all.end() - static_cast<long>(cut));
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, ReportsTheFirstFaultWithItsOffset) {
  struct Case {
    const char* text;
    const char* fault;
  };
  for (const Case& c : {
           Case{"Zg", "Invalid padding"},
           Case{"Zm8", "Invalid padding"},
           Case{"Zg=", "Invalid padding"},
           Case{"Zm9vZg", "Invalid padding"},
           Case{"Zm9vY", "Invalid input length: 5"},
           Case{"Z", "Invalid input length: 1"},
           Case{"Zh==", "Invalid last symbol 104, offset 1."},
           Case{"Zm9=", "Invalid last symbol 57, offset 2."},
           Case{"Z===", "Invalid symbol 61, offset 1."},
           Case{"Zm=v", "Invalid symbol 61, offset 2."},
           Case{"Zm9v====", "Invalid symbol 61, offset 4."},
           Case{"Zg==Zg==", "Invalid symbol 61, offset 2."},
           Case{"Zm9v Zm9v", "Invalid symbol 32, offset 4."},
           Case{"Zm9v\n", "Invalid symbol 10, offset 4."},
           Case{"-_==", "Invalid symbol 45, offset 0."},
           Case{"data:image/jpeg;base64,/9j/", "Invalid symbol 58, offset 4."},
           // A stray symbol ending a text one symbol too long is seen first.
           Case{"!AAA.", "Invalid symbol 46, offset 4."},
           Case{"Zm9v\xc3\xa9", "Invalid symbol 195, offset 4."},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.fault);
  }
}

}  // namespace
