// Sharing this side's screen into a call whose leg is connected to a peer
// engine in this process, with the fake local service: the test pattern
// through the page command, the X11 backend on an Xvfb of the test's own,
// the screen source choice, a share the service refuses, a capture that
// ends by itself or is switched off while it starts, and the shares that
// end without this side's media.
#include "app/calls/screen_share.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/calls/call_device_commands.hpp"
#include "app/calls/call_media.hpp"
#include "base/async/timing.hpp"
#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/endpoint.hpp"
#include "daemon-client/ws.hpp"
#include "tests/app/commands/dispatch_fixture.hpp"
#include "tests/call/capture/screen_support.hpp"
#include "tests/call/leg_support.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using app::test::Answer;
using call::capture::test::child_launchers;
using call::capture::test::LauncherDir;
using call::capture::test::OwnXvfb;
using call::capture::test::process_gone;
using call::test::FrameLog;
using call::test::make_engine;
using call::test::make_leg;

constexpr std::uint8_t kX11 = static_cast<std::uint8_t>(call::capture::ScreenBackend::X11);
const std::string kSharePath = "/calls/call-1/share";
const std::string kRefused = R"({"code":"conflict","error":"the call has ended"})";

// A member of the error payload, or the whole answer when it has none.
std::string payload_member(const Answer& answer, std::string_view key) {
  const json::Value payload = answer.value();
  const json::Value* member = payload.find(key);
  return member && member->if_string() ? *member->if_string() : "<" + answer.json + ">";
}

// The X11 backend reading the display (or the stand-in launcher) of this
// environment.
ScreenChoiceInputs x11_inputs(std::vector<std::string> environment) {
  ScreenChoiceInputs inputs;
  inputs.backend = kX11;
  inputs.capture.environment = std::move(environment);
  return inputs;
}

// Call "call-1" of engine `a`, whose leg is connected to a leg of engine `b`
// that hands the shared screen to `peer_screen`.
class ScreenShareTest : public app::test::DispatchFixture {
 protected:
  ScreenShareTest() {
    env_vars_.unset_all();
    env_vars_.set("TAVRIN_SOCKET", service_.socket_path());
    daemon::clear_service_socket_choice();
    daemon::ConnectivityConfig config{
        daemon::UnixConnectivity{service_.socket_path(), std::nullopt}};
    client_ = std::make_shared<daemon::DaemonClient>(
        *daemon::DaemonClient::for_connectivity(std::move(config)));
    register_call_device_commands(registry_);
    states_.manage(client_);
    states_.manage(media_);
  }

  void SetUp() override {
    ASSERT_TRUE(a_ && b_);
    call::test::give_key(*a_, 1);
    call::test::give_key(*b_, 2);
    at_a_ = make_leg(a_);
    at_b_ = make_leg(b_);
    ASSERT_TRUE(at_a_.leg && at_b_.leg);
    call::set_leg_screen_sink(*at_b_.leg, peer_screen_.sink());
    call::test::join(*at_a_.leg, *at_b_.leg);
    ASSERT_TRUE(at_a_.record->wait_state(call::LegConnectionState::Connected));
    ASSERT_TRUE(at_b_.record->wait_state(call::LegConnectionState::Connected));
    put_call("call-1", a_, at_a_.leg);
  }

  void TearDown() override {
    {
      // Engines and their captures go before the runtime and the service.
      std::lock_guard lock(media_->calls.mutex);
      media_->calls.value.clear();
    }
    at_a_ = {};
    at_b_ = {};
    daemon::stop_ws_tasks(*client_);
    daemon::clear_service_socket_choice();
  }

  void put_call(const std::string& call_id, std::shared_ptr<call::CallEngine> engine,
                std::shared_ptr<call::LegMedia> leg) {
    CallEntry entry;
    entry.engine = std::move(engine);
    if (leg) {
      CallLeg record;
      record.media->value = std::move(leg);
      entry.legs->value.emplace("b", std::move(record));
    }
    std::lock_guard lock(media_->calls.mutex);
    media_->calls.value.insert_or_assign(call_id, std::move(entry));
  }

