// Two desktops (three for a call of two legs) in one process, each with
// its own fake local service, call media state and dispatcher, driven
// through the page commands. The test plays the service between them: it
// hands each description one side posted to "/calls/{id}/description" to
// the other side's call_media_remote. Media comes from the test pattern and
// WebRTC's silent audio device, whose Opus flows like any other
// (TAVRIN_CALL_AUDIO=0 would leave the call without an audio track at all).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/calls/call_device_commands.hpp"
#include "app/calls/call_media.hpp"
#include "app/calls/call_media_commands.hpp"
#include "app/calls/call_stats.hpp"
#include "app/commands/dispatcher.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timing.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "call/engine.hpp"
#include "call/frame_transform.hpp"
#include "daemon-client/client.hpp"
#include "tests/app/calls/support/page_channel.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::calls::test_desktops {

using namespace std::chrono_literals;

// A generous bound, only so that a fault fails instead of hanging.
inline constexpr auto kLimit = 30s;

using tavrin::test::eventually;

struct PageAnswer {
  bool ok = false;
  std::string json;
  json::Value value() const {
    auto parsed = json::parse(json);
    return parsed ? *parsed : json::Value();
  }
};

// One desktop: its service, client, media state and page channels.
class Desktop {
 public:
  Desktop(Runtime& runtime, std::string name, std::uint32_t own_index, const std::string& key_b64)
      : name_(std::move(name)) {
    env_.states = &states_;
    env_.runtime = &runtime;
    register_call_media_commands(registry_);
    register_call_device_commands(registry_);
    register_call_stats_commands(registry_);
    daemon::ConnectivityConfig config{
        daemon::UnixConnectivity{service_.socket_path(), std::nullopt}};
    client_ =
        std::make_shared<daemon::DaemonClient>(*daemon::DaemonClient::for_connectivity(config));
    states_.manage(client_);
    states_.manage(media_);
    key_body_ = json::write_text(
        json::Value::object({{"epoch", 1}, {"key_b64", key_b64}, {"own_index", own_index}}));
    service_.route("GET", "/calls/ice", {200, R"({"ice_servers":[]})"});
  }

  // The service's answers for a call this desktop takes part in.
  void serve_call(const std::string& path_id) {
    service_.route("GET", "/calls/" + path_id + "/key", {200, key_body_});
    service_.route("POST", "/calls/" + path_id + "/description", {200, "{}"});
    service_.route("POST", "/calls/" + path_id + "/hangup", {200, ""});
  }

  // A page call; "__CHANNEL__:N" arguments reach page(N).
  PageAnswer call(std::string command, const std::string& args_json) {
    auto promise = std::make_shared<std::promise<PageAnswer>>();
    std::future<PageAnswer> answer = promise->get_future();
    app::Reply reply([promise](bool ok, std::string text) {
      promise->set_value(PageAnswer{ok, std::move(text)});
    });
    webview::ChannelMaker make_channel = [this](std::uint32_t id) {
      return webview::Channel(page(id), id);
    };
    app::Dispatcher dispatcher(registry_, env_);
    dispatcher.dispatch(app::CommandCall{std::move(command), *json::parse(args_json), "main",
                                         std::move(reply), std::move(make_channel)});
    if (answer.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << name_ << ": no answer";
      return {};
    }
    return answer.get();
  }

  std::shared_ptr<RecordingPageSink> page(std::uint32_t id) {
    std::lock_guard lock(pages_mutex_);
    auto& sink = pages_[id];
    if (!sink) sink = std::make_shared<RecordingPageSink>();
    return sink;
  }

  // The bodies posted to "/calls/{path_id}/description" so far, in order.
  std::vector<std::string> descriptions(const std::string& path_id) const {
    std::vector<std::string> out;
    for (const test::LoggedRequest& r : service_.requests())
      if (r.method == "POST" && r.path == "/calls/" + path_id + "/description")
        out.push_back(r.body);
    return out;
  }

  // The leg's connection state text, or none without such a leg.
  std::optional<std::string> leg_state(const std::string& call_id, const std::string& peer) const {
    std::lock_guard lock(media_->calls.mutex);
    auto call = media_->calls.value.find(call_id);
    if (call == media_->calls.value.end()) return std::nullopt;
    std::lock_guard legs_lock(call->second.legs->mutex);
    auto leg = call->second.legs->value.find(peer);
    if (leg == call->second.legs->value.end()) return std::nullopt;
    std::lock_guard state_lock(leg->second.state_text->mutex);
    return std::string(leg->second.state_text->value);
  }

  bool wait_leg_state(const std::string& call_id, const std::string& peer,
                      const std::string& state) const {
    return eventually([&] { return leg_state(call_id, peer) == state; });
  }

