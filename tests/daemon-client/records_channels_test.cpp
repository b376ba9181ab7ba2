// Channel records: members with their catch-all role, closures, the three
// annotations of a message, messages, channel details and the channel list
// row. Each table runs both roads (text and parsed value); the goldens are
// what the page receives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon-client/records/channels.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::with;

// `record` (an object's text) without its member `key` (any member but the
// first).
std::string without(const std::string& record, const std::string& key) {
  auto at = record.find(",\"" + key + "\":");
  EXPECT_NE(at, std::string::npos) << key;
  auto end = at + 1;
  int depth = 0;
  bool in_string = false;
  for (auto i = record.find(':', at) + 1; i < record.size(); ++i) {
    char c = record[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if ((c == ',' || c == '}') && depth == 0) {
      end = i;
      break;
    }
  }
  return record.substr(0, at) + record.substr(end);
}

// One row per key: `record` without it fails naming it.
void add_missing(std::vector<Case>& cases, const std::string& record,
                 const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    std::string input = without(record, key);
    cases.push_back({input, "missing field `" + key + "`" + at_end(input)});
  }
}

// One row per member given as null where its record refuses null; an empty
// expectation marks a word, which the text road refuses before its value.
void add_null(std::vector<Case>& cases, const std::string& record,
              const std::vector<std::pair<std::string, std::string>>& members) {
  for (const auto& [key, expected] : members) {
    std::string input = json_roads::with_more(record, ",\"" + key + "\":null");
    if (expected.empty())
      cases.push_back({input, "expected value" + at_end_of(input, ":n"),
                       "invalid type: null, expected string or map"});
    else
      cases.push_back(
          {input, "invalid type: null, expected " + expected + at_end_of(input, "null")});
  }
}

