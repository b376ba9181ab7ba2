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

// An answer decoded from nothing: null over the WebSocket, an empty HTTP body.
test::Outcome empty_answer_fails(const std::string& expected) {
  const std::string reason = "invalid type: null, expected " + expected;
  return failed("incompatible_response", "decode WS response payload: " + reason,
                "decode empty daemon payload: " + reason);
}

test::Outcome bad_segment(const std::string& value) {
  return failed("validation_failed", "invalid path segment \"" + value +
                                         "\": a value placed in a service path may not be "
                                         "empty, \".\" or \"..\"");
}

// `record` with one more member the records do not know, first in line.
std::string with_unknown(const std::string& record) {
  return R"({"zz_unknown":[1,{"a":2}],)" + record.substr(1);
}

const std::string kNotFound = R"({"code":"not_found","error":"no such governance"})";
const test::Outcome kNotFoundFailure = failed("not_found", "no such governance");

const std::string kTemplate = R"({"id":"g1","name":"n","description":"","issued_count":0})";
const std::string kTemplatePage =
    R"({"id":"g1","name":"n","description":"","issued_count":0,"oca_repositories":[],)"
    R"("oca_schemas":[],"default_schema_id":null,"policies":null,"file_count":0,)"
    R"("member_count":0,"schema_count":0,"created_at":"","updated_at":"","member_aids":[],)"
    R"("is_private":false})";
// The one policy block every new template gets: sorted in the envelope, in
// member order over HTTP.
const std::string kCreateBody =
    R"({"description":"","name":"","policies":{"auto_apply_schema":false,)"
    R"("file_addition_roles":[],"file_approval_roles":[],"metadata_modification_roles":[],)"
    R"("require_approval":false,"retention_days":null}})";
const std::string kCreateText =
    R"({"name":"","description":"","policies":{"file_addition_roles":[],)"
    R"("file_approval_roles":[],"metadata_modification_roles":[],"retention_days":null,)"
    R"("require_approval":false,"auto_apply_schema":false}})";

