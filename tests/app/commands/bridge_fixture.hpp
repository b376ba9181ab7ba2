// Runs an area's bridge rows through the real dispatcher against the fake
// service, once over the WebSocket and once over HTTP.
//
// How to add an area: write tests/app/commands/bridge_<area>_test.cpp with
// one table of cases and one line that runs it:
//
//   const std::vector<BridgeCase> kRoomCases = {
//       {"get_room", R"({"roomId":"a/b"})", sent("GET", "/rooms/a%2Fb"),
//        {200, R"({"id":"a/b"})"}, page(R"({"id":"a/b"})")},
//       {"create_room", R"({"aid":"A","name":"n"})",
//        sent("POST", "/rooms", R"({"aid":"A","name":"n"})"), {201, ""},
//        failed("incompatible_response", "decode WS response payload: ...",
//               "decode empty daemon payload: ...")},
//       {"get_room", "{}", nothing_sent(), {},
//        rejected("invalid args `roomId` for command `get_room`: ...")},
//   };
//   BRIDGE_AREA_TEST(Rooms, register_room_commands, kRoomCases);
//
// A case: the command and its arguments (JSON text); what the service sees
// (method, path with its query, and the body as the envelope carries it,
// keys sorted, with the HTTP text when it differs); the service's answer
// (status, body); and what the page gets: the exact resolved text, the exact
// rejected text (argument errors, text failures), or the error payload's
// code and message (each road's message when they differ).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/endpoint.hpp"
#include "daemon-client/ws.hpp"
#include "dispatch_fixture.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::app::test {

struct Sent {
  std::string method;  // empty: nothing may reach the service
  std::string path;
  std::string body;       // as the envelope carries it; empty: no body
  std::string http_body;  // the HTTP text when it differs from `body`
};

inline Sent sent(std::string method, std::string path, std::string body = {},
                 std::string http_body = {}) {
  return {std::move(method), std::move(path), std::move(body), std::move(http_body)};
}
inline Sent nothing_sent() {
  return {};
}

// Some log line was recorded, and none holds any of the secrets.
inline void expect_no_secret_logged(const log::TestSink& sink,
                                    const std::vector<std::string>& secrets) {
  EXPECT_FALSE(sink.events().empty());
  for (const log::RecordedEvent& event : sink.events()) {
    for (const std::string& secret : secrets)
      EXPECT_EQ(log::render(event).find(secret), std::string::npos) << log::render(event);
  }
}

// The rejection texts of the argument reader.
inline std::string arg_error(std::string_view command, std::string_view key,
                             std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}
inline std::string missing_arg(std::string_view command, std::string_view key) {
  return arg_error(command, key,
                   "command " + std::string(command) + " missing required key " + std::string(key));
}

struct Outcome {
  enum class Kind { Page, Rejected, Failed } kind = Kind::Page;
  std::string text;       // page text, rejected text, or the payload's message
  std::string code;       // Failed
  std::string http_text;  // the HTTP road's, when it differs
};

// Resolved with this JSON text.
inline Outcome page(std::string json_text) {
  return {Outcome::Kind::Page, std::move(json_text), {}, {}};
}
// Rejected with this text as a JSON string.
inline Outcome rejected(std::string text) {
  return {Outcome::Kind::Rejected, std::move(text), {}, {}};
}
// Rejected with the error payload.
inline Outcome failed(std::string code, std::string message, std::string http_message = {}) {
  return {Outcome::Kind::Failed, std::move(message), std::move(code), std::move(http_message)};
}

// An answer decoded from nothing: null over the WebSocket, an empty HTTP body.
inline Outcome empty_answer_fails(const std::string& expected) {
  const std::string reason = "invalid type: null, expected " + expected;
  return failed("incompatible_response", "decode WS response payload: " + reason,
                "decode empty daemon payload: " + reason);
}

// The path builder's refusal of a value that would name another resource.
inline std::string bad_segment_text(const std::string& value) {
  return "invalid path segment \"" + value +
         "\": a value placed in a service path may not be empty, \".\" or \"..\"";
}
inline Outcome bad_segment(const std::string& value) {
  return failed("validation_failed", bad_segment_text(value));
}

struct BridgeCase {
  std::string command;
  std::string args;
  Sent sent;
  tavrin::test::FakeRoute answer;
  Outcome outcome;
};

enum class Road { Ws, Http };

// Long enough that only a fault makes a request run out, and no ping.
inline Timings bridge_timings() {
  using namespace std::chrono_literals;
  Timings t;
  t.ping_interval = std::chrono::hours(1);
  t.request_timeout = 20s;
  t.long_request_timeout = 60s;
  t.ws_handshake_timeout = 20s;
  return t;
}

