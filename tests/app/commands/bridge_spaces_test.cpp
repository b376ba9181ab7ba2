// The space commands through the real dispatcher against the fake service,
// over the WebSocket and over HTTP: creation from a record written anew,
// listing, imports and documents with their defaults, the source folder set
// or removed, contributions, members and their roles, protection rules,
// leaving and closing; and the argument texts that stop a call.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/commands/spaces.hpp"
#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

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

const std::string kSpace =
    R"({"my_role":"owner","id":"s1","name":"N","owner_aid":"Eo","alias":"a","created_at":"t0",)"
    R"("x":1})";
const std::string kSpacePage =
    R"({"id":"s1","name":"N","description":"","owner_aid":"Eo","alias":"a","my_role":"owner",)"
    R"("preset":null,"members":[],"protected":[],"folder":null,"room_id":null,)"
    R"("protected_documents":0,"pending_contributions":0,"closed":false,"created_at":"t0"})";
const std::string kValue = R"({"z":1,"a":{"d":2,"c":1}})";
const std::string kValuePage = R"({"a":{"c":1,"d":2},"z":1})";

std::string list_of(const std::string& item) {
  return "[" + item + "," + item + "]";
}

// A new space with only its alias and name: by key over the WebSocket, in
// member order over HTTP.
const std::string kBareNewSpace =
    R"({"alias":"al","description":"","exclude":[],"lan_only":false,"local_root":null,)"
    R"("members":[],"name":"N","preset":"collaborate","protected":null})";
const std::string kBareNewSpaceText =
    R"({"alias":"al","name":"N","description":"","preset":"collaborate","local_root":null,)"
    R"("members":[],"protected":null,"lan_only":false,"exclude":[]})";
const std::string kPolicy =
    R"({"access":"download","agreements":[],"credential_schemas":[],"guest_allowed":false})";
const std::string kViewOnly =
    R"({"access":"view_only","agreements":[],"credential_schemas":[],"guest_allowed":false})";

std::string create_reason(const std::string& reason) {
  return arg_error("create_space", "req", reason);
}

const std::vector<BridgeCase> kCreationCases = {
    {"list_spaces", "{}", sent("GET", "/spaces"), {200, "[]"}, page("[]")},
    {"list_spaces",
     "{}",
     sent("GET", "/spaces"),
     {200, list_of(kSpace)},
     page(list_of(kSpacePage))},
    {"list_spaces", "{}", sent("GET", "/spaces"), {200, ""}, empty_answer_fails("a sequence")},
    {"get_space",
     R"({"spaceId":"a b/c"})",
     sent("GET", "/spaces/a%20b%2Fc"),
     {200, kSpace},
     page(kSpacePage)},
    {"get_space",
     R"({"spaceId":"Az09-._~é"})",
     sent("GET", "/spaces/Az09-._~%C3%A9"),
     {200, kSpace},
     page(kSpacePage)},
    {"get_space",
     R"({"spaceId":"s1"})",
     sent("GET", "/spaces/s1"),
     {200, ""},
     empty_answer_fails("struct SpaceView")},
    {"get_space", R"({"spaceId":""})", nothing_sent(), {}, bad_segment("")},
    {"get_space", "{}", nothing_sent(), {}, rejected(missing_arg("get_space", "spaceId"))},
    // The record is written anew: defaults in, the page's extra keys out.
    {"create_space",
     R"({"req":{"name":"N","alias":"al"}})",
     sent("POST", "/spaces", kBareNewSpace, kBareNewSpaceText),
     {201, kSpace},
     page(kSpacePage)},
    {"create_space",
     R"({"req":{"alias":"al","name":"N","local_root":null,"protected":null,"id":"s9","folder":"f"}})",
     sent("POST", "/spaces", kBareNewSpace, kBareNewSpaceText),
     {201, kSpace},
     page(kSpacePage)},
    {"create_space",
     R"({"req":["al","N"]})",
     sent("POST", "/spaces", kBareNewSpace, kBareNewSpaceText),
     {201, ""},
     empty_answer_fails("struct SpaceView")},
    {"create_space",
     R"({"req":{"alias":"al","name":"N","preset":{"data_room":null},"local_root":"/f",)"
     R"("members":[{"role":"editor","aid":"Ea","x":1}],"lan_only":true,"exclude":["*.tmp"],)"
     R"("protected":[{"prefix":"p/","policy":{"access":"view_only"},"x":1}]}})",
     sent("POST", "/spaces",
          R"({"alias":"al","description":"","exclude":["*.tmp"],"lan_only":true,)"
          R"("local_root":"/f","members":[{"aid":"Ea","name":null,"role":"editor"}],"name":"N",)"
          R"("preset":"data_room","protected":[{"policy":)" +
              kViewOnly + R"(,"prefix":"p/"}]})",
          R"({"alias":"al","name":"N","description":"","preset":"data_room","local_root":"/f",)"
          R"("members":[{"aid":"Ea","name":null,"role":"editor"}],"protected":[{"prefix":"p/",)"
          R"("policy":)" +
              kViewOnly + R"(}],"lan_only":true,"exclude":["*.tmp"]})"),
     {201, kSpace},
     page(kSpacePage)},
    {"create_space", "{}", nothing_sent(), {}, rejected(missing_arg("create_space", "req"))},
    {"create_space",
     R"({"req":{}})",
     nothing_sent(),
     {},
     rejected(create_reason("missing field `alias`"))},
    {"create_space",
     R"({"req":{"alias":"al"}})",
     nothing_sent(),
     {},
     rejected(create_reason("missing field `name`"))},
    {"create_space",
     R"({"req":["al"]})",
     nothing_sent(),
     {},
     rejected(create_reason("invalid length 1, expected struct NewSpace with 9 elements"))},
    {"create_space",
     R"({"req":{"alias":"al","name":"N","description":null}})",
     nothing_sent(),
     {},
     rejected(create_reason("invalid type: null, expected a string"))},
    {"create_space",
     R"({"req":{"alias":"al","name":"N","preset":"readonly"}})",
     nothing_sent(),
     {},
     rejected(create_reason(
         "unknown variant `readonly`, expected one of `collaborate`, `read_only`, `data_room`"))},
};
BRIDGE_AREA_TEST(SpaceCreation, register_space_commands, kCreationCases);

