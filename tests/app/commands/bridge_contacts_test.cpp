// The contact commands through the real dispatcher against the fake service,
// over the WebSocket and over HTTP: the address book, key state and trust,
// profiles, introductions, sign-in connections, and the bodies built from
// named arguments with their own rules for what the page left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/command_table.hpp"
#include "app/commands/contacts.hpp"
#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::arg_error;
using test::bad_segment;
using test::bad_segment_text;
using test::BridgeCase;
using test::empty_answer_fails;
using test::failed;
using test::missing_arg;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

// Answers come with their keys out of order; the page gets records in member
// order and untyped values in key order.
constexpr const char* kContact =
    R"({"status":"active","name":"Ann","id":"c1","created_at":"t","claims":[]})";
constexpr const char* kContactPage =
    R"({"id":"c1","name":"Ann","aid":null,"status":"active","claims":[],"created_at":"t",)"
    R"("first_name":null,"last_name":null,"nickname":null,"emails":[],"phones":[],)"
    R"("organization":null,"notes":null,"tags":[],"source":null,"updated_at":null,)"
    R"("sync_my_updates":false})";
constexpr const char* kProfile =
    R"({"version":2,"updated_at":"t","oca_data":{"b":1,"a":null},"oca_bundle_said":"EB",)"
    R"("oca_bundle":null,"display_name":"Me","aid":"A"})";
constexpr const char* kProfilePage =
    R"({"aid":"A","display_name":"Me","oca_bundle_said":"EB","oca_bundle":null,)"
    R"("oca_data":{"a":null,"b":1},"version":2,"updated_at":"t"})";
constexpr const char* kValue = R"({"z":1,"a":{"d":2,"c":1}})";
constexpr const char* kValuePage = R"({"a":{"c":1,"d":2},"z":1})";
constexpr const char* kStoreFailed = R"({"code":"storage_failed","error":"store failed"})";

// Contact parts given in full, in their member order (a phone's keys sort
// differently).
const std::string kEmail = R"({"address":"e@x","label":"work","primary":true})";
const std::string kPhone = R"({"number":"1","label":"cell","primary":false})";
const std::string kPhoneSorted = R"({"label":"cell","number":"1","primary":false})";
const std::string kLink = R"({"label":"l","url":"u"})";

std::string list_of(const char* record) {
  return std::string("[") + record + "]";
}

const std::vector<BridgeCase> kAddressBookCases = {
    {"list_contacts",
     "{}",
     sent("GET", "/contacts"),
     {200, list_of(kContact)},
     page(list_of(kContactPage))},
    {"list_contacts", R"({"ownerAid":null})", sent("GET", "/contacts"), {200, "[]"}, page("[]")},
    // A given owner selects the query, even an empty one.
    {"list_contacts",
     R"({"ownerAid":""})",
     sent("GET", "/contacts?owner_aid="),
     {200, "[]"},
     page("[]")},
    {"list_contacts",
     R"({"ownerAid":"a b/é"})",
     sent("GET", "/contacts?owner_aid=a%20b%2F%C3%A9"),
     {200, "[]"},
     page("[]")},
    {"list_contacts",
     R"({"ownerAid":1})",
     nothing_sent(),
     {},
     rejected(
         arg_error("list_contacts", "ownerAid", "invalid type: integer `1`, expected a string"))},
    {"list_contacts", "{}", sent("GET", "/contacts"), {200, ""}, empty_answer_fails("a sequence")},
    {"get_contact",
     R"({"id":"a/b"})",
     sent("GET", "/contacts/a%2Fb"),
     {200, kContact},
     page(kContactPage)},
    {"get_contact", R"({"id":""})", nothing_sent(), {}, bad_segment("")},
    {"get_contact", R"({"id":".."})", nothing_sent(), {}, bad_segment("..")},
    {"get_contact", "{}", nothing_sent(), {}, rejected(missing_arg("get_contact", "id"))},
    {"get_contact",
     R"({"id":"c1"})",
     sent("GET", "/contacts/c1"),
     {200, ""},
     empty_answer_fails("struct Contact")},
    {"get_contact",
     R"({"id":"c1"})",
     sent("GET", "/contacts/c1"),
     {404, R"({"code":"not_found","error":"no such contact"})"},
     failed("not_found", "no such contact")},
    // Deletions drop whatever the service answers.
    {"delete_contact", R"({"id":"c1"})", sent("DELETE", "/contacts/c1"), {204, ""}, page("null")},
    {"delete_contact",
     R"({"id":"c1","identifierAlias":""})",
     sent("DELETE", "/contacts/c1?identifier_alias="),
     {200, kValue},
     page("null")},
    {"delete_contact",
     R"({"id":"c1","identifierAlias":"my alias é-._~"})",
     sent("DELETE", "/contacts/c1?identifier_alias=my%20alias%20%C3%A9-._~"),
     {200, ""},
     page("null")},
    {"delete_contact",
     R"({"id":"c1"})",
     sent("DELETE", "/contacts/c1"),
     {500, kStoreFailed},
     failed("storage_failed", "store failed")},
    {"delete_contact_claim",
     R"({"contactId":"c 1","claimId":"k/1"})",
     sent("DELETE", "/contacts/c%201/claims/k%2F1"),
     {200, ""},
     page("null")},
    {"delete_contact_claim",
     R"({"contactId":"c"})",
     nothing_sent(),
     {},
     rejected(missing_arg("delete_contact_claim", "claimId"))},
    {"link_contact",
     R"({"id":"c1","aid":"A"})",
     sent("POST", "/contacts/c1/link", R"({"aid":"A"})"),
     {200, kContact},
     page(kContactPage)},
    {"link_contact",
     R"({"id":"c1","aid":"","oobi":null})",
     sent("POST", "/contacts/c1/link", R"({"aid":""})"),
     {200, kContact},
     page(kContactPage)},
    {"link_contact",
     R"({"id":"c1","aid":"A","oobi":{"b":1,"a":[2]}})",
     sent("POST", "/contacts/c1/link", R"({"aid":"A","oobi":{"a":[2],"b":1}})"),
     {200, kContact},
     page(kContactPage)},
    {"link_contact",
     R"({"id":"c1","aid":"A","oobi":7})",
     sent("POST", "/contacts/c1/link", R"({"aid":"A","oobi":7})"),
     {200, ""},
     empty_answer_fails("struct Contact")},
    {"link_contact",
     R"({"id":"c1","oobi":"o"})",
     nothing_sent(),
     {},
     rejected(missing_arg("link_contact", "aid"))},
    {"unlink_contact",
     R"({"id":"c1"})",
     sent("POST", "/contacts/c1/unlink"),
     {200, kContact},
     page(kContactPage)},
};
BRIDGE_AREA_TEST(ContactAddressBook, register_contact_commands, kAddressBookCases);

