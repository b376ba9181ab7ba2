// Relay usage and tier catalogue: required, optional and defaulted members
// in both forms, the ordered tier map, and null answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "daemon-client/records/usage.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::Case;
using json_roads::expect_roads;

constexpr std::string_view kLimitsRequired =
    R"("delete_on_drain":true,"messages_per_month":1000,"vault_bytes":10,"vault_files":2,)"
    R"("vault_max_file_bytes":5)";

// kLimitsRequired read back: every default and every none written out.
constexpr std::string_view kLimitsOut =
    R"({"retention_days":null,"min_retain_secs":null,"delete_on_drain":true,)"
    R"("messages_per_month":1000,"box_bytes":0,"box_messages":0,"vault_bytes":10,)"
    R"("vault_files":2,"vault_max_file_bytes":5,"vault_transfer_days":0,)"
    R"("box_write_per_min":null,"query_per_min":null,"data_room":null,"data_room_links":0})";

std::string limits(std::string_view more = "") {
  return "{" + std::string(kLimitsRequired) + std::string(more) + "}";
}

TEST(UsageLimitsRecord, ReadsBothForms) {
  const std::string ok = "ok " + std::string(kLimitsOut);
  expect_roads<UsageLimits>({
      {limits(), ok},
      {limits(R"(,"retention_days":null,"data_room":null,"Box_bytes":[1])"), ok},
      {R"({"messages_per_month":1,"vault_files":2,"vault_max_file_bytes":3})",
       "missing field `delete_on_drain` at line 1 column 65"},
      {limits(R"(,"retention_days":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 135"},
      {limits(R"(,"vault_transfer_days":-1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 132"},
      {limits(R"(,"box_bytes":1.5)"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 123"},
      {"[null,null,true,1000,0,0,10,2,5,0,null,7]",
       R"(ok {"retention_days":null,"min_retain_secs":null,"delete_on_drain":true,)"
       R"("messages_per_month":1000,"box_bytes":0,"box_messages":0,"vault_bytes":10,)"
       R"("vault_files":2,"vault_max_file_bytes":5,"vault_transfer_days":0,)"
       R"("box_write_per_min":null,"query_per_min":7,"data_room":null,"data_room_links":0})"},
      {"[null,null,true,1000,0,0,10,2,5]",
       "invalid length 10, expected struct UsageLimits with 14 elements at line 1 column 32"},
      {"[true,1000,0,0,10,2,5]", "invalid type: boolean `true`, expected u32 at line 1 column 5"},
      {"null", "invalid type: null, expected struct UsageLimits at line 1 column 4"},
  });
  auto max = json::read_text<UsageLimits>(limits(R"(,"retention_days":4294967295)"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->retention_days, 4294967295u);
}

TEST(UsageCountersRecord, DefaultedMembersShiftTheLengthError) {
  expect_roads<UsageCounters>({
      {"[1,\"2024-05\"]",
       "invalid length 4, expected struct UsageCounters with 7 elements at line 1 column 13"},
      {"[1,\"2024-05\",0,0,9,3]",
       R"(ok {"messages_received_this_month":1,"period":"2024-05","box_bytes":0,)"
       R"("box_messages":0,"vault_bytes":9,"vault_files":3,"data_room_links_active":0})"},
  });
}

const std::string kCounters =
    R"({"messages_received_this_month":4,"period":"p","vault_bytes":1,"vault_files":1})";
const std::string kCountersOut =
    R"({"messages_received_this_month":4,"period":"p","box_bytes":0,"box_messages":0,)"
    R"("vault_bytes":1,"vault_files":1,"data_room_links_active":0})";

TEST(UsageResponseRecord, OptionalTextsAndNestedRecords) {
  expect_roads<UsageResponse>({
      {R"({"aid":"E1","tier":"free","limits":)" + limits() + R"(,"usage":)" + kCounters + "}",
       R"(ok {"aid":"E1","tier":"free","expires_at":null,"limits":)" + std::string(kLimitsOut) +
           R"(,"usage":)" + kCountersOut + R"(,"upgrade_url":null})"},
      {R"({"aid":"E1","tier":"free","limits":)" + limits() + "}",
       "missing field `usage` at line 1 column 144"},
      {R"({"aid":"E1","tier":"free","limits":null,"usage":)" + kCounters + "}",
       "invalid type: null, expected struct UsageLimits at line 1 column 39"},
  });
  // A null answer is no failure: the page receives null.
  for (std::string_view body : {"null", "  null"}) {
    auto none = json::read_text<std::optional<UsageResponse>>(body);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_EQ(to_page_text(*none), "null");
  }
  auto none = json::read_value<std::optional<TierCatalogue>>(json::Value());
  ASSERT_TRUE(none);
  EXPECT_EQ(to_page_text(*none), "null");
}

TEST(TierCatalogueRecord, DefinitionsAreAnOrderedMap) {
  const std::string pro = limits(R"(,"query_per_min":60)");
  const std::string pro_out = std::string(kLimitsOut)
                                  .replace(std::string(kLimitsOut).find(R"("query_per_min":null)"),
                                           20, R"("query_per_min":60)");
  expect_roads<TierCatalogue>({
      {R"({"enabled":true,"default_tier":"free","definitions":{"pro":)" + pro + R"(,"free":)" +
           limits() + "}}",
       R"(ok {"enabled":true,"default_tier":"free","upgrade_url":null,"definitions":{"free":)" +
           std::string(kLimitsOut) + R"(,"pro":)" + pro_out + "}}"},
      {R"({"enabled":false,"default_tier":"x","definitions":{"t":)" + limits() + R"(,"t":)" + pro +
           "}}",
       R"(ok {"enabled":false,"default_tier":"x","upgrade_url":null,"definitions":{"t":)" +
           pro_out + "}}",
       // A parsed value cannot hold a key twice; its parser kept the last.
       R"(ok {"enabled":false,"default_tier":"x","upgrade_url":null,"definitions":{"t":)" +
           pro_out + "}}"},
      {R"({"enabled":true,"default_tier":"free","definitions":{}})",
       R"(ok {"enabled":true,"default_tier":"free","upgrade_url":null,"definitions":{}})"},
      {R"({"enabled":true,"default_tier":"free","definitions":[]})",
       "invalid type: sequence, expected a map at line 1 column 53"},
      {R"({"enabled":true,"default_tier":"free","upgrade_url":"u"})",
       "missing field `definitions` at line 1 column 56"},
      {R"({"enabled":true,"default_tier":"free","definitions":{"t":{}}})",
       "missing field `delete_on_drain` at line 1 column 59"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