  // The frame counters of the call's engine; none without an engine.
  std::shared_ptr<call::FrameCounters> frame_counters(const std::string& call_id) const {
    std::shared_ptr<call::CallEngine> engine = media_->call_engine_of(call_id);
    return engine ? engine->frame_counters : nullptr;
  }

  const std::string& name() const { return name_; }
  test::FakeService& service() { return service_; }
  CallMedia& media() { return *media_; }

 private:
  std::string name_;
  test::FakeService service_;
  std::shared_ptr<daemon::DaemonClient> client_;
  std::shared_ptr<CallMedia> media_ = std::make_shared<CallMedia>();
  webview::StateRegistry states_;
  app::CommandRegistry registry_;
  app::CommandEnv env_;
  std::string key_body_;
  std::mutex pages_mutex_;
  std::map<std::uint32_t, std::shared_ptr<RecordingPageSink>> pages_;
};

// "a" and "b", with pattern video and the silent audio device, the same
// call key and each its own index.
class TwoDesktops : public ::testing::Test {
 protected:
  // `table` is in force from before the desktops exist until after they went.
  explicit TwoDesktops(const Timings& table = Timings{})
      : timings_(table),
        env_({"TAVRIN_CALL_VIDEO", "TAVRIN_CALL_AUDIO", "TAVRIN_CALL_DUMMY_AUDIO",
              "CAMERA_PIPELINE"}) {
    env_.unset_all();
    env_.set("TAVRIN_CALL_VIDEO", "pattern");
    env_.set("TAVRIN_CALL_DUMMY_AUDIO", "1");
    a_ = std::make_unique<Desktop>(runtime_, "a", 0, kKey);
    b_ = std::make_unique<Desktop>(runtime_, "b", 1, kKey);
  }
  ~TwoDesktops() override {
    // The legs close before the services and the runtime go.
    a_.reset();
    b_.reset();
  }

  // Hands the latest description `from` posted for the call to `to`'s
  // call_media_remote, named as coming from `from`.
  PageAnswer relay(Desktop& from, Desktop& to, const std::string& call_id,
                   const std::string& path_id) {
    std::vector<std::string> posted = from.descriptions(path_id);
    if (posted.empty()) {
      ADD_FAILURE() << from.name() << " posted no description";
      return {};
    }
    json::Object args{
        {"callId", call_id}, {"description", *json::parse(posted.back())}, {"from", from.name()}};
    return to.call("call_media_remote", json::write_text(json::Value(std::move(args))));
  }

  // a calls b: a's offer reaches b, b's answer reaches a. The watch
  // channels are a's page 1 (b's video) and b's page 1 (a's video).
  void connect(const std::string& call_id, const std::string& path_id) {
    connect(*b_, call_id, path_id, 1);
  }

  // a calls `callee`, watching its video on a's page `channel`; the callee
  // watches a's video on its page 1.
  void connect(Desktop& callee, const std::string& call_id, const std::string& path_id,
               std::uint32_t channel) {
    a_->serve_call(path_id);
    callee.serve_call(path_id);
    const std::string id = json::write_text(json::Value(call_id));
    PageAnswer started = a_->call(
        "call_media_start", R"({"callId":)" + id + R"(,"role":"caller","peer":")" + callee.name() +
                                R"(","onFrame":"__CHANNEL__:)" + std::to_string(channel) + R"("})");
    ASSERT_TRUE(started.ok) << started.json;
    ASSERT_EQ(started.json, R"({"started":true})");
    PageAnswer joined = callee.call(
        "call_media_start",
        R"({"callId":)" + id + R"(,"role":"callee","peer":"a","onFrame":"__CHANNEL__:1"})");
    ASSERT_TRUE(joined.ok) << joined.json;
    ASSERT_EQ(joined.json, R"({"started":true})");
    PageAnswer answered = relay(*a_, callee, call_id, path_id);
    ASSERT_TRUE(answered.ok) << answered.json;
    PageAnswer applied = relay(callee, *a_, call_id, path_id);
    ASSERT_TRUE(applied.ok) << applied.json;
  }

  static constexpr const char* kKey = "AQIDBAUGBwgJCgsMDQ4PEA==";

  // The runtime outlives the desktops; engine steps hold pool threads.
  Runtime runtime_{Runtime::Options{4, 8}};
  ScopedTimings timings_;
  test::ScopedEnv env_;
  std::unique_ptr<Desktop> a_;
  std::unique_ptr<Desktop> b_;
};

// "c" joins a and b, with its own index; a calls each of them.
class ThreeDesktops : public TwoDesktops {
 protected:
  ThreeDesktops() { c_ = std::make_unique<Desktop>(runtime_, "c", 2, kKey); }
  ~ThreeDesktops() override { c_.reset(); }

  std::unique_ptr<Desktop> c_;
};

}  // namespace tavrin::calls::test_desktops