constexpr const char* kEvent =
    R"({"extra":true,"sn":0,"said":"S","prior":null,"kind":"inception","aid":"A","keys":["k"],)"
    R"("witnesses":[],"witnesses_added":[],"witnesses_removed":[],"seals":[],"raw":"r"})";
constexpr const char* kEventPage =
    R"({"sn":0,"said":"S","prior":null,"kind":"inception","aid":"A","keys":["k"],"witnesses":[],)"
    R"("witnesses_added":[],"witnesses_removed":[],"seals":[],"raw":"r"})";

const std::vector<BridgeCase> kKeyStateCases = {
    {"refresh_contact_kel",
     R"({"id":"c1"})",
     sent("POST", "/contacts/c1/refresh-kel", "{}"),
     {200, kContact},
     page(kContactPage)},
    {"refresh_contact_reachability",
     R"({"id":"c 1"})",
     sent("POST", "/contacts/c%201/refresh-reachability", "{}"),
     {200, kContact},
     page(kContactPage)},
    {"recompute_contact_trust",
     R"({"id":"c1"})",
     sent("POST", "/contacts/c1/recompute-trust", "{}"),
     {200, ""},
     empty_answer_fails("struct Contact")},
    {"recompute_contact_trust", R"({"id":""})", nothing_sent(), {}, bad_segment("")},
    {"set_contact_verification",
     R"({"id":"c1"})",
     sent("POST", "/contacts/c1/verification", R"({"channel":null,"note":null})"),
     {200, kContact},
     page(kContactPage)},
    {"set_contact_verification",
     R"({"id":"c1","note":"met","channel":""})",
     sent("POST", "/contacts/c1/verification", R"({"channel":"","note":"met"})"),
     {200, kContact},
     page(kContactPage)},
    {"set_contact_verification",
     R"({"id":"c1","channel":5})",
     nothing_sent(),
     {},
     rejected(arg_error("set_contact_verification", "channel",
                        "invalid type: integer `5`, expected a string"))},
    {"contact_kel_summary",
     R"({"id":"c1"})",
     sent("GET", "/contacts/c1/kel"),
     {200, list_of(kEvent)},
     page(list_of(kEventPage))},
    {"contact_kel_summary",
     R"({"id":"c1"})",
     sent("GET", "/contacts/c1/kel"),
     {200, "[]"},
     page("[]")},
    {"contact_kel_summary",
     R"({"id":"c1"})",
     sent("GET", "/contacts/c1/kel"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"contact_kel_summary",
     R"({"id":"c1"})",
     sent("GET", "/contacts/c1/kel"),
     {200, R"([{"sn":0}])"},
     failed("incompatible_response", "decode WS response payload: missing field `said`",
            "decode daemon payload: missing field `said` at line 1 column 9")},
};
BRIDGE_AREA_TEST(ContactKeyState, register_contact_commands, kKeyStateCases);

constexpr const char* kIdentifier =
    R"({"created_at":"t","description":"","alias":"al","aid":"A","name":"n","id":"1"})";
constexpr const char* kIdentifierPage =
    R"({"id":"1","name":"n","aid":"A","alias":"al","description":"","witnesses":[],"created_at":"t"})";
constexpr const char* kSchema =
    R"({"pulled_at":"t","bundle":{"b":[],"a":1},"repository_url":"r","name":"n","said":"S","id":"1"})";
constexpr const char* kSchemaPage =
    R"({"id":"1","said":"S","name":"n","repository_url":"r","bundle":{"a":1,"b":[]},)"
    R"("show_in_accountabilities":false,"pulled_at":"t"})";

const std::vector<BridgeCase> kProfileCases = {
    {"get_identifier_profile",
     R"({"id":"me/1"})",
     sent("GET", "/identifiers/me%2F1/profile"),
     {200, kProfile},
     page(kProfilePage)},
    {"get_identifier_profile",
     R"({"id":"me"})",
     sent("GET", "/identifiers/me/profile"),
     {200, ""},
     empty_answer_fails("struct ContactProfile")},
    {"update_identifier_profile",
     R"({"id":"me","ocaData":null})",
     sent("PUT", "/identifiers/me/profile", R"({"oca_data":null})"),
     {200, kProfile},
     page(kProfilePage)},
    {"update_identifier_profile",
     R"({"id":"me","ocaData":{"z":1,"a":[{"d":1,"c":2}]}})",
     sent("PUT", "/identifiers/me/profile", R"({"oca_data":{"a":[{"c":2,"d":1}],"z":1}})"),
     {200, kProfile},
     page(kProfilePage)},
    {"update_identifier_profile",
     R"({"id":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("update_identifier_profile", "ocaData"))},
    {"change_profile_oca_bundle",
     R"({"id":"me","ocaBundleSaid":""})",
     sent("PUT", "/identifiers/me/profile/oca-bundle", R"({"oca_bundle_said":""})"),
     {200, kIdentifier},
     page(kIdentifierPage)},
    {"get_default_contact_schema",
     "{}",
     sent("GET", "/oca/default-contact-schema"),
     {200, kSchema},
     page(kSchemaPage)},
    // A contact without a profile is null, not a failure; a missing route is.
    {"get_contact_profile",
     R"({"id":"c1"})",
     sent("GET", "/contacts/c1/profile"),
     {200, kProfile},
     page(kProfilePage)},
    {"get_contact_profile",
     R"({"id":"c1"})",
     sent("GET", "/contacts/c1/profile"),
     {200, ""},
     page("null")},
    {"get_contact_profile",
     R"({"id":"c1"})",
     sent("GET", "/contacts/c1/profile"),
     {200, " \r\n\tnull \n"},
     page("null")},
    {"get_contact_profile",
     R"({"id":"c1"})",
     sent("GET", "/contacts/c1/profile"),
     {404, ""},
     failed("incompatible_response",
            "The Tavrin service answered GET /contacts/c1/profile with HTTP 404 and no "
            "explanation. It is probably older than this app and does not offer this request; "
            "restart or update tavrin-serviced.")},
    {"get_contact_profile",
     R"({"id":"c1"})",
     sent("GET", "/contacts/c1/profile"),
     {200, "{}"},
     failed("incompatible_response", "decode WS response payload: missing field `aid`",
            "decode daemon payload: missing field `aid` at line 1 column 2")},
    {"toggle_contact_sync",
     R"({"id":"c1","syncMyUpdates":false})",
     sent("PUT", "/contacts/c1/sync-toggle", R"({"sync_my_updates":false})"),
     {200, kContact},
     page(kContactPage)},
    {"toggle_contact_sync",
     R"({"id":"c1","syncMyUpdates":true})",
     sent("PUT", "/contacts/c1/sync-toggle", R"({"sync_my_updates":true})"),
     {200, ""},
     empty_answer_fails("struct Contact")},
    {"toggle_contact_sync",
     R"({"id":"c1","syncMyUpdates":"false"})",
     nothing_sent(),
     {},
     rejected(arg_error("toggle_contact_sync", "syncMyUpdates",
                        "invalid type: string \"false\", expected a boolean"))},
    {"share_profile_to_contact",
     R"({"id":"c1"})",
     sent("POST", "/contacts/c1/share-profile"),
     {200, kValue},
     page(kValuePage)},
    {"share_profile_to_contact",
     R"({"id":"c1"})",
     sent("POST", "/contacts/c1/share-profile"),
     {200, ""},
     page("null")},
    {"request_contact_profile",
     R"({"id":"c/1"})",
     sent("POST", "/contacts/c%2F1/request-profile"),
     {202, "[1]"},
     page("[1]")},
};
BRIDGE_AREA_TEST(ContactProfiles, register_contact_commands, kProfileCases);

const std::vector<BridgeCase> kIntroductionCases = {
    {"create_challenge",
     R"({"identifierAlias":"me"})",
     sent("POST", "/messaging/challenge",
          R"({"display_name":null,"identifier_alias":"me","onboarding_invite":false})"),
     {200, kValue},
     page(kValuePage)},
    {"create_challenge",
     R"({"identifierAlias":"me","displayName":"D","onboardingInvite":null})",
     sent("POST", "/messaging/challenge",
          R"({"display_name":"D","identifier_alias":"me","onboarding_invite":false})"),
     {200, ""},
     page("null")},
    {"create_challenge",
     R"({"identifierAlias":"me","displayName":null,"onboardingInvite":true})",
     sent("POST", "/messaging/challenge",
          R"({"display_name":null,"identifier_alias":"me","onboarding_invite":true})"),
     {500, kStoreFailed},
     failed("storage_failed", "store failed")},
    {"create_challenge",
     R"({"identifierAlias":"me","onboardingInvite":"yes"})",
     nothing_sent(),
     {},
     rejected(arg_error("create_challenge", "onboardingInvite",
                        "invalid type: string \"yes\", expected a boolean"))},
    {"submit_introduction",
     R"({"identifierAlias":"me","recipientUrl":"u"})",
     sent("POST", "/messaging/introduce",
          R"({"challenge_nonce":null,"display_name":null,"identifier_alias":"me",)"
          R"("recipient_url":"u","target_aid":null})"),
     {200, kValue},
     page(kValuePage)},
    {"submit_introduction",
     R"({"identifierAlias":"me","recipientUrl":"u","challengeNonce":"n","displayName":"","targetAid":"T"})",
     sent("POST", "/messaging/introduce",
          R"({"challenge_nonce":"n","display_name":"","identifier_alias":"me",)"
          R"("recipient_url":"u","target_aid":"T"})"),
     {200, kValue},
     page(kValuePage)},
    {"submit_introduction",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("submit_introduction", "identifierAlias"))},
    {"accept_introduction",
     R"({"nonce":"a/b","identifierAlias":"me"})",
     sent("POST", "/messaging/introduce/a%2Fb/accept", R"({"identifier_alias":"me"})"),
     {200, kValue},
     page(kValuePage)},
    {"accept_introduction",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("accept_introduction", "nonce"))},
    {"reject_introduction",
     R"({"nonce":"n-1._~"})",
     sent("POST", "/messaging/introduce/n-1._~/reject", "{}"),
     {200, ""},
     page("null")},
    {"list_pending_introductions",
     R"({"identifierAlias":"me"})",
     sent("POST", "/messaging/introductions/pending", R"({"identifier_alias":"me"})"),
     {400, R"({"code":"introduction_unverifiable","error":"bad","trace_id":"t-1"})"},
     failed("introduction_unverifiable", "bad")},
    // Watching leaves an absent alias out; reconciling and resolving send null.
    {"watch_introductions",
     "{}",
     sent("POST", "/messaging/introductions/watch", "{}"),
     {200, kValue},
     page(kValuePage)},
    {"watch_introductions",
     R"({"identifierAlias":null})",
     sent("POST", "/messaging/introductions/watch", "{}"),
     {200, ""},
     page("null")},
    {"watch_introductions",
     R"({"identifierAlias":""})",
     sent("POST", "/messaging/introductions/watch", R"({"identifier_alias":""})"),
     {200, ""},
     page("null")},
    {"reconcile_introduction",
     R"({"contactId":"c","mode":"m"})",
     sent(
         "POST", "/messaging/introduce/reconcile",
         R"({"aid":null,"contact_id":"c","display_name":null,"identifier_alias":null,"mode":"m"})"),
     {200, kValue},
     page(kValuePage)},
    {"reconcile_introduction",
     R"({"contactId":"c","mode":"","identifierAlias":null,"aid":"A","displayName":"D"})",
     sent("POST", "/messaging/introduce/reconcile",
          R"({"aid":"A","contact_id":"c","display_name":"D","identifier_alias":null,"mode":""})"),
     {500, kStoreFailed},
     rejected("store failed")},
    {"reconcile_introduction",
     R"({"contactId":"c","identifierAlias":1})",
     nothing_sent(),
     {},
     rejected(arg_error("reconcile_introduction", "identifierAlias",
                        "invalid type: integer `1`, expected a string"))},
    {"reconcile_introduction",
     R"({"contactId":"c"})",
     nothing_sent(),
     {},
     rejected(missing_arg("reconcile_introduction", "mode"))},
    {"offline_introduction",
     R"({"identifierAlias":"me","remoteIcCesr":"-K","sasConfirmed":false})",
     sent("POST", "/messaging/introduce/offline",
          R"({"identifier_alias":"me","remote_ic_cesr":"-K","sas_confirmed":false})"),
     {200, kValue},
     page(kValuePage)},
    {"offline_introduction",
     R"({"identifierAlias":"me","remoteIcCesr":"-K","sasConfirmed":null})",
     nothing_sent(),
     {},
     rejected(arg_error("offline_introduction", "sasConfirmed",
                        "invalid type: null, expected a boolean"))},
    {"compute_sas",
     R"({"bobNonce":"bn","aliceNonce":"an","bobAid":"B","aliceAid":"A"})",
     sent("POST", "/messaging/introduce/sas",
          R"({"alice_aid":"A","alice_nonce":"an","bob_aid":"B","bob_nonce":"bn"})"),
     {200, R"("12-34")"},
     page(R"("12-34")")},
    {"compute_sas",
     R"({"aliceAid":"A","bobAid":"B","aliceNonce":null})",
     nothing_sent(),
     {},
     rejected(arg_error("compute_sas", "aliceNonce", "invalid type: null, expected a string"))},
    {"resolve_short_code",
     R"({"shortCode":"s","serverUrl":"u"})",
     sent("POST", "/messaging/introduce/resolve-code",
          R"({"expected_aid":null,"server_url":"u","short_code":"s"})"),
     {200, kValue},
     page(kValuePage)},
    {"resolve_short_code",
     R"({"shortCode":"s","serverUrl":"u","expectedAid":"E"})",
     sent("POST", "/messaging/introduce/resolve-code",
          R"({"expected_aid":"E","server_url":"u","short_code":"s"})"),
     {200, kValue},
     page(kValuePage)},
};
BRIDGE_AREA_TEST(ContactIntroductions, register_contact_commands, kIntroductionCases);

