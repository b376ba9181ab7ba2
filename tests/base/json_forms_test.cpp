// Record and word forms beyond the plain member table: object-only records,
// alias keys, catch-all words, words carrying a value and flattened members,
// on the text, value and buffered roads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "tests/support/json_roads.hpp"

namespace {

using namespace tavrin;

struct EventView {
  std::string said;
  std::optional<std::string> title;
};

enum class Role { Creator, Admin, Member, Owner, Unknown };
enum class Status { Active, Invited };
enum class Side { Us, Peer };

enum class PlatformKind { Desktop, Phone, Other };
struct Platform {
  PlatformKind kind = PlatformKind::Desktop;
  std::string other;  // what the device calls itself, for Other
};

enum class Verdict { Verified, Revoked };
struct Verified {
  std::string name;
  std::string aid;
  Verdict verification = Verdict::Verified;
  std::optional<std::string> reason;
};
struct Resolved {
  Verified verified;
  std::string source;
  std::vector<json::Value> oobi;
};

struct LinkStatus {
  bool configured = false;
  bool ws_connected = false;
  std::optional<std::string> url;
};

}  // namespace

template <>
inline constexpr auto tavrin::json::words_of<Role> =
    json::in_content(json::words<Role>({{Role::Creator, "creator"},
                                        {Role::Admin, "admin"},
                                        {Role::Member, "member"},
                                        {Role::Owner, "owner"},
                                        {Role::Unknown, "unknown"}},
                                       json::catch_all(Role::Unknown)),
                     json::ContentWords::IndexOrUnitMap);
template <>
inline constexpr auto tavrin::json::words_of<Status> = json::in_content(
    json::words<Status>({{Status::Active, "active"}, {Status::Invited, "invited"}}),
    json::ContentWords::IndexOrUnitMap);
template <>
inline constexpr auto tavrin::json::words_of<Side> = json::in_content(
    json::words<Side>({{Side::Us, "us"}, {Side::Peer, "peer"}}), json::ContentWords::UnitMap);

template <>
inline constexpr auto tavrin::json::words_of<Platform> =
    json::words_with_value(&Platform::kind,
                           {{PlatformKind::Desktop, "desktop"},
                            {PlatformKind::Phone, "phone"},
                            {PlatformKind::Other, "other"}},
                           PlatformKind::Other, &Platform::other);

template <>
inline constexpr auto tavrin::json::words_of<Verdict> =
    json::words<Verdict>({{Verdict::Verified, "verified"}, {Verdict::Revoked, "revoked"}});
template <>
inline constexpr auto tavrin::json::record_of<Verified> = json::record(
    "Verified", json::member("name", &Verified::name), json::member("aid", &Verified::aid),
    json::member("verification", &Verified::verification),
    json::member("reason", &Verified::reason));
