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

}  // namespace
