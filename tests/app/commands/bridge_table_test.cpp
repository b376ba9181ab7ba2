#include "app/commands/bridge_table.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/commands/app_settings.hpp"
#include "bridge_fixture.hpp"
#include "daemon-client/records/app_settings.hpp"

namespace tavrin::app::bridge_test {

// Answer and body records of the table below: one written in declaration
// order, one the page gets through its own to_page_text, one body whose
// declaration order differs from key order.
struct Thing {
  std::string name;
  std::string id;
};

struct Receipt {
  std::string url;
  std::string token;
};

inline std::string to_page_text(const Receipt& receipt) {
  return json::to_text(json::to_value(receipt));
}

struct LinkRequest {
  std::string title;
  std::optional<std::string> note;
};

}  // namespace tavrin::app::bridge_test

template <>
inline constexpr auto tavrin::json::record_of<tavrin::app::bridge_test::Thing> =
    json::record("Thing", json::member("name", &app::bridge_test::Thing::name),
                 json::member("id", &app::bridge_test::Thing::id));
template <>
inline constexpr auto tavrin::json::record_of<tavrin::app::bridge_test::Receipt> =
    json::record("Receipt", json::member("url", &app::bridge_test::Receipt::url),
                 json::member("token", &app::bridge_test::Receipt::token));
template <>
inline constexpr auto tavrin::json::record_of<tavrin::app::bridge_test::LinkRequest> =
    json::record("LinkRequest", json::member("title", &app::bridge_test::LinkRequest::title),
                 json::member("note", &app::bridge_test::LinkRequest::note));

