// Synced-folder records: the folder state of a space with its all-default
// members, the outcome of the last run with its failed files and result
// words, the folder summary with its running sync's progress, the offers of
// folders and a folder's files. Each on both roads, with writer goldens for
// minimal and full forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon-client/records/filesync.hpp"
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

const std::string kResultWords =
    "expected one of `received`, `published`, `up_to_date`, `waiting_for_owner`, `failed`";

const std::string kOutcomeMinimal = R"({"result":"up_to_date","at":"t0"})";
const std::string kOutcomeMinimalOut =
    R"({"result":"up_to_date","at":"t0","written":0,"moved":0,"deleted":0,"conflicts":0,)"
    R"("failed":[],"failed_count":0,"error":null})";
const std::string kOutcomeFull =
    R"({"result":"failed","at":"t0","written":1,"moved":2,"deleted":3,"conflicts":4,)"
    R"("failed":[{"path":"a","reason":"r"}],"failed_count":9,"error":"disk full"})";

TEST(FolderSyncOutcomeRecord, ResultAndTimeRequiredTheRestDefaulted) {
  const std::string no_result_at = R"({"written":1})";
  const std::string no_at = R"({"result":"received"})";
  const std::string null_at = R"({"result":"received","at":null})";
  const std::string null_failed = with_more(kOutcomeMinimal, R"(,"failed":null)");
  const std::string no_reason = with_more(kOutcomeMinimal, R"(,"failed":[{"path":"a"}])");
  const std::string null_written = with_more(kOutcomeMinimal, R"(,"written":null)");
  const std::string object_result = R"({"result":{"waiting_for_owner":null},"at":"t0"})";
  const std::string bad_result = R"({"result":"Failed","at":"t0"})";
  const std::string number_result = R"({"result":3,"at":"t0"})";
  const std::string true_result = R"({"result":{"failed":true},"at":"t0"})";
  const std::string two_results = R"({"result":{"failed":null,"received":null},"at":"t0"})";
  const std::string one = R"(["received"])";
  const std::string ten = R"(["received","t0",0,0,0,0,[],0,null,1])";
  expect_roads<FolderSyncOutcome>({
      {kOutcomeMinimal, "ok " + kOutcomeMinimalOut},
      {kOutcomeFull, "ok " + kOutcomeFull},
      {no_result_at, "missing field `result`" + at_end(no_result_at)},
      {no_at, "missing field `at`" + at_end(no_at)},
      {null_at, "invalid type: null, expected a string" + at_end_of(null_at, "null")},
      {null_failed, "invalid type: null, expected a sequence" + at_end_of(null_failed, "null")},
      {no_reason, "missing field `reason`" + at_end_of(no_reason, R"("a"})")},
      {null_written, "invalid type: null, expected u64" + at_end_of(null_written, "null")},
      {object_result, "ok " + with(kOutcomeMinimalOut, "up_to_date", "waiting_for_owner")},
      {bad_result,
       "unknown variant `Failed`, " + kResultWords + at_end_of(bad_result, "\"Failed\"")},
      {R"({"result":{"failed":null},"at":"t0"})",
       "ok " + with(kOutcomeMinimalOut, "up_to_date", "failed")},
      {number_result, "expected value" + at_end_of(number_result, "3"),
       "invalid type: integer `3`, expected string or map"},
      {true_result, "invalid type: boolean `true`, expected unit" + at_end_of(true_result, "true")},
      {two_results, "expected value" + at_end_of(two_results, R"("failed":null)"),
       "invalid value: map, expected map with a single key"},
      {R"(["published","t0"])", "ok " + with(kOutcomeMinimalOut, "up_to_date", "published")},
      {one, "invalid length 1, expected struct FolderSyncOutcome with 9 elements" + at_end(one)},
      {ten, "trailing characters" + at_end_of(ten, "null,1"),
       "invalid length 10, expected fewer elements in array"},
  });
}

const std::string kStateOut =
    R"({"local_root":null,"offer_pending":false,"file_count":0,"total_bytes":0,)"
    R"("last_synced_at":null,"paused":false,"lan_only":false,"ended":false,"failures":0,)"
    R"("behind":false,"last_outcome":null})";

