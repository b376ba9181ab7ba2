// The relay messaging rows through the real dispatcher against the fake
// service, over the WebSocket and over HTTP: bodies with every key (absent
// options as null) in key order, encoded path segments, typed answers
// written by their records and untyped ones re-sorted by key; the access
// list read over HTTP alone.
#include "app/commands/messaging.hpp"

#include "app/commands/channel_activity.hpp"
#include "app/commands/command_table.hpp"
#include "app/commands/contact_desks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::arg_error;
using test::BridgeCase;
using test::failed;
using test::missing_arg;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

const std::string kChat =
    R"({"id":"m1","conversation_id":"c1","sender_aid":"S","recipient_aid":"R","content":"hi",)"
    R"("timestamp":"t","direction":"Outgoing","status":"Sent","routing":{"x":1}})";
const std::string kChatPage =
    R"({"id":"m1","conversation_id":"c1","sender_aid":"S","recipient_aid":"R","content":"hi",)"
    R"("timestamp":"t","direction":"Outgoing","status":"Sent","encrypted":false})";

const std::string kEmptySegment =
    R"(invalid path segment "": a value placed in a service path may not be empty, "." or "..")";

const std::vector<BridgeCase> kRelayCases = {
    // Registration: the token goes as null when not given, "" as "".
    {"messaging_register",
     R"({"identifierAlias":"me"})",
     sent("POST", "/messaging/register", R"({"identifier_alias":"me","invite_token":null})"),
     {200, R"({"z":1,"a":{"y":2,"b":3}})"},
     page(R"({"a":{"b":3,"y":2},"z":1})")},
    {"messaging_register",
     R"({"inviteToken":null,"identifierAlias":"me"})",
     sent("POST", "/messaging/register", R"({"identifier_alias":"me","invite_token":null})"),
     {200, ""},
     page("null")},
    {"messaging_register",
     R"({"identifierAlias":"me","inviteToken":""})",
     sent("POST", "/messaging/register", R"({"identifier_alias":"me","invite_token":""})"),
     {200, "[2,1]"},
     page("[2,1]")},
    {"messaging_register",
     R"({"inviteToken":"T"})",
     nothing_sent(),
     {},
     rejected(missing_arg("messaging_register", "identifierAlias"))},
    {"messaging_register",
     R"({"identifierAlias":"me","inviteToken":7})",
     nothing_sent(),
     {},
     rejected(arg_error("messaging_register", "inviteToken",
                        "invalid type: integer `7`, expected a string"))},
    // Sending: keys sorted whatever the page's order; the record drops what
    // it does not declare.
    {"messaging_send",
     R"({"content":"","recipientAid":"R","senderAlias":"me"})",
     sent("POST", "/messaging/send", R"({"content":"","recipient_aid":"R","sender_alias":"me"})"),
     {200, kChat},
     page(kChatPage)},
    {"messaging_send",
     R"({"senderAlias":"me","recipientAid":"R","content":"hi"})",
     sent("POST", "/messaging/send", R"({"content":"hi","recipient_aid":"R","sender_alias":"me"})"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected struct ChatMessage",
            "decode empty daemon payload: invalid type: null, expected struct ChatMessage")},
    {"messaging_send",
     R"({"recipientAid":"R","content":"hi"})",
     nothing_sent(),
     {},
     rejected(missing_arg("messaging_send", "senderAlias"))},
    {"messaging_send",
     R"({"senderAlias":"me","recipientAid":"R","content":"hi"})",
     sent("POST", "/messaging/send", R"({"content":"hi","recipient_aid":"R","sender_alias":"me"})"),
     {404, R"({"code":"not_found","error":"no such alias"})"},
     failed("not_found", "no such alias")},
    // Sync, for all or for one AID.
    {"messaging_sync",
     R"({"senderAlias":"me"})",
     sent("POST", "/messaging/sync", R"({"aid":null,"sender_alias":"me"})"),
     {200, R"({"synced":2})"},
     page(R"({"synced":2})")},
    {"messaging_sync",
     R"({"aid":"E","senderAlias":"me"})",
     sent("POST", "/messaging/sync", R"({"aid":"E","sender_alias":"me"})"),
     {200, ""},
     page("null")},
    {"messaging_sync",
     R"({"aid":"E"})",
     nothing_sent(),
     {},
     rejected(missing_arg("messaging_sync", "senderAlias"))},
};
BRIDGE_AREA_TEST(Relay, register_messaging_commands, kRelayCases);