const std::vector<BridgeCase> kSignInCases = {
    {"sp_auth_decline",
     R"({"nonce":"n","callbackUrl":"c"})",
     sent("POST", "/sp-auth/decline", R"({"callback_url":"c","nonce":"n"})"),
     {200, kValue},
     page(kValuePage)},
    {"sp_auth_decline",
     R"({"nonce":"n","callbackUrl":"c","serviceAid":null,"spOrigin":"","purpose":"p"})",
     sent("POST", "/sp-auth/decline",
          R"({"callback_url":"c","nonce":"n","purpose":"p","sp_origin":""})"),
     {200, ""},
     page("null")},
    {"sp_auth_decline",
     R"({"nonce":"n","callbackUrl":"c","serviceAid":"S"})",
     sent("POST", "/sp-auth/decline", R"({"callback_url":"c","nonce":"n","service_aid":"S"})"),
     {500, kStoreFailed},
     rejected("store failed")},
    {"sp_auth_decline",
     R"({"nonce":"n"})",
     nothing_sent(),
     {},
     rejected(missing_arg("sp_auth_decline", "callbackUrl"))},
    {"sp_auth_list_connections",
     "{}",
     sent("GET", "/sp-auth/connections"),
     {200, "[]"},
     page("[]")},
    {"sp_auth_list_connections",
     "{}",
     sent("GET", "/sp-auth/connections"),
     {200, ""},
     page("null")},
    {"sp_auth_list_connections",
     "{}",
     sent("GET", "/sp-auth/connections"),
     {502, R"({"error":"upstream gone"})"},
     rejected("upstream gone")},
    {"sp_auth_connection_history",
     R"({"serviceAid":"did:x/y"})",
     sent("GET", "/sp-auth/connections/did%3Ax%2Fy/history"),
     {200, kValue},
     page(kValuePage)},
    {"sp_auth_connection_history",
     R"({"serviceAid":"E-a_1"})",
     sent("GET", "/sp-auth/connections/E-a_1/history"),
     {200, "[]"},
     page("[]")},
    {"sp_auth_connection_history",
     R"({"serviceAid":""})",
     nothing_sent(),
     {},
     rejected(bad_segment_text(""))},
};
BRIDGE_AREA_TEST(ContactSignIn, register_contact_commands, kSignInCases);