// A client whose service is not there: every request fails to connect.
inline std::shared_ptr<daemon::DaemonClient> unreachable_client() {
  daemon::ConnectivityConfig config{
      daemon::UnixConnectivity{::testing::TempDir() + "no-such-service.sock", std::nullopt}};
  return std::make_shared<daemon::DaemonClient>(
      *daemon::DaemonClient::for_connectivity(std::move(config)));
}

class BridgeAreaTest : public DispatchFixture, public ::testing::WithParamInterface<Road> {
 protected:
  explicit BridgeAreaTest(Timings timings = bridge_timings()) : timings_(timings) {
    env_vars_.unset_all();
    env_vars_.set("TAVRIN_SOCKET", service_.socket_path());
    daemon::clear_service_socket_choice();
    daemon::ConnectivityConfig config{
        daemon::UnixConnectivity{service_.socket_path(), std::nullopt}};
    client_ = std::make_shared<daemon::DaemonClient>(
        *daemon::DaemonClient::for_connectivity(std::move(config)));
    states_.manage(client_);
  }

  void SetUp() override {
    if (GetParam() == Road::Ws) {
      ASSERT_TRUE(runtime_.block_on(daemon::connect_service_ws(*client_)));
      ASSERT_TRUE(service_.wait_for_handshakes(1));
    }
  }

  void TearDown() override {
    daemon::stop_ws_tasks(*client_);
    daemon::clear_service_socket_choice();
  }

  std::string road() const { return GetParam() == Road::Ws ? "ws" : "http"; }

  // Runs each case on this road: routes its answer, calls the command and
  // compares what the service saw and what the page got.
  void run_cases(const std::vector<BridgeCase>& cases) {
    for (const BridgeCase& c : cases) {
      SCOPED_TRACE(c.command + " " + c.args);
      service_.clear_requests();
      if (!c.sent.method.empty()) service_.route(c.sent.method, c.sent.path, c.answer);
      Answer answer = call(c.command, args(c.args));
      expect_sent(c.sent);
      expect_outcome(c.outcome, answer);
    }
  }

  void expect_sent(const Sent& expected) {
    std::vector<tavrin::test::LoggedRequest> log = service_.requests();
    if (expected.method.empty()) {
      EXPECT_TRUE(log.empty()) << log.front().method << " " << log.front().path;
      return;
    }
    ASSERT_EQ(log.size(), 1u);
    const tavrin::test::LoggedRequest& r = log.front();
    EXPECT_EQ(r.road, road());
    EXPECT_EQ(r.method, expected.method);
    EXPECT_EQ(r.path, expected.path);
    if (GetParam() == Road::Ws) {
      EXPECT_EQ(r.body, expected.body.empty() ? "null" : expected.body);
      return;
    }
    EXPECT_EQ(r.body, expected.http_body.empty() ? expected.body : expected.http_body);
    EXPECT_EQ(r.content_type, expected.body.empty() ? "" : "application/json");
  }

  void expect_outcome(const Outcome& expected, const Answer& answer) {
    const std::string& text = GetParam() == Road::Http && !expected.http_text.empty()
                                  ? expected.http_text
                                  : expected.text;
    switch (expected.kind) {
      case Outcome::Kind::Page:
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.json, text);
        return;
      case Outcome::Kind::Rejected:
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, json::to_text(json::Value(text)));
        return;
      case Outcome::Kind::Failed: {
        EXPECT_FALSE(answer.ok);
        json::Value payload = answer.value();
        ASSERT_TRUE(payload.is_object()) << answer.json;
        EXPECT_EQ(json::to_text(*payload.find("code")), json::to_text(json::Value(expected.code)));
        EXPECT_EQ(json::to_text(*payload.find("message")), json::to_text(json::Value(text)));
        return;
      }
    }
  }

  tavrin::test::ScopedEnv env_vars_{"TAVRIN_HTTP", "TAVRIN_SOCKET", "TAVRIN_AUTH_TOKEN",
                                    "TAVRIN_ENDPOINT_FILE"};
  ScopedTimings timings_;
  tavrin::test::FakeService service_;
  std::shared_ptr<daemon::DaemonClient> client_;
};

inline std::string road_name(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::Ws ? "Ws" : "Http";
}

}  // namespace tavrin::app::test

// One area's table, run over both roads by the area's own registration.
#define BRIDGE_AREA_TEST(Area, register_area, cases)                                     \
  class Area##BridgeTest : public ::tavrin::app::test::BridgeAreaTest {                  \
   protected:                                                                            \
    Area##BridgeTest() { register_area(registry_); }                                     \
  };                                                                                     \
  TEST_P(Area##BridgeTest, RowsSendAndAnswerAsTheTableSays) {                            \
    run_cases(cases);                                                                    \
  }                                                                                      \
  INSTANTIATE_TEST_SUITE_P(                                                              \
      Roads, Area##BridgeTest,                                                           \
      ::testing::Values(::tavrin::app::test::Road::Ws, ::tavrin::app::test::Road::Http), \
      ::tavrin::app::test::road_name)
