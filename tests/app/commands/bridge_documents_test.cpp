// Document signing, verification, seals and signed files through the real
// dispatcher against the fake service, on both roads, with the openable
// paths the page may open afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/credentials.hpp"
#include "app/commands/documents.hpp"
#include "app/commands/governance.hpp"
#include "app/shell/openable_paths.hpp"
#include "base/base64.hpp"
#include "base/fs.hpp"
#include "bridge_fixture.hpp"
#include "media/gray_image.hpp"
#include "media/qr.hpp"
#include "tests/app/shell/temp_dir.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using test::arg_error;
using test::BridgeCase;
using test::failed;
using test::missing_arg;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

test::Outcome empty_answer_fails(const std::string& expected) {
  const std::string reason = "invalid type: null, expected " + expected;
  return failed("incompatible_response", "decode WS response payload: " + reason,
                "decode empty daemon payload: " + reason);
}

const std::string kNotFound = R"({"code":"not_found","error":"no such document"})";
const test::Outcome kNotFoundFailure = failed("not_found", "no such document");

const std::string kSignature =
    R"({"acdc":"A","sig":"S","mode":"detached","signer_aid":"EA","said":"ES"})";
const std::string kVerification =
    R"({"extra":1,"status":"unsigned","signatures":[],"detail":"no signature"})";
const std::string kVerificationPage =
    R"({"status":"unsigned","signatures":[],"detail":"no signature"})";
const std::string kKnown =
    R"({"said":"ES","signer_aid":"EA","doc_said":"ED","filename":"a.pdf","signed_at":"t",)"
    R"("own":true,"path":null,"zz":1})";
const std::string kKnownPage =
    R"({"said":"ES","signer_aid":"EA","doc_said":"ED","filename":"a.pdf","signed_at":"t",)"
    R"("amends":null,"own":true,"path":null})";
const std::string kSummary = R"({"hash":"H","signer":"EA","signed_at":"t","file_name":"a.pdf"})";

const std::string kSignOptions = R"({"mode":"visible_qr","qr":{"kind":"twin"},"role":"witness"})";
const std::string kSignBody =
    R"({"input_path":"/in.pdf","options":{"amends":null,"mode":"visible_qr","qr":{"kind":"twin","placement":null},"role":"witness"},"output_path":null,"signer_aid":"EA"})";
const std::string kSignText =
    R"({"signer_aid":"EA","input_path":"/in.pdf","output_path":null,"options":{"mode":"visible_qr","qr":{"kind":"twin","placement":null},"amends":null,"role":"witness"}})";
std::string signed_answer(const std::string& output_path) {
  return R"({"output_path":")" + output_path + R"(","signature":)" + kSignature + R"(,"x":1})";
}
std::string signed_page(const std::string& output_path) {
  return R"({"output_path":")" + output_path + R"(","sidecar_path":null,"signature":)" +
         kSignature + R"(,"original_signature":null,"qr_text":null})";
}

std::string verdict(const std::string& twin_path) {
  return R"({"status":"verified","kind":"twin","signer_aid":"EA","said":"ES","twin_path":)" +
         twin_path + R"(,"detail":"ok","extra":true})";
}
std::string verdict_page(const std::string& twin_path) {
  return R"({"status":"verified","kind":"twin","signer_aid":"EA","said":"ES","doc_said":null,)"
         R"("title":null,"signed_at":null,"twin":null,"twin_path":)" +
         twin_path + R"(,"detail":"ok"})";
}
std::string seal_sent(const std::string& text) {
  return R"({"text":")" + text + R"("})";
}

