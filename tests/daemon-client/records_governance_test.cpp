// Governance records: templates with their policies (defaults that differ
// between the object and the array form), the audit trail (device members
// that an array may leave off), analytics with nested records and count maps,
// co-signing proposals and their submissions, and the verification counters.
// Each on both roads, with writer goldens for minimal and full forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "daemon-client/records/governance.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::via_text;
using json_roads::with;
using json_roads::with_more;

// "[" + the items joined by "," + "]".
std::string array_of(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// The first n items of `items` as an array.
std::string first(const std::vector<std::string>& items, std::size_t n) {
  return array_of({items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n)});
}

const std::string kDefaultPolicies =
    R"({"file_addition_roles":[],"file_approval_roles":[],"metadata_modification_roles":[],)"
    R"("retention_days":null,"require_approval":false,"auto_apply_schema":false})";

TEST(GovernancePoliciesRecord, DefaultsInObjectsButRetentionNeededInArrays) {
  const std::string some =
      R"({"require_approval":true,"retention_days":30,"Retention_Days":1,"x":[{}]})";
  const std::string null_roles = R"({"file_approval_roles":null})";
  const std::string number_role = R"({"file_approval_roles":["admin",7]})";
  const std::string negative = R"({"retention_days":-1})";
  const std::string fraction = R"({"retention_days":1.5})";
  const std::string too_big = R"({"retention_days":18446744073709551616})";
  const std::string text_days = R"({"retention_days":"30"})";
  const std::string null_switch = R"({"require_approval":null})";
  const std::string number_switch = R"({"require_approval":1})";
  const std::string twice = R"({"auto_apply_schema":true,"auto_apply_schema":false})";
  const std::string seven = R"([[],[],[],null,false,false,1])";
  expect_roads<GovernancePolicies>({
      {"{}", "ok " + kDefaultPolicies},
      {some,
       R"(ok {"file_addition_roles":[],"file_approval_roles":[],"metadata_modification_roles":[],)"
       R"("retention_days":30,"require_approval":true,"auto_apply_schema":false})"},
      {R"({"file_addition_roles":["admin","admin"],"retention_days":0,"auto_apply_schema":true,)"
       R"("metadata_modification_roles":["b","a"],"file_approval_roles":["x\"y"]})",
       R"(ok {"file_addition_roles":["admin","admin"],"file_approval_roles":["x\"y"],)"
       R"("metadata_modification_roles":["b","a"],"retention_days":0,"require_approval":false,)"
       R"("auto_apply_schema":true})"},
      {R"({"retention_days":18446744073709551615})",
       with(kDefaultPolicies, "null", "18446744073709551615").insert(0, "ok ")},
      {null_roles, "invalid type: null, expected a sequence" + at_end_of(null_roles, "null")},
      {number_role, "invalid type: integer `7`, expected a string" + at_end_of(number_role, "7")},
      {negative, "invalid value: integer `-1`, expected usize" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `1.5`, expected usize" + at_end_of(fraction, "1.5")},
      {too_big, "invalid type: floating point `1.8446744073709552e19`, expected usize" +
                    at_end_of(too_big, "616")},
      {text_days, "invalid type: string \"30\", expected usize" + at_end_of(text_days, R"("30")")},
      {null_switch, "invalid type: null, expected a boolean" + at_end_of(null_switch, "null")},
      {number_switch,
       "invalid type: integer `1`, expected a boolean" + at_end_of(number_switch, ":1")},
      {twice,
       "duplicate field `auto_apply_schema`" + at_end_of(twice, R"(true,"auto_apply_schema")"),
       "ok " + kDefaultPolicies},
      {"[[],[],[],null]", "ok " + kDefaultPolicies},
      {R"([["a"],[],[],7,true])",
       R"(ok {"file_addition_roles":["a"],"file_approval_roles":[],"metadata_modification_roles":[],)"
       R"("retention_days":7,"require_approval":true,"auto_apply_schema":false})"},
      // The role lists may run out, the retention days may not.
      {"[[],[],[]]",
       "invalid length 3, expected struct GovernancePolicies with 6 elements at line 1 column 10"},
      {"[[]]",
       "invalid length 3, expected struct GovernancePolicies with 6 elements at line 1 column 4"},
      {"[]",
       "invalid length 3, expected struct GovernancePolicies with 6 elements at line 1 column 2"},
      {seven, "trailing characters" + at_end_of(seven, "false,1"),
       "invalid length 7, expected fewer elements in array"},
      {R"("x")",
       "invalid type: string \"x\", expected struct GovernancePolicies at line 1 column 3"},
  });
}

