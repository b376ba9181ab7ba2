// Relay messaging records: chat messages, conversation summaries, the
// messaging status with its old key for the link state, sessions, the log
// and access-list entries.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "daemon-client/records/messaging.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::with;

const std::string kChat =
    R"({"id":"c1","conversation_id":"v1","sender_aid":"EA","recipient_aid":"EB","content":"hi",)"
    R"("timestamp":"2024-05-01","direction":"Incoming","status":"Delivered"})";
const std::string kChatOut = with(kChat, "}", R"(,"encrypted":false})");

TEST(ChatMessageRecord, EightRequiredEnvelopeOptional) {
  std::vector<Case> cases = {
      {kChat, "ok " + kChatOut},
      {with(kChat, "}", R"(,"cesr_envelope":null,"encrypted":true})"),
       "ok " + with(kChat, "}", R"(,"encrypted":true})")},
      {with(kChat, "}", R"(,"encrypted":false,"cesr_envelope":""})"),
       "ok " + with(kChat, "}", R"(,"cesr_envelope":"","encrypted":false})")},
      {with(kChat, R"("id")", R"("ID":"x","extra":[{"a":1}],"id")"), "ok " + kChatOut},
  };
  for (auto [key, member] : std::vector<std::pair<std::string, std::string>>{
           {"conversation_id", R"(,"conversation_id":"v1")"},
           {"sender_aid", R"(,"sender_aid":"EA")"},
           {"recipient_aid", R"(,"recipient_aid":"EB")"},
           {"content", R"(,"content":"hi")"},
           {"timestamp", R"(,"timestamp":"2024-05-01")"},
           {"direction", R"(,"direction":"Incoming")"},
           {"status", R"(,"status":"Delivered")"}}) {
    std::string input = with(kChat, member, "");
    cases.push_back({input, "missing field `" + key + "`" + at_end(input)});
  }
  const std::string no_id_status =
      with(with(kChat, R"("id")", R"("ID")"), R"(,"status":"Delivered")", "");
  const std::string null_encrypted = with(kChat, "}", R"(,"encrypted":null})");
  const std::string small_status = with(kChat, R"("Delivered")", R"("delivered")");
  const std::string small_direction = with(kChat, R"("Incoming")", R"("incoming")");
  const std::string number_time = with(kChat, R"("2024-05-01")", "5");
  const std::string twice_envelope =
      with(kChat, "}", R"(,"cesr_envelope":null,"cesr_envelope":"e"})");
  const std::string eight = R"(["c1","v1","EA","EB","hi","t","Outgoing","Sent"])";
  const std::string eleven = R"(["c1","v1","EA","EB","hi","t","Outgoing","Sent",null,true,1])";
  const std::string nine_out =
      R"(ok {"id":"c1","conversation_id":"v1","sender_aid":"EA","recipient_aid":"EB",)"
      R"("content":"hi","timestamp":"t","direction":"Outgoing","status":"Sent","encrypted":false})";
  cases.insert(
      cases.end(),
      {
          {no_id_status, "missing field `id`" + at_end(no_id_status)},
          {null_encrypted,
           "invalid type: null, expected a boolean" + at_end_of(null_encrypted, "null")},
          {small_status,
           "unknown variant `delivered`, expected one of `Queued`, `Sent`, `Delivered`, `Read`, "
           "`Failed`" +
               at_end_of(small_status, R"("delivered")")},
          {small_direction, "unknown variant `incoming`, expected `Outgoing` or `Incoming`" +
                                at_end_of(small_direction, R"("incoming")")},
          {number_time,
           "invalid type: integer `5`, expected a string" + at_end_of(number_time, R"(:5)")},
          {twice_envelope,
           "duplicate field `cesr_envelope`" + at_end_of(twice_envelope, R"(null,"cesr_envelope")"),
           "ok " + with(kChat, "}", R"(,"cesr_envelope":"e","encrypted":false})")},
          {eight, "invalid length 8, expected struct ChatMessage with 10 elements" + at_end(eight)},
          {R"(["c1","v1","EA","EB","hi","t","Outgoing","Sent",null])", nine_out},
          {R"(["c1","v1","EA","EB","hi","t","Outgoing","Sent",null,false])", nine_out},
          {eleven, "trailing characters" + at_end_of(eleven, "true,1"),
           "invalid length 11, expected fewer elements in array"},
          {"null", "invalid type: null, expected struct ChatMessage at line 1 column 4"},
      });
  expect_roads<ChatMessage>(cases);
  expect_roads<std::vector<ChatMessage>>({
      {"[]", "ok []"},
      {"[" + kChat + "," + kChat + "]", "ok [" + kChatOut + "," + kChatOut + "]"},
  });
}