const std::vector<BridgeCase> kDocumentCases = {
    // Verification: the signature null when not given, its two optional
    // members filled in; a signature that does not read sends nothing.
    {"verify_document",
     R"({"path":"/d/a b.pdf"})",
     sent("POST", "/documents/verify", R"({"path":"/d/a b.pdf","signature":null})"),
     {200, kVerification},
     page(kVerificationPage)},
    {"verify_document",
     R"({"path":"p","signature":{"mode":"embedded","sig":"S","acdc":"A","x":1}})",
     sent(
         "POST", "/documents/verify",
         R"({"path":"p","signature":{"acdc":"A","mode":"embedded","said":"","sig":"S","signer_aid":""}})"),
     {404, kNotFound},
     kNotFoundFailure},
    {"verify_document",
     R"({"path":"p","signature":null})",
     sent("POST", "/documents/verify", R"({"path":"p","signature":null})"),
     {200, ""},
     empty_answer_fails("struct DocumentVerification")},
    {"verify_document",
     R"({"path":"p","signature":{"sig":"S","mode":"detached"}})",
     nothing_sent(),
     {},
     rejected(arg_error("verify_document", "signature", "missing field `acdc`"))},
    {"verify_document",
     R"({"path":"p","signature":"S"})",
     nothing_sent(),
     {},
     rejected(arg_error("verify_document", "signature",
                        "invalid type: string \"S\", expected struct DocumentSignature"))},
    {"verify_document", "{}", nothing_sent(), {}, rejected(missing_arg("verify_document", "path"))},
    // Signature and signed-file lists, rewritten by their records.
    {"list_document_signatures",
     "{}",
     sent("GET", "/documents/signatures"),
     {200, "[]"},
     page("[]")},
    {"list_document_signatures",
     "{}",
     sent("GET", "/documents/signatures"),
     {200, "[" + kKnown + "]"},
     page("[" + kKnownPage + "]")},
    {"list_document_signatures",
     "{}",
     sent("GET", "/documents/signatures"),
     {200, R"([{"said":"ES","signer_aid":"EA","doc_said":"ED","filename":"a","signed_at":"t"}])"},
     failed("incompatible_response", "decode WS response payload: missing field `own`",
            "decode daemon payload: missing field `own` at line 1 column 79")},
    {"list_signed_files",
     "{}",
     sent("GET", "/signed-files"),
     {200, R"({"total":1,"files":[)" + kSummary.substr(0, kSummary.size() - 1) + R"(,"x":2}]})"},
     page("[" + kSummary + "]")},
    {"list_signed_files", "{}", sent("GET", "/signed-files"), {200, R"({"files":[]})"}, page("[]")},
    {"list_signed_files",
     "{}",
     sent("GET", "/signed-files"),
     {200, R"({"total":0})"},
     failed("incompatible_response", "decode WS response payload: missing field `files`",
            "decode daemon payload: missing field `files` at line 1 column 11")},
    {"list_signed_files",
     "{}",
     sent("GET", "/signed-files"),
     {200, ""},
     empty_answer_fails("struct SignedFilesResponse")},
    // Removal: null whatever the body; an empty hash is refused here rather
    // than sent as a DELETE of the whole collection.
    {"remove_signed_file",
     R"({"hash":"abc123"})",
     sent("DELETE", "/signed-files/abc123"),
     {204, ""},
     page("null")},
    {"remove_signed_file",
     R"({"hash":"a/b"})",
     sent("DELETE", "/signed-files/a%2Fb"),
     {200, R"({"removed":true})"},
     page("null")},
    {"remove_signed_file",
     R"({"hash":"abc"})",
     sent("DELETE", "/signed-files/abc"),
     {404, kNotFound},
     kNotFoundFailure},
    {"remove_signed_file",
     R"({"hash":""})",
     nothing_sent(),
     {},
     failed("validation_failed",
            "invalid path segment \"\": a value placed in a service path may not be empty, \".\" "
            "or \"..\"")},
    {"remove_signed_file",
     R"({"hash":7})",
     nothing_sent(),
     {},
     rejected(
         arg_error("remove_signed_file", "hash", "invalid type: integer `7`, expected a string"))},
    // Signing: the request as an object or as its four members.
    {"sign_document",
     R"({"request":{"signer_aid":"EA","input_path":"/in.pdf","options":)" + kSignOptions +
         R"(,"extra":1}})",
     sent("POST", "/documents/sign", kSignBody, kSignText),
     {200, signed_answer("")},
     page(signed_page(""))},
    {"sign_document",
     R"({"request":["EA","/in.pdf",null,)" + kSignOptions + "]}",
     sent("POST", "/documents/sign", kSignBody, kSignText),
     {400, R"({"code":"validation_failed","error":"unknown signer"})"},
     failed("validation_failed", "unknown signer")},
    {"sign_document",
     R"({"request":["EA","/in.pdf",null]})",
     nothing_sent(),
     {},
     rejected(arg_error("sign_document", "request",
                        "invalid length 3, expected struct SignDocumentRequest with 4 elements"))},
    {"sign_document",
     R"({"request":{"signer_aid":"EA","input_path":"/in.pdf","output_path":"/out.pdf"}})",
     nothing_sent(),
     {},
     rejected(arg_error("sign_document", "request", "missing field `options`"))},
    {"sign_document",
     R"({"request":{"input_path":"/in.pdf","options":{"mode":"detached"}}})",
     nothing_sent(),
     {},
     rejected(arg_error("sign_document", "request", "missing field `signer_aid`"))},
    {"sign_document",
     R"({"request":{"signer_aid":"EA","input_path":"/in.pdf","options":{"qr":null}}})",
     nothing_sent(),
     {},
     rejected(arg_error("sign_document", "request", "missing field `mode`"))},
    {"sign_document",
     R"({"request":null})",
     nothing_sent(),
     {},
     rejected(arg_error("sign_document", "request",
                        "invalid type: null, expected struct SignDocumentRequest"))},
    // A seal's text goes as given, prefix or not; the images are not read.
    {"scan_document_seal",
     R"({"text":"","path":"/no/such.png","dataB64":"%%%"})",
     sent("POST", "/documents/verify-qr", seal_sent("")),
     {200, verdict("null")},
     page(verdict_page("null"))},
    {"scan_document_seal",
     R"({"text":"TAVRIN:SEAL:x"})",
     sent("POST", "/documents/verify-qr", seal_sent("TAVRIN:SEAL:x")),
     {404, kNotFound},
     kNotFoundFailure},
    {"scan_document_seal",
     R"({"text":"tavrin:seal:x"})",
     sent("POST", "/documents/verify-qr", seal_sent("tavrin:seal:x")),
     {200, ""},
     empty_answer_fails("struct QrVerification")},
    {"scan_document_seal",
     R"({"text":5})",
     nothing_sent(),
     {},
     rejected(
         arg_error("scan_document_seal", "text", "invalid type: integer `5`, expected a string"))},
};

