// The JSON form of the block list: exact writing and the reading rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pdf/privacy_block.hpp"

namespace tavrin::pdf {
namespace {

std::string read_error(std::string_view text) {
  auto r = read_privacy_blocks_json(text);
  return r ? std::string("<ok>") : r.error().text();
}

TEST(PrivacyBlockJson, WritesCompactObjectsInDeclarationOrder) {
  std::vector<PrivacyBlockPayload> blocks{
      {"a", 0, 10, 0.5f, 12, 7.25f},
      {"q\"\\\n\x01\x1f\t\b\f\r é", 18446744073709551615ull, 0.1f, -3, 1e30f, 100.125f},
  };
  EXPECT_EQ(write_privacy_blocks_json(blocks),
            R"([{"block_id":"a","page_index":0,"x":10.0,"y":0.5,"width":12.0,"height":7.25},)"
            R"({"block_id":"q\"\\\n\u0001\u001f\t\b\f\r é","page_index":18446744073709551615,)"
            R"("x":0.1,"y":-3.0,"width":1e30,"height":100.125}])");
  EXPECT_EQ(write_privacy_blocks_json({}), "[]");
}

TEST(PrivacyBlockJson, NonFiniteCoordinatesAreWrittenAsNull) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<PrivacyBlockPayload> blocks{{"a", 1, inf, -inf, NAN, 1}};
  std::string text = write_privacy_blocks_json(blocks);
  EXPECT_EQ(text,
            R"([{"block_id":"a","page_index":1,"x":null,"y":null,"width":null,"height":1.0}])");
  // ... and such a stored list no longer reads.
  EXPECT_NE(read_error(text).find("invalid type: null"), std::string::npos) << read_error(text);
}

TEST(PrivacyBlockJson, ReadsObjectAndArrayFormsAlike) {
  auto from_object = read_privacy_blocks_json(
      R"( [{"height":40,"label":{"deep":[1,2]},"width":30,"y":20,"x":10,"page_index":0,"block_id":"s"}] )"
      "\n  ");
  auto from_array = read_privacy_blocks_json(R"([["s",0,10,20,30,40]])");
  ASSERT_TRUE(from_object.has_value()) << from_object.error().text();
  ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
  EXPECT_EQ(*from_object, *from_array);
  EXPECT_EQ(*from_array, (std::vector<PrivacyBlockPayload>{{"s", 0, 10, 20, 30, 40}}));
  // Unknown keys are not written back.
  EXPECT_EQ(write_privacy_blocks_json(*from_object),
            R"([{"block_id":"s","page_index":0,"x":10.0,"y":20.0,"width":30.0,"height":40.0}])");
}

TEST(PrivacyBlockJson, CoordinatesRoundToSinglePrecision) {
  auto r = read_privacy_blocks_json(R"([["s",0,0.1,1e39,-1e39,16777217]])");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ((*r)[0].x, 0.1f);
  EXPECT_TRUE(std::isinf((*r)[0].y) && (*r)[0].y > 0);
  EXPECT_TRUE(std::isinf((*r)[0].width) && (*r)[0].width < 0);
  EXPECT_EQ((*r)[0].height, 16777216.0f);
}

TEST(PrivacyBlockJson, RejectsMalformedListsWithTheReadersTexts) {
  struct Case {
    const char* text;
    const char* expected;  // part of the error text
  };
  const Case cases[] = {
      {R"([["s",0,10,20,30]])",
       "invalid length 5, expected struct PrivacyBlockPayload with 6 elements"},
      {R"([["s",0,10,20,30,40,50]])", "trailing characters"},
      {R"({})", "expected a sequence"},
      {R"([5])", "expected struct PrivacyBlockPayload"},
      {R"([{"block_id":"s","page_index":0,"x":1,"width":1,"height":1}])", "missing field `y`"},
      {R"([{"block_id":"s","page_index":0,"y":1,"width":1}])", "missing field `x`"},
      {R"([{"block_id":"s","block_id":"t","page_index":0,"x":1,"y":1,"width":1,"height":1}])",
       "duplicate field `block_id`"},
      {R"([["s",2.0,1,1,1,1]])", "invalid type: floating point `2.0`"},
      {R"([["s",1e2,1,1,1,1]])", "invalid type"},
      {R"([["s",-1,1,1,1,1]])", "invalid value: integer `-1`"},
      {R"([["s","0",1,1,1,1]])", "invalid type: string \"0\""},
      {R"([[5,0,1,1,1,1]])", "invalid type: integer `5`"},
      {R"([["s",0,null,1,1,1]])", "invalid type: null"},
      {R"([["s",0,1,true,1,1]])", "invalid type: boolean `true`"},
      {R"([["s",0,1,1,[],1]])", "invalid type"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[]\n x", "trailing characters at line 2 column 2"},
  };
  for (const Case& c : cases)
    EXPECT_NE(read_error(c.text).find(c.expected), std::string::npos)
        << c.text << " -> " << read_error(c.text);
}

TEST(PrivacyBlockJson, BlockIdSurvivesWriteAndRead) {
  std::vector<PrivacyBlockPayload> blocks{{"say \"hi\"\nżółw\x7f", 3, 1, 2, 3, 4},
                                          {"", 0, 0, 0, 0, 0}};
  auto back = read_privacy_blocks_json(write_privacy_blocks_json(blocks));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, blocks);
}

TEST(PrivacyBlockJson, ReadsFromAParsedValue) {
  auto value =
      json::parse(R"([{"block_id":"v","page_index":7,"x":1.5,"y":2,"width":3,"height":4}])");
  ASSERT_TRUE(value.has_value());
  auto r = read_privacy_blocks_value(*value);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (std::vector<PrivacyBlockPayload>{{"v", 7, 1.5f, 2, 3, 4}}));
  auto bad = json::parse(R"([["v",7,1,2,3]])");
  ASSERT_TRUE(bad.has_value());
  auto err = read_privacy_blocks_value(*bad);
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().text().find("struct PrivacyBlockPayload with 6 elements"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrin::pdf
