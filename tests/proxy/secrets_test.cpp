#include "proxy/secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::proxy {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(Secrets, TokenEncodingIsUrlSafeWithoutPadding) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{0xfb}, "-w"},
      {{0xfb, 0xff}, "-_8"},
      {{0xfb, 0xff, 0xbf}, "-_-_"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_token(c.bytes), c.text);
}

TEST(Secrets, RandomTokensAre43DistinctUrlSafeCharacters) {
  auto a = new_random_token();
  auto b = new_random_token();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 43u);
  for (char c : *a)
    EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_')
        << c;
}

TEST(Secrets, GrantIdIsTheHexDigestOfTheTokenText) {
  // SHA-256("abc"), a published test vector.
  EXPECT_EQ(grant_id_for_token("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Secrets, ConstantTimeEqualityComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal(std::string_view("token"), std::string_view("token")));
  EXPECT_TRUE(constant_time_equal(std::string_view(""), std::string_view("")));
  EXPECT_FALSE(constant_time_equal(std::string_view("token"), std::string_view("tokeN")));
  // A prefix, or the same text padded with zero bytes, is not equal.
  EXPECT_FALSE(constant_time_equal(std::string_view("tok"), std::string_view("token")));
  EXPECT_FALSE(constant_time_equal(std::string_view("tok"), std::string_view("tok\0", 4)));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::proxy
