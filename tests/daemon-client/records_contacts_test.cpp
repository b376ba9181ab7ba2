// Contacts and their parts on both roads: the 52 members with their own
// write policies, the short and long array forms, nulls against each policy,
// the trust words and numbers, and the nested records a contact carries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon-client/records/contacts.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::expect_roads;
using json_roads::with;

// Every member of a contact, in table order, each with a value that is not
// its default.
const std::vector<std::pair<std::string_view, std::string_view>> kFull = {
    {"id", R"("c1")"},
    {"name", R"("Ann")"},
    {"aid", R"("EA")"},
    {"group_aid", R"("EG")"},
    {"owner_aid", R"("EO")"},
    {"oobi", R"({"a":1,"b":[true]})"},
    {"domain", R"("d.example")"},
    {"status", R"("active")"},
    {"claims",
     R"([{"id":"k1","title":"T","summary":"S","signer":"ES","governance":["g1"],"trusted":true}])"},
    {"created_at", R"("t0")"},
    {"first_name", R"("Ann")"},
    {"last_name", R"("Lee")"},
    {"nickname", R"("al")"},
    {"emails", R"([{"address":"a@x","label":"work","primary":true}])"},
    {"phones", R"([{"number":"+1","label":"","primary":false}])"},
    {"organization", R"("Org")"},
    {"notes", R"("line\nbreak")"},
    {"tags", R"(["t1","t2"])"},
    {"source", R"({"origin":"vcard","imported_at":"t1","external_id":"x1"})"},
    {"updated_at", R"("t2")"},
    {"avatar", R"("img")"},
    {"social_media", R"({"twitter":"@a","mastodon":"@a@m"})"},
    {"links", R"([{"label":"home","url":"https://a"}])"},
    {"category", R"("friend")"},
    {"kel_synced_at", R"("t3")"},
    {"kel_sync_error", R"("e")"},
    {"trust_source", R"("drossvel_watcher")"},
    {"verification", R"("p2p_tofu")"},
    {"out_of_band", R"({"channel":"in_person","verified_at":"t4","note":"met"})"},
    {"last_kel_said", R"("ES1")"},
    {"last_kel_sn", "18446744073709551615"},
    {"last_verified_bundle_seq", "0"},
    {"last_verified_bundle_at", R"("t5")"},
    {"verified_mailbox_id", R"("mb")"},
    {"verified_identity_key", R"("ik")"},
    {"human_name", R"("Ann Lee")"},
    {"human_name_verified_at", R"("t6")"},
    {"p2p_node_id", R"("n1")"},
    {"p2p_devices", R"([{"node_id":"n1","source":"bundle","seen_at":"t7"}])"},
    {"received_profile",
     R"({"aid":"EA","display_name":"Ann","oca_bundle_said":"EB","oca_bundle":null,)"
     R"("oca_data":{"x":1},"version":2,"updated_at":"t8"})"},
    {"received_profile_at", R"("t8")"},
    {"received_profile_history",
     R"([{"aid":"EA","display_name":"A","avatar":"i","oca_bundle_said":"EB","oca_bundle":[],)"
     R"("oca_data":null,"governance_id":"g","version":1,"updated_at":"t9"}])"},
    {"peer_capabilities", R"(["calls"])"},
    {"peer_capabilities_version", "3"},
    {"peer_capabilities_at", R"("t10")"},
    {"sync_my_updates", "true"},
    {"shared_profile_version", "4"},
    {"trust_score", "255"},
    {"trust_score_updated_at", R"("t11")"},
    {"reachability",
     R"({"inbound_acl_member":true,"outbound_acl_assumed":false,"has_group_overlap":true,)"
     R"("one_to_one_channel":"ch","holds_their_capability":false,"updated_at":"t12"})"},
    {"last_interaction_at", R"("t13")"},
    {"device_of", R"("EP")"},
};

// The first n members of kFull as an object, or their values as an array.
std::string full_object(std::size_t n = kFull.size()) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i)
    out += (i ? ",\"" : "\"") + std::string(kFull[i].first) + "\":" + std::string(kFull[i].second);
  return out + "}";
}
std::string full_array(std::size_t n = kFull.size()) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(kFull[i].second);
  return out + "]";
}

constexpr std::string_view kMinimal =
    R"({"id":"c1","name":"Ann","status":"active","claims":[],"created_at":"t0"})";

