// Backup verification and restore answers: required lists, usize counts,
// the short restore array, and the key-ordered form the page receives.
#include <gtest/gtest.h>

#include <string>

#include "daemon-client/records/backup.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::with;

const std::string kVerify =
    R"({"valid":true,"scope":"full","created_at":"2024-05-01T10:00:00Z","version":3,)"
    R"("categories":[{"id":"mail","file_count":2,"total_bytes":40}],)"
    R"("plugin_data":[{"plugin_id":"p","entry_count":1,"total_bytes":7}],)"
    R"("total_file_count":3,"total_bytes":47})";

TEST(VerifyBackupResponseRecord, ReadsOrFailsAsAWhole) {
  const std::string no_lists =
      with(with(kVerify, R"([{"id":"mail","file_count":2,"total_bytes":40}])", "[]"),
           R"([{"plugin_id":"p","entry_count":1,"total_bytes":7}])", "[]");
  const std::string no_plugin_data =
      with(kVerify, R"("plugin_data":[{"plugin_id":"p","entry_count":1,"total_bytes":7}],)", "");
  const std::string no_scope_version =
      with(with(kVerify, R"("scope":"full",)", ""), R"("version":3,)", "");
  const std::string big_version = with(kVerify, R"("version":3)", R"("version":4294967296)");
  const std::string negative_total = with(kVerify, R"("total_bytes":47)", R"("total_bytes":-47)");
  const std::string float_count = with(kVerify, R"("file_count":2)", R"("file_count":2.0)");
  const std::string negative_entries = with(kVerify, R"("entry_count":1)", R"("entry_count":-1)");
  const std::string no_entries = with(kVerify, R"("entry_count":1,)", "");
  expect_roads<VerifyBackupResponse>({
      {kVerify, "ok " + kVerify},
      {with(kVerify, R"("valid":true,)", R"("notes":{"n":[1]},"valid":true,)"), "ok " + kVerify},
      {no_lists, "ok " + no_lists},
      {no_plugin_data, "missing field `plugin_data`" + at_end(no_plugin_data)},
      {no_scope_version, "missing field `scope`" + at_end(no_scope_version)},
      {big_version,
       "invalid value: integer `4294967296`, expected u32" + at_end_of(big_version, "4294967296")},
      {negative_total,
       "invalid value: integer `-47`, expected u64" + at_end_of(negative_total, "-47")},
      {float_count,
       "invalid type: floating point `2.0`, expected usize" + at_end_of(float_count, "2.0")},
      {negative_entries,
       "invalid value: integer `-1`, expected usize" + at_end_of(negative_entries, "-1")},
      {no_entries, "missing field `entry_count`" + at_end_of(no_entries, R"("total_bytes":7})")},
      {"null", "invalid type: null, expected struct VerifyBackupResponse at line 1 column 4"},
  });
  auto max = json::read_text<VerifyBackupResponse>(
      with(kVerify, R"("version":3)", R"("version":4294967295)"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->version, 4294967295u);
  EXPECT_EQ(max->categories.at(0).file_count, 2u);
}

TEST(VerifyBackupResponseRecord, PageReceivesMembersInKeyOrder) {
  auto read = json::read_text<VerifyBackupResponse>(
      with(kVerify, R"("valid":true,)", R"("notes":"x","valid":true,)"));
  ASSERT_TRUE(read);
  EXPECT_EQ(to_page_text(*read),
            R"({"categories":[{"file_count":2,"id":"mail","total_bytes":40}],)"
            R"("created_at":"2024-05-01T10:00:00Z",)"
            R"("plugin_data":[{"entry_count":1,"plugin_id":"p","total_bytes":7}],)"
            R"("scope":"full","total_bytes":47,"total_file_count":3,"valid":true,"version":3})");
}

const std::string kRestore =
    R"({"status":"done","scope":"full","created_at":"c",)"
    R"("items_restored":{"files_written":1,"files_skipped":2,"dirs_created":3},)"
    R"("restart_required":true,"plugins_restored":["a"],"plugins_skipped":[],)"
    R"("plugins_failed":["b"]})";

TEST(RestoreBackupResponseRecord, PluginListsDefaultTheRestIsRequired) {
  const std::string empty_lists =
      R"(ok {"status":"done","scope":"full","created_at":"c",)"
      R"("items_restored":{"files_written":1,"files_skipped":2,"dirs_created":3},)"
      R"("restart_required":false,"plugins_restored":[],"plugins_skipped":[],)"
      R"("plugins_failed":[]})";
  const std::string no_items = with(
      kRestore, R"("items_restored":{"files_written":1,"files_skipped":2,"dirs_created":3},)", "");
  const std::string no_restart = with(kRestore, R"("restart_required":true,)", "");
  const std::string counts_text =
      with(kRestore, R"({"files_written":1,"files_skipped":2,"dirs_created":3})", R"("all")");
  const std::string counts_short =
      with(kRestore, R"({"files_written":1,"files_skipped":2,"dirs_created":3})", "[1,2]");
  const std::string four = R"(["done","full","c",[1,2,3]])";
  const std::string nine = R"(["done","full","c",[1,2,3],false,[],[],[],[]])";
  expect_roads<RestoreBackupResponse>({
      {kRestore, "ok " + kRestore},
      {with(kRestore, R"(,"plugins_failed":["b"])", ""),
       "ok " + with(kRestore, R"("plugins_failed":["b"])", R"("plugins_failed":[])")},
      {R"(["done","full","c",{"files_written":1,"files_skipped":2,"dirs_created":3},false])",
       empty_lists},
      {R"(["done","full","c",[1,2,3],false])", empty_lists},
      {four,
       "invalid length 4, expected struct RestoreBackupResponse with 8 elements" + at_end(four)},
      {nine, "trailing characters" + at_end_of(nine, "[],[],[],["),
       "invalid length 9, expected fewer elements in array"},
      {no_items, "missing field `items_restored`" + at_end(no_items)},
      {no_restart, "missing field `restart_required`" + at_end(no_restart)},
      {counts_text, "invalid type: string \"all\", expected struct RestoreCounts" +
                        at_end_of(counts_text, R"("all")")},
      {counts_short, "invalid length 2, expected struct RestoreCounts with 3 elements" +
                         at_end_of(counts_short, "[1,2]")},
  });
  // The request family reads an empty body as null.
  auto empty = json::read_value<RestoreBackupResponse>(json::Value());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "invalid type: null, expected struct RestoreBackupResponse");
}

TEST(RestoreBackupResponseRecord, PageReceivesEveryKeyInKeyOrder) {
  auto read = json::read_text<RestoreBackupResponse>(R"(["s","full","c",[1,2,3],true])");
  ASSERT_TRUE(read);
  EXPECT_EQ(to_page_text(*read),
            R"({"created_at":"c","items_restored":{"dirs_created":3,"files_skipped":2,)"
            R"("files_written":1},"plugins_failed":[],"plugins_restored":[],)"
            R"("plugins_skipped":[],"restart_required":true,"scope":"full","status":"s"})");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