constexpr const char* kClaim =
    R"({"trusted":false,"governance":["g"],"signer":"x","summary":"s","title":"t","id":"k1"})";
constexpr const char* kClaimPage =
    R"({"id":"k1","title":"t","summary":"s","signer":"x","governance":["g"],"trusted":false})";

const std::vector<BridgeCase> kContactBodyCases = {
    {"create_contact",
     R"({"name":"n"})",
     sent("POST", "/contacts", R"({"emails":[],"name":"n","phones":[],"tags":[]})",
          R"({"name":"n","emails":[],"phones":[],"tags":[]})"),
     {201, kContact},
     page(kContactPage)},
    {"create_contact",
     R"({"name":"","emails":null,"socialMedia":{},"oobi":{"b":1,"a":2},"tags":["t"],"links":[]})",
     sent(
         "POST", "/contacts",
         R"({"emails":[],"links":[],"name":"","oobi":{"a":2,"b":1},"phones":[],"social_media":{},"tags":["t"]})",
         R"({"name":"","oobi":{"a":2,"b":1},"emails":[],"phones":[],"tags":["t"],"social_media":{},"links":[]})"),
     {201, kContact},
     page(kContactPage)},
    {"create_contact",
     R"({"name":"n","identifierAlias":"me","phones":[{"number":"1","primary":true}],"socialMedia":{"github":"g"}})",
     sent(
         "POST", "/contacts",
         R"({"emails":[],"identifier_alias":"me","name":"n","phones":[{"label":"","number":"1","primary":true}],"social_media":{"github":"g"},"tags":[]})",
         R"({"name":"n","identifier_alias":"me","emails":[],"phones":[{"number":"1","label":"","primary":true}],"tags":[],"social_media":{"github":"g"}})"),
     {201, ""},
     empty_answer_fails("struct Contact")},
    // Every argument, each with a value of its own, lands in its own member.
    {"create_contact",
     R"({"name":"N","oobi":{"u":"O"},"aid":"A","domain":"D","identifierAlias":"IA",)"
     R"("firstName":"F","lastName":"L","nickname":"NK","emails":[)" +
         kEmail + R"(],"phones":[)" + kPhone +
         R"(],"organization":"ORG","notes":"NT","tags":["t1"],)"
         R"("socialMedia":{"website":"w","github":"g"},"links":[)" +
         kLink + "]}",
     sent("POST", "/contacts",
          R"({"aid":"A","domain":"D","emails":[)" + kEmail +
              R"(],"first_name":"F","identifier_alias":"IA","last_name":"L","links":[)" + kLink +
              R"(],"name":"N","nickname":"NK","notes":"NT","oobi":{"u":"O"},"organization":"ORG",)"
              R"("phones":[)" +
              kPhoneSorted + R"(],"social_media":{"github":"g","website":"w"},"tags":["t1"]})",
          R"({"name":"N","oobi":{"u":"O"},"aid":"A","domain":"D","identifier_alias":"IA",)"
          R"("first_name":"F","last_name":"L","nickname":"NK","emails":[)" +
              kEmail + R"(],"phones":[)" + kPhone +
              R"(],"organization":"ORG","notes":"NT","tags":["t1"],)"
              R"("social_media":{"github":"g","website":"w"},"links":[)" +
              kLink + "]}"),
     {201, kContact},
     page(kContactPage)},
    {"create_contact",
     R"({"name":"n","socialMedia":true})",
     nothing_sent(),
     {},
     rejected(arg_error("create_contact", "socialMedia",
                        "invalid type: boolean `true`, expected struct ContactSocialMedia"))},
    {"create_contact",
     R"({"name":"n","emails":[{"label":"x"}]})",
     nothing_sent(),
     {},
     rejected(arg_error("create_contact", "emails", "missing field `address`"))},
    {"create_contact",
     R"({"oobi":"o"})",
     nothing_sent(),
     {},
     rejected(missing_arg("create_contact", "name"))},
    {"update_contact",
     R"({"id":"c1"})",
     sent("PUT", "/contacts/c1",
          R"({"emails":null,"links":null,"phones":null,"social_media":null,"tags":null})",
          R"({"emails":null,"phones":null,"tags":null,"social_media":null,"links":null})"),
     {200, kContact},
     page(kContactPage)},
    {"update_contact",
     R"({"id":"a/b c","tags":[],"name":"N","status":null,"category":"c"})",
     sent(
         "PUT", "/contacts/a%2Fb%20c",
         R"({"category":"c","emails":null,"links":null,"name":"N","phones":null,"social_media":null,"tags":[]})",
         R"({"name":"N","emails":null,"phones":null,"tags":[],"category":"c","social_media":null,"links":null})"),
     {200, kContact},
     page(kContactPage)},
    {"update_contact",
     R"({"id":"c1","name":"N","domain":"D","status":"S","firstName":"F","lastName":"L",)"
     R"("nickname":"NK","emails":[)" +
         kEmail + R"(],"phones":[)" + kPhone +
         R"(],"organization":"ORG","notes":"NT","tags":["t1"],)"
         R"("category":"C","socialMedia":{"twitter":"tw","mastodon":"m"},"links":[)" +
         kLink + "]}",
     sent("PUT", "/contacts/c1",
          R"({"category":"C","domain":"D","emails":[)" + kEmail +
              R"(],"first_name":"F","last_name":"L","links":[)" + kLink +
              R"(],"name":"N","nickname":"NK","notes":"NT","organization":"ORG","phones":[)" +
              kPhoneSorted +
              R"(],"social_media":{"mastodon":"m","twitter":"tw"},"status":"S","tags":["t1"]})",
          R"({"name":"N","domain":"D","status":"S","first_name":"F","last_name":"L",)"
          R"("nickname":"NK","emails":[)" +
              kEmail + R"(],"phones":[)" + kPhone +
              R"(],"organization":"ORG","notes":"NT","tags":["t1"],"category":"C",)"
              R"("social_media":{"twitter":"tw","mastodon":"m"},"links":[)" +
              kLink + "]}"),
     {200, kContact},
     page(kContactPage)},
    {"update_contact", R"({"id":".."})", nothing_sent(), {}, bad_segment("..")},
    {"update_contact",
     R"({"name":"n"})",
     nothing_sent(),
     {},
     rejected(missing_arg("update_contact", "id"))},
    {"update_contact",
     R"({"id":"c1","links":[{"label":"l"}]})",
     nothing_sent(),
     {},
     rejected(arg_error("update_contact", "links", "missing field `url`"))},
    {"add_contact_claim",
     R"({"contactId":"c/1","title":"t","summary":"s","signer":"x","governance":[]})",
     sent("POST", "/contacts/c%2F1/claims",
          R"({"governance":[],"signer":"x","summary":"s","title":"t"})",
          R"({"title":"t","summary":"s","signer":"x","governance":[]})"),
     {201, kClaim},
     page(kClaimPage)},
    {"add_contact_claim",
     R"({"contactId":"c","title":"t","summary":"s","signer":"x","governance":["g"]})",
     sent("POST", "/contacts/c/claims",
          R"({"governance":["g"],"signer":"x","summary":"s","title":"t"})",
          R"({"title":"t","summary":"s","signer":"x","governance":["g"]})"),
     {201, R"({"id":"k","title":"t","summary":"s","signer":"x","governance":[]})"},
     failed("incompatible_response", "decode WS response payload: missing field `trusted`",
            "decode daemon payload: missing field `trusted` at line 1 column 65")},
    {"add_contact_claim",
     R"({"contactId":"c","title":null})",
     nothing_sent(),
     {},
     rejected(arg_error("add_contact_claim", "title", "invalid type: null, expected a string"))},
    {"add_contact_claim",
     R"({"contactId":"c","title":"t","summary":"s","signer":"x","governance":[1]})",
     nothing_sent(),
     {},
     rejected(arg_error("add_contact_claim", "governance",
                        "invalid type: integer `1`, expected a string"))},
};
BRIDGE_AREA_TEST(ContactBodies, register_contact_commands, kContactBodyCases);

