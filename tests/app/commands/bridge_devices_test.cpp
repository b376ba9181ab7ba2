// The device commands through the real dispatcher against the fake service,
// over the WebSocket and over HTTP: the devices of a main identity,
// enrolment, reports and group maintenance, the manifest and threshold.
// Also: the area is whole, a silent or dropped link sends nothing twice, and
// recovery seeds reach the page only.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/command_table.hpp"
#include "app/commands/cosign_commands.hpp"
#include "app/commands/device_commands.hpp"
#include "app/commands/p2p_commands.hpp"
#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::Answer;
using test::arg_error;
using test::bad_segment;
using test::BridgeCase;
using test::empty_answer_fails;
using test::failed;
using test::missing_arg;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

std::string with(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

const std::string kDefaultCapabilities =
    R"({"notifications":true,"file_sync":false,"clipboard":false,"signing":true,"daemon":false})";
// A device as the service sends it (a member the record does not know
// first) and as the page gets it.
const std::string kDevice =
    R"({"zz":{"b":1},"created_at":"t0","main_aid":"EM","status":"active","role":"primary",)"
    R"("platform":{"other":"Fridge"},"name":"Laptop","id":"d1"})";
const std::string kDevicePage =
    R"({"id":"d1","name":"Laptop","platform":{"other":"Fridge"},"role":"primary",)"
    R"("status":"active","main_aid":"EM","capabilities":)" +
    kDefaultCapabilities + R"(,"created_at":"t0"})";
const std::string kValue = R"({"z":1,"a":{"d":2,"c":1}})";
const std::string kValuePage = R"({"a":{"c":1,"d":2},"z":1})";
const std::string kNotFound = R"({"code":"not_found","error":"no such device"})";
const test::Outcome kNotFoundFailure = failed("not_found", "no such device");

const std::vector<BridgeCase> kDeviceCases = {
    {"list_devices",
     R"({"mainAid":"a/b&c=é"})",
     sent("GET", "/devices?main_aid=a%2Fb%26c%3D%C3%A9"),
     {200, "[" + kDevice + "," + kDevice + "]"},
     page("[" + kDevicePage + "," + kDevicePage + "]")},
    {"list_devices",
     R"({"mainAid":""})",
     sent("GET", "/devices?main_aid="),
     {200, "[]"},
     page("[]")},
    // A line feed may follow the array; nothing else may.
    {"list_devices",
     R"({"mainAid":"EM"})",
     sent("GET", "/devices?main_aid=EM"),
     {200, "[]\n"},
     page("[]")},
    {"list_devices",
     R"({"mainAid":"EM"})",
     sent("GET", "/devices?main_aid=EM"),
     {200, "[] x"},
     failed("incompatible_response",
            "decode WS response payload: invalid type: map, expected a sequence",
            "decode daemon payload: trailing characters at line 1 column 4")},
    // The devices under a key of an object are no list.
    {"list_devices",
     R"({"mainAid":"EM"})",
     sent("GET", "/devices?main_aid=EM"),
     {200, R"({"devices":[]})"},
     failed("incompatible_response",
            "decode WS response payload: invalid type: map, expected a sequence",
            "decode daemon payload: invalid type: map, expected a sequence at line 1 column 1")},
    // One bad device fails the whole list.
    {"list_devices",
     R"({"mainAid":"EM"})",
     sent("GET", "/devices?main_aid=EM"),
     {200, "[" + kDevice + "," + with(kDevice, R"("id":"d1")", R"("x":1)") + "]"},
     failed("incompatible_response", "decode WS response payload: missing field `id`",
            "decode daemon payload: missing field `id` at line 1 column 276")},
    {"list_devices",
     R"({"mainAid":"EM"})",
     sent("GET", "/devices?main_aid=EM"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"list_devices", "{}", nothing_sent(), {}, rejected(missing_arg("list_devices", "mainAid"))},
    // No group name and no witnesses: both left out.
    {"list_linked_identities",
     "{}",
     sent("GET", "/devices/linked-identities"),
     {200, R"([{"witnesses":[],"group_name":null,"joined_at":"t","local_member_aid":"EL",)"
           R"("local_device_alias":"dev","group_aid":"EG","x":1}])"},
     page(R"([{"group_aid":"EG","local_device_alias":"dev","local_member_aid":"EL",)"
          R"("joined_at":"t"}])")},
    {"list_linked_identities",
     "{}",
     sent("GET", "/devices/linked-identities"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"get_device",
     R"({"deviceId":"a/b?c&é"})",
     sent("GET", "/devices/a%2Fb%3Fc%26%C3%A9"),
     {200, kDevice},
     page(kDevicePage)},
    {"get_device",
     R"({"deviceId":"d1"})",
     sent("GET", "/devices/d1"),
     {200, ""},
     empty_answer_fails("struct DeviceRecord")},
    {"get_device",
     R"({"deviceId":"d1"})",
     sent("GET", "/devices/d1"),
     {404, kNotFound},
     kNotFoundFailure},
    {"get_device", R"({"deviceId":""})", nothing_sent(), {}, bad_segment("")},
    // Keys sorted on both roads; the platform goes as given.
    {"create_device",
     R"({"platform":"fridge","name":"n","mainAid":"EM"})",
     sent("POST", "/devices", R"({"main_aid":"EM","name":"n","platform":"fridge"})"),
     {201, kDevice},
     page(kDevicePage)},
    {"create_device",
     R"({"platform":"fridge","name":"n","mainAid":"EM"})",
     sent("POST", "/devices", R"({"main_aid":"EM","name":"n","platform":"fridge"})"),
     {201, ""},
     empty_answer_fails("struct DeviceRecord")},
    // The identity is read last.
    {"create_device",
     R"({"mainAid":"EM"})",
     nothing_sent(),
     {},
     rejected(missing_arg("create_device", "name"))},
    {"create_device",
     R"({"name":"n","platform":"p"})",
     nothing_sent(),
     {},
     rejected(missing_arg("create_device", "mainAid"))},
    {"delete_device",
     R"({"deviceId":"x y"})",
     sent("DELETE", "/devices/x%20y"),
     {200, ""},
     page("null")},
    {"delete_device",
     R"({"deviceId":"d1"})",
     sent("DELETE", "/devices/d1"),
     {200, kValue},
     page(kValuePage)},
    {"delete_device", R"({"deviceId":".."})", nothing_sent(), {}, bad_segment("..")},
    {"device_sync_progress",
     "{}",
     sent("GET", "/devices/sync-progress"),
     {200, kValue},
     page(kValuePage)},
};
BRIDGE_AREA_TEST(Devices, register_device_commands, kDeviceCases);

const std::string kEnrolBody =
    R"({"device_name":"d","device_platform":"anything","main_aid":"EM","sponsor_alias":"me"})";
const std::string kEnrolArgs =
    R"({"mainAid":"EM","sponsorAlias":"me","deviceName":"d","devicePlatform":"anything"})";
const std::string kToken =
    R"({"signature":"S","expires_at":"t","device_platform":{"other":"Fridge"},)"
    R"("device_name":"d","main_aid":"EM","sponsor_aid":"ES","token":"tk","x":1})";
const std::string kTokenPage =
    R"({"token":"tk","sponsor_aid":"ES","main_aid":"EM","device_name":"d",)"
    R"("device_platform":{"other":"Fridge"},"expires_at":"t","signature":"S"})";
const std::string kInvite =
    R"({"primary_node_id":"n1","exp_unix":-5,"fingerprint":"fp","deep_link_url":"u","x":1})";
const std::string kInvitePage =
    R"({"deep_link_url":"u","fingerprint":"fp","exp_unix":-5,"primary_node_id":"n1"})";

std::string caps(bool notifications, bool file_sync, bool clipboard, bool signing, bool daemon) {
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  return R"({"clipboard":)" + b(clipboard) + R"(,"daemon":)" + b(daemon) + R"(,"file_sync":)" +
         b(file_sync) + R"(,"notifications":)" + b(notifications) + R"(,"signing":)" + b(signing) +
         "}";
}
std::string join_args(const std::string& capabilities) {
  return R"({"deepLinkUrl":"u","deviceName":"d")" +
         (capabilities.empty() ? "" : R"(,"capabilities":)" + capabilities) + "}";
}
std::string join_body(const std::string& capabilities) {
  return R"({"capabilities":)" + capabilities + R"(,"deep_link_url":"u","device_name":"d"})";
}
BridgeCase join_case(const std::string& given, const std::string& sent_caps) {
  return {"start_join_enrollment",
          join_args(given),
          sent("POST", "/devices/claim-p2p", join_body(sent_caps)),
          {200, kDevice},
          page(kDevicePage)};
}
BridgeCase bad_caps(const std::string& given, const std::string& reason) {
  return {"start_join_enrollment",
          join_args(given),
          nothing_sent(),
          {},
          rejected(arg_error("start_join_enrollment", "capabilities", reason))};
}

const std::vector<BridgeCase> kEnrolmentCases = {
    {"create_enrollment_token",
     kEnrolArgs,
     sent("POST", "/devices/enroll", kEnrolBody),
     {200, kToken},
     page(kTokenPage)},
    // No signature: no member at all.
    {"create_enrollment_token",
     kEnrolArgs,
     sent("POST", "/devices/enroll", kEnrolBody),
     {200, with(kToken, R"("signature":"S",)", "")},
     page(with(kTokenPage, R"(,"signature":"S")", ""))},
    {"create_enrollment_token",
     R"({"mainAid":"EM","sponsorAlias":"me","deviceName":"d"})",
     nothing_sent(),
     {},
     rejected(missing_arg("create_enrollment_token", "devicePlatform"))},
    {"create_enrollment_p2p",
     kEnrolArgs,
     sent("POST", "/devices/enroll-p2p", kEnrolBody),
     {200, kInvite},
     page(kInvitePage)},
    {"create_enrollment_p2p",
     kEnrolArgs,
     sent("POST", "/devices/enroll-p2p", kEnrolBody),
     {200, with(kInvite, R"("fingerprint":"fp",)", "")},
     failed("incompatible_response", "decode WS response payload: missing field `fingerprint`",
            "decode daemon payload: missing field `fingerprint` at line 1 column 64")},
    {"create_enrollment_p2p",
     kEnrolArgs,
     sent("POST", "/devices/enroll-p2p", kEnrolBody),
     {200, ""},
     empty_answer_fails("struct EnrollmentInvite")},
    {"claim_enrollment",
     R"({"token":"tk"})",
     sent("POST", "/devices/claim", R"({"token":"tk"})"),
     {200, kDevice},
     page(kDevicePage)},
    {"claim_enrollment",
     R"({"token":"tk"})",
     sent("POST", "/devices/claim", R"({"token":"tk"})"),
     {200, ""},
     empty_answer_fails("struct DeviceRecord")},
    // Capabilities: none is null; what the page leaves out takes each
    // switch's own default.
    join_case("", "null"),
    join_case("null", "null"),
    join_case("{}", caps(true, false, false, true, false)),
    join_case(R"({"daemon":true,"other":"x"})", caps(true, false, false, true, true)),
    join_case("[false]", caps(false, false, false, true, false)),
    join_case("[false,true,true,false,true]", caps(false, true, true, false, true)),
    bad_caps(R"({"signing":"yes"})", "invalid type: string \"yes\", expected a boolean"),
    bad_caps("[true,true,true,true,true,true]",
             "invalid length 6, expected fewer elements in array"),
    bad_caps(R"("all")", "invalid type: string \"all\", expected struct DeviceCapabilities"),
    {"join_discovered_device",
     R"({"primaryNodeId":"n1","deviceName":"d","capabilities":{}})",
     sent("POST", "/devices/join-discovered",
          R"({"capabilities":)" + caps(true, false, false, true, false) +
              R"(,"device_name":"d","primary_node_id":"n1"})"),
     {200, kDevice},
     page(kDevicePage)},
    {"join_discovered_device",
     R"({"deviceName":"d"})",
     nothing_sent(),
     {},
     rejected(missing_arg("join_discovered_device", "primaryNodeId"))},
    {"list_enroll_offers", "{}", sent("GET", "/devices/enroll-offers"), {200, "[]"}, page("[]")},
    {"list_enroll_offers",
     "{}",
     sent("GET", "/devices/enroll-offers"),
     {200, "[" + kValue + ",3]"},
     page("[" + kValuePage + ",3]")},
    {"list_enroll_offers",
     "{}",
     sent("GET", "/devices/enroll-offers"),
     {200, kValue},
     failed("incompatible_response",
            "decode WS response payload: invalid type: map, expected a sequence",
            "decode daemon payload: invalid type: map, expected a sequence at line 1 column 1")},
    {"list_enroll_offers",
     "{}",
     sent("GET", "/devices/enroll-offers"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"discovery_diagnostics",
     "{}",
     sent("GET", "/devices/discovery-diagnostics"),
     {200, ""},
     page("null")},
    {"discovery_diagnostics",
     "{}",
     sent("GET", "/devices/discovery-diagnostics"),
     {200, kValue},
     page(kValuePage)},
    // Null for the page whatever the service answers.
    {"approve_enroll_request",
     R"({"joinerNodeId":"j1","approve":false})",
     sent("POST", "/devices/enroll-approve", R"({"approve":false,"joiner_node_id":"j1"})"),
     {200, kValue},
     page("null")},
    {"approve_enroll_request",
     R"({"joinerNodeId":"j1","approve":"no"})",
     nothing_sent(),
     {},
     rejected(arg_error("approve_enroll_request", "approve",
                        "invalid type: string \"no\", expected a boolean"))},
    {"withdraw_enroll_offer",
     "{}",
     sent("POST", "/devices/enroll-offer/withdraw", "{}"),
     {200, ""},
     page("null")},
    {"withdraw_enroll_offer",
     "{}",
     sent("POST", "/devices/enroll-offer/withdraw", "{}"),
     {404, kNotFound},
     kNotFoundFailure},
};
BRIDGE_AREA_TEST(DeviceEnrolment, register_device_commands, kEnrolmentCases);

const std::string kOobiBody =
    R"({"alias":"a","device_name":"d","device_oobi":null,"device_platform":"p",)"
    R"("main_aid":"EM","witness_oobis":[]})";

const std::vector<BridgeCase> kMaintenanceCases = {
    {"export_recovery_seeds",
     R"({"alias":"a é/b"})",
     sent("GET", "/identifiers/a%20%C3%A9%2Fb/recovery-seeds"),
     {200, kValue},
     page(kValuePage)},
    {"export_recovery_seeds", R"({"alias":""})", nothing_sent(), {}, bad_segment("")},
    {"report_device_lost",
     R"({"deviceId":"d#1","actingDeviceId":"d0"})",
     sent("POST", "/devices/d%231/report-lost", R"({"acting_device_id":"d0"})"),
     {200, ""},
     page("null")},
    {"report_device_lost",
     R"({"deviceId":"","actingDeviceId":"d0"})",
     nothing_sent(),
     {},
     bad_segment("")},
    {"report_device_compromised",
     R"({"deviceId":"d1","actingDeviceId":"d0"})",
     sent("POST", "/devices/d1/report-compromised", R"({"acting_device_id":"d0"})"),
     {200, kValue},
     page(kValuePage)},
    {"report_device_compromised",
     R"({"deviceId":"d1"})",
     nothing_sent(),
     {},
     rejected(missing_arg("report_device_compromised", "actingDeviceId"))},
    // False is sent, never left out.
    {"graceful_remove_device",
     R"({"deviceId":"d1","actingDeviceId":"d0","force":false})",
     sent("POST", "/devices/d1/graceful-remove", R"({"acting_device_id":"d0","force":false})"),
     {200, kValue},
     page(kValuePage)},
    {"graceful_remove_device",
     R"({"deviceId":"d1","actingDeviceId":"d0"})",
     nothing_sent(),
     {},
     rejected(missing_arg("graceful_remove_device", "force"))},
    {"retry_group_rotation",
     R"({"mainAid":"EM","actingDeviceId":"d0"})",
     sent("POST", "/devices/retry-group-rotation", R"({"acting_device_id":"d0","main_aid":"EM"})"),
     {500, R"({"code":"internal_error","error":"rotation failed"})"},
     failed("internal_error", "rotation failed")},
    {"seal_removed_devices",
     R"({"identifierId":"i/1","resendOnly":false})",
     sent("POST", "/keri/identifiers/i%2F1/seal-removed-devices?resend_only=false", "{}"),
     {200, kValue},
     page(kValuePage)},
    {"seal_removed_devices",
     R"({"identifierId":"i1","resendOnly":true})",
     sent("POST", "/keri/identifiers/i1/seal-removed-devices?resend_only=true", "{}"),
     {200, ""},
     page("null")},
    {"seal_removed_devices",
     R"({"identifierId":"i1"})",
     nothing_sent(),
     {},
     rejected(missing_arg("seal_removed_devices", "resendOnly"))},
    {"device_alias_report",
     "{}",
     sent("GET", "/keri/device-alias-report"),
     {200, kValue},
     page(kValuePage)},
    {"promote_delegated_aliases",
     "{}",
     sent("POST", "/keri/promote-delegated-aliases", "{}"),
     {200, ""},
     page("null")},
    {"device_sync_status",
     R"({"mainAid":"E&x=1"})",
     sent("GET", "/devices/sync-status?main_aid=E%26x%3D1"),
     {200, kValue},
     page(kValuePage)},
    {"device_multisig_status",
     R"({"mainAid":""})",
     sent("GET", "/devices/multisig-status?main_aid="),
     {200, ""},
     page("null")},
    {"device_recovery_status",
     R"({"mainAid":"EM"})",
     sent("GET", "/devices/recovery-status?main_aid=EM"),
     {200, kValue},
     page(kValuePage)},
    {"device_recovery_status",
     R"({"mainAid":null})",
     nothing_sent(),
     {},
     rejected(
         arg_error("device_recovery_status", "mainAid", "invalid type: null, expected a string"))},
    {"add_device_by_oobi",
     R"({"mainAid":"EM","alias":"a","deviceName":"d","devicePlatform":"p","deviceOobi":null,)"
     R"("witnessOobis":[]})",
     sent("POST", "/devices/add-by-oobi", kOobiBody),
     {200, kValue},
     page(kValuePage)},
    {"add_device_by_oobi",
     R"({"mainAid":"EM","alias":"a","deviceName":"d","devicePlatform":"p",)"
     R"("deviceOobi":{"url":"o","b":[1]},"witnessOobis":["w2","w1"]})",
     sent("POST", "/devices/add-by-oobi",
          with(with(kOobiBody, "null", R"({"b":[1],"url":"o"})"), "[]", R"(["w2","w1"])")),
     {200, ""},
     page("null")},
    {"add_device_by_oobi",
     R"({"mainAid":"EM","alias":"a","deviceName":"d","devicePlatform":"p","witnessOobis":[]})",
     nothing_sent(),
     {},
     rejected(missing_arg("add_device_by_oobi", "deviceOobi"))},
    {"add_device_by_oobi",
     R"({"mainAid":"EM","alias":"a","deviceName":"d","devicePlatform":"p","deviceOobi":"o",)"
     R"("witnessOobis":["w",1]})",
     nothing_sent(),
     {},
     rejected(arg_error("add_device_by_oobi", "witnessOobis",
                        "invalid type: integer `1`, expected a string"))},
};
BRIDGE_AREA_TEST(DeviceMaintenance, register_device_commands, kMaintenanceCases);

const std::string kManifest =
    R"({"watcher_endrole":null,"x":[1],"updated_at":"t","version":3,"devices":[)" + kDevice +
    R"(],"threshold":2,"multisig_prefix":null,"main_aid":"EM"})";
const std::string kManifestPage =
    R"({"main_aid":"EM","threshold":2,"devices":[)" + kDevicePage +
    R"(],"version":3,"updated_at":"t","pending_group_rotation":false,"reserve_slot_seeds":[],)"
    R"("reserve_pool_sn":0})";

BridgeCase manifest_case(const std::string& answer, test::Outcome outcome) {
  return {"get_device_manifest",
          R"({"mainAid":"EM"})",
          sent("GET", "/devices/manifest?main_aid=EM"),
          {200, answer},
          std::move(outcome)};
}
BridgeCase threshold_case(const std::string& value, test::Outcome outcome) {
  return {"update_device_threshold",
          R"({"mainAid":"EM","threshold":)" + value + "}",
          nothing_sent(),
          {},
          std::move(outcome)};
}
test::Outcome bad_threshold(const std::string& reason) {
  return rejected(arg_error("update_device_threshold", "threshold", reason));
}

const std::vector<BridgeCase> kManifestCases = {
    manifest_case(kManifest, page(kManifestPage)),
    // No manifest yet is no failure.
    manifest_case("", page("null")),
    manifest_case(" null\n", page("null")),
    manifest_case(
        "nul",
        failed("incompatible_response", "decode WS response payload: missing field `main_aid`",
               "decode daemon payload: EOF while parsing a value at line 1 column 3")),
    manifest_case(
        "null x",
        failed("incompatible_response", "decode WS response payload: missing field `main_aid`",
               "decode daemon payload: trailing characters at line 1 column 6")),
    manifest_case(
        " \n ",
        failed("incompatible_response", "decode WS response payload: missing field `main_aid`",
               "decode daemon payload: EOF while parsing a value at line 2 column 1")),
    {"get_device_manifest",
     R"({"mainAid":"E #=é"})",
     sent("GET", "/devices/manifest?main_aid=E%20%23%3D%C3%A9"),
     {404, kNotFound},
     kNotFoundFailure},
    {"update_device_threshold",
     R"({"mainAid":"EM","threshold":0})",
     sent("PUT", "/devices/threshold", R"({"main_aid":"EM","threshold":0})"),
     {200, kManifest},
     page(kManifestPage)},
    {"update_device_threshold",
     R"({"mainAid":"EM","threshold":18446744073709551615})",
     sent("PUT", "/devices/threshold", R"({"main_aid":"EM","threshold":18446744073709551615})"),
     {200, ""},
     empty_answer_fails("struct DeviceManifest")},
    threshold_case("-1", bad_threshold("invalid value: integer `-1`, expected u64")),
    threshold_case("1.5", bad_threshold("invalid type: floating point `1.5`, expected u64")),
    threshold_case(R"("1")", bad_threshold("invalid type: string \"1\", expected u64")),
    {"update_device_threshold",
     R"({"threshold":1})",
     nothing_sent(),
     {},
     rejected(missing_arg("update_device_threshold", "mainAid"))},
    {"accept_group_invite",
     R"({"alias":"a","mainAid":"EM"})",
     sent("POST", "/devices/accept-group-invite", R"({"alias":"a","main_aid":"EM"})"),
     {200, kValue},
     page(kValuePage)},
    {"accept_group_invite",
     R"({"mainAid":"EM"})",
     nothing_sent(),
     {},
     rejected(missing_arg("accept_group_invite", "alias"))},
    {"sync_multisig",
     R"({"alias":"a","mainAid":"EM"})",
     sent("POST", "/devices/sync-multisig", R"({"alias":"a","main_aid":"EM"})"),
     {200, ""},
     page("null")},
    {"start_data_sync",
     "{}",
     sent("POST", "/devices/data-sync/start", "{}"),
     {200, kValue},
     page(kValuePage)},
};
BRIDGE_AREA_TEST(DeviceManifests, register_device_commands, kManifestCases);

void register_area(CommandRegistry& registry) {
  register_device_commands(registry);
  register_cosign_commands(registry);
  register_p2p_commands(registry);
}

TEST(DeviceCommandsTest, EveryCommandOfTheAreaIsServed) {
  CommandRegistry registry;
  register_area(registry);
  const std::size_t area = test::expect_area_served(registry, CommandArea::Devices);
  EXPECT_EQ(area, 54u);
  EXPECT_EQ(registry.handler_count(), 54u);
}

// Over the WebSocket any status below 400 is an answer; over HTTP only 2xx.
class DeviceStatusTest : public test::BridgeAreaTest {
 protected:
  DeviceStatusTest() { register_device_commands(registry_); }
};

TEST_P(DeviceStatusTest, WebSocketStatusBelow400IsAnAnswer) {
  service_.route("GET", "/devices?main_aid=EM", {399, "[]"});
  Answer answer = call("list_devices", args(R"({"mainAid":"EM"})"));
  if (GetParam() == test::Road::Ws) {
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "[]");
  } else {
    EXPECT_FALSE(answer.ok) << answer.json;
  }
  service_.route("GET", "/devices?main_aid=EM", {400, "[]"});
  answer = call("list_devices", args(R"({"mainAid":"EM"})"));
  EXPECT_FALSE(answer.ok) << answer.json;
  EXPECT_EQ(service_.count("GET", "/devices?main_aid=EM"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Roads, DeviceStatusTest,
                         ::testing::Values(test::Road::Ws, test::Road::Http), test::road_name);

// A request the service took is never sent again: not after the link went
// silent, not after it dropped. A second device or a second proposal would
// be the price.
class DeviceLinkTest : public test::BridgeAreaTest {
 protected:
  static Timings short_requests() {
    Timings t = test::bridge_timings();
    t.request_timeout = std::chrono::milliseconds(150);
    return t;
  }
  DeviceLinkTest() : BridgeAreaTest(short_requests()) { register_area(registry_); }

  void expect_sent_once(const std::string& method, const std::string& path) {
    EXPECT_EQ(service_.count(method, path), 1u);
    for (const tavrin::test::LoggedRequest& r : service_.requests()) EXPECT_EQ(r.road, road());
  }
};

TEST_P(DeviceLinkTest, SilentServiceTimesOutWithoutASecondRequest) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"create_device", R"({"name":"n","platform":"p","mainAid":"EM"})"},
      {"cosign_threshold", R"({"mainAid":"EM","localAlias":"me","newThreshold":2})"},
      {"get_device_manifest", R"({"mainAid":"EM"})"},
  };
  service_.route("POST", "/devices", tavrin::test::FakeRoute::never());
  service_.route("POST", "/cosign/threshold", tavrin::test::FakeRoute::never());
  service_.route("GET", "/devices/manifest?main_aid=EM", tavrin::test::FakeRoute::never());
  for (const auto& [command, arguments] : calls) {
    SCOPED_TRACE(command);
    Answer answer = call(command, args(arguments));
    ASSERT_FALSE(answer.ok);
    json::Value payload = answer.value();
    EXPECT_EQ(*payload.find("code"), json::Value("timeout")) << answer.json;
    if (GetParam() == test::Road::Ws) {
      EXPECT_EQ(*payload.find("message"), json::Value("WS request timed out")) << answer.json;
    }
  }
  expect_sent_once("POST", "/devices");
  expect_sent_once("POST", "/cosign/threshold");
  expect_sent_once("GET", "/devices/manifest?main_aid=EM");
}

TEST_P(DeviceLinkTest, DroppedLinkCreatesNoSecondDeviceOrProposal) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"create_device", R"({"name":"n","platform":"p","mainAid":"EM"})"},
      {"cosign_approve", R"({"proposalId":"p1","localAlias":"me"})"},
  };
  service_.route("POST", "/devices", tavrin::test::FakeRoute::dropped());
  service_.route("POST", "/cosign/proposals/p1/approve", tavrin::test::FakeRoute::dropped());
  std::size_t links = 1;
  for (const auto& [command, arguments] : calls) {
    SCOPED_TRACE(command);
    Answer answer = call(command, args(arguments));
    ASSERT_FALSE(answer.ok);
    if (GetParam() == test::Road::Ws) {
      EXPECT_EQ(*answer.value().find("code"), json::Value("network_unavailable")) << answer.json;
      ASSERT_TRUE(runtime_.block_on(daemon::connect_service_ws(*client_)));
      ASSERT_TRUE(service_.wait_for_handshakes(++links));
    }
  }
  expect_sent_once("POST", "/devices");
  expect_sent_once("POST", "/cosign/proposals/p1/approve");
}

