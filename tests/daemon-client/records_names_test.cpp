// Name registry records on both roads: absent texts written as null, signed
// counts, the verdict word in its two forms, and the resolved name whose
// verdict members stand in its own object beside "oobi".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/names.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::expect_roads;
using json_roads::with;

constexpr std::string_view kOwned =
    R"({"name":"ann","label":"Ann","domain":"d","credential_said":"EC","registry_id":"R",)"
    R"("seq":3,"issued_at":null})";

TEST(OwnedNameRecord, IssueTimeWrittenAsNull) {
  const std::string owned(kOwned);
  const std::string no_label = with(owned, R"("label":"Ann",)", "");
  const std::string no_name_label = with(no_label, R"("name":"ann",)", "");
  const std::string too_big = with(owned, R"("seq":3)", R"("seq":9223372036854775808)");
  const std::string fraction = with(owned, R"("seq":3)", R"("seq":1.5)");
  const std::string six = R"(["ann","Ann","d","EC","R",3])";
  const std::string eight = R"(["ann","Ann","d","EC","R",3,null,1])";
  expect_roads<OwnedName>({
      {with(owned, R"(,"issued_at":null)", ""), "ok " + owned},
      {R"({"issued_at":"t","seq":-1,"registry_id":"R","credential_said":"EC","domain":"d",)"
       R"("Label":"x","label":"Ann","name":"ann"})",
       "ok " + with(with(owned, "3", "-1"), "null", R"("t")")},
      {R"(["ann","Ann","d","EC","R",3,null])", "ok " + owned},
      {no_label, "missing field `label`" + at_end(no_label)},
      {no_name_label, "missing field `name`" + at_end(no_name_label)},
      {too_big, "invalid value: integer `9223372036854775808`, expected i64" +
                    at_end_of(too_big, "9223372036854775808")},
      {fraction, "invalid type: floating point `1.5`, expected i64" + at_end_of(fraction, "1.5")},
      {six, "invalid length 6, expected struct OwnedName with 7 elements" + at_end(six)},
      {eight, "trailing characters" + at_end_of(eight, "null,1"),
       "invalid length 8, expected fewer elements in array"},
  });
  const std::string second_bad = "[" + owned + "," + with(owned, R"("name":"ann",)", "") + "]";
  expect_roads<std::vector<OwnedName>>({
      {"[]", "ok []"},
      {"[" + owned + "," + owned + "]", "ok [" + owned + "," + owned + "]"},
      {second_bad, "missing field `name`" + at_end(second_bad.substr(0, second_bad.size() - 1))},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
  });
}

constexpr std::string_view kVerified =
    R"({"name":"ann","aid":"EA","issuer_aid":"EI","credential_said":"EC",)"
    R"("verification":"verified","reason":null})";

TEST(VerifiedNameRecord, VerdictWordInBothForms) {
  const std::string verified(kVerified);
  const std::string capital = with(verified, R"("verified")", R"("Verified")");
  const std::string valued = with(verified, R"("verified")", R"({"revoked":1})");
  const std::string empty = with(verified, R"("verified")", "{}");
  const std::string number = with(verified, R"("verified")", "3");
  const std::string five = R"(["ann","EA","EI","EC","invalid"])";
  expect_roads<VerifiedName>({
      {with(verified, R"(,"reason":null)", ""), "ok " + verified},
      {with(verified, R"("verified")", R"("registrar_changed")"),
       "ok " + with(verified, R"("verified")", R"("registrar_changed")")},
      {with(verified, R"("verified")", R"({"revoked":null})"),
       "ok " + with(verified, R"("verified")", R"("revoked")")},
      {R"(["ann","EA","EI","EC","unconfirmed","why"])",
       "ok " + with(with(verified, R"("verified")", R"("unconfirmed")"), "null", R"("why")")},
      {capital,
       "unknown variant `Verified`, expected one of `verified`, `revoked`, `unconfirmed`, "
       "`invalid`, `registrar_conflict`, `registrar_unknown`, `registrar_changed`" +
           at_end_of(capital, R"("Verified")")},
      {valued, "invalid type: integer `1`, expected unit" + at_end_of(valued, ":1")},
      {empty, "expected value" + at_end_of(empty, "{}"),
       "invalid value: map, expected map with a single key"},
      {number, "expected value" + at_end_of(number, "3"),
       "invalid type: integer `3`, expected string or map"},
      {five, "invalid length 5, expected struct VerifiedName with 6 elements" + at_end(five)},
  });
}