const std::string kRepo =
    R"({"id":"r1","url":"https://oca.example/r","name":"Main","added_at":"t0"})";
const std::string kSchema =
    R"({"id":"s1","said":"ES","name":"Member","repository_url":"u","bundle":{"a":1},)"
    R"("show_in_accountabilities":true,"pulled_at":"t1"})";
const std::string kPolicies =
    R"({"file_addition_roles":["owner"],"file_approval_roles":["admin","owner"],)"
    R"("metadata_modification_roles":[],"retention_days":365,"require_approval":true,)"
    R"("auto_apply_schema":false})";
const std::string kTemplate =
    R"({"id":"g1","name":"Board","description":"Board \"papers\"","issued_count":4,)"
    R"("oca_repositories":[)" +
    kRepo + R"(],"oca_schemas":[)" + kSchema + R"(],"default_schema_id":"s1","policies":)" +
    kPolicies +
    R"(,"file_count":18446744073709551615,"member_count":2,"schema_count":1,)"
    R"("created_at":"2024-01-01","updated_at":"2024-02-01","member_aids":["EA","EB"],)"
    R"("is_private":true})";
const std::string kTemplateMinimal = R"({"id":"g1","name":"n","description":"","issued_count":0})";
const std::string kTemplateMinimalOut =
    R"({"id":"g1","name":"n","description":"","issued_count":0,"oca_repositories":[],)"
    R"("oca_schemas":[],"default_schema_id":null,"policies":null,"file_count":0,)"
    R"("member_count":0,"schema_count":0,"created_at":"","updated_at":"","member_aids":[],)"
    R"("is_private":false})";

const std::vector<std::string> kTemplateItems = {R"("g1")", R"("n")", R"("")", "0", "[]", "[]",
                                                 "null",    "null",   "0",     "0", "0",  R"("")",
                                                 R"("")",   "[]",     "false", "1"};

TEST(GovernanceTemplateRecord, ReadsBothFormsWithItsDefaults) {
  const std::string no_count = with(kTemplateMinimal, R"(,"issued_count":0)", "");
  const std::string no_id_name = R"({"description":"","issued_count":0})";
  const std::string nulls =
      with_more(kTemplateMinimal, R"(,"default_schema_id":null,"policies":null)");
  const std::string null_created = with_more(kTemplateMinimal, R"(,"created_at":null)");
  const std::string negative =
      with(kTemplateMinimal, R"("issued_count":0)", R"("issued_count":-1)");
  const std::string whole_float =
      with(kTemplateMinimal, R"("issued_count":0)", R"("issued_count":2.0)");
  const std::string name_twice = with_more(kTemplateMinimal, R"(,"name":"m")");
  const std::string unknown = with_more(kTemplateMinimal, R"(,"ID":null,"extra":{"id":[1,{}]})");
  const std::string bad_repo =
      with_more(kTemplateMinimal, R"(,"oca_repositories":[{"id":"r","url":"u","name":"n"}])");
  const std::string text_policies = with_more(kTemplateMinimal, R"(,"policies":"strict")");
  const std::string bad_policies =
      with_more(kTemplateMinimal, R"(,"policies":{"require_approval":"yes"})");
  const std::string null_repos = with_more(kTemplateMinimal, R"(,"oca_repositories":null)");
  const std::string four = first(kTemplateItems, 4);
  const std::string six = first(kTemplateItems, 6);
  const std::string sixteen = first(kTemplateItems, 16);
  expect_roads<GovernanceTemplate>({
      {kTemplate, "ok " + kTemplate},
      {kTemplateMinimal, "ok " + kTemplateMinimalOut},
      {nulls, "ok " + kTemplateMinimalOut},
      {unknown, "ok " + kTemplateMinimalOut},
      {with_more(kTemplateMinimal, R"(,"policies":{})"),
       "ok " +
           with(kTemplateMinimalOut, R"("policies":null)", R"("policies":)" + kDefaultPolicies)},
      {no_count, "missing field `issued_count`" + at_end(no_count)},
      {no_id_name, "missing field `id`" + at_end(no_id_name)},
      {null_created, "invalid type: null, expected a string" + at_end_of(null_created, "null")},
      {negative, "invalid value: integer `-1`, expected usize" + at_end_of(negative, "-1")},
      {whole_float,
       "invalid type: floating point `2.0`, expected usize" + at_end_of(whole_float, "2.0")},
      {name_twice, "duplicate field `name`" + at_end_of(name_twice, R"(0,"name")"),
       "ok " + with(kTemplateMinimalOut, R"("name":"n")", R"("name":"m")")},
      {bad_repo, "missing field `added_at`" + at_end_of(bad_repo, R"("name":"n"})")},
      {text_policies, "invalid type: string \"strict\", expected struct GovernancePolicies" +
                          at_end_of(text_policies, R"("strict")")},
      {bad_policies,
       "invalid type: string \"yes\", expected a boolean" + at_end_of(bad_policies, R"("yes")")},
      {null_repos, "invalid type: null, expected a sequence" + at_end_of(null_repos, "null")},
      {first(kTemplateItems, 7), "ok " + kTemplateMinimalOut},
      {first(kTemplateItems, 15), "ok " + kTemplateMinimalOut},
      // The two lists run out, the default schema may not.
      {four,
       "invalid length 6, expected struct GovernanceTemplate with 15 elements" + at_end(four)},
      {six, "invalid length 6, expected struct GovernanceTemplate with 15 elements" + at_end(six)},
      {"[]",
       "invalid length 0, expected struct GovernanceTemplate with 15 elements at line 1 column 2"},
      {sixteen, "trailing characters" + at_end_of(sixteen, "false,1"),
       "invalid length 16, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct GovernanceTemplate at line 1 column 4"},
  });
  // Text alone: a null literal cut short where the policies stand.
  EXPECT_EQ(via_text<GovernanceTemplate>(with_more(kTemplateMinimal, R"(,"policies":nul)")),
            "expected ident at line 1 column 71");
  EXPECT_EQ(via_text<GovernanceTemplate>(R"({"id":"g1","policies":nul)"),
            "EOF while parsing a value at line 1 column 25");
}

