#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/credentials.hpp"
#include "app/commands/documents.hpp"
#include "app/commands/governance.hpp"
#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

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

std::string with_unknown(const std::string& record) {
  return R"({"zz_unknown":{"b":1},)" + record.substr(1);
}

const std::string kNotFound = R"({"code":"not_found","error":"no such credential"})";
const test::Outcome kNotFoundFailure = failed("not_found", "no such credential");

const std::string kIssued =
    R"({"id":"i1","template_id":"g1","issuer_aid":"EI","recipient_name":"Ann",)"
    R"("recipient_aid":"EA","acdc":"{}","said":"ES","issuer_cesr":"c","registry_id":"r",)"
    R"("schema_said":"EK","subject_aid":"EA","issued_at":"t0",)"
    R"("tel_status":"issued","offer_id":"o1","delivery_status":"sent"})";
const std::string kIssuedPage =
    R"({"id":"i1","template_id":"g1","issuer_aid":"EI","recipient_name":"Ann",)"
    R"("recipient_aid":"EA","acdc":"{}","said":"ES","issuer_cesr":"c","registry_id":"r",)"
    R"("presentation":"","schema_said":"EK","subject_aid":"EA","issued_at":"t0",)"
    R"("expires_at":null,"tel_status":"issued","offer_id":"o1","delivery_status":"sent"})";