TEST(SpaceFolderStateRecord, EveryMemberDefaultedAndNullIsAbsent) {
  const std::string full =
      R"({"local_root":"/srv/f","offer_pending":true,"file_count":18446744073709551615,)"
      R"("total_bytes":5,"last_synced_at":"t1","paused":true,"lan_only":true,"ended":true,)"
      R"("failures":2,"behind":true,"last_outcome":)" +
      kOutcomeMinimalOut + "}";
  const std::string null_paused = R"({"paused":null})";
  const std::string text_ended = R"({"ended":"yes"})";
  const std::string root_twice = R"({"local_root":null,"local_root":"/a"})";
  const std::string bad_outcome = R"({"last_outcome":{"at":"t0"}})";
  const std::string twelve = R"([null,false,0,0,null,false,false,false,0,false,null,1])";
  expect_roads<SpaceFolderState>({
      {"{}", "ok " + kStateOut},
      {"[]", "ok " + kStateOut},
      {full, "ok " + full},
      {R"({"local_root":null,"last_synced_at":null,"last_outcome":null})", "ok " + kStateOut},
      {R"(["/r",true])",
       "ok " + with(with(kStateOut, R"("local_root":null)", R"("local_root":"/r")"),
                    R"("offer_pending":false)", R"("offer_pending":true)")},
      {null_paused, "invalid type: null, expected a boolean" + at_end_of(null_paused, "null")},
      {text_ended,
       R"(invalid type: string "yes", expected a boolean)" + at_end_of(text_ended, R"("yes")")},
      // A parsed value keeps the later of two equal keys.
      {root_twice, "duplicate field `local_root`" + at_end_of(root_twice, R"(null,"local_root")"),
       "ok " + with(kStateOut, R"("local_root":null)", R"("local_root":"/a")")},
      {bad_outcome, "missing field `result`" + at_end_of(bad_outcome, R"("t0"})")},
      {twelve, "trailing characters" + at_end_of(twelve, "null,1"),
       "invalid length 12, expected fewer elements in array"},
  });
  // Null in place of the state is an absent state, unlike the empty object.
  expect_roads<std::optional<SpaceFolderState>>({
      {"null", "ok null"},
      {"{}", "ok " + kStateOut},
      {"1", "invalid type: integer `1`, expected struct SpaceFolderState at line 1 column 1"},
  });
}