const std::vector<BridgeCase> kTemplateCases = {
    {"list_governance_templates", "{}", sent("GET", "/governance"), {200, "[]"}, page("[]")},
    {"list_governance_templates",
     "{}",
     sent("GET", "/governance"),
     {200, "[" + with_unknown(kTemplate) + "]"},
     page("[" + kTemplatePage + "]")},
    {"list_governance_templates",
     "{}",
     sent("GET", "/governance"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"create_governance_template",
     R"({"name":"","description":"","policies":{"require_approval":true},"retentionDays":9})",
     sent("POST", "/governance", kCreateBody, kCreateText),
     {201, with_unknown(kTemplate)},
     page(kTemplatePage)},
    {"create_governance_template",
     R"({"name":"","description":""})",
     sent("POST", "/governance", kCreateBody, kCreateText),
     {201, ""},
     empty_answer_fails("struct GovernanceTemplate")},
    {"create_governance_template",
     R"({"name":"n"})",
     nothing_sent(),
     {},
     rejected(missing_arg("create_governance_template", "description"))},
    {"create_governance_template",
     R"({"name":1,"description":"d"})",
     nothing_sent(),
     {},
     rejected(arg_error("create_governance_template", "name",
                        "invalid type: integer `1`, expected a string"))},
    // Removals answer null whatever the body; the id stays one segment.
    {"delete_governance_template",
     R"({"id":"a/b?c"})",
     sent("DELETE", "/governance/a%2Fb%3Fc"),
     {200, R"({"deleted":true})"},
     page("null")},
    {"delete_governance_template",
     R"({"id":"g1"})",
     sent("DELETE", "/governance/g1"),
     {404, kNotFound},
     kNotFoundFailure},
    {"delete_governance_template", R"({"id":""})", nothing_sent(), {}, bad_segment("")},
};
BRIDGE_AREA_TEST(GovernanceTemplates, register_governance_commands, kTemplateCases);

const std::string kMetadata =
    R"({"filename":"a.pdf","file_type":"pdf","file_size":3,"custom":null,"version":1,)"
    R"("modified_at":"t","modified_by":"EA"})";
const std::string kRegistry =
    R"({"id":"f1","governance_id":"g1","content_hash":"EH","locations":[],"metadata":)" +
    kMetadata + R"(,"status":"Active","first_added_at":"t0","last_modified_at":"t1"})";
const std::string kRegistryPage =
    R"({"id":"f1","governance_id":"g1","content_hash":"EH","locations":[],"metadata":)" +
    kMetadata +
    R"(,"schema_id":null,"schema_version":null,"status":"Active","first_added_at":"t0",)"
    R"("last_modified_at":"t1"})";
const std::string kVersion =
    R"({"id":"v1","file_registry_id":"f1","version_number":1,"content_hash":"EH",)"
    R"("change_type":"InitialVersion","change_description":"","changed_by_aid":"EA",)"
    R"("changed_by_name":"Ann","created_at":"t"})";
std::string version_of(const std::string& change) {
  std::string v = kVersion;
  return v.replace(v.find("InitialVersion"), 14, change);
}

const std::vector<BridgeCase> kFileCases = {
    {"list_file_registries",
     R"({"governanceId":"g1"})",
     sent("GET", "/governance/g1/files"),
     {200, "[]"},
     page("[]")},
    {"list_file_registries",
     R"({"governanceId":"g1"})",
     sent("GET", "/governance/g1/files"),
     {200, "[" + with_unknown(kRegistry) + "]"},
     page("[" + kRegistryPage + "]")},
    {"get_file_registry",
     R"({"governanceId":"g/1","fileId":"f?1"})",
     sent("GET", "/governance/g%2F1/files/f%3F1"),
     {200, with_unknown(kRegistry)},
     page(kRegistryPage)},
    {"get_file_registry",
     R"({"governanceId":"g1","fileId":"f1"})",
     sent("GET", "/governance/g1/files/f1"),
     {404, kNotFound},
     kNotFoundFailure},
    {"get_file_registry",
     R"({"governanceId":"g1","fileId":"f1"})",
     sent("GET", "/governance/g1/files/f1"),
     {200, ""},
     empty_answer_fails("struct FileRegistry")},
    // Both missing: the first in reading order is named.
    {"get_file_registry",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("get_file_registry", "governanceId"))},
    {"get_file_by_hash",
     R"({"governanceId":"g1","hash":"a/b+c"})",
     sent("GET", "/governance/g1/files/by-hash/a%2Fb%2Bc"),
     {200, kRegistry},
     page(kRegistryPage)},
    {"get_file_by_hash",
     R"({"governanceId":"g1"})",
     nothing_sent(),
     {},
     rejected(missing_arg("get_file_by_hash", "hash"))},
    {"delete_file_registry",
     R"({"governanceId":"g1","fileId":"f 1"})",
     sent("DELETE", "/governance/g1/files/f%201"),
     {200, "[1,2]"},
     page("null")},
    {"delete_file_registry",
     R"({"governanceId":"g1","fileId":"."})",
     nothing_sent(),
     {},
     bad_segment(".")},
    {"list_file_versions",
     R"({"governanceId":"g1","fileId":"f1"})",
     sent("GET", "/governance/g1/files/f1/versions"),
     {200, "[" + with_unknown(kVersion) + "," + version_of("SignatureAdded") + "]"},
     page("[" + kVersion + "," + version_of("SignatureAdded") + "]")},
    {"list_file_versions",
     R"({"governanceId":"g1","fileId":"f1"})",
     sent("GET", "/governance/g1/files/f1/versions"),
     {200, "[" + version_of("Renamed") + "]"},
     failed("incompatible_response",
            "decode WS response payload: unknown variant `Renamed`, expected one of "
            "`InitialVersion`, `ContentModified`, `MetadataModified`, `SchemaApplied`, "
            "`SchemaUpdated`, `SignatureAdded`",
            "decode daemon payload: unknown variant `Renamed`, expected one of "
            "`InitialVersion`, `ContentModified`, `MetadataModified`, `SchemaApplied`, "
            "`SchemaUpdated`, `SignatureAdded` at line 1 column 98")},
};
BRIDGE_AREA_TEST(GovernanceFiles, register_governance_commands, kFileCases);

