// Document signatures, verifications and amendment references: never-null
// signatures with defaulted trailing members, checks with optional members
// that run out in the array form, the words in both forms, and the buffered
// road a tagged answer reads them from.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "daemon-client/records/signatures.hpp"
#include "tests/support/json_roads.hpp"

namespace {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::via_buffered;
using json_roads::via_text;
using json_roads::via_value;
using json_roads::with;

// A tagged answer that carries the signature records as its payload, as the
// channel file share answer does.
struct SharedDocument {
  std::optional<DocumentSignature> signature;
  std::optional<DocumentVerification> verification;
};
struct ShareOutcome {
  std::variant<SharedDocument, std::monostate> value;
};

}  // namespace

template <>
inline constexpr auto tavrin::json::record_of<SharedDocument> = json::record(
    "SharedDocument", json::member("signature", &SharedDocument::signature, json::omit_if_absent),
    json::member("verification", &SharedDocument::verification, json::omit_if_absent));
template <>
inline constexpr auto tavrin::json::tagged_of<ShareOutcome> =
    json::tagged("ShareOutcome", "op_status", &ShareOutcome::value, {"shared", "queued"});

namespace {

const std::string kModes = "expected one of `detached`, `embedded`, `visible_qr`";
const std::string kStatuses =
    "expected one of `verified`, `invalid`, `signer_kel_unavailable`, `twin_unavailable`, "
    "`modified_after_signing`, `unsigned`, `old_format`";

TEST(SignatureWords, ReadBothFormsAndWriteTheirNames) {
  expect_roads<SignatureMode>({
      {R"("detached")", R"(ok "detached")"},
      {R"("embedded")", R"(ok "embedded")"},
      {R"("visible_qr")", R"(ok "visible_qr")"},
      {R"({"embedded":null})", R"(ok "embedded")"},
      {R"( { "visible_qr" : null } )", R"(ok "visible_qr")"},
      {R"("Detached")", "unknown variant `Detached`, " + kModes + " at line 1 column 10"},
      {R"("visible-qr")", "unknown variant `visible-qr`, " + kModes + " at line 1 column 12"},
      {R"({"detached":1})", "invalid type: integer `1`, expected unit at line 1 column 13"},
      {"{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
      {R"({"detached":null,"embedded":null})", "expected value at line 1 column 16",
       "invalid value: map, expected map with a single key"},
      {"1", "expected value at line 1 column 1",
       "invalid type: integer `1`, expected string or map"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
  });
  expect_roads<VerificationStatus>({
      {R"("verified")", R"(ok "verified")"},
      {R"("signer_kel_unavailable")", R"(ok "signer_kel_unavailable")"},
      {R"("twin_unavailable")", R"(ok "twin_unavailable")"},
      {R"("modified_after_signing")", R"(ok "modified_after_signing")"},
      {R"("unsigned")", R"(ok "unsigned")"},
      {R"({"old_format":null})", R"(ok "old_format")"},
      {R"({"invalid":null})", R"(ok "invalid")"},
      {R"("Verified")", "unknown variant `Verified`, " + kStatuses + " at line 1 column 10"},
      {R"({"verified":true})", "invalid type: boolean `true`, expected unit at line 1 column 16"},
  });
}

const std::string kSignature =
    R"({"acdc":"{\"v\":\"ACDC\"}","sig":"0B","mode":"embedded","signer_aid":"EA","said":"ES"})";

TEST(DocumentSignatureRecord, RefusesNullAndDefaultsTheTrailingTexts) {
  const std::string minimal = R"({"acdc":"A","sig":"S","mode":"detached"})";
  const std::string minimal_out =
      R"(ok {"acdc":"A","sig":"S","mode":"detached","signer_aid":"","said":""})";
  const std::string null_signer = with(minimal, "}", R"(,"signer_aid":null})");
  const std::string null_said = with(minimal, "}", R"(,"said":null})");
  const std::string no_mode = R"({"acdc":"A","sig":"S"})";
  const std::string no_acdc_mode = R"({"sig":"S","said":"E"})";
  const std::string capital_mode = R"({"acdc":"A","sig":"S","Mode":"detached"})";
  const std::string twice = R"({"acdc":"A","sig":"S","sig":"T","mode":"detached"})";
  const std::string extra = R"({"x":{"y":[1,{"z":null}]},"acdc":"A","sig":"S","mode":"detached"})";
  const std::string three = R"(["A","S","embedded"])";
  const std::string two = R"(["A","S"])";
  const std::string six = R"(["A","S","embedded","E","D","x"])";
  const std::string bad_mode = R"({"acdc":"A","sig":"S","mode":"Embedded"})";
  expect_roads<DocumentSignature>({
      {kSignature, "ok " + kSignature},
      {minimal, minimal_out},
      {extra, minimal_out},
      {null_signer, "invalid type: null, expected a string" + at_end_of(null_signer, "null")},
      {null_said, "invalid type: null, expected a string" + at_end_of(null_said, "null")},
      {no_mode, "missing field `mode`" + at_end(no_mode)},
      {no_acdc_mode, "missing field `acdc`" + at_end(no_acdc_mode)},
      {capital_mode, "missing field `mode`" + at_end(capital_mode)},
      {twice, "duplicate field `sig`" + at_end_of(twice, R"("S","sig")"),
       R"(ok {"acdc":"A","sig":"T","mode":"detached","signer_aid":"","said":""})"},
      {three, R"(ok {"acdc":"A","sig":"S","mode":"embedded","signer_aid":"","said":""})"},
      {R"(["A","S","visible_qr","E"])",
       R"(ok {"acdc":"A","sig":"S","mode":"visible_qr","signer_aid":"E","said":""})"},
      {two, "invalid length 2, expected struct DocumentSignature with 5 elements" + at_end(two)},
      {six, "trailing characters" + at_end_of(six, R"("D",")"),
       "invalid length 6, expected fewer elements in array"},
      {R"(["A","S","embedded",null])", "invalid type: null, expected a string at line 1 column 24"},
      {bad_mode, "unknown variant `Embedded`, " + kModes + at_end_of(bad_mode, R"("Embedded")")},
      {"null", "invalid type: null, expected struct DocumentSignature at line 1 column 4"},
      {R"("A")",
       "invalid type: string \"A\", expected struct DocumentSignature at line 1 column 3"},
  });
}

TEST(AmendsRefRecord, ReasonDefaultsSaidIsRequired) {
  const std::string no_said = R"({"reason":"typo"})";
  const std::string null_reason = R"({"said":"E1","reason":null})";
  const std::string twice = R"({"said":"E1","said":"E1"})";
  const std::string three = R"(["E1","r","x"])";
  expect_roads<AmendsRef>({
      {R"({"said":"E1"})", R"(ok {"said":"E1","reason":""})"},
      {R"({"reason":"typo","extra":[5,{"a":1}],"said":"E1"})",
       R"(ok {"said":"E1","reason":"typo"})"},
      {no_said, "missing field `said`" + at_end(no_said)},
      {null_reason, "invalid type: null, expected a string" + at_end_of(null_reason, "null")},
      {twice, "duplicate field `said`" + at_end_of(twice, R"("E1","said")"),
       R"(ok {"said":"E1","reason":""})"},
      {R"(["E1"])", R"(ok {"said":"E1","reason":""})"},
      {R"(["E1","r"])", R"(ok {"said":"E1","reason":"r"})"},
      {"[]", "invalid length 0, expected struct AmendsRef with 2 elements at line 1 column 2"},
      {three, "trailing characters" + at_end_of(three, R"("r",")"),
       "invalid length 3, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct AmendsRef at line 1 column 1"},
  });
  expect_roads<std::optional<AmendsRef>>({
      {" null", "ok null"},
      {R"({"said":"E1","reason":"r"})", R"(ok {"said":"E1","reason":"r"})"},
  });
}

TEST(AmendmentRefRecord, TakesExactlyFourTexts) {
  const std::string no_reason = R"({"said":"E2","signer_aid":"EA","signed_at":"t"})";
  const std::string no_said_signed = R"({"signer_aid":"EA","reason":"r"})";
  const std::string three = R"(["E2","EA","t"])";
  expect_roads<AmendmentRef>({
      {R"(["E2","EA","t","r"])",
       R"(ok {"said":"E2","signer_aid":"EA","signed_at":"t","reason":"r"})"},
      {no_reason, "missing field `reason`" + at_end(no_reason)},
      {no_said_signed, "missing field `said`" + at_end(no_said_signed)},
      {three, "invalid length 3, expected struct AmendmentRef with 4 elements" + at_end(three)},
      {"true", "invalid type: boolean `true`, expected struct AmendmentRef at line 1 column 4"},
  });
}

// A check with every member, then the same with each optional one gone.
const std::string kCheck =
    R"({"status":"verified","mode":"detached","signer_aid":"EA","signed_at":"2024-05-01",)"
    R"("said":"ES","doc_said":"ED","filename":"a.pdf","original_said":"EO",)"
    R"("amends":{"said":"E0","reason":"typo"},)"
    R"("amended_by":[{"said":"E2","signer_aid":"EB","signed_at":"t2","reason":"fix"}],)"
    R"("role":"witness","detail":"ok"})";
const std::string kBareCheck =
    R"({"status":"unsigned","mode":"visible_qr","signer_aid":"EA","signed_at":"t","said":"ES",)"
    R"("doc_said":"ED","filename":"a.pdf","detail":"d"})";
const std::string kBareCheckOut =
    R"({"status":"unsigned","mode":"visible_qr","signer_aid":"EA","signed_at":"t","said":"ES",)"
    R"("doc_said":"ED","filename":"a.pdf","original_said":null,"amends":null,"amended_by":[],)"
    R"("detail":"d"})";

std::string verification(const std::string& check) {
  return R"({"status":"verified","signatures":[)" + check + R"(],"detail":"all good"})";
}

TEST(DocumentVerificationRecord, ChecksKeepOrLeaveOutTheirOptionalMembers) {
  const std::string nulls =
      with(kBareCheck, R"("detail")", R"("original_said":null,"amends":null,"role":null,"detail")");
  const std::string null_amended_by =
      verification(with(kBareCheck, R"("detail")", R"("amended_by":null,"detail")"));
  const std::string no_detail = verification(with(kBareCheck, R"(,"detail":"d")", ""));
  const std::string no_status_detail = R"({"signatures":[]})";
  const std::string eleven =
      verification(R"(["verified","detached","EA","t","ES","ED","f",null,null,[],null])");
  const std::string seven = verification(R"(["verified","detached","EA","t","ES","ED","f"])");
  const std::string six = verification(R"(["verified","detached","EA","t","ES","ED"])");
  const std::string twice_status =
      R"({"status":"invalid","status":"verified","signatures":[],"detail":"d"})";
  const std::string big_status =
      with(verification(kBareCheck), R"("status":"verified")", R"("status":"Verified")");
  const std::string bad_amends =
      verification(with(kBareCheck, R"("detail")", R"("amends":5,"detail")"));
  const std::string null_signatures = R"({"status":"verified","signatures":null,"detail":"d"})";
  const std::string four = R"(["verified",[],"ok","x"])";
  expect_roads<DocumentVerification>({
      {verification(kCheck), "ok " + verification(kCheck)},
      {verification(kBareCheck), "ok " + verification(kBareCheckOut)},
      {verification(nulls), "ok " + verification(kBareCheckOut)},
      {with(verification(kBareCheck), R"("detail":"all good")",
            R"("extra":{"status":"x"},"detail":"all good")"),
       "ok " + verification(kBareCheckOut)},
      {null_amended_by,
       "invalid type: null, expected a sequence" + at_end_of(null_amended_by, "null")},
      {no_detail, "missing field `detail`" + at_end_of(no_detail, R"("a.pdf"})")},
      {no_status_detail, "missing field `status`" + at_end(no_status_detail)},
      {eleven, "invalid length 11, expected struct SignatureCheck with 12 elements" +
                   at_end_of(eleven, "null]")},
      {seven, "invalid length 11, expected struct SignatureCheck with 12 elements" +
                  at_end_of(seven, R"("f"])")},
      {six, "invalid length 6, expected struct SignatureCheck with 12 elements" +
                at_end_of(six, R"("ED"])")},
      {R"(["verified",[],"ok"])", R"(ok {"status":"verified","signatures":[],"detail":"ok"})"},
      {R"(["verified",[]])",
       "invalid length 2, expected struct DocumentVerification with 3 elements at line 1 column "
       "15"},
      {four, "trailing characters" + at_end_of(four, R"("ok",")"),
       "invalid length 4, expected fewer elements in array"},
      {twice_status, "duplicate field `status`" + at_end_of(twice_status, R"("invalid","status")"),
       R"(ok {"status":"verified","signatures":[],"detail":"d"})"},
      {big_status,
       "unknown variant `Verified`, " + kStatuses + at_end_of(big_status, R"("Verified")")},
      {bad_amends, "invalid type: integer `5`, expected struct AmendsRef" +
                       at_end_of(bad_amends, R"("amends":5)")},
      {null_signatures,
       "invalid type: null, expected a sequence" + at_end_of(null_signatures, "null")},
      {"[]",
       "invalid length 0, expected struct DocumentVerification with 3 elements at line 1 "
       "column 2"},
  });
}

TEST(DocumentVerificationRecord, WritesRoleOnlyWhenPresent) {
  SignatureCheck check{VerificationStatus::ModifiedAfterSigning,
                       SignatureMode::Embedded,
                       "EA",
                       "t",
                       "ES",
                       "ED",
                       "f\"1\".pdf",
                       std::nullopt,
                       std::nullopt,
                       {},
                       std::nullopt,
                       "changed"};
  DocumentVerification v{VerificationStatus::Invalid, {check}, ""};
  const std::string without_role =
      R"({"status":"modified_after_signing","mode":"embedded","signer_aid":"EA","signed_at":"t",)"
      R"("said":"ES","doc_said":"ED","filename":"f\"1\".pdf","original_said":null,"amends":null,)"
      R"("amended_by":[],"detail":"changed"})";
  EXPECT_EQ(to_page_text(v),
            R"({"status":"invalid","signatures":[)" + without_role + R"(],"detail":""})");
  v.signatures[0].role = "";
  EXPECT_EQ(to_page_text(v), R"({"status":"invalid","signatures":[)" +
                                 with(without_role, R"("detail")", R"("role":"","detail")") +
                                 R"(],"detail":""})");
  EXPECT_EQ(to_page_text(DocumentVerification{VerificationStatus::OldFormat, {}, "old"}),
            R"({"status":"old_format","signatures":[],"detail":"old"})");
}

// Buffered content keeps the text's order and repeats, so a tagged answer
// read from text fails on a repeated key of a nested signature record, as the
// text road does; parsed first into a value, the later key wins.
TEST(SignatureRecordsBuffered, RepeatedKeysFailAsOnTheTextRoad) {
  const std::string dup_sig = R"({"acdc":"A","sig":"S","sig":"T","mode":"detached"})";
  EXPECT_EQ(via_buffered<DocumentSignature>(dup_sig), "duplicate field `sig`");
  EXPECT_EQ(via_buffered<DocumentSignature>(R"(["A","S",{"embedded":{}}])"),
            R"(ok {"acdc":"A","sig":"S","mode":"embedded","signer_aid":"","said":""})");
  EXPECT_EQ(via_buffered<DocumentSignature>(R"(["A","S","embedded","E","D","x"])"),
            "invalid length 6, expected 5 elements in sequence");
  EXPECT_EQ(via_buffered<DocumentVerification>(verification(kCheck)), "ok " + verification(kCheck));
  EXPECT_EQ(via_buffered<DocumentVerification>(verification(kBareCheck)),
            "ok " + verification(kBareCheckOut));

  const std::string dup_amends_said =
      verification(with(kCheck, R"("said":"E0")", R"("said":"E0","said":"E9")"));
  const std::string dup_amended_by =
      verification(with(kCheck, R"("reason":"fix")", R"("reason":"fix","reason":"x")"));
  const std::string dup_check_key =
      verification(with(kCheck, R"("role":"witness")", R"("role":"witness","role":"w")"));
  for (const std::string& input : {dup_amends_said, dup_amended_by, dup_check_key}) {
    SCOPED_TRACE(input);
    EXPECT_NE(via_buffered<DocumentVerification>(input).find("duplicate field"), std::string::npos);
    EXPECT_EQ(via_text<DocumentVerification>(input).substr(0, 15), "duplicate field");
    EXPECT_EQ(via_value<DocumentVerification>(input).substr(0, 3), "ok ");
  }
  EXPECT_EQ(via_buffered<DocumentVerification>(dup_amends_said), "duplicate field `said`");
  EXPECT_EQ(via_buffered<DocumentVerification>(dup_amended_by), "duplicate field `reason`");
  EXPECT_EQ(via_buffered<DocumentVerification>(dup_check_key), "duplicate field `role`");
  EXPECT_EQ(via_buffered<DocumentVerification>(
                verification(with(kBareCheck, R"("detail")", R"("amended_by":null,"detail")"))),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(via_buffered<DocumentVerification>(verification(with(
                kBareCheck, R"("detail")", R"("amends":{"said":"E0","reason":null},"detail")"))),
            "invalid type: null, expected a string");

  const std::string shared = R"({"op_status":"shared","signature":)" + dup_sig + "}";
  EXPECT_EQ(via_text<ShareOutcome>(shared), "duplicate field `sig`" + at_end(shared));
  EXPECT_EQ(via_value<ShareOutcome>(shared),
            R"(ok {"op_status":"shared","signature":{"acdc":"A","sig":"T","mode":"detached",)"
            R"("signer_aid":"","said":""}})");
  const std::string nested = R"({"op_status":"shared","verification":)" + dup_check_key + "}";
  EXPECT_EQ(via_text<ShareOutcome>(nested), "duplicate field `role`" + at_end(nested));
  EXPECT_EQ(via_value<ShareOutcome>(nested).substr(0, 3), "ok ");
  EXPECT_EQ(via_text<ShareOutcome>(R"({"op_status":"shared","signature":null})"),
            R"(ok {"op_status":"shared"})");
}

TEST(SignatureRecords, RoundTripOnEveryRoad) {
  auto check = json::read_text<SignatureCheck>(kCheck);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->amends, (AmendsRef{"E0", "typo"}));
  EXPECT_EQ(check->amended_by, (std::vector<AmendmentRef>{{"E2", "EB", "t2", "fix"}}));
  EXPECT_EQ(check->role, "witness");
  const std::string text = json::write_text(*check);
  EXPECT_EQ(text, kCheck);
  auto value = json::parse(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(json::read_value<SignatureCheck>(*value), *check);
  EXPECT_EQ(json::read_value<SignatureCheck>(json::to_value(*check)), *check);

  auto signature = json::read_text<DocumentSignature>(kSignature);
  ASSERT_TRUE(signature);
  EXPECT_EQ(*signature,
            (DocumentSignature{R"({"v":"ACDC"})", "0B", SignatureMode::Embedded, "EA", "ES"}));
  // The value form keeps its members by key.
  EXPECT_EQ(json::to_text(json::to_value(*signature)),
            R"({"acdc":"{\"v\":\"ACDC\"}","mode":"embedded","said":"ES","sig":"0B",)"
            R"("signer_aid":"EA"})");
}

}  // namespace
