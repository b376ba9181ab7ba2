// The peer-to-peer commands through the real dispatcher against the fake
// service, over the WebSocket and over HTTP: status and settings, the box,
// introductions and handshakes. Every answer passes through untyped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/p2p_commands.hpp"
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

// Answers come with their keys out of order; the page gets them sorted.
const std::string kValue = R"({"z":[{"b":1,"a":2}],"a":null})";
const std::string kValuePage = R"({"a":null,"z":[{"a":2,"b":1}]})";

const std::vector<BridgeCase> kSettingCases = {
    {"p2p_list_peers", "{}", sent("GET", "/p2p/peers"), {200, kValue}, page(kValuePage)},
    {"p2p_lan_devices", "{}", sent("GET", "/p2p/lan-devices"), {200, "[]"}, page("[]")},
    {"p2p_status", "{}", sent("GET", "/p2p/status"), {200, ""}, page("null")},
    {"p2p_status",
     "{}",
     sent("GET", "/p2p/status"),
     {503, R"({"code":"service_unavailable","error":"p2p is starting"})"},
     failed("service_unavailable", "p2p is starting")},
    {"p2p_enable", "{}", sent("POST", "/p2p/enable", "{}"), {200, kValue}, page(kValuePage)},
    {"p2p_disable", R"({"x":1})", sent("POST", "/p2p/disable", "{}"), {200, ""}, page("null")},
    {"p2p_set_discoverable",
     R"({"enabled":false})",
     sent("POST", "/p2p/discoverable", R"({"enabled":false})"),
     {200, "true"},
     page("true")},
    {"p2p_set_discoverable",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("p2p_set_discoverable", "enabled"))},
    {"p2p_set_discoverable",
     R"({"enabled":"true"})",
     nothing_sent(),
     {},
     rejected(arg_error("p2p_set_discoverable", "enabled",
                        "invalid type: string \"true\", expected a boolean"))},
    // The name is always in the body: null when the page gave none.
    {"p2p_set_device_name",
     "{}",
     sent("POST", "/p2p/device-name", R"({"name":null})"),
     {200, ""},
     page("null")},
    {"p2p_set_device_name",
     R"({"name":null})",
     sent("POST", "/p2p/device-name", R"({"name":null})"),
     {200, ""},
     page("null")},
    {"p2p_set_device_name",
     R"({"name":""})",
     sent("POST", "/p2p/device-name", R"({"name":""})"),
     {200, kValue},
     page(kValuePage)},
    {"p2p_set_device_name",
     R"({"name":["a"]})",
     nothing_sent(),
     {},
     rejected(
         arg_error("p2p_set_device_name", "name", "invalid type: sequence, expected a string"))},
};
BRIDGE_AREA_TEST(P2pSettings, register_p2p_commands, kSettingCases);

const std::vector<BridgeCase> kBoxCases = {
    {"p2p_box_overview", "{}", sent("GET", "/p2p/box"), {200, kValue}, page(kValuePage)},
    {"p2p_box_entries", "{}", sent("GET", "/p2p/box/entries"), {200, "[]"}, page("[]")},
    {"p2p_box_cancel",
     R"({"id":"a/b c"})",
     sent("DELETE", "/p2p/box/a%2Fb%20c"),
     {200, ""},
     page("null")},
    {"p2p_box_cancel",
     R"({"id":"Az09-._~é"})",
     sent("DELETE", "/p2p/box/Az09-._~%C3%A9"),
     {200, kValue},
     page(kValuePage)},
    {"p2p_box_cancel", R"({"id":""})", nothing_sent(), {}, bad_segment("")},
    {"p2p_box_cancel", "{}", nothing_sent(), {}, rejected(missing_arg("p2p_box_cancel", "id"))},
    // The limits go as the page gave them, not wrapped: null too.
    {"p2p_box_set_limits",
     R"({"limits":{"max_bytes":10,"ttl":{"days":2}}})",
     sent("PUT", "/p2p/box/limits", R"({"max_bytes":10,"ttl":{"days":2}})"),
     {200, kValue},
     page(kValuePage)},
    {"p2p_box_set_limits",
     R"({"limits":null})",
     sent("PUT", "/p2p/box/limits", "null"),
     {200, ""},
     page("null")},
    {"p2p_box_set_limits",
     R"({"limits":[5,"x"]})",
     sent("PUT", "/p2p/box/limits", R"([5,"x"])"),
     {200, ""},
     page("null")},
    {"p2p_box_set_limits",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("p2p_box_set_limits", "limits"))},
};
BRIDGE_AREA_TEST(P2pBox, register_p2p_commands, kBoxCases);