const std::vector<BridgeCase> kConversationCases = {
    // Summaries: optional members left out, the service's order kept.
    {"list_conversations",
     "{}",
     sent("GET", "/messaging/conversations"),
     {200, R"([{"unread_count":2,"remote_aid":"R","remote_name":null},)"
           R"({"remote_aid":"Q","remote_name":"Ann","last_message":)" +
               kChat + R"(,"unread_count":0,"pinned":true}])"},
     page(R"([{"remote_aid":"R","unread_count":2},{"remote_aid":"Q","remote_name":"Ann",)"
          R"("last_message":)" +
          kChatPage + R"(,"unread_count":0}])")},
    {"list_conversations", "{}", sent("GET", "/messaging/conversations"), {200, "[]"}, page("[]")},
    {"list_conversations",
     "{}",
     sent("GET", "/messaging/conversations"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected a sequence",
            "decode empty daemon payload: invalid type: null, expected a sequence")},
    // One partner's messages: the limit only when given, 0 included.
    {"get_conversation",
     R"({"aid":"a/b?c"})",
     sent("GET", "/messaging/conversations/a%2Fb%3Fc"),
     {200, "[" + kChat + "," + kChat + "]"},
     page("[" + kChatPage + "," + kChatPage + "]")},
    {"get_conversation",
     R"({"aid":"E-1_x","limit":null})",
     sent("GET", "/messaging/conversations/E-1_x"),
     {200, "[]"},
     page("[]")},
    {"get_conversation",
     R"({"limit":0,"aid":"E"})",
     sent("GET", "/messaging/conversations/E?limit=0"),
     {200, "[]"},
     page("[]")},
    {"get_conversation",
     R"({"aid":"E","limit":50})",
     sent("GET", "/messaging/conversations/E?limit=50"),
     {200, R"([{"id":"m1"}])"},
     failed("incompatible_response", "decode WS response payload: missing field `conversation_id`",
            "decode daemon payload: missing field `conversation_id` at line 1 column 12")},
    {"get_conversation",
     R"({"aid":"E","limit":-1})",
     nothing_sent(),
     {},
     rejected(arg_error("get_conversation", "limit", "invalid value: integer `-1`, expected u64"))},
    {"get_conversation",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("get_conversation", "aid"))},
    {"get_conversation",
     R"({"aid":""})",
     nothing_sent(),
     {},
     failed("validation_failed", kEmptySegment)},
};
BRIDGE_AREA_TEST(Conversations, register_messaging_commands, kConversationCases);

const std::string kStatusMinimal =
    R"({"configured":true,"registered":false,"session_valid":false,"outbox_count":0})";

