// The co-signing commands through the real dispatcher against the fake
// service, over the WebSocket and over HTTP: proposals submitted, approved,
// rejected and listed, with the threshold as an unsigned 64-bit number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/cosign_commands.hpp"
#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::arg_error;
using test::bad_segment;
using test::BridgeCase;
using test::empty_answer_fails;
using test::failed;
using test::missing_arg;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

const std::string kSubmitted = R"({"immediate":false,"zz":[1],"proposal_id":"p1"})";
const std::string kSubmittedPage = R"({"proposal_id":"p1","immediate":false})";
const std::string kNotFound = R"({"code":"not_found","error":"no such proposal"})";

std::string threshold_args(const std::string& value) {
  return R"({"mainAid":"EM","localAlias":"me","newThreshold":)" + value + "}";
}
std::string threshold_body(const std::string& value) {
  return R"({"local_alias":"me","main_aid":"EM","new_threshold":)" + value + "}";
}
test::Outcome bad_threshold(const std::string& reason) {
  return rejected(arg_error("cosign_threshold", "newThreshold", reason));
}

const std::vector<BridgeCase> kSubmitCases = {
    {"cosign_threshold",
     threshold_args("0"),
     sent("POST", "/cosign/threshold", threshold_body("0")),
     {200, kSubmitted},
     page(kSubmittedPage)},
    {"cosign_threshold",
     threshold_args("18446744073709551615"),
     sent("POST", "/cosign/threshold", threshold_body("18446744073709551615")),
     {200, R"({"proposal_id":"p2","immediate":true})"},
     page(R"({"proposal_id":"p2","immediate":true})")},
    {"cosign_threshold",
     threshold_args("-1"),
     nothing_sent(),
     {},
     bad_threshold("invalid value: integer `-1`, expected u64")},
    {"cosign_threshold",
     threshold_args("1.5"),
     nothing_sent(),
     {},
     bad_threshold("invalid type: floating point `1.5`, expected u64")},
    {"cosign_threshold",
     threshold_args(R"("1")"),
     nothing_sent(),
     {},
     bad_threshold("invalid type: string \"1\", expected u64")},
    {"cosign_threshold",
     threshold_args("18446744073709551616"),
     nothing_sent(),
     {},
     bad_threshold("invalid type: floating point `1.8446744073709552e19`, expected u64")},
    {"cosign_threshold",
     R"({"mainAid":"EM","newThreshold":2})",
     nothing_sent(),
     {},
     rejected(missing_arg("cosign_threshold", "localAlias"))},
    // A submit answer needs both of its members.
    {"cosign_threshold",
     threshold_args("2"),
     sent("POST", "/cosign/threshold", threshold_body("2")),
     {200, R"({"proposal_id":"p1"})"},
     failed("incompatible_response", "decode WS response payload: missing field `immediate`",
            "decode daemon payload: missing field `immediate` at line 1 column 20")},
    {"cosign_threshold",
     threshold_args("2"),
     sent("POST", "/cosign/threshold", threshold_body("2")),
     {200, ""},
     empty_answer_fails("struct ProposalSubmitResponse")},
    {"cosign_revoke",
     R"({"mainAid":"EM","localAlias":"me","memberPkCesr":"DK","reason":""})",
     sent("POST", "/cosign/revoke",
          R"({"local_alias":"me","main_aid":"EM","member_pk_cesr":"DK","reason":""})"),
     {200, kSubmitted},
     page(kSubmittedPage)},
    {"cosign_revoke",
     R"({"mainAid":"EM","localAlias":"me","memberPkCesr":"DK"})",
     nothing_sent(),
     {},
     rejected(missing_arg("cosign_revoke", "reason"))},
    {"cosign_rotate_keys",
     R"({"mainAid":"EM","localAlias":"me"})",
     sent("POST", "/cosign/rotate-keys", R"({"local_alias":"me","main_aid":"EM"})"),
     {200, kSubmitted},
     page(kSubmittedPage)},
    {"cosign_rotate_keys",
     R"({"mainAid":"EM","localAlias":null})",
     nothing_sent(),
     {},
     rejected(
         arg_error("cosign_rotate_keys", "localAlias", "invalid type: null, expected a string"))},
    {"cosign_rotate_keys",
     R"({"mainAid":"EM","localAlias":"me"})",
     sent("POST", "/cosign/rotate-keys", R"({"local_alias":"me","main_aid":"EM"})"),
     {404, kNotFound},
     failed("not_found", "no such proposal")},
};
BRIDGE_AREA_TEST(CosignSubmit, register_cosign_commands, kSubmitCases);