TEST(GovernanceTemplateRecord, ListsAndPageText) {
  expect_roads<std::vector<GovernanceTemplate>>({
      {"[]", "ok []"},
      {R"({"id":"g1"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[" + kTemplate + "," + kTemplateMinimal + "]",
       "ok [" + kTemplate + "," + kTemplateMinimalOut + "]"},
  });
  auto read = json::read_text<GovernanceTemplate>(kTemplate);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->file_count, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(read->policies);
  EXPECT_EQ(read->policies->file_approval_roles, (std::vector<std::string>{"admin", "owner"}));
  EXPECT_EQ(to_page_text(*read), kTemplate);
  EXPECT_EQ(to_page_text(std::vector<GovernanceTemplate>{}), "[]");
  // The body of a new template carries the default policies.
  EXPECT_EQ(json::write_text(GovernancePolicies{}), kDefaultPolicies);
}

const std::string kEvents =
    "expected one of `FileAdded`, `FileMoved`, `FileRemoved`, `FileRestored`, "
    "`MetadataChanged`, `SchemaApplied`, `SchemaRemoved`, `ApprovalRequested`, "
    "`ApprovalGranted`, `ApprovalRejected`, `ContentVersionCreated`, `SignatureAdded`, "
    "`SignatureVerified`, `FileShared`, `ShareRevoked`, `GovernanceCreated`, "
    "`GovernanceModified`, `SchemaAdded`, `SchemaRemovedFromGovernance`, `MemberAdded`, "
    "`MemberRemoved`, `FileContextAdded`, `ServiceConnected`, `ServiceLoggedIn`, "
    "`ServiceAttributesShared`, `ServiceConsentIssued`, `ServiceConsentReceived`, "
    "`ServiceDisconnected`";
const std::string kTargets =
    "expected one of `File`, `Schema`, `Governance`, `Member`, `Identifier`, `Service`";

const std::string kAudit =
    R"({"id":"a1","governance_id":"g1","event_type":"FileShared","event_timestamp":"t",)"
    R"("actor_aid":"EA","actor_name":"Ann","target_type":"File","target_id":"f1",)"
    R"("target_display":"report.pdf","action":"share","details":{"b":[2,{"d":1,"c":0}],"a":null}})";
