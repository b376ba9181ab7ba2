#include "daemon-client/service_path.hpp"

#include <gtest/gtest.h>

#include "base/error_chain.hpp"
#include "base/log/log.hpp"

namespace tavrin::daemon {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(PercentEncode, KeepsUnreservedAndEncodesEverythingElse) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"50%", "50%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+=?&:@#", "%2B%3D%3F%26%3A%40%23"},
      {"", ""},
      {std::string_view("\x00\xff", 2), "%00%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode_path_segment(c.in), c.out) << c.in;
}

TEST(ServicePath, BuildersEncodeValuesAndKeepFixedParts) {
  EXPECT_EQ(service_path_with_segment("ab12").value(), "/file-context/ab12");
  EXPECT_EQ(service_path_with_two_segments("sales/eu", "v 1").value(),
            "/contact_desks/sales%2Feu/conversations/v%201");
  EXPECT_EQ(service_path_with_three_segments("r1", "a/b", "/sign").value(),
            "/rooms/r1/agreements/a%2Fb/sign");
  EXPECT_EQ(service_path_with_three_segments("r1", "a1", "").value(), "/rooms/r1/agreements/a1");
  EXPECT_EQ(service_path("/rooms", std::string("x?y")).value(), "/rooms/x%3Fy");
  EXPECT_EQ(service_path("/rooms", "r", "/agreements", "a", "/document").value(),
            "/rooms/r/agreements/a/document");
  // Dots inside a longer value are harmless and stay readable.
  EXPECT_EQ(service_path("/names", "..a.").value(), "/names/..a.");
}

TEST(ServicePath, RefusesSegmentsThatWouldNameAnotherResource) {
  log::TestSink sink;
  const std::string_view refused[] = {"", ".", ".."};
  for (std::string_view value : refused) {
    sink.clear();
    for (auto result :
         {service_path_with_segment(value), service_path_with_two_segments("desk", value),
          service_path_with_two_segments(value, "visitor"),
          service_path_with_three_segments(value, "a", "/sign"),
          service_path("/rooms", "r", "/agreements", value)}) {
      ASSERT_FALSE(result) << "value \"" << value << "\"";
      TavrinError error = tavrin_error_from_foreign(result.error());
      EXPECT_EQ(error.code, "validation_failed");
      EXPECT_NE(error.message.find('"' + std::string(value) + '"'), std::string::npos);
    }
    // Built (and logged) once per refusal, not again by the conversion.
    EXPECT_EQ(sink.events_for("tavrin_desktop_base::error").size(), 5u);
  }
}

TEST(QueryBuilders, LeaveOutAbsentValuesAndEncodeTheRest) {
  EXPECT_EQ(as_aid_query_suffix(std::nullopt), "");
  EXPECT_EQ(as_aid_query_suffix(""), "");
  EXPECT_EQ(as_aid_query_suffix("E a/b"), "?as_aid=E%20a%2Fb");

  EXPECT_EQ(room_capability_path(std::nullopt, false), "/rooms/capability");
  EXPECT_EQ(room_capability_path("", false), "/rooms/capability");
  EXPECT_EQ(room_capability_path(std::nullopt, true), "/rooms/capability?force=true");
  EXPECT_EQ(room_capability_path("E&1", true), "/rooms/capability?aid=E%261&force=true");
  EXPECT_EQ(room_capability_path("E1", false), "/rooms/capability?aid=E1");

  // Empty query values are sent; only absent ones are left out.
  std::optional<std::string_view> server;
  EXPECT_EQ(query_suffix({{"identifier_alias", "me"}, {"name", ""}, {"server_url", server}}),
            "?identifier_alias=me&name=");
  server = "https://x.example/a";
  EXPECT_EQ(query_suffix({{"name", "n"}, {"server_url", server}}),
            "?name=n&server_url=https%3A%2F%2Fx.example%2Fa");
  EXPECT_EQ(query_suffix({}), "");
}

TEST(QueryBuilders, QueryFromJsonTakesScalarsInKeyOrder) {
  EXPECT_EQ(query_string_from_json(json::Value()), "");
  EXPECT_EQ(query_string_from_json(json::Value::array({1, 2})), "");
  EXPECT_EQ(query_string_from_json(json::Value::object()), "");
  EXPECT_EQ(query_string_from_json(json::Value::object({{"tags", json::Value::array({"a"})},
                                                        {"note", nullptr},
                                                        {"status", "open"},
                                                        {"limit", 10},
                                                        {"done", false}})),
            "?done=false&limit=10&status=open");
  EXPECT_EQ(query_string_from_json(json::Value::object(
                {{"a key", "x/y"}, {"neg", -3}, {"ratio", 0.5}, {"obj", json::Value::object()}})),
            "?a%20key=x%2Fy&neg=-3&ratio=0.5");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::daemon
