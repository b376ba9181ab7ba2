// The list reads of co-signing proposals, file contexts, known signatures,
// audit entries and file versions through the fake service, on both roads:
// (type, status, body) -> the list written back or the exact decode failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/files.hpp"
#include "daemon-client/records/governance.hpp"
#include "daemon-client/records/signatures.hpp"
#include "daemon-client/request.hpp"
#include "link_fixture.hpp"

namespace tavrin::daemon {
namespace {
namespace TAVRIN_UNITY_ID {

class GovernanceAnswersTest : public RoadTest {};

INSTANTIATE_TEST_SUITE_P(Roads, GovernanceAnswersTest, ::testing::Values(Road::Ws, Road::Http),
                         road_name);

using Fetch = Task<std::string> (*)(DaemonClient client);

// GET "/list" read as a list of T: "ok " and the list written back, or the
// failure's text.
template <class T>
Task<std::string> list_of(DaemonClient client) {
  Result<std::vector<T>> answer = co_await client.get<std::vector<T>>("/list");
  co_return answer ? "ok " + json::write_text(*answer) : answer.error().text();
}

struct Case {
  const char* what;
  Fetch fetch;
  std::string body;
  std::string ws;         // the outcome over the WebSocket
  std::string http = {};  // over HTTP; empty: the same
};

const std::string kProposal =
    R"({"proposal_id":"p1","group_aid":"EG","initiator_aid":"EI","kind":null,"expected_sn":2,)"
    R"("expires_at_unix":-1,"created_at_unix":0})";
const std::string kVersion =
    R"({"id":"v1","file_registry_id":"f1","version_number":1,"content_hash":"EH",)"
    R"("change_type":"InitialVersion","change_description":"","changed_by_aid":"EA",)"
    R"("changed_by_name":"Ann","created_at":"t"})";
const std::string kSignature =
    R"({"said":"ES","signer_aid":"EA","doc_said":"ED","filename":"a.pdf","signed_at":"t",)"
    R"("own":true})";
const std::string kSignatureNullOwn =
    R"({"said":"ES","signer_aid":"EA","doc_said":"ED","filename":"a.pdf","signed_at":"t",)"
    R"("own":null})";
const std::string kAuditRow =
    R"(["a1","g1","FileAdded","t","EA","Ann","File","f1","a.pdf","add",{"n":1},null,null])";
const std::string kContext =
    R"({"id":"c1","file_hash":"EH","identifier_id":"i1","identifier_aid":"EA",)"
    R"("governance_template_id":"g1","governance_name":"Board","oca_bundle_said":"EO",)"
    R"("context_data":[],"created_at":"t0","updated_at":"t1"})";

TEST_P(GovernanceAnswersTest, ListsReadWholeOrFailWhole) {
  const std::string bad_change =
      "[" + kVersion + "," +
      std::string(R"({"id":"v2","file_registry_id":"f1","version_number":2,"content_hash":"EH",)"
                  R"("change_type":"Renamed","change_description":"","changed_by_aid":"EA",)"
                  R"("changed_by_name":"Ann","created_at":"t"})") +
      "]";
  const std::string change_words =
      "unknown variant `Renamed`, expected one of `InitialVersion`, `ContentModified`, "
      "`MetadataModified`, `SchemaApplied`, `SchemaUpdated`, `SignatureAdded`";
  const std::vector<Case> cases = {
      {"[] with white space", &list_of<FileVersion>, " \t[ ]\r\n", "ok []"},
      {"empty body", &list_of<FileVersion>, "",
       "decode WS response payload: invalid type: null, expected a sequence",
       "decode empty daemon payload: invalid type: null, expected a sequence"},
      {"only white space", &list_of<FileContext>, " \n",
       "decode WS response payload: invalid type: map, expected a sequence",
       "decode daemon payload: EOF while parsing a value at line 2 column 0"},
      {"null", &list_of<AuditLog>, "null",
       "decode WS response payload: invalid type: null, expected a sequence",
       "decode daemon payload: invalid type: null, expected a sequence at line 1 column 4"},
      {"one object, not a list", &list_of<CosignProposalView>, kProposal,
       "decode WS response payload: invalid type: map, expected a sequence",
       "decode daemon payload: invalid type: map, expected a sequence at line 1 column 1"},
      {"versions, one bad change", &list_of<FileVersion>, bad_change,
       "decode WS response payload: " + change_words,
       "decode daemon payload: " + change_words + " at line 1 column " +
           std::to_string(bad_change.find("Renamed") + 8)},
      {"versions", &list_of<FileVersion>, "[" + kVersion + "," + kVersion + "]",
       "ok [" + kVersion + "," + kVersion + "]"},
      {"proposal with a null kind", &list_of<CosignProposalView>, "[" + kProposal + "]",
       "ok [" + kProposal + "]"},
      {"proposal without its kind", &list_of<CosignProposalView>, R"([["p1","EG","EI"]])",
       "decode WS response payload: invalid length 3, expected struct CosignProposalView with 7 "
       "elements",
       "decode daemon payload: invalid length 3, expected struct CosignProposalView with 7 "
       "elements at line 1 column 17"},
      {"signature without amends and path", &list_of<KnownSignature>, "[" + kSignature + "]",
       R"(ok [{"said":"ES","signer_aid":"EA","doc_said":"ED","filename":"a.pdf","signed_at":"t",)"
       R"("amends":null,"own":true,"path":null}])"},
      {"signature with a null own", &list_of<KnownSignature>, "[" + kSignatureNullOwn + "]",
       "decode WS response payload: invalid type: null, expected a boolean",
       "decode daemon payload: invalid type: null, expected a boolean at line 1 column " +
           std::to_string(kSignatureNullOwn.find("null") + 5)},
      {"audit, second entry without its id", &list_of<AuditLog>, "[" + kAuditRow + R"(,{"x":1}])",
       "decode WS response payload: missing field `id`",
       "decode daemon payload: missing field `id` at line 1 column " +
           std::to_string(kAuditRow.size() + 9)},
      {"audit row of thirteen", &list_of<AuditLog>, "[" + kAuditRow + "]",
       R"(ok [{"id":"a1","governance_id":"g1","event_type":"FileAdded","event_timestamp":"t",)"
       R"("actor_aid":"EA","actor_name":"Ann","target_type":"File","target_id":"f1",)"
       R"("target_display":"a.pdf","action":"add","details":{"n":1},"reason":null,)"
       R"("parent_event_id":null}])"},
      {"contexts, keys it does not know", &list_of<FileContext>,
       "[" + std::string(R"({"extra":{"id":1},)") + kContext.substr(1) + "]",
       "ok [" + kContext + "]"},
      {"trailing characters", &list_of<FileContext>, "[] []",
       "decode WS response payload: invalid type: map, expected a sequence",
       "decode daemon payload: trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service().route("GET", "/list", {200, c.body});
    EXPECT_EQ(run(c.fetch(client())), over_ws() || c.http.empty() ? c.ws : c.http);
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::daemon
