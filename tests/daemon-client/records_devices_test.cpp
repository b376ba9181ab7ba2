// Device records on both roads: the device with its platform, role and
// capabilities, the manifest, linked identities, enrolment tokens and
// invitations, a contact's peer-to-peer devices and the devices draining a
// box; required, defaulted and optional members, the array forms, and lists
// that fail as a whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/devices.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::expect_roads;
using json_roads::with;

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

const std::string kDefaultCapabilities =
    R"({"notifications":true,"file_sync":false,"clipboard":false,"signing":true,"daemon":false})";

// The written form of a device with only its required members.
const std::string kDevice = R"({"id":"d1","name":"Laptop","platform":"laptop","role":"member",)"
                            R"("status":"active","main_aid":"EM","capabilities":)" +
                            kDefaultCapabilities + R"(,"created_at":"t0"})";

TEST(DevicePlatformWords, OtherCarriesItsText) {
  const std::string bare_other = R"("other")";
  const std::string null_other = R"({"other":null})";
  const std::string valued_phone = R"({"phone":"x"})";
  const std::string two = R"({"phone":null,"tablet":null})";
  const std::string capital = R"("Desktop")";
  expect_roads<DevicePlatform>({
      {R"("browser")", R"(ok "browser")"},
      {R"({"phone":null})", R"(ok "phone")"},
      {R"({"other":"Fridge"})", R"(ok {"other":"Fridge"})"},
      {R"({ "other" : "" })", R"(ok {"other":""})"},
      {bare_other, "invalid type: unit variant, expected newtype variant" + at_end(bare_other)},
      {null_other, "invalid type: null, expected a string" + at_end_of(null_other, "null")},
      {valued_phone,
       "invalid type: string \"x\", expected unit" + at_end_of(valued_phone, R"("x")")},
      {two, "expected value" + at_end_of(two, "null"),
       "invalid value: map, expected map with a single key"},
      {capital,
       "unknown variant `Desktop`, expected one of `desktop`, `laptop`, `phone`, `tablet`, "
       "`browser`, `other`" +
           at_end(capital)},
      {"3", "expected value at line 1 column 1",
       "invalid type: integer `3`, expected string or map"},
  });
}

TEST(DeviceRecord, RoleStatusAndPlatformAsReceived) {
  const std::string full =
      R"({"id":"d1","name":"Fridge","platform":{"other":"Fridge"},"role":"primary",)"
      R"("status":"lost","device_aid":"ED","device_alias":"fridge","slot_pubkey_cesr":"DK",)"
      R"("member_backend":"local","main_aid":"EM","multisig_group_alias":"grp",)"
      R"("credential_said":"EC","capabilities":{"notifications":false,"file_sync":true,)"
      R"("clipboard":true,"signing":false,"daemon":true},"enrolled_at":"t1",)"
      R"("last_seen_at":"t2","revoked_at":"t3","replaces_device_id":"d0","created_at":"t0",)"
      R"("topic_token":"tt"})";
  const std::string no_role = with(kDevice, R"("role":"member",)", "");
  const std::string owner = with(kDevice, R"("member")", R"("owner")");
  const std::string bare_other = with(kDevice, R"("laptop")", R"("other")");
  const std::string twice = with(kDevice, R"("main_aid")",
                                 R"("device_aid":null,"device_aid":"E",)"
                                 R"("main_aid")");
  expect_roads<DeviceRecord>({
      {full, "ok " + full},
      {with(kDevice, R"("member")", R"({"secondary":null})"),
       "ok " + with(kDevice, R"("member")", R"("secondary")")},
      {with(kDevice, R"("active")", R"({"lost":null})"),
       "ok " + with(kDevice, R"("active")", R"("lost")")},
      {no_role, "missing field `role`" + at_end(no_role)},
      {owner, "unknown variant `owner`, expected one of `member`, `primary`, `secondary`" +
                  at_end_of(owner, R"("owner")")},
      {bare_other, "invalid type: unit variant, expected newtype variant" +
                       at_end_of(bare_other, R"("other")")},
      {twice, "duplicate field `device_aid`" + at_end_of(twice, R"(null,"device_aid")"),
       "ok " + with(kDevice, R"("main_aid")", R"("device_aid":"E","main_aid")")},
      {R"({"x":{"y":[1,{"z":null}]},"created_at":"t0","capabilities":{},"main_aid":"EM",)"
       R"("device_alias":null,"status":"active","role":"member","platform":"laptop",)"
       R"("name":"Laptop","id":"d1","topic_token":null})",
       "ok " + kDevice},
      {"null", "invalid type: null, expected struct DeviceRecord at line 1 column 4"},
  });
}

