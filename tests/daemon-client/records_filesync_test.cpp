// Synced-folder records: the folder state of a space with its all-default
// members, and the outcome of the last run with its failed files and result
// words. Each on both roads, with writer goldens for minimal and full forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon-client/records/filesync.hpp"
#include "tests/support/json_roads.hpp"

namespace {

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

}  // namespace
