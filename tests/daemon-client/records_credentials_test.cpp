// Held and issued credentials, server invites and invite rights, OCA
// repositories and schemas, credential verifications with their checks and
// attributes: required, defaulted and optional members on both roads, the
// array forms that run out early, the words, and the number members.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon-client/records/credentials.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::with;

const std::string kHeld =
    R"({"id":"h1","said":"ES","acdc":"{\"v\":1}","issuer_cesr":"-FAB","issuer_aid":"EI",)"
    R"("issuer_name":"Issuer","registry_id":"ER","presentation":"p","schema_said":"EC",)"
    R"("schema_bundle":{"a":[1,null],"b":"x"},"subject_aid":"EU","title":"Member",)"
    R"("issued_at":"2024-01-01","expires_at":"2025-01-01","received_at":"2024-01-02",)"
    R"("offer_id":"o1","channel_said":"EH","status":"held","tel_status":"issued",)"
    R"("tel_checked_at":"2024-01-03","reason":"r"})";
const std::string kHeldMinimal =
    R"({"id":"h1","said":"ES","acdc":"a","issuer_cesr":"c","issuer_aid":"EI","issuer_name":"n",)"
    R"("registry_id":"ER","schema_said":"EC","schema_bundle":null,"subject_aid":"EU",)"
    R"("title":"t","issued_at":"i","received_at":"r","offer_id":"","channel_said":"",)"
    R"("status":"pending","tel_status":"anything at all"})";
const std::string kHeldMinimalOut =
    R"({"id":"h1","said":"ES","acdc":"a","issuer_cesr":"c","issuer_aid":"EI","issuer_name":"n",)"
    R"("registry_id":"ER","presentation":"","schema_said":"EC","schema_bundle":null,)"
    R"("subject_aid":"EU","title":"t","issued_at":"i","expires_at":null,"received_at":"r",)"
    R"("offer_id":"","channel_said":"","status":"pending","tel_status":"anything at all",)"
    R"("tel_checked_at":null,"reason":null})";

// The first n elements of the held credential's array form.
std::string held_array(std::size_t n) {
  const char* items[] = {R"("h1")",  R"("ES")", R"("a")",  R"("c")",    R"("EI")", R"("n")",
                         R"("ER")",  R"("p")",  R"("EC")", "{}",        R"("EU")", R"("t")",
                         R"("i")",   "null",    R"("r")",  R"("o")",    R"("EH")", R"("held")",
                         R"("tel")", "null",    "null",    R"("extra")"};
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(items[i]);
  return out + "]";
}

const std::string kHeldWords =
    "expected one of `pending`, `held`, `declined`, `revoked`, `expired`, `invalid`";