TEST(DeviceRecord, CapabilitiesDefaultedButNeverNull) {
  const std::string without = with(kDevice, R"("capabilities":)" + kDefaultCapabilities + ",", "");
  const std::string null_caps = with(kDevice, kDefaultCapabilities, "null");
  expect_roads<DeviceRecord>({
      {without, "ok " + kDevice},
      {with(kDevice, kDefaultCapabilities, "[]"), "ok " + kDevice},
      {null_caps,
       "invalid type: null, expected struct DeviceCapabilities" + at_end_of(null_caps, "null")},
  });
  expect_roads<DeviceCapabilities>({
      {"{}", "ok " + kDefaultCapabilities},
      {"[]", "ok " + kDefaultCapabilities},
      {R"({"signing":false})",
       R"(ok {"notifications":true,"file_sync":false,"clipboard":false,"signing":false,)"
       R"("daemon":false})"},
      {"[false]", "ok " + with(kDefaultCapabilities, "true", "false")},
      {"[true,true,true,false,true]",
       R"(ok {"notifications":true,"file_sync":true,"clipboard":true,"signing":false,)"
       R"("daemon":true})"},
      {R"({"x":{"notifications":false},"file_sync":true})",
       "ok " + with(kDefaultCapabilities, R"("file_sync":false)", R"("file_sync":true)")},
      {"[true,true,true,false,true,true]", "trailing characters at line 1 column 28",
       "invalid length 6, expected fewer elements in array"},
      {R"({"notifications":null})", "invalid type: null, expected a boolean at line 1 column 21"},
      {R"({"daemon":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 16"},
      {R"({"daemon":true,"daemon":false})", "duplicate field `daemon` at line 1 column 23",
       "ok " + kDefaultCapabilities},
      {R"("all")",
       "invalid type: string \"all\", expected struct DeviceCapabilities at line 1 "
       "column 5"},
  });
  // As a request body member: null when the page gave none, else all five
  // switches in key order.
  EXPECT_EQ(json::to_text(json::to_value(std::optional<DeviceCapabilities>{})), "null");
  EXPECT_EQ(json::to_text(json::to_value(std::optional<DeviceCapabilities>{DeviceCapabilities{}})),
            R"({"clipboard":false,"daemon":false,"file_sync":false,"notifications":true,)"
            R"("signing":true})");
}