TEST(ConversationSummaryRecord, LatestMessageAndUnreadCount) {
  const std::string minimal = R"({"remote_aid":"EB","unread_count":0})";
  const std::string full = R"({"remote_aid":"EB","remote_name":"Bob","last_message":)" + kChatOut +
                           R"(,"unread_count":18446744073709551615})";
  const std::string no_count = R"({"remote_aid":"EB"})";
  const std::string none = R"({"remote_name":"Bob"})";
  const std::string bad_last = R"({"remote_aid":"EB","unread_count":1,"last_message":)" +
                               with(kChat, R"(,"status":"Delivered")", "") + "}";
  const std::string two = R"(["EB",null])";
  const std::string five = R"(["EB",null,null,1,2])";
  std::vector<Case> cases = {
      {minimal, "ok " + minimal},
      {full, "ok " + full},
      {with(minimal, "}", R"(,"remote_name":null,"last_message":null})"), "ok " + minimal},
      {with(minimal, "}", R"(,"remote_name":""})"),
       R"(ok {"remote_aid":"EB","remote_name":"","unread_count":0})"},
      {no_count, "missing field `unread_count`" + at_end(no_count)},
      {none, "missing field `remote_aid`" + at_end(none)},
      {bad_last, "missing field `status`" + at_end_of(bad_last, R"("Incoming"})")},
      {R"(["EB",null,null,4])", R"(ok {"remote_aid":"EB","unread_count":4})"},
      {two, "invalid length 2, expected struct ConversationSummary with 4 elements" + at_end(two)},
      {five, "trailing characters" + at_end_of(five, "1,2"),
       "invalid length 5, expected fewer elements in array"},
      {R"("EB")",
       "invalid type: string \"EB\", expected struct ConversationSummary at line 1 column 4"},
  };
  for (auto [count, error] : std::vector<std::pair<std::string, std::string>>{
           {"-1", "invalid value: integer `-1`, expected u64"},
           {"2.0", "invalid type: floating point `2.0`, expected u64"}}) {
    std::string input = with(minimal, "0", count);
    cases.push_back({input, error + at_end_of(input, count)});
  }
  expect_roads<ConversationSummary>(cases);
  const std::string list = "[" + minimal + "," + bad_last + "]";
  expect_roads<std::vector<ConversationSummary>>({
      {"[" + minimal + "," + full + "]", "ok [" + minimal + "," + full + "]"},
      {list, "missing field `status`" + at_end_of(list, R"("Incoming"})")},
  });
}

const std::string kStatusOut =
    R"({"configured":true,"registered":false,"session_valid":true,"outbox_count":3,)"
    R"("ws_connected":false,"url":null,"sessions":[]})";

TEST(MessagingStatusRecord, DefaultsAliasAndNulls) {
  const std::string minimal =
      R"({"configured":true,"registered":false,"session_valid":true,"outbox_count":3})";
  const std::string connected =
      with(kStatusOut, R"("ws_connected":false)", R"("ws_connected":true)");
  const std::string both = with(minimal, "}", R"(,"ws_connected":true,"mqtt_connected":true})");
  const std::string alias_first =
      with(minimal, "}", R"(,"mqtt_connected":false,"ws_connected":true})");
  const std::string no_registered_count = R"({"configured":true,"session_valid":true})";
  const std::string capital = with(minimal, R"("configured")", R"("Configured")");
  const std::string null_sessions = with(minimal, "}", R"(,"sessions":null})");
  const std::string null_ws = with(minimal, "}", R"(,"ws_connected":null})");
  const std::string full =
      R"({"configured":true,"registered":true,"session_valid":false,"outbox_count":0,)"
      R"("ws_connected":true,"url":"wss://relay.example","sessions":[{"aid":"EA",)"
      R"("registered":true,"has_token":true,"token_expires_at":"t"},{"aid":"EB",)"
      R"("registered":false,"has_token":false,"token_expires_at":null}]})";
  const std::string three = "[true,false,true]";
  const std::string eight = R"([true,false,true,3,false,null,[],1])";
  expect_roads<MessagingStatus>({
      {minimal, "ok " + kStatusOut},
      {with(minimal, "}", R"(,"mqtt_connected":true})"), "ok " + connected},
      {with(minimal, "}", R"(,"ws_connected":true,"url":null})"), "ok " + connected},
      {full, "ok " + full},
      {both, "duplicate field `ws_connected`" + at_end_of(both, R"("mqtt_connected")")},
      {alias_first,
       "duplicate field `ws_connected`" + at_end_of(alias_first, R"(false,"ws_connected")")},
      {no_registered_count, "missing field `registered`" + at_end(no_registered_count)},
      {capital, "missing field `configured`" + at_end(capital)},
      {null_sessions, "invalid type: null, expected a sequence" + at_end_of(null_sessions, "null")},
      {null_ws, "invalid type: null, expected a boolean" + at_end_of(null_ws, "null")},
      {"[true,false,true,3]", "ok " + kStatusOut},
      {three, "invalid length 3, expected struct MessagingStatus with 7 elements" + at_end(three)},
      {eight, "trailing characters" + at_end_of(eight, "[],1"),
       "invalid length 8, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct MessagingStatus at line 1 column 4"},
  });
}