TEST(HeldCredentialRecord, ReadsBothForms) {
  const std::string no_offer = with(kHeld, R"("offer_id":"o1",)", "");
  const std::string no_id_said = with(kHeld, R"("id":"h1","said":"ES",)", "");
  const std::string no_bundle = with(kHeld, R"("schema_bundle":{"a":[1,null],"b":"x"},)", "");
  const std::string null_presentation =
      with(kHeld, R"("presentation":"p")", R"("presentation":null)");
  const std::string null_expiry =
      with(kHeld, R"("expires_at":"2025-01-01")", R"("expires_at":null)");
  const std::string other_case = with(kHeld, R"("status":"held")", R"("Status":"held")");
  const std::string capital_word = with(kHeld, R"("status":"held")", R"("status":"Held")");
  const std::string word_object = with(kHeld, R"("status":"held")", R"("status":{"held":null})");
  const std::string word_payload = with(kHeld, R"("status":"held")", R"("status":{"held":1})");
  const std::string twice = with(kHeld, R"("reason":"r")", R"("reason":"r","title":"again")");
  const std::string seven = held_array(7);
  const std::string five = held_array(5);
  const std::string twenty = held_array(20);
  const std::string twenty_two = held_array(22);
  expect_roads<HeldCredential>({
      {kHeld, "ok " + kHeld},
      {with(kHeld, R"("id":"h1",)", R"("id":"h1","unknown":{"id":2},)"), "ok " + kHeld},
      {kHeldMinimal, "ok " + kHeldMinimalOut},
      {null_expiry, "ok " + null_expiry},
      {null_presentation,
       "invalid type: null, expected a string" + at_end_of(null_presentation, "null")},
      {no_offer, "missing field `offer_id`" + at_end(no_offer)},
      {no_id_said, "missing field `id`" + at_end(no_id_said)},
      {no_bundle, "missing field `schema_bundle`" + at_end(no_bundle)},
      {other_case, "missing field `status`" + at_end(other_case)},
      {capital_word,
       "unknown variant `Held`, " + kHeldWords + at_end_of(capital_word, R"("Held")")},
      {word_object, "ok " + kHeld},
      {word_payload,
       "invalid type: integer `1`, expected unit" + at_end_of(word_payload, R"({"held":1)")},
      {twice, "duplicate field `title`" + at_end_of(twice, R"("reason":"r","title")"),
       "ok " + with(kHeld, R"("title":"Member")", R"("title":"again")")},
      {held_array(21),
       R"(ok {"id":"h1","said":"ES","acdc":"a","issuer_cesr":"c","issuer_aid":"EI",)"
       R"("issuer_name":"n","registry_id":"ER","presentation":"p","schema_said":"EC",)"
       R"("schema_bundle":{},"subject_aid":"EU","title":"t","issued_at":"i","expires_at":null,)"
       R"("received_at":"r","offer_id":"o","channel_said":"EH","status":"held","tel_status":"tel",)"
       R"("tel_checked_at":null,"reason":null})"},
      {five, "invalid length 5, expected struct HeldCredential with 21 elements" + at_end(five)},
      // The array ends just before presentation, which takes its default.
      {seven, "invalid length 8, expected struct HeldCredential with 21 elements" + at_end(seven)},
      {twenty,
       "invalid length 20, expected struct HeldCredential with 21 elements" + at_end(twenty)},
      {twenty_two, "trailing characters" + at_end_of(twenty_two, R"(null,null,")"),
       "invalid length 22, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct HeldCredential at line 1 column 4"},
      {R"("h1")", "invalid type: string \"h1\", expected struct HeldCredential at line 1 column 4"},
  });
}

