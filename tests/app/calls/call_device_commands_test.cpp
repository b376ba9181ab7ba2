// The page's device controls of a call through the dispatcher: the device
// list and choice on an engine over a scripted audio device module and on
// real engines with the silent device, the microphone unmute, and the
// camera switched on and off on a leg connected to a peer in this process.
#include "app/calls/call_device_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/calls/call_media.hpp"
#include "base/async/timing.hpp"
#include "call/devices/device_choice.hpp"
#include "call/devices/system_audio.hpp"
#include "tests/app/commands/dispatch_fixture.hpp"
#include "tests/call/capture/fake_tools.hpp"
#include "tests/call/devices/scripted_adm.hpp"
#include "tests/call/leg_support.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using app::test::Answer;
using call::test::FrameLog;
using call::test::make_engine;
using call::test::make_leg;
using call::test::sender_active;

// Real waits for the engines, except the unmute's pause.
Timings device_test_timings() {
  Timings t = call::test::engine_test_timings();
  t.unmute_settle = t.unmute_settle / 100;
  t.unmute_stats_wait = t.unmute_stats_wait / 100;
  return t;
}

// An engine over a scripted module, as a call on real audio devices has
// one, without a factory: two microphones besides a monitor, two speakers
// besides the sound server's alias, one of them named with a trailing blank.
std::shared_ptr<call::CallEngine> scripted_audio_engine(const call::test::AdmFixture& adm) {
  auto engine = std::make_shared<call::CallEngine>();
  engine->audio_device_module = adm.adm;
  engine->config.audio = true;
  engine->config.dummy_audio = false;
  engine->config.video_source = call::VideoSource::Pattern;
  engine->audio.value.control = std::make_unique<call::SystemAudioControl>(adm.adm);
  call::test::ScriptedAdm& m = *adm.module;
  m.recording_count = 3;
  m.recording_names[0] = {0, "Built-in Audio", "alsa:0"};
  m.recording_names[1] = {0, "Monitor of Built-in Audio", "alsa:0.monitor"};
  m.recording_names[2] = {0, "USB Microphone", "usb:2"};
  m.playout_count = 3;
  m.playout_names[0] = {0, "default", "default"};
  m.playout_names[1] = {0, "Desk Speaker ", "alsa:1"};
  m.playout_names[2] = {0, "HDMI Output", "hdmi:2"};
  return engine;
}

// A member of the error payload, or the whole answer when it has none.
std::string payload_member(const Answer& answer, std::string_view key) {
  const json::Value payload = answer.value();
  const json::Value* member = payload.find(key);
  return member && member->if_string() ? *member->if_string() : "<" + answer.json + ">";
}
std::string error_message(const Answer& answer) {
  return payload_member(answer, "message");
}
std::string error_code(const Answer& answer) {
  return payload_member(answer, "code");
}

class CallDeviceCommandsTest : public app::test::DispatchFixture {
 protected:
  CallDeviceCommandsTest() {
    register_call_device_commands(registry_);
    states_.manage(media_);
  }
  ~CallDeviceCommandsTest() override {
    // Legs and engines go before the runtime and the timing table.
    std::lock_guard lock(media_->calls.mutex);
    media_->calls.value.clear();
  }

  // The call's record as the leg start leaves it: the engine and, by peer,
  // the legs (a leg still being started has no connection yet).
  void put_call(const std::string& call_id, std::shared_ptr<call::CallEngine> engine,
                std::vector<std::pair<std::string, std::shared_ptr<call::LegMedia>>> legs = {}) {
    CallEntry entry;
    entry.engine = std::move(engine);
    for (auto& [peer, leg_media] : legs) {
      CallLeg leg;
      leg.media->value = std::move(leg_media);
      entry.legs->value.emplace(peer, std::move(leg));
    }
    std::lock_guard lock(media_->calls.mutex);
    media_->calls.value.insert_or_assign(call_id, std::move(entry));
  }
  bool camera_flag(const std::string& call_id) {
    std::lock_guard lock(media_->calls.mutex);
    return media_->calls.value.at(call_id).video_on->load();
  }

  ScopedTimings timings_{device_test_timings()};
  std::shared_ptr<CallMedia> media_ = std::make_shared<CallMedia>();
};

