// The call message of a file share and the queued-operation body of the
// tagged operation results.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "daemon-client/records/calls.hpp"
#include "tests/support/json_roads.hpp"

namespace {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;

// A stand-in for the operation results that carry QueuedOp as their
// "queued" shape.
struct Sent {
  std::string id;
};
struct OpResult {
  std::variant<Sent, QueuedOp> value;
};

}  // namespace

template <>
inline constexpr auto tavrin::json::record_of<Sent> = json::record("Sent",
                                                                   json::member("id", &Sent::id));
template <>
inline constexpr auto tavrin::json::tagged_of<OpResult> = json::tagged("OpResult", "op_status",
                                                                       &OpResult::value,
                                                                       {"sent", "queued"});

namespace {
namespace TAVRIN_UNITY_ID {

constexpr std::string_view kMessage = R"({"call_id":"c1","duration_ms":0,"video":false})";

TEST(CallMessageRecord, OptionalHolderReadsAndFails) {
  const std::string no_video = R"({"call_id":"c1","duration_ms":5})";
  const std::string bare = R"({"duration_ms":5})";
  const std::string negative = R"({"call_id":"c","duration_ms":-1,"video":true})";
  const std::string fraction = R"({"call_id":"c","duration_ms":1.5,"video":true})";
  const std::string video_number = R"({"call_id":"c","duration_ms":1,"video":1})";
  const std::string video_text = R"({"call_id":"c","duration_ms":1,"video":"true"})";
  const std::string dup = R"({"call_id":"c","call_id":"c","duration_ms":1,"video":true})";
  const std::string pair = R"(["c1",0])";
  expect_roads<std::optional<CallMessage>>({
      {"null", "ok null"},
      {std::string(kMessage), "ok " + std::string(kMessage)},
      {R"({"video":false,"x":{"y":[]},"duration_ms":0,"call_id":"c1"})",
       "ok " + std::string(kMessage)},
      {R"(["c1",0,false])", "ok " + std::string(kMessage)},
      {R"(["c1",0,false,true])", "trailing characters at line 1 column 15",
       "invalid length 4, expected fewer elements in array"},
      {pair, "invalid length 2, expected struct CallMessage with 3 elements" + at_end(pair)},
      {no_video, "missing field `video`" + at_end(no_video)},
      {bare, "missing field `call_id`" + at_end(bare)},
      {negative, "invalid value: integer `-1`, expected u64" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `1.5`, expected u64" + at_end_of(fraction, "1.5")},
      {video_number,
       "invalid type: integer `1`, expected a boolean" + at_end_of(video_number, R"("video":1)")},
      {video_text,
       "invalid type: string \"true\", expected a boolean" + at_end_of(video_text, R"("true")")},
      {dup, "duplicate field `call_id`" + at_end_of(dup, R"("c","call_id")"),
       R"(ok {"call_id":"c","duration_ms":1,"video":true})"},
      {R"("c1")", "invalid type: string \"c1\", expected struct CallMessage at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct CallMessage at line 1 column 1"},
  });
}

TEST(CallMessageRecord, WritesItsMembersInTableOrder) {
  CallMessage m{"c\"1", 18446744073709551615u, true};
  EXPECT_EQ(json::write_text(m),
            R"({"call_id":"c\"1","duration_ms":18446744073709551615,"video":true})");
  EXPECT_EQ(json::to_value(std::optional<CallMessage>()), json::Value());
  EXPECT_EQ(json::to_text(json::to_value(std::optional<CallMessage>(m))), json::write_text(m));
}

TEST(QueuedOpRecord, IsTheQueuedShapeOfTaggedResults) {
  const std::string no_message = R"({"op_status":"queued","outbox_id":"o"})";
  const std::string number_id = R"({"op_status":"queued","outbox_id":5,"message":"m"})";
  const std::string queued_out = R"(ok {"op_status":"queued","outbox_id":"o","message":"m"})";
  expect_roads<OpResult>({
      {R"({"message":"m","extra":[1],"outbox_id":"o","op_status":"queued"})", queued_out},
      {R"(["queued","o","m"])", queued_out},
      {R"({"op_status":"sent","id":"i"})", R"(ok {"op_status":"sent","id":"i"})"},
      {no_message, "missing field `message`" + at_end(no_message)},
      {number_id, "invalid type: integer `5`, expected a string" + at_end(number_id)},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