const std::string kRoom = R"({"id":"r1","name":"Deal","owner_aid":"O","alias":"al","role":"owner",)"
                          R"("created_at":"t0","updated_at":"t1","x":[1]})";
const std::string kRoomPage =
    R"({"id":"r1","name":"Deal","description":"","owner_aid":"O","alias":"al","role":"owner",)"
    R"("created_at":"t0","updated_at":"t1","closed":false,"members":[],"documents":[],)"
    R"("copies":[],"links":[],"agreements":[],"my_agreements":{},"removed":false,)"
    R"("originals":[],"seq":0})";
const std::string kChange = R"({"room":)" + kRoom + R"(,"undelivered":["M"]})";
const std::string kChangePage = R"({"room":)" + kRoomPage + R"(,"undelivered":["M"]})";

const std::vector<BridgeCase> kContentCases = {
    // The import: `folder` "" when absent or null, the failures by key.
    {"import_into_space",
     R"({"spaceId":"a b","paths":["/x","/y z"]})",
     sent("POST", "/spaces/a%20b/import", R"({"folder":"","paths":["/x","/y z"]})",
          R"({"paths":["/x","/y z"],"folder":""})"),
     {200, R"({"failed":{"b":"gone","a":"too big"},"added":["/x"]})"},
     page(R"({"added":["/x"],"failed":{"a":"too big","b":"gone"}})")},
    {"import_into_space",
     R"({"spaceId":"s1","paths":[],"folder":null})",
     sent("POST", "/spaces/s1/import", R"({"folder":"","paths":[]})",
          R"({"paths":[],"folder":""})"),
     {200, R"({"added":[]})"},
     page(R"({"added":[],"failed":{}})")},
    {"import_into_space",
     R"({"spaceId":"s1","paths":["/x"],"folder":"docs"})",
     sent("POST", "/spaces/s1/import", R"({"folder":"docs","paths":["/x"]})",
          R"({"paths":["/x"],"folder":"docs"})"),
     {200, R"({"failed":{}})"},
     failed("incompatible_response", "decode WS response payload: missing field `added`",
            "decode daemon payload: missing field `added` at line 1 column 13")},
    {"import_into_space",
     R"({"spaceId":"s1","paths":[]})",
     sent("POST", "/spaces/s1/import", R"({"folder":"","paths":[]})",
          R"({"paths":[],"folder":""})"),
     {200, ""},
     empty_answer_fails("struct SpaceImport")},
    {"import_into_space",
     R"({"spaceId":"s1"})",
     nothing_sent(),
     {},
     rejected(missing_arg("import_into_space", "paths"))},
    {"import_into_space",
     R"({"spaceId":"s1","paths":["a",1]})",
     nothing_sent(),
     {},
     rejected(
         arg_error("import_into_space", "paths", "invalid type: integer `1`, expected a string"))},
    {"import_into_space",
     R"({"spaceId":"s1","paths":[],"folder":2})",
     nothing_sent(),
     {},
     rejected(
         arg_error("import_into_space", "folder", "invalid type: integer `2`, expected a string"))},
    // A document: absent texts as null, the default policy, never rasterised.
    {"add_space_document",
     R"({"spaceId":"s1"})",
     sent("POST", "/spaces/s1/documents",
          R"({"bytes_b64":null,"mime":null,"name":null,"path":null,"policy":)" + kPolicy +
              R"(,"rasterised":false})",
          R"({"name":null,"mime":null,"bytes_b64":null,"path":null,"policy":)" + kPolicy +
              R"(,"rasterised":false})"),
     {200, kChange},
     page(kChangePage)},
    {"add_space_document",
     R"({"spaceId":"s/1","name":"a.pdf","path":"/no/such","bytesB64":"not base64!",)"
     R"("mime":"application/pdf","policy":null})",
     sent("POST", "/spaces/s%2F1/documents",
          R"({"bytes_b64":"not base64!","mime":"application/pdf","name":"a.pdf",)"
          R"("path":"/no/such","policy":)" +
              kPolicy + R"(,"rasterised":false})",
          R"({"name":"a.pdf","mime":"application/pdf","bytes_b64":"not base64!",)"
          R"("path":"/no/such","policy":)" +
              kPolicy + R"(,"rasterised":false})"),
     {200, kChange},
     page(kChangePage)},
    {"add_space_document",
     R"({"spaceId":"s1","policy":{"access":"view_only"}})",
     sent("POST", "/spaces/s1/documents",
          R"({"bytes_b64":null,"mime":null,"name":null,"path":null,"policy":)" + kViewOnly +
              R"(,"rasterised":false})",
          R"({"name":null,"mime":null,"bytes_b64":null,"path":null,"policy":)" + kViewOnly +
              R"(,"rasterised":false})"),
     {200, ""},
     empty_answer_fails("struct RoomChange")},
    {"add_space_document",
     R"({"spaceId":"s1","mime":1})",
     nothing_sent(),
     {},
     rejected(
         arg_error("add_space_document", "mime", "invalid type: integer `1`, expected a string"))},
    {"add_space_document",
     R"({"spaceId":"s1","policy":"download"})",
     nothing_sent(),
     {},
     rejected(arg_error("add_space_document", "policy",
                        R"(invalid type: string "download", expected struct DocPolicy)"))},
    // The source folder: set by a string, even "", removed by none.
    {"set_space_source",
     R"({"spaceId":"s1","localRoot":"/no/such dir"})",
     sent("PUT", "/spaces/s1/source", R"({"local_root":"/no/such dir"})"),
     {200, kSpace},
     page(kSpacePage)},
    {"set_space_source",
     R"({"spaceId":"s1","localRoot":""})",
     sent("PUT", "/spaces/s1/source", R"({"local_root":""})"),
     {200, kSpace},
     page(kSpacePage)},
    {"set_space_source",
     R"({"spaceId":"s1"})",
     sent("DELETE", "/spaces/s1/source"),
     {200, kSpace},
     page(kSpacePage)},
    {"set_space_source",
     R"({"spaceId":"s 1","localRoot":null})",
     sent("DELETE", "/spaces/s%201/source"),
     {200, ""},
     empty_answer_fails("struct SpaceView")},
    {"set_space_source",
     R"({"spaceId":"s1","localRoot":["/f"]})",
     nothing_sent(),
     {},
     rejected(
         arg_error("set_space_source", "localRoot", "invalid type: sequence, expected a string"))},
    {"set_space_source",
     R"({"localRoot":"/f"})",
     nothing_sent(),
     {},
     rejected(missing_arg("set_space_source", "spaceId"))},
    // The functions' paths refuse what the rows' paths refuse.
    {"set_space_source",
     R"({"spaceId":"..","localRoot":"/f"})",
     nothing_sent(),
     {},
     bad_segment("..")},
    {"import_into_space", R"({"spaceId":"","paths":[]})", nothing_sent(), {}, bad_segment("")},
    {"add_space_document", R"({"spaceId":"."})", nothing_sent(), {}, bad_segment(".")},
    // Contributions pass through as values.
    {"contribute_to_space",
     R"({"spaceId":"s1"})",
     sent("POST", "/spaces/s1/contribute"),
     {200, kValue},
     page(kValuePage)},
    {"contribute_to_space",
     R"({"spaceId":"s1"})",
     sent("POST", "/spaces/s1/contribute"),
     {200, ""},
     page("null")},
    {"list_space_contributions",
     R"({"spaceId":"s1"})",
     sent("GET", "/spaces/s1/contributions"),
     {200, "[]"},
     page("[]")},
    {"list_space_contributions",
     R"({"spaceId":"s1"})",
     sent("GET", "/spaces/s1/contributions"),
     {200, ""},
     page("null")},
};
BRIDGE_AREA_TEST(SpaceContent, register_space_commands, kContentCases);