const std::vector<BridgeCase> kStatusCases = {
    // The status: every key written, url and expiries as null; the older
    // "mqtt_connected" read as ws_connected.
    {"messaging_status",
     "{}",
     sent("GET", "/messaging/status"),
     {200, kStatusMinimal},
     page(R"({"configured":true,"registered":false,"session_valid":false,"outbox_count":0,)"
          R"("ws_connected":false,"url":null,"sessions":[]})")},
    {"messaging_status",
     "{}",
     sent("GET", "/messaging/status"),
     {200, R"({"sessions":[{"aid":"B","registered":true,"has_token":true,"x":[1]},)"
           R"({"aid":"A","registered":false,"has_token":false,"token_expires_at":"t"}],)"
           R"("url":"https://relay","mqtt_connected":true,"outbox_count":7,"session_valid":true,)"
           R"("registered":true,"configured":true,"extra":{"k":"v"}})"},
     page(R"({"configured":true,"registered":true,"session_valid":true,"outbox_count":7,)"
          R"("ws_connected":true,"url":"https://relay","sessions":[{"aid":"B","registered":true,)"
          R"("has_token":true,"token_expires_at":null},{"aid":"A","registered":false,)"
          R"("has_token":false,"token_expires_at":"t"}]})")},
    {"messaging_status",
     "{}",
     sent("GET", "/messaging/status"),
     {200, R"({"configured":true,"registered":true,"session_valid":true,"outbox_count":1,)"
           R"("ws_connected":true,"mqtt_connected":false})"},
     failed("incompatible_response", "decode WS response payload: duplicate field `ws_connected`",
            "decode daemon payload: duplicate field `ws_connected` at line 1 column 111")},
    {"messaging_status",
     "{}",
     sent("GET", "/messaging/status"),
     {200, R"({"outbox_count":1})"},
     failed("incompatible_response", "decode WS response payload: missing field `configured`",
            "decode daemon payload: missing field `configured` at line 1 column 18")},
    {"messaging_status",
     "{}",
     sent("GET", "/messaging/status"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected struct MessagingStatus",
            "decode empty daemon payload: invalid type: null, expected struct MessagingStatus")},
    // Read marks and typing: the list as given, repeats and all.
    {"messaging_mark_read",
     R"({"messageIds":["m2","m1","m2"]})",
     sent("POST", "/messaging/read", R"({"message_ids":["m2","m1","m2"]})"),
     {200, R"({"marked":3})"},
     page(R"({"marked":3})")},
    {"messaging_mark_read",
     R"({"messageIds":[]})",
     sent("POST", "/messaging/read", R"({"message_ids":[]})"),
     {200, ""},
     page("null")},
    {"messaging_mark_read",
     R"({"messageIds":["m1",2]})",
     nothing_sent(),
     {},
     rejected(arg_error("messaging_mark_read", "messageIds",
                        "invalid type: integer `2`, expected a string"))},
    {"messaging_mark_read",
     R"({"messageIds":null})",
     nothing_sent(),
     {},
     rejected(arg_error("messaging_mark_read", "messageIds",
                        "invalid type: null, expected a sequence"))},
    {"messaging_typing",
     R"({"recipientAid":"R"})",
     sent("POST", "/messaging/typing", R"({"recipient_aid":"R"})"),
     {200, "true"},
     page("true")},
    {"messaging_typing",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("messaging_typing", "recipientAid"))},
    // The WebSocket and end-to-end reports pass on whatever their shape.
    {"messaging_ws_status",
     "{}",
     sent("GET", "/messaging/ws/events"),
     {200, R"({"up":true,"b":[{"y":1,"x":2}]})"},
     page(R"({"b":[{"x":2,"y":1}],"up":true})")},
    {"messaging_e2e_status",
     "{}",
     sent("GET", "/messaging/e2e/status"),
     {200, R"("ready")"},
     page(R"("ready")")},
    {"messaging_e2e_reset_session",
     R"({"aid":"E/1"})",
     sent("POST", "/messaging/e2e/reset-session/E%2F1"),
     {200, ""},
     page("null")},
    {"messaging_e2e_reset_session",
     R"({"aid":5})",
     nothing_sent(),
     {},
     rejected(arg_error("messaging_e2e_reset_session", "aid",
                        "invalid type: integer `5`, expected a string"))},
};
BRIDGE_AREA_TEST(MessagingStatus, register_messaging_commands, kStatusCases);