template <>
inline constexpr auto tavrin::json::record_of<Resolved> = json::record(
    "Resolved", json::flattened(&Resolved::verified), json::member("source", &Resolved::source),
    json::member("oobi", &Resolved::oobi, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<LinkStatus> =
    json::record("LinkStatus", json::member("configured", &LinkStatus::configured),
                 json::member("ws_connected", &LinkStatus::ws_connected, json::defaulted,
                              json::alias("mqtt_connected")),
                 json::member("url", &LinkStatus::url));

template <>
inline constexpr auto tavrin::json::record_of<EventView> =
    json::record(json::object_only("EventView"), json::member("said", &EventView::said),
                 json::member("title", &EventView::title, json::omit_if_absent));

namespace {

using json_roads::expect_roads;
using json_roads::via_buffered;
using json_roads::via_text;

TEST(JsonForms, ObjectOnlyRecordRefusesTheArrayForm) {
  expect_roads<EventView>({
      {R"({"title":null,"said":"e"})", R"(ok {"said":"e"})"},
      {R"(["e","t"])", "invalid type: sequence, expected struct EventView at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct EventView at line 1 column 1"},
      {"null", "invalid type: null, expected struct EventView at line 1 column 4"},
  });
  EXPECT_EQ(via_buffered<EventView>(R"(["e","t"])"),
            "invalid type: sequence, expected struct EventView");
  EXPECT_EQ(via_text<std::vector<EventView>>(R"([{"said":"a"},[]])"),
            "invalid type: sequence, expected struct EventView at line 1 column 15");
}

// The alias fills the same member; the two keys together are a duplicate
// named after the member's own key, on every road.
TEST(JsonForms, AliasKeyFillsTheSameMember) {
  const std::string both = R"({"configured":true,"ws_connected":true,"mqtt_connected":false})";
  const std::string alias_first =
      R"({"mqtt_connected":true,"configured":true,"ws_connected":true})";
  const std::string connected = R"(ok {"configured":true,"ws_connected":true,"url":null})";
  expect_roads<LinkStatus>({
      {R"({"configured":true,"mqtt_connected":true})", connected},
      {R"({"configured":true,"ws_connected":true})", connected},
      {both, "duplicate field `ws_connected`" + json_roads::at_end_of(both, R"("mqtt_connected")")},
      {alias_first,
       "duplicate field `ws_connected`" + json_roads::at_end_of(alias_first, R"("ws_connected")")},
      {R"({"configured":true,"MQTT_connected":true})",
       R"(ok {"configured":true,"ws_connected":false,"url":null})"},
      {R"({"configured":true,"mqtt_connected":null})",
       "invalid type: null, expected a boolean at line 1 column 40"},
      {"[true,true,null]", connected},
  });
  EXPECT_EQ(via_buffered<LinkStatus>(R"({"ws_connected":true,"mqtt_connected":true})"),
            "duplicate field `ws_connected`");
  EXPECT_EQ(json::to_text(json::to_value(LinkStatus{true, true, {}})),
            R"({"configured":true,"url":null,"ws_connected":true})");
}

// Any word the enumeration lacks reads as its catch-all; the shape of the
// word is still checked. Enumerations without one keep failing.
TEST(JsonForms, CatchAllWord) {
  expect_roads<Role>({
      {R"("owner")", R"(ok "owner")"},
      {R"("unknown")", R"(ok "unknown")"},
      {R"("Owner")", R"(ok "unknown")"},
      {R"({"superuser":null})", R"(ok "unknown")"},
      {R"({"admin":null})", R"(ok "admin")"},
      {R"({"superuser":1})", "invalid type: integer `1`, expected unit at line 1 column 14"},
      {"{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
      {"5", "expected value at line 1 column 1",
       "invalid type: integer `5`, expected string or map"},
  });
  EXPECT_EQ(via_buffered<Role>(R"({"superuser":{}})"), R"(ok "unknown")");
  EXPECT_EQ(via_text<Status>(R"("gone")"),
            "unknown variant `gone`, expected `active` or `invited` at line 1 column 6");
  EXPECT_EQ(json::read_value<Status>(json::Value("owner")).error().text(),
            "unknown variant `owner`, expected `active` or `invited`");
}

// Buffered content (a tagged record's members) may also give a word by its
// index; past the last one it is the catch-all, or an error naming the range.
// Text and parsed values never take a number.
TEST(JsonForms, WordIndexInBufferedContent) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1", R"(ok "invited")"},
      {"0", R"(ok "active")"},
      {"2", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"-1", "invalid type: integer `-1`, expected string or map"},
      {"1.0", "invalid type: floating point `1.0`, expected string or map"},
  };
  for (const auto& [input, outcome] : rows)
    EXPECT_EQ(via_buffered<Status>(input), outcome) << input;
  EXPECT_EQ(via_buffered<Role>("3"), R"(ok "owner")");
  EXPECT_EQ(via_buffered<Role>("9"), R"(ok "unknown")");
  EXPECT_EQ(via_text<Status>("1"), "expected value at line 1 column 1");
  EXPECT_EQ(json::read_value<Status>(json::Value(1)).error().text(),
            "invalid type: integer `1`, expected string or map");
}

// Only words that allow them take an index or an empty map's value from
// buffered content; the others read there as on the other roads.
TEST(JsonForms, LooseWordFormsOnlyWhereTheWordsAllowThem) {
  struct Row {
    std::string input;
    std::string loose;     // Status: index and empty map
    std::string unit_map;  // Side: empty map only
    std::string strict;    // Verdict
  };
  const std::string no_index = "invalid type: integer `1`, expected string or map";
  const std::string no_map = "invalid type: map, expected unit";
  const std::vector<Row> rows = {
      {"1", R"(ok "invited")", no_index, no_index},
      {R"({"invited":{}})", R"(ok "invited")", "unknown variant `invited`, expected `us` or `peer`",
       "unknown variant `invited`, expected `verified` or `revoked`"},
      {R"({"peer":{}})", "unknown variant `peer`, expected `active` or `invited`", R"(ok "peer")",
       "unknown variant `peer`, expected `verified` or `revoked`"},
      {R"({"revoked":{}})", "unknown variant `revoked`, expected `active` or `invited`",
       "unknown variant `revoked`, expected `us` or `peer`", no_map},
      {R"({"revoked":null})", "unknown variant `revoked`, expected `active` or `invited`",
       "unknown variant `revoked`, expected `us` or `peer`", R"(ok "revoked")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(via_buffered<Status>(r.input), r.loose);
    EXPECT_EQ(via_buffered<Side>(r.input), r.unit_map);
    EXPECT_EQ(via_buffered<Verdict>(r.input), r.strict);
  }
  EXPECT_EQ(via_buffered<Side>("0"), "invalid type: integer `0`, expected string or map");
  EXPECT_EQ(via_buffered<Verdict>("3"), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(via_buffered<Platform>("2"), "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(via_buffered<Platform>(R"({"phone":{}})"), no_map);
}

// The carrier word comes as a one-member object holding its value, never
// bare; the other words keep the usual forms.
TEST(JsonForms, WordCarryingAValue) {
  const std::string two = R"({"other":"a","phone":null})";
  expect_roads<Platform>({
      {R"("desktop")", R"(ok "desktop")"},
      {R"({"phone":null})", R"(ok "phone")"},
      {R"({"other":"Fridge \"9\""})", R"(ok {"other":"Fridge \"9\""})"},
      {R"("other")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"({"other":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"other":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"phone":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {two, "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key"},
      {R"("tablet")",
       "unknown variant `tablet`, expected one of `desktop`, `phone`, `other` at line 1 column 8"},
  });
  EXPECT_EQ(via_text<Platform>(R"({"other":"a")"),
            "EOF while parsing an object at line 1 column 12");
  EXPECT_EQ(via_buffered<Platform>(R"({"other":{}})"), "invalid type: map, expected a string");
  EXPECT_EQ(via_buffered<Platform>(R"("other")"),
            "invalid type: unit variant, expected newtype variant");

  Platform fridge{PlatformKind::Other, "Fridge"};
  EXPECT_EQ(json::write_text(std::vector<Platform>{fridge, {}}),
            R"([{"other":"Fridge"},"desktop"])");
  EXPECT_EQ(json::to_value(fridge), json::Value::object({{"other", "Fridge"}}));
  EXPECT_EQ(json::to_value(Platform{}), json::Value("desktop"));
}

// The holder's own members are read as they come; the rest waits for the end
// of the object and is then read as the flattened record, after the holder's
// own members were checked.
TEST(JsonForms, FlattenedMember) {
  const std::string full =
      R"({"oobi":[1],"aid":"a","source":"s","verification":"verified","name":"n"})";
  const std::string no_verdict = R"({"source":"s","name":"n","aid":"a"})";
  const std::string dup_name =
      R"({"name":"n","name":"m","aid":"a","source":"s","verification":"verified"})";
  const std::string text_order = R"({"source":"s","name":5,"aid":6,"verification":"verified"})";
  const std::string dup_oobi = R"({"oobi":[],"oobi":[],"name":"n"})";
  const std::string unit_map =
      R"({"source":"s","name":"n","aid":"a","verification":{"revoked":{}}})";
  const std::string with_index = R"({"source":"s","name":"n","aid":"a","verification":1})";
  expect_roads<Resolved>({
      {full,
       R"(ok {"name":"n","aid":"a","verification":"verified","reason":null,"source":"s","oobi":[1]})"},
      {no_verdict, "missing field `verification`" + json_roads::at_end(no_verdict)},
      {R"({"name":"n"})", "missing field `source` at line 1 column 12"},
      {R"({"name":"n","oobi":null})",
       "invalid type: null, expected a sequence at line 1 column 23"},
      {dup_name, "duplicate field `name`" + json_roads::at_end(dup_name),
       R"(ok {"name":"m","aid":"a","verification":"verified","reason":null,"source":"s","oobi":[]})"},
      {text_order, "invalid type: integer `5`, expected a string" + json_roads::at_end(text_order),
       "invalid type: integer `6`, expected a string"},
      {dup_oobi, "duplicate field `oobi` at line 1 column 17", "missing field `source`"},
      // The flattened members are buffered, and the words still read strictly.
      {unit_map, "invalid type: map, expected unit" + json_roads::at_end(unit_map)},
      {with_index,
       "invalid type: integer `1`, expected string or map" + json_roads::at_end(with_index)},
      {R"(["n","a","verified",null,"s",[]])",
       "invalid type: sequence, expected struct Resolved at line 1 column 1"},
  });
  EXPECT_EQ(via_buffered<Resolved>(dup_name), "duplicate field `name`");
  EXPECT_EQ(via_buffered<Resolved>(R"(["n"])"), "invalid type: sequence, expected struct Resolved");

  auto r = json::read_text<Resolved>(
      R"({"name":"n","aid":"a","verification":"revoked","reason":"why","source":"s","oobi":[1]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(
      json::write_text(*r),
      R"({"name":"n","aid":"a","verification":"revoked","reason":"why","source":"s","oobi":[1]})");
  EXPECT_EQ(
      json::to_text(json::to_value(*r)),
      R"({"aid":"a","name":"n","oobi":[1],"reason":"why","source":"s","verification":"revoked"})");
}

}  // namespace
