// Governed file records: registry entries with their nested locations and
// metadata, the status words in both forms, approvals with their decision
// members, file contexts and shares whose page form leaves absent texts out,
// share histories and file versions. Each on both roads, with writer goldens
// for minimal and full forms.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "daemon-client/records/files.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::with;
using json_roads::with_more;

const std::string kRegistryWords =
    "expected one of `PendingApproval`, `Active`, `Archived`, `Deprecated`";
const std::string kApprovalWords = "expected one of `Pending`, `Approved`, `Rejected`, `Cancelled`";
const std::string kChangeWords =
    "expected one of `InitialVersion`, `ContentModified`, `MetadataModified`, `SchemaApplied`, "
    "`SchemaUpdated`, `SignatureAdded`";

TEST(FileWords, ReadBothFormsAndWriteTheirNames) {
  expect_roads<FileRegistryStatus>({
      {R"("PendingApproval")", R"(ok "PendingApproval")"},
      {R"("Archived")", R"(ok "Archived")"},
      {R"({"Active":null})", R"(ok "Active")"},
      {R"({"Active" : null})", R"(ok "Active")"},
      {R"("active")", "unknown variant `active`, " + kRegistryWords + " at line 1 column 8"},
      {R"({"Bogus":1})", "unknown variant `Bogus`, " + kRegistryWords + " at line 1 column 8"},
      {R"({"Active":{}})", "invalid type: map, expected unit at line 1 column 11"},
      {R"({"Active":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {"{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
  });
  expect_roads<FileApprovalStatus>({
      {R"("Cancelled")", R"(ok "Cancelled")"},
      {R"({"Rejected":null})", R"(ok "Rejected")"},
      {R"("Canceled")", "unknown variant `Canceled`, " + kApprovalWords + " at line 1 column 10"},
      {R"({"Pending":null,"Approved":null})", "expected value at line 1 column 15",
       "invalid value: map, expected map with a single key"},
  });
  expect_roads<FileChangeType>({
      {R"("SchemaUpdated")", R"(ok "SchemaUpdated")"},
      {R"({"SchemaApplied":null})", R"(ok "SchemaApplied")"},
      {R"("schemaUpdated")",
       "unknown variant `schemaUpdated`, " + kChangeWords + " at line 1 column 15"},
  });
}

const std::string kPrimary =
    R"({"id":"l1","path":"/srv/a","filename":"a.pdf","added_at":"t0","added_by":"EA",)"
    R"("is_primary":true,"is_active":false,"removed_at":"t1","removed_by":"EB"})";
const std::string kLocationBare =
    R"({"id":"l2","path":"/b","filename":"b","added_at":"t","added_by":"E","is_primary":false,)"
    R"("is_active":true})";
const std::string kLocationBareOut =
    with_more(kLocationBare, R"(,"removed_at":null,"removed_by":null)");

TEST(FileLocationRecord, RemovalMembersAreOptionalButKeepTheirPlace) {
  const std::string no_active = with(kLocationBare, R"(,"is_active":true)", "");
  const std::string text_primary =
      with(kLocationBare, R"("is_primary":false)", R"("is_primary":"yes")");
  const std::string null_primary =
      with(kLocationBare, R"("is_primary":false)", R"("is_primary":null)");
  const std::string path_twice =
      with(kLocationBare, R"("path":"/b")", R"("path":"/b","path":"/c")");
  const std::string removed_twice =
      with_more(kLocationBare, R"(,"removed_by":null,"removed_by":"E")");
  const std::string number_removed = with_more(kLocationBare, R"(,"removed_at":5)");
  const std::string nine = R"(["l","p","f","a","b",true,false,null,null])";
  const std::string eight = R"(["l","p","f","a","b",true,false,null])";
  const std::string ten = R"(["l","p","f","a","b",true,false,null,null,1])";
  expect_roads<FileLocation>({
      {kPrimary, "ok " + kPrimary},
      {kLocationBare, "ok " + kLocationBareOut},
      {with_more(kLocationBare, R"(,"removed_at":null,"Path":"x","more":[null])"),
       "ok " + kLocationBareOut},
      {no_active, "missing field `is_active`" + at_end(no_active)},
      {text_primary,
       "invalid type: string \"yes\", expected a boolean" + at_end_of(text_primary, R"("yes")")},
      {null_primary, "invalid type: null, expected a boolean" + at_end_of(null_primary, "null")},
      {path_twice, "duplicate field `path`" + at_end_of(path_twice, R"("/b","path")"),
       "ok " + with(kLocationBareOut, R"("path":"/b")", R"("path":"/c")")},
      {removed_twice,
       "duplicate field `removed_by`" + at_end_of(removed_twice, R"(null,"removed_by")"),
       "ok " + with(kLocationBareOut, R"("removed_by":null)", R"("removed_by":"E")")},
      {number_removed,
       "invalid type: integer `5`, expected a string" + at_end_of(number_removed, ":5")},
      {nine,
       R"(ok {"id":"l","path":"p","filename":"f","added_at":"a","added_by":"b","is_primary":true,)"
       R"("is_active":false,"removed_at":null,"removed_by":null})"},
      {eight, "invalid length 8, expected struct FileLocation with 9 elements" + at_end(eight)},
      {ten, "trailing characters" + at_end_of(ten, "null,1"),
       "invalid length 10, expected fewer elements in array"},
  });
}

const std::string kMetadata =
    R"({"filename":"a.pdf","file_type":"application/pdf","file_size":18446744073709551615,)"
    R"("custom":{"z":[{"b":1,"a":2}],"m":1.5,"a":-7},"version":0,"modified_at":"t",)"
    R"("modified_by":"EA"})";
const std::string kMetadataOut = with(kMetadata, R"({"z":[{"b":1,"a":2}],"m":1.5,"a":-7})",
                                      R"({"a":-7,"m":1.5,"z":[{"a":2,"b":1}]})");

TEST(FileMetadataRecord, EveryMemberRequiredCustomMayBeNull) {
  const std::string size = R"("file_size":18446744073709551615)";
  auto size_as = [&](std::string_view v) {
    return with(kMetadata, size, R"("file_size":)" + std::string(v));
  };
  const std::string no_custom =
      with(kMetadata, R"("custom":{"z":[{"b":1,"a":2}],"m":1.5,"a":-7},)", "");
  const std::string negative = size_as("-1");
  const std::string fraction = size_as("1.5");
  const std::string exponent = size_as("1e3");
  const std::string too_big = size_as("18446744073709551616");
  const std::string text_version = with(kMetadata, R"("version":0)", R"("version":"3")");
  const std::string six = R"(["a","b",1,null,2,"t"])";
  expect_roads<FileMetadata>({
      {kMetadata, "ok " + kMetadataOut},
      {size_as("0"), "ok " + with(kMetadataOut, size, R"("file_size":0)")},
      {with(kMetadata, R"({"z":[{"b":1,"a":2}],"m":1.5,"a":-7})", "null"),
       "ok " + with(kMetadata, R"({"z":[{"b":1,"a":2}],"m":1.5,"a":-7})", "null")},
      {no_custom, "missing field `custom`" + at_end(no_custom)},
      {negative, "invalid value: integer `-1`, expected usize" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `1.5`, expected usize" + at_end_of(fraction, "1.5")},
      {exponent,
       "invalid type: floating point `1000.0`, expected usize" + at_end_of(exponent, "1e3")},
      {too_big, "invalid type: floating point `1.8446744073709552e19`, expected usize" +
                    at_end_of(too_big, "616")},
      {text_version,
       "invalid type: string \"3\", expected usize" + at_end_of(text_version, R"("3")")},
      {R"(["a","b",1,null,2,"t","m"])",
       R"(ok {"filename":"a","file_type":"b","file_size":1,"custom":null,"version":2,)"
       R"("modified_at":"t","modified_by":"m"})"},
      {six, "invalid length 6, expected struct FileMetadata with 7 elements" + at_end(six)},
      {R"("a.pdf")",
       "invalid type: string \"a.pdf\", expected struct FileMetadata at line 1 column 7"},
      {"null", "invalid type: null, expected struct FileMetadata at line 1 column 4"},
  });
}

const std::string kRegistry =
    R"({"id":"f1","governance_id":"g1","content_hash":"EH","locations":[)" + kPrimary + "," +
    kLocationBare + R"(],"metadata":)" + kMetadata +
    R"(,"schema_id":"s1","schema_version":"2","status":"Archived","first_added_at":"t0",)"
    R"("last_modified_at":"t1"})";
const std::string kRegistryOut =
    with(with(kRegistry, kMetadata, kMetadataOut), kLocationBare, kLocationBareOut);
const std::string kRegistryMinimal =
    R"({"id":"f1","governance_id":"g1","content_hash":"EH","locations":[],"metadata":)" +
    kMetadata + R"(,"status":"PendingApproval","first_added_at":"t0","last_modified_at":"t1"})";
const std::string kRegistryMinimalOut =
    with(with(kRegistryMinimal, kMetadata, kMetadataOut), R"("status")",
         R"("schema_id":null,"schema_version":null,"status")");

TEST(FileRegistryRecord, NestedRecordsAndTheStatusWord) {
  const std::string no_status = with(kRegistryMinimal, R"("status":"PendingApproval",)", "");
  const std::string no_id_status = with(no_status, R"("id":"f1",)", "");
  const std::string lower = with(kRegistryMinimal, R"("PendingApproval")", R"("active")");
  const std::string bogus = with(kRegistryMinimal, R"("PendingApproval")", R"({"Bogus":1})");
  const std::string null_status = with(kRegistryMinimal, R"("PendingApproval")", "null");
  const std::string schema_twice =
      with_more(kRegistryMinimal, R"(,"schema_id":null,"schema_id":null)");
  const std::string null_locations =
      with(kRegistryMinimal, R"("locations":[])", R"("locations":null)");
  const std::string text_location =
      with(kRegistryMinimal, R"("locations":[])", R"("locations":["x"])");
  const std::string no_metadata = with(kRegistryMinimal, R"("metadata":)" + kMetadata + ",", "");
  const std::string bad_metadata = with(kRegistryMinimal, R"("version":0)", R"("version":-1)");
  const std::string ten =
      R"(["f1","g1","EH",[],)" + kMetadata + R"(,null,null,"Active","t0","t1"])";
  const std::string nine = R"(["f1","g1","EH",[],)" + kMetadata + R"(,null,null,"Active","t0"])";
  expect_roads<FileRegistry>({
      {kRegistry, "ok " + kRegistryOut},
      {kRegistryMinimal, "ok " + kRegistryMinimalOut},
      {with_more(kRegistryMinimal, R"(,"schema_id":null,"schema_version":null,"Status":1)"),
       "ok " + kRegistryMinimalOut},
      {with(kRegistryMinimal, R"("PendingApproval")", R"({"Active":null})"),
       "ok " + with(kRegistryMinimalOut, R"("PendingApproval")", R"("Active")")},
      {no_status, "missing field `status`" + at_end(no_status)},
      {no_id_status, "missing field `id`" + at_end(no_id_status)},
      {lower, "unknown variant `active`, " + kRegistryWords + at_end_of(lower, R"("active")")},
      {bogus, "unknown variant `Bogus`, " + kRegistryWords + at_end_of(bogus, R"({"Bogus")")},
      {null_status, "expected value" + at_end_of(null_status, R"("status":n)"),
       "invalid type: null, expected string or map"},
      {schema_twice, "duplicate field `schema_id`" + at_end_of(schema_twice, R"(null,"schema_id")"),
       "ok " + kRegistryMinimalOut},
      {null_locations,
       "invalid type: null, expected a sequence" + at_end_of(null_locations, "null")},
      {text_location, "invalid type: string \"x\", expected struct FileLocation" +
                          at_end_of(text_location, R"(["x")")},
      {no_metadata, "missing field `metadata`" + at_end(no_metadata)},
      {bad_metadata, "invalid value: integer `-1`, expected usize" + at_end_of(bad_metadata, "-1")},
      {ten, "ok " + with(kRegistryMinimalOut, R"("PendingApproval")", R"("Active")")},
      {nine, "invalid length 9, expected struct FileRegistry with 10 elements" + at_end(nine)},
      {"[]", "invalid length 0, expected struct FileRegistry with 10 elements at line 1 column 2"},
      {"1", "invalid type: integer `1`, expected struct FileRegistry at line 1 column 1"},
  });
  const std::string second_without_hash =
      "[" + kRegistry + "," + with(kRegistryMinimal, R"("content_hash":"EH",)", "") + "]";
  expect_roads<std::vector<FileRegistry>>({
      {"[]", "ok []"},
      {kRegistryMinimal, "invalid type: map, expected a sequence at line 1 column 1"},
      {second_without_hash, "missing field `content_hash` at line 1 column " +
                                std::to_string(second_without_hash.size() - 1)},
  });
  // What the page gets reads back as the same entry.
  auto entry = json::read_text<FileRegistry>(kRegistry);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, FileRegistryStatus::Archived);
  EXPECT_EQ(entry->metadata.file_size, std::numeric_limits<std::uint64_t>::max());
  auto again = json::read_text<FileRegistry>(to_page_text(*entry));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *entry);
  EXPECT_EQ(to_page_text(std::vector<FileRegistry>{*entry}), "[" + kRegistryOut + "]");
}

const std::string kPending =
    R"({"id":"ap1","file_registry_id":"f1","status":"Pending","requested_by_aid":"EA",)"
    R"("requested_by_name":"Ann","requested_at":"t0","request_reason":"review"})";
const std::string kPendingOut = with_more(
    kPending,
    R"(,"approved_by_aid":null,"approved_by_name":null,"approved_at":null,"approval_notes":null,)"
    R"("rejected_by_aid":null,"rejected_by_name":null,"rejected_at":null,"rejection_reason":null)");
const std::string kDecided =
    R"({"id":"ap1","file_registry_id":"f1","status":"Rejected","requested_by_aid":"EA",)"
    R"("requested_by_name":"Ann","requested_at":"t0","request_reason":"","approved_by_aid":"EB",)"
    R"("approved_by_name":"Bob","approved_at":"t1","approval_notes":"fine","rejected_by_aid":"EC",)"
    R"("rejected_by_name":"Cy","rejected_at":"t2","rejection_reason":"late"})";

TEST(FileApprovalRecord, DecisionMembersAreOptional) {
  const std::string no_reason = with(kPending, R"(,"request_reason":"review")", "");
  const std::string null_reason = with(kPending, R"("review")", "null");
  const std::string no_file_status =
      with(kPending, R"("file_registry_id":"f1","status":"Pending",)", "");
  const std::string canceled = with(kPending, R"("Pending")", R"("Canceled")");
  const std::string lower = with(kPending, R"("Pending")", R"("approved")");
  const std::string two_words =
      with(kPending, R"("Pending")", R"({"Pending":null,"Approved":null})");
  const std::string notes_twice =
      with_more(kPending, R"(,"approval_notes":null,"approval_notes":null)");
  const std::string fifteen =
      R"(["ap1","f1","Pending","EA","Ann","t0","review",null,null,null,null,null,null,null,null])";
  const std::string fourteen =
      R"(["ap1","f1","Pending","EA","Ann","t0","review",null,null,null,null,null,null,null])";
  const std::string sixteen =
      R"(["ap1","f1","Pending","EA","Ann","t0","review",null,null,null,null,null,null,null,null,1])";
  expect_roads<FileApproval>({
      {kPending, "ok " + kPendingOut},
      {kPendingOut, "ok " + kPendingOut},
      {kDecided, "ok " + kDecided},
      {with_more(kPending, R"(,"extra":{"status":1})"), "ok " + kPendingOut},
      {with(kPending, R"("Pending")", R"({"Approved":null})"),
       "ok " + with(kPendingOut, R"("Pending")", R"("Approved")")},
      {no_reason, "missing field `request_reason`" + at_end(no_reason)},
      {null_reason, "invalid type: null, expected a string" + at_end_of(null_reason, "null")},
      {no_file_status, "missing field `file_registry_id`" + at_end(no_file_status)},
      {canceled,
       "unknown variant `Canceled`, " + kApprovalWords + at_end_of(canceled, R"("Canceled")")},
      {lower, "unknown variant `approved`, " + kApprovalWords + at_end_of(lower, R"("approved")")},
      {two_words, "expected value" + at_end_of(two_words, R"({"Pending":null)"),
       "invalid value: map, expected map with a single key"},
      {notes_twice,
       "duplicate field `approval_notes`" + at_end_of(notes_twice, R"(null,"approval_notes")"),
       "ok " + kPendingOut},
      {fifteen, "ok " + kPendingOut},
      {fourteen,
       "invalid length 14, expected struct FileApproval with 15 elements" + at_end(fourteen)},
      {sixteen, "trailing characters" + at_end_of(sixteen, "null,1"),
       "invalid length 16, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct FileApproval at line 1 column 4"},
      {R"("ap1")", "invalid type: string \"ap1\", expected struct FileApproval at line 1 column 5"},
  });
  expect_roads<std::vector<FileApproval>>({
      {"[]", "ok []"},
      {kPending, "invalid type: map, expected a sequence at line 1 column 1"},
      {"[" + kPending + "," + kDecided + "]", "ok [" + kPendingOut + "," + kDecided + "]"},
  });
  auto decided = json::read_text<FileApproval>(kDecided);
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->status, FileApprovalStatus::Rejected);
  EXPECT_EQ(to_page_text(*decided), kDecided);
  auto again = json::read_text<FileApproval>(to_page_text(*decided));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *decided);
}

