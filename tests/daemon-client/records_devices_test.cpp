// A contact's peer-to-peer devices: the source word in both forms, the
// device AID left out when absent, the array form that may drop only the AID,
// and lists that fail as a whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/devices.hpp"
#include "tests/support/json_roads.hpp"

namespace {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::expect_roads;

constexpr std::string_view kAdvert = R"({"node_id":"n1","source":"advert","seen_at":"t"})";

TEST(LanDeviceRecord, SourceWordAndDeviceAid) {
  const std::string ok = "ok [" + std::string(kAdvert) + "]";
  const std::string capital = R"([{"node_id":"n1","source":"Advert","seen_at":"t"}])";
  const std::string lan = R"([{"node_id":"n1","source":"lan","seen_at":"t"}])";
  const std::string carrying = R"([{"node_id":"n1","source":{"advert":true},"seen_at":"t"}])";
  const std::string twice = R"([{"node_id":"n1","device_aid":null,"device_aid":"E"}])";
  const std::string null_node = R"([{"node_id":null,"source":"bundle","seen_at":"t"}])";
  const std::string unknown =
      "unknown variant `{}`, expected one of `bundle`, `advert`, `handshake`";
  expect_roads<std::vector<LanDevice>>({
      {"[" + std::string(kAdvert) + "]", ok},
      {R"([{"seen_at":"t","x":{"y":[1,{"z":null}]},"source":{"advert":null},"node_id":"n1",)"
       R"("device_aid":null}])",
       ok},
      {R"([{"node_id":"n1","device_aid":"","source":"handshake","seen_at":"t"}])",
       R"(ok [{"node_id":"n1","device_aid":"","source":"handshake","seen_at":"t"}])"},
      {capital, json_roads::with(unknown, "{}", "Advert") + at_end_of(capital, R"("Advert")")},
      {lan, json_roads::with(unknown, "{}", "lan") + at_end_of(lan, R"("lan")")},
      {carrying, "invalid type: boolean `true`, expected unit" + at_end_of(carrying, "true")},
      {twice, "duplicate field `device_aid`" + at_end_of(twice, R"(null,"device_aid")"),
       "missing field `source`"},
      {null_node, "invalid type: null, expected a string" + at_end_of(null_node, "null")},
  });
}

TEST(LanDeviceRecord, ArrayFormMayDropOnlyTheDeviceAid) {
  const std::string one = R"([["n1"]])";
  const std::string two = R"([["n1",null]])";
  const std::string three = R"([["n1",null,"bundle"]])";
  const std::string five = R"([["n1",null,"bundle","t",1]])";
  expect_roads<std::vector<LanDevice>>({
      {R"([["n1",null,"bundle","t"],["n2","E2",{"handshake":null},"u"]])",
       R"(ok [{"node_id":"n1","source":"bundle","seen_at":"t"},)"
       R"({"node_id":"n2","device_aid":"E2","source":"handshake","seen_at":"u"}])"},
      {"[[]]", "invalid length 0, expected struct LanDevice with 4 elements at line 1 column 3"},
      {one, "invalid length 2, expected struct LanDevice with 4 elements" + at_end_of(one, "]")},
      {two, "invalid length 2, expected struct LanDevice with 4 elements" + at_end_of(two, "]")},
      {three,
       "invalid length 3, expected struct LanDevice with 4 elements" + at_end_of(three, "]")},
      {five, "trailing characters" + at_end_of(five, ",1"),
       "invalid length 5, expected fewer elements in array"},
  });
}

TEST(LanDeviceRecord, ListFailsAsAWhole) {
  const std::string second_bad =
      R"([["a",null,"bundle","t"],{"node_id":"b","source":"advert"},["c",null,"advert","t"]])";
  expect_roads<std::vector<LanDevice>>({
      {"[]", "ok []"},
      {second_bad, "missing field `seen_at`" + at_end_of(second_bad, R"("advert"})")},
      {R"([5])", "invalid type: integer `5`, expected struct LanDevice at line 1 column 2"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {R"({"node_id":"n1"})", "invalid type: map, expected a sequence at line 1 column 1"},
  });
}

}  // namespace