const std::string kAuditOut =
    R"({"id":"a1","governance_id":"g1","event_type":"FileShared","event_timestamp":"t",)"
    R"("actor_aid":"EA","actor_name":"Ann","target_type":"File","target_id":"f1",)"
    R"("target_display":"report.pdf","action":"share","details":{"a":null,"b":[2,{"c":0,"d":1}]},)"
    R"("reason":null,"parent_event_id":null})";

const std::vector<std::string> kAuditItems = {R"("a1")",
                                              R"("g1")",
                                              R"("FileShared")",
                                              R"("t")",
                                              R"("EA")",
                                              R"("Ann")",
                                              R"("File")",
                                              R"("f1")",
                                              R"("report.pdf")",
                                              R"("share")",
                                              R"({"b":[2,{"d":1,"c":0}],"a":null})",
                                              "null",
                                              "null",
                                              R"("EDEV")",
                                              R"("Laptop")",
                                              "null"};

TEST(AuditLogRecord, ReadsBothFormsAndLeavesOutMissingDevices) {
  const std::string with_device = with_more(kAudit, R"(,"device_aid":"EDEV","reason":"why")");
  const std::string null_device = with_more(kAudit, R"(,"device_aid":null,"device_name":null)");
  const std::string reason_twice = with_more(kAudit, R"(,"reason":"r","reason":"s")");
  const std::string null_reason_twice = with_more(kAudit, R"(,"reason":null,"reason":"s")");
  const std::string no_details = with(kAudit, R"(,"details":{"b":[2,{"d":1,"c":0}],"a":null})", "");
  const std::string null_details = with(kAudit, R"({"b":[2,{"d":1,"c":0}],"a":null})", "null");
  const std::string null_id = with(kAudit, R"("id":"a1")", R"("id":null)");
  const std::string no_id_action =
      with(with(kAudit, R"("id":"a1",)", ""), R"("action":"share",)", "");
  const std::string lower_event = with(kAudit, R"("FileShared")", R"("fileShared")");
  const std::string event_payload = with(kAudit, R"("FileShared")", R"({"FileShared":1})");
  const std::string event_two =
      with(kAudit, R"("FileShared")", R"({"FileShared":null,"FileMoved":null})");
  const std::string event_number = with(kAudit, R"("FileShared")", "5");
  const std::string odd_target =
      with(kAudit, R"("target_type":"File")", R"("target_type":"Folder")");
  const std::string twelve = first(kAuditItems, 12);
  const std::string sixteen = first(kAuditItems, 16);
  expect_roads<AuditLog>({
      {kAudit, "ok " + kAuditOut},
      {with_more(kAudit, R"(,"unknown":[{"id":1}])"), "ok " + kAuditOut},
      {with_device, "ok " + with(kAuditOut, R"("reason":null,"parent_event_id":null)",
                                 R"("reason":"why","parent_event_id":null,"device_aid":"EDEV")")},
      {null_device, "ok " + kAuditOut},
      {reason_twice, "duplicate field `reason`" + at_end_of(reason_twice, R"("r","reason")"),
       "ok " + with(kAuditOut, R"("reason":null)", R"("reason":"s")")},
      {null_reason_twice,
       "duplicate field `reason`" + at_end_of(null_reason_twice, R"(null,"reason")"),
       "ok " + with(kAuditOut, R"("reason":null)", R"("reason":"s")")},
      {no_details, "missing field `details`" + at_end(no_details)},
      {null_details, "ok " + with(kAuditOut, R"({"a":null,"b":[2,{"c":0,"d":1}]})", "null")},
      {null_id, "invalid type: null, expected a string" + at_end_of(null_id, "null")},
      {no_id_action, "missing field `id`" + at_end(no_id_action)},
      {with(kAudit, R"("FileShared")", R"({"FileShared":null})"), "ok " + kAuditOut},
      {lower_event,
       "unknown variant `fileShared`, " + kEvents + at_end_of(lower_event, R"("fileShared")")},
      {event_payload,
       "invalid type: integer `1`, expected unit" + at_end_of(event_payload, R"({"FileShared":1)")},
      {event_two, "expected value" + at_end_of(event_two, "null"),
       "invalid value: map, expected map with a single key"},
      {event_number, "expected value" + at_end_of(event_number, ":5"),
       "invalid type: integer `5`, expected string or map"},
      {with(kAudit, R"("target_type":"File")", R"("target_type":"Identifier")"),
       "ok " + with(kAuditOut, R"("target_type":"File")", R"("target_type":"Identifier")")},
      {odd_target, "unknown variant `Folder`, " + kTargets + at_end_of(odd_target, R"("Folder")")},
      // Arrays of 13 and 14 leave the device members out.
      {first(kAuditItems, 15), "ok " + with(kAuditOut, R"("parent_event_id":null)",
                                            R"("parent_event_id":null,"device_aid":"EDEV",)"
                                            R"("device_name":"Laptop")")},
      {first(kAuditItems, 14), "ok " + with(kAuditOut, R"("parent_event_id":null)",
                                            R"("parent_event_id":null,"device_aid":"EDEV")")},
      {first(kAuditItems, 13), "ok " + kAuditOut},
      {twelve, "invalid length 12, expected struct AuditLog with 15 elements" + at_end(twelve)},
      {sixteen, "trailing characters" + at_end_of(sixteen, R"("Laptop",n)"),
       "invalid length 16, expected fewer elements in array"},
  });
}