INSTANTIATE_TEST_SUITE_P(Roads, DeviceLinkTest, ::testing::Values(test::Road::Ws, test::Road::Http),
                         test::road_name);

// Recovery seeds are key material: the page gets them, no log line does.
class RecoverySeedTest : public test::BridgeAreaTest {
 protected:
  RecoverySeedTest() { register_device_commands(registry_); }
};

TEST_P(RecoverySeedTest, SeedsReachThePageAndNoLogLine) {
  const std::string seeds = R"({"seeds":["SEED-SECRET-1","SEED-SECRET-2"]})";
  log::TestSink sink(log::Level::Trace);
  service_.route("GET", "/identifiers/a/recovery-seeds", {200, seeds});
  Answer answer = call("export_recovery_seeds", args(R"({"alias":"a"})"));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, seeds);
  service_.route("GET", "/identifiers/a/recovery-seeds",
                 {500, R"({"error":"locked","seeds":["SEED-SECRET-1"]})"});
  EXPECT_FALSE(call("export_recovery_seeds", args(R"({"alias":"a"})")).ok);
  // Not JSON: over HTTP a decode failure, over the WebSocket the fake's
  // wrapped text.
  service_.route("GET", "/identifiers/a/recovery-seeds", {200, "SEED-SECRET-2 not json"});
  call("export_recovery_seeds", args(R"({"alias":"a"})"));
  test::expect_no_secret_logged(sink, {"SEED-SECRET-1", "SEED-SECRET-2"});
}

INSTANTIATE_TEST_SUITE_P(Roads, RecoverySeedTest,
                         ::testing::Values(test::Road::Ws, test::Road::Http), test::road_name);

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