  Answer share(const std::string& call_id, bool on) {
    return call("call_share", json::Value::object({{"callId", call_id}, {"on", json::Value(on)}}));
  }
  Result<json::Value> share_with(bool on, std::optional<ScreenChoiceInputs> inputs) {
    return runtime_.block_on(
        share_call_screen(*media_, runtime_, client_, "call-1", on, std::move(inputs)));
  }

  // The bodies the service was sent, in order.
  std::vector<json::Value> sent_bodies(const std::string& path = kSharePath) const {
    std::vector<json::Value> bodies;
    for (const auto& request : service_.requests()) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, path);
      bodies.push_back(*json::parse(request.body));
    }
    return bodies;
  }
  static json::Value on_body(bool on) { return json::Value::object({{"on", json::Value(on)}}); }

  bool sharing() const { return call::engine_screen_sharing(*a_); }

  tavrin::test::ScopedEnv env_vars_{"TAVRIN_HTTP", "TAVRIN_SOCKET", "TAVRIN_AUTH_TOKEN",
                                    "TAVRIN_ENDPOINT_FILE", "TAVRIN_CALL_SCREEN"};
  ScopedTimings timings_{call::test::engine_test_timings()};
  tavrin::test::FakeService service_;
  std::shared_ptr<daemon::DaemonClient> client_;
  std::shared_ptr<CallMedia> media_ = std::make_shared<CallMedia>();
  std::shared_ptr<call::CallEngine> a_ =
      make_engine(call::test::engine_config(call::VideoSource::None, false));
  std::shared_ptr<call::CallEngine> b_ =
      make_engine(call::test::engine_config(call::VideoSource::None, false));
  call::test::TestLeg at_a_;
  call::test::TestLeg at_b_;
  FrameLog peer_screen_;
};

// The page's share with the test pattern: the pictures reach the peer, and
// the service hears of the share only once it runs; switched off, the
// share ends here and the service hears of that too.
TEST_F(ScreenShareTest, ThePatternReachesThePeerAndTheServiceHearsOfEachSwitch) {
  env_vars_.set("TAVRIN_CALL_SCREEN", "pattern");
  service_.route("POST", kSharePath, {200, R"({"sharing":true})"});
  Answer on = share("call-1", true);
  ASSERT_TRUE(on.ok) << on.json;
  EXPECT_EQ(on.json, R"({"sharing":true})");
  EXPECT_EQ(sent_bodies(), std::vector<json::Value>{on_body(true)});
  EXPECT_TRUE(sharing());
  ASSERT_TRUE(peer_screen_.wait_count(5));
  EXPECT_TRUE(peer_screen_.first_key());

  service_.clear_requests();
  service_.route("POST", kSharePath, {200, ""});
  Answer off = share("call-1", false);
  ASSERT_TRUE(off.ok) << off.json;
  EXPECT_EQ(off.json, "null");
  EXPECT_EQ(sent_bodies(), std::vector<json::Value>{on_body(false)});
  EXPECT_FALSE(sharing());
}