TEST(SyncFailureRecord, LimitIsOptionalInBothForms) {
  const std::string bare = R"({"path":"a","reason":"too big"})";
  const std::string limited = R"({"path":"a","reason":"too big","limit_bytes":5})";
  const std::string negative = with(limited, "5", "-5");
  const std::string text_limit = with(limited, "5", R"("5")");
  const std::string one = R"(["a"])";
  const std::string four = R"(["a","r",5,1])";
  expect_roads<std::vector<SyncFailure>>({
      {"[]", "ok []"},
      {"[" + bare + R"(,["a","too big"],["a","too big",null],["a","too big",5]])",
       "ok [" + bare + "," + bare + "," + bare + "," + limited + "]"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
  expect_roads<SyncFailure>({
      {with_more(bare, R"(,"limit_bytes":null)"), "ok " + bare},
      {negative, "invalid value: integer `-5`, expected u64" + at_end_of(negative, "-5")},
      {text_limit, R"(invalid type: string "5", expected u64)" + at_end_of(text_limit, R"("5")")},
      {R"({"reason":"r"})", "missing field `path` at line 1 column 14"},
      {one, "invalid length 1, expected struct SyncFailure with 3 elements" + at_end(one)},
      {four, "trailing characters" + at_end_of(four, "5,1"),
       "invalid length 4, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct SyncFailure at line 1 column 1"},
  });
}

TEST(FolderEndRecord, NullIsNoEndAndAllThreeTextsRequired) {
  const std::string end = R"({"reason":"closed","by":"Eo","at":"t0"})";
  const std::string two = R"(["closed","Eo"])";
  expect_roads<std::optional<FolderEnd>>({
      {"null", "ok null"},
      {end, "ok " + end},
      {R"(["closed","Eo","t0"])", "ok " + end},
      {R"({"at":"t0"})", "missing field `reason` at line 1 column 11"},
      {R"({"reason":"closed","at":"t0"})", "missing field `by` at line 1 column 29"},
      {two, "invalid length 2, expected struct FolderEnd with 3 elements" + at_end(two)},
      {R"("closed")",
       R"(invalid type: string "closed", expected struct FolderEnd at line 1 column 8)"},
  });
}

const std::string kProgressMinimal =
    R"({"folder_id":"f1","phase":"scan","started_at":"t0","files_total":3,"files_done":1,)"
    R"("bytes_total":10,"bytes_done":4})";
const std::string kProgressMinimalOut =
    R"({"folder_id":"f1","phase":"scan","started_at":"t0","files_total":3,"files_done":1,)"
    R"("files_failed":0,"bytes_total":10,"bytes_done":4})";
const std::string kProgressFull =
    R"({"folder_id":"f1","phase":"send","started_at":"t0","files_total":3,"files_done":1,)"
    R"("files_failed":1,"bytes_total":10,"bytes_done":4,"current":"a.txt","files":[)"
    R"({"path":"a.txt","size":18446744073709551615,"status":"sending","error":"e","bytes_done":9},)"
    R"({"path":"b","size":1,"status":"anything"}]})";

TEST(FolderProgressRecord, NullIsNoSyncAndSevenCountersAndTextsRequired) {
  const std::string spaced_null = " \n null";
  const std::string no_bytes_done = with(kProgressMinimal, R"(,"bytes_done":4)", "");
  const std::string no_phase_bytes_total =
      with(with(kProgressMinimal, R"("phase":"scan",)", ""), R"("bytes_total":10,)", "");
  const std::string null_failed = with_more(kProgressMinimal, R"(,"files_failed":null)");
  const std::string null_current_files =
      with_more(kProgressMinimal, R"(,"current":null,"files":null)");
  const std::string empty_files = with_more(kProgressMinimal, R"(,"files":[])");
  const std::string cased_files = with_more(kProgressMinimal, R"(,"Files":7,"extra":{"a":[]})");
  const std::string object_files = with_more(kProgressMinimal, R"(,"files":{})");
  const std::string phase_twice = with_more(kProgressMinimal, R"(,"phase":"send")");
  const std::string fraction_total = with(kProgressMinimal, "10", "1.5");
  const std::string eight = R"(["f1","scan","t0",3,1,0,10,4])";
  const std::string five = R"(["f1","scan","t0",3,1])";
  const std::string seven = R"(["f1","scan","t0",3,1,0,10])";
  const std::string eleven = R"(["f1","scan","t0",3,1,0,10,4,null,null,1])";
  expect_roads<std::optional<FolderProgress>>({
      {"null", "ok null"},
      {spaced_null, "ok null"},
      {"nul x", "expected ident at line 1 column 4",
       "unparsable: expected ident at line 1 column 4"},
      {kProgressMinimal, "ok " + kProgressMinimalOut},
      {kProgressFull, "ok " + kProgressFull},
      {no_bytes_done, "missing field `bytes_done`" + at_end(no_bytes_done)},
      {no_phase_bytes_total, "missing field `phase`" + at_end(no_phase_bytes_total)},
      {null_failed, "invalid type: null, expected u64" + at_end_of(null_failed, "null")},
      {null_current_files, "ok " + kProgressMinimalOut},
      {empty_files, "ok " + with_more(kProgressMinimalOut, R"(,"files":[])")},
      {cased_files, "ok " + kProgressMinimalOut},
      {object_files,
       "invalid type: map, expected a sequence" + at_end_of(object_files, R"("files":{)")},
      // A parsed value keeps the later of two equal keys.
      {phase_twice, "duplicate field `phase`" + at_end_of(phase_twice, R"(4,"phase")"),
       "ok " + with(kProgressMinimalOut, "scan", "send")},
      {fraction_total,
       "invalid type: floating point `1.5`, expected u64" + at_end_of(fraction_total, "1.5")},
      {eight, "ok " + kProgressMinimalOut},
      {five, "invalid length 6, expected struct FolderProgress with 10 elements" + at_end(five)},
      {seven, "invalid length 7, expected struct FolderProgress with 10 elements" + at_end(seven)},
      {eleven, "trailing characters" + at_end_of(eleven, "null,1"),
       "invalid length 11, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct FolderProgress at line 1 column 1"},
  });
}

TEST(FileProgressRecord, PathSizeAndStatusRequiredErrorAndBytesLeftOut) {
  const std::string bare = R"({"path":"a","size":5,"status":"queued"})";
  const std::string null_optionals = with_more(bare, R"(,"error":null,"bytes_done":null)");
  const std::string overdone = with_more(bare, R"(,"bytes_done":9)");
  const std::string null_status = with(bare, R"("queued")", "null");
  const std::string negative_size = with(bare, "5", "-1");
  const std::string text_bytes = with_more(bare, R"(,"bytes_done":"9")");
  const std::string number_error = with_more(bare, R"(,"error":1)");
  const std::string no_size = R"({"path":"a","status":"queued"})";
  const std::string size_twice = with_more(bare, R"(,"size":6)");
  const std::string two = R"(["a",5])";
  const std::string six = R"(["a",5,"queued",null,null,1])";
  expect_roads<FileProgress>({
      {bare, "ok " + bare},
      {null_optionals, "ok " + bare},
      {overdone, "ok " + overdone},
      {with_more(bare, R"(,"Path":"b","more":[1,{}])"), "ok " + bare},
      {R"(["a",5,"queued"])", "ok " + bare},
      {R"(["a",5,"queued","e",2])", R"(ok {"path":"a","size":5,"status":"queued","error":"e",)"
                                    R"("bytes_done":2})"},
      {null_status, "invalid type: null, expected a string" + at_end_of(null_status, "null")},
      {negative_size, "invalid value: integer `-1`, expected u64" + at_end_of(negative_size, "-1")},
      {text_bytes, R"(invalid type: string "9", expected u64)" + at_end_of(text_bytes, R"("9")")},
      {number_error,
       "invalid type: integer `1`, expected a string" + at_end_of(number_error, R"("error":1)")},
      {no_size, "missing field `size`" + at_end(no_size)},
      {size_twice, "duplicate field `size`" + at_end_of(size_twice, R"("queued","size")"),
       "ok " + with(bare, "5", "6")},
      {two, "invalid length 2, expected struct FileProgress with 5 elements" + at_end(two)},
      {six, "trailing characters" + at_end_of(six, "null,1"),
       "invalid length 6, expected fewer elements in array"},
      {R"("a")", R"(invalid type: string "a", expected struct FileProgress at line 1 column 3)"},
  });
  // A bad entry fails the whole progress record.
  const std::string bad_entry = with_more(kProgressMinimal, R"(,"files":[)" + null_status + "]");
  expect_roads<std::optional<FolderProgress>>({
      {bad_entry, "invalid type: null, expected a string" + at_end_of(bad_entry, "null")},
  });
}

const std::string kSummaryMinimal =
    R"({"id":"f1","owner_aid":"Eo","local_alias":"me","local_root":"/f","role":"anything"})";
// Seventeen keys: the optional texts as null, the five left-out members gone.
const std::string kSummaryMinimalOut =
    R"({"id":"f1","members":[],"notify_channel":null,"owner_aid":"Eo","local_alias":"me",)"
    R"("local_root":"/f","role":"anything","base_snapshot":null,"announced_snapshot":null,)"
    R"("paused":false,"file_count":0,"total_bytes":0,"created_at":null,"shared_at":null,)"
    R"("snapshot_at":null,"last_synced_at":null,"lan_only":false})";
const std::string kSummaryFull =
    R"({"id":"f1","members":["Eb","Ea"],"notify_channel":"Cn","owner_aid":"Eo",)"
    R"("local_alias":"me","local_root":"/f","role":"owner","base_snapshot":"s1",)"
    R"("announced_snapshot":"s2","paused":true,"file_count":18446744073709551615,)"
    R"("total_bytes":7,"created_at":"t0","shared_at":"t1","snapshot_at":"t2",)"
    R"("last_synced_at":"t3","sync_failures":[{"path":"a","reason":"big","limit_bytes":5},)"
    R"({"path":"b","reason":"locked"}],"progress":)" +
    kProgressMinimalOut +
    R"(,"last_outcome":{"a":[1,null,true],"b":{"c":"d"}},"lan_only":true,)"
    R"("ended":{"reason":"closed","by":"Eo","at":"t4"},"left":{"a":"x","z":"y"}})";

// The first seven values in array form, then as many of the rest as given.
std::string summary_array(std::string_view rest = "") {
  return R"(["f1",[],null,"Eo","me","/f","anything")" + std::string(rest) + "]";
}

TEST(FolderSummaryRecord, FiveRequiredTextsTheRestDefaultedOrLeftOut) {
  const std::string unsorted =
      with(with(kSummaryFull, R"({"a":"x","z":"y"})", R"({"z":"y","a":"x"})"),
           R"({"a":[1,null,true],"b":{"c":"d"}})", R"({"b":{"c":"d"},"a":[1,null,true]})");
  const std::string null_optionals = with_more(
      kSummaryMinimal,
      R"(,"notify_channel":null,"progress":null,"last_outcome":null,"ended":null,"created_at":null)");
  const std::string empty_lists =
      with_more(kSummaryMinimal, R"(,"sync_failures":[],"left":{},"members":[])");
  const std::string scalar_outcome = with_more(kSummaryMinimal, R"(,"last_outcome":"done")");
  const std::string unknown_twice =
      with_more(kSummaryMinimal, R"(,"extra":{"a":1},"extra":[null])");
  const std::string no_role = with(kSummaryMinimal, R"(,"role":"anything")", "");
  const std::string no_id_role = with(no_role, R"("id":"f1",)", "");
  const std::string id_twice = with_more(kSummaryMinimal, R"(,"id":"f2")");
  const std::string null_members = with_more(kSummaryMinimal, R"(,"members":null)");
  const std::string null_left = with_more(kSummaryMinimal, R"(,"left":null)");
  const std::string null_failures = with_more(kSummaryMinimal, R"(,"sync_failures":null)");
  const std::string null_paused = with_more(kSummaryMinimal, R"(,"paused":null)");
  const std::string number_left = with_more(kSummaryMinimal, R"(,"left":{"a":1})");
  const std::string negative_count = with_more(kSummaryMinimal, R"(,"file_count":-1)");
  const std::string fraction_bytes = with_more(kSummaryMinimal, R"(,"total_bytes":1.5)");
  const std::string bad_progress = with_more(kSummaryMinimal, R"(,"progress":{"phase":"x"})");
  const std::string two_ended = with_more(kSummaryMinimal, R"(,"ended":["closed","Eo"])");
  const std::string twenty_two =
      summary_array(R"(,null,null,false,0,0,null,null,null,null,[],null,null,false,null,{})");
  const std::string twenty_three =
      summary_array(R"(,null,null,false,0,0,null,null,null,null,[],null,null,false,null,{},1)");
  const std::string six = R"(["f1",[],null,"Eo","me","/f"])";
  const std::string four = R"(["f1",[],null,"Eo"])";
  const std::string one = R"(["f1"])";
  expect_roads<FolderSummary>({
      {kSummaryMinimal, "ok " + kSummaryMinimalOut},
      {kSummaryFull, "ok " + kSummaryFull},
      {unsorted, "ok " + kSummaryFull},
      {null_optionals, "ok " + kSummaryMinimalOut},
      {empty_lists, "ok " + kSummaryMinimalOut},
      {scalar_outcome,
       "ok " + with(kSummaryMinimalOut, R"("lan_only")", R"("last_outcome":"done","lan_only")")},
      {unknown_twice, "ok " + kSummaryMinimalOut},
      {no_role, "missing field `role`" + at_end(no_role)},
      {no_id_role, "missing field `id`" + at_end(no_id_role)},
      // A parsed value keeps the later of two equal keys.
      {id_twice, "duplicate field `id`" + at_end_of(id_twice, R"(,"id")"),
       "ok " + with(kSummaryMinimalOut, "f1", "f2")},
      {null_members,
       "invalid type: null, expected a sequence" + at_end_of(null_members, R"("members":null)")},
      {null_left, "invalid type: null, expected a map" + at_end_of(null_left, R"("left":null)")},
      {null_failures, "invalid type: null, expected a sequence" +
                          at_end_of(null_failures, R"("sync_failures":null)")},
      {null_paused,
       "invalid type: null, expected a boolean" + at_end_of(null_paused, R"("paused":null)")},
      {number_left,
       "invalid type: integer `1`, expected a string" + at_end_of(number_left, R"("a":1)")},
      {negative_count, "invalid value: integer `-1`, expected usize" +
                           at_end_of(negative_count, R"("file_count":-1)")},
      {fraction_bytes, "invalid type: floating point `1.5`, expected u64" +
                           at_end_of(fraction_bytes, R"("total_bytes":1.5)")},
      {bad_progress, "missing field `folder_id`" + at_end_of(bad_progress, R"("x"})")},
      {two_ended, "invalid length 2, expected struct FolderEnd with 3 elements" +
                      at_end_of(two_ended, R"("Eo"])")},
      {summary_array(), "ok " + kSummaryMinimalOut},
      {twenty_two, "ok " + kSummaryMinimalOut},
      {six, "invalid length 6, expected struct FolderSummary with 22 elements" + at_end(six)},
      {four, "invalid length 4, expected struct FolderSummary with 22 elements" + at_end(four)},
      {one, "invalid length 3, expected struct FolderSummary with 22 elements" + at_end(one)},
      {"[]", "invalid length 0, expected struct FolderSummary with 22 elements at line 1 column 2"},
      {twenty_three, "trailing characters" + at_end_of(twenty_three, "{},1"),
       "invalid length 23, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct FolderSummary at line 1 column 4"},
      {R"("f1")", R"(invalid type: string "f1", expected struct FolderSummary at line 1 column 4)"},
  });
  // One bad summary fails the whole list.
  const std::string second_without_id = "[" + kSummaryMinimal + "," + no_id_role + "]";
  expect_roads<std::vector<FolderSummary>>({
      {"[]", "ok []"},
      {"[" + kSummaryMinimal + "," + summary_array() + "]",
       "ok [" + kSummaryMinimalOut + "," + kSummaryMinimalOut + "]"},
      {second_without_id, "missing field `id`" + at_end(with(second_without_id, "]", ""))},
  });
}

const std::string kOfferMinimal = R"({"folder_id":"f1","owner_aid":"Eo","name":"N"})";
const std::string kOfferMinimalOut =
    R"({"folder_id":"f1","channel_said":"","owner_aid":"Eo","name":"N","offered_at":"",)"
    R"("received_at":"","file_count":null,"total_bytes":null,"lan_only":false})";
const std::string kOfferFull =
    R"({"folder_id":"f1","channel_said":"Cs","owner_aid":"Eo","name":"N","offered_at":"t0",)"
    R"("received_at":"t1","file_count":2,"total_bytes":18446744073709551615,"lan_only":true})";

TEST(FolderOfferRecord, ThreeRequiredTextsAndNullOnlyForTheCounts) {
  const std::string null_counts =
      with_more(kOfferMinimal, R"(,"file_count":null,"total_bytes":null)");
  const std::string null_channel = with_more(kOfferMinimal, R"(,"channel_said":null)");
  const std::string null_received = with_more(kOfferMinimal, R"(,"received_at":null)");
  const std::string null_lan = with_more(kOfferMinimal, R"(,"lan_only":null)");
  const std::string one_point_oh = with_more(kOfferMinimal, R"(,"file_count":1.0)");
  const std::string exponent = with_more(kOfferMinimal, R"(,"total_bytes":1e3)");
  const std::string no_name = R"({"folder_id":"f1","owner_aid":"Eo"})";
  const std::string name_twice = with_more(kOfferMinimal, R"(,"name":null)");
  const std::string three = R"(["f1","Eo","N"])";
  const std::string ten = R"(["f1","","Eo","N","","",null,null,false,1])";
  expect_roads<FolderOffer>({
      {kOfferMinimal, "ok " + kOfferMinimalOut},
      {kOfferFull, "ok " + kOfferFull},
      {with_more(kOfferFull, R"(,"extra":{"folder_id":1})"), "ok " + kOfferFull},
      {null_counts, "ok " + kOfferMinimalOut},
      {null_channel, "invalid type: null, expected a string" + at_end_of(null_channel, "null")},
      {null_received, "invalid type: null, expected a string" + at_end_of(null_received, "null")},
      {null_lan, "invalid type: null, expected a boolean" + at_end_of(null_lan, "null")},
      {one_point_oh,
       "invalid type: floating point `1.0`, expected u64" + at_end_of(one_point_oh, "1.0")},
      {exponent,
       "invalid type: floating point `1000.0`, expected u64" + at_end_of(exponent, "1e3")},
      {no_name, "missing field `name`" + at_end(no_name)},
      {name_twice, "duplicate field `name`" + at_end_of(name_twice, R"("N","name")"),
       "invalid type: null, expected a string"},
      {R"(["f1","","Eo","N"])", "ok " + kOfferMinimalOut},
      {three, "invalid length 3, expected struct FolderOffer with 9 elements" + at_end(three)},
      {ten, "trailing characters" + at_end_of(ten, "false,1"),
       "invalid length 10, expected fewer elements in array"},
  });
  expect_roads<std::vector<FolderOffer>>({
      {"[]", "ok []"},
      {"[" + kOfferMinimal + "," + kOfferFull + "]",
       "ok [" + kOfferMinimalOut + "," + kOfferFull + "]"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"[1]", "invalid type: integer `1`, expected struct FolderOffer at line 1 column 2"},
  });
}

TEST(FolderFileRecord, DirWrittenOnlyWhenTrueAndReceivedAtAsNull) {
  const std::string bare = R"({"path":"a","size":1,"modified_ms":-1})";
  const std::string bare_out = with_more(bare, R"(,"received_at":null)");
  const std::string directory =
      R"({"path":"d","size":0,"modified_ms":2,"received_at":"t0","dir":true})";
  const std::string null_dir = with_more(bare, R"(,"dir":null)");
  const std::string negative_size = with(bare, R"("size":1)", R"("size":-1)");
  const std::string fraction_size = with(bare, R"("size":1)", R"("size":1.5)");
  const std::string past_i64 = with(bare, "-1", "9223372036854775808");
  const std::string past_u64 = with(bare, R"("size":1)", R"("size":18446744073709551616)");
  const std::string two = R"(["a",1])";
  const std::string six = R"(["a",1,2,null,false,1])";
  expect_roads<FolderFile>({
      {bare, "ok " + bare_out},
      {with_more(bare, R"(,"received_at":null,"dir":false)"), "ok " + bare_out},
      {directory, "ok " + directory},
      {R"({"path":"a","size":18446744073709551615,"modified_ms":-9223372036854775808})",
       R"(ok {"path":"a","size":18446744073709551615,"modified_ms":-9223372036854775808,)"
       R"("received_at":null})"},
      {null_dir, "invalid type: null, expected a boolean" + at_end_of(null_dir, "null")},
      {negative_size,
       "invalid value: integer `-1`, expected u64" + at_end_of(negative_size, R"("size":-1)")},
      {fraction_size,
       "invalid type: floating point `1.5`, expected u64" + at_end_of(fraction_size, "1.5")},
      {past_u64, "invalid type: floating point `1.8446744073709552e19`, expected u64" +
                     at_end_of(past_u64, "616")},
      {past_i64,
       "invalid value: integer `9223372036854775808`, expected i64" + at_end_of(past_i64, "808")},
      {R"(["a",1,-1])", "ok " + bare_out},
      {two, "invalid length 2, expected struct FolderFile with 5 elements" + at_end(two)},
      {six, "trailing characters" + at_end_of(six, "false,1"),
       "invalid length 6, expected fewer elements in array"},
  });
  // One bad entry fails the whole list.
  const std::string no_size = "[" + bare + R"(,{"path":"b","modified_ms":0}])";
  expect_roads<std::vector<FolderFile>>({
      {"[]", "ok []"},
      {no_size, "missing field `size`" + at_end(with(no_size, "}]", "}"))},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