const fs::path kData = fs::absolute("tests/app/commands/data");

media::GrayImage gray(const fs::path& png) {
  const std::string bytes = read_file(png).value_or("");
  return media::decode_gray_image(
             {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})
      .value_or(media::GrayImage{});
}

// The codes side by side on white, as a JPEG file.
fs::path side_by_side(const fs::path& dir, const std::string& name,
                      const std::vector<std::string>& pngs) {
  std::vector<media::GrayImage> images;
  std::uint32_t width = 0, height = 0;
  for (const std::string& png : pngs) {
    images.push_back(gray(kData / png));
    width += images.back().width;
    height = std::max(height, images.back().height);
  }
  media::GrayImage out{std::vector<std::uint8_t>(std::size_t{width} * height, 255), width, height};
  std::uint32_t left = 0;
  for (const media::GrayImage& image : images) {
    for (std::uint32_t y = 0; y < image.height; ++y)
      std::copy_n(&image.pixels[y * image.width], image.width, &out.pixels[y * width + left]);
    left += image.width;
  }
  const fs::path path = dir / name;
  EXPECT_TRUE(write_file_atomically(path, media::encode_gray_jpeg(out, 90).value_or("")));
  return path;
}

class DocumentBridgeTest : public test::BridgeAreaTest {
 protected:
  DocumentBridgeTest() {
    register_document_commands(registry_);
    states_.manage(openable_);
  }

