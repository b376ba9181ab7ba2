#include "app/commands/service_commands.hpp"

#include <gtest/gtest.h>

#include "app/commands/all_commands.hpp"
#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/version_gate.hpp"
#include "dispatch_fixture.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::Answer;

TEST(ServicePid, OnlyANonNegativeWholeNumberThatFitsCounts) {
  struct Case {
    const char* answer;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {R"({"pid":1234,"version":"1.0.0"})", 1234},
      {R"({"pid":0})", 0},
      {R"({"pid":4294967295})", 4294967295u},
      {R"({"version":"1.0.0"})", std::nullopt},
      {R"({"pid":null})", std::nullopt},
      {R"({"pid":"1234"})", std::nullopt},
      {R"({"pid":-1})", std::nullopt},
      {R"({"pid":2.5})", std::nullopt},
      {R"({"pid":4294967296})", std::nullopt},
      {R"([1234])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(service_pid_of(*json::parse(c.answer)), c.pid) << c.answer;
}

class ServiceCommandsTest : public test::DispatchFixture {
 protected:
  ServiceCommandsTest() {
    register_all_commands(registry_);
    env_vars_.set("TAVRIN_SOCKET", service_->socket_path());
    daemon::ConnectivityConfig config{
        daemon::UnixConnectivity{service_->socket_path(), std::nullopt}};
    states_.manage(
        std::make_shared<daemon::DaemonClient>(*daemon::DaemonClient::for_connectivity(config)));
  }
  tavrin::test::ScopedEnv env_vars_{"TAVRIN_SOCKET", "TAVRIN_HTTP"};
  std::unique_ptr<tavrin::test::FakeService> service_ =
      std::make_unique<tavrin::test::FakeService>();
};

TEST_F(ServiceCommandsTest, RestartRefusesWithoutAUsableProcessId) {
  const std::string expected =
      "This version of tavrin-serviced does not report its process id, so it cannot be restarted "
      "from here. Restart it manually.";
  for (const char* body : {R"({"version":"1.0.0"})", R"({"pid":null})", R"({"pid":"7"})",
                           R"({"pid":-1})", R"({"pid":2.5})"}) {
    service_->route("GET", "/version", {200, body});
    Answer answer = call("restart_serviced", args(R"({"bundled":null})"));
    ASSERT_FALSE(answer.ok) << body;
    json::Value error = answer.value();
    EXPECT_EQ(*error.find("message"), json::Value(expected)) << body;
    EXPECT_EQ(*error.find("code"), json::Value("internal_error"));
  }
  // A service that cannot answer gives the same text, not the transport error.
  service_.reset();
  Answer down = call("restart_serviced");
  ASSERT_FALSE(down.ok);
  EXPECT_EQ(*down.value().find("message"), json::Value(expected));
  EXPECT_FALSE(call("restart_serviced", args(R"({"bundled":"yes"})")).value().is_object());
}

TEST_F(ServiceCommandsTest, RestartStatusIsTheWatchsVerdictWithOrWithoutTheService) {
  states_.manage(std::make_shared<daemon::RestartWatch>(std::nullopt, "0.7.3+abc"));
  EXPECT_EQ(call("get_restart_status").json,
            R"({"required":true,"reason":"service_behind","desktop_version":"0.7.3+abc",)"
            R"("daemon_version":"0.1.0"})");
  service_.reset();
  EXPECT_EQ(call("get_restart_status").json,
            R"({"required":false,"reason":null,"desktop_version":"0.7.3+abc",)"
            R"("daemon_version":null})");
}

TEST_F(ServiceCommandsTest, ReconnectAnswersTrueOrTheClassifiedError) {
  EXPECT_EQ(call("ws_connection_status").json, R"("disconnected")");
  Answer ok = call("ws_reconnect");
  EXPECT_EQ(ok.json, "true");
  EXPECT_EQ(call("ws_connection_status").json, R"("connected")");
  EXPECT_TRUE(service_->wait_for_handshakes(1));
  service_.reset();
  Answer failed = call("ws_reconnect");
  ASSERT_FALSE(failed.ok);
  EXPECT_TRUE(failed.value().find("code")) << failed.json;
}

TEST_F(ServiceCommandsTest, EnsureFindsTheRunningServiceAndReopensTheWebSocket) {
  log::TestSink sink(log::Level::Info);
  EXPECT_EQ(call("ensure_serviced").json, "true");
  EXPECT_TRUE(service_->wait_for_handshakes(1));
  bool logged = false;
  for (const auto& e : sink.events_for("tavrin_lib"))
    logged |= e.message == "ensure_serviced (manual): AlreadyRunning";
  EXPECT_TRUE(logged);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