// kMinimal as the page receives it: the members written always, in order.
constexpr std::string_view kMinimalOut =
    R"({"id":"c1","name":"Ann","aid":null,"status":"active","claims":[],"created_at":"t0",)"
    R"("first_name":null,"last_name":null,"nickname":null,"emails":[],"phones":[],)"
    R"("organization":null,"notes":null,"tags":[],"source":null,"updated_at":null,)"
    R"("sync_my_updates":false})";

// kMinimal with more members after its own.
std::string contact(std::string_view more) {
  return json_roads::with_more(kMinimal, more);
}

// "ok " and kMinimalOut with `from` replaced by `to`.
std::string ok_minimal(std::string_view from = "", std::string_view to = "") {
  return "ok " +
         (from.empty() ? std::string(kMinimalOut) : with(std::string(kMinimalOut), from, to));
}

TEST(ContactRecord, EveryMemberReadsAndIsWrittenBackInTableOrder) {
  ASSERT_EQ(kFull.size(), 52u);
  std::string reversed = "{";
  for (std::size_t i = kFull.size(); i-- > 0;)
    reversed +=
        "\"" + std::string(kFull[i].first) + "\":" + std::string(kFull[i].second) + (i ? "," : "");
  reversed += R"(,"Name":"x","extra":{"deep":[[{"a":[1,{"b":null}]}]]}})";
  const std::string full = "ok " + full_object();
  std::string first_twenty = "ok " + full_object(20);
  first_twenty.insert(first_twenty.size() - 1, R"(,"sync_my_updates":false)");
  const std::string three = full_array(3);
  const std::string long_array = with(full_array(), R"("EP"])", R"("EP",null])");
  expect_roads<Contact>({
      {full_object(), full},
      {reversed, full},
      {full_array(), full},
      {full_array(20), first_twenty},
      {three, "invalid length 5, expected struct Contact with 52 elements" + at_end(three)},
      {long_array, "trailing characters" + at_end_of(long_array, R"("EP",n)"),
       "invalid length 53, expected fewer elements in array"},
  });
}

// What the page receives reads back to the same contact, as text and as a
// value, whether an absent member was written as null or left out.
TEST(ContactRecord, WrittenFormsReadBackToTheSameContact) {
  for (const std::string& input : {full_object(), std::string(kMinimal)}) {
    SCOPED_TRACE(input);
    auto contact = json::read_text<Contact>(input);
    ASSERT_TRUE(contact);
    auto from_text = json::read_text<Contact>(json::write_text(*contact));
    ASSERT_TRUE(from_text);
    EXPECT_EQ(*from_text, *contact);
    auto from_value = json::read_value<Contact>(json::to_value(*contact));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, *contact);
  }
}

TEST(ContactRecord, MinimalContactAndRequiredMembers) {
  const std::string no_claims = R"({"id":"c1","name":"Ann","status":"active","created_at":"t0"})";
  const std::string no_id_status = R"({"name":"Ann","claims":[],"created_at":"t0"})";
  const std::string null_name =
      R"({"id":"c1","name":null,"status":"a","claims":[],"created_at":"t"})";
  expect_roads<Contact>({
      {std::string(kMinimal), ok_minimal()},
      {no_claims, "missing field `claims`" + at_end(no_claims)},
      {no_id_status, "missing field `id`" + at_end(no_id_status)},
      {null_name, "invalid type: null, expected a string" + at_end_of(null_name, "null")},
      {"null", "invalid type: null, expected struct Contact at line 1 column 4"},
      {R"("c1")", "invalid type: string \"c1\", expected struct Contact at line 1 column 4"},
  });
}

