// Space records: the roster of a channel with its trust word, its members'
// catch-all roles and its optional head and sequence; spaces with their
// members, roles and protection rules; the result of an import into a space;
// the maps of texts the service answers with; and a new space as the page
// describes it. On both roads, with writer goldens for minimal and full forms.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "daemon-client/records/spaces.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::with;
using json_roads::with_more;

const std::string kRoster =
    R"({"trust":"signed","members":[{"aid":"Ea","role":"admin","signed":true},)"
    R"({"aid":"Eb","role":"member","signed":false}],"head":"Eh","seq":18446744073709551615})";
const std::string kRosterBare = R"({"trust":"unsigned","members":[]})";

TEST(ChannelRosterViewRecord, TrustMembersAndOptionalHead) {
  const std::string null_head_seq = with_more(kRosterBare, R"(,"head":null,"seq":null)");
  const std::string no_trust_members = "{}";
  const std::string no_members = R"({"trust":"signed"})";
  const std::string bad_trust = R"({"trust":"Signed","members":[]})";
  const std::string object_trust = R"({"trust":{"unsigned":null},"members":[]})";
  const std::string null_members = R"({"trust":"signed","members":null})";
  const std::string text_member = R"({"trust":"signed","members":["Ea"]})";
  const std::string head_twice = with_more(kRosterBare, R"(,"head":null,"head":"x")");
  const std::string negative_seq = with_more(kRosterBare, R"(,"seq":-1)");
  const std::string two = R"(["signed",[]])";
  const std::string three = R"(["signed",[],"Eh"])";
  const std::string one = R"(["signed"])";
  const std::string five = R"(["signed",[],"Eh",1,2])";
  expect_roads<ChannelRosterView>({
      {kRoster, "ok " + kRoster},
      {kRosterBare, "ok " + kRosterBare},
      {null_head_seq, "ok " + kRosterBare},
      {no_trust_members, "missing field `trust` at line 1 column 2"},
      {no_members, "missing field `members`" + at_end(no_members)},
      {bad_trust, "unknown variant `Signed`, expected `signed` or `unsigned`" +
                      at_end_of(bad_trust, R"("Signed")")},
      {object_trust, "ok " + kRosterBare},
      {null_members,
       "invalid type: null, expected a sequence" + at_end_of(null_members, R"("members":null)")},
      {text_member, R"(invalid type: string "Ea", expected struct RosterMemberView)" +
                        at_end_of(text_member, R"("Ea")")},
      // A parsed value keeps the later of two equal keys.
      {head_twice, "duplicate field `head`" + at_end_of(head_twice, R"(null,"head")"),
       "ok " + with_more(kRosterBare, R"(,"head":"x")")},
      {negative_seq,
       "invalid value: integer `-1`, expected u64" + at_end_of(negative_seq, R"("seq":-1)")},
      {two, R"(ok {"trust":"signed","members":[]})"},
      {three, R"(ok {"trust":"signed","members":[],"head":"Eh"})"},
      {one, "invalid length 1, expected struct ChannelRosterView with 4 elements" + at_end(one)},
      {five, "trailing characters" + at_end_of(five, "1,2"),
       "invalid length 5, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct ChannelRosterView at line 1 column 4"},
  });
}

TEST(RosterMemberViewRecord, CatchAllRoleAndRequiredMembers) {
  const std::string member = R"({"aid":"Ea","role":"owner","signed":true})";
  const std::string other_role = with(member, R"("owner")", R"("guest")");
  const std::string unknown_role = with(member, R"("owner")", R"("unknown")");
  const std::string object_role = with(member, R"("owner")", R"({"creator":null})");
  const std::string no_aid_signed = R"({"role":"owner"})";
  const std::string null_signed = with(member, "true", "null");
  const std::string null_aid = with(member, R"("Ea")", "null");
  const std::string two = R"(["Ea","admin"])";
  expect_roads<RosterMemberView>({
      {member, "ok " + member},
      {other_role, "ok " + unknown_role},
      {unknown_role, "ok " + unknown_role},
      {object_role, "ok " + with(member, R"("owner")", R"("creator")")},
      {no_aid_signed, "missing field `aid`" + at_end(no_aid_signed)},
      {null_signed, "invalid type: null, expected a boolean" + at_end_of(null_signed, "null")},
      {null_aid, "invalid type: null, expected a string" + at_end_of(null_aid, "null")},
      {R"(["Ea","admin",false])", R"(ok {"aid":"Ea","role":"admin","signed":false})"},
      {two, "invalid length 2, expected struct RosterMemberView with 3 elements" + at_end(two)},
  });
}

