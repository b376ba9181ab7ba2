// Enumeration word tables of the service records and the shared result writers.
#include <gtest/gtest.h>

#include "daemon-client/records/governance.hpp"
#include "daemon-client/records/names.hpp"
#include "daemon-client/records/rooms.hpp"
#include "daemon-client/records/search.hpp"
#include "daemon-client/records/settings.hpp"
#include "daemon-client/records/spaces.hpp"

namespace {

using namespace tavrin;

// Every word reads back to its own value, in declaration order, and an unknown
// word is refused with the full list.
template <class E>
std::string words_in_order(std::size_t n) {
  std::string all;
  for (std::size_t i = 0; i < n; ++i) {
    E e = static_cast<E>(i);
    std::string text = json::write_text(e);
    auto back = json::read_text<E>(text);
    EXPECT_TRUE(back && *back == e) << text;
    all += (i ? " " : "") + text;
  }
  return all;
}

template <class E>
std::string unknown_word_error() {
  return json::read_value<E>(json::Value("nope")).error().text();
}

TEST(RecordWords, DeclarationOrderAndUnknownWords) {
  EXPECT_EQ(
      words_in_order<GlobalSearchKind>(10),
      R"("message" "file" "task" "person" "mail" "calendar" "note" "channel" "place" "link")");
  EXPECT_EQ(words_in_order<SpacePreset>(3), R"("collaborate" "read_only" "data_room")");
  EXPECT_EQ(words_in_order<AgreementKind>(2), R"("sign" "acknowledge")");
  EXPECT_EQ(words_in_order<GuestLinkPurpose>(2), R"("document" "invitation")");
  EXPECT_EQ(words_in_order<MeasurementSystem>(3), R"("metric" "imperial" "us_customary")");
  EXPECT_EQ(
      words_in_order<CapabilityReason>(5),
      R"("server_too_old" "disabled_by_operator" "not_in_tier" "link_cap_reached" "offline")");
  EXPECT_EQ(
      words_in_order<NameVerification>(7),
      R"("verified" "revoked" "unconfirmed" "invalid" "registrar_conflict" "registrar_unknown" "registrar_changed")");
  EXPECT_EQ(words_in_order<AuditTargetType>(6),
            R"("File" "Schema" "Governance" "Member" "Identifier" "Service")");
  words_in_order<AuditEventType>(28);
  EXPECT_EQ(json::write_text(AuditEventType::SchemaRemovedFromGovernance),
            R"("SchemaRemovedFromGovernance")");

  EXPECT_EQ(unknown_word_error<GuestLinkPurpose>(),
            "unknown variant `nope`, expected `document` or `invitation`");
  EXPECT_EQ(unknown_word_error<AgreementKind>(),
            "unknown variant `nope`, expected `sign` or `acknowledge`");
  EXPECT_EQ(unknown_word_error<SpacePreset>(),
            "unknown variant `nope`, expected one of `collaborate`, `read_only`, `data_room`");
}

TEST(RecordWords, ArgumentShapes) {
  struct C {
    const char* input;
    const char* outcome;
  };
  const std::vector<C> cases = {
      {R"("read_only")", R"("read_only")"},
      {R"({"read_only":null})", R"("read_only")"},
      {R"("readonly")",
       "unknown variant `readonly`, expected one of `collaborate`, `read_only`, `data_room`"},
      {R"({"collaborate":true})", "invalid type: boolean `true`, expected unit"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const C& c : cases) {
    auto r = json::read_value<SpacePreset>(*json::parse(c.input));
    EXPECT_EQ(r ? json::write_text(*r) : r.error().text(), c.outcome) << c.input;
  }
}

TEST(CommandResults, SharedWriters) {
  EXPECT_EQ(json::write_text(std::optional<std::string>{}), "null");
  EXPECT_EQ(json::write_text(std::string{}), R"("")");
  EXPECT_EQ(json::write_text(std::vector<std::string>{}), "[]");
  EXPECT_EQ(json::write_text(std::vector<std::string>{"a\"b", "c"}), R"(["a\"b","c"])");
  EXPECT_EQ(
      json::write_text(std::vector<json::Value>{json::Value::object({{"b", 1}, {"a", 2}}), 3}),
      R"([{"a":2,"b":1},3])");
}

TEST(CommandResults, AuditLogList) {
  const char* answer =
      R"([{"id":"1","governance_id":"g","event_type":"ServiceLoggedIn","event_timestamp":"t",)"
      R"("actor_aid":"A","actor_name":"Ann","target_type":"Service","target_id":"s",)"
      R"("target_display":"S","action":"login","details":null,"extra":1},)"
      R"(["2","g","SchemaRemovedFromGovernance","t","A","Ann","Schema","x","X","rm",{"k":1},"why",null,"dev","Dev"]])";
  auto logs = json::read_text<std::vector<AuditLog>>(answer);
  ASSERT_TRUE(logs) << logs.error().text();
  EXPECT_EQ(
      json::write_text(*logs),
      R"([{"id":"1","governance_id":"g","event_type":"ServiceLoggedIn","event_timestamp":"t",)"
      R"("actor_aid":"A","actor_name":"Ann","target_type":"Service","target_id":"s",)"
      R"("target_display":"S","action":"login","details":null,"reason":null,"parent_event_id":null},)"
      R"({"id":"2","governance_id":"g","event_type":"SchemaRemovedFromGovernance","event_timestamp":"t",)"
      R"("actor_aid":"A","actor_name":"Ann","target_type":"Schema","target_id":"x",)"
      R"("target_display":"X","action":"rm","details":{"k":1},"reason":"why","parent_event_id":null,)"
      R"("device_aid":"dev","device_name":"Dev"}])");
  EXPECT_EQ(json::write_text(std::vector<AuditLog>{}), "[]");

  auto missing_details = json::read_value<std::vector<AuditLog>>(
      *json::parse(R"([["1","g","FileAdded","t","A","Ann","File","x","X","add"]])"));
  EXPECT_EQ(missing_details.error().text(),
            "invalid length 10, expected struct AuditLog with 15 elements");
  auto bad_event = json::read_value<AuditLog>(*json::parse(
      R"(["1","g","FileEaten","t","A","Ann","File","x","X","add",null,null,null,null,null])"));
  EXPECT_EQ(bad_event.error().text().substr(0, 40), "unknown variant `FileEaten`, expected on");
}

}  // namespace