TEST(ChannelMemberRecord, OptionalTextsAndFeaturesLeftOutWhenAbsentOrEmpty) {
  const std::string full =
      R"({"aid":"EA","role":"admin","status":"invited","joined_at":"t1","invited_at":"t0",)"
      R"("topic_token":"tt","features":["calls","files"]})";
  const std::string no_status = R"({"aid":"EA","role":"owner"})";
  const std::string null_features =
      R"({"aid":"EA","role":"owner","status":"active","features":null})";
  const std::string twice = R"({"aid":"EA","aid":"EA","role":"owner","status":"active"})";
  const std::string bad_status = R"({"aid":"EA","role":"owner","status":"banned"})";
  const std::string four = R"(["EA","member","invited",null])";
  const std::string eight = R"(["EA","member","invited",null,null,null,[],"x"])";
  expect_roads<ChannelMember>({
      {R"({"aid":"EA","role":"owner","status":"active"})",
       R"(ok {"aid":"EA","role":"owner","status":"active"})"},
      {full, "ok " + full},
      {R"({"features":[],"joined_at":null,"status":"left","x":{"y":[1]},"role":"moderator","aid":"EA"})",
       R"(ok {"aid":"EA","role":"unknown","status":"left"})"},
      {R"({"aid":"EA","role":{"admin":null},"status":"active"})",
       R"(ok {"aid":"EA","role":"admin","status":"active"})"},
      {no_status, "missing field `status`" + at_end(no_status)},
      {null_features, "invalid type: null, expected a sequence" + at_end_of(null_features, "null")},
      {twice, "duplicate field `aid`" + at_end_of(twice, R"("EA","aid")"),
       R"(ok {"aid":"EA","role":"owner","status":"active"})"},
      {bad_status,
       "unknown variant `banned`, expected one of `active`, `invited`, `left`, `removed`" +
           at_end_of(bad_status, R"("banned")")},
      {R"(["EA","member","invited",null,"t0"])",
       R"(ok {"aid":"EA","role":"member","status":"invited","invited_at":"t0"})"},
      {four, "invalid length 4, expected struct ChannelMember with 7 elements" + at_end(four)},
      {eight, "trailing characters" + at_end_of(eight, R"([],")"),
       "invalid length 8, expected fewer elements in array"},
      {R"("EA")", "invalid type: string \"EA\", expected struct ChannelMember at line 1 column 4"},
  });
  expect_roads<std::vector<ChannelMember>>({
      {"[]", "ok []"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
}

TEST(ChannelClosureRecord, WordsAndTheOptionalCloser) {
  const std::string no_at = R"({"by":"us","reason":"left"})";
  const std::string null_at = R"({"by":"us","reason":"left","at":null})";
  const std::string bad_reason = R"({"by":"us","reason":"kicked","at":"t"})";
  const std::string bad_by = R"({"by":"them","reason":"left","at":"t"})";
  const std::string two = R"(["us","deleted"])";
  expect_roads<ChannelClosure>({
      {R"({"at":"t","reason":"left","by":"peer"})", R"(ok {"by":"peer","reason":"left","at":"t"})"},
      {R"({"by":"peer","reason":"left","at":"t","by_aid":null})",
       R"(ok {"by":"peer","reason":"left","at":"t"})"},
      {R"({"by":{"peer":null},"reason":"peer_nullified","at":"t","by_aid":"EP"})",
       R"(ok {"by":"peer","reason":"peer_nullified","at":"t","by_aid":"EP"})"},
      {no_at, "missing field `at`" + at_end(no_at)},
      {null_at, "invalid type: null, expected a string" + at_end_of(null_at, "null")},
      {bad_reason,
       "unknown variant `kicked`, expected one of `left`, `deleted`, `contact_removed`, "
       "`identity_retired`, `peer_nullified`" +
           at_end_of(bad_reason, R"("kicked")")},
      {bad_by, "unknown variant `them`, expected `us` or `peer`" + at_end_of(bad_by, R"("them")")},
      {R"(["us","deleted","t"])", R"(ok {"by":"us","reason":"deleted","at":"t"})"},
      {two, "invalid length 2, expected struct ChannelClosure with 4 elements" + at_end(two)},
      {"5", "invalid type: integer `5`, expected struct ChannelClosure at line 1 column 1"},
  });
  expect_roads<std::optional<ChannelClosure>>({{"null", "ok null"}});
}

// The annotations a message carries: every member required but an edit's
// reason; written back in declaration order whatever order they came in.
TEST(MessageAnnotationRecords, RequiredMembersAndArrayForms) {
  const std::string no_offtopic = R"({"by_aid":"EA","at":"t","promoted":true})";
  const std::string text_promoted = R"({"by_aid":"EA","at":"t","promoted":"yes","offtopic":false})";
  const std::string null_reason = R"({"by_aid":"EA","at":"t","reason":null})";
  const std::string number_at = R"({"by_aid":"EA","at":5,"reason":"r"})";
  const std::string capital = R"({"By_aid":"EA","at":"t","reason":"r"})";
  const std::string twice_at = R"({"by_aid":"EA","at":"t","at":"t","reason":"r"})";
  const std::string twice_reason =
      R"({"by_aid":"EA","at":"t","content":"c","reason":null,"reason":null})";
  const std::string edit_two = R"(["EA","t"])";
  const std::string edit_five = R"(["EA","t","c","r","x"])";
  expect_roads<Redaction>({
      {R"({"reason":"spam","at":"t","by_aid":"EA","x":[{}]})",
       R"(ok {"by_aid":"EA","at":"t","reason":"spam"})"},
      {"{}", "missing field `by_aid` at line 1 column 2"},
      {null_reason, "invalid type: null, expected a string" + at_end_of(null_reason, "null")},
      {number_at, "invalid type: integer `5`, expected a string" + at_end_of(number_at, "5")},
      {capital, "missing field `by_aid`" + at_end(capital)},
      {twice_at, "duplicate field `at`" + at_end_of(twice_at, R"("t","at")"),
       R"(ok {"by_aid":"EA","at":"t","reason":"r"})"},
      {R"(["EA","t","r"])", R"(ok {"by_aid":"EA","at":"t","reason":"r"})"},
      {R"(["EA","t"])",
       "invalid length 2, expected struct Redaction with 3 elements at line 1 column 10"},
      {"true", "invalid type: boolean `true`, expected struct Redaction at line 1 column 4"},
  });
  expect_roads<MessageEdit>({
      {R"({"by_aid":"EA","at":"t","content":"c","reason":null})",
       R"(ok {"by_aid":"EA","at":"t","content":"c"})"},
      {R"({"by_aid":"EA","at":"t","content":"","reason":"typo"})",
       R"(ok {"by_aid":"EA","at":"t","content":"","reason":"typo"})"},
      {twice_reason, "duplicate field `reason`" + at_end_of(twice_reason, R"(null,"reason")"),
       R"(ok {"by_aid":"EA","at":"t","content":"c"})"},
      {R"(["EA","t","c"])", R"(ok {"by_aid":"EA","at":"t","content":"c"})"},
      {R"(["EA","t","c",null])", R"(ok {"by_aid":"EA","at":"t","content":"c"})"},
      {edit_two,
       "invalid length 2, expected struct MessageEdit with 4 elements" + at_end(edit_two)},
      {edit_five, "trailing characters" + at_end_of(edit_five, R"("r",")"),
       "invalid length 5, expected fewer elements in array"},
  });
  expect_roads<ThreadPromotion>({
      {R"({"offtopic":true,"promoted":false,"at":"t","by_aid":"EA"})",
       R"(ok {"by_aid":"EA","at":"t","promoted":false,"offtopic":true})"},
      {no_offtopic, "missing field `offtopic`" + at_end(no_offtopic)},
      {text_promoted,
       "invalid type: string \"yes\", expected a boolean" + at_end_of(text_promoted, R"("yes")")},
      {R"(["EA","t",true,true])", R"(ok {"by_aid":"EA","at":"t","promoted":true,"offtopic":true})"},
      {R"(["EA","t",true])",
       "invalid length 3, expected struct ThreadPromotion with 4 elements at line 1 column 15"},
  });
}

// Only the seven required members, and the ten keys they are written with.
const std::string kMessage =
    R"({"id":"m1","channel_said":"EC","sender_aid":"EA","content":"hi","timestamp":"2024-05-01",)"
    R"("sn":3,"direction":"Incoming"})";
const std::string kMessageOut =
    R"({"id":"m1","channel_said":"EC","sender_aid":"EA","content":"hi","timestamp":"2024-05-01",)"
    R"("sn":3,"lc":0,"direction":"Incoming","encrypted":false,"status":"Sent"})";
// Every member, in declaration order.
const std::string kFullMessage =
    R"({"id":"m2","channel_said":"EC","sender_aid":"EB","content":"a \"quote\"",)"
    R"("timestamp":"2024-05-02","sn":18446744073709551615,"lc":9,"direction":"Outgoing",)"
    R"("encrypted":true,"status":"Read","redaction":{"by_aid":"EA","at":"t1","reason":"spam"},)"
    R"("edits":[{"by_aid":"EB","at":"t2","content":"a","reason":"typo"},)"
    R"({"by_aid":"EB","at":"t3","content":"b"}],)"
    R"("promotion":{"by_aid":"EA","at":"t4","promoted":true,"offtopic":false},)"
    R"("server_id":"","signature":"0B","signing_aid":"EB","locked":true,"via_p2p":true,)"
    R"("delivered_at":"t5","read_at":"t6"})";

TEST(ChannelMessageRecord, MinimalAndFullForms) {
  const std::string reordered =
      R"({"read_at":"t6","delivered_at":"t5","via_p2p":true,"locked":true,"signing_aid":"EB",)"
      R"("signature":"0B","server_id":"","promotion":{"offtopic":false,"promoted":true,"at":"t4",)"
      R"("by_aid":"EA"},"edits":[["EB","t2","a","typo"],["EB","t3","b"]],)"
      R"("redaction":["EA","t1","spam"],"status":{"Read":null},"encrypted":true,)"
      R"("direction":"Outgoing","lc":9,"sn":18446744073709551615,"timestamp":"2024-05-02",)"
      R"("content":"a \"quote\"","sender_aid":"EB","channel_said":"EC","id":"m2",)"
      R"("ID":"x","extra":{"a":[1,{"b":null}]}})";
  const std::string nulls = with(kMessage, "}",
                                 R"(,"redaction":null,"edits":null,"promotion":null,)"
                                 R"("server_id":null,"signature":null,"signing_aid":null,)"
                                 R"("delivered_at":null,"read_at":null})");
  const std::string falses =
      with(kMessage, "}", R"(,"locked":false,"via_p2p":false,"encrypted":false,"edits":[]})");
  expect_roads<ChannelMessage>({
      {kMessage, "ok " + kMessageOut},
      {kFullMessage, "ok " + kFullMessage},
      {reordered, "ok " + kFullMessage},
      {nulls, "ok " + kMessageOut},
      {falses, "ok " + with(kMessageOut, "}", R"(,"edits":[]})")},
      {with(kMessage, "}", R"(,"status":"Read","lc":0})"),
       "ok " + with(kMessageOut, R"("Sent")", R"("Read")")},
  });
}

TEST(ChannelMessageRecord, RequiredDefaultedAndNumbers) {
  std::vector<Case> cases;
  add_missing(cases, kMessage,
              {"channel_said", "sender_aid", "content", "timestamp", "sn", "direction"});
  const std::string no_id_sn = without(with(kMessage, R"("id")", R"("ID")"), "sn");
  cases.push_back({no_id_sn, "missing field `id`" + at_end(no_id_sn)});
  add_null(cases, kMessage,
           {{"lc", "u64"},
            {"encrypted", "a boolean"},
            {"locked", "a boolean"},
            {"via_p2p", "a boolean"},
            {"status", ""}});
  const std::string small_status = with(kMessage, "}", R"(,"status":"read"})");
  cases.push_back({small_status,
                   "unknown variant `read`, expected one of `Queued`, `Sent`, `Delivered`, "
                   "`Read`, `Failed`" +
                       at_end_of(small_status, R"("read")")});
  for (auto [sn, error] : std::vector<std::pair<std::string, std::string>>{
           {"-1", "invalid value: integer `-1`, expected u64"},
           {"1.5", "invalid type: floating point `1.5`, expected u64"},
           {"18446744073709551616",
            "invalid type: floating point `1.8446744073709552e19`, expected u64"}}) {
    std::string input = with(kMessage, R"("sn":3)", "\"sn\":" + sn);
    cases.push_back({input, error + at_end_of(input, sn)});
  }
  const std::string number_time = with(kMessage, R"("2024-05-01")", "20240501");
  cases.push_back({number_time, "invalid type: integer `20240501`, expected a string" +
                                    at_end_of(number_time, "20240501")});
  const std::string no_edit_content =
      with(kMessage, "}", R"(,"edits":[{"by_aid":"EB","at":"t2","reason":"r"}]})");
  cases.push_back(
      {no_edit_content, "missing field `content`" + at_end_of(no_edit_content, R"("r"})")});
  const std::string twice_id = with(kMessage, R"("id":"m1")", R"("id":"m1","id":"m1")");
  cases.push_back({twice_id, "duplicate field `id`" + at_end_of(twice_id, R"("m1","id")"),
                   "ok " + kMessageOut});
  expect_roads<ChannelMessage>(cases);
}

TEST(ChannelMessageRecord, ArrayFormNeedsItsFirstEightElements) {
  const std::string seven_required = R"("m1","EC","EA","hi","2024-05-01",3)";
  const std::string five = R"(["m1","EC","EA","hi","2024-05-01"])";
  const std::string six = "[" + seven_required + "]";
  const std::string seven = "[" + seven_required + ",0]";
  const std::string eight = "[" + seven_required + R"(,0,"Incoming"])";
  const std::string twenty =
      "[" + seven_required +
      R"(,7,"Incoming",true,"Failed",null,[],null,"s","sig","EB",true,false,"d","r"])";
  const std::string twenty_one = "[" + seven_required +
                                 R"(,7,"Incoming",true,"Failed",null,[],null,"s","sig","EB",)"
                                 R"(true,false,"d","r","x"])";
  const std::string length = ", expected struct ChannelMessage with 20 elements";
  expect_roads<ChannelMessage>({
      {five, "invalid length 5" + length + at_end(five)},
      {six, "invalid length 7" + length + at_end(six)},
      {seven, "invalid length 7" + length + at_end(seven)},
      {eight, "ok " + kMessageOut},
      {twenty,
       R"(ok {"id":"m1","channel_said":"EC","sender_aid":"EA","content":"hi",)"
       R"("timestamp":"2024-05-01","sn":3,"lc":7,"direction":"Incoming","encrypted":true,)"
       R"("status":"Failed","edits":[],"server_id":"s","signature":"sig","signing_aid":"EB",)"
       R"("locked":true,"delivered_at":"d","read_at":"r"})"},
      {twenty_one, "trailing characters" + at_end_of(twenty_one, R"("r",")"),
       "invalid length 21, expected fewer elements in array"},
      {R"("m1")", "invalid type: string \"m1\", expected struct ChannelMessage at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct ChannelMessage at line 1 column 1"},
      {"false", "invalid type: boolean `false`, expected struct ChannelMessage at line 1 column 5"},
      {"null", "invalid type: null, expected struct ChannelMessage at line 1 column 4"},
  });
}

TEST(ChannelMessageRecord, ListsFailAsAWhole) {
  const std::string no_sn = without(kMessage, "sn");
  const std::string three = "[" + kMessage + "," + kMessage + "," + no_sn + "]";
  expect_roads<std::vector<ChannelMessage>>({
      {"[]", "ok []"},
      {"[" + kMessage + "," + kFullMessage + "]", "ok [" + kMessageOut + "," + kFullMessage + "]"},
      {three, "missing field `sn`" + at_end(three.substr(0, three.size() - 1))},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
}

const std::string kDetail =
    R"({"said":"EC","channel_type":"group","creator":"EA","members":[],"created_at":"t0"})";
const std::string kDetailOut =
    R"({"said":"EC","channel_type":"group","creator":"EA","members":[],"created_at":"t0",)"
    R"("archived":false,"peer_removed":false,"roster_breach":false})";
const std::string kFullDetail =
    R"({"said":"EC","channel_type":"group_anonymous","topic":"","description":"d","avatar":"a",)"
    R"("background":"b","creator":"EA","members":[{"aid":"EA","role":"owner","status":"active",)"
    R"("joined_at":"t0","features":["x"]},{"aid":"EB","role":"unknown","status":"invited"}],)"
    R"("created_at":"t0","updated_at":"t1","archived":true,"archived_reason":"old",)"
    R"("archived_at":"t2","oldest_synced_sn":0,"server_min_sn":18446744073709551615,)"
    R"("last_full_sync_at":"t3","history_respond_override":"deny","canonical_pair_id":"p",)"
    R"("owner_aid":"EA","owner_card_version":2,"origin_broker_url":"https://b.example",)"
    R"("peer_removed":true,"peer_removed_at":"t4","membership_revoked_at":"t5",)"
    R"("roster_breach":true,"roster_breach_at":"t6","drop_public":"dp",)"
    R"("anon_write_policy":"all_members","closure":{"by":"peer","reason":"deleted","at":"t7",)"
    R"("by_aid":"EB"},"verified_owners":[],"peer_label":"Bob","sealed":true})";

TEST(ChannelDetailRecord, MinimalFullAndNulls) {
  const std::string nulls =
      with(kDetail, "}",
           R"(,"topic":null,"updated_at":null,"closure":null,"verified_owners":null,)"
           R"("anon_write_policy":null,"history_respond_override":null,"sealed":false})");
  const std::string member_role = with(
      kDetail, R"("members":[])",
      R"("members":[{"aid":"EB","role":"guest","status":"left","joined_at":null,"features":[]}])");
  expect_roads<ChannelDetail>({
      {kDetail, "ok " + kDetailOut},
      {kFullDetail, "ok " + kFullDetail},
      {nulls, "ok " + kDetailOut},
      {with(kDetail, "}", R"(,"Sealed":true,"x":{"sealed":true}})"), "ok " + kDetailOut},
      {member_role, "ok " + with(kDetailOut, R"("members":[])",
                                 R"("members":[{"aid":"EB","role":"unknown","status":"left"}])")},
  });
}

TEST(ChannelDetailRecord, RequiredMembersNullsAndNumbers) {
  std::vector<Case> cases;
  add_missing(cases, kDetail, {"channel_type", "creator", "members", "created_at"});
  const std::string no_said_creator = without(with(kDetail, R"("said")", R"("Said")"), "creator");
  cases.push_back({no_said_creator, "missing field `said`" + at_end(no_said_creator)});
  const std::string null_members = with(kDetail, "[]", "null");
  cases.push_back(
      {null_members, "invalid type: null, expected a sequence" + at_end_of(null_members, "null")});
  const std::string null_type = with(kDetail, R"("group")", "null");
  cases.push_back({null_type, "expected value" + at_end_of(null_type, ":n"),
                   "invalid type: null, expected string or map"});
  add_null(cases, kDetail, {{"archived", "a boolean"}, {"peer_removed", "a boolean"}});
  for (auto [number, error] : std::vector<std::pair<std::string, std::string>>{
           {"-1", "invalid value: integer `-1`, expected u64"},
           {"1.5", "invalid type: floating point `1.5`, expected u64"}}) {
    std::string input = with(kDetail, "}", ",\"owner_card_version\":" + number + "}");
    cases.push_back({input, error + at_end_of(input, number)});
  }
  const std::string twice = with(kDetail, "}", R"(,"topic":"a","topic":"a"})");
  cases.push_back({twice, "duplicate field `topic`" + at_end_of(twice, R"("a","topic")"),
                   "ok " + with(kDetailOut, R"("creator")", R"("topic":"a","creator")")});
  const std::string bad_override = with(kDetail, "}", R"(,"history_respond_override":"Deny"})");
  cases.push_back({bad_override, "unknown variant `Deny`, expected `allow` or `deny`" +
                                     at_end_of(bad_override, R"("Deny")")});
  expect_roads<ChannelDetail>(cases);
}

TEST(ChannelDetailRecord, ArrayFormNeedsItsFirstTenElements) {
  const std::string nine = R"(["EC","direct",null,null,null,null,"EA",[],"t0"])";
  const std::string ten = R"(["EC","direct",null,null,null,null,"EA",[],"t0",null])";
  // Every position after the tenth filled (false for the booleans), and one
  // more.
  std::string thirty_three = ten.substr(0, ten.size() - 1);
  for (int i = 10; i < 33; ++i)
    thirty_three += i == 32                                      ? ",\"x\""
                    : (i == 10 || i == 21 || i == 24 || i == 31) ? ",false"
                                                                 : ",null";
  thirty_three += "]";
  const std::string ten_out =
      R"({"said":"EC","channel_type":"direct","creator":"EA","members":[],"created_at":"t0",)"
      R"("archived":false,"peer_removed":false,"roster_breach":false})";
  expect_roads<ChannelDetail>({
      {nine, "invalid length 9, expected struct ChannelDetail with 32 elements" + at_end(nine)},
      {ten, "ok " + ten_out},
      {thirty_three, "trailing characters" + at_end_of(thirty_three, R"(false,")"),
       "invalid length 33, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct ChannelDetail at line 1 column 4"},
      {R"("EC")", "invalid type: string \"EC\", expected struct ChannelDetail at line 1 column 4"},
  });
}

const std::string kSummary =
    R"({"said":"EC","channel_type":"direct","creator":"EA","my_role":"member","can_write":true,)"
    R"("member_count":2,"unread_count":0})";
const std::string kSummaryOut =
    R"({"said":"EC","channel_type":"direct","creator":"EA","owners":[],"am_owner":false,)"
    R"("my_role":"member","can_write":true,"member_count":2,"unread_count":0,"archived":false,)"
    R"("peer_removed":false,"roster_breach":false,"key_status":"ready","undecryptable_count":0})";

TEST(ChannelSummaryRecord, DefaultsAndWhatIsLeftOut) {
  const std::string full =
      R"({"said":"EC","channel_type":"broadcast_private","topic":"t","description":"d",)"
      R"("avatar":"a","background":"b","creator":"EA","owner_aid":"EA","owners":["EA","EB"],)"
      R"("am_owner":true,"my_role":"owner","can_write":false,"member_count":18446744073709551615,)"
      R"("last_message":)" +
      kMessageOut +
      R"(,"unread_count":5,"peer_aid":"EP","archived":true,"archived_reason":"r",)"
      R"("archived_at":"t1","peer_removed":true,"roster_breach":true,)"
      R"("closure":{"by":"us","reason":"left","at":"t2"},"membership_revoked_at":"t3",)"
      R"("key_status":"key_refused","key_refused_reason":"no","undecryptable_count":1,)"
      R"("peer_label":"P","sealed":true})";
  const std::string nulls =
      with(kSummary, "}",
           R"(,"topic":null,"last_message":null,"closure":null,"peer_label":null,"sealed":false})");
  expect_roads<ChannelSummary>({
      {kSummary, "ok " + kSummaryOut},
      {full, "ok " + full},
      {nulls, "ok " + kSummaryOut},
      {with(with(kSummary, "}", R"(,"key_status":{"awaiting_key":null}})"), R"("member")",
            R"("guest")"),
       "ok " + with(with(kSummaryOut, R"("ready")", R"("awaiting_key")"), R"("member")",
                    R"("unknown")")},
  });
}

TEST(ChannelSummaryRecord, RequiredNullsAndWords) {
  std::vector<Case> cases;
  add_missing(cases, kSummary,
              {"channel_type", "creator", "my_role", "can_write", "member_count", "unread_count"});
  const std::string no_said_creator = without(with(kSummary, R"("said":"EC",)", ""), "creator");
  cases.push_back({no_said_creator, "missing field `said`" + at_end(no_said_creator)});
  add_null(cases, kSummary,
           {{"am_owner", "a boolean"},
            {"owners", "a sequence"},
            {"undecryptable_count", "usize"},
            {"key_status", ""}});
  const std::string capital = with(kSummary, "}", R"(,"key_status":"Ready"})");
  cases.push_back({capital,
                   "unknown variant `Ready`, expected one of `ready`, `awaiting_key`, "
                   "`no_key_holder`, `peer_publishes_no_keys`, `key_refused`, "
                   "`peer_needs_update`" +
                       at_end_of(capital, R"("Ready")")});
  const std::string negative = with(kSummary, R"("member_count":2)", R"("member_count":-1)");
  cases.push_back(
      {negative, "invalid value: integer `-1`, expected usize" + at_end_of(negative, "-1")});
  const std::string fraction = with(kSummary, R"("member_count":2)", R"("member_count":2.5)");
  cases.push_back({fraction, "invalid type: floating point `2.5`, expected usize" +
                                 at_end_of(fraction, "2.5")});
  const std::string twice = with(kSummary, R"("said":"EC")", R"("said":"EC","said":"EC")");
  cases.push_back(
      {twice, "duplicate field `said`" + at_end_of(twice, R"("EC","said")"), "ok " + kSummaryOut});
  expect_roads<ChannelSummary>(cases);
}

TEST(ChannelSummaryRecord, ArrayFormNeedsFifteenElements) {
  const std::string fourteen =
      R"(["EC","direct",null,null,null,null,"EA",null,[],false,"member",true,2,null])";
  const std::string fifteen =
      R"(["EC","direct",null,null,null,null,"EA",null,[],false,"member",true,2,null,0])";
  const std::string three = R"(["EC","direct",null])";
  const std::string length = ", expected struct ChannelSummary with 28 elements";
  expect_roads<ChannelSummary>({
      {three, "invalid length 6" + length + at_end(three)},
      {fourteen, "invalid length 14" + length + at_end(fourteen)},
      {fifteen, "ok " + kSummaryOut},
      {R"(["EC","direct","t","d","a","b","EA","EO",["EO"],true,"owner",true,2,)" + kMessage +
           R"(,0,"EP",false,null,null,false,false,["peer","left","t"],null,"key_refused",null,)"
           R"(3,null,true])",
       R"(ok {"said":"EC","channel_type":"direct","topic":"t","description":"d","avatar":"a",)"
       R"("background":"b","creator":"EA","owner_aid":"EO","owners":["EO"],"am_owner":true,)"
       R"("my_role":"owner","can_write":true,"member_count":2,"last_message":)" +
           kMessageOut +
           R"(,"unread_count":0,"peer_aid":"EP","archived":false,"peer_removed":false,)"
           R"("roster_breach":false,"closure":{"by":"peer","reason":"left","at":"t"},)"
           R"("key_status":"key_refused","undecryptable_count":3,"sealed":true})"},
      {"{}", "missing field `said` at line 1 column 2"},
      {"[]", "invalid length 0" + length + " at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct ChannelSummary at line 1 column 4"},
  });
}

TEST(ChannelSummaryRecord, ListOfSummaries) {
  const std::string bad = with(kSummary, R"("direct")", R"("Direct")");
  const std::string list = "[" + kSummary + "," + bad + "]";
  expect_roads<std::vector<ChannelSummary>>({
      {"[]", "ok []"},
      {"[" + kSummary + "," + kSummary + "]", "ok [" + kSummaryOut + "," + kSummaryOut + "]"},
      {list,
       "unknown variant `Direct`, expected one of `direct`, `broadcast`, `broadcast_private`, "
       "`group`, `report_drop`, `group_anonymous`" +
           at_end_of(list, R"("Direct")")},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
  });
}

// What the page receives from records made here: the asymmetries of the
// writers (false flags left out or written, empty lists kept or dropped).
TEST(ChannelRecordWriters, WriteWhatTheirTablesSay) {
  ChannelMessage message;
  message.edits.emplace();
  message.locked = true;
  EXPECT_EQ(json::write_text(message),
            R"({"id":"","channel_said":"","sender_aid":"","content":"","timestamp":"","sn":0,)"
            R"("lc":0,"direction":"Outgoing","encrypted":false,"status":"Sent","edits":[],)"
            R"("locked":true})");
  EXPECT_EQ(json::write_text(std::vector<ChannelMessage>{}), "[]");

  ChannelDetail detail;
  detail.members.push_back({"EA", ChannelRole::Owner, MemberStatus::Active, {}, {}, {}, {}});
  detail.verified_owners.emplace();
  EXPECT_EQ(json::write_text(detail),
            R"({"said":"","channel_type":"direct","creator":"",)"
            R"("members":[{"aid":"EA","role":"owner","status":"active"}],"created_at":"",)"
            R"("archived":false,"peer_removed":false,"roster_breach":false,"verified_owners":[]})");

  ChannelSummary summary;
  summary.my_role = ChannelRole::Owner;
  summary.closure = ChannelClosure{ClosureBy::Peer, ClosureReason::ContactRemoved, "t", "EP"};
  summary.sealed = true;
  EXPECT_EQ(json::write_text(summary),
            R"({"said":"","channel_type":"direct","creator":"","owners":[],"am_owner":false,)"
            R"("my_role":"owner","can_write":false,"member_count":0,"unread_count":0,)"
            R"("archived":false,"peer_removed":false,"roster_breach":false,"closure":{"by":"peer",)"
            R"("reason":"contact_removed","at":"t","by_aid":"EP"},"key_status":"ready",)"
            R"("undecryptable_count":0,"sealed":true})");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
