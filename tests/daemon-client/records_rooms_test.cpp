// Data room records through both roads (JSON text and parsed value): each
// family's minimal and full forms with their exact written text, the short
// and long array forms, unknown words with their lists, tagged records in
// every form, and the request bodies built from policies and agreement files.
// Every input that reads is written and read back to an equal record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/rooms.hpp"
#include "daemon-client/request_types.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::with;
using json_roads::with_more;

// Both roads, then the round trips of every input that reads: its text and
// its value read back to an equal record.
template <class T>
void expect_rooms(const std::vector<Case>& cases) {
  json_roads::expect_roads<T>(cases);
  for (const Case& c : cases) {
    auto read = json::read_text<T>(c.input);
    if (!read) continue;
    SCOPED_TRACE(c.input);
    EXPECT_EQ(json::read_text<T>(json::write_text(*read)), *read);
    EXPECT_EQ(json::read_value<T>(json::to_value(*read)), *read);
  }
}

std::string ok(const std::string& text) {
  return "ok " + text;
}

const std::string kAccessWords = "expected one of `download`, `view_only`, `view_watermarked`";
const std::string kOfflineWords = "expected one of `none`, `keep`, `lease`";

// ---------------------------------------------------------------------------
// Document policies and agreement files

const std::string kDefaultPolicy =
    R"({"access":"download","agreements":[],"credential_schemas":[],"guest_allowed":false})";
const std::string kFullPolicy =
    R"({"access":"view_watermarked","watermark":true,"expires_at":"2025-01-31",)"
    R"("agreements":["nda"],"credential_schemas":["EschemaA","EschemaB"],"guest_allowed":true,)"
    R"("offline":{"kind":"lease","hours":24}})";

