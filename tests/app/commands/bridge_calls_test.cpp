// The call signalling commands through the real dispatcher against the fake
// service, over the WebSocket and over HTTP: the dial and group bodies, call
// ids as one encoded segment, the decline with and without its message, the
// history query, answers handed on unread, and the argument texts that stop
// a call before anything is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/calls.hpp"
#include "app/commands/command_table.hpp"
#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::arg_error;
using test::bad_segment;
using test::BridgeCase;
using test::failed;
using test::missing_arg;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

// The service's answer, unread: members come out sorted, nothing is added.
const std::string kCall = R"({"video":true,"call_id":"c1","extra":{"z":1,"a":[2]}})";
const std::string kCallPage = R"({"call_id":"c1","extra":{"a":[2],"z":1},"video":true})";
const std::string kRefused = R"({"code":"conflict","error":"the call has ended"})";

const std::vector<BridgeCase> kDialCases = {
    {"call_dial",
     R"({"channel":"ch/1","video":false})",
     sent("POST", "/calls", R"({"channel":"ch/1","video":false})"),
     {200, kCall},
     page(kCallPage)},
    {"call_dial",
     R"({"channel":"ch1"})",
     nothing_sent(),
     {},
     rejected(missing_arg("call_dial", "video"))},
    {"call_dial",
     R"({"channel":"ch1","video":"yes"})",
     nothing_sent(),
     {},
     rejected(
         arg_error("call_dial", "video", R"(invalid type: string "yes", expected a boolean)"))},
    {"call_dial",
     R"({"video":true})",
     nothing_sent(),
     {},
     rejected(missing_arg("call_dial", "channel"))},
    // An empty answer reaches the page as null.
    {"call_group_start",
     R"({"channel":"g","video":true})",
     sent("POST", "/calls/group", R"({"channel":"g","video":true})"),
     {200, ""},
     page("null")},
    {"call_group_start",
     R"({"channel":"g","video":true})",
     sent("POST", "/calls/group", R"({"channel":"g","video":true})"),
     {409, kRefused},
     failed("conflict", "the call has ended")},
};
BRIDGE_AREA_TEST(CallDial, register_call_signalling_commands, kDialCases);

const std::vector<BridgeCase> kCallIdCases = {
    // A slash and a blank stay inside the one segment.
    {"call_join",
     R"({"callId":"a b/1"})",
     sent("POST", "/calls/a%20b%2F1/join"),
     {200, kCall},
     page(kCallPage)},
    {"call_join", R"({"callId":".."})", nothing_sent(), {}, bad_segment("..")},
    {"call_join", "{}", nothing_sent(), {}, rejected(missing_arg("call_join", "callId"))},
    {"call_answer",
     R"({"callId":"c/2?x=1"})",
     sent("POST", "/calls/c%2F2%3Fx%3D1/answer"),
     {200, ""},
     page("null")},
    {"call_answer",
     R"({"callId":"c1"})",
     sent("POST", "/calls/c1/answer"),
     {409, kRefused},
     failed("conflict", "the call has ended")},
    {"call_answer",
     R"({"callId":7})",
     nothing_sent(),
     {},
     rejected(arg_error("call_answer", "callId", "invalid type: integer `7`, expected a string"))},
};
BRIDGE_AREA_TEST(CallIds, register_call_signalling_commands, kCallIdCases);

const std::vector<BridgeCase> kDeclineCases = {
    {"call_decline",
     R"({"callId":"x/y z","message":"In a meeting "})",
     sent("POST", "/calls/x%2Fy%20z/decline", R"({"message":"In a meeting "})"),
     {200, ""},
     page("null")},
    // An empty message is still a message; without one there is no body.
    {"call_decline",
     R"({"callId":"c1","message":""})",
     sent("POST", "/calls/c1/decline", R"({"message":""})"),
     {200, kCall},
     page(kCallPage)},
    {"call_decline",
     R"({"callId":"c1","message":null})",
     sent("POST", "/calls/c1/decline"),
     {200, kCall},
     page(kCallPage)},
    {"call_decline",
     R"({"callId":"c1"})",
     sent("POST", "/calls/c1/decline"),
     {409, kRefused},
     failed("conflict", "the call has ended")},
    {"call_decline",
     R"({"callId":"c1","message":5})",
     nothing_sent(),
     {},
     rejected(
         arg_error("call_decline", "message", "invalid type: integer `5`, expected a string"))},
    {"call_decline",
     R"({"message":"m"})",
     nothing_sent(),
     {},
     rejected(missing_arg("call_decline", "callId"))},
    {"call_decline", R"({"callId":"."})", nothing_sent(), {}, bad_segment(".")},
};
BRIDGE_AREA_TEST(CallDecline, register_call_signalling_commands, kDeclineCases);

const std::string kHistory = R"([{"id":"c2","ended":2},{"id":"c1","ended":1}])";
const std::string kHistoryPage = R"([{"ended":2,"id":"c2"},{"ended":1,"id":"c1"}])";

const std::vector<BridgeCase> kListCases = {
    {"call_list", "{}", sent("GET", "/calls"), {200, kHistory}, page(kHistoryPage)},
    {"call_list", "{}", sent("GET", "/calls"), {200, ""}, page("null")},
    // No part, no question mark; "before" first; numbers in decimal.
    {"call_history", "{}", sent("GET", "/calls/history"), {200, kHistory}, page(kHistoryPage)},
    {"call_history",
     R"({"limit":null,"before":null})",
     sent("GET", "/calls/history"),
     {200, "[]"},
     page("[]")},
    {"call_history",
     R"({"limit":20})",
     sent("GET", "/calls/history?limit=20"),
     {200, "[]"},
     page("[]")},
    {"call_history",
     R"({"limit":50,"before":1700000000000})",
     sent("GET", "/calls/history?before=1700000000000&limit=50"),
     {200, "[]"},
     page("[]")},
    {"call_history",
     R"({"before":-5})",
     sent("GET", "/calls/history?before=-5"),
     {200, "[]"},
     page("[]")},
    {"call_history",
     R"({"limit":-1})",
     nothing_sent(),
     {},
     rejected(arg_error("call_history", "limit", "invalid value: integer `-1`, expected u32"))},
    {"call_history",
     R"({"before":"yesterday"})",
     nothing_sent(),
     {},
     rejected(
         arg_error("call_history", "before", R"(invalid type: string "yesterday", expected i64)"))},
    {"call_history",
     "{}",
     sent("GET", "/calls/history"),
     {409, kRefused},
     failed("conflict", "the call has ended")},
};
BRIDGE_AREA_TEST(CallList, register_call_signalling_commands, kListCases);

TEST(CallSignallingCommands, ServesTheSevenPlainCommandsAndNothingElse) {
  CommandRegistry registry;
  register_call_signalling_commands(registry);
  for (const char* name : {"call_dial", "call_group_start", "call_join", "call_answer",
                           "call_decline", "call_list", "call_history"}) {
    std::optional<std::size_t> index = find_command(name);
    ASSERT_TRUE(index) << name;
    EXPECT_TRUE(registry.has_handler(*index)) << name;
    EXPECT_EQ(kCommands[*index].area, CommandArea::Calls) << name;
  }
  // Holding and sharing act on this side's media first.
  EXPECT_FALSE(registry.has_handler(*find_command("call_hold")));
  EXPECT_FALSE(registry.has_handler(*find_command("call_share")));
  EXPECT_EQ(registry.handler_count(), 7u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