const std::vector<BridgeCase> kSetupCases = {
    {"messaging_update_config",
     "{}",
     sent("PUT", "/messaging/config", R"({"url":null})"),
     {200, R"({"url":null})"},
     page(R"({"url":null})")},
    {"messaging_update_config",
     R"({"url":""})",
     sent("PUT", "/messaging/config", R"({"url":""})"),
     {200, ""},
     page("null")},
    {"messaging_update_config",
     R"({"url":false})",
     nothing_sent(),
     {},
     rejected(arg_error("messaging_update_config", "url",
                        "invalid type: boolean `false`, expected a string"))},
    // An identity's servers: the alias one segment.
    {"messaging_servers_get",
     R"({"alias":"my alias/2"})",
     sent("GET", "/messaging/identities/my%20alias%2F2/servers"),
     {200, R"({"standby":null,"primary":"p"})"},
     page(R"({"primary":"p","standby":null})")},
    {"messaging_servers_get",
     R"({"alias":""})",
     nothing_sent(),
     {},
     failed("validation_failed", kEmptySegment)},
    {"messaging_servers_set",
     R"({"alias":"me","primary":"p1"})",
     sent("PUT", "/messaging/identities/me/servers", R"({"primary":"p1","standby":null})"),
     {200, "{}"},
     page("{}")},
    {"messaging_servers_set",
     R"({"standby":"s","primary":"","alias":"me"})",
     sent("PUT", "/messaging/identities/me/servers", R"({"primary":"","standby":"s"})"),
     {200, ""},
     page("null")},
    {"messaging_servers_set",
     R"({"alias":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("messaging_servers_set", "primary"))},
    // "which" goes under "use".
    {"messaging_servers_use",
     R"({"alias":"me","which":"standby"})",
     sent("POST", "/messaging/identities/me/servers/active", R"({"use":"standby"})"),
     {200, R"({"active":"standby"})"},
     page(R"({"active":"standby"})")},
    {"messaging_servers_use",
     R"({"alias":"me","use":"standby"})",
     nothing_sent(),
     {},
     rejected(missing_arg("messaging_servers_use", "which"))},
    // Sign-in and sign-out.
    {"messaging_authenticate",
     R"({"identifierAlias":"me"})",
     sent("POST", "/messaging/authenticate", R"({"identifier_alias":"me"})"),
     {200, R"({"ok":true})"},
     page(R"({"ok":true})")},
    {"messaging_authenticate",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("messaging_authenticate", "identifierAlias"))},
    {"messaging_logout",
     R"({"ignored":1})",
     sent("POST", "/messaging/logout", "{}"),
     {200, ""},
     page("null")},
    {"messaging_logout",
     "{}",
     sent("POST", "/messaging/logout", "{}"),
     {503, R"({"code":"service_unavailable","error":"busy"})"},
     failed("service_unavailable", "busy")},
    // The log: "code" only when a line has one, unknown members dropped.
    {"messaging_logs",
     "{}",
     sent("GET", "/messaging/logs"),
     {200, R"({"other":1,"logs":[{"timestamp":"t1","level":"info","message":"m1","code":null,)"
           R"("z":0},{"code":"E7","message":"m2","level":"warn","timestamp":"t2"}]})"},
     page(R"({"logs":[{"timestamp":"t1","level":"info","message":"m1"},)"
          R"({"timestamp":"t2","level":"warn","message":"m2","code":"E7"}]})")},
    {"messaging_logs",
     "{}",
     sent("GET", "/messaging/logs"),
     {200, R"({"logs":[]})"},
     page(R"({"logs":[]})")},
    {"messaging_logs",
     "{}",
     sent("GET", "/messaging/logs"),
     {200, R"({"lines":[]})"},
     failed("incompatible_response", "decode WS response payload: missing field `logs`",
            "decode daemon payload: missing field `logs` at line 1 column 12")},
    {"messaging_logs",
     "{}",
     sent("GET", "/messaging/logs"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected struct MessagingLogsResponse",
            "decode empty daemon payload: invalid type: null, expected struct "
            "MessagingLogsResponse")},
};
BRIDGE_AREA_TEST(MessagingSetup, register_messaging_commands, kSetupCases);