TEST(OfflinePolicyRecord, TaggedByKindAnywhere) {
  const std::string no_hours = R"({"kind":"lease"})";
  const std::string twice = R"({"kind":"keep","kind":"none"})";
  const std::string hours_twice = R"({"kind":"lease","hours":1,"hours":2})";
  const std::string big = R"({"kind":"lease","hours":4294967296})";
  const std::string negative = R"({"kind":"lease","hours":-1})";
  const std::string text_hours = R"({"kind":"lease","hours":"24"})";
  const std::string fraction = R"({"kind":"lease","hours":24.5})";
  expect_rooms<OfflinePolicy>({
      {R"({"kind":"none"})", ok(R"({"kind":"none"})")},
      {R"({"kind":"keep"})", ok(R"({"kind":"keep"})")},
      {R"(["keep"])", ok(R"({"kind":"keep"})")},
      {R"({"kind":"lease","hours":24})", ok(R"({"kind":"lease","hours":24})")},
      {R"({"hours":24,"kind":"lease"})", ok(R"({"kind":"lease","hours":24})")},
      {R"(["lease",24])", ok(R"({"kind":"lease","hours":24})")},
      {R"({"kind":"keep","hours":24})", ok(R"({"kind":"keep"})")},
      {R"(["lease",0])", ok(R"({"kind":"lease","hours":0})")},
      {R"(["lease",4294967295])", ok(R"({"kind":"lease","hours":4294967295})")},
      {no_hours, "missing field `hours`" + at_end(no_hours)},
      {R"(["lease"])",
       "invalid length 0, expected struct variant OfflinePolicy::Lease with 1 element at line 1 "
       "column 9"},
      {R"(["lease",24,1])", "invalid length 2, expected 1 element in sequence at line 1 column 14"},
      {R"(["none",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 10"},
      {R"("none")",
       "invalid type: string \"none\", expected internally tagged enum OfflinePolicy at line 1 "
       "column 6"},
      {"null",
       "invalid type: null, expected internally tagged enum OfflinePolicy at line 1 "
       "column 4"},
      {R"({"kind":"None"})", "unknown variant `None`, " + kOfflineWords + " at line 1 column 14"},
      {R"({"kind":" none"})", "unknown variant ` none`, " + kOfflineWords + " at line 1 column 15"},
      {R"({"kind":2})",
       "invalid type: integer `2`, expected variant identifier at line 1 column 9"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {twice, "duplicate field `kind`" + at_end_of(twice, R"("keep","kind")"),
       "ok {\"kind\":\"none\"}"},
      {hours_twice, "duplicate field `hours`" + at_end(hours_twice),
       ok(R"({"kind":"lease","hours":2})")},
      {big, "invalid value: integer `4294967296`, expected u32" + at_end(big)},
      {negative, "invalid value: integer `-1`, expected u32" + at_end(negative)},
      {text_hours, "invalid type: string \"24\", expected u32" + at_end(text_hours)},
      {fraction, "invalid type: floating point `24.5`, expected u32" + at_end(fraction)},
  });
}

TEST(DocPolicyRecord, EveryMemberHasItsDefault) {
  const std::string null_watermark = R"({"watermark":null})";
  const std::string null_agreements = R"({"agreements":null})";
  const std::string null_offline = R"({"offline":null})";
  const std::string sign = R"({"access":"sign"})";
  const std::string capital = R"({"access":"View_only"})";
  const std::string unit_one = R"({"access":{"view_only":1}})";
  const std::string twice = R"({"access":"download","extra":[1],"access":"view_only"})";
  const std::string eight = R"(["download",false,null,[],[],false,{"kind":"none"},1])";
  const std::string wrong_element = R"(["download","no"])";
  expect_rooms<DocPolicy>({
      {"{}", ok(kDefaultPolicy)},
      {"[]", ok(kDefaultPolicy)},
      {kFullPolicy, ok(kFullPolicy)},
      {R"({"watermark":false,"expires_at":null,"offline":{"kind":"none"}})", ok(kDefaultPolicy)},
      {R"({"offline":{"kind":"keep"},"extra":{"a":[null]}})",
       ok(with(kDefaultPolicy, "false}", R"(false,"offline":{"kind":"keep"}})"))},
      {R"(["view_only"])", ok(with(kDefaultPolicy, "download", "view_only"))},
      {R"({"access":{"view_only":null}})", ok(with(kDefaultPolicy, "download", "view_only"))},
      {R"({"offline":{"kind":"lease","hours":4294967295}})",
       ok(with(kDefaultPolicy, "false}",
               R"(false,"offline":{"kind":"lease","hours":4294967295}})"))},
      {null_watermark,
       "invalid type: null, expected a boolean" + at_end_of(null_watermark, "null")},
      {null_agreements,
       "invalid type: null, expected a sequence" + at_end_of(null_agreements, "null")},
      {null_offline, "invalid type: null, expected internally tagged enum OfflinePolicy" +
                         at_end_of(null_offline, "null")},
      {sign, "unknown variant `sign`, " + kAccessWords + at_end_of(sign, R"("sign")")},
      {capital, "unknown variant `View_only`, " + kAccessWords + at_end_of(capital, R"(only")")},
      {unit_one, "invalid type: integer `1`, expected unit" + at_end_of(unit_one, "1")},
      {twice, "duplicate field `access`" + at_end_of(twice, R"([1],"access")"),
       ok(with(kDefaultPolicy, "download", "view_only"))},
      {eight, "trailing characters" + at_end_of(eight, R"(},1)"),
       "invalid length 8, expected fewer elements in array"},
      {wrong_element,
       "invalid type: string \"no\", expected a boolean" + at_end(wrong_element.substr(0, 16))},
      {"null", "invalid type: null, expected struct DocPolicy at line 1 column 4"},
  });
}

TEST(DocPolicyRecord, BodiesAsTextAndAsSortedValue) {
  auto full = json::read_text<DocPolicy>(kFullPolicy);
  ASSERT_TRUE(full);
  EXPECT_EQ(daemon::BodyWriter<DocPolicy>::to_text(*full), kFullPolicy);
  EXPECT_EQ(json::to_text(daemon::BodyWriter<DocPolicy>::to_value(*full)),
            R"({"access":"view_watermarked","agreements":["nda"],)"
            R"("credential_schemas":["EschemaA","EschemaB"],"expires_at":"2025-01-31",)"
            R"("guest_allowed":true,"offline":{"hours":24,"kind":"lease"},"watermark":true})");
  EXPECT_EQ(json::to_text(daemon::BodyWriter<DocPolicy>::to_value(DocPolicy{})), kDefaultPolicy);
  DocPolicy keep;
  keep.offline.value.emplace<1>();
  EXPECT_EQ(json::to_text(daemon::BodyWriter<DocPolicy>::to_value(keep)),
            with(kDefaultPolicy, "false}", R"(false,"offline":{"kind":"keep"}})"));
}

TEST(AgreementFileRecord, FourOptionalTextsWrittenAsNullWhenAbsent) {
  const std::string all_null = R"({"name":null,"mime":null,"bytes_b64":null,"path":null})";
  const std::string number_name = R"({"name":5})";
  const std::string five = R"(["a","b","c","d","e"])";
  const std::string twice = R"({"path":"/a","path":"/b"})";
  expect_rooms<AgreementFile>({
      {"{}", ok(all_null)},
      {"[]", ok(all_null)},
      {all_null, ok(all_null)},
      {R"({"path":"/tmp/nda.pdf"})",
       ok(R"({"name":null,"mime":null,"bytes_b64":null,"path":"/tmp/nda.pdf"})")},
      {R"(["nda.pdf"])", ok(R"({"name":"nda.pdf","mime":null,"bytes_b64":null,"path":null})")},
      {R"({"mime":"application/pdf","bytes_b64":"JVBERi0=","name":"nda.pdf","x":1})",
       ok(R"({"name":"nda.pdf","mime":"application/pdf","bytes_b64":"JVBERi0=","path":null})")},
      {"5", "invalid type: integer `5`, expected struct AgreementFile at line 1 column 1"},
      {number_name, "invalid type: integer `5`, expected a string" + at_end_of(number_name, "5")},
      {five, "trailing characters" + at_end_of(five, R"("d",")"),
       "invalid length 5, expected fewer elements in array"},
      {twice, "duplicate field `path`" + at_end_of(twice, R"("/a","path")"),
       ok(R"({"name":null,"mime":null,"bytes_b64":null,"path":"/b"})")},
  });
}

TEST(AgreementFileRecord, BodiesKeepEveryKey) {
  AgreementFile file;
  file.path = "/tmp/nda.pdf";
  EXPECT_EQ(daemon::BodyWriter<AgreementFile>::to_text(file),
            R"({"name":null,"mime":null,"bytes_b64":null,"path":"/tmp/nda.pdf"})");
  EXPECT_EQ(json::to_text(daemon::BodyWriter<AgreementFile>::to_value(file)),
            R"({"bytes_b64":null,"mime":null,"name":null,"path":"/tmp/nda.pdf"})");
}

// ---------------------------------------------------------------------------
// Words

TEST(RoomWords, ReadBothFormsAndRefuseUnknownNamesWithTheirList) {
  expect_rooms<RoomRole>({
      {R"("owner")", R"(ok "owner")"},
      {R"({"member":null})", R"(ok "member")"},
      {R"("Owner")", "unknown variant `Owner`, expected `owner` or `member` at line 1 column 7"},
      {R"({"member":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {"{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
      {R"({"owner":null,"member":null})", "expected value at line 1 column 13",
       "invalid value: map, expected map with a single key"},
      {"1", "expected value at line 1 column 1",
       "invalid type: integer `1`, expected string or map"},
  });
  expect_rooms<DocumentAccess>({
      {R"("view_watermarked")", R"(ok "view_watermarked")"},
      {R"({"download":null})", R"(ok "download")"},
      {R"("VIEW_ONLY")", "unknown variant `VIEW_ONLY`, " + kAccessWords + " at line 1 column 11"},
  });
  expect_rooms<AgreementState>({
      {R"("outdated")", R"(ok "outdated")"},
      {R"({"expired":null})", R"(ok "expired")"},
      {R"("missing")", R"(ok "missing")"},
      {R"("pending")",
       "unknown variant `pending`, expected one of `signed`, `outdated`, `expired`, `missing` at "
       "line 1 column 9"},
  });
  expect_rooms<JoinRequestStatus>({
      {R"("declined")", R"(ok "declined")"},
      {R"({"approved":null})", R"(ok "approved")"},
      {R"({"approved":1})", "invalid type: integer `1`, expected unit at line 1 column 13"},
      {R"("expired")",
       "unknown variant `expired`, expected one of `pending`, `approved`, `declined` at line 1 "
       "column 9"},
  });
  expect_rooms<PendingJoinStatus>({
      {R"("declined")", R"(ok "declined")"},
      {R"("expired")", R"(ok "expired")"},
      {R"("pending")",
       "unknown variant `pending`, expected one of `waiting`, `delivered`, `declined`, `refused`, "
       "`expired` at line 1 column 9"},
  });
  expect_rooms<RoomLogTrust>({
      {R"("unverified")", R"(ok "unverified")"},
      {R"("trusted")",
       "unknown variant `trusted`, expected one of `verified`, `unverified`, `invalid` at line 1 "
       "column 9"},
  });
  expect_rooms<RoomLogOp>({
      {R"("member_left")", R"(ok "member_left")"},
      {R"({"guest_agreement_acknowledged":null})", R"(ok "guest_agreement_acknowledged")"},
      {R"("Genesis")",
       "unknown variant `Genesis`, expected one of `genesis`, `member_added`, `member_removed`, "
       "`doc_added`, `policy_changed`, `doc_removed`, `copy_issued`, `link_issued`, "
       "`link_revoked`, `opened`, `downloaded`, `nda_signed`, `agreement_added`, "
       "`agreement_changed`, `agreement_retired`, `agreement_signed`, "
       "`guest_agreement_acknowledged`, `guest_event`, `room_closed`, `scribe_changed`, "
       "`join_requested`, `join_approved`, `join_declined`, `lease_granted`, `opened_offline`, "
       "`member_left` at line 1 column 9"},
  });
}

// ---------------------------------------------------------------------------
// Members and their agreements

TEST(RoomMemberRecords, AgreementMapsAreSortedAndKeepTheLastRepeat) {
  const std::string two = R"(["EA","n"])";
  const std::string null_map = R"({"aid":"EA","added_at":"t","agreements":null})";
  const std::string no_added = R"({"aid":"EA","name":"Ann"})";
  const std::string twice = R"({"aid":"EA","aid":"EB","added_at":"t"})";
  const std::string seven = R"(["EA",null,"t",null,null,{},1])";
  const std::string repeated = R"({"aid":"EA","added_at":"t","agreements":{"a":{"version":1,)"
                               R"("at":"t1"},"a":{"version":2,"at":"t2"}}})";
  expect_rooms<RoomMember>({
      {R"({"aid":"EA","added_at":"t"})", ok(R"({"aid":"EA","added_at":"t","agreements":{}})")},
      {R"({"aid":"EA","name":null,"added_at":"t","removed_at":null,"left_at":null})",
       ok(R"({"aid":"EA","added_at":"t","agreements":{}})")},
      {R"({"left_at":"t3","agreements":{"b":{"version":1,"at":"t1"},"a":{"version":2,"at":"t2",)"
       R"("expires_at":"e","entry":"x"},"ab":{"version":3,"at":"t3","entry":""}},"removed_at":"t2",)"
       R"("name":"Ann","added_at":"t","aid":"EA"})",
       ok(R"({"aid":"EA","name":"Ann","added_at":"t","removed_at":"t2","left_at":"t3",)"
          R"("agreements":{"a":{"version":2,"at":"t2","expires_at":"e","entry":"x"},)"
          R"("ab":{"version":3,"at":"t3","entry":""},"b":{"version":1,"at":"t1","entry":""}}})")},
      {repeated,
       ok(R"({"aid":"EA","added_at":"t","agreements":{"a":{"version":2,"at":"t2","entry":""}}})")},
      {R"(["EA",null,"t"])", ok(R"({"aid":"EA","added_at":"t","agreements":{}})")},
      {two, "invalid length 2, expected struct RoomMember with 6 elements" + at_end(two)},
      {"[]", "invalid length 0, expected struct RoomMember with 6 elements at line 1 column 2"},
      {seven, "trailing characters" + at_end_of(seven, "{},1"),
       "invalid length 7, expected fewer elements in array"},
      {null_map, "invalid type: null, expected a map" + at_end_of(null_map, "null")},
      {no_added, "missing field `added_at`" + at_end(no_added)},
      {twice, "duplicate field `aid`" + at_end_of(twice, R"("EA","aid")"),
       ok(R"({"aid":"EB","added_at":"t","agreements":{}})")},
      {R"("EA")", "invalid type: string \"EA\", expected struct RoomMember at line 1 column 4"},
  });
  const std::string null_entry = R"({"version":1,"at":"t","entry":null})";
  const std::string neither = R"({"expires_at":"e"})";
  const std::string big = R"({"version":4294967296,"at":"t"})";
  expect_rooms<MemberAgreement>({
      {R"({"version":4294967295,"at":"t","expires_at":null})",
       ok(R"({"version":4294967295,"at":"t","entry":""})")},
      {R"([1,"t"])", ok(R"({"version":1,"at":"t","entry":""})")},
      {"[1]",
       "invalid length 1, expected struct MemberAgreement with 4 elements at line 1 column 3"},
      {null_entry, "invalid type: null, expected a string" + at_end_of(null_entry, "null")},
      {neither, "missing field `version`" + at_end(neither)},
      {big, "invalid value: integer `4294967296`, expected u32" + at_end_of(big, "4294967296")},
  });
  const std::string no_cells = R"({"aid":"EA","name":"Ann"})";
  expect_rooms<MemberAgreementRow>({
      {R"({"aid":"EA","cells":[]})", ok(R"({"aid":"EA","cells":[]})")},
      {R"(["EA",null,[["a1","signed"]]])",
       ok(R"({"aid":"EA","cells":[{"agreement_id":"a1","state":"signed"}]})")},
      {R"(["EA"])",
       "invalid length 2, expected struct MemberAgreementRow with 3 elements at line 1 column 6"},
      {no_cells, "missing field `cells`" + at_end(no_cells)},
  });
}

// ---------------------------------------------------------------------------
// Documents, originals, storage figures and copies

const std::string kDocument =
    R"({"id":"d1","name":"a.pdf","mime":"application/pdf","size":18446744073709551615,)"
    R"("sha256":"ab","policy":{},"added_at":"t"})";
const std::string kDocumentOut =
    R"({"id":"d1","name":"a.pdf","mime":"application/pdf","size":18446744073709551615,)"
    R"("sha256":"ab","policy":)" +
    kDefaultPolicy + R"(,"added_at":"t","removed":false,"rasterised":false})";

TEST(RoomDocumentRecords, RequiredHeadOptionalTail) {
  const std::string full =
      R"({"id":"d1","name":"a.pdf","mime":"application/pdf","size":7,"sha256":"ab","policy":)" +
      kFullPolicy +
      R"(,"added_at":"t","policy_at":"t2","removed":true,"rasterised":true,)"
      R"("converted_from":"a.docx","agreement":"ag1"})";
  const std::string no_id_added = R"({"name":"a.pdf","mime":"m","size":1})";
  const std::string name_twice = with(kDocument, R"("name":"a.pdf")", R"("name":"a","name":"b")");
  const std::string six = R"(["d1","a.pdf","m",1,"ab",{}])";
  const std::string seven = R"(["d1","a.pdf","m",1,"ab",[],"t"])";
  const std::string negative = with(kDocument, "18446744073709551615", "-1");
  const std::string fraction = with(kDocument, "18446744073709551615", "1.5");
  const std::string bad_policy = with(kDocument, R"("policy":{})", R"("policy":"download")");
  expect_rooms<RoomDocument>({
      {kDocument, ok(kDocumentOut)},
      {with_more(kDocument, R"(,"policy_at":null,"extra":{"a":[1,{"b":null}]})"), ok(kDocumentOut)},
      {full, ok(full)},
      {seven, ok(with(with(kDocumentOut, "application/pdf", "m"), "18446744073709551615", "1"))},
      {six, "invalid length 6, expected struct RoomDocument with 12 elements" + at_end(six)},
      {no_id_added, "missing field `id`" + at_end(no_id_added)},
      {name_twice, "duplicate field `name`" + at_end_of(name_twice, R"("a","name")"),
       ok(with(kDocumentOut, "a.pdf", "b"))},
      {negative, "invalid value: integer `-1`, expected u64" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `1.5`, expected u64" + at_end_of(fraction, "1.5")},
      {bad_policy, "invalid type: string \"download\", expected struct DocPolicy" +
                       at_end_of(bad_policy, R"("download")")},
  });
  const std::string one = R"(["d1"])";
  expect_rooms<RoomOriginal>({
      {R"({"doc_id":"d1","blob_url":"u"})", ok(R"({"doc_id":"d1","blob_url":"u"})")},
      {R"({"doc_id":"d1","blob_url":"u","size":0})", ok(R"({"doc_id":"d1","blob_url":"u"})")},
      {R"(["d1","u",9])", ok(R"({"doc_id":"d1","blob_url":"u","size":9})")},
      {one, "invalid length 1, expected struct RoomOriginal with 3 elements" + at_end(one)},
  });
  const std::string no_server = R"({"doc_id":"d1","local_bytes":1,"copies":2})";
  const std::string big_copies = R"(["d1",1,2,4294967296])";
  expect_rooms<DocStorage>({
      {R"(["d1",18446744073709551615,0,4294967295])",
       ok(R"({"doc_id":"d1","local_bytes":18446744073709551615,"server_bytes":0,)"
          R"("copies":4294967295})")},
      {no_server, "missing field `server_bytes`" + at_end(no_server)},
      {big_copies,
       "invalid value: integer `4294967296`, expected u32" + at_end_of(big_copies, "4294967296")},
      {R"(["d1",1,2])",
       "invalid length 3, expected struct DocStorage with 4 elements at line 1 column 10"},
  });
}

const std::string kGuestRecipient = R"({"kind":"guest","token":"tk","label":"Bob"})";
const std::string kCopy = R"({"id":"c1","doc_id":"d1","recipient":{"kind":"member","aid":"EA"},)"
                          R"("blob_said":"Eb","blob_url":"u","issued_at":"t"})";

TEST(RoomCopyRecords, RecipientsAreTaggedByKind) {
  const std::string guest_no_label = R"({"kind":"guest","token":"tk"})";
  const std::string label_twice = R"({"label":"a","kind":"guest","token":"tk","label":"b"})";
  const std::string member_two = R"(["member","EA","x"])";
  const std::string guest_three = R"(["guest","tk","Bob","x"])";
  const std::string unknown = R"({"kind":"admin","aid":"EA"})";
  expect_rooms<CopyRecipient>({
      {R"({"aid":"EA","kind":"member"})", ok(R"({"kind":"member","aid":"EA"})")},
      {R"({"kind":"member","aid":"EA","label":"ignored"})", ok(R"({"kind":"member","aid":"EA"})")},
      {R"(["guest","tk","Bob"])", ok(kGuestRecipient)},
      {kGuestRecipient, ok(kGuestRecipient)},
      {guest_no_label, "missing field `label`" + at_end(guest_no_label)},
      {label_twice, "duplicate field `label`" + at_end(label_twice),
       ok(R"({"kind":"guest","token":"tk","label":"b"})")},
      {R"(["guest","tk"])",
       "invalid length 1, expected struct variant CopyRecipient::Guest with 2 elements at line 1 "
       "column 14"},
      {member_two, "invalid length 2, expected 1 element in sequence" + at_end(member_two)},
      {guest_three, "invalid length 3, expected 2 elements in sequence" + at_end(guest_three)},
      {unknown,
       "unknown variant `admin`, expected `member` or `guest`" + at_end_of(unknown, R"("admin")")},
      {R"("member")",
       "invalid type: string \"member\", expected internally tagged enum CopyRecipient at line 1 "
       "column 8"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"({"kind":1,"aid":"EA"})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
  });

  const std::string full = with(kCopy, R"("blob_said")", R"("copy_said":"Ec","blob_said")");
  const std::string guest_copy =
      with(with_more(full, R"(,"size":12)"), R"({"kind":"member","aid":"EA"})", kGuestRecipient);
  const std::string no_id_url = R"({"doc_id":"d1","recipient":{"kind":"member","aid":"EA"}})";
  const std::string three = R"(["c1","d1",["member","EA"]])";
  const std::string nine = R"(["c1","d1",["member","EA"],null,"Eb","u","t",0,1])";
  expect_rooms<RoomCopy>({
      {kCopy, ok(kCopy)},
      {with(kCopy, R"("blob_said")", R"("copy_said":null,"size":0,"Size":5,"blob_said")"),
       ok(kCopy)},
      {full, ok(full)},
      {guest_copy, ok(guest_copy)},
      {R"(["c1","d1",["member","EA"],null,"Eb","u","t"])", ok(kCopy)},
      {three, "invalid length 4, expected struct RoomCopy with 8 elements" + at_end(three)},
      {nine, "trailing characters" + at_end_of(nine, "0,1"),
       "invalid length 9, expected fewer elements in array"},
      {no_id_url, "missing field `id`" + at_end(no_id_url)},
  });
}

// ---------------------------------------------------------------------------
// Agreements

const std::string kAgreement =
    R"({"id":"ag1","title":"NDA","kind":"sign","doc_id":"d1","version":4294967295,)"
    R"("doc_digest":"Ed","created_at":"t1","updated_at":"t2"})";
const std::string kAgreementOut =
    R"({"id":"ag1","title":"NDA","kind":"sign","doc_id":"d1","version":4294967295,)"
    R"("doc_digest":"Ed","required_to_enter":false,"guests_may_acknowledge":false,"order":0,)"
    R"("created_at":"t1","updated_at":"t2"})";

TEST(RoomAgreementRecord, LeavesOutOnlyItsTwoOptionalMembers) {
  const std::string full =
      R"({"id":"ag1","title":"NDA","kind":"acknowledge","doc_id":"d1","version":2,)"
      R"("doc_digest":"Ed","valid_days":30,"required_to_enter":true,)"
      R"("guests_may_acknowledge":true,"order":3,"created_at":"t1","updated_at":"t2",)"
      R"("retired_at":"t3"})";
  const std::string eight = R"(["ag1","NDA","sign","d1",1,"Ed",null,true])";
  const std::string eleven = R"(["ag1","NDA","sign","d1",1,"Ed",null,true,false,0,"t1"])";
  const std::string null_required =
      with(kAgreement, R"("created_at")", R"("required_to_enter":null,"created_at")");
  const std::string capital = with(kAgreement, R"("sign")", R"("Sign")");
  const std::string title_twice =
      with(kAgreement, R"("title":"NDA")", R"("title":"a","title":"b")");
  const std::string no_id_title = R"({"kind":"sign"})";
  const std::string no_updated = with(kAgreement, R"(,"updated_at":"t2")", "");
  const std::string fraction = with(kAgreement, "4294967295", "1.5");
  const std::string big = with(kAgreement, "4294967295", "4294967296");
  expect_rooms<RoomAgreement>({
      {kAgreement, ok(kAgreementOut)},
      {with(kAgreement, R"("created_at")",
            R"("valid_days":null,"retired_at":null,"x":{"y":[[]]},"created_at")"),
       ok(kAgreementOut)},
      {full, ok(full)},
      {with(kAgreement, R"("sign")", R"({"acknowledge":null})"),
       ok(with(kAgreementOut, R"("sign")", R"("acknowledge")"))},
      {R"(["ag1","NDA","sign","d1",4294967295,"Ed",null,false,false,0,"t1","t2"])",
       ok(kAgreementOut)},
      {eight, "invalid length 10, expected struct RoomAgreement with 13 elements" + at_end(eight)},
      {eleven,
       "invalid length 11, expected struct RoomAgreement with 13 elements" + at_end(eleven)},
      {null_required, "invalid type: null, expected a boolean" + at_end_of(null_required, "null")},
      {capital,
       "unknown variant `Sign`, expected `sign` or `acknowledge`" + at_end_of(capital, "Sign\"")},
      {title_twice, "duplicate field `title`" + at_end_of(title_twice, R"("a","title")"),
       ok(with(kAgreementOut, "NDA", "b"))},
      {no_id_title, "missing field `id`" + at_end(no_id_title)},
      {no_updated, "missing field `updated_at`" + at_end(no_updated)},
      {fraction, "invalid type: floating point `1.5`, expected u32" + at_end_of(fraction, "1.5")},
      {big, "invalid value: integer `4294967296`, expected u32" + at_end_of(big, "4294967296")},
      {"null", "invalid type: null, expected struct RoomAgreement at line 1 column 4"},
  });
}

// ---------------------------------------------------------------------------
// Guest links and join requests

const std::string kLink =
    R"({"token":"tk","doc_id":"d1","label":"Bob","viewer_url":"https://v/tk",)"
    R"("created_at":"t"})";
const std::string kLinkOut = R"({"token":"tk","doc_id":"d1","label":"Bob","has_password":false,)"
                             R"("viewer_url":"https://v/tk","created_at":"t"})";

TEST(GuestLinkRecords, LeaveOutAbsentMembersEmptyListsAndTheDocumentPurpose) {
  const std::string full =
      R"({"token":"tk","doc_id":"d1","label":"Bob","otp_email":"b@x","has_password":true,)"
      R"("viewer_url":"https://v/tk","created_at":"t","expires_at":"e","max_uses":4294967295,)"
      R"("revoked_at":"r","copy_id":"c1","purpose":"invitation","events_cursor":"7",)"
      R"("join_ids":["j1"],"join_challenges":["ch1","ch2"]})";
  const std::string nulls = with(kLink, R"("created_at")",
                                 R"("otp_email":null,"max_uses":null,"expires_at":null,)"
                                 R"("join_ids":[],"purpose":"document","created_at")");
  const std::string no_created = with(kLink, R"(,"created_at":"t")", "");
  const std::string no_token_label = R"({"doc_id":"d1"})";
  const std::string null_purpose = with_more(kLink, R"(,"purpose":null)");
  const std::string capital = with_more(kLink, R"(,"purpose":"Invitation")");
  const std::string null_password = with_more(kLink, R"(,"has_password":null)");
  const std::string negative = with_more(kLink, R"(,"max_uses":-1)");
  const std::string big = with_more(kLink, R"(,"max_uses":4294967296)");
  const std::string null_ids = with_more(kLink, R"(,"join_ids":null)");
  const std::string label_twice = with(kLink, R"("label":"Bob")", R"("label":"Bob","label":"Bob")");
  const std::string four = R"(["tk","d1","Bob",null])";
  const std::string sixteen =
      R"(["tk","d1","Bob",null,false,"v","t",null,null,null,null,"document",null,[],[],1])";
  expect_rooms<GuestLink>({
      {kLink, ok(kLinkOut)},
      {nulls, ok(kLinkOut)},
      {with_more(kLink, R"(,"note":{"any":[true]})"), ok(kLinkOut)},
      {full, ok(full)},
      {with_more(kLink, R"(,"purpose":{"invitation":null})"),
       ok(with_more(kLinkOut, R"(,"purpose":"invitation")"))},
      {R"(["tk","d1","Bob",null,false,"https://v/tk","t"])", ok(kLinkOut)},
      {four, "invalid length 5, expected struct GuestLink with 15 elements" + at_end(four)},
      {sixteen, "trailing characters" + at_end_of(sixteen, "[],1"),
       "invalid length 16, expected fewer elements in array"},
      {no_created, "missing field `created_at`" + at_end(no_created)},
      {no_token_label, "missing field `token`" + at_end(no_token_label)},
      {null_purpose, "expected value" + at_end_of(null_purpose, R"("purpose":n)"),
       "invalid type: null, expected string or map"},
      {capital, "unknown variant `Invitation`, expected `document` or `invitation`" +
                    at_end_of(capital, "Invitation\"")},
      {null_password, "invalid type: null, expected a boolean" + at_end_of(null_password, "null")},
      {negative, "invalid value: integer `-1`, expected u32" + at_end_of(negative, "-1")},
      {big, "invalid value: integer `4294967296`, expected u32" + at_end_of(big, "4294967296")},
      {null_ids, "invalid type: null, expected a sequence" + at_end_of(null_ids, "null")},
      {label_twice, "duplicate field `label`" + at_end_of(label_twice, R"("Bob","label")"),
       ok(kLinkOut)},
  });
  const std::string no_url = R"({"link":)" + kLink + "}";
  const std::string one = "[" + kLink + "]";
  const std::string four_issued = "[" + kLink + R"(,"u",[],1])";
  expect_rooms<IssuedLink>({
      {R"({"url":"https://g/tk","link":)" + kLink + "}",
       ok(R"({"link":)" + kLinkOut + R"(,"url":"https://g/tk","warnings":[]})")},
      {"[" + kLink + R"(,"u",["slow"]])",
       ok(R"({"link":)" + kLinkOut + R"(,"url":"u","warnings":["slow"]})")},
      {no_url, "missing field `url`" + at_end(no_url)},
      {one, "invalid length 1, expected struct IssuedLink with 3 elements" + at_end(one)},
      {four_issued, "trailing characters" + at_end_of(four_issued, "[],1"),
       "invalid length 4, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct IssuedLink at line 1 column 4"},
  });
}

const std::string kPending =
    R"({"room_id":"r1","owner_aid":"EO","join_id":"j1","alias":"me","requester_aid":"EA",)"
    R"("created_at":"t","status":"waiting"})";
const std::string kPendingOut =
    R"({"room_id":"r1","owner_aid":"EO","join_id":"j1","room_name":"","alias":"me",)"
    R"("requester_aid":"EA","created_at":"t","status":"waiting"})";
const std::string kJoin =
    R"({"requester_aid":"EA","join_id":"j1","link_token":"tk","link_label":"Bob",)"
    R"("doc_id":"d1","at":"t","request_cesr":"-FAB"})";

TEST(JoinRequestRecords, PendingJoinsWriteStatusAfterCreatedAt) {
  const std::string shuffled =
      R"({"last_error":"e","status":"expired","reason":"r","delivered_at":"d","created_at":"t",)"
      R"("requester_aid":"EA","alias":"me","room_name":"Deals","join_id":"j1","owner_aid":"EO",)"
      R"("room_id":"r1"})";
  const std::string null_name = with_more(kPending, R"(,"room_name":null)");
  const std::string no_status = with(kPending, R"(,"status":"waiting")", "");
  const std::string no_alias_status = with(no_status, R"("alias":"me",)", "");
  const std::string three = R"(["r1","EO","j1"])";
  const std::string twelve = R"(["r1","EO","j1","","me","EA","t","waiting",null,null,null,1])";
  const std::string pending_word = with(kPending, "waiting", "pending");
  expect_rooms<PendingRoomJoin>({
      {kPending, ok(kPendingOut)},
      {with_more(kPending, R"(,"delivered_at":null,"reason":null,"last_error":null)"),
       ok(kPendingOut)},
      {shuffled,
       ok(R"({"room_id":"r1","owner_aid":"EO","join_id":"j1","room_name":"Deals","alias":"me",)"
          R"("requester_aid":"EA","created_at":"t","status":"expired","delivered_at":"d",)"
          R"("reason":"r","last_error":"e"})")},
      {R"(["r1","EO","j1","","me","EA","t","waiting"])", ok(kPendingOut)},
      {three, "invalid length 4, expected struct PendingRoomJoin with 11 elements" + at_end(three)},
      {twelve, "trailing characters" + at_end_of(twelve, "null,1"),
       "invalid length 12, expected fewer elements in array"},
      {null_name, "invalid type: null, expected a string" + at_end_of(null_name, "null")},
      {no_status, "missing field `status`" + at_end(no_status)},
      {no_alias_status, "missing field `alias`" + at_end(no_alias_status)},
      {pending_word,
       "unknown variant `pending`, expected one of `waiting`, `delivered`, `declined`, `refused`, "
       "`expired`" +
           at_end_of(pending_word, "pending\"")},
  });
  const std::string expired = with_more(kJoin, R"(,"status":"expired")");
  const std::string six = R"(["EA","j1","tk","Bob","d1","t"])";
  const std::string no_cesr = with(kJoin, R"(,"request_cesr":"-FAB")", "");
  expect_rooms<RoomJoinRequest>({
      {kJoin, ok(with_more(kJoin, R"(,"status":"pending")"))},
      {with_more(kJoin, R"(,"status":{"approved":null})"),
       ok(with_more(kJoin, R"(,"status":"approved")"))},
      {R"(["EA","j1","tk","Bob","d1","t","-FAB"])", ok(with_more(kJoin, R"(,"status":"pending")"))},
      {six, "invalid length 6, expected struct RoomJoinRequest with 8 elements" + at_end(six)},
      {no_cesr, "missing field `request_cesr`" + at_end(no_cesr)},
      {expired, "unknown variant `expired`, expected one of `pending`, `approved`, `declined`" +
                    at_end_of(expired, "expired\"")},
      {"5", "invalid type: integer `5`, expected struct RoomJoinRequest at line 1 column 1"},
  });
  EXPECT_EQ(json_roads::via_value<std::vector<RoomJoinRequest>>("[5]"),
            "invalid type: integer `5`, expected struct RoomJoinRequest");
  EXPECT_EQ(json_roads::via_value<std::vector<RoomJoinRequest>>("null"),
            "invalid type: null, expected a sequence");
}

// ---------------------------------------------------------------------------
// Rooms and room changes

const std::string kRoom =
    R"({"id":"r1","name":"Deals","owner_aid":"EO","alias":"me","role":"owner",)"
    R"("created_at":"t1","updated_at":"t2"})";
const std::string kRoomOut =
    R"({"id":"r1","name":"Deals","description":"","owner_aid":"EO","alias":"me","role":"owner",)"
    R"("created_at":"t1","updated_at":"t2","closed":false,"members":[],"documents":[],)"
    R"("copies":[],"links":[],"agreements":[],"my_agreements":{},"removed":false,)"
    R"("originals":[],"seq":0})";

TEST(DataRoomRecord, MinimalAndFullFormsWithEverythingItNests) {
  const std::string full_out =
      R"({"id":"r1","name":"Deals","description":"Q3","owner_aid":"EO","alias":"me",)"
      R"("role":"member","created_at":"t1","updated_at":"t2","snapshot_ts":"s","closed":true,)"
      R"("members":[{"aid":"EA","added_at":"t","agreements":{"ag1":{"version":1,"at":"t",)"
      R"("entry":""}}}],"documents":[)" +
      kDocumentOut + R"(],"copies":[)" + kCopy + R"(],"links":[)" + kLinkOut +
      R"(],"agreements":[)" + kAgreementOut +
      R"(],"my_agreements":{"a":{"version":2,"at":"t","entry":"e"},"b":{"version":1,"at":"t",)"
      R"("entry":""}},"removed":true,"join_requests":[)" +
      with_more(kJoin, R"(,"status":"pending")") +
      R"(],"scribe":"Es","originals":[{"doc_id":"d1","blob_url":"u","size":3}],"head":"Eh",)"
      R"("seq":18446744073709551615})";
  const std::string full_in =
      with(with(full_out,
                R"("a":{"version":2,"at":"t","entry":"e"},"b":{"version":1,"at":"t",)"
                R"("entry":""})",
                R"("b":{"version":1,"at":"t"},"a":{"version":2,"at":"t","entry":"e"})"),
           R"("seq":18446744073709551615)", R"("seq":18446744073709551615,"note":[{}])");
  const std::string nulls =
      with_more(kRoom, R"(,"snapshot_ts":null,"scribe":null,"head":null,"join_requests":[])");
  const std::string null_description = with_more(kRoom, R"(,"description":null)");
  const std::string null_closed = with_more(kRoom, R"(,"closed":null)");
  const std::string null_members = with_more(kRoom, R"(,"members":null)");
  const std::string capital_role = with(kRoom, R"("owner")", R"("Owner")");
  const std::string no_alias_role = with(kRoom, R"("alias":"me","role":"owner",)", "");
  const std::string id_twice = with(kRoom, R"("id":"r1")", R"("id":"r1","id":"r1")");
  const std::string negative = with_more(kRoom, R"(,"seq":-1)");
  const std::string fraction = with_more(kRoom, R"(,"seq":1.5)");
  const std::string bad_member = with_more(kRoom, R"(,"members":[{"aid":"EA"}])");
  const std::string two = R"(["r1","Deals"])";
  const std::string eight = R"(["r1","Deals","","EO","me","owner","t1","t2"])";
  std::string twenty_three = R"(["r1","Deals","","EO","me","owner","t1","t2",null,false,[],[],)"
                             R"([],[],[],{},false,[],null,[],null,0,1])";
  expect_rooms<DataRoom>({
      {kRoom, ok(kRoomOut)},
      {nulls, ok(kRoomOut)},
      {with(kRoom, R"("owner")", R"({"owner":null})"), ok(kRoomOut)},
      {with(kRoom, R"("owner")", R"("member")"), ok(with(kRoomOut, R"("owner")", R"("member")"))},
      {full_in, ok(full_out)},
      {eight, ok(kRoomOut)},
      {two, "invalid length 3, expected struct DataRoom with 22 elements" + at_end(two)},
      {twenty_three, "trailing characters" + at_end_of(twenty_three, "0,1"),
       "invalid length 23, expected fewer elements in array"},
      {null_description,
       "invalid type: null, expected a string" + at_end_of(null_description, "null")},
      {null_closed, "invalid type: null, expected a boolean" + at_end_of(null_closed, "null")},
      {null_members, "invalid type: null, expected a sequence" + at_end_of(null_members, "null")},
      {capital_role, "unknown variant `Owner`, expected `owner` or `member`" +
                         at_end_of(capital_role, "Owner\"")},
      {no_alias_role, "missing field `alias`" + at_end(no_alias_role)},
      {id_twice, "duplicate field `id`" + at_end_of(id_twice, R"("r1","id")"), ok(kRoomOut)},
      {negative, "invalid value: integer `-1`, expected u64" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `1.5`, expected u64" + at_end_of(fraction, "1.5")},
      {bad_member, "missing field `added_at`" + at_end_of(bad_member, R"("EA"})")},
      {"null", "invalid type: null, expected struct DataRoom at line 1 column 4"},
  });
  const std::string second_without_id = "[" + kRoom + "," + with(kRoom, R"("id":"r1",)", "") + "]";
  EXPECT_EQ(
      json_roads::via_text<std::vector<DataRoom>>(second_without_id),
      "missing field `id`" + at_end(second_without_id.substr(0, second_without_id.size() - 1)));
  EXPECT_EQ(json_roads::via_value<std::vector<DataRoom>>(second_without_id), "missing field `id`");
  EXPECT_EQ(json_roads::via_value<std::vector<DataRoom>>(kRoom),
            "invalid type: map, expected a sequence");
}

TEST(DataRoomRecord, JoinRequestsFollowRemovedOnlyWhenThereAreAny) {
  auto room = json::read_text<DataRoom>(kRoom);
  ASSERT_TRUE(room);
  room->join_requests.push_back(*json::read_text<RoomJoinRequest>(kJoin));
  EXPECT_EQ(json::write_text(*room), with(kRoomOut, R"("removed":false,)",
                                          R"("removed":false,"join_requests":[)" +
                                              with_more(kJoin, R"(,"status":"pending")") + "],"));
}

TEST(RoomChangeRecord, CarriesTheRoomAndWhatWasNotDelivered) {
  const std::string change = R"({"room":)" + kRoom + R"(,"undelivered":[]})";
  const std::string no_undelivered = R"({"room":)" + kRoom + "}";
  const std::string null_undelivered = R"({"room":)" + kRoom + R"(,"undelivered":null})";
  const std::string three = "[" + kRoom + R"(,["EB"],1])";
  expect_rooms<RoomChange>({
      {change, ok(R"({"room":)" + kRoomOut + R"(,"undelivered":[]})")},
      {"[" + kRoom + R"(,["EB","EC"]])",
       ok(R"({"room":)" + kRoomOut + R"(,"undelivered":["EB","EC"]})")},
      {no_undelivered, "missing field `undelivered`" + at_end(no_undelivered)},
      {null_undelivered,
       "invalid type: null, expected a sequence" + at_end_of(null_undelivered, "null")},
      {three, "trailing characters" + at_end_of(three, R"(],1)"),
       "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct RoomChange at line 1 column 4"},
  });
}

// ---------------------------------------------------------------------------
// Attention

const std::string kReasonWords =
    "expected one of `new_room`, `agreements_to_sign`, `join_requests`, `agreement_refused`";

TEST(RoomAttentionRecords, ReasonsAreTaggedByKind) {
  const std::string extra_element = R"(["new_room",1])";
  const std::string no_count = R"({"kind":"join_requests"})";
  const std::string negative = R"({"kind":"join_requests","count":-1})";
  const std::string big = R"({"kind":"join_requests","count":4294967296})";
  const std::string fraction = R"({"kind":"join_requests","count":3.0})";
  const std::string no_reason = R"({"kind":"agreement_refused","title":"NDA"})";
  const std::string kind_twice = R"({"kind":"new_room","kind":"new_room"})";
  const std::string capital = R"({"kind":"NewRoom"})";
  expect_rooms<AttentionReason>({
      {R"({"kind":"new_room","count":1,"extra":[]})", ok(R"({"kind":"new_room"})")},
      {R"(["new_room"])", ok(R"({"kind":"new_room"})")},
      {R"({"count":3,"kind":"join_requests"})", ok(R"({"kind":"join_requests","count":3})")},
      {R"(["join_requests",3])", ok(R"({"kind":"join_requests","count":3})")},
      {R"(["join_requests",4294967295])", ok(R"({"kind":"join_requests","count":4294967295})")},
      {R"({"titles":["NDA","Terms"],"kind":"agreements_to_sign"})",
       ok(R"({"kind":"agreements_to_sign","titles":["NDA","Terms"]})")},
      {R"(["agreement_refused","NDA","too long"])",
       ok(R"({"kind":"agreement_refused","title":"NDA","reason":"too long"})")},
      {extra_element, "invalid length 1, expected 0 elements in sequence" + at_end(extra_element)},
      {no_count, "missing field `count`" + at_end(no_count)},
      {negative, "invalid value: integer `-1`, expected u32" + at_end(negative)},
      {big, "invalid value: integer `4294967296`, expected u32" + at_end(big)},
      {fraction, "invalid type: floating point `3.0`, expected u32" + at_end(fraction),
       "invalid type: floating point `3.0`, expected u32"},
      {no_reason, "missing field `reason`" + at_end(no_reason)},
      {R"(["agreement_refused","NDA"])",
       "invalid length 1, expected struct variant AttentionReason::AgreementRefused with 2 "
       "elements at line 1 column 27"},
      {R"(["agreements_to_sign",{}])",
       "invalid type: map, expected a sequence at line 1 column 25"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {kind_twice, "duplicate field `kind`" + at_end_of(kind_twice, R"("new_room","kind")"),
       ok(R"({"kind":"new_room"})")},
      {capital, "unknown variant `NewRoom`, " + kReasonWords + at_end_of(capital, "NewRoom\"")},
      {R"({"kind":0})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"("new_room")",
       "invalid type: string \"new_room\", expected internally tagged enum AttentionReason at "
       "line 1 column 10"},
  });

  const std::string owner_room =
      R"({"room_id":"r1","room_name":"Deals","role":"owner","reasons":[{"kind":"new_room"},)"
      R"({"kind":"join_requests","count":3}]})";
  const std::string no_reasons = R"({"room_id":"r1","room_name":"Deals","role":"owner"})";
  const std::string null_reasons = with_more(no_reasons, R"(,"reasons":null)");
  const std::string two = R"(["r1","Deals"])";
  const std::string five = R"(["r1","Deals","owner",[],1])";
  expect_rooms<RoomAttention>({
      {with_more(with(owner_room, R"({"kind":"new_room"})", R"({"x":1,"kind":"new_room"})"),
                 R"(,"unknown":{})"),
       ok(owner_room)},
      {R"(["r1","Deals",{"member":null},[]])",
       ok(R"({"room_id":"r1","room_name":"Deals","role":"member","reasons":[]})")},
      {no_reasons, "missing field `reasons`" + at_end(no_reasons)},
      {null_reasons, "invalid type: null, expected a sequence" + at_end_of(null_reasons, "null")},
      {two, "invalid length 2, expected struct RoomAttention with 4 elements" + at_end(two)},
      {five, "trailing characters" + at_end_of(five, "[],1"),
       "invalid length 5, expected fewer elements in array"},
  });

  const std::string empty = R"({"total":0,"needs_action":0,"rooms":[]})";
  const std::string big_total = R"({"total":4294967296,"needs_action":0,"rooms":[]})";
  const std::string unknown_reason =
      R"({"total":1,"needs_action":1,"rooms":[)" +
      with(owner_room, R"("kind":"new_room")", R"("kind":"room_gone")") + "]}";
  expect_rooms<RoomsAttention>({
      {empty, ok(empty)},
      {R"([4294967295,2,[)" + owner_room + "]]",
       ok(R"({"total":4294967295,"needs_action":2,"rooms":[)" + owner_room + "]}")},
      {big_total,
       "invalid value: integer `4294967296`, expected u32" + at_end_of(big_total, "4294967296")},
      {unknown_reason,
       "unknown variant `room_gone`, " + kReasonWords + at_end_of(unknown_reason, "room_gone\"")},
      {"null", "invalid type: null, expected struct RoomsAttention at line 1 column 4"},
  });
}

// ---------------------------------------------------------------------------
// Opened documents and offline reports

const std::string kOpened =
    R"({"room_id":"r1","doc_id":"d1","name":"a.pdf","mime":"application/pdf","mode":"download",)"
    R"("access":"view_only","bytes_b64":"QQ=="})";
const std::string kOpenedOut =
    R"({"room_id":"r1","doc_id":"d1","name":"a.pdf","mime":"application/pdf","mode":"download",)"
    R"("access":"view_only","watermark":null,"copy_said":null,"bytes_b64":"QQ=="})";

TEST(OpenedDocumentRecords, WatermarkAndCopySaidAreAlwaysWritten) {
  const std::string full =
      R"({"room_id":"r1","doc_id":"d1","name":"a.pdf","mime":"application/pdf","mode":"view",)"
      R"("access":"view_watermarked","watermark":"Ann","copy_said":"Ec","bytes_b64":"QQ==",)"
      R"("protection":{"expires_at":"e","no_print":true,"no_copy":false,"watermark":"w"},)"
      R"("protected_b64":"UA==","verification":{"status":"verified","signatures":[],)"
      R"("detail":"ok"},"offline":{"lease_until":"l"}})";
  const std::string no_mode = with(kOpened, R"("mode":"download",)", "");
  const std::string nine = R"(["r1","d1","a.pdf","application/pdf","download","view_only",null,)"
                           R"(null,"QQ=="])";
  const std::string eight = R"(["r1","d1","a","m","download","view_only",null,null])";
  const std::string seven = R"(["r1","d1","a","m","download","view_only",null])";
  const std::string fourteen = R"(["r1","d1","a","m","download","view_only",null,null,"QQ==",)"
                               R"(null,null,null,null,1])";
  const std::string sign = with(kOpened, "view_only", "sign");
  const std::string doc_twice = with(kOpened, R"("doc_id":"d1")", R"("doc_id":"d1","doc_id":"d2")");
  const std::string offline_text = with_more(kOpened, R"(,"offline":"kept")");
  const std::string lease_twice = with_more(kOpened, R"(,"offline":{"lease_until":null,)"
                                                     R"("lease_until":"l"})");
  const std::string bad_verification = with_more(kOpened, R"(,"verification":{"status":"ok",)"
                                                          R"("signatures":[],"detail":""})");
  expect_rooms<OpenedDocument>({
      {kOpened, ok(kOpenedOut)},
      {with_more(kOpened, R"(,"watermark":null,"copy_said":null,"protection":null,)"
                          R"("verification":null,"offline":null,"extra":[1,{}])"),
       ok(kOpenedOut)},
      {full, ok(full)},
      {with_more(kOpened, R"(,"offline":{})"), ok(with_more(kOpenedOut, R"(,"offline":{})"))},
      {with_more(kOpened, R"(,"protection":{"no_copy":true})"),
       ok(with_more(kOpenedOut, R"(,"protection":{"no_print":false,"no_copy":true})"))},
      {nine, ok(kOpenedOut)},
      {eight, "invalid length 8, expected struct OpenedDocument with 13 elements" + at_end(eight)},
      {seven, "invalid length 7, expected struct OpenedDocument with 13 elements" + at_end(seven)},
      {fourteen, "trailing characters" + at_end_of(fourteen, "null,1"),
       "invalid length 14, expected fewer elements in array"},
      {no_mode, "missing field `mode`" + at_end(no_mode)},
      {sign, "unknown variant `sign`, " + kAccessWords + at_end_of(sign, "sign\"")},
      {doc_twice, "duplicate field `doc_id`" + at_end_of(doc_twice, R"("d1","doc_id")"),
       ok(with(kOpenedOut, "d1", "d2"))},
      {offline_text, "invalid type: string \"kept\", expected struct OfflineOpened" +
                         at_end_of(offline_text, "kept\"")},
      {lease_twice,
       "duplicate field `lease_until`" + at_end_of(lease_twice, R"(null,"lease_until")"),
       ok(with_more(kOpenedOut, R"(,"offline":{"lease_until":"l"})"))},
      {bad_verification,
       "unknown variant `ok`, expected one of `verified`, `invalid`, `signer_kel_unavailable`, "
       "`twin_unavailable`, `modified_after_signing`, `unsigned`, `old_format`" +
           at_end_of(bad_verification, R"("ok")")},
      {"null", "invalid type: null, expected struct OpenedDocument at line 1 column 4"},
  });
  const std::string five = R"(["e",false,false,"w",1])";
  const std::string null_print = R"({"no_print":null})";
  expect_rooms<ProtectedVornelPolicy>({
      {"[]", ok(R"({"no_print":false,"no_copy":false})")},
      {R"(["e"])", ok(R"({"expires_at":"e","no_print":false,"no_copy":false})")},
      {R"({"watermark":null,"expires_at":null})", ok(R"({"no_print":false,"no_copy":false})")},
      {five, "trailing characters" + at_end_of(five, R"("w",1)"),
       "invalid length 5, expected fewer elements in array"},
      {null_print, "invalid type: null, expected a boolean" + at_end_of(null_print, "null")},
  });
  expect_rooms<OfflineOpened>({
      {"{}", ok("{}")},
      {"[]", ok("{}")},
      {R"(["l"])", ok(R"({"lease_until":"l"})")},
      {R"(["l",1])", "trailing characters at line 1 column 6",
       "invalid length 2, expected fewer elements in array"},
  });
}

TEST(DocOfflineStatusRecord, WritesEveryPolicyNoneIncluded) {
  const std::string report =
      R"([{"doc_id":"d1","policy":{"kind":"none"},"available":false},)"
      R"({"doc_id":"d2","policy":{"kind":"lease","hours":48},"available":true,"until":"u"}])";
  const std::string null_available =
      R"([{"doc_id":"d1","policy":{"kind":"keep"},"available":null}])";
  const std::string no_policy = R"([{"doc_id":"d1","available":true}])";
  const std::string two = R"([["d1",{"kind":"keep"}]])";
  const std::string five = R"([["d1",["keep"],true,null,1]])";
  expect_rooms<std::vector<DocOfflineStatus>>({
      {"[]", ok("[]")},
      {report, ok(report)},
      {with(report, R"(,"until":"u")", R"(,"until":null,"x":0)"),
       ok(with(report, R"(,"until":"u")", ""))},
      {R"([["d1",["keep"],true]])",
       ok(R"([{"doc_id":"d1","policy":{"kind":"keep"},"available":true}])")},
      {null_available,
       "invalid type: null, expected a boolean" + at_end_of(null_available, "null")},
      {no_policy, "missing field `policy`" + at_end_of(no_policy, "true}")},
      {two,
       "invalid length 2, expected struct DocOfflineStatus with 4 elements" + at_end_of(two, "}]")},
      {five, "trailing characters" + at_end_of(five, "null,1"),
       "invalid length 5, expected fewer elements in array"},
      {R"(["d1"])",
       "invalid type: string \"d1\", expected struct DocOfflineStatus at line 1 column 5"},
      {R"({"doc_id":"d1"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
}

// ---------------------------------------------------------------------------
// Room logs

const std::string kEntry =
    R"({"seq":18446744073709551615,"op":"opened","at":"t","body":null,"trust":"verified",)"
    R"("detail":"d"})";

TEST(RoomLogRecords, EntriesCarryAnyBodyAndKnownWordsOnly) {
  const std::string empty = R"({"room":"r","owner":"o","ok":true,"entries":[]})";
  const std::string no_ok = R"({"room":"r","owner":"o","entries":[]})";
  const std::string no_owner_entries = R"({"room":"r","ok":true})";
  const std::string null_ok = R"({"room":"r","owner":"o","ok":null,"entries":[]})";
  const std::string null_entries = R"({"room":"r","owner":"o","ok":true,"entries":null})";
  const std::string three = R"(["r","o",false])";
  const std::string five = R"(["r","o",false,[],1])";
  const std::string unknown_op = R"({"room":"r","owner":"o","ok":true,"entries":[)" + kEntry + "," +
                                 with(kEntry, R"("opened")", R"("archived")") + "]}";
  expect_rooms<RoomLogReport>({
      {empty, ok(empty)},
      {R"({"version":2,"entries":[],"ok":false,"owner":"o","room":"r"})",
       ok(R"({"room":"r","owner":"o","ok":false,"entries":[]})")},
      {R"(["r","o",false,[)" + kEntry + "]]",
       ok(R"({"room":"r","owner":"o","ok":false,"entries":[)" + kEntry + "]}")},
      {no_ok, "missing field `ok`" + at_end(no_ok)},
      {no_owner_entries, "missing field `owner`" + at_end(no_owner_entries)},
      {null_ok, "invalid type: null, expected a boolean" + at_end_of(null_ok, "null")},
      {null_entries, "invalid type: null, expected a sequence" + at_end_of(null_entries, "null")},
      {three, "invalid length 3, expected struct RoomLogReport with 4 elements" + at_end(three)},
      {five, "trailing characters" + at_end_of(five, "[],1"),
       "invalid length 5, expected fewer elements in array"},
      {unknown_op,
       "unknown variant `archived`, expected one of `genesis`, `member_added`, `member_removed`, "
       "`doc_added`, `policy_changed`, `doc_removed`, `copy_issued`, `link_issued`, "
       "`link_revoked`, `opened`, `downloaded`, `nda_signed`, `agreement_added`, "
       "`agreement_changed`, `agreement_retired`, `agreement_signed`, "
       "`guest_agreement_acknowledged`, `guest_event`, `room_closed`, `scribe_changed`, "
       "`join_requested`, `join_approved`, `join_declined`, `lease_granted`, `opened_offline`, "
       "`member_left`" +
           at_end_of(unknown_op, "archived\"")},
      {"null", "invalid type: null, expected struct RoomLogReport at line 1 column 4"},
  });
  const std::string no_body = with(kEntry, R"("body":null,)", "");
  const std::string op_one = with(kEntry, R"("opened")", R"({"genesis":1})");
  const std::string trusted = with(kEntry, R"("verified")", R"("trusted")");
  const std::string negative = with(kEntry, "18446744073709551615", "-1");
  const std::string fraction = with(kEntry, "18446744073709551615", "1.5");
  const std::string short_entry = R"([7,"opened","t"])";
  const std::string seven = R"([7,"opened","t",null,"verified","d",1])";
  expect_rooms<RoomLogEntry>({
      {kEntry, ok(kEntry)},
      {with(kEntry, "null", R"({"b":1,"a":[{"d":true,"c":null}],"b":2})"),
       ok(with(kEntry, "null", R"({"a":[{"c":null,"d":true}],"b":2})"))},
      {with(kEntry, R"("opened")", R"({"genesis":null})"),
       ok(with(kEntry, R"("opened")", R"("genesis")"))},
      {R"([7,"opened","t",null,"verified","d"])",
       ok(R"({"seq":7,"op":"opened","at":"t","body":null,"trust":"verified","detail":"d"})")},
      {no_body, "missing field `body`" + at_end(no_body)},
      {op_one, "invalid type: integer `1`, expected unit" + at_end_of(op_one, "genesis\":1")},
      {trusted, "unknown variant `trusted`, expected one of `verified`, `unverified`, `invalid`" +
                    at_end_of(trusted, "trusted\"")},
      {negative, "invalid value: integer `-1`, expected u64" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `1.5`, expected u64" + at_end_of(fraction, "1.5")},
      {short_entry,
       "invalid length 3, expected struct RoomLogEntry with 6 elements" + at_end(short_entry)},
      {R"([18446744073709551616,"opened","t",null,"verified","d"])",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 21"},
      {R"([1.0,"opened","t",null,"verified","d"])",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 4"},
      {R"(["12","opened","t",null,"verified","d"])",
       "invalid type: string \"12\", expected u64 at line 1 column 5"},
      {seven, "trailing characters" + at_end_of(seven, R"("d",1)"),
       "invalid length 7, expected fewer elements in array"},
  });
}

// The entry's own object and the arrays of its body share the reader's
// budget of 127 open containers, on the text road and when parsing a value.
TEST(RoomLogRecords, BodiesNestUpToTheReadersLimit) {
  auto entry = [](int arrays) {
    return with(kEntry, "null", std::string(arrays, '[') + std::string(arrays, ']'));
  };
  ASSERT_TRUE(json::read_text<RoomLogEntry>(entry(126)));
  ASSERT_TRUE(json::parse(entry(126)));
  EXPECT_EQ(json::read_text<RoomLogEntry>(entry(127)).error().message, "recursion limit exceeded");
  EXPECT_EQ(json::parse(entry(127)).error().message, "recursion limit exceeded");
  auto deep = json::read_text<RoomLogEntry>(entry(126));
  EXPECT_EQ(json::write_text(*deep), entry(126));
}

// ---------------------------------------------------------------------------
// Agreement status

TEST(AgreementStatusRecords, CellsKeepOnlyWhatTheServiceGave) {
  const std::string empty = R"({"agreements":[],"members":[]})";
  const std::string no_members = R"({"agreements":[]})";
  const std::string null_members = R"({"agreements":[],"members":null})";
  const std::string one = "[[]]";
  const std::string three = "[[],[],1]";
  const std::string unknown_state =
      R"({"agreements":[],"members":[{"aid":"EA","cells":[["a1","signed"],["a2","pending"]]}]})";
  expect_rooms<AgreementStatusReport>({
      {empty, ok(empty)},
      {"[[],[]]", ok(empty)},
      {R"({"members":[{"aid":"EA","name":"Ann","cells":[["a1","expired",1]]}],"agreements":[)" +
           kAgreement + "]}",
       ok(R"({"agreements":[)" + kAgreementOut +
          R"(],"members":[{"aid":"EA","name":"Ann","cells":[{"agreement_id":"a1",)"
          R"("state":"expired","version":1}]}]})")},
      {no_members, "missing field `members`" + at_end(no_members)},
      {"{}", "missing field `agreements` at line 1 column 2"},
      {null_members, "invalid type: null, expected a sequence" + at_end_of(null_members, "null")},
      {one,
       "invalid length 1, expected struct AgreementStatusReport with 2 elements at line 1 "
       "column 4"},
      {three, "trailing characters" + at_end_of(three, "[],1"),
       "invalid length 3, expected fewer elements in array"},
      {unknown_state,
       "unknown variant `pending`, expected one of `signed`, `outdated`, `expired`, `missing`" +
           at_end_of(unknown_state, "pending\"")},
      {"null", "invalid type: null, expected struct AgreementStatusReport at line 1 column 4"},
  });
  const std::string version_twice = R"({"agreement_id":"a1","state":"signed","version":null,)"
                                    R"("version":2})";
  const std::string number_at = R"({"agreement_id":"a1","state":"signed","at":5})";
  const std::string big = R"(["a1","signed",4294967296])";
  expect_rooms<AgreementCell>({
      {R"({"state":"signed","agreement_id":"a1"})",
       ok(R"({"agreement_id":"a1","state":"signed"})")},
      {R"({"agreement_id":"a1","state":"signed","version":null,"at":null,"expires_at":null})",
       ok(R"({"agreement_id":"a1","state":"signed"})")},
      {R"({"agreement_id":"a1","state":{"expired":null},"version":3,"expires_at":"e","at":"t"})",
       ok(R"({"agreement_id":"a1","state":"expired","version":3,"at":"t","expires_at":"e"})")},
      {R"(["a1","outdated"])", ok(R"({"agreement_id":"a1","state":"outdated"})")},
      {R"(["a1","outdated",4294967295,"t","e"])",
       ok(R"({"agreement_id":"a1","state":"outdated","version":4294967295,"at":"t",)"
          R"("expires_at":"e"})")},
      {R"(["a1"])",
       "invalid length 1, expected struct AgreementCell with 5 elements at line 1 column 6"},
      {R"(["a1","signed",null,null,null,null])", "trailing characters at line 1 column 31",
       "invalid length 6, expected fewer elements in array"},
      {version_twice, "duplicate field `version`" + at_end_of(version_twice, R"(null,"version")"),
       ok(R"({"agreement_id":"a1","state":"signed","version":2})")},
      {number_at, "invalid type: integer `5`, expected a string" + at_end_of(number_at, "5")},
      {big, "invalid value: integer `4294967296`, expected u32" + at_end_of(big, "4294967296")},
  });
}

// ---------------------------------------------------------------------------
// Capability and storage

const std::string kCapability =
    R"({"available":false,"links_available":false,"otp_email":false,"max_link_ttl_secs":0,)"
    R"("max_session_ttl_secs":0,"max_uses_cap":0})";

TEST(RoomReportRecords, CapabilityAndStorage) {
  const std::string full =
      R"({"available":true,"reason":"offline","links_available":false,)"
      R"("links_reason":"link_cap_reached","message":"m","otp_email":true,)"
      R"("max_link_ttl_secs":18446744073709551615,"max_session_ttl_secs":3600,)"
      R"("max_uses_cap":4294967295,"links_active":0,"links_cap":0})";
  const std::string capital = with_more(kCapability, R"(,"reason":"Offline")");
  const std::string big = with(kCapability, R"("max_uses_cap":0)", R"("max_uses_cap":4294967296)");
  const std::string twice = with_more(kCapability, R"(,"otp_email":true)");
  const std::string three = "[false,null,true]";
  const std::string twelve = "[false,null,false,null,null,false,0,0,0,null,null,1]";
  expect_rooms<DataRoomCapability>({
      {kCapability, ok(kCapability)},
      {full, ok(full)},
      {with_more(kCapability, R"(,"reason":null,"links_cap":null,"extra":{"a":{"b":[]}})"),
       ok(kCapability)},
      {with_more(kCapability, R"(,"reason":{"offline":null})"),
       ok(with(kCapability, R"("links_available")", R"("reason":"offline","links_available")"))},
      {"[false,null,false,null,null,false,0,0,0,null,null]", ok(kCapability)},
      {three,
       "invalid length 5, expected struct DataRoomCapability with 11 elements" + at_end(three)},
      {twelve, "trailing characters" + at_end_of(twelve, "null,1"),
       "invalid length 12, expected fewer elements in array"},
      {capital,
       "unknown variant `Offline`, expected one of `server_too_old`, `disabled_by_operator`, "
       "`not_in_tier`, `link_cap_reached`, `offline`" +
           at_end_of(capital, "Offline\"")},
      {big, "invalid value: integer `4294967296`, expected u32" + at_end_of(big, "4294967296")},
      {twice, "duplicate field `otp_email`" + at_end_of(twice, R"(0,"otp_email")"),
       ok(with(kCapability, R"("otp_email":false)", R"("otp_email":true)"))},
      {"null", "invalid type: null, expected struct DataRoomCapability at line 1 column 4"},
  });
  const std::string storage =
      R"({"room_id":"r1","local_bytes":18446744073709551615,"server_bytes":0,"estimated":true,)"
      R"("documents":[{"doc_id":"d1","local_bytes":1,"server_bytes":2,"copies":3}]})";
  const std::string no_estimated = R"({"room_id":"r1","local_bytes":1,"server_bytes":2,)"
                                   R"("documents":[]})";
  const std::string null_documents = with(storage, storage.substr(storage.find("[")), "null}");
  const std::string four = R"(["r1",1,2,true])";
  expect_rooms<RoomStorage>({
      {storage, ok(storage)},
      {R"(["r1",1,2,false,[]])",
       ok(R"({"room_id":"r1","local_bytes":1,"server_bytes":2,"estimated":false,"documents":[]})")},
      {no_estimated, "missing field `estimated`" + at_end(no_estimated)},
      {null_documents,
       "invalid type: null, expected a sequence" + at_end_of(null_documents, "null")},
      {four, "invalid length 4, expected struct RoomStorage with 5 elements" + at_end(four)},
      {R"(["r1",1,2,true,["d1"]])",
       "invalid type: string \"d1\", expected struct DocStorage at line 1 column 20"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