const std::vector<BridgeCase> kHandshakeCases = {
    // All three members always; an empty acting identifier stays in a body.
    {"p2p_introduce",
     R"({"peerAid":"EP"})",
     sent("POST", "/p2p/introduce", R"({"as_aid":null,"peer_aid":"EP","peer_key":null})"),
     {200, kValue},
     page(kValuePage)},
    {"p2p_introduce",
     R"({"peerAid":"EP","peerKey":"DK","asAid":""})",
     sent("POST", "/p2p/introduce", R"({"as_aid":"","peer_aid":"EP","peer_key":"DK"})"),
     {200, ""},
     page("null")},
    {"p2p_introduce",
     R"({"peerKey":"DK"})",
     nothing_sent(),
     {},
     rejected(missing_arg("p2p_introduce", "peerAid"))},
    {"p2p_introduce",
     R"({"peerAid":"EP","peerKey":1})",
     nothing_sent(),
     {},
     rejected(
         arg_error("p2p_introduce", "peerKey", "invalid type: integer `1`, expected a string"))},
    {"p2p_handshake_pending",
     "{}",
     sent("GET", "/p2p/handshake/pending"),
     {200, kValue},
     page(kValuePage)},
    // In a query an empty acting identifier is no acting identifier.
    {"p2p_handshake_accept",
     R"({"nonce":"n1"})",
     sent("POST", "/p2p/introduce/n1/accept", "{}"),
     {200, ""},
     page("null")},
    {"p2p_handshake_accept",
     R"({"nonce":"n1","asAid":""})",
     sent("POST", "/p2p/introduce/n1/accept", "{}"),
     {200, ""},
     page("null")},
    {"p2p_handshake_accept",
     R"({"nonce":"n/1?x","asAid":"E&a=é"})",
     sent("POST", "/p2p/introduce/n%2F1%3Fx/accept?as_aid=E%26a%3D%C3%A9", "{}"),
     {200, kValue},
     page(kValuePage)},
    {"p2p_handshake_accept", R"({"nonce":""})", nothing_sent(), {}, bad_segment("")},
    {"p2p_handshake_accept",
     R"({"nonce":"n1","asAid":false})",
     nothing_sent(),
     {},
     rejected(arg_error("p2p_handshake_accept", "asAid",
                        "invalid type: boolean `false`, expected a string"))},
    {"p2p_handshake_reject",
     R"({"nonce":"n?1","asAid":"EA"})",
     sent("POST", "/p2p/introduce/n%3F1/reject", "{}"),
     {200, kValue},
     page(kValuePage)},
    {"p2p_handshake_reject",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("p2p_handshake_reject", "nonce"))},
    {"p2p_open_chat",
     R"({"peerAid":"E/P","asAid":"EA"})",
     sent("POST", "/p2p/peer/E%2FP/open?as_aid=EA", "{}"),
     {200, kValue},
     page(kValuePage)},
    {"p2p_open_chat",
     R"({"peerAid":"EP","asAid":null})",
     sent("POST", "/p2p/peer/EP/open", "{}"),
     {404, R"({"code":"not_found","error":"unknown peer"})"},
     failed("not_found", "unknown peer")},
    {"p2p_open_chat", R"({"peerAid":"."})", nothing_sent(), {}, bad_segment(".")},
};
BRIDGE_AREA_TEST(P2pHandshakes, register_p2p_commands, kHandshakeCases);

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