TEST(AuditLogRecord, ListsFailAsAWhole) {
  const std::string with_number = "[" + kAudit + ",5]";
  expect_roads<std::vector<AuditLog>>({
      {"[]", "ok []"},
      {"[" + kAudit + "," + first(kAuditItems, 13) + "]",
       "ok [" + kAuditOut + "," + kAuditOut + "]"},
      {with_number,
       "invalid type: integer `5`, expected struct AuditLog" + at_end_of(with_number, "},5")},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
  });
  auto logs = json::read_text<std::vector<AuditLog>>("[" + kAudit + "]");
  ASSERT_TRUE(logs);
  EXPECT_EQ(to_page_text(*logs), "[" + kAuditOut + "]");
  EXPECT_EQ(logs->at(0).event_type, AuditEventType::FileShared);
  EXPECT_EQ(to_page_text(std::vector<AuditLog>{}), "[]");
}

const std::string kActivity7 =
    R"({"files_added":1,"files_modified":2,"approvals_granted":3,"shares_created":4})";
const std::string kActivity30 =
    R"({"files_added":10,"files_modified":20,"approvals_granted":30,"shares_created":40})";
const std::string kAnalytics =
    R"({"governance_id":"g1","governance_name":"Board","computed_at":"now",)"
    R"("files":{"total":9,"active":5,"pending_approval":1,"archived":1,"deprecated":1,"duplicates":1},)"
    R"("schemas":{"total":2,"usage":{"a":1,"B":2,"b":18446744073709551615}},)"
    R"("activity":{"last_7_days":)" +
    kActivity7 + R"(,"last_30_days":)" + kActivity30 +
    R"(},"sharing":{"files_shared":3,"unique_recipients":2,"by_confidentiality":{}},)"
    R"("approvals":{"pending":0,"avg_approval_time_hours":2.5,"approval_rate":0.75}})";
// The same figures, the nested records as arrays, the maps out of order.
const std::string kAnalyticsArrays =
    R"(["g1","Board","now",[9,5,1,1,1,1],[2,{"b":18446744073709551615,"a":1,"B":2}],)"
    R"([[1,2,3,4],)" +
    kActivity30 + R"(],[3,2,{}],{"approval_rate":0.75,"pending":0,"avg_approval_time_hours":2.5}])";