const std::vector<BridgeCase> kDecisionCases = {
    // Null for the page whatever the service answers; the id stays one
    // segment of its own proposal's path.
    {"cosign_approve",
     R"({"proposalId":"a/b?c#d é","localAlias":"me"})",
     sent("POST", "/cosign/proposals/a%2Fb%3Fc%23d%20%C3%A9/approve", R"({"local_alias":"me"})"),
     {200, R"({"approved":true})"},
     page("null")},
    {"cosign_approve",
     R"({"proposalId":"p1","localAlias":"me"})",
     sent("POST", "/cosign/proposals/p1/approve", R"({"local_alias":"me"})"),
     {200, ""},
     page("null")},
    {"cosign_approve",
     R"({"proposalId":"p1","localAlias":"me"})",
     sent("POST", "/cosign/proposals/p1/approve", R"({"local_alias":"me"})"),
     {404, kNotFound},
     failed("not_found", "no such proposal")},
    {"cosign_approve",
     R"({"proposalId":"","localAlias":"me"})",
     nothing_sent(),
     {},
     bad_segment("")},
    {"cosign_approve",
     R"({"proposalId":"..","localAlias":"me"})",
     nothing_sent(),
     {},
     bad_segment("..")},
    {"cosign_approve",
     R"({"localAlias":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("cosign_approve", "proposalId"))},
    {"cosign_reject",
     R"({"proposalId":"p 1","reason":"","localAlias":"me"})",
     sent("POST", "/cosign/proposals/p%201/reject", R"({"local_alias":"me","reason":""})"),
     {200, "[1]"},
     page("null")},
    // The reason is read before the alias.
    {"cosign_reject",
     R"({"proposalId":"p1"})",
     nothing_sent(),
     {},
     rejected(missing_arg("cosign_reject", "reason"))},
};
BRIDGE_AREA_TEST(CosignDecisions, register_cosign_commands, kDecisionCases);

std::string proposal(const std::string& kind, const std::string& created) {
  return R"({"created_at_unix":)" + created + R"(,"kind":)" + kind +
         R"(,"expected_sn":3,"expires_at_unix":9,"initiator_aid":"EI","group_aid":"EG",)"
         R"("proposal_id":"p1","extra":1})";
}
std::string proposal_page(const std::string& kind, const std::string& created) {
  return R"({"proposal_id":"p1","group_aid":"EG","initiator_aid":"EI","kind":)" + kind +
         R"(,"expected_sn":3,"expires_at_unix":9,"created_at_unix":)" + created + "}";
}

const std::vector<BridgeCase> kListCases = {
    {"cosign_list_proposals", "{}", sent("GET", "/cosign/proposals"), {200, "[]"}, page("[]")},
    {"cosign_list_proposals",
     R"({"mainAid":null})",
     sent("GET", "/cosign/proposals"),
     {200, "[]"},
     page("[]")},
    // An empty identity is still a filter; "&" and "=" stay inside its value.
    {"cosign_list_proposals",
     R"({"mainAid":""})",
     sent("GET", "/cosign/proposals?main_aid="),
     {200, "[]"},
     page("[]")},
    {"cosign_list_proposals",
     R"({"mainAid":"E&x=1"})",
     sent("GET", "/cosign/proposals?main_aid=E%26x%3D1"),
     {200, "[]"},
     page("[]")},
    // The kind goes back as received, whatever its shape.
    {"cosign_list_proposals",
     "{}",
     sent("GET", "/cosign/proposals"),
     {200, "[" + proposal(R"({"t":"rotate","b":[1,null]})", "-5") + "," +
               proposal("[1,\"x\"]", "0") + "," + proposal("2.5", "1") + "," +
               proposal("null", "2") + "]"},
     page("[" + proposal_page(R"({"b":[1,null],"t":"rotate"})", "-5") + "," +
          proposal_page("[1,\"x\"]", "0") + "," + proposal_page("2.5", "1") + "," +
          proposal_page("null", "2") + "]")},
    {"cosign_list_proposals",
     "{}",
     sent("GET", "/cosign/proposals"),
     {200, R"([{"proposal_id":"p1"}])"},
     failed("incompatible_response", "decode WS response payload: missing field `group_aid`",
            "decode daemon payload: missing field `group_aid` at line 1 column 21")},
    {"cosign_list_proposals",
     R"({"mainAid":7})",
     nothing_sent(),
     {},
     rejected(arg_error("cosign_list_proposals", "mainAid",
                        "invalid type: integer `7`, expected a string"))},
};
BRIDGE_AREA_TEST(CosignList, register_cosign_commands, kListCases);

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