TEST(ResolvedNameRecord, VerdictSpreadBesideOobi) {
  const std::string verified(kVerified);
  const std::string resolved = with(verified, "null}", R"(null,"oobi":[]})");
  const std::string null_oobi = with(verified, "null}", R"(null,"oobi":null})");
  const std::string twice = with(verified, "null}", R"(null,"oobi":[],"oobi":[1]})");
  const std::string name_twice = with(verified, R"("aid")", R"("name":"bo","aid")");
  const std::string no_verdict = with(verified, R"("verification":"verified",)", "");
  const std::string as_array = R"(["ann","EA","EI","EC","verified",null])";
  // The verdict is read from the buffered members with the word rules of
  // every road: no index, no empty map as the word's value.
  const std::string three = with(verified, R"("verified")", "3");
  const std::string five = with(verified, R"("verified")", "5");
  const std::string unit_map = with(verified, R"("verified")", R"({"revoked":{}})");
  const std::string no_word = with(verified, R"("verified")", "{}");
  expect_roads<ResolvedName>({
      {three, "invalid type: integer `3`, expected string or map" + at_end(three)},
      {five, "invalid type: integer `5`, expected string or map" + at_end(five)},
      {unit_map, "invalid type: map, expected unit" + at_end(unit_map)},
      {no_word, "invalid value: map, expected map with a single key" + at_end(no_word)},
      {verified, "ok " + resolved},
      {R"({"oobi":[{"b":1,"a":null},"u",3],"reason":"r","verification":{"invalid":null},)"
       R"("x":{"y":[]},"credential_said":"EC","issuer_aid":"EI","aid":"EA","name":"ann"})",
       "ok " + with(with(resolved, R"("verified")", R"("invalid")"), R"(null,"oobi":[])",
                    R"("r","oobi":[{"a":null,"b":1},"u",3])")},
      {null_oobi,
       "invalid type: null, expected a sequence" + at_end_of(null_oobi, R"("oobi":null)")},
      {twice, "duplicate field `oobi`" + at_end_of(twice, R"([],"oobi")"),
       "ok " + with(resolved, "[]", "[1]")},
      {name_twice, "duplicate field `name`" + at_end(name_twice),
       "ok " + with(resolved, R"("ann")", R"("bo")")},
      {no_verdict, "missing field `verification`" + at_end(no_verdict)},
      {as_array, "invalid type: sequence, expected struct ResolvedName at line 1 column 1"},
  });
}

TEST(NameCredentialAndCredits, RequiredAndNullWrittenMembers) {
  const std::string credential =
      R"({"name":"ann","said":"ES","acdc":"{}","binds":true,"reason":null})";
  const std::string text_binds = with(credential, "true", R"("true")");
  const std::string four = R"(["ann","ES","{}",false])";
  expect_roads<NameCredential>({
      {with(credential, R"(,"reason":null)", ""), "ok " + credential},
      {R"(["ann","ES","{}",true,"r"])", "ok " + with(credential, "null", R"("r")")},
      {text_binds,
       "invalid type: string \"true\", expected a boolean" + at_end_of(text_binds, R"("true")")},
      {four, "invalid length 4, expected struct NameCredential with 5 elements" + at_end(four)},
  });
  const std::string credits =
      R"({"granted":5,"spent":7,"free":-2,"available":0,"purchase_url":null})";
  const std::string too_big = with(credits, "-2", "9223372036854775808");
  const std::string no_free = with(credits, R"("free":-2,)", "");
  expect_roads<NameCredits>({
      {with(credits, R"(,"purchase_url":null)", ""), "ok " + credits},
      {R"([5,7,-2,0,"https://buy"])", "ok " + with(credits, "null", R"("https://buy")")},
      {R"([-9223372036854775808,0,0,9223372036854775807,null])",
       R"(ok {"granted":-9223372036854775808,"spent":0,"free":0,"available":9223372036854775807,)"
       R"("purchase_url":null})"},
      {too_big, "invalid value: integer `9223372036854775808`, expected i64" +
                    at_end_of(too_big, "9223372036854775808")},
      {no_free, "missing field `free`" + at_end(no_free)},
      {"[1,2,3,4]",
       "invalid length 4, expected struct NameCredits with 5 elements at line 1 "
       "column 9"},
      {"null", "invalid type: null, expected struct NameCredits at line 1 column 4"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