TEST(ContactRecord, NullsAgainstEachWritePolicy) {
  const std::string emails = contact(R"(,"emails":null)");
  const std::string claims = with(std::string(kMinimal), "[]", "null");
  const std::string tags = contact(R"(,"tags":null)");
  const std::string devices = contact(R"(,"p2p_devices":null)");
  const std::string history = contact(R"(,"received_profile_history":null)");
  const std::string sync = contact(R"(,"sync_my_updates":null)");
  const std::string twice = contact(R"(,"group_aid":null,"x":1,"group_aid":"g")");
  expect_roads<Contact>({
      // Null is absent for every optional member, whatever its write policy.
      {contact(R"(,"aid":null,"group_aid":null,"oobi":null,"domain":null,"first_name":null,)"
               R"("source":null,"updated_at":null,"social_media":null,"links":null,)"
               R"("trust_source":null,"verification":null,"out_of_band":null,"last_kel_sn":null,)"
               R"("received_profile":null,"peer_capabilities":null,"trust_score":null,)"
               R"("reachability":null,"device_of":null)"),
       ok_minimal()},
      {contact(R"(,"aid":"EA","first_name":"","source":{"origin":"o","imported_at":"t"})"),
       "ok " + with(with(with(std::string(kMinimalOut), R"("aid":null)", R"("aid":"EA")"),
                         R"("first_name":null)", R"("first_name":"")"),
                    R"("source":null)", R"("source":{"origin":"o","imported_at":"t"})")},
      {contact(R"(,"oobi":{"b":1,"a":[null,"x"]},"domain":"d")"),
       ok_minimal(R"("aid":null,)", R"("aid":null,"oobi":{"a":[null,"x"],"b":1},"domain":"d",)")},
      {contact(R"(,"oobi":7,"peer_capabilities":false)"),
       "ok " + with(with(std::string(kMinimalOut), R"("aid":null,)", R"("aid":null,"oobi":7,)"),
                    R"("sync_my_updates")", R"("peer_capabilities":false,"sync_my_updates")")},
      // Empty lists: devices and profile history are left out, links are not.
      {contact(R"(,"links":[],"p2p_devices":[],"received_profile_history":[],"tags":[])"),
       ok_minimal(R"("sync_my_updates")", R"("links":[],"sync_my_updates")")},
      {contact(R"(,"social_media":{"twitter":null})"),
       ok_minimal(R"("sync_my_updates")", R"("social_media":{},"sync_my_updates")")},
      {emails, "invalid type: null, expected a sequence" + at_end_of(emails, "null")},
      {claims, "invalid type: null, expected a sequence" + at_end_of(claims, "null")},
      {tags, "invalid type: null, expected a sequence" + at_end_of(tags, "null")},
      {devices, "invalid type: null, expected a sequence" + at_end_of(devices, "null")},
      {history, "invalid type: null, expected a sequence" + at_end_of(history, "null")},
      {sync, "invalid type: null, expected a boolean" + at_end_of(sync, "null")},
      // A first null counts as seen.
      {twice, "duplicate field `group_aid`" + at_end_of(twice, R"("x":1,"group_aid")"),
       ok_minimal(R"("aid":null,)", R"("aid":null,"group_aid":"g",)")},
  });
}

TEST(ContactRecord, TrustWordsAndNumbers) {
  const std::string score_256 = contact(R"(,"trust_score":256)");
  const std::string score_neg = contact(R"(,"trust_score":-1)");
  const std::string score_frac = contact(R"(,"trust_score":1.5)");
  const std::string sn_neg = contact(R"(,"last_kel_sn":-1)");
  const std::string sn_frac = contact(R"(,"last_kel_sn":1.5)");
  const std::string sn_big = contact(R"(,"last_kel_sn":18446744073709551616)");
  const std::string tofu = contact(R"(,"trust_source":"tofu")");
  const std::string drossvel = contact(R"(,"verification":"drossvel")");
  const std::string two_words = contact(R"(,"verification":{"verified":null,"p2p_tofu":null})");
  expect_roads<Contact>({
      {contact(R"(,"trust_score":255,"shared_profile_version":0)"),
       ok_minimal("false}", R"(false,"shared_profile_version":0,"trust_score":255})")},
      {contact(R"(,"trust_score":0)"), ok_minimal("false}", R"(false,"trust_score":0})")},
      {score_256, "invalid value: integer `256`, expected u8" + at_end_of(score_256, "256")},
      {score_neg, "invalid value: integer `-1`, expected u8" + at_end_of(score_neg, "-1")},
      {score_frac,
       "invalid type: floating point `1.5`, expected u8" + at_end_of(score_frac, "1.5")},
      {contact(R"(,"last_kel_sn":18446744073709551615)"),
       ok_minimal(R"("sync_my_updates")",
                  R"("last_kel_sn":18446744073709551615,"sync_my_updates")")},
      {sn_neg, "invalid value: integer `-1`, expected u64" + at_end_of(sn_neg, "-1")},
      {sn_frac, "invalid type: floating point `1.5`, expected u64" + at_end_of(sn_frac, "1.5")},
      {sn_big, "invalid type: floating point `1.8446744073709552e19`, expected u64" +
                   at_end_of(sn_big, "616")},
      {contact(R"(,"trust_source":{"p2p_tofu":null},"verification":"online_tofu")"),
       ok_minimal(R"("sync_my_updates")",
                  R"("trust_source":"p2p_tofu","verification":"online_tofu","sync_my_updates")")},
      {contact(R"(,"trust_source":"online_tofu","verification":"compromised")"),
       ok_minimal(
           R"("sync_my_updates")",
           R"("trust_source":"online_tofu","verification":"compromised","sync_my_updates")")},
      {tofu,
       "unknown variant `tofu`, expected one of `drossvel`, `drossvel_watcher`, `p2p_tofu`, "
       "`online_tofu`" +
           at_end_of(tofu, R"("tofu")")},
      {drossvel,
       "unknown variant `drossvel`, expected one of `verified`, `p2p_tofu`, `online_tofu`, "
       "`compromised`" +
           at_end_of(drossvel, R"("drossvel")")},
      {two_words, "expected value" + at_end_of(two_words, "null"),
       "invalid value: map, expected map with a single key"},
  });
}

