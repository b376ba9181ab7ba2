#include <gtest/gtest.h>

#include <string>

#include "daemon-client/ws_message.hpp"

namespace tavrin::daemon {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(WsMessageTest, RequestIsWrittenTypeFirstWithNullBodyAndNoApiVersion) {
  WsMessage m{WsRequest{"id-1", "GET", "/rooms", std::nullopt, std::nullopt}};
  EXPECT_EQ(write_ws_message(m),
            R"({"type":"request","id":"id-1","method":"GET","path":"/rooms","body":null})");
}

TEST(WsMessageTest, BodyMembersAreWrittenInKeyOrder) {
  json::Object body;
  body.insert("z", 1);
  body.insert("b", "x\n\x01");
  body.insert("a", json::Value::array({1.5, true}));
  WsMessage m{WsRequest{"i", "POST", "/a?b=1", json::Value(std::move(body)), std::nullopt}};
  EXPECT_EQ(write_ws_message(m), R"({"type":"request","id":"i","method":"POST","path":"/a?b=1",)"
                                 R"("body":{"a":[1.5,true],"b":"x\n\u0001","z":1}})");
}

TEST(WsMessageTest, ApiVersionIsWrittenLastWhenPresent) {
  WsMessage m{WsRequest{"i", "GET", "/", std::nullopt, "2"}};
  EXPECT_EQ(
      write_ws_message(m),
      R"({"type":"request","id":"i","method":"GET","path":"/","body":null,"api_version":"2"})");
}

TEST(WsMessageTest, ReadsEveryKind) {
  auto response = read_ws_message(R"({"id":"a","status":201,"body":{"x":1},"type":"response"})");
  ASSERT_TRUE(response) << response.error().text();
  const auto& r = std::get<WsResponse>(response->kind);
  EXPECT_EQ(r.id, "a");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(json::to_text(r.body), R"({"x":1})");

  auto event = read_ws_message(R"(["event","room.updated",{"id":3}])");
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_EQ(std::get<WsEvent>(event->kind).event, "room.updated");

  auto request = read_ws_message(R"({"type":"request","id":"q","method":"GET","path":"/x"})");
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_FALSE(std::get<WsRequest>(request->kind).body);
  EXPECT_FALSE(std::get<WsRequest>(request->kind).api_version);

  auto batch = read_ws_message(R"({"type":"batch_response","id":"b","responses":[]})");
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_TRUE(std::get<WsBatchResponse>(batch->kind).responses.empty());

  auto items = read_ws_message(
      R"({"type":"batch_request","id":"b","requests":[{"method":"GET","path":"/a","extra":1},["POST","/b",null]]})");
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(std::get<WsBatchRequest>(items->kind).requests.size(), 2u);

  auto null_body = read_ws_message(R"({"type":"response","id":"a","status":204,"body":null})");
  ASSERT_TRUE(null_body);
  EXPECT_TRUE(std::get<WsResponse>(null_body->kind).body.is_null());

  auto trailing = read_ws_message("{\"type\":\"event\",\"event\":\"e\",\"data\":null}\n  ");
  EXPECT_TRUE(trailing);
  auto max_status = read_ws_message(R"({"type":"response","id":"a","status":65535,"body":1})");
  EXPECT_TRUE(max_status);
}

TEST(WsMessageTest, RefusesBadFramesWithTheirMessage) {
  struct Case {
    const char* text;
    const char* message_start;
  };
  const Case cases[] = {
      {R"({"id":"a","status":200,"body":1})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"response","type":"event"})", "duplicate field `type`"},
      {R"({"type":"Response","id":"a","status":200,"body":1})",
       "unknown variant `Response`, expected one of `request`, `response`, `event`, "
       "`batch_request`, `batch_response`"},
      {R"({"type":"","id":"a"})", "unknown variant ``"},
      {R"({"type":7})", "invalid type: integer `7`"},
      {R"("response")",
       "invalid type: string \"response\", expected internally tagged enum WsMessage"},
      {R"({"type":"response","id":1,"status":200,"body":1})", "invalid type: integer `1`"},
      {R"({"type":"response","id":"a","status":200})", "missing field `body`"},
      {R"({"type":"event","event":"e"})", "missing field `data`"},
      {R"({"type":"response","id":"a","status":1,"status":2,"body":1})",
       "duplicate field `status`"},
      {R"({"type":"response","id":"a","status":65536,"body":1})", "invalid value: integer `65536`"},
      {R"({"type":"response","id":"a","status":-1,"body":1})", "invalid value: integer `-1`"},
      {R"({"type":"response","id":"a","status":200.5,"body":1})",
       "invalid type: floating point `200.5`"},
      {R"(["response","a"])",
       "invalid length 1, expected struct variant WsMessage::Response with 3 elements"},
      {R"(["event","e",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"event","event":"e","data":1} {})", "trailing characters"},
      {R"({"type":"event","event":"e","data":"unterminated)", ""},
  };
  for (const Case& c : cases) {
    auto read = read_ws_message(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().message.starts_with(c.message_start))
        << c.text << " gave " << read.error().message;
  }
}

TEST(WsMessageTest, DepthBeyond127IsRefused) {
  auto nested = [](int depth) {
    std::string inner(depth, '[');
    inner += std::string(depth, ']');
    return R"({"type":"event","event":"e","data":)" + inner + "}";
  };
  EXPECT_TRUE(read_ws_message(nested(126)));
  auto deep = read_ws_message(nested(127));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::daemon