// A share that does not start here is answered without asking the service.
TEST_F(ScreenShareTest, AShareThatDoesNotStartHereNeverReachesTheService) {
  auto lonely = make_engine(call::test::engine_config(call::VideoSource::None, false));
  put_call("lonely", lonely, nullptr);
  service_.route("POST", kSharePath, {200, "{}"});
  struct Case {
    const char* name;
    const char* variable;
    std::string args;
    std::string message;  // empty: the argument reader's rejection
  } cases[] = {
      {"a call without media", "pattern", R"({"callId":"nobody","on":true})",
       "no media for this call"},
      {"sharing refused by the variable", "none", R"({"callId":"call-1","on":true})",
       "screen sharing is not available on this system"},
      {"no leg to share on", "pattern", R"({"callId":"lonely","on":true})",
       "the call has no leg to share on yet"},
      {"no on", "pattern", R"({"callId":"call-1"})", ""},
      {"on not a bool", "pattern", R"({"callId":"call-1","on":1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_vars_.set("TAVRIN_CALL_SCREEN", c.variable);
    Answer answer = call("call_share", args(c.args));
    EXPECT_FALSE(answer.ok);
    if (c.message.empty()) {
      EXPECT_TRUE(answer.value().is_string()) << answer.json;
    } else {
      EXPECT_EQ(payload_member(answer, "message"), c.message);
      EXPECT_EQ(payload_member(answer, "code"), "internal_error");
    }
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_FALSE(sharing());
    EXPECT_FALSE(call::engine_screen_sharing(*lonely));
  }
}

TEST_F(ScreenShareTest, AShareTheServiceRefusesIsStoppedAgain) {
  env_vars_.set("TAVRIN_CALL_SCREEN", "pattern");
  service_.route("POST", kSharePath, {409, kRefused});
  Answer answer = share("call-1", true);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(payload_member(answer, "code"), "conflict");
  EXPECT_EQ(payload_member(answer, "message"), "the call has ended");
  // Asked once, and the share it refused does not go on here.
  EXPECT_EQ(sent_bodies(), std::vector<json::Value>{on_body(true)});
  EXPECT_FALSE(sharing());
}

// Off is always told, whatever happened here; the service's answer or
// error is the page's.
TEST_F(ScreenShareTest, SwitchingOffTellsTheServiceEvenWithoutMediaHere) {
  struct Case {
    const char* name;
    std::string call_id;
    tavrin::test::FakeRoute answer;
    bool ok;
    std::string page;  // the answer, or the error's message
  } cases[] = {
      {"a call without media", "gone", {200, ""}, true, "null"},
      {"a call that shares nothing",
       "call-1",
       {200, R"({"sharing":false})"},
       true,
       R"({"sharing":false})"},
      {"the service refuses", "call-1", {409, kRefused}, false, "the call has ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    const std::string path = "/calls/" + c.call_id + "/share";
    service_.route("POST", path, c.answer);
    log::TestSink errors(log::Level::Error);
    Answer answer = share(c.call_id, false);
    EXPECT_EQ(answer.ok, c.ok) << answer.json;
    // The local stop's dropped outcome is no error of its own.
    if (c.ok) EXPECT_TRUE(errors.events().empty()) << log::render(errors.events().front());
    EXPECT_EQ(c.ok ? answer.json : payload_member(answer, "message"), c.page);
    EXPECT_EQ(sent_bodies(path), std::vector<json::Value>{on_body(false)});
    EXPECT_FALSE(sharing());
  }
}

// The variable decides only when exactly "pattern" or "none"; otherwise
// the probed backend does, and without one nothing is shared.
TEST_F(ScreenShareTest, TheSourceChoiceGoesByTheExactVariableThenTheBackend) {
  using call::capture::kScreenBackendNone;
  using call::capture::kScreenBackendPending;
  enum class Gives { Pattern, Capture, NotAvailable };
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::uint8_t backend;
    Gives gives;
  } cases[] = {
      {"pattern, whatever the backend", "pattern", kX11, Gives::Pattern},
      {"pattern without a backend", "pattern", kScreenBackendNone, Gives::Pattern},
      {"none refuses though a backend is there", "none", kX11, Gives::NotAvailable},
      {"another case is no value: the backend decides", "Pattern", kX11, Gives::Capture},
      {"blanks around it as well", " pattern ", kX11, Gives::Capture},
      {"unset, no backend", std::nullopt, kScreenBackendNone, Gives::NotAvailable},
      {"unset, the probe not done", std::nullopt, kScreenBackendPending, Gives::NotAvailable},
      {"another case of none, no backend", "NONE", kScreenBackendNone, Gives::NotAvailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherDir launcher;
    ScreenChoiceInputs inputs =
        x11_inputs(launcher.environment("stream", call::capture::screen_frame_length(1920, 1080)));
    inputs.screen_variable = c.variable;
    inputs.backend = c.backend;
    auto chosen = screen_share_env_override(*a_, inputs);
    switch (c.gives) {
      case Gives::Pattern:
        ASSERT_TRUE(chosen && *chosen);
        EXPECT_TRUE(std::holds_alternative<call::capture::ScreenTestPattern>(**chosen));
        break;
      case Gives::Capture:
        ASSERT_TRUE(chosen) << chosen.error().chain_text();
        ASSERT_TRUE(*chosen);
        EXPECT_TRUE(std::holds_alternative<call::capture::ScreenCapture>(**chosen));
        break;
      case Gives::NotAvailable:
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error().chain_text(), "screen sharing is not available on this system");
        break;
    }
    // A capture runs only where the backend decided.
    EXPECT_EQ(launcher.pid() > 0, c.gives == Gives::Capture);
  }
  EXPECT_TRUE(child_launchers().empty());
}

// The whole display of an Xvfb, captured by the real launcher, reaches the
// peer; switched off, the capture child goes.
TEST_F(ScreenShareTest, AnX11CaptureReachesThePeerUntilSwitchedOff) {
  OwnXvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  service_.route("POST", kSharePath, {200, ""});
  Result<json::Value> on = share_with(true, x11_inputs(xvfb.child_environment()));
  ASSERT_TRUE(on) << on.error().chain_text();
  EXPECT_EQ(child_launchers().size(), 1u);
  ASSERT_TRUE(peer_screen_.wait_count(5));
  EXPECT_TRUE(peer_screen_.first_key());

  Result<json::Value> off = share_with(false, std::nullopt);
  ASSERT_TRUE(off) << off.error().chain_text();
  EXPECT_FALSE(sharing());
  EXPECT_TRUE(child_launchers().empty());
  EXPECT_EQ(sent_bodies(), (std::vector<json::Value>{on_body(true), on_body(false)}));
}

// A capture child that writes three frames and exits: the service is told
// that the share is off, without the page asking.
TEST_F(ScreenShareTest, ACaptureThatEndsByItselfTellsTheServiceTheShareIsOff) {
  LauncherDir launcher;
  service_.route("POST", kSharePath, {200, ""});
  log::TestSink sink(log::Level::Info);
  Result<json::Value> on =
      share_with(true, x11_inputs(launcher.environment(
                           "frames", call::capture::screen_frame_length(1920, 1080), 3)));
  ASSERT_TRUE(on) << on.error().chain_text();
  ASSERT_TRUE(service_.wait_for_requests(2));
  EXPECT_EQ(sent_bodies(), (std::vector<json::Value>{on_body(true), on_body(false)}));
  EXPECT_TRUE(sink.events_for("tavrin_lib::calls::engine").empty());
}

// Switched off while its capture is still starting: nothing is shared, the
// page gets null for the start, and the service hears only of the end.
TEST_F(ScreenShareTest, SwitchedOffWhileItsCaptureStartsTheShareAnswersNull) {
  LauncherDir launcher;
  service_.route("POST", kSharePath, {200, ""});
  auto starting = std::async(std::launch::async, [&] {
    return share_with(true, x11_inputs(launcher.environment(
                                "gate", call::capture::screen_frame_length(1920, 1080))));
  });
  const bool launched = call::test::eventually([&] { return launcher.pid() > 0; });
  Result<json::Value> off = share_with(false, std::nullopt);
  launcher.open_gate();
  Result<json::Value> on = starting.get();
  ASSERT_TRUE(launched);
  ASSERT_TRUE(off) << off.error().chain_text();
  ASSERT_TRUE(on) << on.error().chain_text();
  EXPECT_EQ(*on, json::Value());
  EXPECT_FALSE(sharing());
  EXPECT_TRUE(process_gone(launcher.pid()));
  EXPECT_EQ(sent_bodies(), std::vector<json::Value>{on_body(false)});
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