const std::string kRoleWords = "expected one of `owner`, `editor`, `viewer`";

const std::vector<BridgeCase> kMembershipCases = {
    {"add_space_member",
     R"({"spaceId":"s1","aid":"E/1"})",
     sent("POST", "/spaces/s1/members", R"({"aid":"E/1","name":null,"role":null})"),
     {200, kSpace},
     page(kSpacePage)},
    {"add_space_member",
     R"({"spaceId":"s1","aid":"E1","name":null,"role":null})",
     sent("POST", "/spaces/s1/members", R"({"aid":"E1","name":null,"role":null})"),
     {200, kSpace},
     page(kSpacePage)},
    {"add_space_member",
     R"({"spaceId":"s1","aid":"E1","name":"Ann","role":{"viewer":null}})",
     sent("POST", "/spaces/s1/members", R"({"aid":"E1","name":"Ann","role":"viewer"})"),
     {200, ""},
     empty_answer_fails("struct SpaceView")},
    {"add_space_member",
     R"({"spaceId":"s1","aid":"E1","role":"Owner"})",
     nothing_sent(),
     {},
     rejected(arg_error("add_space_member", "role", "unknown variant `Owner`, " + kRoleWords))},
    {"add_space_member",
     R"({"spaceId":"s1","aid":"E1","role":"admin"})",
     nothing_sent(),
     {},
     rejected(arg_error("add_space_member", "role", "unknown variant `admin`, " + kRoleWords))},
    {"add_space_member",
     R"({"spaceId":"s1","name":"Ann"})",
     nothing_sent(),
     {},
     rejected(missing_arg("add_space_member", "aid"))},
    {"set_space_member_role",
     R"({"spaceId":"s1","aid":"a/b","role":"editor"})",
     sent("PATCH", "/spaces/s1/members/a%2Fb", R"({"role":"editor"})"),
     {200, kSpace},
     page(kSpacePage)},
    {"set_space_member_role",
     R"({"spaceId":"s1","aid":"E1"})",
     nothing_sent(),
     {},
     rejected(missing_arg("set_space_member_role", "role"))},
    {"set_space_member_role",
     R"({"spaceId":"s1","aid":"E1","role":2})",
     nothing_sent(),
     {},
     rejected(arg_error("set_space_member_role", "role",
                        "invalid type: integer `2`, expected string or map"))},
    {"remove_space_member",
     R"({"spaceId":"s 1","aid":"E/1"})",
     sent("DELETE", "/spaces/s%201/members/E%2F1"),
     {200, kSpace},
     page(kSpacePage)},
    {"remove_space_member",
     R"({"spaceId":"s1","aid":".."})",
     nothing_sent(),
     {},
     bad_segment("..")},
    // The whole list of rules every time, written anew from the records.
    {"set_space_protection",
     R"({"spaceId":"s1","rules":[]})",
     sent("PUT", "/spaces/s1/protection", "[]"),
     {200, kSpace},
     page(kSpacePage)},
    {"set_space_protection",
     R"({"spaceId":"s1","rules":[{"prefix":"b/","policy":{"access":"view_only"},"x":1},)"
     R"({"policy":{},"prefix":"b/"}]})",
     sent("PUT", "/spaces/s1/protection",
          R"([{"policy":)" + kViewOnly + R"(,"prefix":"b/"},{"policy":)" + kPolicy +
              R"(,"prefix":"b/"}])",
          R"([{"prefix":"b/","policy":)" + kViewOnly + R"(},{"prefix":"b/","policy":)" + kPolicy +
              "}]"),
     {200, kSpace},
     page(kSpacePage)},
    // A rule without its prefix protects from the root.
    {"set_space_protection",
     R"({"spaceId":"s1","rules":[{"policy":{}}]})",
     sent("PUT", "/spaces/s1/protection", R"([{"policy":)" + kPolicy + R"(,"prefix":""}])",
          R"([{"prefix":"","policy":)" + kPolicy + "}]"),
     {200, kSpace},
     page(kSpacePage)},
    {"set_space_protection",
     R"({"spaceId":"s1","rules":null})",
     nothing_sent(),
     {},
     rejected(
         arg_error("set_space_protection", "rules", "invalid type: null, expected a sequence"))},
    {"set_space_protection",
     R"({"spaceId":"s1","rules":{"prefix":"p"}})",
     nothing_sent(),
     {},
     rejected(
         arg_error("set_space_protection", "rules", "invalid type: map, expected a sequence"))},
    {"set_space_protection",
     R"({"spaceId":"s1","rules":[{"prefix":"p"}]})",
     nothing_sent(),
     {},
     rejected(arg_error("set_space_protection", "rules", "missing field `policy`"))},
    {"leave_space",
     R"({"spaceId":"a b/c"})",
     sent("POST", "/spaces/a%20b%2Fc/leave"),
     {200, ""},
     page("null")},
    {"leave_space",
     R"({"spaceId":"s1"})",
     sent("POST", "/spaces/s1/leave"),
     {200, kValue},
     page(kValuePage)},
    {"close_space",
     R"({"spaceId":"s1"})",
     sent("POST", "/spaces/s1/close"),
     {200, kSpace},
     page(kSpacePage)},
    {"close_space",
     R"({"spaceId":"s1"})",
     sent("POST", "/spaces/s1/close"),
     {204, ""},
     empty_answer_fails("struct SpaceView")},
    {"close_space",
     R"({"spaceId":"s1"})",
     sent("POST", "/spaces/s1/close"),
     {403, R"({"code":"forbidden","error":"only the owner may close"})"},
     failed("forbidden", "only the owner may close")},
};
BRIDGE_AREA_TEST(SpaceMembership, register_space_commands, kMembershipCases);