// An import entry as the service receives it, from a page entry with only a
// name and the first name under a key the record does not know.
constexpr const char* kBareEntry =
    R"({"aid":null,"emails":[],"first_name":null,"last_name":null,"name":"n","nickname":null,)"
    R"("notes":null,"organization":null,"phones":[],"tags":[]})";
constexpr const char* kBareEntryText =
    R"({"name":"n","first_name":null,"last_name":null,"nickname":null,"emails":[],"phones":[],)"
    R"("organization":null,"notes":null,"tags":[],"aid":null})";

std::string import_error(const std::string& reason) {
  return arg_error("import_contacts", "contacts", reason);
}

std::string short_entry(int n) {
  return "invalid length " + std::to_string(n) +
         ", expected struct ImportedContactData with 12 elements";
}

const std::vector<BridgeCase> kImportCases = {
    {"import_contacts",
     R"({"contacts":[{"name":"n","firstName":"F"}],"source":"csv"})",
     sent("POST", "/contacts/import",
          std::string(R"({"contacts":[)") + kBareEntry + R"(],"source":"csv"})",
          std::string(R"({"contacts":[)") + kBareEntryText + R"(],"source":"csv"})"),
     {200, list_of(kContact)},
     page(list_of(kContactPage))},
    {"import_contacts",
     R"({"contacts":[["n","f","l","k",[],[],"o","no",["t"],"A"],{"name":"m","links":[]}],"source":"s","ownerAid":""})",
     sent("POST", "/contacts/import",
          R"({"contacts":[{"aid":"A","emails":[],"first_name":"f","last_name":"l","name":"n",)"
          R"("nickname":"k","notes":"no","organization":"o","phones":[],"tags":["t"]},)"
          R"({"aid":null,"emails":[],"first_name":null,"last_name":null,"links":[],"name":"m",)"
          R"("nickname":null,"notes":null,"organization":null,"phones":[],"tags":[]}],)"
          R"("owner_aid":"","source":"s"})",
          R"({"contacts":[{"name":"n","first_name":"f","last_name":"l","nickname":"k","emails":[],)"
          R"("phones":[],"organization":"o","notes":"no","tags":["t"],"aid":"A"},)"
          R"({"name":"m","first_name":null,"last_name":null,"nickname":null,"emails":[],)"
          R"("phones":[],"organization":null,"notes":null,"tags":[],"aid":null,"links":[]}],)"
          R"("source":"s","owner_aid":""})"),
     {200, "[]"},
     page("[]")},
    {"import_contacts",
     R"({"contacts":[],"source":"s","ownerAid":null})",
     sent("POST", "/contacts/import", R"({"contacts":[],"source":"s"})"),
     {200, ""},
     empty_answer_fails("a sequence")},
    // One refused entry refuses the whole list.
    {"import_contacts",
     R"({"contacts":[{"name":"a"},{"name":"n","emails":null}],"source":"s"})",
     nothing_sent(),
     {},
     rejected(import_error("invalid type: null, expected a sequence"))},
    {"import_contacts",
     R"({"contacts":[{"first_name":"f"}],"source":"s"})",
     nothing_sent(),
     {},
     rejected(import_error("missing field `name`"))},
    {"import_contacts",
     R"({"contacts":[["n"]],"source":"s"})",
     nothing_sent(),
     {},
     rejected(import_error(short_entry(1)))},
    {"import_contacts",
     R"({"contacts":[["n","f","l","k"]],"source":"s"})",
     nothing_sent(),
     {},
     rejected(import_error(short_entry(6)))},
    {"import_contacts",
     R"({"contacts":[["n","f","l","k",[],[],"o"]],"source":"s"})",
     nothing_sent(),
     {},
     rejected(import_error(short_entry(7)))},
    {"import_contacts",
     R"({"contacts":[["n","f","l","k",[],[],"o","no",[],"A",null,null,1]],"source":"s"})",
     nothing_sent(),
     {},
     rejected(import_error("invalid length 13, expected fewer elements in array"))},
    {"import_contacts",
     R"({"contacts":["n"],"source":"s"})",
     nothing_sent(),
     {},
     rejected(import_error("invalid type: string \"n\", expected struct ImportedContactData"))},
    {"import_contacts",
     R"({"contacts":[],"source":1})",
     nothing_sent(),
     {},
     rejected(
         arg_error("import_contacts", "source", "invalid type: integer `1`, expected a string"))},
    {"import_contacts",
     R"({"source":"s"})",
     nothing_sent(),
     {},
     rejected(missing_arg("import_contacts", "contacts"))},
};
BRIDGE_AREA_TEST(ContactImport, register_contact_commands, kImportCases);