const std::string kPending =
    R"({"id":"ap1","file_registry_id":"f1","status":"Pending","requested_by_aid":"EA",)"
    R"("requested_by_name":"Ann","requested_at":"t0","request_reason":"review"})";
const std::string kPendingPage =
    R"({"id":"ap1","file_registry_id":"f1","status":"Pending","requested_by_aid":"EA",)"
    R"("requested_by_name":"Ann","requested_at":"t0","request_reason":"review",)"
    R"("approved_by_aid":null,"approved_by_name":null,"approved_at":null,"approval_notes":null,)"
    R"("rejected_by_aid":null,"rejected_by_name":null,"rejected_at":null,"rejection_reason":null})";

const std::vector<BridgeCase> kApprovalCases = {
    {"list_pending_approvals",
     R"({"governanceId":"a/b"})",
     sent("GET", "/governance/a%2Fb/approvals/pending"),
     {200, "[]"},
     page("[]")},
    {"list_pending_approvals",
     R"({"governanceId":"-._~"})",
     sent("GET", "/governance/-._~/approvals/pending"),
     {200, "[" + with_unknown(kPending) + "]"},
     page("[" + kPendingPage + "]")},
    {"request_approval",
     R"({"governanceId":"g1","fileId":"f1","requesterAid":"EA","requesterName":"Ann","reason":""})",
     sent("POST", "/governance/g1/files/f1/request-approval",
          R"({"reason":"","requester_aid":"EA","requester_name":"Ann"})"),
     {200, kPending},
     page(kPendingPage)},
    {"request_approval",
     R"({"governanceId":"g1","fileId":"f1","requesterAid":"EA","requesterName":"Ann"})",
     nothing_sent(),
     {},
     rejected(missing_arg("request_approval", "reason"))},
    // Notes: null when not given, the empty string kept.
    {"approve_file",
     R"({"governanceId":"g1","fileId":"f1","approverAid":"EB","approverName":"Bob"})",
     sent("POST", "/governance/g1/files/f1/approve",
          R"({"approver_aid":"EB","approver_name":"Bob","notes":null})"),
     {200, kPending},
     page(kPendingPage)},
    {"approve_file",
     R"({"governanceId":"g1","fileId":"f1","approverAid":"EB","approverName":"Bob","notes":null})",
     sent("POST", "/governance/g1/files/f1/approve",
          R"({"approver_aid":"EB","approver_name":"Bob","notes":null})"),
     {200, kPending},
     page(kPendingPage)},
    {"approve_file",
     R"({"governanceId":"g1","fileId":"f1","approverAid":"EB","approverName":"Bob","notes":""})",
     sent("POST", "/governance/g1/files/f1/approve",
          R"({"approver_aid":"EB","approver_name":"Bob","notes":""})"),
     {409, R"({"code":"conflict","error":"already decided"})"},
     failed("conflict", "already decided")},
    {"approve_file",
     R"({"governanceId":"g1","fileId":"f1","approverAid":"EB","approverName":"Bob","notes":3})",
     nothing_sent(),
     {},
     rejected(arg_error("approve_file", "notes", "invalid type: integer `3`, expected a string"))},
    {"reject_file",
     R"({"governanceId":"g1","fileId":"f/1","rejectorAid":"EC","rejectorName":"Cy","reason":"late"})",
     sent("POST", "/governance/g1/files/f%2F1/reject",
          R"({"reason":"late","rejector_aid":"EC","rejector_name":"Cy"})"),
     {200, R"({"id":"ap1"})"},
     failed("incompatible_response", "decode WS response payload: missing field `file_registry_id`",
            "decode daemon payload: missing field `file_registry_id` at line 1 column 12")},
    {"reject_file",
     R"({"governanceId":"g1","fileId":"f1","rejectorAid":"EC","rejectorName":"Cy"})",
     nothing_sent(),
     {},
     rejected(missing_arg("reject_file", "reason"))},
};
BRIDGE_AREA_TEST(GovernanceApprovals, register_governance_commands, kApprovalCases);