const std::string kRoleWords = "expected one of `owner`, `editor`, `viewer`";

TEST(SpaceMemberRecord, OptionalTimesAreLeftOutAndRoleIsOneOfThree) {
  const std::string bare = R"({"aid":"Ea","role":"viewer","added_at":"t0"})";
  const std::string full =
      R"({"aid":"Ea","name":"Ann","role":"owner","added_at":"t0","role_at":"t1",)"
      R"("removed_at":"t2","left_at":"t3"})";
  const std::string null_name_left = with_more(bare, R"(,"name":null,"left_at":null)");
  const std::string capital_role = with(bare, R"("viewer")", R"("Viewer")");
  const std::string object_role = with(bare, R"("viewer")", R"({"editor":null})");
  const std::string no_added = with(bare, R"(,"added_at":"t0")", "");
  const std::string number_aid = with(bare, R"("Ea")", "5");
  const std::string only_aid = R"(["Ea"])";
  const std::string four = R"(["Ea",null,"editor","t0"])";
  const std::string eight = R"(["Ea",null,"editor","t0",null,null,null,1])";
  expect_roads<SpaceMember>({
      {bare, "ok " + bare},
      {full, "ok " + full},
      {null_name_left, "ok " + bare},
      {capital_role,
       "unknown variant `Viewer`, " + kRoleWords + at_end_of(capital_role, R"("Viewer")")},
      {object_role, "ok " + with(bare, "viewer", "editor")},
      {no_added, "missing field `added_at`" + at_end(no_added)},
      {number_aid, "invalid type: integer `5`, expected a string" + at_end_of(number_aid, "5")},
      {only_aid,
       "invalid length 1, expected struct SpaceMember with 7 elements" + at_end(only_aid)},
      {four, R"(ok {"aid":"Ea","role":"editor","added_at":"t0"})"},
      {eight, "trailing characters" + at_end_of(eight, "null,1"),
       "invalid length 8, expected fewer elements in array"},
  });
  expect_roads<std::vector<SpaceMember>>({
      {"[]", "ok []"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
  });
}

TEST(NewSpaceMemberRecord, AbsentNameAndRoleAreWrittenAsNull) {
  const std::string out = R"({"aid":"Ea","name":null,"role":null})";
  const std::string four = R"(["Ea",null,null,1])";
  expect_roads<NewSpaceMember>({
      {R"(["Ea"])", "ok " + out},
      {R"({"aid":"Ea"})", "ok " + out},
      {R"({"aid":"Ea","name":"Ann","role":{"viewer":null}})",
       R"(ok {"aid":"Ea","name":"Ann","role":"viewer"})"},
      {R"({"name":"Ann"})", "missing field `aid` at line 1 column 14"},
      {R"({"aid":"Ea","role":"admin"})",
       "unknown variant `admin`, " + kRoleWords + " at line 1 column 26"},
      {four, "trailing characters" + at_end_of(four, "null,1"),
       "invalid length 4, expected fewer elements in array"},
  });
  // The WebSocket body is built as a value: keys in byte order, nulls kept.
  NewSpaceMember member;
  member.aid = "Ea";
  EXPECT_EQ(json::to_text(json::to_value(member)), R"({"aid":"Ea","name":null,"role":null})");
  member.name = "Ann";
  member.role = SpaceRole::Editor;
  EXPECT_EQ(json::to_text(json::to_value(member)), R"({"aid":"Ea","name":"Ann","role":"editor"})");
  EXPECT_EQ(json::to_text(json::to_value(SpaceRole::Viewer)), R"("viewer")");
}

const std::string kSpaceMinimal =
    R"({"id":"s1","name":"N","owner_aid":"Eo","alias":"a","my_role":"owner","created_at":"t0"})";
const std::string kSpaceMinimalOut =
    R"({"id":"s1","name":"N","description":"","owner_aid":"Eo","alias":"a","my_role":"owner",)"
    R"("preset":null,"members":[],"protected":[],"folder":null,"room_id":null,)"
    R"("protected_documents":0,"pending_contributions":0,"closed":false,"created_at":"t0"})";
const std::string kSpaceFull =
    R"({"id":"s1","name":"N","description":"D","owner_aid":"Eo","alias":"a","my_role":"editor",)"
    R"("preset":"read_only","members":[{"aid":"Ea","role":"viewer","added_at":"t"}],)"
    R"("protected":[],"folder":{"local_root":"/f","offer_pending":false,"file_count":1,)"
    R"("total_bytes":2,"last_synced_at":null,"paused":false,"lan_only":false,"ended":false,)"
    R"("failures":0,"behind":false,"last_outcome":null},"room_id":"r1",)"
    R"("protected_documents":3,"pending_contributions":4,"closed":true,"created_at":"t0",)"
    R"("source_failures":{"a":"x","b":"y"},"source_root":"/src","source_note":"n"})";

TEST(SpaceViewRecord, NullForPresetFolderAndRoomButSourceMembersLeftOut) {
  const std::string unsorted_failures =
      with(kSpaceFull, R"({"a":"x","b":"y"})", R"({"b":"y","a":"q","a":"x"})");
  const std::string null_optionals = with_more(
      kSpaceMinimal,
      R"(,"preset":null,"folder":null,"room_id":null,"source_root":null,"source_note":null)");
  const std::string empty_failures = with_more(kSpaceMinimal, R"(,"source_failures":{})");
  const std::string null_description = with_more(kSpaceMinimal, R"(,"description":null)");
  const std::string null_closed = with_more(kSpaceMinimal, R"(,"closed":null)");
  const std::string number_failure = with_more(kSpaceMinimal, R"(,"source_failures":{"a":1})");
  const std::string no_created = with(kSpaceMinimal, R"(,"created_at":"t0")", "");
  const std::string fifteen =
      R"(["s1","N","","Eo","a","owner",null,[],[],null,null,0,0,false,"t0"])";
  const std::string fourteen = with(fifteen, R"(,"t0"])", "]");
  const std::string nineteen = with(fifteen, R"("t0"])", R"("t0",{},null,null,1])");
  expect_roads<SpaceView>({
      {kSpaceMinimal, "ok " + kSpaceMinimalOut},
      {kSpaceFull, "ok " + kSpaceFull},
      {unsorted_failures, "ok " + kSpaceFull},
      {null_optionals, "ok " + kSpaceMinimalOut},
      {empty_failures, "ok " + kSpaceMinimalOut},
      {null_description,
       "invalid type: null, expected a string" + at_end_of(null_description, "null")},
      {null_closed, "invalid type: null, expected a boolean" + at_end_of(null_closed, "null")},
      {number_failure,
       "invalid type: integer `1`, expected a string" + at_end_of(number_failure, R"("a":1)")},
      {no_created, "missing field `created_at`" + at_end(no_created)},
      {fifteen, "ok " + kSpaceMinimalOut},
      {fourteen,
       "invalid length 14, expected struct SpaceView with 18 elements" + at_end(fourteen)},
      {nineteen, "trailing characters" + at_end_of(nineteen, "null,1"),
       "invalid length 19, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct SpaceView at line 1 column 4"},
  });
}

TEST(SpaceViewRecord, RoleWordsOnBothRoadsAndRequiredMembersInOrder) {
  const std::string object_role = with(kSpaceMinimal, R"("owner")", R"({"viewer":null})");
  const std::string valued_role = with(kSpaceMinimal, R"("owner")", R"({"viewer":1})");
  const std::string empty_role = with(kSpaceMinimal, R"("owner")", "{}");
  const std::string two_roles =
      with(kSpaceMinimal, R"("owner")", R"({"owner":null,"viewer":null})");
  const std::string capital_role = with(kSpaceMinimal, R"("owner")", R"("Viewer")");
  const std::string number_role = with(kSpaceMinimal, R"("owner")", "2");
  const std::string null_members = with_more(kSpaceMinimal, R"(,"members":null)");
  const std::string negative_docs = with_more(kSpaceMinimal, R"(,"protected_documents":-1)");
  const std::string fraction_docs = with_more(kSpaceMinimal, R"(,"protected_documents":1.5)");
  const std::string name_twice = with_more(kSpaceMinimal, R"(,"name":"M")");
  const std::string unknown = with_more(kSpaceMinimal, R"(,"extra":{"id":null})");
  const std::string five = R"(["s1","N","","Eo","a"])";
  expect_roads<SpaceView>({
      {object_role, "ok " + with(kSpaceMinimalOut, R"("owner")", R"("viewer")")},
      {valued_role,
       "invalid type: integer `1`, expected unit" + at_end_of(valued_role, R"("viewer":1)")},
      {empty_role, "expected value" + at_end_of(empty_role, "{}"),
       "invalid value: map, expected map with a single key"},
      {two_roles, "expected value" + at_end_of(two_roles, R"("owner":null)"),
       "invalid value: map, expected map with a single key"},
      {capital_role,
       "unknown variant `Viewer`, " + kRoleWords + at_end_of(capital_role, R"("Viewer")")},
      {number_role, "expected value" + at_end_of(number_role, R"("my_role":2)"),
       "invalid type: integer `2`, expected string or map"},
      {null_members,
       "invalid type: null, expected a sequence" + at_end_of(null_members, R"("members":null)")},
      {negative_docs, "invalid value: integer `-1`, expected u64" +
                          at_end_of(negative_docs, R"("protected_documents":-1)")},
      {fraction_docs,
       "invalid type: floating point `1.5`, expected u64" + at_end_of(fraction_docs, "1.5")},
      // A parsed value keeps the later of two equal keys.
      {name_twice, "duplicate field `name`" + at_end_of(name_twice, R"("t0","name")"),
       "ok " + with(kSpaceMinimalOut, R"("name":"N")", R"("name":"M")")},
      {unknown, "ok " + kSpaceMinimalOut},
      {five, "invalid length 5, expected struct SpaceView with 18 elements" + at_end(five)},
      {R"("s1")", R"(invalid type: string "s1", expected struct SpaceView at line 1 column 4)"},
  });
}

TEST(SpaceViewRecord, ProtectionRulesWritePrefixThenPolicyEscaped) {
  const std::string rules =
      R"([{"policy":{"access":"view_only","watermark":true},"prefix":"a\"b\\c"},)"
      R"({"prefix":"docs/","policy":{}}])";
  const std::string with_rules =
      with(kSpaceMinimalOut, R"("protected":[])", std::string(R"("protected":)") + rules);
  auto space = json::read_text<SpaceView>(with_rules);
  ASSERT_TRUE(space) << space.error().text();
  ASSERT_EQ(space->protected_paths.size(), 2u);
  EXPECT_EQ(space->protected_paths[0].prefix, "a\"b\\c");
  const std::string written = json::write_text(*space);
  const auto from = written.find(R"("protected":)");
  const auto to = written.find(R"(,"folder":)");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(written.substr(from, to - from),
            R"("protected":[{"prefix":"a\"b\\c","policy":{"access":"view_only","watermark":true,)"
            R"("agreements":[],"credential_schemas":[],"guest_allowed":false}},)"
            R"({"prefix":"docs/","policy":{"access":"download","agreements":[],)"
            R"("credential_schemas":[],"guest_allowed":false}}])");
}

