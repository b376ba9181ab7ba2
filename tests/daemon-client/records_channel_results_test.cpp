// What channel operations answer: the four results tagged by "op_status"
// (done at once or queued in the outbox), invitations, and reactions alone
// and by message.
#include <gtest/gtest.h>

#include <string>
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
using json_roads::via_value;
using json_roads::with;

// The members of a record's object text, without its braces.
std::string members(const std::string& record) {
  return record.substr(1, record.size() - 2);
}

const std::string kMessage =
    R"({"id":"m1","channel_said":"EC","sender_aid":"EA","content":"hi","timestamp":"t",)"
    R"("sn":3,"direction":"Outgoing"})";
const std::string kMessageOut =
    R"({"id":"m1","channel_said":"EC","sender_aid":"EA","content":"hi","timestamp":"t",)"
    R"("sn":3,"lc":0,"direction":"Outgoing","encrypted":false,"status":"Sent"})";
const std::string kQueuedOut = R"({"op_status":"queued","outbox_id":"o1","message":"later"})";

TEST(SendMessageResultRecord, SentOrQueued) {
  const std::string sent = R"({"op_status":"sent",)" + members(kMessage) + "}";
  const std::string sent_out = R"({"op_status":"sent",)" + members(kMessageOut) + "}";
  const std::string tag_last = "{" + members(kMessage) + R"(,"op_status":"sent"})";
  const std::string capital = R"({"op_status":"Queued","outbox_id":"o1","message":"m"})";
  const std::string no_message = R"({"op_status":"queued","outbox_id":"o1"})";
  const std::string two_tags = R"({"op_status":"sent","op_status":"queued","outbox_id":"o1",)"
                               R"("message":"later"})";
  const std::string no_sn =
      R"({"op_status":"sent",)" + members(with(kMessage, R"("sn":3,)", "")) + "}";
  const std::string short_array = R"(["sent","m1","EC"])";
  expect_roads<SendMessageResult>({
      {sent, "ok " + sent_out},
      {tag_last, "ok " + sent_out},
      {R"({"outbox_id":"o1","message":"later","op_status":"queued"})", "ok " + kQueuedOut},
      {R"(["queued","o1","later"])", "ok " + kQueuedOut},
      {capital,
       "unknown variant `Queued`, expected `sent` or `queued`" + at_end_of(capital, R"("Queued")")},
      {R"({"op_status":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 14"},
      {R"({"op_status":true})",
       "invalid type: boolean `true`, expected variant identifier at line 1 column 17"},
      {R"({"op_status":null})",
       "invalid type: null, expected variant identifier at line 1 column 17"},
      {no_message, "missing field `message`" + at_end(no_message)},
      {two_tags, "duplicate field `op_status`" + at_end_of(two_tags, R"("sent","op_status")"),
       "ok " + kQueuedOut},
      {no_sn, "missing field `sn`" + at_end(no_sn)},
      {short_array,
       "invalid length 2, expected struct ChannelMessage with 20 elements" + at_end(short_array)},
      {"{}", "missing field `op_status` at line 1 column 2"},
      {"[]", "missing field `op_status` at line 1 column 2"},
      {R"({"outbox_id":"o1","message":"m"})", "missing field `op_status` at line 1 column 32"},
      {"null",
       "invalid type: null, expected internally tagged enum SendMessageResult at line 1 "
       "column 4"},
      {R"("ok")",
       "invalid type: string \"ok\", expected internally tagged enum SendMessageResult "
       "at line 1 column 4"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum SendMessageResult at line "
       "1 column 1"},
  });
}

// The payload is read from buffered members: a word may come as a map with
// an empty value, or by its index; a repeated key inside it still fails on
// the text road.
TEST(SendMessageResultRecord, PayloadReadFromBufferedMembers) {
  const std::string sent_read =
      R"({"op_status":"sent",)" + members(with(kMessage, "}", R"(,"status":{"Read":{}}})")) + "}";
  const std::string sent_index =
      R"({"op_status":"sent",)" + members(with(kMessage, "}", R"(,"status":3})")) + "}";
  const std::string read_out =
      R"(ok {"op_status":"sent",)" + members(with(kMessageOut, R"("Sent")", R"("Read")")) + "}";
  const std::string nested_twice =
      R"({"op_status":"sent",)" +
      members(
          with(kMessage, "}", R"(,"redaction":{"by_aid":"EA","at":"t","at":"u","reason":"r"}})")) +
      "}";
  expect_roads<SendMessageResult>({
      {sent_read, read_out},
      {sent_index, read_out},
      {nested_twice, "duplicate field `at`" + at_end(nested_twice),
       R"(ok {"op_status":"sent",)" +
           members(
               with(kMessageOut, "}", R"(,"redaction":{"by_aid":"EA","at":"u","reason":"r"}})")) +
           "}"},
  });
  // A message answered on its own takes neither.
  EXPECT_EQ(via_value<ChannelMessage>(with(kMessage, "}", R"(,"status":{"Read":{}}})")),
            "invalid type: map, expected unit");
}