TEST(GovernanceAnalyticsRecord, ReadsNestedRecordsInEitherForm) {
  const std::string no_duplicates = with(kAnalytics, R"(,"duplicates":1)", "");
  const std::string approvals_twice =
      with(kAnalytics, R"("pending":0,)", R"("pending":0,"pending":1,)");
  const std::string pending = R"("pending":0)";
  auto pending_as = [&](std::string_view v) {
    return with(kAnalytics, pending, R"("pending":)" + std::string(v));
  };
  const std::string negative = pending_as("-1");
  const std::string whole_float = pending_as("1.0");
  const std::string too_big = pending_as("18446744073709551616");
  const std::string null_rate =
      with(kAnalytics, R"("approval_rate":0.75)", R"("approval_rate":null)");
  const std::string null_name =
      with(kAnalytics, R"("governance_name":"Board")", R"("governance_name":null)");
  const std::string number_time = with(kAnalytics, R"("computed_at":"now")", R"("computed_at":7)");
  const std::string capital_total = with(kAnalytics, R"({"total":9,)", R"({"Total":9,)");
  const std::string no_30 = with(kAnalytics, R"(,"last_30_days":)" + kActivity30, "");
  const std::string no_approvals =
      with(kAnalytics,
           R"(,"approvals":{"pending":0,"avg_approval_time_hours":2.5,"approval_rate":0.75})", "");
  const std::string no_files_approvals = with(
      no_approvals,
      R"("files":{"total":9,"active":5,"pending_approval":1,"archived":1,"deprecated":1,"duplicates":1},)",
      "");
  const std::string map_as_list =
      with(kAnalytics, R"("by_confidentiality":{})", R"("by_confidentiality":[])");
  const std::string map_null =
      with(kAnalytics, R"("by_confidentiality":{})", R"("by_confidentiality":null)");
  const std::string map_negative =
      with(kAnalytics, R"("by_confidentiality":{})", R"("by_confidentiality":{"secret":-3})");
  const std::string map_twice =
      with(kAnalytics, R"("by_confidentiality":{})", R"("by_confidentiality":{"a":1,"a":2})");
  const std::string seven =
      R"(["g1","Board","now",[9,5,1,1,1,1],[2,{}],[[1,2,3,4],[1,2,3,4]],[3,2,{}]])";
  const std::string nine = with(kAnalyticsArrays, "2.5}]", "2.5},null]");
  expect_roads<GovernanceAnalytics>({
      {kAnalytics, "ok " + with(kAnalytics, R"({"a":1,"B":2,"b":18446744073709551615})",
                                R"({"B":2,"a":1,"b":18446744073709551615})")},
      {kAnalyticsArrays, "ok " + with(kAnalytics, R"({"a":1,"B":2,"b":18446744073709551615})",
                                      R"({"B":2,"a":1,"b":18446744073709551615})")},
      {with_more(kAnalytics, R"(,"extra":{"files":null})"),
       "ok " + with(kAnalytics, R"({"a":1,"B":2,"b":18446744073709551615})",
                    R"({"B":2,"a":1,"b":18446744073709551615})")},
      {no_duplicates,
       "missing field `duplicates`" + at_end_of(no_duplicates, R"("deprecated":1})")},
      {approvals_twice,
       "duplicate field `pending`" + at_end_of(approvals_twice, R"("pending":0,"pending")"),
       "ok " + with(with(kAnalytics, R"({"a":1,"B":2,"b":18446744073709551615})",
                         R"({"B":2,"a":1,"b":18446744073709551615})"),
                    pending, R"("pending":1)")},
      {negative, "invalid value: integer `-1`, expected usize" + at_end_of(negative, "-1")},
      {whole_float,
       "invalid type: floating point `1.0`, expected usize" + at_end_of(whole_float, "1.0")},
      {too_big, "invalid type: floating point `1.8446744073709552e19`, expected usize" +
                    at_end_of(too_big, "616")},
      {null_rate, "invalid type: null, expected f64" + at_end_of(null_rate, "null")},
      {null_name, "invalid type: null, expected a string" + at_end_of(null_name, "null")},
      {number_time, "invalid type: integer `7`, expected a string" + at_end_of(number_time, ":7")},
      {capital_total, "missing field `total`" + at_end_of(capital_total, R"("duplicates":1})")},
      {no_30, "missing field `last_30_days`" + at_end_of(no_30, R"("shares_created":4}})")},
      {no_approvals, "missing field `approvals`" + at_end(no_approvals)},
      {no_files_approvals, "missing field `files`" + at_end(no_files_approvals)},
      {map_as_list, "invalid type: sequence, expected a map" + at_end_of(map_as_list, "[")},
      {map_null, "invalid type: null, expected a map" + at_end_of(map_null, "null")},
      {map_negative, "invalid value: integer `-3`, expected usize" + at_end_of(map_negative, "-3")},
      {seven,
       "invalid length 7, expected struct GovernanceAnalytics with 8 elements" + at_end(seven)},
      {nine, "trailing characters" + at_end_of(nine, "2.5},n"),
       "invalid length 9, expected fewer elements in array"},
      {R"("g1")",
       "invalid type: string \"g1\", expected struct GovernanceAnalytics at line 1 column 4"},
  });
  // Text alone can repeat a count map's name: the later count stays.
  auto twice = json::read_text<GovernanceAnalytics>(map_twice);
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(twice->sharing.by_confidentiality, (CountMap{{"a", 2}}));
}