const std::vector<BridgeCase> kAclWriteCases = {
    {"messaging_set_acl",
     R"({"aids":[],"identifierAlias":"me"})",
     sent("PUT", "/messaging/acl", R"({"aids":[],"identifier_alias":"me"})"),
     {200, ""},
     page("null")},
    {"messaging_set_acl",
     R"({"identifierAlias":"me","aids":["B","A","B"]})",
     sent("PUT", "/messaging/acl", R"({"aids":["B","A","B"],"identifier_alias":"me"})"),
     {200, R"({"n":3,"a":true})"},
     page(R"({"a":true,"n":3})")},
    {"messaging_set_acl",
     R"({"identifierAlias":"me","aids":"A"})",
     nothing_sent(),
     {},
     rejected(arg_error("messaging_set_acl", "aids",
                        "invalid type: string \"A\", expected a sequence"))},
    {"messaging_resync_acl",
     R"({"identifierAlias":"me","extraAids":["E","E"]})",
     sent("POST", "/messaging/acl/resync", R"({"extra_aids":["E","E"],"identifier_alias":"me"})"),
     {200, R"({"entries":2})"},
     page(R"({"entries":2})")},
    {"messaging_resync_acl",
     R"({"identifierAlias":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("messaging_resync_acl", "extraAids"))},
};
BRIDGE_AREA_TEST(AccessListWrites, register_messaging_commands, kAclWriteCases);

// The access list is read over HTTP alone, whichever road is up; its
// entries keep their order, "source" defaults to "" and absent optional
// members stay out.
class AccessListReadTest : public test::BridgeAreaTest {
 protected:
  AccessListReadTest() { register_messaging_commands(registry_); }
};

TEST_P(AccessListReadTest, GoesOverHttpAndWritesEntriesInTableOrder) {
  const struct {
    const char* args;
    const char* path;  // nullptr: nothing sent
    tavrin::test::FakeRoute answer;
    test::Outcome outcome;
  } cases[] = {
      {R"({"identifierAlias":"me-1_x"})",
       "/messaging/acl?identifier_alias=me-1_x",
       {200, R"({"x":1,"entries":[{"source":"contact","label":"L","token":"t1","aid":"A",)"
             R"("contact_id":"c","contact_name":"Ann","y":2},{"token":"t2","aid":null}]})"},
       page(R"({"entries":[{"token":"t1","aid":"A","contact_id":"c","contact_name":"Ann",)"
            R"("label":"L","source":"contact"},{"token":"t2","source":""}]})")},
      {R"({"identifierAlias":"a&b=c#d+e f"})",
       "/messaging/acl?identifier_alias=a%26b%3Dc%23d%2Be%20f",
       {200, R"({"entries":[]})"},
       page(R"({"entries":[]})")},
      {R"({"identifierAlias":""})",
       "/messaging/acl?identifier_alias=",
       {200, R"([[{"token":"t","source":"s"}]])"},
       page(R"({"entries":[{"token":"t","source":"s"}]})")},
      {R"({"identifierAlias":"me"})",
       "/messaging/acl?identifier_alias=me",
       {200, ""},
       test::failed("incompatible_response",
                    "parse acl response: EOF while parsing a value at line 1 column 0")},
      {R"({"identifierAlias":"me"})",
       "/messaging/acl?identifier_alias=me",
       {200, R"({"entries":[{"source":"s"}]})"},
       test::failed("incompatible_response",
                    "parse acl response: missing field `token` at line 1 column 26")},
      {R"({"identifierAlias":"me"})",
       "/messaging/acl?identifier_alias=me",
       {200, R"({"entries":[],"entries":[]})"},
       test::failed("incompatible_response",
                    "parse acl response: duplicate field `entries` at line 1 column 23")},
      {R"({"identifierAlias":"me"})",
       "/messaging/acl?identifier_alias=me",
       {200, "[]"},
       test::failed("incompatible_response",
                    "parse acl response: invalid length 0, expected struct AclResponse with 1 "
                    "element at line 1 column 2")},
      {R"({"identifierAlias":"me"})",
       "/messaging/acl?identifier_alias=me",
       {200, "[[],[]]"},
       test::failed("incompatible_response",
                    "parse acl response: trailing characters at line 1 column 5")},
      {R"({"identifierAlias":"me"})",
       "/messaging/acl?identifier_alias=me",
       {404, R"({"code":"not_found","error":"no such identity"})"},
       test::failed("not_found", "no such identity")},
      {"{}", nullptr, {}, test::rejected(missing_arg("messaging_get_acl", "identifierAlias"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    service_.clear_requests();
    if (c.path) service_.route("GET", c.path, c.answer);
    test::Answer answer = call("messaging_get_acl", args(c.args));
    std::vector<tavrin::test::LoggedRequest> log = service_.requests();
    if (!c.path) {
      EXPECT_TRUE(log.empty());
    } else {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log.front().road, "http");
      EXPECT_EQ(log.front().method, "GET");
      EXPECT_EQ(log.front().path, c.path);
      EXPECT_EQ(log.front().body, "");
    }
    expect_outcome(c.outcome, answer);
  }
}

// Invite tokens and access-list tokens reach the page, never a log line.
TEST_P(AccessListReadTest, TokensReachNoLogLine) {
  log::TestSink sink(log::Level::Trace);
  const std::vector<tavrin::test::FakeRoute> answers = {
      {200, R"({"entries":[{"token":"ACL-TOKEN-1","source":"s"}]})"},
      {200, R"({"entries":[{"token":"ACL-TOKEN-2","aid":5}]})"},
      {500, R"({"error":"refused"})"},
      {200, "not json"},
  };
  for (const tavrin::test::FakeRoute& answer : answers) {
    service_.route("GET", "/messaging/acl?identifier_alias=me", answer);
    service_.route("POST", "/messaging/register", answer);
    (void)call("messaging_get_acl", args(R"({"identifierAlias":"me"})"));
    (void)call("messaging_register",
               args(R"({"identifierAlias":"me","inviteToken":"INVITE-TOKEN-3"})"));
  }
  test::expect_no_secret_logged(sink, {"ACL-TOKEN", "INVITE-TOKEN"});
}

// The three files together serve every command of the area, and nothing
// else.
TEST(MessagingAreaTest, EveryCommandOfTheAreaHasItsHandler) {
  CommandRegistry registry;
  register_messaging_commands(registry);
  register_contact_desk_commands(registry);
  register_channel_activity_commands(registry);
  const std::size_t area_commands = test::expect_area_served(registry, CommandArea::Messaging);
  EXPECT_EQ(area_commands, 58u);
  EXPECT_EQ(registry.handler_count(), area_commands);
}

INSTANTIATE_TEST_SUITE_P(Roads, AccessListReadTest,
                         ::testing::Values(test::Road::Ws, test::Road::Http), test::road_name);

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