TEST(ShareFileResultRecord, SharedOrQueued) {
  const std::string payload =
      R"({"content_hash":"h","filename":"a","file_type":"t","file_size":1,"manifest_said":"EM",)"
      R"("file_key":"k","home_url":"u"})";
  const std::string entry = R"({"id":"f1","channel_said":"EC","message_id":"m1","sender_aid":"EA",)"
                            R"("payload":)" +
                            payload +
                            R"(,"shared_at":"t","download_status":{"downloading":{}},)"
                            R"("local_path":"/f"})";
  const std::string shared = R"({"op_status":"shared",)" + members(entry) + "}";
  expect_roads<ShareFileResult>({
      {shared, R"(ok {"op_status":"shared",)" +
                   members(with(entry, R"({"downloading":{}})", R"("downloading")")) + "}"},
      {R"({"op_status":"queued","outbox_id":"o1","message":"later"})", "ok " + kQueuedOut},
      {R"({"op_status":"sent"})",
       "unknown variant `sent`, expected `shared` or `queued` at line 1 column 19"},
      {R"("ok")",
       "invalid type: string \"ok\", expected internally tagged enum ShareFileResult "
       "at line 1 column 4"},
  });
}

TEST(CreateChannelResultRecord, CreatedOrQueued) {
  const std::string detail =
      R"({"said":"EC","channel_type":"group","creator":"EA","members":[{"aid":"EA",)"
      R"("role":{"owner":{}},"status":"active"}],"created_at":"t0"})";
  const std::string detail_out =
      R"({"said":"EC","channel_type":"group","creator":"EA","members":[{"aid":"EA",)"
      R"("role":"owner","status":"active"}],"created_at":"t0","archived":false,)"
      R"("peer_removed":false,"roster_breach":false})";
  const std::string created_out = R"(ok {"op_status":"created",)" + members(detail_out) + "}";
  expect_roads<CreateChannelResult>({
      {R"({"op_status":"created",)" + members(detail) + "}", created_out},
      {R"(["created","EC",3,null,null,null,null,"EA",[["EA","owner","active",null,null]],"t0",)"
       R"(null])",
       R"(ok {"op_status":"created","said":"EC","channel_type":"group","creator":"EA",)"
       R"("members":[{"aid":"EA","role":"owner","status":"active"}],"created_at":"t0",)"
       R"("archived":false,"peer_removed":false,"roster_breach":false})"},
      {R"({"op_status":"queued","outbox_id":"o1","message":"later"})", "ok " + kQueuedOut},
      {R"({"op_status":"sent"})",
       "unknown variant `sent`, expected `created` or `queued` at line 1 column 19"},
  });
}

TEST(InviteResultRecord, InvitedHasNoPayload) {
  const std::string extra = R"(["invited","x"])";
  expect_roads<InviteResult>({
      {R"({"op_status":"invited"})", R"(ok {"op_status":"invited"})"},
      {R"({"who":["EB"],"op_status":"invited","message":5})", R"(ok {"op_status":"invited"})"},
      {R"(["invited"])", R"(ok {"op_status":"invited"})"},
      {extra, "invalid length 1, expected 0 elements in sequence" + at_end(extra)},
      {R"({"op_status":"queued","message":"later","outbox_id":"o1"})", "ok " + kQueuedOut},
      {R"({"op_status":"Queued"})",
       "unknown variant `Queued`, expected `invited` or `queued` at line 1 column 21"},
  });
  EXPECT_EQ(json::write_text(InviteResult{}), R"({"op_status":"invited"})");
  EXPECT_EQ(json::write_text(InviteResult{QueuedOp{"o1", "later"}}), kQueuedOut);
}