TEST(GovernanceAnalyticsRecord, FloatsGoToThePageInTheirShortestForm) {
  const std::string three_hours =
      with(kAnalytics, R"("avg_approval_time_hours":2.5)", R"("avg_approval_time_hours":3)");
  auto read = json::read_text<GovernanceAnalytics>(three_hours);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->approvals.avg_approval_time_hours, 3.0);
  const std::string page = to_page_text(*read);
  EXPECT_NE(page.find(R"("avg_approval_time_hours":3.0,"approval_rate":0.75)"), std::string::npos)
      << page;

  GovernanceAnalytics odd;
  odd.approvals.avg_approval_time_hours = std::numeric_limits<double>::quiet_NaN();
  odd.approvals.approval_rate = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(
      to_page_text(odd),
      R"({"governance_id":"","governance_name":"","computed_at":"",)"
      R"("files":{"total":0,"active":0,"pending_approval":0,"archived":0,"deprecated":0,"duplicates":0},)"
      R"("schemas":{"total":0,"usage":{}},"activity":{"last_7_days":{"files_added":0,)"
      R"("files_modified":0,"approvals_granted":0,"shares_created":0},"last_30_days":{)"
      R"("files_added":0,"files_modified":0,"approvals_granted":0,"shares_created":0}},)"
      R"("sharing":{"files_shared":0,"unique_recipients":0,"by_confidentiality":{}},)"
      R"("approvals":{"pending":0,"avg_approval_time_hours":null,"approval_rate":null}})");
}