const std::string kAudit =
    R"({"id":"a1","governance_id":"g1","event_type":"FileShared","event_timestamp":"t",)"
    R"("actor_aid":"EA","actor_name":"Ann","target_type":"File","target_id":"f1",)"
    R"("target_display":"report.pdf","action":"share","details":{"b":1,"a":null}})";
const std::string kAuditPage =
    R"({"id":"a1","governance_id":"g1","event_type":"FileShared","event_timestamp":"t",)"
    R"("actor_aid":"EA","actor_name":"Ann","target_type":"File","target_id":"f1",)"
    R"("target_display":"report.pdf","action":"share","details":{"a":null,"b":1},)"
    R"("reason":null,"parent_event_id":null})";
const std::string kAnalytics =
    R"({"governance_id":"g1","governance_name":"Board","computed_at":"now",)"
    R"("files":{"total":9,"active":5,"pending_approval":1,"archived":1,"deprecated":1,"duplicates":1},)"
    R"("schemas":{"total":2,"usage":{"b":2,"a":1}},)"
    R"("activity":{"last_7_days":{"files_added":1,"files_modified":2,"approvals_granted":3,"shares_created":4},)"
    R"("last_30_days":{"files_added":10,"files_modified":20,"approvals_granted":30,"shares_created":40}},)"
    R"("sharing":{"files_shared":3,"unique_recipients":2,"by_confidentiality":{}},)"
    R"("approvals":{"pending":0,"avg_approval_time_hours":2.5,"approval_rate":0.75}})";
const std::string kAnalyticsPage =
    R"({"governance_id":"g1","governance_name":"Board","computed_at":"now",)"
    R"("files":{"total":9,"active":5,"pending_approval":1,"archived":1,"deprecated":1,"duplicates":1},)"
    R"("schemas":{"total":2,"usage":{"a":1,"b":2}},)"
    R"("activity":{"last_7_days":{"files_added":1,"files_modified":2,"approvals_granted":3,"shares_created":4},)"
    R"("last_30_days":{"files_added":10,"files_modified":20,"approvals_granted":30,"shares_created":40}},)"
    R"("sharing":{"files_shared":3,"unique_recipients":2,"by_confidentiality":{}},)"
    R"("approvals":{"pending":0,"avg_approval_time_hours":2.5,"approval_rate":0.75}})";
constexpr const char* kValue = R"({"z":1,"a":{"d":2,"c":1}})";
constexpr const char* kValuePage = R"({"a":{"c":1,"d":2},"z":1})";

