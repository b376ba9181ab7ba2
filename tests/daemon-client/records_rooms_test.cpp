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

}  // namespace