TEST(DeviceRecord, ArrayFormMayDropOnlyTheTopicToken) {
  const std::string eighteen =
      R"(["d1","Laptop","laptop","primary","active",null,null,null,null,"EM",null,null,[],)"
      R"(null,null,null,null,"t0"])";
  const std::string seventeen = with(eighteen, R"(,"t0")", "");
  const std::string null_caps = with(eighteen, "[]", "null");
  const std::string twenty = with(eighteen, R"("t0")", R"("t0","tt",1)");
  expect_roads<DeviceRecord>({
      {eighteen, "ok " + with(kDevice, R"("member")", R"("primary")")},
      {with(with(eighteen, R"("t0")", R"("t0","tt")"), "null", R"("ED")"),
       "ok " + with(with(with(kDevice, R"("member")", R"("primary")"), R"("main_aid")",
                         R"("device_aid":"ED","main_aid")"),
                    R"("t0")", R"("t0","topic_token":"tt")")},
      {seventeen,
       "invalid length 17, expected struct DeviceRecord with 19 elements" + at_end(seventeen)},
      {R"(["d1","Laptop","laptop","member"])",
       "invalid length 4, expected struct DeviceRecord with 19 elements at line 1 column 33"},
      {null_caps, "invalid type: null, expected struct DeviceCapabilities" +
                      at_end_of(null_caps, R"("EM",null,null,null)")},
      {twenty, "trailing characters" + at_end_of(twenty, ",1"),
       "invalid length 20, expected fewer elements in array"},
  });
  expect_roads<std::vector<DeviceRecord>>({
      {"[]", "ok []"},
      {"[" + kDevice + "," + eighteen + "]",
       "ok [" + kDevice + "," + with(kDevice, R"("member")", R"("primary")") + "]"},
  });
}

const std::string kManifest =
    R"({"main_aid":"EM","threshold":1,"devices":[],"version":3,"updated_at":"t",)"
    R"("pending_group_rotation":false,"reserve_slot_seeds":[],"reserve_pool_sn":0})";

TEST(DeviceManifestRecord, ThresholdDefaultsToOne) {
  const std::string minimal = R"({"main_aid":"EM","devices":[],"version":3,"updated_at":"t"})";
  const std::string full =
      R"({"main_aid":"EM","multisig_prefix":"EP","threshold":2,"devices":[)" + kDevice +
      R"(],"version":18446744073709551615,"updated_at":"t","pending_group_rotation":true,)"
      R"("reserve_slot_seeds":["s1","s2"],"reserve_pool_sn":7,"watcher_endrole":"w"})";
  const std::string no_devices = with(minimal, R"("devices":[],)", "");
  const std::string neither = with(no_devices, R"("main_aid":"EM",)", "");
  const std::string null_devices = with(minimal, "[]", "null");
  const std::string fraction = with(minimal, R"("version":3)", R"("threshold":2.0,"version":3)");
  const std::string negative = with(minimal, R"("version":3)", R"("threshold":-1,"version":3)");
  const std::string six = R"(["EM",null,5,[],3,"t"])";
  const std::string five = R"(["EM",null,5,[],3])";
  const std::string bad_seed = with(minimal, R"("version":3)", R"("reserve_slot_seeds":[1])");
  const std::string second_bad =
      "[" + kDevice + "," + with(kDevice, R"(,"created_at":"t0")", "") + "]";
  expect_roads<DeviceManifest>({
      {minimal, "ok " + kManifest},
      {with(minimal, R"("version")", R"("multisig_prefix":null,"watcher_endrole":null,"version")"),
       "ok " + kManifest},
      {full, "ok " + full},
      {R"({"x":[{"y":{}}],)" + minimal.substr(1), "ok " + kManifest},
      {no_devices, "missing field `devices`" + at_end(no_devices)},
      {neither, "missing field `main_aid`" + at_end(neither)},
      {null_devices, "invalid type: null, expected a sequence" + at_end_of(null_devices, "null")},
      {fraction, "invalid type: floating point `2.0`, expected u64" + at_end_of(fraction, "2.0")},
      {negative, "invalid value: integer `-1`, expected u64" + at_end_of(negative, "-1")},
      {bad_seed, "invalid type: integer `1`, expected a string" + at_end_of(bad_seed, "[1")},
      {six, "ok " + with(kManifest, R"("threshold":1)", R"("threshold":5)")},
      {five, "invalid length 5, expected struct DeviceManifest with 10 elements" + at_end(five)},
      {"null", "invalid type: null, expected struct DeviceManifest at line 1 column 4"},
  });
  expect_roads<std::vector<DeviceRecord>>({
      {second_bad,
       "missing field `created_at`" + at_end(second_bad.substr(0, second_bad.size() - 1))},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
  });
}