const std::string kContext =
    R"({"id":"c1","file_hash":"EH","file_name":"a.pdf","file_path":"/a","file_type":"pdf",)"
    R"("identifier_id":"i1","identifier_aid":"EA","governance_template_id":"g1",)"
    R"("governance_name":"Board","oca_bundle_said":"EO","context_data":{"k":[1,"x"]},)"
    R"("created_at":"t0","updated_at":"t1"})";
const std::string kContextBare =
    R"({"id":"c1","file_hash":"EH","identifier_id":"i1","identifier_aid":"EA",)"
    R"("governance_template_id":"g1","governance_name":"Board","oca_bundle_said":"EO",)"
    R"("context_data":null,"created_at":"t0","updated_at":"t1"})";

TEST(FileContextRecord, AbsentFileNamesAreLeftOut) {
  const std::string null_names = with(kContextBare, R"("file_hash":"EH",)",
                                      R"("file_hash":"EH","file_name":null,"file_path":null,)"
                                      R"("file_type":null,)");
  const std::string empty_type =
      with(kContextBare, R"("file_hash":"EH",)", R"("file_hash":"EH","file_type":"",)");
  const std::string no_data = with(kContextBare, R"("context_data":null,)", "");
  const std::string data_order =
      with(kContextBare, R"("context_data":null)", R"("context_data":{"b":1,"a":2,"b":3})");
  const std::string no_id_updated =
      with(with(kContextBare, R"("id":"c1",)", ""), R"(,"updated_at":"t1")", "");
  const std::string other_case =
      with(kContextBare, R"("id":"c1","file_hash":"EH")", R"("ID":"c1","fileHash":"EH")");
  const std::string name_twice = with_more(kContextBare, R"(,"file_name":null,"file_name":"a")");
  const std::string thirteen =
      R"(["c1","EH",null,null,null,"i1","EA","g1","Board","EO",null,"t0","t1"])";
  const std::string twelve = R"(["c1","EH",null,null,null,"i1","EA","g1","Board","EO",null,"t0"])";
  const std::string fourteen =
      R"(["c1","EH",null,null,null,"i1","EA","g1","Board","EO",null,"t0","t1",1])";
  const std::string null_first =
      R"([null,"EH",null,null,null,"i1","EA","g1","Board","EO",null,"t0","t1"])";
  expect_roads<FileContext>({
      {kContext, "ok " + kContext},
      {kContextBare, "ok " + kContextBare},
      {null_names, "ok " + kContextBare},
      {empty_type, "ok " + empty_type},
      {no_data, "missing field `context_data`" + at_end(no_data)},
      {data_order,
       "ok " + with(kContextBare, R"("context_data":null)", R"("context_data":{"a":2,"b":3})")},
      {no_id_updated, "missing field `id`" + at_end(no_id_updated)},
      {other_case, "missing field `id`" + at_end(other_case)},
      {name_twice, "duplicate field `file_name`" + at_end_of(name_twice, R"(null,"file_name")"),
       "ok " + with(kContextBare, R"("file_hash":"EH",)", R"("file_hash":"EH","file_name":"a",)")},
      {thirteen, "ok " + kContextBare},
      {twelve, "invalid length 12, expected struct FileContext with 13 elements" + at_end(twelve)},
      {fourteen, "trailing characters" + at_end_of(fourteen, R"("t1",1)"),
       "invalid length 14, expected fewer elements in array"},
      {null_first, "invalid type: null, expected a string" + at_end_of(null_first, "[null")},
      {"null", "invalid type: null, expected struct FileContext at line 1 column 4"},
  });
  const std::string second_without_hash =
      "[" + kContext + "," + with(kContextBare, R"("file_hash":"EH",)", "") + "]";
  expect_roads<std::vector<FileContext>>({
      {"[]", "ok []"},
      {second_without_hash, "missing field `file_hash` at line 1 column " +
                                std::to_string(second_without_hash.size() - 1)},
  });
  auto list = json::read_text<std::vector<FileContext>>("[" + kContext + "," + kContextBare + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(to_page_text(*list), "[" + kContext + "," + kContextBare + "]");
  EXPECT_EQ(to_page_text(list->at(1)), kContextBare);
  EXPECT_EQ(to_page_text(std::vector<FileContext>{}), "[]");
}

const std::string kShareBare =
    R"({"id":"s1","file_hash":"EH","file_name":"a.pdf","recipient_name":"Bob",)"
    R"("recipient_aid":"EB","sharing_mode":"copy","confidentiality":"internal","shared_at":"t"})";
const std::string kShareBareOut =
    with(kShareBare, R"("shared_at")", R"("shared_by_name":"","shared_by_aid":"","shared_at")");
const std::string kShare =
    R"({"id":"s1","file_hash":"EH","file_name":"a.pdf","recipient_name":"Bob",)"
    R"("recipient_aid":"EB","sharing_mode":"copy","confidentiality":"internal",)"
    R"("shared_by_name":"Ann","shared_by_aid":"EA","shared_at":"t","file_path":"/a",)"
    R"("channel_said":"EC","message_id":"m1"})";

TEST(ShareRecordRecord, DefaultedSharerAndTrailingTextsLeftOut) {
  const std::string null_sharer = with_more(kShareBare, R"(,"shared_by_aid":null)");
  const std::string null_channel =
      with_more(kShareBare, R"(,"channel_said":null,"message_id":"m")");
  const std::string no_name_time =
      with(with(kShareBare, R"("file_name":"a.pdf",)", ""), R"(,"shared_at":"t")", "");
  const std::string ten = R"(["s1","EH","a.pdf","Bob","EB","copy","internal","","","t"])";
  const std::string thirteen =
      R"(["s1","EH","a.pdf","Bob","EB","copy","internal","Ann","EA","t","/a","EC","m1"])";
  const std::string fourteen =
      R"(["s1","EH","a.pdf","Bob","EB","copy","internal","Ann","EA","t","/a","EC","m1",1])";
  const std::string seven = R"(["s1","EH","a.pdf","Bob","EB","copy","internal"])";
  const std::string eight = R"(["s1","EH","a.pdf","Bob","EB","copy","internal","Ann"])";
  const std::string five = R"(["s1","EH","a.pdf","Bob","EB"])";
  expect_roads<ShareRecord>({
      {kShareBare, "ok " + kShareBareOut},
      {kShare, "ok " + kShare},
      {null_sharer, "invalid type: null, expected a string" + at_end_of(null_sharer, "null")},
      {null_channel, "ok " + with_more(kShareBareOut, R"(,"message_id":"m")")},
      {no_name_time, "missing field `file_name`" + at_end(no_name_time)},
      {ten, "ok " + kShareBareOut},
      {R"(["s1","EH","a.pdf","Bob","EB","copy","internal","","","t",null,"EC"])",
       "ok " + with_more(kShareBareOut, R"(,"channel_said":"EC")")},
      {thirteen, "ok " + kShare},
      // The sharer may run out, the time of sharing may not.
      {seven, "invalid length 9, expected struct ShareRecord with 13 elements" + at_end(seven)},
      {eight, "invalid length 9, expected struct ShareRecord with 13 elements" + at_end(eight)},
      {five, "invalid length 5, expected struct ShareRecord with 13 elements" + at_end(five)},
      {fourteen, "trailing characters" + at_end_of(fourteen, R"("m1",1)"),
       "invalid length 14, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct ShareRecord at line 1 column 4"},
  });
  auto shares = json::read_text<std::vector<ShareRecord>>("[" + kShare + "," + kShareBare + "]");
  ASSERT_TRUE(shares);
  EXPECT_EQ(to_page_text(*shares), "[" + kShare + "," + kShareBareOut + "]");
  EXPECT_EQ(to_page_text(shares->at(0)), kShare);
}

TEST(ShareHistoryRecord, OneListMember) {
  const std::string null_shares = R"({"shares":null})";
  const std::string no_shares = R"({"share":[]})";
  const std::string twice = R"({"shares":[],"shares":[]})";
  const std::string third_bad = R"({"shares":[)" + kShare + "," + kShareBare + "," +
                                with(kShareBare, R"("id":"s1",)", "") + "]}";
  expect_roads<ShareHistoryResponse>({
      {R"({"shares":[]})", R"(ok {"shares":[]})"},
      {R"({"total":2,"shares":[)" + kShareBare + R"(],"next":null})",
       R"(ok {"shares":[)" + kShareBareOut + "]}"},
      {"[[" + kShare + "]]", R"(ok {"shares":[)" + kShare + "]}"},
      {null_shares, "invalid type: null, expected a sequence" + at_end_of(null_shares, "null")},
      {no_shares, "missing field `shares`" + at_end(no_shares)},
      {twice, "duplicate field `shares`" + at_end_of(twice, R"([],"shares")"),
       R"(ok {"shares":[]})"},
      {third_bad, "missing field `id` at line 1 column " + std::to_string(third_bad.size() - 2)},
      {"[]",
       "invalid length 0, expected struct ShareHistoryResponse with 1 element at line 1 column 2"},
      {R"("x")",
       "invalid type: string \"x\", expected struct ShareHistoryResponse at line 1 column 3"},
  });
  auto history = json::read_text<ShareHistoryResponse>(R"({"shares":[)" + kShare + "]}");
  ASSERT_TRUE(history);
  EXPECT_EQ(to_page_text(*history), R"({"shares":[)" + kShare + "]}");
}

const std::string kVersion =
    R"({"id":"v1","file_registry_id":"f1","version_number":3,"content_hash":"EH",)"
    R"("change_type":"SignatureAdded","change_description":"signed","changed_by_aid":"EA",)"
    R"("changed_by_name":"Ann","created_at":"t"})";

TEST(FileVersionRecord, NineRequiredMembers) {
  const std::string number = R"("version_number":3)";
  auto number_as = [&](std::string_view v) {
    return with(kVersion, number, R"("version_number":)" + std::string(v));
  };
  const std::string negative = number_as("-1");
  const std::string fraction = number_as("1.5");
  const std::string whole_float = number_as("3.0");
  const std::string text_number = number_as(R"("3")");
  const std::string lower = with(kVersion, R"("SignatureAdded")", R"("signatureAdded")");
  const std::string null_description = with(kVersion, R"("signed")", "null");
  const std::string no_created = with(kVersion, R"(,"created_at":"t")", "");
  const std::string capital_id = with(kVersion, R"("id":"v1")", R"("ID":"v1")");
  const std::string nine = R"(["v1","f1",0,"EH","InitialVersion","first","EA","Ann","t"])";
  const std::string eight = R"(["v1","f1",0,"EH","InitialVersion","first","EA","Ann"])";
  const std::string ten = R"(["v1","f1",0,"EH","InitialVersion","first","EA","Ann","t","x"])";
  expect_roads<FileVersion>({
      {kVersion, "ok " + kVersion},
      {with_more(kVersion, R"(,"note":{"a":[1]})"), "ok " + kVersion},
      {number_as("0"), "ok " + with(kVersion, number, R"("version_number":0)")},
      {with(kVersion, R"("SignatureAdded")", R"({"SchemaApplied":null})"),
       "ok " + with(kVersion, R"("SignatureAdded")", R"("SchemaApplied")")},
      {negative, "invalid value: integer `-1`, expected usize" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `1.5`, expected usize" + at_end_of(fraction, "1.5")},
      {whole_float,
       "invalid type: floating point `3.0`, expected usize" + at_end_of(whole_float, "3.0")},
      {text_number,
       "invalid type: string \"3\", expected usize" + at_end_of(text_number, R"("3")")},
      {lower, "unknown variant `signatureAdded`, " + kChangeWords +
                  at_end_of(lower, R"("signatureAdded")")},
      {null_description,
       "invalid type: null, expected a string" + at_end_of(null_description, "null")},
      {no_created, "missing field `created_at`" + at_end(no_created)},
      {capital_id, "missing field `id`" + at_end(capital_id)},
      {nine, R"(ok {"id":"v1","file_registry_id":"f1","version_number":0,"content_hash":"EH",)"
             R"("change_type":"InitialVersion","change_description":"first","changed_by_aid":"EA",)"
             R"("changed_by_name":"Ann","created_at":"t"})"},
      {eight, "invalid length 8, expected struct FileVersion with 9 elements" + at_end(eight)},
      {ten, "trailing characters" + at_end_of(ten, R"("t",")"),
       "invalid length 10, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct FileVersion at line 1 column 1"},
  });
  const std::string one_bad = "[" + kVersion + "," + lower + "]";
  expect_roads<std::vector<FileVersion>>({
      {"[]", "ok []"},
      {one_bad, "unknown variant `signatureAdded`, " + kChangeWords +
                    at_end_of(one_bad, R"("signatureAdded")")},
  });
  auto versions = json::read_text<std::vector<FileVersion>>("[" + kVersion + "]");
  ASSERT_TRUE(versions);
  EXPECT_EQ(to_page_text(*versions), "[" + kVersion + "]");
}

const std::string kDocPolicy =
    R"({"access":"view_only","watermark":true,"agreements":["nda"],"credential_schemas":[],)"
    R"("guest_allowed":false})";
const std::string kRule = R"({"prefix":"docs/","policy":)" + kDocPolicy + "}";

TEST(PathPolicyRecord, PrefixDefaultsPolicyRequired) {
  const std::string no_policy = R"({"prefix":"docs/"})";
  const std::string null_prefix = R"({"prefix":null,"policy":{}})";
  const std::string policy_first = "[" + kDocPolicy + "]";
  const std::string three = R"(["docs/",{},1])";
  const std::string prefix_twice = R"({"prefix":"a","prefix":"b","policy":{}})";
  expect_roads<PathPolicy>({
      {kRule, "ok " + kRule},
      {R"({"policy":)" + kDocPolicy + R"(,"mode":"x"})", "ok " + with(kRule, "docs/", "")},
      {R"(["docs/",)" + kDocPolicy + "]", "ok " + kRule},
      {no_policy, "missing field `policy`" + at_end(no_policy)},
      {null_prefix, "invalid type: null, expected a string" + at_end_of(null_prefix, "null")},
      {prefix_twice, "duplicate field `prefix`" + at_end_of(prefix_twice, R"("a","prefix")"),
       R"(ok {"prefix":"b","policy":{"access":"download","agreements":[],"credential_schemas":[],)"
       R"("guest_allowed":false}})"},
      {R"(["docs/"])",
       "invalid length 1, expected struct PathPolicy with 2 elements at line 1 column 9"},
      {"[]", "invalid length 1, expected struct PathPolicy with 2 elements at line 1 column 2"},
      {policy_first, "invalid type: map, expected a string at line 1 column 2"},
      {three, "trailing characters" + at_end_of(three, "{},1"),
       "invalid length 3, expected fewer elements in array"},
  });
  const std::string second_bad = "[" + kRule + R"(,{"prefix":"x"}])";
  expect_roads<std::vector<PathPolicy>>({
      {"[]", "ok []"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {R"(["docs/"])",
       "invalid type: string \"docs/\", expected struct PathPolicy at line 1 column 8"},
      {second_bad, "missing field `policy`" + at_end_of(second_bad, R"("x"})")},
  });
  // Over the WebSocket a rule goes as a value, its members sorted.
  auto rules = json::read_text<std::vector<PathPolicy>>("[" + kRule + "]");
  ASSERT_TRUE(rules);
  EXPECT_EQ(json::write_text(json::to_value(*rules)),
            R"([{"policy":{"access":"view_only","agreements":["nda"],"credential_schemas":[],)"
            R"("guest_allowed":false,"watermark":true},"prefix":"docs/"}])");
  EXPECT_EQ(json::write_text(*rules), "[" + kRule + "]");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
