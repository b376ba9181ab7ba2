#include "app/commands/app_settings.hpp"

#include <gtest/gtest.h>

#include "app/commands/all_commands.hpp"
#include "base/log/log.hpp"
#include "daemon-client/client.hpp"
#include "dispatch_fixture.hpp"
#include "tests/support/fake_service.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::Answer;

daemon::DaemonClient client_of(const tavrin::test::FakeService& service) {
  daemon::ConnectivityConfig config{daemon::UnixConnectivity{service.socket_path(), std::nullopt}};
  return *daemon::DaemonClient::for_connectivity(config);
}

class AppSettingsTest : public test::DispatchFixture {
 protected:
  AppSettingsTest() {
    register_all_commands(registry_);
    states_.manage(std::make_shared<daemon::DaemonClient>(client_of(service_)));
  }
  tavrin::test::FakeService service_;
};

TEST_F(AppSettingsTest, GetAppSettingsAnswersTheRecordOrAPlainText) {
  service_.route("GET", "/app-settings",
                 {200, R"({"auto_login_known_services":true,"unknown_member":1})"});
  Answer ok = call("get_app_settings");
  ASSERT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(*ok.value().find("auto_login_known_services"), json::Value(true));

  service_.route("GET", "/app-settings", {500, R"({"error":"disk full","code":"storage_failed"})"});
  Answer failed = call("get_app_settings");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.value().is_string()) << failed.json;
}

TEST_F(AppSettingsTest, GetAppSettingsWithoutTheClientNamesTheMissingState) {
  webview::StateRegistry empty;
  env_.states = &empty;
  Answer answer = call("get_app_settings");
  EXPECT_EQ(answer.value(), json::Value(Command::missing_state_text("client", "get_app_settings")));
  EXPECT_EQ(service_.count("GET", "/app-settings"), 0u);
}

struct GateCase {
  const char* name;
  bool identification;
  std::optional<bool> auto_login;  // none: the service cannot answer
  bool raised;
  std::size_t reads;
  bool warned;
};

class AutoLoginGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(AutoLoginGateTest, RaisesTheWindowUnlessKnownServicesMaySignInAlone) {
  const GateCase& c = GetParam();
  tavrin::test::FakeService service;
  if (c.auto_login) {
    service.route("GET", "/app-settings",
                  {200, *c.auto_login ? R"({"auto_login_known_services":true})"
                                      : R"({"auto_login_known_services":false})"});
  } else {
    service.route("GET", "/app-settings", {503, ""});
  }
  std::vector<std::string> steps;
  AutoLoginGate gate{[&] { steps.push_back("raise"); },
                     [&](const std::string& link) { steps.push_back("emit " + link); }};
  log::TestSink sink(log::Level::Info);
  Runtime runtime(Runtime::Options{1, 1});
  runtime.block_on(
      auto_login_gate(client_of(service), gate, "tavrin://sp-auth?x", c.identification));

  std::vector<std::string> expected;
  if (c.raised) expected.push_back("raise");
  expected.push_back("emit tavrin://sp-auth?x");
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(service.count("GET", "/app-settings"), c.reads);
  bool warned = false;
  std::size_t waits = 0;  // a request that asks the service says once that it waits
  for (const auto& e : sink.events_for("tavrin_lib")) {
    warned |= e.message.starts_with("failed to read app settings for auto-login gate: ");
    waits += e.message.starts_with("a sign-in request waits for the service");
  }
  EXPECT_EQ(warned, c.warned);
  EXPECT_EQ(waits, c.reads);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoLoginGateTest,
    ::testing::Values(GateCase{"NotIdentification", false, true, true, 0, false},
                      GateCase{"AutoLoginOn", true, true, false, 1, false},
                      GateCase{"AutoLoginOff", true, false, true, 1, false},
                      GateCase{"ServiceDown", true, std::nullopt, true, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