// Imports and documents keep waiting where every other request gives up, on
// both roads.
class SpaceLongWaitTest : public test::BridgeAreaTest {
 protected:
  static Timings short_requests() {
    Timings t = test::bridge_timings();
    t.request_timeout = std::chrono::milliseconds(150);
    return t;
  }
  SpaceLongWaitTest() : BridgeAreaTest(short_requests()) { register_space_commands(registry_); }
};

TEST_P(SpaceLongWaitTest, ImportsAndDocumentsTakeTheLongTimeOut) {
  using namespace std::chrono_literals;
  service_.route("POST", "/spaces/s1/import", {200, R"({"added":["/x"]})", 400ms});
  service_.route("POST", "/spaces/s1/documents", {200, kChange, 400ms});
  service_.route("POST", "/spaces/s1/contribute", {200, "{}", 400ms});
  test::Answer imported = call("import_into_space", args(R"({"spaceId":"s1","paths":["/x"]})"));
  EXPECT_TRUE(imported.ok) << imported.json;
  EXPECT_EQ(imported.json, R"({"added":["/x"],"failed":{}})");
  test::Answer added = call("add_space_document", args(R"({"spaceId":"s1"})"));
  EXPECT_TRUE(added.ok) << added.json;
  EXPECT_EQ(added.json, kChangePage);
  test::Answer contributed = call("contribute_to_space", args(R"({"spaceId":"s1"})"));
  ASSERT_FALSE(contributed.ok);
  EXPECT_EQ(*contributed.value().find("code"), json::Value("timeout")) << contributed.json;
}