  std::shared_ptr<shell::OpenablePaths> openable_ = std::make_shared<shell::OpenablePaths>();
  shell::test::TempDir dir_;
};

TEST_P(DocumentBridgeTest, RowsAndFunctionsSendAndAnswerAsTheTableSays) {
  run_cases(kDocumentCases);
}

TEST_P(DocumentBridgeTest, OnlyASuccessfulAnswerMakesItsPathOpenable) {
  const std::string out = (dir_.path / "signed.pdf").string();
  const std::string twin = (dir_.path / "twin.pdf").string();
  const std::string refused = (dir_.path / "refused.pdf").string();
  const std::string request =
      R"({"request":{"signer_aid":"EA","input_path":"/in.pdf","output_path":")" + refused +
      R"(","options":{"mode":"detached"}}})";
  run_cases({
      {"sign_document",
       request,
       sent(
           "POST", "/documents/sign",
           R"({"input_path":"/in.pdf","options":{"amends":null,"mode":"detached","qr":null},"output_path":")" +
               refused + R"(","signer_aid":"EA"})",
           R"({"signer_aid":"EA","input_path":"/in.pdf","output_path":")" + refused +
               R"(","options":{"mode":"detached","qr":null,"amends":null}})"),
       {500, R"({"error":"signing failed"})"},
       failed("internal_error", "signing failed")},
      {"scan_document_seal",
       R"({"text":"tavrin:seal:x"})",
       sent("POST", "/documents/verify-qr", seal_sent("tavrin:seal:x")),
       {400, R"({"error":"bad seal"})"},
       failed("internal_error", "bad seal")},
  });
  EXPECT_FALSE(openable_->contains(refused));
  // The answer's path is the one registered, not the request's.
  run_cases({
      {"sign_document",
       request,
       sent(
           "POST", "/documents/sign",
           R"({"input_path":"/in.pdf","options":{"amends":null,"mode":"detached","qr":null},"output_path":")" +
               refused + R"(","signer_aid":"EA"})",
           R"({"signer_aid":"EA","input_path":"/in.pdf","output_path":")" + refused +
               R"(","options":{"mode":"detached","qr":null,"amends":null}})"),
       {200, signed_answer(out)},
       page(signed_page(out))},
      {"scan_document_seal",
       R"({"text":"tavrin:seal:x"})",
       sent("POST", "/documents/verify-qr", seal_sent("tavrin:seal:x")),
       {200, verdict("\"" + twin + "\"")},
       page(verdict_page("\"" + twin + "\""))},
  });
  EXPECT_TRUE(openable_->contains(out));
  EXPECT_TRUE(openable_->contains(twin));
  EXPECT_FALSE(openable_->contains(refused));
  EXPECT_FALSE(openable_->contains("/in.pdf"));
}