TEST(LinkedIdentityRecord, OptionalTextsAndUntypedWitnesses) {
  const std::string bare =
      R"({"group_aid":"EG","local_device_alias":"me","local_member_aid":"EL","joined_at":"t"})";
  const std::string full =
      R"({"group_aid":"EG","group_name":"Home","local_device_alias":"me",)"
      R"("local_member_aid":"EL","joined_at":"t","multisig_member_alias":"m",)"
      R"("last_kel_synced_at":"s","witnesses":["w",{"b":1,"a":[]},2],"watcher_endrole":"r"})";
  const std::string null_witnesses = with(bare, R"("t")", R"("t","witnesses":null)");
  const std::string third_bad =
      "[" + bare + "," + bare + "," + with(bare, R"(,"joined_at":"t")", "") + "]";
  const std::string four = R"([["EG",null,"me","EL"]])";
  expect_roads<std::vector<LinkedIdentity>>({
      {"[]", "ok []"},
      {"[" + with(bare, R"("t")", R"("t","group_name":null,"witnesses":[])") + "]",
       "ok [" + bare + "]"},
      {"[" + full + "]", "ok [" + with(full, R"({"b":1,"a":[]})", R"({"a":[],"b":1})") + "]"},
      {R"([["EG",null,"me","EL","t"]])", "ok [" + bare + "]"},
      {"[" + null_witnesses + "]",
       "invalid type: null, expected a sequence" + at_end_of("[" + null_witnesses + "]", "null")},
      {third_bad, "missing field `joined_at`" + at_end(third_bad.substr(0, third_bad.size() - 1))},
      {four,
       "invalid length 4, expected struct LinkedIdentity with 9 elements" + at_end_of(four, "]")},
      {bare, "invalid type: map, expected a sequence at line 1 column 1"},
  });
}

const std::string kToken =
    R"({"token":"tok","sponsor_aid":"ES","main_aid":"EM","device_name":"Phone",)"
    R"("device_platform":"phone","expires_at":"t"})";

TEST(EnrollmentRecords, TokenSignatureAndInviteExpiry) {
  const std::string no_platform = with(kToken, R"("device_platform":"phone",)", "");
  const std::string signed_twice =
      with(kToken, R"("t")", R"("t","signature":"s1","signature":"s2")");
  const std::string five = R"(["tok","ES","EM","Phone","phone"])";
  const std::string eight = R"(["tok","ES","EM","Phone","phone","t",null,1])";
  expect_roads<EnrollmentToken>({
      {with(kToken, R"("t")", R"("t","signature":null)"), "ok " + kToken},
      {with(kToken, R"("t")", R"("t","signature":"sig")"),
       "ok " + with(kToken, R"("t")", R"("t","signature":"sig")")},
      {R"(["tok","ES","EM","Phone",{"other":"Watch"},"t"])",
       "ok " + with(kToken, R"("phone")", R"({"other":"Watch"})")},
      {no_platform, "missing field `device_platform`" + at_end(no_platform)},
      {signed_twice, "duplicate field `signature`" + at_end_of(signed_twice, R"("s1","signature")"),
       "ok " + with(kToken, R"("t")", R"("t","signature":"s2")")},
      {five, "invalid length 5, expected struct EnrollmentToken with 7 elements" + at_end(five)},
      {eight, "trailing characters" + at_end_of(eight, ",1"),
       "invalid length 8, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct EnrollmentToken at line 1 column 4"},
  });
  const std::string invite = R"({"deep_link_url":"tavrin://enroll","fingerprint":"F","exp_unix":0,)"
                             R"("primary_node_id":"N"})";
  const std::string huge = with(invite, ":0", ":9223372036854775808");
  const std::string fraction = with(invite, ":0", ":1.5");
  const std::string digits = with(invite, ":0", R"(:"12")");
  const std::string no_node = with(invite, R"(,"primary_node_id":"N")", "");
  const std::string three = R"(["tavrin://enroll","F",0])";
  expect_roads<EnrollmentInvite>({
      {invite, "ok " + invite},
      {with(invite, ":0", ":-9223372036854775808"),
       "ok " + with(invite, ":0", ":-9223372036854775808")},
      {R"(["tavrin://enroll","F",9223372036854775807,"N"])",
       "ok " + with(invite, ":0", ":9223372036854775807")},
      {huge, "invalid value: integer `9223372036854775808`, expected i64" +
                 at_end_of(huge, "9223372036854775808")},
      {fraction, "invalid type: floating point `1.5`, expected i64" + at_end_of(fraction, "1.5")},
      {digits, "invalid type: string \"12\", expected i64" + at_end_of(digits, R"("12")")},
      {no_node, "missing field `primary_node_id`" + at_end(no_node)},
      {three, "invalid length 3, expected struct EnrollmentInvite with 4 elements" + at_end(three)},
      {"null", "invalid type: null, expected struct EnrollmentInvite at line 1 column 4"},
  });
}