TEST(MessagingSessionInfoRecord, ExpiryWrittenAsNullWhenAbsent) {
  const std::string no_token = R"([{"aid":"EA","registered":true}])";
  const std::string text_registered = R"([{"aid":"EA","registered":"yes","has_token":true}])";
  const std::string three = R"([["EA",true,false]])";
  expect_roads<std::vector<MessagingSessionInfo>>({
      {"[]", "ok []"},
      {R"([{"has_token":false,"registered":true,"aid":"EA","more":{}}])",
       R"(ok [{"aid":"EA","registered":true,"has_token":false,"token_expires_at":null}])"},
      {R"([["EA",true,true,"t"]])",
       R"(ok [{"aid":"EA","registered":true,"has_token":true,"token_expires_at":"t"}])"},
      {no_token, "missing field `has_token`" + at_end_of(no_token, "true}")},
      {text_registered,
       "invalid type: string \"yes\", expected a boolean" + at_end_of(text_registered, R"("yes")")},
      {three, "invalid length 3, expected struct MessagingSessionInfo with 4 elements" +
                  at_end_of(three, "false]")},
      {R"(["EA"])",
       "invalid type: string \"EA\", expected struct MessagingSessionInfo at line 1 column 5"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
}

TEST(MessagingLogsRecord, EntriesWithAnOptionalCode) {
  const std::string no_level = R"({"logs":[{"timestamp":"t","message":"m"}]})";
  const std::string two = R"({"logs":[["t","info"]]})";
  const std::string logs_twice = R"({"logs":[],"logs":[]})";
  const std::string two_elements = "[[],1]";
  expect_roads<MessagingLogsResponse>({
      {R"({"logs":[]})", R"(ok {"logs":[]})"},
      {R"({"x":1,"logs":[{"timestamp":"t","level":"warn","message":"m","code":null}],"y":[]})",
       R"(ok {"logs":[{"timestamp":"t","level":"warn","message":"m"}]})"},
      {R"({"logs":[["t","error","m","E42"],["t","info","n"]]})",
       R"(ok {"logs":[{"timestamp":"t","level":"error","message":"m","code":"E42"},)"
       R"({"timestamp":"t","level":"info","message":"n"}]})"},
      {no_level, "missing field `level`" + at_end_of(no_level, R"("m"})")},
      {two, "invalid length 2, expected struct MessagingLogEntry with 4 elements" +
                at_end_of(two, R"("info"])")},
      {R"({"x":[]})", "missing field `logs` at line 1 column 8"},
      {logs_twice, "duplicate field `logs`" + at_end_of(logs_twice, R"([],"logs")"),
       R"(ok {"logs":[]})"},
      {R"({"logs":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {"[[]]", R"(ok {"logs":[]})"},
      {"[]",
       "invalid length 0, expected struct MessagingLogsResponse with 1 element at line 1 "
       "column 2"},
      {two_elements, "trailing characters" + at_end_of(two_elements, "[],1"),
       "invalid length 2, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct MessagingLogsResponse at line 1 column 4"},
  });
}

TEST(AclEntryRecord, TokenRequiredSourceDefaulted) {
  const std::string null_source = R"([{"token":"tk","source":null}])";
  const std::string three = R"([["tk",null,null]])";
  const std::string seven = R"([["tk",null,null,null,null,"s",1]])";
  expect_roads<std::vector<AclEntry>>({
      {R"([{"token":"tk"}])", R"(ok [{"token":"tk","source":""}])"},
      {R"([{"source":"contact","label":"L","contact_name":"Bob","contact_id":"c1","aid":"EA",)"
       R"("token":"tk"}])",
       R"(ok [{"token":"tk","aid":"EA","contact_id":"c1","contact_name":"Bob","label":"L",)"
       R"("source":"contact"}])"},
      {R"([{"token":"tk","aid":null,"label":null}])", R"(ok [{"token":"tk","source":""}])"},
      {R"([["tk",null,null,null]])", R"(ok [{"token":"tk","source":""}])"},
      {null_source, "invalid type: null, expected a string" + at_end_of(null_source, "null")},
      {three,
       "invalid length 3, expected struct AclEntry with 6 elements" + at_end_of(three, "null]")},
      {seven, "trailing characters" + at_end_of(seven, R"("s",1)"),
       "invalid length 7, expected fewer elements in array"},
      {R"([{"aid":"EA"}])", "missing field `token` at line 1 column 13"},
      {R"(["tk"])", "invalid type: string \"tk\", expected struct AclEntry at line 1 column 5"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
}

TEST(MessagingRecordWriters, NullsWrittenWhereTheTablesSay) {
  MessagingStatus status;
  status.sessions.push_back({"EA", true, false, std::nullopt});
  EXPECT_EQ(json::write_text(status),
            R"({"configured":false,"registered":false,"session_valid":false,"outbox_count":0,)"
            R"("ws_connected":false,"url":null,"sessions":[{"aid":"EA","registered":true,)"
            R"("has_token":false,"token_expires_at":null}]})");
  EXPECT_EQ(json::write_text(MessagingLogsResponse{}), R"({"logs":[]})");
  EXPECT_EQ(json::write_text(AclEntry{"tk", {}, {}, {}, "", ""}),
            R"({"token":"tk","label":"","source":""})");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