TEST_P(DocumentBridgeTest, ASealIsTheFirstQrTextWithTheExactPrefix) {
  const std::string link_then_seal = side_by_side(dir_.path, "a.jpg", {"link.png", "seal.png"});
  const std::string two_seals = side_by_side(dir_.path, "b.jpg", {"seal_second.png", "seal.png"});
  // The first seal in the decoder's own order wins.
  const std::vector<std::string> order =
      media::decode_qr_image_file(two_seals).value_or(std::vector<std::string>{});
  ASSERT_EQ(order.size(), 2u);
  const std::string seal_png = read_file(kData / "seal.png").value_or("");
  const std::string data_url = "data:image/png;base64," + base64_encode(seal_png);
  const std::string fifo = (dir_.path / "camera.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string seal = (kData / "seal.png").string();
  const std::string link = (kData / "link.png").string();
  auto by_path = [](const std::string& path) { return R"({"path":")" + path + R"("})"; };
  const test::Outcome no_seal = failed("internal_error", "no Tavrin seal found in the image");
  const test::Outcome no_input =
      failed("internal_error", "scan_document_seal: provide an image or the seal text");
  auto scanned = [](const std::string& text) {
    return sent("POST", "/documents/verify-qr", seal_sent(text));
  };
  const tavrin::test::FakeRoute ok{200, verdict("null")};
  const test::Outcome ok_page = page(verdict_page("null"));
  run_cases({
      {"scan_document_seal", by_path(seal), scanned("tavrin:seal:EDoc1"), ok, ok_page},
      {"scan_document_seal", by_path(link_then_seal), scanned("tavrin:seal:EDoc1"), ok, ok_page},
      {"scan_document_seal", by_path(two_seals), scanned(order.front()), ok, ok_page},
      {"scan_document_seal", by_path((kData / "seal_prefix.png").string()), scanned("tavrin:seal:"),
       ok, ok_page},
      {"scan_document_seal",
       by_path((kData / "seal_upper.png").string()),
       nothing_sent(),
       {},
       no_seal},
      {"scan_document_seal", by_path((kData / "icon.png").string()), nothing_sent(), {}, no_seal},
      {"scan_document_seal", R"({"dataB64":")" + data_url + R"("})", scanned("tavrin:seal:EDoc1"),
       ok, ok_page},
      // The path wins over the image data.
      {"scan_document_seal",
       R"({"path":")" + link + R"(","dataB64":")" + data_url + R"("})",
       nothing_sent(),
       {},
       no_seal},
      {"scan_document_seal", "{}", nothing_sent(), {}, no_input},
      {"scan_document_seal",
       R"({"path":null,"dataB64":null,"text":null})",
       nothing_sent(),
       {},
       no_input},
      // A FIFO is refused at once rather than holding a pool thread.
      {"scan_document_seal",
       by_path(fifo),
       nothing_sent(),
       {},
       failed("internal_error", "open " + fifo + ": not a regular file")},
      {"scan_document_seal",
       by_path(""),
       nothing_sent(),
       {},
       failed("internal_error",
              "open : the image format could not be determined from the file name")},
      {"scan_document_seal",
       R"({"dataB64":"%%%"})",
       nothing_sent(),
       {},
       failed("internal_error", "bad base64 image: Invalid symbol 37, offset 0.")},
  });
}

INSTANTIATE_TEST_SUITE_P(Roads, DocumentBridgeTest,
                         ::testing::Values(test::Road::Ws, test::Road::Http), test::road_name);

TEST(SealText, FirstTextWithTheExactPrefix) {
  const struct {
    std::vector<std::string> texts;
    std::optional<std::string> seal;
  } cases[] = {
      {{}, std::nullopt},
      {{"https://x", "tavrin:seal:a", "tavrin:seal:b"}, "tavrin:seal:a"},
      {{"TAVRIN:SEAL:a", "tavrin:seal"}, std::nullopt},
      {{"tavrin:seal:"}, "tavrin:seal:"},
      {{" tavrin:seal:a"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_seal_text(c.texts), c.seal);
}

// The governance area is served by the governance, credential and document
// files together; the document file serves 6 of its commands.
TEST(DocumentCommandsTest, EveryCommandOfTheAreaIsServed) {
  CommandRegistry registry;
  register_governance_commands(registry);
  register_credential_commands(registry);
  register_document_commands(registry);
  const std::size_t area = test::expect_area_served(registry, CommandArea::Governance);
  EXPECT_EQ(area, 42u);
  EXPECT_EQ(registry.handler_count(), area);
  CommandRegistry own;
  register_document_commands(own);
  EXPECT_EQ(own.handler_count(), 6u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