TEST(ChannelInviteRecord, ThreeRequiredAndTheRestLeftOut) {
  const std::string full =
      R"({"channel_said":"EC","channel_type":"report_drop","topic":"t","inviter_aid":"EI",)"
      R"("owner_aid":"EO","inviter_topic_token":"tt","description":"d","member_count":4294967295,)"
      R"("sealed_meta":"s"})";
  const std::string minimal = R"({"channel_said":"EC","channel_type":"group","inviter_aid":"EI"})";
  const std::string three = R"(["EC","group",null])";
  const std::string ten = R"(["EC","group",null,"EI",null,null,null,null,null,"x"])";
  const std::string null_said = with(minimal, R"("EC")", "null");
  const std::string no_said_inviter = R"({"channel_type":"group"})";
  std::vector<Case> cases = {
      {minimal, "ok " + minimal},
      {full, "ok " + full},
      {with(minimal, "}", R"(,"topic":null,"member_count":null,"Topic":"x"})"), "ok " + minimal},
      {R"(["EC","group",null,"EI"])", "ok " + minimal},
      {R"(["EC","group","t","EI","EO"])",
       R"(ok {"channel_said":"EC","channel_type":"group","topic":"t","inviter_aid":"EI",)"
       R"("owner_aid":"EO"})"},
      {three, "invalid length 3, expected struct ChannelInvite with 9 elements" + at_end(three)},
      {ten, "trailing characters" + at_end_of(ten, R"(null,null,")"),
       "invalid length 10, expected fewer elements in array"},
      {null_said, "invalid type: null, expected a string" + at_end_of(null_said, "null")},
      {no_said_inviter, "missing field `channel_said`" + at_end(no_said_inviter)},
  };
  for (auto [count, error] : std::vector<std::pair<std::string, std::string>>{
           {"4294967296", "invalid value: integer `4294967296`, expected u32"},
           {"-1", "invalid value: integer `-1`, expected u32"},
           {"3.0", "invalid type: floating point `3.0`, expected u32"}}) {
    std::string input = with(minimal, "}", ",\"member_count\":" + count + "}");
    cases.push_back({input, error + at_end_of(input, count)});
  }
  expect_roads<ChannelInvite>(cases);
  expect_roads<std::vector<ChannelInvite>>({
      {"[]", "ok []"},
      {"[" + minimal + "," + full + "]", "ok [" + minimal + "," + full + "]"},
      {R"([5])", "invalid type: integer `5`, expected struct ChannelInvite at line 1 column 2"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
  });
}

TEST(ReactionSummaryRecord, AllFourRequired) {
  const std::string reaction =
      R"({"emoji":"👍","count":2,"reactor_aids":["EA","EB"],"reacted_by_me":true})";
  const std::string no_mine = R"([{"emoji":"x","count":2,"reactor_aids":[]}])";
  const std::string negative =
      R"([{"emoji":"x","count":-1,"reactor_aids":[],"reacted_by_me":true}])";
  const std::string fraction =
      R"([{"emoji":"x","count":1.5,"reactor_aids":[],"reacted_by_me":true}])";
  const std::string null_aids =
      R"([{"emoji":"x","count":1,"reactor_aids":null,"reacted_by_me":true}])";
  const std::string three = R"([["x",1,[]]])";
  expect_roads<std::vector<ReactionSummary>>({
      {"[]", "ok []"},
      {"[" + reaction +
           R"(,{"reacted_by_me":false,"reactor_aids":[],"count":0,"emoji":"y","z":1}])",
       "ok [" + reaction + R"(,{"emoji":"y","count":0,"reactor_aids":[],"reacted_by_me":false}])"},
      {R"([["x",1,["EA"],false]])",
       R"(ok [{"emoji":"x","count":1,"reactor_aids":["EA"],"reacted_by_me":false}])"},
      {no_mine, "missing field `reacted_by_me`" + at_end_of(no_mine, "[]}")},
      {negative, "invalid value: integer `-1`, expected usize" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `1.5`, expected usize" + at_end_of(fraction, "1.5")},
      {null_aids, "invalid type: null, expected a sequence" + at_end_of(null_aids, "null")},
      {three, "invalid length 3, expected struct ReactionSummary with 4 elements" +
                  at_end_of(three, "[]]")},
      {R"(["x"])",
       "invalid type: string \"x\", expected struct ReactionSummary at line 1 column 4"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
}

// Message ids to their reactions; the later of two equal ids wins.
TEST(ReactionMapRecord, MessagesToTheirReactions) {
  const std::string one = R"([{"emoji":"x","count":1,"reactor_aids":["EA"],"reacted_by_me":true}])";
  const std::string bad = R"({"m1":[],"m2":[{"emoji":"x"}]})";
  expect_roads<ReactionMap>({
      {"{}", "ok {}"},
      {R"({"m2":[],"m1":)" + one + "}", R"(ok {"m1":)" + one + R"(,"m2":[]})"},
      {R"({"m1":[],"m1":)" + one + "}", R"(ok {"m1":)" + one + "}"},
      {bad, "missing field `count`" + at_end_of(bad, R"("x"})")},
      {"[]", "invalid type: sequence, expected a map at line 1 column 1"},
      {R"({"m1":null})", "invalid type: null, expected a sequence at line 1 column 10"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