const std::vector<BridgeCase> kAuditCases = {
    {"list_audit_logs",
     R"({"governanceId":"g1","limit":25})",
     sent("GET", "/governance/g1/audit?limit=25"),
     {200, "[" + with_unknown(kAudit) + "]"},
     page("[" + kAuditPage + "]")},
    {"list_audit_logs",
     R"({"governanceId":"g1","limit":null})",
     sent("GET", "/governance/g1/audit"),
     {200, "[]"},
     page("[]")},
    {"list_audit_logs",
     R"({"governanceId":"g1","limit":0})",
     sent("GET", "/governance/g1/audit?limit=0"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"list_audit_logs",
     R"({"governanceId":"g1","limit":-1})",
     nothing_sent(),
     {},
     rejected(
         arg_error("list_audit_logs", "limit", "invalid value: integer `-1`, expected usize"))},
    {"list_audit_logs",
     R"({"governanceId":"g1","limit":2.5})",
     nothing_sent(),
     {},
     rejected(arg_error("list_audit_logs", "limit",
                        "invalid type: floating point `2.5`, expected usize"))},
    // The activity query: principal_aid only when non-empty, since even
    // when empty, then limit; every value stays inside its own part.
    {"list_device_activity",
     "{}",
     sent("GET", "/device-activity"),
     {200, kValue},
     page(kValuePage)},
    {"list_device_activity",
     R"({"limit":10})",
     sent("GET", "/device-activity?limit=10"),
     {200, ""},
     page("null")},
    {"list_device_activity",
     R"({"principalAid":"","since":""})",
     sent("GET", "/device-activity?since="),
     {200, "[]"},
     page("[]")},
    {"list_device_activity",
     R"({"limit":0,"since":"a&b=c","principalAid":"+?#/ x"})",
     sent("GET", "/device-activity?principal_aid=%2B%3F%23%2F%20x&since=a%26b%3Dc&limit=0"),
     {200, "1"},
     page("1")},
    {"list_device_activity",
     R"({"limit":-1})",
     nothing_sent(),
     {},
     rejected(arg_error("list_device_activity", "limit",
                        "invalid value: integer `-1`, expected usize"))},
    {"list_device_activity",
     R"({"since":"s","limit":"10"})",
     nothing_sent(),
     {},
     rejected(arg_error("list_device_activity", "limit",
                        "invalid type: string \"10\", expected usize"))},
    {"list_device_activity",
     R"({"principalAid":7})",
     nothing_sent(),
     {},
     rejected(arg_error("list_device_activity", "principalAid",
                        "invalid type: integer `7`, expected a string"))},
    {"get_satellite_profile", "{}", sent("GET", "/satellite-profile"), {200, ""}, page("null")},
    {"get_satellite_profile",
     "{}",
     sent("GET", "/satellite-profile"),
     {200, kValue},
     page(kValuePage)},
    {"put_satellite_profile",
     R"({"profile":null})",
     sent("PUT", "/satellite-profile", "null"),
     {200, kValue},
     page(kValuePage)},
    {"put_satellite_profile",
     R"({"profile":{"z":[1],"a":"x"}})",
     sent("PUT", "/satellite-profile", R"({"a":"x","z":[1]})"),
     {200, ""},
     page("null")},
    {"put_satellite_profile",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("put_satellite_profile", "profile"))},
    {"record_lifecycle",
     R"({"event":"started"})",
     sent("POST", "/lifecycle", R"({"details":null,"event":"started"})"),
     {200, kValue},
     page(kValuePage)},
    {"record_lifecycle",
     R"({"event":"e","details":{"b":[true],"a":1}})",
     sent("POST", "/lifecycle", R"({"details":{"a":1,"b":[true]},"event":"e"})"),
     {200, ""},
     page("null")},
    {"record_lifecycle",
     R"({"details":{}})",
     nothing_sent(),
     {},
     rejected(missing_arg("record_lifecycle", "event"))},
    {"get_file_audit_history",
     R"({"governanceId":"g1","fileId":"f/1"})",
     sent("GET", "/governance/g1/files/f%2F1/audit"),
     {200, "[]"},
     page("[]")},
    {"get_file_audit_history",
     R"({"governanceId":"g1","fileId":"f1"})",
     sent("GET", "/governance/g1/files/f1/audit"),
     {200, "[" + kAudit + "]"},
     page("[" + kAuditPage + "]")},
    {"get_governance_analytics",
     R"({"governanceId":"g1"})",
     sent("GET", "/governance/g1/analytics"),
     {200, with_unknown(kAnalytics)},
     page(kAnalyticsPage)},
    {"get_governance_analytics",
     R"({"governanceId":"g1"})",
     sent("GET", "/governance/g1/analytics"),
     {200, ""},
     empty_answer_fails("struct GovernanceAnalytics")},
};
BRIDGE_AREA_TEST(GovernanceAudit, register_governance_commands, kAuditCases);

const std::string kSchema =
    R"({"id":"s1","said":"ES","name":"Member","repository_url":"u","bundle":{"a":1},)"
    R"("show_in_accountabilities":true,"pulled_at":"t1"})";
const std::string kSchemaNoFlag =
    R"({"id":"s1","said":"ES","name":"Member","repository_url":"u","bundle":null,"pulled_at":"t1"})";
const std::string kSchemaNoFlagPage =
    R"({"id":"s1","said":"ES","name":"Member","repository_url":"u","bundle":null,)"
    R"("show_in_accountabilities":false,"pulled_at":"t1"})";