TEST(SpaceImportRecord, AddedRequiredFailedAnOrderedMapOfReasons) {
  const std::string bare = R"({"added":[]})";
  const std::string bare_out = R"({"added":[],"failed":{}})";
  const std::string descending =
      R"({"failed":{"z":"too big","b":"gone","b":"locked"},"added":["z","a"]})";
  const std::string descending_out = R"({"added":["z","a"],"failed":{"b":"locked","z":"too big"}})";
  const std::string null_failed = R"({"added":[],"failed":null})";
  const std::string number_reason = R"({"added":[],"failed":{"a":1}})";
  const std::string null_added = R"({"added":null})";
  const std::string number_added = R"({"added":["a",2]})";
  const std::string added_twice = R"({"added":[],"added":["a"]})";
  const std::string three = R"([[],{},1])";
  expect_roads<SpaceImport>({
      {bare, "ok " + bare_out},
      {descending, "ok " + descending_out},
      {with_more(bare, R"(,"extra":{"added":1})"), "ok " + bare_out},
      {null_failed, "invalid type: null, expected a map" + at_end_of(null_failed, "null")},
      {number_reason,
       "invalid type: integer `1`, expected a string" + at_end_of(number_reason, R"("a":1)")},
      {null_added, "invalid type: null, expected a sequence" + at_end_of(null_added, "null")},
      {number_added,
       "invalid type: integer `2`, expected a string" + at_end_of(number_added, R"("a",2)")},
      {R"({"failed":{}})", "missing field `added` at line 1 column 13"},
      // A parsed value keeps the later of two equal keys.
      {added_twice, "duplicate field `added`" + at_end_of(added_twice, R"([],"added")"),
       R"(ok {"added":["a"],"failed":{}})"},
      {"[[]]", "ok " + bare_out},
      {R"([["a"],{"a":"r"}])", R"(ok {"added":["a"],"failed":{"a":"r"}})"},
      {"[]", "invalid length 0, expected struct SpaceImport with 2 elements at line 1 column 2"},
      {three, "trailing characters" + at_end_of(three, "{},1"),
       "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct SpaceImport at line 1 column 4"},
  });
}