// The contact commands on each road, beyond what a table row states.
class ContactRoadsTest : public test::BridgeAreaTest {
 protected:
  ContactRoadsTest() { register_contact_commands(registry_); }

  // The one request the service saw, over HTTP.
  tavrin::test::LoggedRequest only_request() {
    std::vector<tavrin::test::LoggedRequest> log = service_.requests();
    EXPECT_EQ(log.size(), 1u);
    if (log.empty()) return {};
    EXPECT_EQ(log.front().road, "http");
    return log.front();
  }
};

// An answer that is no JSON reaches the WebSocket road as {"raw": text}, a
// value passed on; over HTTP the text rows reject with the decode text and
// the reader's error.
TEST_P(ContactRoadsTest, AnAnswerThatIsNoJsonIsRejectedWithTheDecodeTextOverHttp) {
  const std::string text = "decode daemon payload: expected value at line 1 column 1";
  const bool http = GetParam() == test::Road::Http;
  const std::string raw = R"({"raw":"<html>"})";
  run_cases({
      {"sp_auth_list_connections",
       "{}",
       sent("GET", "/sp-auth/connections"),
       {200, "<html>"},
       http ? rejected(text) : page(raw)},
      {"reconcile_introduction",
       R"({"contactId":"c","mode":"m"})",
       sent(
           "POST", "/messaging/introduce/reconcile",
           R"({"aid":null,"contact_id":"c","display_name":null,"identifier_alias":null,"mode":"m"})"),
       {200, "<html>"},
       http ? rejected(text) : page(raw)},
      {"compute_sas",
       R"({"aliceAid":"A","bobAid":"B","aliceNonce":"a","bobNonce":"b"})",
       sent("POST", "/messaging/introduce/sas",
            R"({"alice_aid":"A","alice_nonce":"a","bob_aid":"B","bob_nonce":"b"})"),
       {200, "<html>"},
       http ? failed("incompatible_response", text) : page(raw)},
  });
}