const std::vector<BridgeCase> kOcaCases = {
    {"get_oca_schema",
     R"({"governanceId":"g1","schemaId":"s/1"})",
     sent("GET", "/governance/g1/oca-schemas/s%2F1"),
     {200, with_unknown(kSchema)},
     page(kSchema)},
    {"get_oca_schema",
     R"({"governanceId":"g1","schemaId":"s1"})",
     sent("GET", "/governance/g1/oca-schemas/s1"),
     {200, kSchemaNoFlag},
     page(kSchemaNoFlagPage)},
    {"get_oca_schema",
     R"({"governanceId":"g1","schemaId":"s1"})",
     sent("GET", "/governance/g1/oca-schemas/s1"),
     {200, R"({"id":"s1","said":"ES","name":"n","repository_url":"u","pulled_at":"t"})"},
     failed("incompatible_response", "decode WS response payload: missing field `bundle`",
            "decode daemon payload: missing field `bundle` at line 1 column 71")},
    {"pull_oca_schema",
     R"({"governanceId":"g1","said":"ES","repositoryId":"r1"})",
     sent("POST", "/governance/g1/oca-schemas", R"({"repository_id":"r1","said":"ES"})",
          R"({"said":"ES","repository_id":"r1"})"),
     {201, kSchema},
     page(kSchema)},
    {"pull_oca_schema",
     R"({"governanceId":"g1","said":"ES"})",
     nothing_sent(),
     {},
     rejected(missing_arg("pull_oca_schema", "repositoryId"))},
    // Without the flag the body is the empty object, never absent.
    {"update_oca_schema",
     R"({"governanceId":"g1","schemaId":"s1"})",
     sent("PUT", "/governance/g1/oca-schemas/s1", "{}"),
     {200, kSchema},
     page(kSchema)},
    {"update_oca_schema",
     R"({"governanceId":"g1","schemaId":"s1","showInAccountabilities":null})",
     sent("PUT", "/governance/g1/oca-schemas/s1", "{}"),
     {200, ""},
     empty_answer_fails("struct OcaSchema")},
    {"update_oca_schema",
     R"({"governanceId":"g1","schemaId":"s1","showInAccountabilities":false})",
     sent("PUT", "/governance/g1/oca-schemas/s1", R"({"show_in_accountabilities":false})"),
     {200, kSchemaNoFlag},
     page(kSchemaNoFlagPage)},
    {"update_oca_schema",
     R"({"governanceId":"g1","schemaId":"s1","showInAccountabilities":"yes"})",
     nothing_sent(),
     {},
     rejected(arg_error("update_oca_schema", "showInAccountabilities",
                        "invalid type: string \"yes\", expected a boolean"))},
    {"remove_oca_schema",
     R"({"governanceId":"g1","schemaId":"s1"})",
     sent("DELETE", "/governance/g1/oca-schemas/s1"),
     {200, kSchema},
     page("null")},
    {"remove_oca_repository",
     R"({"governanceId":"g1","repoId":"r/1"})",
     sent("DELETE", "/governance/g1/oca-repositories/r%2F1"),
     {204, ""},
     page("null")},
    {"remove_oca_repository",
     R"({"governanceId":"g1","repoId":"r1"})",
     sent("DELETE", "/governance/g1/oca-repositories/r1"),
     {404, kNotFound},
     kNotFoundFailure},
};
BRIDGE_AREA_TEST(GovernanceOca, register_governance_commands, kOcaCases);

// The governance area is served by the governance, credential and document
// files together; this file serves 24 of its commands.
TEST(GovernanceCommandsTest, EveryCommandOfTheAreaIsServed) {
  CommandRegistry registry;
  register_governance_commands(registry);
  register_credential_commands(registry);
  register_document_commands(registry);
  const std::size_t area = test::expect_area_served(registry, CommandArea::Governance);
  EXPECT_EQ(area, 42u);
  EXPECT_EQ(registry.handler_count(), area);
  CommandRegistry own;
  register_governance_commands(own);
  EXPECT_EQ(own.handler_count(), 24u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