const std::string kDrain =
    R"({"device_active_window_days":0,"box_messages":0,"box_bytes":0,"delete_on_drain":false,)"
    R"("devices":[],"this_device_id":"me"})";

TEST(DrainDevicesRecord, DefaultsAndWidths) {
  const std::string no_id = with(kDrain, R"(,"this_device_id":"me")", "");
  const std::string null_bytes = R"({"this_device_id":"me","box_bytes":null})";
  const std::string window_negative = R"({"this_device_id":"me","device_active_window_days":-1})";
  const std::string window_big =
      R"({"this_device_id":"me","device_active_window_days":4294967296})";
  const std::string device =
      R"({"device_id":"d","acked_seq":-4,"updated_at":"t","active":false,"behind":0,)"
      R"("holding_floor":false})";
  const std::string second_bad =
      R"({"this_device_id":"me","devices":[["d",-4,"t"],{"device_id":"e","updated_at":"t"}]})";
  const std::string two = R"({"this_device_id":"me","devices":[["d",-4]]})";
  const std::string five = R"([1,2,3,true,[]])";
  expect_roads<DrainDevicesResponse>({
      {R"({"this_device_id":"me"})", "ok " + kDrain},
      {no_id, "missing field `this_device_id`" + at_end(no_id)},
      {null_bytes, "invalid type: null, expected i64" + at_end_of(null_bytes, "null")},
      {R"({"this_device_id":"me","box_bytes":-1})",
       "ok " + with(kDrain, R"("box_bytes":0)", R"("box_bytes":-1)")},
      {window_negative,
       "invalid value: integer `-1`, expected u32" + at_end_of(window_negative, "-1")},
      {window_big,
       "invalid value: integer `4294967296`, expected u32" + at_end_of(window_big, "4294967296")},
      {R"({"this_device_id":"me","devices":[{"device_id":"d","acked_seq":-4,"updated_at":"t"}]})",
       "ok " + with(kDrain, "[]", "[" + device + "]")},
      {R"([7,-1,2,true,[["d",-4,"t",true,3,true]],"me"])",
       R"(ok {"device_active_window_days":7,"box_messages":-1,"box_bytes":2,)"
       R"("delete_on_drain":true,"devices":[{"device_id":"d","acked_seq":-4,"updated_at":"t",)"
       R"("active":true,"behind":3,"holding_floor":true}],"this_device_id":"me"})"},
      {second_bad, "missing field `acked_seq`" + at_end_of(second_bad, R"("t"})")},
      {two, "invalid length 2, expected struct DrainDevice with 6 elements" + at_end_of(two, "]")},
      {five,
       "invalid length 5, expected struct DrainDevicesResponse with 6 elements" + at_end(five)},
      {"null", "invalid type: null, expected struct DrainDevicesResponse at line 1 column 4"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