TEST(CountMapResult, AscendingKeysAndWholeCounts) {
  expect_roads<CountMap>({
      {"{}", "ok {}"},
      {R"({"work":3,"home":0,"Zed":18446744073709551615})",
       R"(ok {"Zed":18446744073709551615,"home":0,"work":3})"},
      {R"({"a":-3})", "invalid value: integer `-3`, expected usize at line 1 column 7"},
      {R"({"a":2.0})", "invalid type: floating point `2.0`, expected usize at line 1 column 8"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
  });
  EXPECT_EQ(to_page_text(CountMap{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
}

const std::string kProposal =
    R"({"proposal_id":"p1","group_aid":"EG","initiator_aid":"EI","kind":{"rotate":{"to":2}},)"
    R"("expected_sn":18446744073709551615,"expires_at_unix":-1,"created_at_unix":9223372036854775807})";

TEST(CosignProposalRecord, KindTakesAnyJsonAndTheNumbersTheirKinds) {
  const std::string sn_negative = with(kProposal, "18446744073709551615", "-1");
  const std::string sn_fraction = with(kProposal, "18446744073709551615", "1.5");
  const std::string expiry_fraction =
      with(kProposal, R"("expires_at_unix":-1)", R"("expires_at_unix":1.5)");
  const std::string created_too_big = with(kProposal, "9223372036854775807", "9223372036854775808");
  const std::string no_kind = with(kProposal, R"("kind":{"rotate":{"to":2}},)", "");
  const std::string null_group = with(kProposal, R"("group_aid":"EG")", R"("group_aid":null)");
  const std::string six = R"(["p1","EG","EI",null,0,1])";
  const std::string eight = R"(["p1","EG","EI",null,0,1,2,3])";
  expect_roads<CosignProposalView>({
      {kProposal, "ok " + kProposal},
      {with(kProposal, R"({"rotate":{"to":2}})", "null"),
       "ok " + with(kProposal, R"({"rotate":{"to":2}})", "null")},
      {with(kProposal, R"({"rotate":{"to":2}})", R"("threshold")"),
       "ok " + with(kProposal, R"({"rotate":{"to":2}})", R"("threshold")")},
      {R"(["p1","EG","EI",[1,"x"],0,1,2])",
       R"(ok {"proposal_id":"p1","group_aid":"EG","initiator_aid":"EI","kind":[1,"x"],)"
       R"("expected_sn":0,"expires_at_unix":1,"created_at_unix":2})"},
      {with(kProposal, R"("expires_at_unix":-1)", R"("expires_at_unix":-9223372036854775808)"),
       "ok " +
           with(kProposal, R"("expires_at_unix":-1)", R"("expires_at_unix":-9223372036854775808)")},
      {no_kind, "missing field `kind`" + at_end(no_kind)},
      {null_group, "invalid type: null, expected a string" + at_end_of(null_group, "null")},
      {sn_negative, "invalid value: integer `-1`, expected u64" + at_end_of(sn_negative, "-1")},
      {sn_fraction,
       "invalid type: floating point `1.5`, expected u64" + at_end_of(sn_fraction, "1.5")},
      {expiry_fraction,
       "invalid type: floating point `1.5`, expected i64" + at_end_of(expiry_fraction, "1.5")},
      {created_too_big, "invalid value: integer `9223372036854775808`, expected i64" +
                            at_end_of(created_too_big, "808")},
      {six, "invalid length 6, expected struct CosignProposalView with 7 elements" + at_end(six)},
      {eight, "trailing characters" + at_end_of(eight, "2,3"),
       "invalid length 8, expected fewer elements in array"},
  });
  const std::string second_without_group =
      "[" + kProposal + "," + with(kProposal, R"("group_aid":"EG",)", "") + "]";
  expect_roads<std::vector<CosignProposalView>>({
      {"[]", "ok []"},
      {kProposal, "invalid type: map, expected a sequence at line 1 column 1"},
      {second_without_group,
       "missing field `group_aid`" +
           at_end_of(second_without_group,
                     second_without_group.substr(0, second_without_group.size() - 1))},
      {"[5]", "invalid type: integer `5`, expected struct CosignProposalView at line 1 column 2"},
  });
  auto list = json::read_text<std::vector<CosignProposalView>>("[" + kProposal + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(to_page_text(*list), "[" + kProposal + "]");
}

TEST(ProposalSubmitRecord, TwoMembersInOrder) {
  const std::string text_true = R"({"proposal_id":"p1","immediate":"true"})";
  const std::string no_both = R"({"x":1})";
  expect_roads<ProposalSubmitResponse>({
      {R"({"immediate":true,"proposal_id":"p1","other":null})",
       R"(ok {"proposal_id":"p1","immediate":true})"},
      {R"(["p1",false])", R"(ok {"proposal_id":"p1","immediate":false})"},
      {text_true,
       "invalid type: string \"true\", expected a boolean" + at_end_of(text_true, R"("true")")},
      {no_both, "missing field `proposal_id`" + at_end(no_both)},
      {R"({"proposal_id":"p1"})", "missing field `immediate` at line 1 column 20"},
      {R"(["p1"])",
       "invalid length 1, expected struct ProposalSubmitResponse with 2 elements at line 1 column "
       "6"},
      {R"(["p1",true,1])", "trailing characters at line 1 column 12",
       "invalid length 3, expected fewer elements in array"},
      {"true",
       "invalid type: boolean `true`, expected struct ProposalSubmitResponse at line 1 column 4"},
  });
  EXPECT_EQ(to_page_text(ProposalSubmitResponse{"p1", false}),
            R"({"proposal_id":"p1","immediate":false})");
}

TEST(StatsPayloadRecord, SixCountersInOrder) {
  const std::string zeros =
      R"({"cert_success":0,"said_success":0,"content_success":0,"cert_total":0,"said_total":0,)"
      R"("content_total":0})";
  const std::string no_totals =
      R"({"cert_success":0,"said_success":0,"content_success":0,"cert_total":0})";
  const std::string five = "[1,2,3,4,5]";
  expect_roads<StatsPayload>({
      {zeros, "ok " + zeros},
      {R"({"content_total":1,"said_total":2,"cert_total":3,"content_success":9,"said_success":2,)"
       R"("cert_success":18446744073709551615,"x":[]})",
       R"(ok {"cert_success":18446744073709551615,"said_success":2,"content_success":9,)"
       R"("cert_total":3,"said_total":2,"content_total":1})"},
      {no_totals, "missing field `said_total`" + at_end(no_totals)},
      {"[1,2,3,4,5,6]",
       R"(ok {"cert_success":1,"said_success":2,"content_success":3,"cert_total":4,)"
       R"("said_total":5,"content_total":6})"},
      {five, "invalid length 5, expected struct StatsPayload with 6 elements" + at_end(five)},
      {"[1,2,3,4,5,-6]", "invalid value: integer `-6`, expected usize at line 1 column 13"},
      {"7", "invalid type: integer `7`, expected struct StatsPayload at line 1 column 1"},
  });
  EXPECT_EQ(to_page_text(StatsPayload{}), zeros);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