// vCard goes over HTTP as text whether or not the WebSocket is up.
TEST_P(ContactRoadsTest, VcardImportSendsTheTextByteForByte) {
  const std::string vcard = "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann Lee\r\nEND:VCARD\r\n";
  const struct {
    std::string owner;  // as the arguments carry it
    std::string path;
  } cases[] = {
      {"", "/contacts/import/vcard"},
      {R"(,"ownerAid":null)", "/contacts/import/vcard"},
      {R"(,"ownerAid":"")", "/contacts/import/vcard"},
      {R"(,"ownerAid":"E-a_1")", "/contacts/import/vcard?owner_aid=E-a_1"},
      {R"(,"ownerAid":"a+b c:é")", "/contacts/import/vcard?owner_aid=a%2Bb%20c%3A%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + c.owner);
    service_.clear_requests();
    service_.route("POST", c.path, {200, list_of(kContact)});
    json::Value arguments =
        args(R"({"vcardText":)" + json::to_text(json::Value(vcard)) + c.owner + "}");
    test::Answer answer = call("import_contacts_vcard", arguments);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, list_of(kContactPage));
    tavrin::test::LoggedRequest r = only_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.body, vcard);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
}

TEST_P(ContactRoadsTest, VcardImportFailuresAreTheirOwn) {
  service_.route("POST", "/contacts/import/vcard", {200, ""});
  test::Answer answer = call("import_contacts_vcard", args(R"({"vcardText":""})"));
  tavrin::test::LoggedRequest empty = only_request();
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.content_type, "text/plain; charset=utf-8");
  ASSERT_FALSE(answer.ok);
  ASSERT_TRUE(answer.value().is_object()) << answer.json;
  EXPECT_EQ(*answer.value().find("message"),
            json::Value("decode empty daemon payload: invalid type: null, expected a sequence"));

  service_.clear_requests();
  for (const char* bad : {"{}", R"({"vcardText":null})", R"({"vcardText":"v","ownerAid":1})"}) {
    SCOPED_TRACE(bad);
    answer = call("import_contacts_vcard", args(bad));
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value().is_string()) << answer.json;
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_P(ContactRoadsTest, VcardExportGivesAStringWithInvalidBytesReplaced) {
  const struct {
    const char* command;
    const char* args;
    const char* path;
    std::string body;
    std::string page;
  } cases[] = {
      {"export_contacts_vcard", "{}", "/contacts/export/vcard", "BEGIN:VCARD\r\nEND:VCARD\r\n",
       R"("BEGIN:VCARD\r\nEND:VCARD\r\n")"},
      {"export_contacts_vcard", "{}", "/contacts/export/vcard", "", R"("")"},
      {"export_contact_vcard", R"({"id":"a/b"})", "/contacts/a%2Fb/export/vcard", "FN:A\xff\xc3(B",
       "\"FN:A\xef\xbf\xbd\xef\xbf\xbd(B\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    service_.clear_requests();
    service_.route("GET", c.path, {200, c.body});
    test::Answer answer = call(c.command, args(c.args));
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, c.page);
    tavrin::test::LoggedRequest r = only_request();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, c.path);
  }

  service_.clear_requests();
  service_.route("GET", "/contacts/c1/export/vcard", {500, kStoreFailed});
  test::Answer answer = call("export_contact_vcard", args(R"({"id":"c1"})"));
  ASSERT_FALSE(answer.ok);
  ASSERT_TRUE(answer.value().is_object()) << answer.json;
  EXPECT_EQ(*answer.value().find("code"), json::Value("storage_failed"));

  service_.clear_requests();
  answer = call("export_contact_vcard", args(R"({"id":".."})"));
  ASSERT_FALSE(answer.ok);
  ASSERT_TRUE(answer.value().is_object()) << answer.json;
  EXPECT_EQ(*answer.value().find("code"), json::Value("validation_failed"));
  EXPECT_TRUE(service_.requests().empty());
}