INSTANTIATE_TEST_SUITE_P(Roads, SpaceLongWaitTest,
                         ::testing::Values(test::Road::Ws, test::Road::Http), test::road_name);

// The long wait is the timing table's, not a constant: when it runs out the
// call ends, and nothing is sent again.
class SpaceLongLimitTest : public test::BridgeAreaTest {
 protected:
  static Timings short_long_requests() {
    Timings t = test::bridge_timings();
    t.long_request_timeout = std::chrono::milliseconds(200);
    return t;
  }
  SpaceLongLimitTest() : BridgeAreaTest(short_long_requests()) {
    register_space_commands(registry_);
  }
};

TEST_P(SpaceLongLimitTest, ImportsAndDocumentsEndWhenTheLongTimeOutRunsOut) {
  service_.route("POST", "/spaces/s1/import", tavrin::test::FakeRoute::never());
  service_.route("POST", "/spaces/s1/documents", tavrin::test::FakeRoute::never());
  for (const char* command : {"import_into_space", "add_space_document"}) {
    SCOPED_TRACE(command);
    service_.clear_requests();
    test::Answer a = call(command, args(R"({"spaceId":"s1","paths":[]})"));
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(*a.value().find("code"), json::Value("timeout")) << a.json;
    if (GetParam() == test::Road::Ws) {
      EXPECT_EQ(*a.value().find("message"), json::Value("WS request timed out"));
    }
    EXPECT_EQ(service_.requests().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, SpaceLongLimitTest,
                         ::testing::Values(test::Road::Ws, test::Road::Http), test::road_name);

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