TEST_F(CallDeviceCommandsTest, ChoosingADeviceAnswersTheListThatShowsIt) {
  call::test::AdmFixture adm;
  put_call("c1", scripted_audio_engine(adm));

  const std::string speakers_none =
      R"({"cameras":[],"chosen":{"camera":null,"mic":null,"speaker":null},)"
      R"("mics":[{"chosen":false,"name":"Built-in Audio"},{"chosen":false,"name":"USB Microphone"}],)"
      R"("speakers":[{"chosen":false,"name":"Desk Speaker "},{"chosen":false,"name":"HDMI Output"}]})";
  Answer listed = call("call_media_devices", args(R"({"callId":"c1"})"));
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(listed.json, speakers_none);

  struct Step {
    const char* name;
    const char* args;
    // The whole answer, or the error's message.
    std::string answer;
    bool ok;
  } steps[] = {
      {"a speaker by another spelling; the listed name is kept",
       R"({"callId":"c1","kind":"speaker","name":"hdmi output"})",
       R"({"cameras":[],"chosen":{"camera":null,"mic":null,"speaker":"HDMI Output"},)"
       R"("mics":[{"chosen":false,"name":"Built-in Audio"},{"chosen":false,"name":"USB Microphone"}],)"
       R"("speakers":[{"chosen":false,"name":"Desk Speaker "},{"chosen":true,"name":"HDMI Output"}]})",
       true},
      {"no such speaker: refused, the choice stays",
       R"({"callId":"c1","kind":"speaker","name":"Headphones"})", "no speaker called Headphones",
       false},
      {"a camera on a call whose video is no camera",
       R"({"callId":"c1","kind":"camera","name":"Webcam"})", "this call sends no camera", false},
      {"the kind's case matters, even for a call without media",
       R"({"callId":"nobody","kind":"Mic"})", "no such device kind: Mic", false},
      {"a listed name with a trailing blank counts as chosen without it",
       R"({"callId":"c1","kind":"speaker","name":"Desk Speaker"})",
       R"({"cameras":[],"chosen":{"camera":null,"mic":null,"speaker":"Desk Speaker "},)"
       R"("mics":[{"chosen":false,"name":"Built-in Audio"},{"chosen":false,"name":"USB Microphone"}],)"
       R"("speakers":[{"chosen":true,"name":"Desk Speaker "},{"chosen":false,"name":"HDMI Output"}]})",
       true},
      {"a microphone", R"({"callId":"c1","kind":"mic","name":"USB Microphone"})",
       R"({"cameras":[],"chosen":{"camera":null,"mic":"USB Microphone","speaker":"Desk Speaker "},)"
       R"("mics":[{"chosen":false,"name":"Built-in Audio"},{"chosen":true,"name":"USB Microphone"}],)"
       R"("speakers":[{"chosen":true,"name":"Desk Speaker "},{"chosen":false,"name":"HDMI Output"}]})",
       true},
      {"no name is the system default", R"({"callId":"c1","kind":"speaker"})",
       R"({"cameras":[],"chosen":{"camera":null,"mic":"USB Microphone","speaker":null},)"
       R"("mics":[{"chosen":false,"name":"Built-in Audio"},{"chosen":true,"name":"USB Microphone"}],)"
       R"("speakers":[{"chosen":false,"name":"Desk Speaker "},{"chosen":false,"name":"HDMI Output"}]})",
       true},
      {"a null name as well", R"({"callId":"c1","kind":"mic","name":null})", speakers_none, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Answer answer = call("call_media_choose_device", args(step.args));
    EXPECT_EQ(answer.ok, step.ok) << answer.json;
    if (step.ok) {
      EXPECT_EQ(answer.json, step.answer);
    } else {
      EXPECT_EQ(error_message(answer), step.answer);
      EXPECT_EQ(error_code(answer), "internal_error");
    }
  }
  // The refused ones changed nothing: the list is the last good answer.
  EXPECT_EQ(call("call_media_devices", args(R"({"callId":"c1"})")).json, speakers_none);
  // The module was driven from its own thread, never the runtime's.
  EXPECT_TRUE(adm.module->calls().size() > 0);
  adm.expect_on_thread();
}

// A camera call lists the cameras the device monitor (a stand-in on PATH)
// reports, and a camera is chosen by its listed name.
TEST_F(CallDeviceCommandsTest, ACameraCallListsAndChoosesCameras) {
  call::capture::test::FakeToolFolder tools(/*only=*/true);
  tools.write("gst-device-monitor-1.0",
              "printf 'Device found:\\n\\tname  : Front Camera\\n\\tclass : Video/Source\\n"
              "\\tgst-launch-1.0 v4l2src device=/dev/video0 ! ...\\n'");
  call::test::AdmFixture adm;
  auto engine = scripted_audio_engine(adm);
  engine->config.video_source = call::VideoSource::Camera;
  put_call("cam", engine);

  Answer chosen = call("call_media_choose_device",
                       args(R"({"callId":"cam","kind":"camera","name":" front camera"})"));
  ASSERT_TRUE(chosen.ok) << chosen.json;
  const json::Value list = chosen.value();
  EXPECT_EQ(json::to_text(*list.find("cameras")), R"([{"chosen":true,"name":"Front Camera"}])");
  EXPECT_EQ(json::to_text(*list.find("chosen")),
            R"({"camera":"Front Camera","mic":null,"speaker":null})");
  // The camera loop is asked to open the chosen camera.
  EXPECT_TRUE(engine->camera->restart.load());

  Answer missing = call("call_media_choose_device",
                        args(R"({"callId":"cam","kind":"camera","name":"Back Camera"})"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(error_message(missing), "no camera called Back Camera");
  EXPECT_EQ(call::read_chosen_devices(*engine).camera, "Front Camera");
}

TEST_F(CallDeviceCommandsTest, ACallOnTheSilentDeviceListsNoAudioDevices) {
  put_call("silent", make_engine(call::test::engine_config(call::VideoSource::None, false)));
  Answer listed = call("call_media_devices", args(R"({"callId":"silent"})"));
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(listed.json, R"({"cameras":[],"chosen":{"camera":null,"mic":null,"speaker":null},)"
                         R"("mics":[],"speakers":[]})");
  Answer chosen =
      call("call_media_choose_device", args(R"({"callId":"silent","kind":"speaker","name":"x"})"));
  EXPECT_FALSE(chosen.ok);
  EXPECT_EQ(error_message(chosen), "no audio devices");
}

TEST_F(CallDeviceCommandsTest, WithoutMediaOrWithBadArgumentsNothingIsTouched) {
  // A call that is known but whose only leg has no connection yet.
  put_call("starting", nullptr, {{"p", nullptr}});
  struct Case {
    const char* command;
    const char* args;
  } no_media[] = {
      {"call_media_devices", R"({"callId":"nobody"})"},
      {"call_media_devices", R"({"callId":"starting"})"},
      {"call_media_choose_device", R"({"callId":"nobody","kind":"mic"})"},
      {"call_media_unmute", R"({"callId":"nobody"})"},
      {"call_media_unmute", R"({"callId":"starting"})"},
      {"call_media_set_video", R"({"callId":"nobody","on":true})"},
      {"call_media_set_video", R"({"callId":"starting","on":true})"},
  };
  for (const Case& c : no_media) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    Answer answer = call(c.command, args(c.args));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(error_message(answer), "no media for this call");
    EXPECT_EQ(error_code(answer), "internal_error");
  }
  EXPECT_FALSE(camera_flag("starting"));

  // Argument errors reach the page as the reader's text.
  for (const Case& c : std::vector<Case>{
           {"call_media_devices", "{}"},
           {"call_media_choose_device", R"({"callId":"c"})"},
           {"call_media_choose_device", R"({"callId":"c","kind":"mic","name":5})"},
           {"call_media_unmute", R"({"callId":1})"},
           {"call_media_set_video", R"({"callId":"starting"})"},
           {"call_media_set_video", R"({"callId":"starting","on":"yes"})"},
       }) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    Answer answer = call(c.command, args(c.args));
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value().is_string()) << answer.json;
  }

  // Without the media state every command names it.
  webview::StateRegistry empty;
  env_.states = &empty;
  for (std::string name : {"call_media_devices", "call_media_choose_device", "call_media_unmute",
                           "call_media_set_video", "call_share"}) {
    Answer answer = call(name, args(R"({"callId":"c","kind":"mic","on":true})"));
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value().is_string()) << answer.json;
  }
}

