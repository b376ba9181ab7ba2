// The bodies the room commands send: read from what the page gives (objects
// and positional arrays, through both roads), written as text in declaration
// order for HTTP and as a value with sorted keys for the WebSocket. Absent
// members go as null except where the body leaves them out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/room_requests.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;

std::string ok(const std::string& text) {
  return "ok " + text;
}

// Text road, value road, and the sorted value form of each input that reads.
template <class T>
void expect_body(const std::vector<Case>& cases, const std::vector<std::string>& sorted) {
  json_roads::expect_roads<T>(cases);
  std::size_t next = 0;
  for (const Case& c : cases) {
    auto read = json::read_text<T>(c.input);
    if (!read) continue;
    SCOPED_TRACE(c.input);
    ASSERT_LT(next, sorted.size());
    EXPECT_EQ(json::to_text(json::to_value(*read)), sorted[next++]);
    EXPECT_EQ(json::read_text<T>(json::write_text(*read)), *read);
  }
  EXPECT_EQ(next, sorted.size());
}

const std::string kDefaultPolicy =
    R"({"access":"download","agreements":[],"credential_schemas":[],"guest_allowed":false})";

// Every member may be missing or null; the body still carries all six, and
// the page may send them by position (never more than six).
TEST(RoomRequestBodies, AddDocumentAlwaysCarriesEveryMember) {
  const std::string two = R"(["a.pdf","application/pdf"])";
  const std::string seven =
      R"(["a.pdf","application/pdf","QUJD",null,{"access":"view_only"},true,1])";
  const std::string bad_name = R"({"name":5})";
  const std::string all_null = R"({"name":null,"mime":null,"bytes_b64":null,"path":null,)";
  expect_body<AddRoomDocumentRequest>(
      {
          {"{}", ok(all_null + R"("policy":)" + kDefaultPolicy + R"(,"rasterised":false})")},
          {two, ok(R"({"name":"a.pdf","mime":"application/pdf","bytes_b64":null,"path":null,)"
                   R"("policy":)" +
                   kDefaultPolicy + R"(,"rasterised":false})")},
          {seven, "trailing characters" + at_end_of(seven, ",1"),
           "invalid length 7, expected fewer elements in array"},
          {"null", "invalid type: null, expected struct AddRoomDocumentRequest" + at_end("null")},
          {bad_name, "invalid type: integer `5`, expected a string" + at_end_of(bad_name, "5")},
      },
      {R"({"bytes_b64":null,"mime":null,"name":null,"path":null,"policy":)" + kDefaultPolicy +
           R"(,"rasterised":false})",
       R"({"bytes_b64":null,"mime":"application/pdf","name":"a.pdf","path":null,"policy":)" +
           kDefaultPolicy + R"(,"rasterised":false})"});
}

// Title and document are the page's to give; the optional numbers go as null.
TEST(RoomRequestBodies, AgreementsCreatedAndUpdated) {
  const std::string minimal = R"({"title":"NDA","doc":{"path":"/tmp/nda.pdf"}})";
  const std::string full =
      R"({"title":"NDA","kind":"acknowledge","doc":{"name":"n.pdf"},"valid_days":30,)"
      R"("required_to_enter":true,"guests_may_acknowledge":true,"order":2})";
  const std::string no_title = R"({"doc":{}})";
  const std::string big_days = R"({"title":"t","doc":{},"valid_days":4294967296})";
  const std::string bad_kind = R"({"title":"t","doc":{},"kind":"stamp"})";
  expect_body<CreateAgreementRequest>(
      {
          {minimal,
           ok(R"({"title":"NDA","kind":"sign","doc":{"name":null,"mime":null,"bytes_b64":null,)"
              R"("path":"/tmp/nda.pdf"},"valid_days":null,"required_to_enter":false,)"
              R"("guests_may_acknowledge":false,"order":null})")},
          {full, ok(R"({"title":"NDA","kind":"acknowledge","doc":{"name":"n.pdf","mime":null,)"
                    R"("bytes_b64":null,"path":null},"valid_days":30,"required_to_enter":true,)"
                    R"("guests_may_acknowledge":true,"order":2})")},
          {no_title, "missing field `title`" + at_end(no_title)},
          {big_days,
           "invalid value: integer `4294967296`, expected u32" + at_end_of(big_days, "4294967296")},
          {bad_kind, "unknown variant `stamp`, expected `sign` or `acknowledge`" +
                         at_end_of(bad_kind, R"("stamp")")},
      },
      {R"({"doc":{"bytes_b64":null,"mime":null,"name":null,"path":"/tmp/nda.pdf"},)"
       R"("guests_may_acknowledge":false,"kind":"sign","order":null,"required_to_enter":false,)"
       R"("title":"NDA","valid_days":null})",
       R"({"doc":{"bytes_b64":null,"mime":null,"name":"n.pdf","path":null},)"
       R"("guests_may_acknowledge":true,"kind":"acknowledge","order":2,"required_to_enter":true,)"
       R"("title":"NDA","valid_days":30})"});

  const std::string entry_null = R"({"required_to_enter":null,"order":7})";
  expect_body<UpdateAgreementRequest>(
      {
          {"{}", ok(R"({"title":null,"valid_days":null,"required_to_enter":null,)"
                    R"("guests_may_acknowledge":null,"order":null})")},
          {entry_null, ok(R"({"title":null,"valid_days":null,"required_to_enter":null,)"
                          R"("guests_may_acknowledge":null,"order":7})")},
      },
      {R"({"guests_may_acknowledge":null,"order":null,"required_to_enter":null,"title":null,)"
       R"("valid_days":null})",
       R"({"guests_may_acknowledge":null,"order":7,"required_to_enter":null,"title":null,)"
       R"("valid_days":null})"});
}

