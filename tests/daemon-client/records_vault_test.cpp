// Vault answers: the upload class word, the label left out when absent,
// the short array forms, and list answers that fail as a whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/vault.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;

constexpr std::string_view kStored = R"({"said":"E1","size":5,"uploaded_at":"t","class":"stored"})";

TEST(VaultUploadRecordRecord, ClassDefaultsLabelIsLeftOut) {
  const std::string no_time = R"({"said":"E1","size":5})";
  const std::string nothing = R"({"uploaded_at":"t"})";
  const std::string short_array = R"(["E1",5])";
  const std::string negative = R"({"said":"E1","size":-5,"uploaded_at":"t"})";
  const std::string fraction = R"({"said":"E1","size":0.5,"uploaded_at":"t"})";
  const std::string two_words =
      R"({"said":"E1","size":5,"uploaded_at":"t","class":{"meta":null,"stored":null}})";
  const std::string null_class = R"({"said":"E1","size":5,"uploaded_at":"t","class":null})";
  const std::string capital = R"({"said":"E1","size":5,"uploaded_at":"t","class":"Meta"})";
  const std::string other = R"({"said":"E1","size":5,"uploaded_at":"t","class":"other"})";
  expect_roads<VaultUploadRecord>({
      {R"({"said":"E1","size":5,"uploaded_at":"t"})", "ok " + std::string(kStored)},
      {R"({"said":"E1","size":5,"uploaded_at":"t","label":null,"x":[1]})",
       "ok " + std::string(kStored)},
      {R"(["E1",5,"t"])", "ok " + std::string(kStored)},
      {R"(["E1",5,"t","stored",null])", "ok " + std::string(kStored)},
      {R"({"label":"cv","class":"transfer","said":"E1","size":5,"uploaded_at":"t"})",
       R"(ok {"said":"E1","size":5,"uploaded_at":"t","class":"transfer","label":"cv"})"},
      {R"({"said":"E1","size":5,"uploaded_at":"t","class":{"meta":null}})",
       R"(ok {"said":"E1","size":5,"uploaded_at":"t","class":"meta"})"},
      {R"({"said":"E1","size":18446744073709551615,"uploaded_at":"t"})",
       R"(ok {"said":"E1","size":18446744073709551615,"uploaded_at":"t","class":"stored"})"},
      {no_time, "missing field `uploaded_at`" + at_end(no_time)},
      {nothing, "missing field `said`" + at_end(nothing)},
      {short_array,
       "invalid length 2, expected struct VaultUploadRecord with 5 elements" + at_end(short_array)},
      {negative, "invalid value: integer `-5`, expected u64" + at_end_of(negative, "-5")},
      {fraction, "invalid type: floating point `0.5`, expected u64" + at_end_of(fraction, "0.5")},
      {capital, "unknown variant `Meta`, expected one of `stored`, `meta`, `transfer`" +
                    at_end_of(capital, R"("Meta")")},
      {other, "unknown variant `other`, expected one of `stored`, `meta`, `transfer`" +
                  at_end_of(other, R"("other")")},
      {null_class, "expected value" + at_end_of(null_class, R"("class":n)"),
       "invalid type: null, expected string or map"},
      {two_words, "expected value" + at_end_of(two_words, "null"),
       "invalid value: map, expected map with a single key"},
  });
}

TEST(VaultUploadRecordRecord, ListFailsAsAWhole) {
  const std::string third_bad = R"([["a",1,"t"],["b",2,"t"],"c"])";
  expect_roads<std::vector<VaultUploadRecord>>({
      {"[]", "ok []"},
      {R"([["a",1,"t"],{"said":"b","size":2,"uploaded_at":"t","label":"x"}])",
       R"(ok [{"said":"a","size":1,"uploaded_at":"t","class":"stored"},)"
       R"({"said":"b","size":2,"uploaded_at":"t","class":"stored","label":"x"}])"},
      {third_bad, "invalid type: string \"c\", expected struct VaultUploadRecord" +
                      at_end_of(third_bad, R"("c")")},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
}

TEST(VaultResultRecords, EveryMemberRequired) {
  const std::string number_deleted = R"({"deleted":5,"bytes_freed":1})";
  const std::string bool_deleted = R"({"deleted":true,"bytes_freed":1})";
  const std::string fraction = R"({"deleted":"E1","bytes_freed":1.5})";
  expect_roads<VaultDeleteResult>({
      {R"({"bytes_freed":18446744073709551615,"deleted":"E1","said":"x"})",
       R"(ok {"deleted":"E1","bytes_freed":18446744073709551615})"},
      {number_deleted,
       "invalid type: integer `5`, expected a string" + at_end_of(number_deleted, "5")},
      {bool_deleted,
       "invalid type: boolean `true`, expected a string" + at_end_of(bool_deleted, "true")},
      {fraction, "invalid type: floating point `1.5`, expected u64" + at_end_of(fraction, "1.5")},
      {R"(["E1"])",
       "invalid length 1, expected struct VaultDeleteResult with 2 elements at line 1 column 6"},
  });
  expect_roads<VaultDownloadResult>({
      {R"(["data:,x"])", R"(ok {"data_uri":"data:,x"})"},
      {R"({"data_uri":"data:,x","size":3})", R"(ok {"data_uri":"data:,x"})"},
      {"[]",
       "invalid length 0, expected struct VaultDownloadResult with 1 element at line 1 "
       "column 2"},
      {R"(["data:,x","y"])", "trailing characters at line 1 column 12",
       "invalid length 2, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct VaultDownloadResult at line 1 column 4"},
  });
  expect_roads<VaultUploadResult>({
      {R"({"url":"u","said":"E1"})", R"(ok {"said":"E1","url":"u"})"},
      {R"({"said":"E1"})", "missing field `url` at line 1 column 13"},
  });
}

TEST(VaultRecords, PageReceivesTableOrder) {
  std::vector<VaultUploadRecord> uploads = {{"E1", 5, "t", VaultUploadClass::Meta, "l"},
                                            {"E2", 6, "u", VaultUploadClass::Stored, {}}};
  EXPECT_EQ(to_page_text(uploads),
            R"([{"said":"E1","size":5,"uploaded_at":"t","class":"meta","label":"l"},)"
            R"({"said":"E2","size":6,"uploaded_at":"u","class":"stored"}])");
  EXPECT_EQ(to_page_text(std::vector<VaultUploadRecord>{}), "[]");
  EXPECT_EQ(to_page_text(VaultUploadResult{"E1", "u"}), R"({"said":"E1","url":"u"})");
  EXPECT_EQ(to_page_text(VaultDeleteResult{"E1", 7}), R"({"deleted":"E1","bytes_freed":7})");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
