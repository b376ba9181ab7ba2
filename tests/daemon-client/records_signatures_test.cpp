// Document signatures, verifications and amendment references: never-null
// signatures with defaulted trailing members, checks with optional members
// that run out in the array form, the words in both forms, and the buffered
// road a tagged answer reads them from. Then the signature answers (known
// signatures, signed files, signing results, seal checks) and the page's
// signing options with their 32-bit float members.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
namespace TAVRIN_UNITY_ID {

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
  EXPECT_EQ(via_buffered<DocumentSignature>(R"(["A","S",{"embedded":null}])"),
            R"(ok {"acdc":"A","sig":"S","mode":"embedded","signer_aid":"","said":""})");
  EXPECT_EQ(via_buffered<DocumentSignature>(R"(["A","S",{"embedded":{}}])"),
            "invalid type: map, expected unit");
  EXPECT_EQ(via_buffered<DocumentSignature>(R"(["A","S",1])"),
            "invalid type: integer `1`, expected string or map");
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

const std::string kKnown =
    R"({"said":"ES","signer_aid":"EA","doc_said":"ED","filename":"a.pdf","signed_at":"t",)"
    R"("amends":{"said":"E0","reason":"r"},"own":true,"path":"/home/u/a.pdf"})";

TEST(KnownSignatureRecord, AmendsAndPathMayRunOut) {
  const std::string bare = R"({"said":"ES","signer_aid":"EA","doc_said":"ED","filename":"a.pdf",)"
                           R"("signed_at":"t","own":false})";
  const std::string bare_out =
      R"(ok {"said":"ES","signer_aid":"EA","doc_said":"ED","filename":"a.pdf","signed_at":"t",)"
      R"("amends":null,"own":false,"path":null})";
  const std::string own_text = with(bare, "false", R"("true")");
  const std::string no_own = with(bare, R"(,"own":false)", "");
  const std::string four = R"(["ES","EA","ED","a.pdf"])";
  const std::string five = R"(["ES","EA","ED","a.pdf","t"])";
  const std::string six = R"(["ES","EA","ED","a.pdf","t",null])";
  const std::string nine = R"(["ES","EA","ED","a.pdf","t",null,true,"p","x"])";
  expect_roads<KnownSignature>({
      {kKnown, "ok " + kKnown},
      {bare, bare_out},
      {with(bare, R"("own")", R"("amends":null,"path":null,"own")"), bare_out},
      {own_text,
       "invalid type: string \"true\", expected a boolean" + at_end_of(own_text, R"("true")")},
      {no_own, "missing field `own`" + at_end(no_own)},
      {four, "invalid length 4, expected struct KnownSignature with 8 elements" + at_end(four)},
      {five, "invalid length 6, expected struct KnownSignature with 8 elements" + at_end(five)},
      {six, "invalid length 6, expected struct KnownSignature with 8 elements" + at_end(six)},
      {R"(["ES","EA","ED","a.pdf","t",["E0"],false])",
       R"(ok {"said":"ES","signer_aid":"EA","doc_said":"ED","filename":"a.pdf","signed_at":"t",)"
       R"("amends":{"said":"E0","reason":""},"own":false,"path":null})"},
      {nine, "trailing characters" + at_end_of(nine, R"("p",")"),
       "invalid length 9, expected fewer elements in array"},
  });
  auto list = json::read_text<std::vector<KnownSignature>>("[" + kKnown + "," + bare + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(to_page_text(*list), "[" + kKnown + "," + bare_out.substr(3) + "]");
}

TEST(SignedFileInfoRecord, AbsentTextsAreLeftOut) {
  const std::string full =
      R"({"signed":true,"signer":"EA","signed_at":"t","file_name":"a.pdf","hash":"h"})";
  const std::string no_hash = R"({"signed":false})";
  const std::string four = R"([true,"EA","t","a.pdf"])";
  const std::string six = R"([true,"EA","t","a.pdf","h","x"])";
  const std::string signed_text = R"({"signed":"yes","hash":"h"})";
  expect_roads<SignedFileInfo>({
      {full, "ok " + full},
      {R"({"signed":true,"hash":"h"})", R"(ok {"signed":true,"hash":"h"})"},
      {R"({"signed":true,"signer_aid":"EA","hash":"h"})", R"(ok {"signed":true,"hash":"h"})"},
      {R"({"hash":"h","file_name":null,"signed_at":"t","signer":null,"signed":false})",
       R"(ok {"signed":false,"signed_at":"t","hash":"h"})"},
      {no_hash, "missing field `hash`" + at_end(no_hash)},
      {signed_text,
       "invalid type: string \"yes\", expected a boolean" + at_end_of(signed_text, R"("yes")")},
      {R"([true,null,null,null,"h"])", R"(ok {"signed":true,"hash":"h"})"},
      {four, "invalid length 4, expected struct SignedFileInfo with 5 elements" + at_end(four)},
      {six, "trailing characters" + at_end_of(six, R"("h",")"),
       "invalid length 6, expected fewer elements in array"},
  });
  auto info = json::read_text<SignedFileInfo>(R"({"signed":true,"hash":"h","signer":"EA"})");
  ASSERT_TRUE(info);
  EXPECT_EQ(to_page_text(*info), R"({"signed":true,"signer":"EA","hash":"h"})");
}

TEST(SignedFilesResponseRecord, ThePageGetsTheListAlone) {
  const std::string summary = R"({"hash":"h","signer":"EA","signed_at":"t","file_name":"a.pdf"})";
  const std::string no_signed_at = R"({"files":[{"hash":"h","signer":"EA","file_name":"a.pdf"}]})";
  const std::string null_name =
      R"({"files":[{"hash":"h","signer":"EA","signed_at":"t","file_name":null}]})";
  const std::string number_at =
      R"({"files":[{"hash":"h","signer":"EA","signed_at":1,"file_name":"f"}]})";
  const std::string twice =
      R"({"files":[{"hash":"h","hash":"h","signer":"EA","signed_at":"t","file_name":"f"}]})";
  const std::string null_files = R"({"files":null})";
  const std::string three = R"({"files":[["h","EA","t"]]})";
  const std::string five = R"({"files":[["h","EA","t","f","x"]]})";
  expect_roads<SignedFilesResponse>({
      {R"({"files":[)" + summary + R"(],"total":1})", R"(ok {"files":[)" + summary + "]}"},
      {R"({"files":[]})", R"(ok {"files":[]})"},
      {R"([[["h","EA","t","a.pdf"]]])", R"(ok {"files":[)" + summary + "]}"},
      {"[]",
       "invalid length 0, expected struct SignedFilesResponse with 1 element at line 1 "
       "column 2"},
      {"{}", "missing field `files` at line 1 column 2"},
      {null_files, "invalid type: null, expected a sequence" + at_end_of(null_files, "null")},
      {no_signed_at, "missing field `signed_at`" + at_end_of(no_signed_at, R"("a.pdf"})")},
      {null_name, "invalid type: null, expected a string" + at_end_of(null_name, "null")},
      {number_at, "invalid type: integer `1`, expected a string" + at_end_of(number_at, ":1")},
      {twice, "duplicate field `hash`" + at_end_of(twice, R"("h","hash")"),
       R"(ok {"files":[{"hash":"h","signer":"EA","signed_at":"t","file_name":"f"}]})"},
      {three, "invalid length 3, expected struct SignedFileSummary with 4 elements" +
                  at_end_of(three, R"("t"])")},
      {five, "trailing characters" + at_end_of(five, R"("f",")"),
       "invalid length 5, expected fewer elements in array"},
  });
  auto answer = json::read_text<SignedFilesResponse>(R"({"files":[)" + summary + "]}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(to_page_text(*answer), "[" + summary + "]");
  EXPECT_EQ(to_page_text(SignedFilesResponse{}), "[]");
}

TEST(SignDocumentResponseRecord, SignatureRequiredTheRestMayRunOut) {
  const std::string sig =
      R"({"acdc":"A","sig":"S","mode":"visible_qr","signer_aid":"EA","said":"ES"})";
  const std::string full = R"({"output_path":"/o.pdf","sidecar_path":"/o.sig","signature":)" + sig +
                           R"(,"original_signature":)" + sig + R"(,"qr_text":"q"})";
  const std::string bare_out = R"(ok {"output_path":"/o.pdf","sidecar_path":null,"signature":)" +
                               sig + R"(,"original_signature":null,"qr_text":null})";
  const std::string null_signature = R"({"output_path":"/o.pdf","signature":null})";
  const std::string no_signature = R"({"output_path":"/o.pdf"})";
  const std::string qr_twice =
      R"({"output_path":"/o.pdf","signature":)" + sig + R"(,"qr_text":"q","qr_text":"r"})";
  const std::string one = R"(["/o.pdf"])";
  const std::string two = R"(["/o.pdf",null])";
  const std::string six = R"(["/o.pdf",null,)" + sig + R"(,null,null,"x"])";
  expect_roads<SignDocumentResponse>({
      {full, "ok " + full},
      {R"({"signature":)" + sig + R"(,"output_path":"/o.pdf","original_signature":null})",
       bare_out},
      {null_signature,
       "invalid type: null, expected struct DocumentSignature" + at_end_of(null_signature, "null")},
      {no_signature, "missing field `signature`" + at_end(no_signature)},
      {qr_twice, "duplicate field `qr_text`" + at_end_of(qr_twice, R"("q","qr_text")"),
       with(bare_out, R"("qr_text":null)", R"("qr_text":"r")")},
      {"[]",
       "invalid length 0, expected struct SignDocumentResponse with 5 elements at line 1 "
       "column 2"},
      {one, "invalid length 2, expected struct SignDocumentResponse with 5 elements" + at_end(one)},
      {two, "invalid length 2, expected struct SignDocumentResponse with 5 elements" + at_end(two)},
      {R"(["/o.pdf",null,)" + sig + "]", bare_out},
      {R"(["/o.pdf","/o.sig",)" + sig + "," + sig + "]",
       with(with(bare_out, R"("sidecar_path":null)", R"("sidecar_path":"/o.sig")"),
            R"("original_signature":null)", R"("original_signature":)" + sig)},
      {R"(["/o.pdf","/o.sig",)" + sig + "," + sig + R"(,"q"])", "ok " + full},
      {six, "trailing characters" + at_end_of(six, R"(null,null,")"),
       "invalid length 6, expected fewer elements in array"},
  });
  auto answer = json::read_text<SignDocumentResponse>(full);
  ASSERT_TRUE(answer);
  EXPECT_EQ(to_page_text(*answer), full);
}

const std::string kSeal =
    R"({"status":"verified","kind":"twin","signer_aid":"EA","said":"ES","doc_said":"ED",)"
    R"("title":"Lease","signed_at":"t","twin":{"status":"verified","signatures":[],"detail":"d"},)"
    R"("twin_path":"/t.pdf","detail":"ok"})";

// The first n elements of the seal check's array form.
std::string seal_array(std::size_t n) {
  const char* items[] = {R"("verified")", R"("offline")", R"("EA")", R"("ES")", "null",  "null",
                         "null",          "null",         "null",    R"("ok")", R"("x")"};
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(items[i]);
  return out + "]";
}

TEST(QrVerificationRecord, OnlyTheFullArrayReads) {
  const std::string bare =
      R"({"status":"invalid","kind":"offline","signer_aid":"EA","said":"ES","detail":"bad"})";
  const std::string bare_out =
      R"(ok {"status":"invalid","kind":"offline","signer_aid":"EA","said":"ES","doc_said":null,)"
      R"("title":null,"signed_at":null,"twin":null,"twin_path":null,"detail":"bad"})";
  const std::string bad_twin = with(kSeal, R"("detail":"d")", R"("detail":null)");
  const std::string status_case = with(bare, R"("invalid")", R"("Invalid")");
  const std::string status_payload = with(bare, R"("invalid")", R"({"verified":true})");
  const std::string kind_number = with(bare, R"("offline")", "1");
  const std::string kind_cloud = with(bare, R"("offline")", R"("cloud")");
  const std::string null_signer = with(bare, R"("EA")", "null");
  const std::string detail_twice =
      with(bare, R"("detail":"bad")", R"("detail":"a","detail":"bad")");
  std::vector<Case> cases = {
      {kSeal, "ok " + kSeal},
      {bare, bare_out},
      {with(bare, R"("detail")", R"("twin":null,"detail")"), bare_out},
      {bad_twin, "invalid type: null, expected a string" + at_end_of(bad_twin, "null")},
      {with(bare, R"("invalid")", R"({"verified":null})"),
       with(bare_out, R"("invalid")", R"("verified")")},
      {status_case,
       "unknown variant `Invalid`, " + kStatuses + at_end_of(status_case, R"("Invalid")")},
      {status_payload,
       "invalid type: boolean `true`, expected unit" + at_end_of(status_payload, "true")},
      {kind_number, "expected value" + at_end_of(kind_number, R"("kind":1)"),
       "invalid type: integer `1`, expected string or map"},
      {kind_cloud, "unknown variant `cloud`, expected `offline` or `twin`" +
                       at_end_of(kind_cloud, R"("cloud")")},
      {null_signer, "invalid type: null, expected a string" + at_end_of(null_signer, "null")},
      {detail_twice, "duplicate field `detail`" + at_end_of(detail_twice, R"("a","detail")"),
       bare_out},
      {seal_array(10),
       R"(ok {"status":"verified","kind":"offline","signer_aid":"EA","said":"ES",)"
       R"("doc_said":null,"title":null,"signed_at":null,"twin":null,"twin_path":null,)"
       R"("detail":"ok"})"},
      {seal_array(11), "trailing characters" + at_end_of(seal_array(11), R"("ok",")"),
       "invalid length 11, expected fewer elements in array"},
  };
  // Three elements stop before a required member; four to nine run out among
  // the optional ones and fail at detail.
  for (std::size_t n = 3; n <= 9; ++n) {
    const std::string input = seal_array(n);
    cases.push_back({input, "invalid length " + std::to_string(n == 3 ? 3 : 9) +
                                ", expected struct QrVerification with 10 elements" +
                                at_end(input)});
  }
  expect_roads<QrVerification>(cases);
  auto seal = json::read_text<QrVerification>(kSeal);
  ASSERT_TRUE(seal);
  EXPECT_EQ(to_page_text(*seal), kSeal);
  EXPECT_EQ(seal->kind, QrSealKind::Twin);
}

TEST(SignOptionsRecord, ReadsThePagesChoices) {
  const std::string mode_only = R"(ok {"mode":"detached","qr":null,"amends":null})";
  const std::string role_number = R"({"mode":"detached","role":5})";
  const std::string no_mode = R"({"qr":null})";
  const std::string null_mode = R"({"mode":null})";
  const std::string no_kind = R"({"mode":"embedded","qr":{"placement":null}})";
  const std::string kind_case = R"({"mode":"embedded","qr":{"kind":"Twin"}})";
  const std::string kind_payload = R"({"mode":"embedded","qr":{"kind":{"twin":1}}})";
  const std::string kind_both = R"({"mode":"embedded","qr":{"kind":{"twin":null,"offline":null}}})";
  const std::string five = R"(["detached",null,null,null,"x"])";
  expect_roads<SignOptions>({
      {R"({"mode":"detached"})", mode_only},
      {R"({"mode":"detached","role":null,"Role":"x"})", mode_only},
      {R"(["detached"])", mode_only},
      {R"(["visible_qr"])", R"(ok {"mode":"visible_qr","qr":null,"amends":null})"},
      {R"({"role":"signer","amends":{"said":"E0"},"mode":{"embedded":null},"qr":{"kind":"twin"}})",
       R"(ok {"mode":"embedded","qr":{"kind":"twin","placement":null},)"
       R"("amends":{"said":"E0","reason":""},"role":"signer"})"},
      {R"(["embedded",["offline",[0,10,20,50]],["E0","r"],"w"])",
       R"(ok {"mode":"embedded","qr":{"kind":"offline","placement":)"
       R"({"page_index":0,"x":10.0,"y":20.0,"size":50.0}},"amends":{"said":"E0","reason":"r"},)"
       R"("role":"w"})"},
      {role_number, "invalid type: integer `5`, expected a string" + at_end_of(role_number, "5")},
      {no_mode, "missing field `mode`" + at_end(no_mode)},
      {"{}", "missing field `mode` at line 1 column 2"},
      {null_mode, "expected value" + at_end_of(null_mode, ":n"),
       "invalid type: null, expected string or map"},
      {"[]", "invalid length 0, expected struct SignOptions with 4 elements at line 1 column 2"},
      {five, "trailing characters" + at_end_of(five, R"(null,")"),
       "invalid length 5, expected fewer elements in array"},
      {no_kind, "missing field `kind`" + at_end_of(no_kind, "null}")},
      {kind_case,
       "unknown variant `Twin`, expected `offline` or `twin`" + at_end_of(kind_case, R"("Twin")")},
      {R"({"mode":"embedded","qr":{"kind":{"twin":null}}})",
       R"(ok {"mode":"embedded","qr":{"kind":"twin","placement":null},"amends":null})"},
      {kind_payload,
       "invalid type: integer `1`, expected unit" + at_end_of(kind_payload, R"({"twin":1)")},
      {kind_both, "expected value" + at_end_of(kind_both, R"({"twin":null)"),
       "invalid value: map, expected map with a single key"},
      {R"({"mode":"embedded","qr":[]})",
       "invalid length 0, expected struct QrSealOptions with 2 elements at line 1 column 26"},
      {R"("detached")",
       "invalid type: string \"detached\", expected struct SignOptions at line 1 column 10"},
  });
}

TEST(QrPlacementRecord, PageIndexIsU32TheRestF32) {
  const std::string neg = R"({"page_index":-1,"x":0,"y":0,"size":1})";
  const std::string big = R"({"page_index":4294967296,"x":0,"y":0,"size":1})";
  const std::string whole_float = R"({"page_index":2.0,"x":0,"y":0,"size":1})";
  const std::string x_text = R"({"page_index":1,"x":"3","y":0,"size":1})";
  const std::string x_null = R"({"page_index":1,"x":null,"y":0,"size":1})";
  const std::string no_x_size = R"({"page_index":1,"y":0})";
  const std::string three = "[0,10,20]";
  expect_roads<QrPlacement>({
      {R"({"page_index":4294967295,"x":3,"y":-0.5,"size":0.1})",
       R"(ok {"page_index":4294967295,"x":3.0,"y":-0.5,"size":0.1})"},
      {R"({"page_index":0,"x":1e39,"y":-1e39,"size":1E-50})",
       R"(ok {"page_index":0,"x":null,"y":null,"size":0.0})"},
      {neg, "invalid value: integer `-1`, expected u32" + at_end_of(neg, "-1")},
      {big, "invalid value: integer `4294967296`, expected u32" + at_end_of(big, "4294967296")},
      {whole_float,
       "invalid type: floating point `2.0`, expected u32" + at_end_of(whole_float, "2.0")},
      {x_text, "invalid type: string \"3\", expected f32" + at_end_of(x_text, R"("3")")},
      {x_null, "invalid type: null, expected f32" + at_end_of(x_null, "null")},
      {no_x_size, "missing field `x`" + at_end(no_x_size)},
      {"[0,10,20,50]", R"(ok {"page_index":0,"x":10.0,"y":20.0,"size":50.0})"},
      {three, "invalid length 3, expected struct QrPlacement with 4 elements" + at_end(three)},
      {"[0,10,20,50,1]", "trailing characters at line 1 column 13",
       "invalid length 5, expected fewer elements in array"},
  });
}

// Text keeps the shortest 32-bit digits; the value form holds the widened
// 64-bit float, so one tenth shows seventeen digits once written.
TEST(SignOptionsRecord, WritesTextAndValueForms) {
  SignOptions bare{SignatureMode::Detached, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::write_text(bare), R"({"mode":"detached","qr":null,"amends":null})");
  EXPECT_EQ(json::to_text(json::to_value(bare)), R"({"amends":null,"mode":"detached","qr":null})");

  SignOptions full{SignatureMode::VisibleQr,
                   QrSealOptions{QrSealKind::Twin, QrPlacement{2, 0.1f, 1.0f, 1e38f}},
                   AmendsRef{"E0", ""}, "signer"};
  EXPECT_EQ(json::write_text(full),
            R"({"mode":"visible_qr","qr":{"kind":"twin","placement":{"page_index":2,"x":0.1,)"
            R"("y":1.0,"size":1e38}},"amends":{"said":"E0","reason":""},"role":"signer"})");
  EXPECT_EQ(json::to_text(json::to_value(full)),
            R"({"amends":{"reason":"","said":"E0"},"mode":"visible_qr","qr":{"kind":"twin",)"
            R"("placement":{"page_index":2,"size":9.999999680285692e37,"x":0.10000000149011612,)"
            R"("y":1.0}},"role":"signer"})");

  struct Row {
    float f;
    const char* text;
    const char* value;
  };
  const Row rows[] = {
      {std::numeric_limits<float>::quiet_NaN(), "null", "null"},
      {std::numeric_limits<float>::infinity(), "null", "null"},
      {-std::numeric_limits<float>::infinity(), "null", "null"},
      {1.0f, "1.0", "1.0"},
      {0.1f, "0.1", "0.10000000149011612"},
      {-2.5f, "-2.5", "-2.5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    QrPlacement p{0, row.f, 0, 0};
    EXPECT_EQ(json::write_text(p),
              std::string(R"({"page_index":0,"x":)") + row.text + R"(,"y":0.0,"size":0.0})");
    EXPECT_EQ(json::to_text(json::to_value(p)),
              std::string(R"({"page_index":0,"size":0.0,"x":)") + row.value + R"(,"y":0.0})");
  }
  // Read back from either form, the 32-bit value is the same.
  auto from_value = json::read_value<QrPlacement>(json::to_value(QrPlacement{0, 0.1f, 0, 0}));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->x, 0.1f);
  auto huge = json::read_text<QrPlacement>(R"({"page_index":0,"x":1e39,"y":0,"size":0})");
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(huge->x));
  EXPECT_EQ(json::to_text(json::to_value(*huge)),
            R"({"page_index":0,"size":0.0,"x":null,"y":0.0})");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