const std::vector<BridgeCase> kIssuedCases = {
    {"list_issued_credentials",
     R"({"templateId":"t/1"})",
     sent("GET", "/governance/t%2F1/issued"),
     {200, "[]"},
     page("[]")},
    {"list_issued_credentials",
     R"({"templateId":"g1"})",
     sent("GET", "/governance/g1/issued"),
     {200, "[" + with_unknown(kIssued) + "]"},
     page("[" + kIssuedPage + "]")},
    {"list_issued_credentials",
     R"({"templateId":"g1"})",
     sent("GET", "/governance/g1/issued"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"list_issued_credentials",
     R"({"governanceId":"g1"})",
     nothing_sent(),
     {},
     rejected(missing_arg("list_issued_credentials", "templateId"))},
    {"revoke_issued_credential",
     R"({"governanceId":"g1","said":"E-_.~"})",
     sent("POST", "/governance/g1/issued/E-_.~/revoke"),
     {200, with_unknown(kIssued)},
     page(kIssuedPage)},
    {"revoke_issued_credential",
     R"({"governanceId":"g1"})",
     nothing_sent(),
     {},
     rejected(missing_arg("revoke_issued_credential", "said"))},
    {"refresh_issued_credential_status",
     R"({"governanceId":"g 1","said":"ES"})",
     sent("POST", "/governance/g%201/issued/ES/status"),
     {200, kIssued},
     page(kIssuedPage)},
    {"refresh_issued_credential_status",
     R"({"governanceId":"g1","said":"ES"})",
     sent("POST", "/governance/g1/issued/ES/status"),
     {200, ""},
     empty_answer_fails("struct IssuedCredential")},
    {"resend_issued_credential",
     R"({"governanceId":"g1","said":"ES"})",
     sent("POST", "/governance/g1/issued/ES/resend"),
     {404, kNotFound},
     kNotFoundFailure},
};
BRIDGE_AREA_TEST(IssuedCredentials, register_credential_commands, kIssuedCases);

const std::string kHeld =
    R"({"id":"h1","said":"ES","acdc":"{}","issuer_cesr":"c","issuer_aid":"EI",)"
    R"("issuer_name":"Issuer","registry_id":"r","presentation":"p","schema_said":"EK",)"
    R"("schema_bundle":{"b":1,"a":[]},"subject_aid":"EA","title":"Member","issued_at":"t0",)"
    R"("received_at":"t1","offer_id":"o1","channel_said":"EC","status":"held",)"
    R"("tel_status":"issued"})";
const std::string kHeldPage =
    R"({"id":"h1","said":"ES","acdc":"{}","issuer_cesr":"c","issuer_aid":"EI",)"
    R"("issuer_name":"Issuer","registry_id":"r","presentation":"p","schema_said":"EK",)"
    R"("schema_bundle":{"a":[],"b":1},"subject_aid":"EA","title":"Member","issued_at":"t0",)"
    R"("expires_at":null,"received_at":"t1","offer_id":"o1","channel_said":"EC","status":"held",)"
    R"("tel_status":"issued","tel_checked_at":null,"reason":null})";
// Every bundle key goes, absent values null; the sorted keys are also the
// bundle's own order.
const std::string kBareBundle =
    R"({"acdc":"A","issuer_cesr":null,"presentation":null,"schema_bundle":null})";
const std::string kVerification =
    R"({"ok":false,"checks":[{"id":"sig","state":"fail","detail":"bad","x":1}],)"
    R"("said":"ES","attributes":[{"name":"ssn","value":{"z":1,"a":2},"sensitive":true},)"
    R"({"name":"n","label":"Name","value":"Ann"}]})";
const std::string kVerificationPage =
    R"({"ok":false,"checks":[{"id":"sig","state":"fail","detail":"bad"}],"said":"ES",)"
    R"("issuer_aid":null,"schema_said":null,"issued_at":null,"expires_at":null,)"
    R"("attributes":[{"name":"ssn","label":null,"value":{"a":2,"z":1},"sensitive":true},)"
    R"({"name":"n","label":"Name","value":"Ann","sensitive":false}]})";
const std::string kVerificationEmpty = R"({"ok":true,"checks":[],"attributes":[]})";
const std::string kVerificationEmptyPage =
    R"({"ok":true,"checks":[],"said":null,"issuer_aid":null,"schema_said":null,)"
    R"("issued_at":null,"expires_at":null,"attributes":[]})";
const std::string kReceipt =
    R"({"presented_at":"t","extra":1,"channel_said":"EC","presentation_id":"p1"})";
const std::string kReceiptPage =
    R"({"presentation_id":"p1","channel_said":"EC","presented_at":"t"})";

const std::vector<BridgeCase> kWalletCases = {
    {"verify_credential",
     R"({"acdc":"A"})",
     sent("POST", "/credentials/verify", kBareBundle),
     {200, kVerification},
     page(kVerificationPage)},
    {"verify_credential",
     R"({"acdc":"A","issuerCesr":null,"schemaBundle":null,"presentation":null})",
     sent("POST", "/credentials/verify", kBareBundle),
     {200, kVerificationEmpty},
     page(kVerificationEmptyPage)},
    // The schema bundle goes untouched, whatever its kind.
    {"verify_credential",
     R"({"acdc":"A","issuerCesr":"c","schemaBundle":{"z":[1],"a":null},"presentation":"p"})",
     sent(
         "POST", "/credentials/verify",
         R"({"acdc":"A","issuer_cesr":"c","presentation":"p","schema_bundle":{"a":null,"z":[1]}})"),
     {200, ""},
     empty_answer_fails("struct CredentialVerification")},
    {"verify_credential",
     R"({"acdc":"A","schemaBundle":[1,"x"]})",
     sent("POST", "/credentials/verify",
          R"({"acdc":"A","issuer_cesr":null,"presentation":null,"schema_bundle":[1,"x"]})"),
     {200, kVerificationEmpty},
     page(kVerificationEmptyPage)},
    {"verify_credential",
     R"({"acdc":"A","schemaBundle":"s"})",
     sent("POST", "/credentials/verify",
          R"({"acdc":"A","issuer_cesr":null,"presentation":null,"schema_bundle":"s"})"),
     {200, kVerificationEmpty},
     page(kVerificationEmptyPage)},
    {"verify_credential",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("verify_credential", "acdc"))},
    {"verify_credential",
     R"({"acdc":"A","presentation":5})",
     nothing_sent(),
     {},
     rejected(arg_error("verify_credential", "presentation",
                        "invalid type: integer `5`, expected a string"))},
    {"list_held_credentials", "{}", sent("GET", "/wallet/credentials"), {200, "[]"}, page("[]")},
    {"list_held_credentials",
     "{}",
     sent("GET", "/wallet/credentials"),
     {200, "[" + with_unknown(kHeld) + "]"},
     page("[" + kHeldPage + "]")},
    {"list_held_credentials",
     "{}",
     sent("GET", "/wallet/credentials"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"import_held_credential",
     R"({"acdc":"A"})",
     sent("POST", "/wallet/credentials", kBareBundle),
     {201, kHeld},
     page(kHeldPage)},
    {"import_held_credential",
     R"({"acdc":"A","issuerCesr":"c"})",
     sent("POST", "/wallet/credentials",
          R"({"acdc":"A","issuer_cesr":"c","presentation":null,"schema_bundle":null})"),
     {422, R"({"code":"validation_failed","error":"bad credential"})"},
     failed("validation_failed", "bad credential")},
    {"accept_credential_offer",
     R"({"id":"o/1"})",
     sent("POST", "/wallet/credentials/o%2F1/accept"),
     {200, with_unknown(kHeld)},
     page(kHeldPage)},
    {"accept_credential_offer",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("accept_credential_offer", "id"))},
    {"decline_credential_offer",
     R"({"id":"o1"})",
     sent("POST", "/wallet/credentials/o1/decline"),
     {404, kNotFound},
     kNotFoundFailure},
    {"refresh_held_credential",
     R"({"id":"abc"})",
     sent("POST", "/wallet/credentials/abc/refresh"),
     {200, kHeld},
     page(kHeldPage)},
    {"refresh_held_credential",
     R"({"id":"abc"})",
     sent("POST", "/wallet/credentials/abc/refresh"),
     {200, R"({"id":"h1"})"},
     failed("incompatible_response", "decode WS response payload: missing field `said`",
            "decode daemon payload: missing field `said` at line 1 column 11")},
    {"delete_held_credential",
     R"({"id":"a b/c"})",
     sent("DELETE", "/wallet/credentials/a%20b%2Fc"),
     {200, kHeld},
     page("null")},
    {"delete_held_credential",
     R"({"id":"abc"})",
     sent("DELETE", "/wallet/credentials/abc"),
     {404, kNotFound},
     kNotFoundFailure},
    // Presenting: every key sent, absent values null; the HTTP text keeps
    // the request's member order.
    {"present_credential_to_contact",
     R"({"contactAid":"EB","acdc":"A","disclosed":[]})",
     sent(
         "POST", "/wallet/present",
         R"({"acdc":"A","contact_aid":"EB","disclosed":[],"issuer_cesr":null,"note":null,"presentation":null,"schema_bundle":null})",
         R"({"contact_aid":"EB","acdc":"A","issuer_cesr":null,"presentation":null,"schema_bundle":null,"disclosed":[],"note":null})"),
     {200, kReceipt},
     page(kReceiptPage)},
    {"present_credential_to_contact",
     R"({"contactAid":"EB","acdc":"A","issuerCesr":"c","schemaBundle":{"b":1,"a":0},"presentation":"p","disclosed":["n","n",""],"note":""})",
     sent(
         "POST", "/wallet/present",
         R"({"acdc":"A","contact_aid":"EB","disclosed":["n","n",""],"issuer_cesr":"c","note":"","presentation":"p","schema_bundle":{"a":0,"b":1}})",
         R"({"contact_aid":"EB","acdc":"A","issuer_cesr":"c","presentation":"p","schema_bundle":{"a":0,"b":1},"disclosed":["n","n",""],"note":""})"),
     {200, ""},
     empty_answer_fails("struct CredentialPresentationReceipt")},
    {"present_credential_to_contact",
     R"({"contactAid":"EB","acdc":"A"})",
     nothing_sent(),
     {},
     rejected(missing_arg("present_credential_to_contact", "disclosed"))},
    {"present_credential_to_contact",
     R"({"contactAid":"EB","acdc":"A","disclosed":null})",
     nothing_sent(),
     {},
     rejected(arg_error("present_credential_to_contact", "disclosed",
                        "invalid type: null, expected a sequence"))},
    {"present_credential_to_contact",
     R"({"contactAid":"EB","acdc":"A","disclosed":["n",1]})",
     nothing_sent(),
     {},
     rejected(arg_error("present_credential_to_contact", "disclosed",
                        "invalid type: integer `1`, expected a string"))},
};
BRIDGE_AREA_TEST(Wallet, register_credential_commands, kWalletCases);

// The governance area is served by the governance, credential and document
// files together; the credential file serves 12 of its commands.
TEST(CredentialCommandsTest, EveryCommandOfTheAreaIsServed) {
  CommandRegistry registry;
  register_governance_commands(registry);
  register_credential_commands(registry);
  register_document_commands(registry);
  const std::size_t area = test::expect_area_served(registry, CommandArea::Governance);
  EXPECT_EQ(area, 42u);
  EXPECT_EQ(registry.handler_count(), area);
  CommandRegistry own;
  register_credential_commands(own);
  EXPECT_EQ(own.handler_count(), 12u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