// A write already handed to the WebSocket is not sent again over HTTP when
// the connection drops: an import would be stored twice.
TEST_P(ContactRoadsTest, ADroppedImportIsSentOnce) {
  service_.route("POST", "/contacts/import", tavrin::test::FakeRoute::dropped());
  test::Answer answer =
      call("import_contacts", args(R"({"contacts":[{"name":"n"}],"source":"s"})"));
  ASSERT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value().is_object()) << answer.json;
  EXPECT_EQ(service_.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Roads, ContactRoadsTest,
                         ::testing::Values(test::Road::Ws, test::Road::Http), test::road_name);

// With no service at all, the sign-in rows and reconciling reject with the
// bare outermost text, every other command with the error payload.
class ContactsWithoutServiceTest : public test::DispatchFixture {
 protected:
  ContactsWithoutServiceTest() {
    states_.manage(client_);
    register_contact_commands(registry_);
  }
  std::shared_ptr<daemon::DaemonClient> client_ = test::unreachable_client();
};

TEST_F(ContactsWithoutServiceTest, TextFailuresAreBareAndTheRestArePayloads) {
  for (const char* command :
       {"reconcile_introduction", "sp_auth_list_connections", "sp_auth_decline"}) {
    SCOPED_TRACE(command);
    test::Answer answer =
        call(command, args(R"({"contactId":"c","mode":"m","nonce":"n","callbackUrl":"u"})"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("send daemon request")");
  }
  for (const char* command : {"compute_sas", "import_contacts_vcard", "create_challenge"}) {
    SCOPED_TRACE(command);
    test::Answer answer =
        call(command, args(R"({"aliceAid":"a","bobAid":"b","aliceNonce":"x","bobNonce":"y",)"
                           R"("vcardText":"v","identifierAlias":"me"})"));
    EXPECT_FALSE(answer.ok);
    json::Value payload = answer.value();
    ASSERT_TRUE(payload.is_object()) << answer.json;
    EXPECT_EQ(*payload.find("code"), json::Value("network_unavailable"));
  }
}

class ContactsWithoutClientTest : public test::DispatchFixture {
 protected:
  ContactsWithoutClientTest() { register_contact_commands(registry_); }
};

TEST_F(ContactsWithoutClientTest, RowsAndFunctionsNameTheMissingStateFirst) {
  for (const char* command : {"get_contact", "create_contact", "import_contacts_vcard"}) {
    SCOPED_TRACE(command);
    test::Answer answer = call(command);
    EXPECT_EQ(answer.value(), json::Value(Command::missing_state_text("client", command)));
  }
}

TEST(ContactCommandsTest, EveryCommandOfTheAreaIsServed) {
  CommandRegistry registry;
  register_contact_commands(registry);
  const std::size_t area = test::expect_area_served(registry, CommandArea::Contacts);
  EXPECT_EQ(area, 39u);
  EXPECT_EQ(registry.handler_count(), 39u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