// The camera of a call with a peer: switched on, the camera senders go
// active and the peer receives pictures; off, they go inactive and the feed
// ends. The flag follows each switch that took.
TEST_F(CallDeviceCommandsTest, TheCameraSwitchesOnAndOffAndTheFlagFollows) {
  auto a = make_engine(call::test::engine_config(call::VideoSource::Pattern, false));
  auto b = make_engine(call::test::engine_config(call::VideoSource::None, false));
  ASSERT_TRUE(a && b);
  call::test::give_key(*a, 1);
  call::test::give_key(*b, 2);
  FrameLog peer_camera;
  auto at_a = make_leg(a);
  auto at_b = make_leg(b, false, peer_camera.sink());
  ASSERT_TRUE(call::add_call_tracks(*at_a.leg));
  call::test::join(*at_a.leg, *at_b.leg);
  ASSERT_TRUE(at_a.record->wait_state(call::LegConnectionState::Connected));
  put_call("video", a, {{"b", at_a.leg}});

  const auto camera_senders_active = [&] {
    std::vector<bool> active;
    std::lock_guard lock(a->camera_track.mutex);
    for (const auto& [serial, sender] : a->camera_track.value->senders)
      active.push_back(sender_active(*sender));
    return active;
  };
  const auto camera_feed_runs = [&] {
    std::lock_guard lock(a->camera_track.mutex);
    return a->camera_track.value->feed.has_value();
  };
  EXPECT_FALSE(camera_feed_runs());
  EXPECT_FALSE(camera_flag("video"));

  Answer on = call("call_media_set_video", args(R"({"callId":"video","on":true})"));
  ASSERT_TRUE(on.ok) << on.json;
  EXPECT_EQ(on.json, "null");
  EXPECT_TRUE(camera_flag("video"));
  EXPECT_TRUE(camera_feed_runs());
  EXPECT_EQ(camera_senders_active(), std::vector<bool>{true});
  ASSERT_TRUE(peer_camera.wait_count(5));

  Answer off = call("call_media_set_video", args(R"({"callId":"video","on":false})"));
  ASSERT_TRUE(off.ok) << off.json;
  EXPECT_EQ(off.json, "null");
  EXPECT_FALSE(camera_flag("video"));
  EXPECT_FALSE(camera_feed_runs());
  EXPECT_EQ(camera_senders_active(), std::vector<bool>{false});
}