const std::string kNewSpaceOut =
    R"({"alias":"al","name":"N","description":"","preset":"collaborate","local_root":null,)"
    R"("members":[],"protected":null,"lan_only":false,"exclude":[]})";

TEST(NewSpaceRecord, DefaultsNullsAndOrderOfMissingFields) {
  const std::string bare = R"({"name":"N","alias":"al"})";
  const std::string nulls = with_more(bare, R"(,"local_root":null,"protected":null)");
  const std::string extra = with_more(bare, R"(,"id":"s1","folder":"f")");
  const std::string full =
      R"({"alias":"al","name":"N","description":"D","preset":"data_room","local_root":"/f",)"
      R"("members":[{"aid":"Ea","role":"editor"}],"protected":[{"prefix":"p/","policy":{}}],)"
      R"("lan_only":true,"exclude":["*.tmp"]})";
  const std::string full_out =
      R"({"alias":"al","name":"N","description":"D","preset":"data_room","local_root":"/f",)"
      R"("members":[{"aid":"Ea","name":null,"role":"editor"}],"protected":[{"prefix":"p/",)"
      R"("policy":{"access":"download","agreements":[],"credential_schemas":[],)"
      R"("guest_allowed":false}}],"lan_only":true,"exclude":["*.tmp"]})";
  const std::string rule_without_prefix = with_more(bare, R"(,"protected":[{"policy":{}}])");
  const std::string rule_without_policy = with_more(bare, R"(,"protected":[{"prefix":"p"}])");
  const std::string null_alias = R"({"alias":null,"name":"N"})";
  const std::string member_without_aid = with_more(bare, R"(,"members":[{"name":"Ann"}])");
  const std::string number_exclude = with_more(bare, R"(,"exclude":["a",1])");
  expect_roads<NewSpace>({
      {bare, "ok " + kNewSpaceOut},
      {nulls, "ok " + kNewSpaceOut},
      {extra, "ok " + kNewSpaceOut},
      {full, "ok " + full_out},
      {rule_without_prefix,
       "ok " + with(kNewSpaceOut, R"("protected":null)",
                    R"("protected":[{"prefix":"","policy":{"access":"download","agreements":[],)"
                    R"("credential_schemas":[],"guest_allowed":false}}])")},
      {rule_without_policy, "missing field `policy`" + at_end_of(rule_without_policy, "}")},
      {R"({})", "missing field `alias` at line 1 column 2"},
      {R"({"description":"d"})", "missing field `alias` at line 1 column 19"},
      {R"({"alias":"al"})", "missing field `name` at line 1 column 14"},
      {null_alias, "invalid type: null, expected a string" + at_end_of(null_alias, "null")},
      {member_without_aid, "missing field `aid`" + at_end_of(member_without_aid, R"("Ann"})")},
      {number_exclude,
       "invalid type: integer `1`, expected a string" + at_end_of(number_exclude, R"("a",1)")},
      {"null", "invalid type: null, expected struct NewSpace at line 1 column 4"},
      {R"("al")", R"(invalid type: string "al", expected struct NewSpace at line 1 column 4)"},
  });
  // Members that have a default still refuse null.
  for (const char* key : {"description", "preset", "members", "lan_only", "exclude"}) {
    SCOPED_TRACE(key);
    const std::string input = with_more(bare, std::string(",\"") + key + "\":null");
    EXPECT_NE(json_roads::via_value<NewSpace>(input).find("invalid type: null, expected "),
              std::string::npos);
  }
}