TEST(ContactRecord, ListFailsAsAWholeAndWritesInOrder) {
  const std::string second_bad =
      "[" + std::string(kMinimal) + R"(,{"id":"c2","status":"s","claims":[],"created_at":"t"}])";
  expect_roads<std::vector<Contact>>({
      {"[]", "ok []"},
      {"[" + std::string(kMinimal) + "," + full_object() + "]",
       "ok [" + std::string(kMinimalOut) + "," + full_object() + "]"},
      {second_bad, "missing field `name`" + at_end_of(second_bad, R"("t"})")},
      {std::string(kMinimal), "invalid type: map, expected a sequence at line 1 column 1"},
  });
  EXPECT_EQ(json::write_text(std::vector<Contact>{}), "[]");
}

TEST(ContactClaimRecord, AllSixMembersRequired) {
  const std::string no_governance =
      R"({"id":"k","title":"T","summary":"S","signer":"E","trusted":true})";
  const std::string null_trusted =
      R"({"id":"k","title":"T","summary":"S","signer":"E","governance":[],"trusted":null})";
  const std::string text_trusted = with(null_trusted, "null", R"("yes")");
  const std::string five = R"(["k","T","S","E",[]])";
  const std::string written =
      R"(ok {"id":"k","title":"T","summary":"S","signer":"E","governance":[],"trusted":false})";
  expect_roads<ContactClaim>({
      {R"({"trusted":false,"governance":[],"signer":"E","summary":"S","title":"T","id":"k"})",
       written},
      {R"(["k","T","S","E",[],false])", written},
      {no_governance, "missing field `governance`" + at_end(no_governance)},
      {null_trusted, "invalid type: null, expected a boolean" + at_end_of(null_trusted, "null")},
      {text_trusted,
       "invalid type: string \"yes\", expected a boolean" + at_end_of(text_trusted, R"("yes")")},
      {five, "invalid length 5, expected struct ContactClaim with 6 elements" + at_end(five)},
  });
}