TEST_F(CallDeviceCommandsTest, ACameraThatCannotSwitchLeavesTheFlag) {
  auto engine = make_engine(call::test::engine_config(call::VideoSource::None, false));
  ASSERT_TRUE(engine);
  auto leg = make_leg(engine);
  put_call("audio", engine, {{"p", leg.leg}});
  for (bool on : {true, false}) {
    {
      std::lock_guard lock(media_->calls.mutex);
      media_->calls.value.at("audio").video_on->store(!on);
    }
    Answer answer = call("call_media_set_video",
                         json::Value::object({{"callId", "audio"}, {"on", json::Value(on)}}));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(error_message(answer), "this call has no video channel");
    EXPECT_EQ(error_code(answer), "internal_error");
    EXPECT_EQ(camera_flag("audio"), !on);
  }
}

// The unmute runs on the call's first leg and answers the report's shape;
// a microphone switched off in the call is back on afterwards.
TEST_F(CallDeviceCommandsTest, UnmuteBringsTheCallMicrophoneBackAndAnswersTheReport) {
  auto engine = make_engine(call::test::engine_config(call::VideoSource::None, false));
  ASSERT_TRUE(engine);
  auto leg = make_leg(engine);
  ASSERT_TRUE(call::add_call_tracks(*leg.leg));
  put_call("mic", engine, {{"p", leg.leg}});
  call::set_engine_mic(*engine, false);
  ASSERT_FALSE(call::engine_mic_on(*engine));

  Answer answer = call("call_media_unmute", args(R"({"callId":"mic"})"));
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_TRUE(call::engine_mic_on(*engine));
  json::Value report = answer.value();
  ASSERT_TRUE(report.is_object()) << answer.json;
  EXPECT_EQ(report.if_object()->size(), 3u) << answer.json;
  const json::Value* outcome = report.find("outcome");
  const json::Value* layer = report.find("layer");
  const json::Value* changed = report.find("changed");
  ASSERT_TRUE(outcome && layer && changed) << answer.json;
  ASSERT_TRUE(outcome->if_string()) << answer.json;
  const std::string& outcome_text = *outcome->if_string();
  EXPECT_TRUE(outcome_text == "calls.health.unmuted" ||
              outcome_text == "calls.health.hardwareMute" || outcome_text == "calls.health.blocked")
      << answer.json;
  // A layer only where something still blocks.
  EXPECT_EQ(layer->is_null(), outcome_text != "calls.health.blocked") << answer.json;
  EXPECT_TRUE(changed->if_u64()) << answer.json;
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