TEST(NewSpaceRecord, ArrayFormFromTwoToNineElements) {
  const std::string nine =
      R"(["al","N","D","read_only",null,[["Ea","Ann","viewer"]],[],true,["x"]])";
  const std::string ten = with(nine, R"(["x"]])", R"(["x"],1])");
  expect_roads<NewSpace>({
      {R"(["al","N"])", "ok " + kNewSpaceOut},
      {nine,
       R"(ok {"alias":"al","name":"N","description":"D","preset":"read_only","local_root":null,)"
       R"("members":[{"aid":"Ea","name":"Ann","role":"viewer"}],"protected":[],"lan_only":true,)"
       R"("exclude":["x"]})"},
      {R"(["al"])",
       "invalid length 1, expected struct NewSpace with 9 elements at line 1 column 6"},
      {"[]", "invalid length 0, expected struct NewSpace with 9 elements at line 1 column 2"},
      {ten, "trailing characters" + at_end_of(ten, R"(["x"],1)"),
       "invalid length 10, expected fewer elements in array"},
  });
}

TEST(NewSpaceRecord, PresetIsOneOfThreeWordsOrASingleKeyObject) {
  const std::string kPresetWords = "expected one of `collaborate`, `read_only`, `data_room`";
  auto preset = [](const std::string& value) {
    return std::string(R"({"alias":"al","name":"N","preset":)") + value + "}";
  };
  const std::string object_form = preset(R"({"data_room":null})");
  const std::string capital = preset(R"("Collaborate")");
  const std::string run_together = preset(R"("readonly")");
  const std::string number = preset("1");
  const std::string two_keys = preset(R"({"read_only":null,"data_room":null})");
  expect_roads<NewSpace>({
      {preset(R"("read_only")"), "ok " + with(kNewSpaceOut, R"("collaborate")", R"("read_only")")},
      {object_form, "ok " + with(kNewSpaceOut, R"("collaborate")", R"("data_room")")},
      {capital,
       "unknown variant `Collaborate`, " + kPresetWords + at_end_of(capital, R"("Collaborate")")},
      {run_together,
       "unknown variant `readonly`, " + kPresetWords + at_end_of(run_together, R"("readonly")")},
      {number, "expected value" + at_end_of(number, R"("preset":1)"),
       "invalid type: integer `1`, expected string or map"},
      {two_keys, "expected value" + at_end_of(two_keys, R"("read_only":null)"),
       "invalid value: map, expected map with a single key"},
  });
  // The WebSocket body: keys in byte order, none left out.
  NewSpace space;
  space.alias = "al";
  space.name = "N";
  EXPECT_EQ(json::to_text(json::to_value(space)),
            R"({"alias":"al","description":"","exclude":[],"lan_only":false,"local_root":null,)"
            R"("members":[],"name":"N","preset":"collaborate","protected":null})");
}

// Attachment locations and other maps of texts: ascending keys whatever came
// first, the later of two equal keys, and every value a string.
TEST(StringMap, ObjectOfTextsOnly) {
  using StringMap = std::map<std::string, std::string>;
  const std::string null_value = R"({"a":"x","b":null})";
  expect_roads<StringMap>({
      {"{}", "ok {}"},
      {R"({"b":"/2","a":"/1"})", R"(ok {"a":"/1","b":"/2"})"},
      {R"({"":""})", R"(ok {"":""})"},
      {R"({"a":"x","a":"y"})", R"(ok {"a":"y"})"},
      {null_value, "invalid type: null, expected a string" + at_end_of(null_value, "null")},
      {R"({"a":[]})", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"a":{}})", "invalid type: map, expected a string at line 1 column 6"},
      {R"({"a":true})", "invalid type: boolean `true`, expected a string at line 1 column 9"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 1"},
      {R"("a")", R"(invalid type: string "a", expected a map at line 1 column 3)"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