namespace tavrin::app::bridge_test {
namespace {
namespace TAVRIN_UNITY_ID {

using test::BridgeCase;
using test::failed;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

// Rows under real command names, one or more per field of the grammar.
constexpr auto kRows = bridge_table(
    bridge<Thing>("get_room", "GET", "/rooms/{roomId}"),
    bridge<std::vector<Thing>>("list_rooms", "GET", "/rooms"),
    bridge<json::Value>("room_agreement_status", "GET",
                        "/rooms/{roomId}/agreements/{agreementId}/status"),
    bridge<json::Value>("delete_room", "DELETE", "/rooms/{roomId}", flag("purge")),
    bridge<json::Value>("get_room_log", "GET", "/rooms/{roomId}/log?order=asc",
                        query<std::uint32_t>("limit").optional(), query("before").optional(),
                        query("asAid", "as_aid").nonempty(), query<bool>("verbose").optional()),
    bridge<json::Value>("seal_removed_devices", "POST",
                        "/keri/identifiers/{identifierId}/seal-removed-devices",
                        query<bool>("resendOnly", "resend_only"), empty_body),
    bridge<Thing>("create_room", "POST", "/rooms", member("name"), member("id"),
                  member("description").or_null(), member<std::uint32_t>("limit").optional(),
                  in_order),
    bridge<json::Value>("keeper_unlock", "POST", "/keeper/unlock",
                        member("identifierAlias", "identifier_alias"),
                        member("passphrase").or_null()),
    bridge<json::Value>("keeper_lock", "POST", "/keeper/lock", empty_body),
    bridge<json::Value>("fetch_older_channel_messages", "POST", "/older/{said}",
                        query<bool>("full").or_default("false"), member("senderAlias"),
                        member<std::uint32_t>("limit").or_default("200")),
    bridge<Receipt>("issue_room_link", "POST", "/rooms/{roomId}/links",
                    body_arg<LinkRequest>("request")),
    bridge<json::Value>("task_create", "POST", "/tasks", body_arg("req")),
    bridge<daemon::NoContent>("close_contact_desk", "DELETE", "/contact_desks/{desk}"),
    bridge<void>("delete_contact", "DELETE", "/contacts/{id}"),
    bridge<Thing>("get_space", "GET", "/spaces/{spaceId}", text_failure),
    bridge<json::Value>("add_room_document", "POST", "/rooms/{roomId}/documents", body_arg("doc"),
                        timeout(&Timings::long_request_timeout)),
    bridge<json::Value>("apps_answer_request", "POST", "/apps/requests/{id}",
                        choose("approve", "/approve", "/reject")),
    bridge<json::Value>("vornel_answer_request", "POST", "/vornel/requests/{id}",
                        choose("approve", "/approve", "/reject").body_if_true(),
                        member("aid").or_null()));

void register_test_rows(CommandRegistry& registry) {
  add_bridges(registry, kRows);
}

constexpr std::string_view kNotFound = R"({"code":"not_found","error":"no such room"})";

const std::vector<BridgeCase> kCases = {
    // Placeholders: encoded as one segment each; refused values send nothing.
    {"get_room",
     R"({"roomId":"a/b"})",
     sent("GET", "/rooms/a%2Fb"),
     {200, R"({"id":"a/b","extra":[1],"name":"n"})"},
     page(R"({"name":"n","id":"a/b"})")},
    {"room_agreement_status",
     R"({"roomId":"r 1","agreementId":"\u00e9"})",
     sent("GET", "/rooms/r%201/agreements/%C3%A9/status"),
     {200, R"({"b":1,"a":[]})"},
     page(R"({"a":[],"b":1})")},
    {"get_room",
     R"({"roomId":".."})",
     nothing_sent(),
     {},
     failed(
         "validation_failed",
         R"(invalid path segment "..": a value placed in a service path may not be empty, "." or "..")")},
    {"get_room",
     R"({"roomId":""})",
     nothing_sent(),
     {},
     failed(
         "validation_failed",
         R"(invalid path segment "": a value placed in a service path may not be empty, "." or "..")")},
    {"get_room",
     "{}",
     nothing_sent(),
     {},
     rejected("invalid args `roomId` for command `get_room`: command get_room missing required "
              "key roomId")},
    {"room_agreement_status",
     R"({"roomId":"r"})",
     nothing_sent(),
     {},
     rejected("invalid args `agreementId` for command `room_agreement_status`: command "
              "room_agreement_status missing required key agreementId")},
    {"get_room",
     R"({"roomId":5})",
     nothing_sent(),
     {},
     rejected("invalid args `roomId` for command `get_room`: invalid type: integer `5`, expected "
              "a string")},
    // Answers: failures as the error payload, decoding on each road.
    {"get_room",
     R"({"roomId":"r"})",
     sent("GET", "/rooms/r"),
     {404, std::string(kNotFound)},
     failed("not_found", "no such room")},
    {"get_room",
     R"({"roomId":"r"})",
     sent("GET", "/rooms/r"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected struct Thing",
            "decode empty daemon payload: invalid type: null, expected struct Thing")},
    {"list_rooms", "{}", sent("GET", "/rooms"), {200, "[]"}, page("[]")},
    {"list_rooms",
     "{}",
     sent("GET", "/rooms"),
     {200, R"([{"id":"1","name":"a"},{"id":"2"}])"},
     failed("incompatible_response", "decode WS response payload: missing field `name`",
            "decode daemon payload: missing field `name` at line 1 column 33")},
    // Queries: absent, null and "" by the field's rule, after a fixed query.
    {"delete_room",
     R"({"roomId":"r","purge":true})",
     sent("DELETE", "/rooms/r?purge=true"),
     {200, R"({"b":1,"a":2})"},
     page(R"({"a":2,"b":1})")},
    {"delete_room",
     R"({"roomId":"r","purge":false})",
     sent("DELETE", "/rooms/r"),
     {204, ""},
     page("null")},
    {"delete_room",
     R"({"roomId":"r","purge":"true"})",
     nothing_sent(),
     {},
     rejected("invalid args `purge` for command `delete_room`: invalid type: string \"true\", "
              "expected a boolean")},
    {"get_room_log",
     R"({"roomId":"r"})",
     sent("GET", "/rooms/r/log?order=asc"),
     {200, "[]"},
     page("[]")},
    {"get_room_log",
     R"({"roomId":"r","limit":5,"before":"","asAid":"","verbose":false})",
     sent("GET", "/rooms/r/log?order=asc&limit=5&before=&verbose=false"),
     {200, "1"},
     page("1")},
    {"get_room_log",
     R"({"roomId":"r","limit":null,"before":null,"asAid":"A&b=c"})",
     sent("GET", "/rooms/r/log?order=asc&as_aid=A%26b%3Dc"),
     {200, "1"},
     page("1")},
    {"get_room_log",
     R"({"roomId":"r","limit":-1})",
     nothing_sent(),
     {},
     rejected("invalid args `limit` for command `get_room_log`: invalid value: integer `-1`, "
              "expected u32")},
    {"seal_removed_devices",
     R"({"identifierId":"i","resendOnly":false})",
     sent("POST", "/keri/identifiers/i/seal-removed-devices?resend_only=false", "{}"),
     {200, ""},
     page("null")},
    // Bodies: members in row order over HTTP when asked, else by key.
    {"create_room",
     R"({"name":"n","id":"i"})",
     sent("POST", "/rooms", R"({"description":null,"id":"i","name":"n"})",
          R"({"name":"n","id":"i","description":null})"),
     {201, R"({"id":"i","name":"n"})"},
     page(R"({"name":"n","id":"i"})")},
    {"create_room",
     R"({"name":"n","id":"i","description":"","limit":3})",
     sent("POST", "/rooms", R"({"description":"","id":"i","limit":3,"name":"n"})",
          R"({"name":"n","id":"i","description":"","limit":3})"),
     {201, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected struct Thing",
            "decode empty daemon payload: invalid type: null, expected struct Thing")},
    {"keeper_unlock",
     R"({"identifierAlias":"me"})",
     sent("POST", "/keeper/unlock", R"({"identifier_alias":"me","passphrase":null})"),
     {200, R"({"unlocked":true})"},
     page(R"({"unlocked":true})")},
    {"keeper_unlock",
     R"({"identifierAlias":"me","passphrase":7})",
     nothing_sent(),
     {},
     rejected("invalid args `passphrase` for command `keeper_unlock`: invalid type: integer `7`, "
              "expected a string")},
    {"keeper_lock", "{}", sent("POST", "/keeper/lock", "{}"), {200, "{}"}, page("{}")},
    // Defaults: sent for an absent or null argument, a given one (0 too) wins.
    {"fetch_older_channel_messages",
     R"({"said":"s","senderAlias":"me"})",
     sent("POST", "/older/s?full=false", R"({"limit":200,"senderAlias":"me"})"),
     {200, "[]"},
     page("[]")},
    {"fetch_older_channel_messages",
     R"({"said":"s","full":null,"senderAlias":"me","limit":null})",
     sent("POST", "/older/s?full=false", R"({"limit":200,"senderAlias":"me"})"),
     {200, "[]"},
     page("[]")},
    {"fetch_older_channel_messages",
     R"({"said":"s","full":true,"senderAlias":"me","limit":0})",
     sent("POST", "/older/s?full=true", R"({"limit":0,"senderAlias":"me"})"),
     {200, "[]"},
     page("[]")},
    {"fetch_older_channel_messages",
     R"({"said":"s","senderAlias":"me","limit":"5"})",
     nothing_sent(),
     {},
     rejected("invalid args `limit` for command `fetch_older_channel_messages`: invalid type: "
              "string \"5\", expected u32")},
    {"issue_room_link",
     R"({"roomId":"r","request":{"note":null,"title":"t","x":1}})",
     sent("POST", "/rooms/r/links", R"({"note":null,"title":"t"})", R"({"title":"t","note":null})"),
     {200, R"({"url":"u","token":"k"})"},
     page(R"({"token":"k","url":"u"})")},
    {"issue_room_link",
     R"({"roomId":"r","request":{"note":"x"}})",
     nothing_sent(),
     {},
     rejected("invalid args `request` for command `issue_room_link`: missing field `title`")},
    {"task_create",
     R"({"req":{"z":1,"a":{"d":1,"c":2}}})",
     sent("POST", "/tasks", R"({"a":{"c":2,"d":1},"z":1})"),
     {200, "[1]"},
     page("[1]")},
    // A boolean chooses the path's end; with body_if_true, false sends no body
    // but every argument is still read first.
    {"apps_answer_request",
     R"({"id":"a/b c","approve":true})",
     sent("POST", "/apps/requests/a%2Fb%20c/approve"),
     {200, "{}"},
     page("{}")},
    {"apps_answer_request",
     R"({"id":"r","approve":false})",
     sent("POST", "/apps/requests/r/reject"),
     {200, ""},
     page("null")},
    {"apps_answer_request",
     R"({"id":"r","approve":"yes"})",
     nothing_sent(),
     {},
     rejected(test::arg_error("apps_answer_request", "approve",
                              R"(invalid type: string "yes", expected a boolean)"))},
    {"apps_answer_request",
     R"({"id":"r"})",
     nothing_sent(),
     {},
     rejected(test::missing_arg("apps_answer_request", "approve"))},
    {"vornel_answer_request",
     R"({"id":"r","approve":true})",
     sent("POST", "/vornel/requests/r/approve", R"({"aid":null})"),
     {200, "1"},
     page("1")},
    {"vornel_answer_request",
     R"({"id":"r","approve":false,"aid":"A"})",
     sent("POST", "/vornel/requests/r/reject"),
     {200, "2"},
     page("2")},
    {"vornel_answer_request",
     R"({"id":"r","approve":false,"aid":7})",
     nothing_sent(),
     {},
     rejected(test::arg_error("vornel_answer_request", "aid",
                              "invalid type: integer `7`, expected a string"))},
    // No-value and dropped answers.
    {"close_contact_desk",
     R"({"desk":"d"})",
     sent("DELETE", "/contact_desks/d"),
     {204, ""},
     page("null")},
    {"close_contact_desk",
     R"({"desk":"d"})",
     sent("DELETE", "/contact_desks/d"),
     {200, "{}"},
     failed("incompatible_response", "decode WS response payload: invalid type: map, expected unit",
            "decode daemon payload: invalid type: map, expected unit")},
    {"delete_contact",
     R"({"id":"c"})",
     sent("DELETE", "/contacts/c"),
     {200, "not json"},
     page("null")},
    // The text failure form.
    {"get_space",
     R"({"spaceId":"s"})",
     sent("GET", "/spaces/s"),
     {404, std::string(kNotFound)},
     rejected("no such room")},
    {"get_space",
     R"({"spaceId":"."})",
     nothing_sent(),
     {},
     rejected(
         R"(invalid path segment ".": a value placed in a service path may not be empty, "." or "..")")},
};

BRIDGE_AREA_TEST(Fields, register_test_rows, kCases);

// The real get_app_settings row: the record's page text, failures as text.
AppSettings settings_with_auto_login() {
  AppSettings settings;
  settings.auto_login_known_services = true;
  return settings;
}

const std::vector<BridgeCase> kAppSettingsCases = {
    {"get_app_settings",
     "{}",
     sent("GET", "/app-settings"),
     {200, R"({"auto_login_known_services":true,"unknown_member":1})"},
     page(to_page_text(settings_with_auto_login()))},
    {"get_app_settings",
     "{}",
     sent("GET", "/app-settings"),
     {200, "[true]"},
     page(to_page_text(settings_with_auto_login()))},
    {"get_app_settings",
     "{}",
     sent("GET", "/app-settings"),
     {503, R"({"code":"service_unavailable","error":"starting up"})"},
     rejected("starting up")},
    {"get_app_settings",
     "{}",
     sent("GET", "/app-settings"),
     {200, "{}"},
     rejected("decode WS response payload: missing field `auto_login_known_services`")},
};

class AppSettingsBridgeTest : public test::BridgeAreaTest {
 protected:
  AppSettingsBridgeTest() { register_app_settings_commands(registry_); }
};

TEST_P(AppSettingsBridgeTest, GetAppSettingsIsARowWithTextFailures) {
  std::vector<BridgeCase> cases = kAppSettingsCases;
  if (GetParam() == test::Road::Http)
    cases.back().outcome = rejected(
        "decode daemon payload: missing field `auto_login_known_services` at line 1 column 2");
  run_cases(cases);
}

INSTANTIATE_TEST_SUITE_P(Roads, AppSettingsBridgeTest,
                         ::testing::Values(test::Road::Ws, test::Road::Http), test::road_name);

// A long row keeps waiting where an ordinary one gives up, on both roads.
class LongWaitTest : public test::BridgeAreaTest {
 protected:
  static Timings short_requests() {
    Timings t = test::bridge_timings();
    t.request_timeout = std::chrono::milliseconds(150);
    return t;
  }
  LongWaitTest() : BridgeAreaTest(short_requests()) { register_test_rows(registry_); }
};

TEST_P(LongWaitTest, TimeOutComesFromTheRowsEntryOfTheTimingTable) {
  using namespace std::chrono_literals;
  service_.route("POST", "/rooms/r/documents", {200, R"({"ok":true})", 400ms});
  service_.route("GET", "/rooms/r", {200, R"({"id":"r","name":"n"})", 400ms});
  test::Answer long_one = call("add_room_document", args(R"({"roomId":"r","doc":{"b":1}})"));
  EXPECT_TRUE(long_one.ok) << long_one.json;
  EXPECT_EQ(long_one.json, R"({"ok":true})");
  test::Answer short_one = call("get_room", args(R"({"roomId":"r"})"));
  ASSERT_FALSE(short_one.ok);
  EXPECT_EQ(*short_one.value().find("code"), json::Value("timeout")) << short_one.json;
  EXPECT_EQ(service_.count("GET", "/rooms/r"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Roads, LongWaitTest, ::testing::Values(test::Road::Ws, test::Road::Http),
                         test::road_name);

class StatelessTest : public test::DispatchFixture {
 protected:
  StatelessTest() { register_test_rows(registry_); }
};

TEST_F(StatelessTest, ARowWithoutTheClientNamesTheMissingStateBeforeItsArguments) {
  test::Answer answer = call("get_room");
  EXPECT_EQ(answer.value(), json::Value(Command::missing_state_text("client", "get_room")));
}

// Each bad row alone: registration refuses it with a text naming the fault.
constexpr auto kBadRows = bridge_table(
    bridge<Thing>("get_room", "FETCH", "/rooms"), bridge<Thing>("get_room", "get", "/rooms"),
    bridge<Thing>("get_room", "GET", "/rooms", member("aid")),
    bridge<Thing>("get_room", "DELETE", "/rooms", empty_body),
    bridge<Thing>("get_room", "GET", "/rooms", body_arg("req")),
    bridge<Thing>("get_room", "GET", "rooms/{roomId}"),
    bridge<Thing>("get_room", "GET", "/rooms/{room id}"),
    bridge<Thing>("get_room", "GET", "/rooms/{}"),
    bridge<Thing>("get_room", "GET", "/rooms/{roomId"),
    bridge<Thing>("get_room", "GET", "/rooms/roomId}"),
    bridge<Thing>("get_room", "GET", "/rooms/x{roomId}"),
    bridge<Thing>("get_room", "GET", "/rooms/{roomId}.json"),
    bridge<Thing>("get_room", "GET", "/rooms/{roomId}/{roomId}"),
    bridge<Thing>("get_room", "GET", "/rooms?id={roomId}"),
    bridge<Thing>("get_room", "POST", "/rooms", empty_body, member("aid")),
    bridge<Thing>("get_room", "POST", "/rooms", body_arg("a"), body_arg("b")),
    bridge<Thing>("get_room", "POST", "/rooms", empty_body, in_order),
    bridge<Thing>("get_room", "POST", "/rooms", member("aid"), member("id", "aid")),
    bridge<Thing>("get_room", "GET", "/rooms", query<std::uint32_t>("limit").nonempty()),
    bridge<Thing>("get_room", "GET", "/rooms", query("aid").or_null()),
    bridge<Thing>("get_room", "GET", "/rooms", query("")),
    bridge<Thing>("get_room", "POST", "/rooms", body_arg("req").optional()),
    bridge<Thing>("get_room", "POST", "/rooms", choose("a", "/x", "/y"), choose("b", "/x", "/y")),
    bridge<Thing>("get_room", "POST", "/rooms", choose("a", "x", "/y")),
    bridge<Thing>("get_room", "POST", "/rooms?v=1", choose("a", "/x", "/y")),
    bridge<Thing>("get_room", "POST", "/rooms", choose("a", "/x", "/y").body_if_true()),
    bridge<Thing>("get_room", "POST", "/rooms", choose("a", "/x", "/y").optional()),
    bridge<Thing>("get_room", "POST", "/rooms", member("a").body_if_true()),
    bridge<Thing>("get_room", "POST", "/rooms", member<bool>("force").or_default("no")),
    bridge<Thing>("no_such_command", "GET", "/rooms"), bridge<Thing>("quit_app", "GET", "/rooms"));

TEST(BridgeRegistrationTest, BadRowsAreRefused) {
  const std::vector<std::string> reasons = {
      "bridge row get_room: unknown verb \"FETCH\"",
      "bridge row get_room: unknown verb \"get\"",
      "bridge row get_room: GET sends no body",
      "bridge row get_room: DELETE sends no body",
      "bridge row get_room: GET sends no body",
      "bridge row get_room: the path must begin with \"/\"",
      "bridge row get_room: placeholder \"{room id}\" is not an argument name",
      "bridge row get_room: placeholder \"{}\" is not an argument name",
      "bridge row get_room: a \"{\" without its \"}\"",
      "bridge row get_room: a \"}\" without its \"{\"",
      "bridge row get_room: placeholder {roomId} is not a whole segment",
      "bridge row get_room: placeholder {roomId} is not a whole segment",
      "bridge row get_room: placeholder {roomId} appears twice",
      "bridge row get_room: a placeholder in the fixed query",
      "bridge row get_room: more than one body",
      "bridge row get_room: more than one body",
      "bridge row get_room: in_order without body members",
      "bridge row get_room: body key \"aid\" given twice",
      "bridge row get_room: limit: only a string can be left out when empty",
      "bridge row get_room: aid: a query value cannot be null",
      "bridge row get_room: a field without its argument's name",
      "bridge row get_room: req: a whole body is always read",
      "bridge row get_room: more than one choice",
      "bridge row get_room: a: a chosen part must begin with \"/\"",
      "bridge row get_room: a: a chosen part after the fixed query",
      "bridge row get_room: a: body_if_true without a body",
      "bridge row get_room: a: a choice is always read",
      "bridge row get_room: a: body_if_true belongs to a choice",
      "bridge row get_room: force: the default is not JSON text",
      "no command no_such_command in the table",
      "command quit_app registered with the wrong kind",
  };
  ASSERT_EQ(reasons.size(), kBadRows.rows.size());
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    SCOPED_TRACE(kBadRows.rows[i].path);
    CommandRegistry registry;
    try {
      register_bridge_rows(registry, std::span(&kBadRows.rows[i], 1), kBadRows.fields.data());
      ADD_FAILURE() << "registered";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(e.what(), reasons[i]);
    }
    EXPECT_EQ(registry.handler_count(), 0u);
  }
}

Task<void> unused_handler(Command) {
  co_return;
}

TEST(BridgeRegistrationTest, ACommandIsEitherARowOrAFunctionOnce) {
  CommandRegistry registry;
  add_bridges(registry, kRows);
  EXPECT_EQ(registry.handler_count(), kRows.rows.size());
  EXPECT_THROW(registry.add_task("get_room", unused_handler), std::logic_error);
  EXPECT_THROW(add_bridges(registry, kRows), std::logic_error);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app::bridge_test