TEST(RoomRequestBodies, JoinRequestNeedsItsThreeIds) {
  const std::string minimal = R"({"owner_aid":"Eo","room_id":"r1","join_id":"j1"})";
  const std::string no_join = R"({"owner_aid":"Eo","room_id":"r1"})";
  expect_body<CreateJoinRequest>(
      {
          {minimal, ok(R"({"owner_aid":"Eo","room_id":"r1","join_id":"j1","room_name":null,)"
                       R"("aid":null})")},
          {no_join, "missing field `join_id`" + at_end(no_join)},
      },
      {R"({"aid":null,"join_id":"j1","owner_aid":"Eo","room_id":"r1","room_name":null})"});
}

// All nine keys go, whatever the page left out; the limits keep their widths.
TEST(RoomRequestBodies, LinkCarriesAllNineKeys) {
  const std::string minimal = R"({"doc_id":"d1","label":"Board"})";
  const std::string full =
      R"({"doc_id":"d1","label":"Board","otp_email":"g@example.org","password":"pw",)"
      R"("expires_in_secs":18446744073709551615,"max_uses":4294967295,"invite":false,)"
      R"("purpose":"invitation","note":"hi"})";
  const std::string too_many = R"({"doc_id":"d","label":"l","max_uses":4294967296})";
  const std::string bad_purpose = R"({"doc_id":"d","label":"l","purpose":"guest"})";
  expect_body<NewLink>(
      {
          {minimal, ok(R"({"doc_id":"d1","label":"Board","otp_email":null,"password":null,)"
                       R"("expires_in_secs":null,"max_uses":null,"invite":true,)"
                       R"("purpose":"document","note":null})")},
          {full, ok(full)},
          {too_many,
           "invalid value: integer `4294967296`, expected u32" + at_end_of(too_many, "4294967296")},
          {bad_purpose, "unknown variant `guest`, expected `document` or `invitation`" +
                            at_end_of(bad_purpose, R"("guest")")},
      },
      {R"({"doc_id":"d1","expires_in_secs":null,"invite":true,"label":"Board","max_uses":null,)"
       R"("note":null,"otp_email":null,"password":null,"purpose":"document"})",
       R"({"doc_id":"d1","expires_in_secs":18446744073709551615,"invite":false,"label":"Board",)"
       R"("max_uses":4294967295,"note":"hi","otp_email":"g@example.org","password":"pw",)"
       R"("purpose":"invitation"})"});
}

// Only what the page gave goes; nothing at all is "{}".
TEST(RoomRequestBodies, ProtectedOpenLeavesOutWhatIsAbsent) {
  expect_body<ProtectedOpenRequest>(
      {
          {"{}", ok("{}")},
          {R"({"path":null})", ok("{}")},
          {R"({"bytes_b64":"QUJD"})", ok(R"({"bytes_b64":"QUJD"})")},
          {R"({"path":"/a","bytes_b64":"QUJD"})", ok(R"({"path":"/a","bytes_b64":"QUJD"})")},
      },
      {"{}", "{}", R"({"bytes_b64":"QUJD"})", R"({"bytes_b64":"QUJD","path":"/a"})"});
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
