#include "app/calls/call_service_api.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/reader.hpp"
#include "tests/daemon-client/link_fixture.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using Request = std::function<Task<Result<json::Value>>(daemon::DaemonClient&)>;

class CallServiceApiTest : public daemon::LinkTest {};

TEST_F(CallServiceApiTest, EachRequestReachesItsPathWithItsBody) {
  struct Case {
    const char* name;
    Request request;
    const char* method;
    const char* path;
    const char* sent_body;
    const char* answer;  // "" is an empty answer body
    json::Value expected;
  };
  const std::string id = "a/b c";
  const std::vector<Case> cases{
      {"share on", [id](daemon::DaemonClient& c) { return request_call_share(c, id, true); },
       "POST", "/calls/a%2Fb%20c/share", R"({"on":true})", R"({"ok":1})",
       json::Value::object({{"ok", 1}})},
      {"share off", [id](daemon::DaemonClient& c) { return request_call_share(c, id, false); },
       "POST", "/calls/a%2Fb%20c/share", R"({"on":false})", "", json::Value()},
      {"hang-up has no body; an empty answer is null",
       [id](daemon::DaemonClient& c) { return request_call_hangup(c, id); }, "POST",
       "/calls/a%2Fb%20c/hangup", "", "", json::Value()},
      {"description goes unchanged",
       [id](daemon::DaemonClient& c) {
         return request_call_description(
             c, id, json::Value::object({{"kind", "offer"}, {"sdp", "v=0"}, {"to", "p 1"}}));
       },
       "POST", "/calls/a%2Fb%20c/description", R"({"kind":"offer","sdp":"v=0","to":"p 1"})", "null",
       json::Value()},
      {"key", [id](daemon::DaemonClient& c) { return request_call_key(c, id); }, "GET",
       "/calls/a%2Fb%20c/key", "", R"({"epoch":2,"key_b64":"AAAA","own_index":0})",
       json::Value::object({{"epoch", 2}, {"key_b64", "AAAA"}, {"own_index", 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().clear_requests();
    service().route(c.method, c.path, {200, c.answer});
    Result<json::Value> answer = run(c.request(client()));
    ASSERT_TRUE(answer) << answer.error().chain_text();
    EXPECT_EQ(*answer, c.expected);
    auto requests = service().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].path, c.path);
    if (*c.sent_body == '\0')
      EXPECT_EQ(requests[0].body, "");
    else
      EXPECT_EQ(*json::parse(requests[0].body), *json::parse(c.sent_body));
  }
}

TEST_F(CallServiceApiTest, FailuresComeBackAsTheRequestsError) {
  service().route("POST", "/calls/c1/hangup", {500, R"({"error":"no such call"})"});
  Result<json::Value> answer = run(request_call_hangup(client(), "c1"));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().chain_text().find("no such call"), std::string::npos)
      << answer.error().chain_text();
}

TEST_F(CallServiceApiTest, CallIdsThatWouldLeaveTheirSegmentAreRefusedUnsent) {
  log::TestSink quiet(log::Level::Error);
  for (const char* id : {"", ".", ".."}) {
    Result<json::Value> answer = run(request_call_hangup(client(), id));
    EXPECT_FALSE(answer) << id;
  }
  EXPECT_TRUE(service().requests().empty());
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