TEST(HeldCredentialRecord, ListsFailAsAWhole) {
  const std::string third_without_id =
      "[" + kHeld + "," + kHeld + "," + with(kHeld, R"("id":"h1",)", "") + "]";
  expect_roads<std::vector<HeldCredential>>({
      {"[]", "ok []"},
      {"[" + kHeldMinimal + "]", "ok [" + kHeldMinimalOut + "]"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {third_without_id,
       "missing field `id` at line 1 column " + std::to_string(third_without_id.size() - 1)},
  });
  auto list = json::read_text<std::vector<HeldCredential>>("[" + kHeld + "," + kHeldMinimal + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(to_page_text(*list), "[" + kHeld + "," + kHeldMinimalOut + "]");
  EXPECT_EQ(to_page_text(list->at(0)), kHeld);
  EXPECT_EQ(list->at(0).status, HeldCredentialStatus::Held);
  EXPECT_EQ(list->at(1).schema_bundle, json::Value());
}

TEST(HeldCredentialRecord, StatusWordsInBothForms) {
  expect_roads<HeldCredentialStatus>({
      {R"("pending")", R"(ok "pending")"},
      {R"("declined")", R"(ok "declined")"},
      {R"("revoked")", R"(ok "revoked")"},
      {R"("expired")", R"(ok "expired")"},
      {R"({"invalid":null})", R"(ok "invalid")"},
      {R"("issued")", "unknown variant `issued`, " + kHeldWords + " at line 1 column 8"},
      {"0", "expected value at line 1 column 1",
       "invalid type: integer `0`, expected string or map"},
      {R"({"held":null,"pending":null})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key"},
  });
}

const std::string kIssued =
    R"({"id":"i1","template_id":"g1","issuer_aid":"EI","recipient_name":"Ann",)"
    R"("recipient_aid":"ER","acdc":"a","said":"ES","issuer_cesr":"c","registry_id":"EG",)"
    R"("presentation":"p","schema_said":"EC","subject_aid":"EU","issued_at":"i",)"
    R"("expires_at":"x","tel_status":"issued","offer_id":"o","delivery_status":"sent"})";

std::string issued_array(std::size_t n, std::string_view expires = R"("x")") {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i)
    out += (i ? "," : "") + (i == 13 ? std::string(expires) : "\"v" + std::to_string(i) + "\"");
  return out + "]";
}

TEST(IssuedCredentialRecord, ReadsBothForms) {
  const std::string shuffled =
      R"({"x":1,"delivery_status":"sent","offer_id":"o","tel_status":"issued","expires_at":"x",)"
      R"("issued_at":"i","y":[{}],"subject_aid":"EU","schema_said":"EC","presentation":"p",)"
      R"("registry_id":"EG","issuer_cesr":"c","said":"ES","acdc":"a","recipient_aid":"ER",)"
      R"("recipient_name":"Ann","issuer_aid":"EI","template_id":"g1","id":"i1","z":null})";
  const std::string no_presentation_expiry =
      with(with(kIssued, R"("presentation":"p",)", ""), R"("expires_at":"x",)", "");
  const std::string only_id = R"({"id":"i1"})";
  const std::string said_twice = with(kIssued, R"("said":"ES")", R"("said":"ES","said":"E2")");
  const std::string expiry_twice =
      with(kIssued, R"("expires_at":"x")", R"("expires_at":null,"expires_at":"y")");
  const std::string null_presentation =
      with(kIssued, R"("presentation":"p")", R"("presentation":null)");
  const std::string number_said = with(kIssued, R"("said":"ES")", R"("said":5)");
  const std::string sixteen = issued_array(16);
  const std::string nine = issued_array(9);
  const std::string eighteen = issued_array(18);
  expect_roads<IssuedCredential>({
      {kIssued, "ok " + kIssued},
      {shuffled, "ok " + kIssued},
      {no_presentation_expiry,
       "ok " + with(with(kIssued, R"("presentation":"p")", R"("presentation":"")"),
                    R"("expires_at":"x")", R"("expires_at":null)")},
      {only_id, "missing field `template_id`" + at_end(only_id)},
      {said_twice, "duplicate field `said`" + at_end_of(said_twice, R"("ES","said")"),
       "ok " + with(kIssued, R"("said":"ES")", R"("said":"E2")")},
      {expiry_twice,
       "duplicate field `expires_at`" + at_end_of(expiry_twice, R"(null,"expires_at")"),
       "ok " + with(kIssued, R"("expires_at":"x")", R"("expires_at":"y")")},
      {null_presentation,
       "invalid type: null, expected a string" + at_end_of(null_presentation, "null")},
      {number_said, "invalid type: integer `5`, expected a string" + at_end_of(number_said, ":5")},
      {issued_array(17, "null"),
       R"(ok {"id":"v0","template_id":"v1","issuer_aid":"v2","recipient_name":"v3",)"
       R"("recipient_aid":"v4","acdc":"v5","said":"v6","issuer_cesr":"v7","registry_id":"v8",)"
       R"("presentation":"v9","schema_said":"v10","subject_aid":"v11","issued_at":"v12",)"
       R"("expires_at":null,"tel_status":"v14","offer_id":"v15","delivery_status":"v16"})"},
      {sixteen,
       "invalid length 16, expected struct IssuedCredential with 17 elements" + at_end(sixteen)},
      {nine, "invalid length 10, expected struct IssuedCredential with 17 elements" + at_end(nine)},
      {eighteen, "trailing characters" + at_end_of(eighteen, R"("v16",")"),
       "invalid length 18, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct IssuedCredential at line 1 column 4"},
  });
  const std::string third_without_said =
      "[" + kIssued + "," + kIssued + "," + with(kIssued, R"("said":"ES",)", "") + "]";
  expect_roads<std::vector<IssuedCredential>>({
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {third_without_said,
       "missing field `said` at line 1 column " + std::to_string(third_without_said.size() - 1)},
  });
  auto one = json::read_text<IssuedCredential>(kIssued);
  ASSERT_TRUE(one);
  EXPECT_EQ(to_page_text(*one), kIssued);
  EXPECT_EQ(to_page_text(std::vector<IssuedCredential>{}), "[]");
}

TEST(ServerInviteRecord, LabelAndExpiryMayRunOut) {
  const std::string no_created = R"({"token":"t"})";
  const std::string neither = R"({"label":"l"})";
  const std::string label_twice = R"({"token":"t","created_at":"c","label":null,"label":"l"})";
  expect_roads<ServerInvite>({
      {R"({"token":"t","created_at":"c"})",
       R"(ok {"token":"t","created_at":"c","label":null,"expires_at":null})"},
      {R"({"expires_at":"e","label":"l","created_at":"c","token":"t","uses":3})",
       R"(ok {"token":"t","created_at":"c","label":"l","expires_at":"e"})"},
      {no_created, "missing field `created_at`" + at_end(no_created)},
      {neither, "missing field `token`" + at_end(neither)},
      {label_twice, "duplicate field `label`" + at_end_of(label_twice, R"(null,"label")"),
       R"(ok {"token":"t","created_at":"c","label":"l","expires_at":null})"},
      {R"(["t","c"])", R"(ok {"token":"t","created_at":"c","label":null,"expires_at":null})"},
      {R"(["t","c",null,"e"])",
       R"(ok {"token":"t","created_at":"c","label":null,"expires_at":"e"})"},
      {R"(["t"])",
       "invalid length 1, expected struct ServerInvite with 4 elements at line 1 column 5"},
      {R"(["t","c","l","e","x"])", "trailing characters at line 1 column 18",
       "invalid length 5, expected fewer elements in array"},
  });
  expect_roads<std::vector<ServerInvite>>({
      {"[]", "ok []"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {R"({"token":"t"})", "invalid type: map, expected a sequence at line 1 column 1"},
  });
  EXPECT_EQ(to_page_text(std::vector<ServerInvite>{{"t", "c", "l", std::nullopt}}),
            R"([{"token":"t","created_at":"c","label":"l","expires_at":null}])");
}

TEST(InviteRightsRecord, OptionalAnswerWithItsNumberMembers) {
  const std::string minimal_out =
      R"(ok {"can_invite":true,"can_grant":false,"quota":null,"used":0,"is_admin":false})";
  const std::string base = R"({"can_invite":true,"can_grant":false)";
  auto rights = [&](std::string_view more) { return base + std::string(more) + "}"; };
  const std::string quota_low = rights(R"(,"quota":-2147483649)");
  const std::string quota_high = rights(R"(,"quota":2147483648)");
  const std::string quota_float = rights(R"(,"quota":3.0)");
  const std::string quota_text = rights(R"(,"quota":"5")");
  const std::string used_high = rights(R"(,"used":9223372036854775808)");
  const std::string used_null = rights(R"(,"used":null)");
  const std::string admin_null = rights(R"(,"is_admin":null)");
  const std::string admin_text = rights(R"(,"is_admin":"yes")");
  const std::string no_grant = R"({"can_invite":true})";
  const std::string neither = R"({"quota":1})";
  expect_roads<std::optional<InviteRights>>({
      {"null", "ok null"},
      {" null ", "ok null"},
      {rights(""), minimal_out},
      {rights(R"(,"Quota":5)"), minimal_out},
      {rights(R"(,"quota":-2147483648,"used":-1,"is_admin":true)"),
       R"(ok {"can_invite":true,"can_grant":false,"quota":-2147483648,"used":-1,"is_admin":true})"},
      {rights(R"(,"quota":2147483647,"used":9223372036854775807)"),
       R"(ok {"can_invite":true,"can_grant":false,"quota":2147483647,)"
       R"("used":9223372036854775807,"is_admin":false})"},
      {rights(R"(,"used":-9223372036854775808)"),
       R"(ok {"can_invite":true,"can_grant":false,"quota":null,"used":-9223372036854775808,)"
       R"("is_admin":false})"},
      {quota_low,
       "invalid value: integer `-2147483649`, expected i32" + at_end_of(quota_low, "-2147483649")},
      {quota_high,
       "invalid value: integer `2147483648`, expected i32" + at_end_of(quota_high, "2147483648")},
      {quota_float,
       "invalid type: floating point `3.0`, expected i32" + at_end_of(quota_float, "3.0")},
      {quota_text, "invalid type: string \"5\", expected i32" + at_end_of(quota_text, R"("5")")},
      {used_high, "invalid value: integer `9223372036854775808`, expected i64" +
                      at_end_of(used_high, "9223372036854775808")},
      {used_null, "invalid type: null, expected i64" + at_end_of(used_null, "null")},
      {admin_null, "invalid type: null, expected a boolean" + at_end_of(admin_null, "null")},
      {admin_text,
       "invalid type: string \"yes\", expected a boolean" + at_end_of(admin_text, R"("yes")")},
      {no_grant, "missing field `can_grant`" + at_end(no_grant)},
      {neither, "missing field `can_invite`" + at_end(neither)},
      {"[true,false]", minimal_out},
      {"[true,false,null,3]",
       R"(ok {"can_invite":true,"can_grant":false,"quota":null,"used":3,"is_admin":false})"},
      {"[true]",
       "invalid length 1, expected struct InviteRights with 5 elements at line 1 column 6"},
      {"[true,false,1,2,true,0]", "trailing characters at line 1 column 22",
       "invalid length 6, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct InviteRights at line 1 column 1"},
  });
  EXPECT_EQ(to_page_text(std::optional<InviteRights>{}), "null");
  EXPECT_EQ(to_page_text(InviteRights{false, true, 7, 2, true}),
            R"({"can_invite":false,"can_grant":true,"quota":7,"used":2,"is_admin":true})");
}

// The optional i32 member on the value road: a parsed number keeps its kind.
TEST(InviteRightsRecord, OptionalI32ReadsFromAValue) {
  struct Row {
    json::Value value;
    std::string outcome;
  };
  const Row rows[] = {
      {json::Value(), "none"},
      {json::Value(0), "0"},
      {json::Value(-2147483648LL), "-2147483648"},
      {json::Value(2147483647LL), "2147483647"},
      {json::Value(2147483648LL), "invalid value: integer `2147483648`, expected i32"},
      {json::Value(-2147483649LL), "invalid value: integer `-2147483649`, expected i32"},
      {json::Value(5.0), "invalid type: floating point `5.0`, expected i32"},
      {json::Value("5"), "invalid type: string \"5\", expected i32"},
      {json::Value(true), "invalid type: boolean `true`, expected i32"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outcome);
    auto read = json::read_value<std::optional<std::int32_t>>(row.value);
    std::string got = !read ? read.error().text() : *read ? std::to_string(**read) : "none";
    EXPECT_EQ(got, row.outcome);
  }
}

TEST(OcaRepositoryRecord, FourRequiredTexts) {
  const std::string one = R"({"id":"r1","url":"u","name":"Main","added_at":"t"})";
  const std::string no_added = R"({"id":"r1","url":"u","name":"Main"})";
  const std::string no_url_name = R"({"id":"r1","added_at":"t"})";
  const std::string other_case = R"({"id":"r1","url":"u","Name":"Main","added_at":"t"})";
  const std::string name_twice = R"({"id":"r1","url":"u","name":"A","name":"Main","added_at":"t"})";
  const std::string three = R"(["r1","u","Main"])";
  const std::string five = R"(["r1","u","Main","t","x"])";
  expect_roads<OcaRepository>({
      {one, "ok " + one},
      {R"({"added_at":"t","name":"Main","url":"u","id":"r1","x":{"y":1}})", "ok " + one},
      {no_added, "missing field `added_at`" + at_end(no_added)},
      {no_url_name, "missing field `url`" + at_end(no_url_name)},
      {other_case, "missing field `name`" + at_end(other_case)},
      {name_twice, "duplicate field `name`" + at_end_of(name_twice, R"("A","name")"), "ok " + one},
      {with(one, R"("u")", "null"), "invalid type: null, expected a string at line 1 column 21"},
      {with(one, R"("u")", "5"),
       "invalid type: integer `5`, expected a string at line 1 column 18"},
      {with(one, R"("u")", R"(["u"])"),
       "invalid type: sequence, expected a string at line 1 column 18"},
      {R"(["r1","u","Main","t"])", "ok " + one},
      {three, "invalid length 3, expected struct OcaRepository with 4 elements" + at_end(three)},
      {"[]", "invalid length 0, expected struct OcaRepository with 4 elements at line 1 column 2"},
      {five, "trailing characters" + at_end_of(five, R"("t",")"),
       "invalid length 5, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct OcaRepository at line 1 column 4"},
  });
  const std::string second_without_id = "[" + one + R"(,{"url":"u","name":"n","added_at":"t"}])";
  expect_roads<std::vector<OcaRepository>>({
      {"[]", "ok []"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {second_without_id,
       "missing field `id` at line 1 column " + std::to_string(second_without_id.size() - 1)},
  });
  EXPECT_EQ(to_page_text(OcaRepository{"r1", "u", "Main", "t"}), one);
}

TEST(OcaSchemaRecord, BundleIsRequiredTheFlagDefaults) {
  const std::string minimal =
      R"({"id":"s1","said":"ES","name":"n","repository_url":"u","bundle":null,"pulled_at":"t"})";
  const std::string minimal_out =
      R"(ok {"id":"s1","said":"ES","name":"n","repository_url":"u","bundle":null,)"
      R"("show_in_accountabilities":false,"pulled_at":"t"})";
  const std::string null_flag =
      with(minimal, R"("pulled_at")", R"("show_in_accountabilities":null,"pulled_at")");
  const std::string null_name = with(minimal, R"("name":"n")", R"("name":null)");
  const std::string no_bundle = with(minimal, R"("bundle":null,)", "");
  const std::string no_id_pulled = R"({"said":"ES","name":"n","repository_url":"u","bundle":1})";
  const std::string id_twice = with(minimal, R"("said")", R"("id":"s1","said")");
  const std::string six = R"(["s1","ES","n","u",{},true])";
  const std::string eight = R"(["s1","ES","n","u",{},true,"t","x"])";
  expect_roads<OcaSchema>({
      {minimal, minimal_out},
      {with(minimal, R"("id")", R"("extra":[5,{"a":1}],"id")"), minimal_out},
      {R"({"bundle":{"b":1,"a":{"d":2,"c":3}},"id":"s1","said":"ES","name":"n",)"
       R"("repository_url":"u","show_in_accountabilities":true,"pulled_at":"t"})",
       R"(ok {"id":"s1","said":"ES","name":"n","repository_url":"u",)"
       R"("bundle":{"a":{"c":3,"d":2},"b":1},"show_in_accountabilities":true,"pulled_at":"t"})"},
      {null_flag, "invalid type: null, expected a boolean" +
                      at_end_of(null_flag, R"("show_in_accountabilities":null)")},
      {null_name, "invalid type: null, expected a string" + at_end_of(null_name, "null")},
      {no_bundle, "missing field `bundle`" + at_end(no_bundle)},
      {no_id_pulled, "missing field `id`" + at_end(no_id_pulled)},
      {id_twice, "duplicate field `id`" + at_end_of(id_twice, R"("s1","id")"), minimal_out},
      {R"(["s1","ES","n","u",[1],false,"t"])",
       R"(ok {"id":"s1","said":"ES","name":"n","repository_url":"u","bundle":[1],)"
       R"("show_in_accountabilities":false,"pulled_at":"t"})"},
      {six, "invalid length 6, expected struct OcaSchema with 7 elements" + at_end(six)},
      {eight, "trailing characters" + at_end_of(eight, R"("t",")"),
       "invalid length 8, expected fewer elements in array"},
      {R"("s1")", "invalid type: string \"s1\", expected struct OcaSchema at line 1 column 4"},
  });
  expect_roads<std::vector<OcaSchema>>({
      {"[]", "ok []"},
      {"[" + minimal + ",5]",
       "invalid type: integer `5`, expected struct OcaSchema at line 1 column " +
           std::to_string(minimal.size() + 3)},
  });
  auto read = json::read_text<OcaSchema>(minimal);
  ASSERT_TRUE(read);
  EXPECT_EQ(to_page_text(*read), minimal_out.substr(3));
}

const std::string kVerification =
    R"({"ok":true,"checks":[{"id":"sig","state":"pass","detail":"d"}],"said":"ES",)"
    R"("issuer_aid":"EI","schema_said":"EC","issued_at":"i","expires_at":"x",)"
    R"("attributes":[{"name":"age","label":"Age","value":{"b":1,"a":[2]},"sensitive":true}]})";

TEST(CredentialVerificationRecord, ListsAreRequiredTextsOptional) {
  const std::string bare_out =
      R"(ok {"ok":false,"checks":[],"said":null,"issuer_aid":null,"schema_said":null,)"
      R"("issued_at":null,"expires_at":null,"attributes":[]})";
  const std::string no_checks = R"({"ok":true,"attributes":[]})";
  const std::string null_checks = R"({"ok":true,"checks":null,"attributes":[]})";
  const std::string said_number = R"({"ok":true,"checks":[],"said":5,"attributes":[]})";
  const std::string said_twice =
      R"({"ok":true,"checks":[],"said":null,"said":"E","attributes":[]})";
  const std::string ok_text = R"({"ok":"true","checks":[],"attributes":[]})";
  const std::string seven = "[true,[],null,null,null,null,null]";
  const std::string nine = "[true,[],null,null,null,null,null,[],1]";
  expect_roads<CredentialVerification>({
      {with(kVerification, R"({"b":1,"a":[2]})", R"({"a":[2],"b":1})"),
       "ok " + with(kVerification, R"({"b":1,"a":[2]})", R"({"a":[2],"b":1})")},
      {R"({"attributes":[],"checks":[],"ok":false,"x":{"ok":1}})", bare_out},
      {R"({"ok":false,"checks":[],"said":null,"attributes":[]})", bare_out},
      {no_checks, "missing field `checks`" + at_end(no_checks)},
      {null_checks, "invalid type: null, expected a sequence" + at_end_of(null_checks, "null")},
      {said_number, "invalid type: integer `5`, expected a string" + at_end_of(said_number, ":5")},
      {said_twice, "duplicate field `said`" + at_end_of(said_twice, R"(null,"said")"),
       R"(ok {"ok":true,"checks":[],"said":"E","issuer_aid":null,"schema_said":null,)"
       R"("issued_at":null,"expires_at":null,"attributes":[]})"},
      {ok_text,
       "invalid type: string \"true\", expected a boolean" + at_end_of(ok_text, R"("true")")},
      {"[false,[],null,null,null,null,null,[]]", bare_out},
      {seven,
       "invalid length 7, expected struct CredentialVerification with 8 elements" + at_end(seven)},
      {nine, "trailing characters" + at_end_of(nine, "[],1"),
       "invalid length 9, expected fewer elements in array"},
  });
  auto read = json::read_text<CredentialVerification>(kVerification);
  ASSERT_TRUE(read);
  EXPECT_EQ(to_page_text(*read), with(kVerification, R"({"b":1,"a":[2]})", R"({"a":[2],"b":1})"));
}

TEST(CredentialCheckRecord, ThreeRequiredMembersAndTheStateWords) {
  const std::string no_detail = R"({"id":"c","state":"pass"})";
  const std::string null_detail = R"({"id":"c","state":"pass","detail":null})";
  const std::string no_id_detail = R"({"state":"pass"})";
  const std::string upper = R"({"id":"c","state":"PASS","detail":"d"})";
  const std::string payload = R"({"id":"c","state":{"fail":1},"detail":"d"})";
  const std::string two_words = R"({"id":"c","state":{"pass":null,"fail":null},"detail":"d"})";
  const std::string number = R"({"id":"c","state":0,"detail":"d"})";
  const std::string state_twice = R"({"id":"c","state":"pass","state":"fail","detail":"d"})";
  const std::string two = R"(["c","pass"])";
  const std::string four = R"(["c","pass","d","x"])";
  const std::string words = "expected one of `pass`, `fail`, `unknown`";
  expect_roads<CredentialCheck>({
      {R"({"id":"c","state":"pass","detail":"d","more":[1]})",
       R"(ok {"id":"c","state":"pass","detail":"d"})"},
      {R"({"id":"c","state":{"unknown":null},"detail":"d"})",
       R"(ok {"id":"c","state":"unknown","detail":"d"})"},
      {R"(["c",{"pass":null},"d"])", R"(ok {"id":"c","state":"pass","detail":"d"})"},
      {R"(["c","fail","d"])", R"(ok {"id":"c","state":"fail","detail":"d"})"},
      {no_detail, "missing field `detail`" + at_end(no_detail)},
      {null_detail, "invalid type: null, expected a string" + at_end_of(null_detail, "null")},
      {no_id_detail, "missing field `id`" + at_end(no_id_detail)},
      {upper, "unknown variant `PASS`, " + words + at_end_of(upper, R"("PASS")")},
      {payload, "invalid type: integer `1`, expected unit" + at_end_of(payload, R"({"fail":1)")},
      {two_words, "expected value" + at_end_of(two_words, "null"),
       "invalid value: map, expected map with a single key"},
      {number, "expected value" + at_end_of(number, ":0"),
       "invalid type: integer `0`, expected string or map"},
      {state_twice, "duplicate field `state`" + at_end_of(state_twice, R"("pass","state")"),
       R"(ok {"id":"c","state":"fail","detail":"d"})"},
      {two, "invalid length 2, expected struct CredentialCheck with 3 elements" + at_end(two)},
      {four, "trailing characters" + at_end_of(four, R"("d",")"),
       "invalid length 4, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct CredentialCheck at line 1 column 4"},
  });
}

TEST(CredentialAttributeRecord, LabelMayBeNullValueMayHoldAnything) {
  const std::string no_value = R"({"name":"n","label":"l"})";
  const std::string null_sensitive = R"({"name":"n","value":1,"sensitive":null})";
  const std::string two = R"(["n",null])";
  const std::string five = R"(["n",null,1,true,2])";
  expect_roads<CredentialAttribute>({
      {R"({"name":"age","value":42})",
       R"(ok {"name":"age","label":null,"value":42,"sensitive":false})"},
      {R"({"name":"n","label":null,"value":null,"sensitive":true})",
       R"(ok {"name":"n","label":null,"value":null,"sensitive":true})"},
      {R"({"name":"n","value":{"b":[1,{"y":1,"x":2}],"a":"s"},"label":"L"})",
       R"(ok {"name":"n","label":"L","value":{"a":"s","b":[1,{"x":2,"y":1}]},"sensitive":false})"},
      {R"({"name":"n","value":{"k":1,"k":2}})",
       R"(ok {"name":"n","label":null,"value":{"k":2},"sensitive":false})"},
      {no_value, "missing field `value`" + at_end(no_value)},
      {null_sensitive,
       "invalid type: null, expected a boolean" + at_end_of(null_sensitive, "null")},
      {R"(["n",null,3])", R"(ok {"name":"n","label":null,"value":3,"sensitive":false})"},
      {R"(["n","l",[],true])", R"(ok {"name":"n","label":"l","value":[],"sensitive":true})"},
      {two, "invalid length 2, expected struct CredentialAttribute with 4 elements" + at_end(two)},
      {five, "trailing characters" + at_end_of(five, "true,2"),
       "invalid length 5, expected fewer elements in array"},
  });
}

TEST(CredentialPresentationReceiptRecord, ThreeRequiredTexts) {
  const std::string null_presented =
      R"({"presentation_id":"p","channel_said":"EH","presented_at":null})";
  const std::string no_channel = R"({"presentation_id":"p","presented_at":"t"})";
  const std::string two = R"(["p","EH"])";
  expect_roads<CredentialPresentationReceipt>({
      {R"({"presented_at":"t","channel_said":"EH","presentation_id":"p","x":1})",
       R"(ok {"presentation_id":"p","channel_said":"EH","presented_at":"t"})"},
      {R"(["p","EH","t"])", R"(ok {"presentation_id":"p","channel_said":"EH","presented_at":"t"})"},
      {null_presented, "invalid type: null, expected a string" + at_end_of(null_presented, "null")},
      {no_channel, "missing field `channel_said`" + at_end(no_channel)},
      {two, "invalid length 2, expected struct CredentialPresentationReceipt with 3 elements" +
                at_end(two)},
      {"1",
       "invalid type: integer `1`, expected struct CredentialPresentationReceipt at line 1 "
       "column 1"},
  });
  EXPECT_EQ(to_page_text(CredentialPresentationReceipt{"p", "EH", "t"}),
            R"({"presentation_id":"p","channel_said":"EH","presented_at":"t"})");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