TEST(ContactEntryRecords, EmailAndPhoneLists) {
  const std::string null_label = R"([{"address":"a@x","label":null}])";
  const std::string null_primary = R"([{"address":"a@x","primary":null}])";
  const std::string no_address = R"([{"label":"l","primary":true,"x":{}}])";
  const std::string four = R"([["a@x","l",true,1]])";
  expect_roads<std::vector<ContactEmail>>({
      {"[]", "ok []"},
      {R"([{"address":"a@x","Label":"x","extra":[{}]}])",
       R"(ok [{"address":"a@x","label":"","primary":false}])"},
      {R"([["a@x"],{"primary":true,"address":"b@x","label":"w"},["c@x","h",true]])",
       R"(ok [{"address":"a@x","label":"","primary":false},)"
       R"({"address":"b@x","label":"w","primary":true},)"
       R"({"address":"c@x","label":"h","primary":true}])"},
      {null_label, "invalid type: null, expected a string" + at_end_of(null_label, "null")},
      {null_primary, "invalid type: null, expected a boolean" + at_end_of(null_primary, "null")},
      {no_address, "missing field `address`" + at_end_of(no_address, "}}")},
      {"[[]]", "invalid length 0, expected struct ContactEmail with 3 elements at line 1 column 3"},
      {four, "trailing characters" + at_end_of(four, ",1"),
       "invalid length 4, expected fewer elements in array"},
      {R"(["a@x"])",
       "invalid type: string \"a@x\", expected struct ContactEmail at line 1 column 6"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
  const std::string no_number = R"([{"address":"+1"}])";
  expect_roads<std::vector<ContactPhone>>({
      {R"([["+1"]])", R"(ok [{"number":"+1","label":"","primary":false}])"},
      {no_number, "missing field `number`" + at_end_of(no_number, "}")},
      {"[[]]", "invalid length 0, expected struct ContactPhone with 3 elements at line 1 column 3"},
  });
}

TEST(ContactLinkAndSourceRecords, OptionalAsAWhole) {
  const std::string no_url = R"([{"label":"home"}])";
  const std::string one = R"([["home"]])";
  expect_roads<std::optional<std::vector<ContactExternalLink>>>({
      {"null", "ok null"},
      {" []", "ok []"},
      {R"([{"url":"u","label":"l","x":1},["m","v"]])",
       R"(ok [{"label":"l","url":"u"},{"label":"m","url":"v"}])"},
      {no_url, "missing field `url`" + at_end_of(no_url, "}")},
      {"[{}]", "missing field `label` at line 1 column 3"},
      {one, "invalid length 1, expected struct ContactExternalLink with 2 elements" +
                at_end_of(one, "]")},
      {R"("u")", "invalid type: string \"u\", expected a sequence at line 1 column 3"},
  });
  const std::string two = R"(["vcard","t"])";
  const std::string no_time = R"({"origin":"vcard"})";
  expect_roads<std::optional<ContactSource>>({
      {"null", "ok null"},
      {R"({"origin":"vcard","imported_at":"t"})", R"(ok {"origin":"vcard","imported_at":"t"})"},
      {R"({"external_id":null,"imported_at":"t","origin":"vcard"})",
       R"(ok {"origin":"vcard","imported_at":"t"})"},
      {R"(["vcard","t",null])", R"(ok {"origin":"vcard","imported_at":"t"})"},
      {R"(["vcard","t","x"])", R"(ok {"origin":"vcard","imported_at":"t","external_id":"x"})"},
      {two, "invalid length 2, expected struct ContactSource with 3 elements" + at_end(two)},
      {no_time, "missing field `imported_at`" + at_end(no_time)},
      {"{}", "missing field `origin` at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct ContactSource at line 1 column 1"},
  });
}

TEST(ContactSocialMediaRecord, EveryEntryOptional) {
  const std::string twice = R"({"github":"a","github":"b"})";
  const std::string seven = R"([null,null,null,null,null,null,null])";
  const std::string number = R"({"website":5})";
  expect_roads<std::optional<ContactSocialMedia>>({
      {"null", "ok null"},
      {"{}", "ok {}"},
      {"[]", "ok {}"},
      {R"({"twitter":null,"website":"w","myspace":{"a":[1]}})", R"(ok {"website":"w"})"},
      {R"(["t","l"])", R"(ok {"twitter":"t","linkedin":"l"})"},
      {R"({"mastodon":"m","twitter":"t"})", R"(ok {"twitter":"t","mastodon":"m"})"},
      {twice, "duplicate field `github`" + at_end_of(twice, R"("a","github")"),
       R"(ok {"github":"b"})"},
      {seven, "trailing characters" + at_end_of(seven, "null,null,null,null,null,null,n"),
       "invalid length 7, expected fewer elements in array"},
      {number, "invalid type: integer `5`, expected a string" + at_end_of(number, "5")},
      {"true",
       "invalid type: boolean `true`, expected struct ContactSocialMedia at line 1 column 4"},
  });
  // Built as a value (a request body), the members come in key order.
  ContactSocialMedia m;
  m.twitter = "t";
  m.mastodon = "m";
  EXPECT_EQ(json::to_text(json::to_value(m)), R"({"mastodon":"m","twitter":"t"})");
  EXPECT_EQ(json::to_text(json::to_value(ContactSocialMedia{})), "{}");
  EXPECT_EQ(json::to_value(std::optional<ContactSocialMedia>()), json::Value());
}

TEST(ContactReachabilityAndOutOfBand, DefaultsAndWords) {
  const std::string no_time = R"({"inbound_acl_member":true})";
  const std::string null_flag = R"({"inbound_acl_member":null,"updated_at":"t"})";
  const std::string one_flag = "[true]";
  expect_roads<ContactReachability>({
      {R"({"updated_at":"t"})",
       R"(ok {"inbound_acl_member":false,"outbound_acl_assumed":false,"has_group_overlap":false,)"
       R"("updated_at":"t"})"},
      {R"([true,false,true,"ch",false,"t"])",
       R"(ok {"inbound_acl_member":true,"outbound_acl_assumed":false,"has_group_overlap":true,)"
       R"("one_to_one_channel":"ch","holds_their_capability":false,"updated_at":"t"})"},
      {R"({"updated_at":"t","one_to_one_channel":null,"holds_their_capability":null})",
       R"(ok {"inbound_acl_member":false,"outbound_acl_assumed":false,"has_group_overlap":false,)"
       R"("updated_at":"t"})"},
      {no_time, "missing field `updated_at`" + at_end(no_time)},
      {null_flag, "invalid type: null, expected a boolean" + at_end_of(null_flag, "null")},
      {"[]",
       "invalid length 5, expected struct ContactReachability with 6 elements at line 1 "
       "column 2"},
      {one_flag,
       "invalid length 5, expected struct ContactReachability with 6 elements" + at_end(one_flag)},
  });
  const std::string unknown = R"({"channel":"phone","verified_at":"t"})";
  const std::string null_channel = R"({"channel":null,"verified_at":"t"})";
  const std::string one = R"(["other"])";
  expect_roads<OutOfBandVerification>({
      {R"({"verified_at":"t","channel":"voice_or_video"})",
       R"(ok {"channel":"voice_or_video","verified_at":"t"})"},
      {R"({"channel":"voice_or_video","verified_at":"t","note":null})",
       R"(ok {"channel":"voice_or_video","verified_at":"t"})"},
      {R"([{"registry":null},"t","n"])",
       R"(ok {"channel":"registry","verified_at":"t","note":"n"})"},
      {R"(["website","t"])", R"(ok {"channel":"website","verified_at":"t"})"},
      {unknown,
       "unknown variant `phone`, expected one of `in_person`, `voice_or_video`, `website`, "
       "`registry`, `other`" +
           at_end_of(unknown, R"("phone")")},
      {null_channel, "expected value" + at_end_of(null_channel, ":n"),
       "invalid type: null, expected string or map"},
      {R"({"channel":"other"})", "missing field `verified_at` at line 1 column 19"},
      {"[]",
       "invalid length 0, expected struct OutOfBandVerification with 3 elements at line 1 "
       "column 2"},
      {one,
       "invalid length 1, expected struct OutOfBandVerification with 3 elements" + at_end(one)},
  });
}

TEST(ContactProfileRecord, JsonValuesAndShortArrays) {
  const std::string nine =
      R"(["EA","Ann",null,"EB",{"b":1,"a":2},null,null,18446744073709551615,"t"])";
  const std::string written =
      R"(ok {"aid":"EA","display_name":"Ann","oca_bundle_said":"EB","oca_bundle":{"a":2,"b":1},)"
      R"("oca_data":null,"version":18446744073709551615,"updated_at":"t"})";
  const std::string no_bundle =
      R"({"aid":"EA","display_name":"A","oca_bundle_said":"EB","oca_data":1,"version":1,"updated_at":"t"})";
  const std::string negative = with(nine, "18446744073709551615", "-1");
  const std::string fraction = with(nine, "18446744073709551615", "1.5");
  const std::string two = R"(["EA","Ann"])";
  const std::string six = R"(["EA","Ann",null,"EB",1,2])";
  const std::string ten = with(nine, R"("t"])", R"("t",0])");
  expect_roads<std::optional<ContactProfile>>({
      {" null", "ok null"},
      {nine, written},
      {R"({"updated_at":"t","version":18446744073709551615,"governance_id":null,"oca_data":null,)"
       R"("oca_bundle":{"b":1,"a":2},"oca_bundle_said":"EB","avatar":null,"display_name":"Ann",)"
       R"("aid":"EA"})",
       written},
      {with(nine, R"("Ann",null)", R"("Ann","i")"),
       with(written, R"("Ann",)", R"("Ann","avatar":"i",)")},
      {no_bundle, "missing field `oca_bundle`" + at_end(no_bundle)},
      {negative, "invalid value: integer `-1`, expected u64" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `1.5`, expected u64" + at_end_of(fraction, "1.5")},
      {two, "invalid length 3, expected struct ContactProfile with 9 elements" + at_end(two)},
      {six, "invalid length 7, expected struct ContactProfile with 9 elements" + at_end(six)},
      {ten, "trailing characters" + at_end_of(ten, R"("t",0)"),
       "invalid length 10, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct ContactProfile at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3",
       "unparsable: EOF while parsing a value at line 1 column 3"},
      {"nux", "expected ident at line 1 column 3", "unparsable: expected ident at line 1 column 3"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
