#include "call/devices/device_choice.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "call/devices/system_audio.hpp"
#include "tests/call/capture/fake_tools.hpp"
#include "tests/call/devices/scripted_adm.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using capture::test::FakeToolFolder;
using test::AdmFixture;
using test::ScriptedAdm;

// An engine on a scripted module, as build_call_engine makes one for a real
// audio device, without the factory.
struct ChoiceFixture {
  AdmFixture adm;
  std::shared_ptr<CallEngine> engine = std::make_shared<CallEngine>();

  explicit ChoiceFixture(VideoSource source = VideoSource::None, bool real_audio = true) {
    engine->audio_device_module = adm.adm;
    engine->config.audio = true;
    engine->config.dummy_audio = !real_audio;
    engine->config.video_source = source;
    if (real_audio) {
      engine->audio.value.control = std::make_unique<SystemAudioControl>(adm.adm);
    } else {
      engine->audio.value.control = std::make_unique<InertAudioControl>();
    }
    ScriptedAdm& m = *adm.module;
    m.recording_count = 3;
    m.recording_names[0] = {0, "Built-in Audio", "alsa:0"};
    m.recording_names[1] = {0, "Monitor of Built-in Audio", "alsa:0.monitor"};
    m.recording_names[2] = {0, "USB Microphone", "usb:2"};
    m.playout_count = 3;
    m.playout_names[0] = {0, "default", "default"};
    m.playout_names[1] = {0, "Speakers", "alsa:1"};
    m.playout_names[2] = {0, "HDMI Output", "hdmi:2"};
  }

  bool module_called(const std::string& call) const {
    const auto calls = adm.module->calls();
    return std::ranges::find(calls, call) != calls.end();
  }
};

using ChooseResult = std::expected<void, std::string>;

ChooseResult failure(std::string text) {
  return std::unexpected(std::move(text));
}

TEST(CallDeviceChoice, MicRemembersTheListedName) {
  ChoiceFixture f;
  log::TestSink sink;
  ASSERT_EQ(choose_call_devices(*f.engine, MediaKind::Mic, std::string("  usb MICROPHONE ")),
            ChooseResult());
  EXPECT_TRUE(f.module_called("SetRecordingDevice(2)"));
  EXPECT_EQ(read_chosen_devices(*f.engine).mic, "USB Microphone");
  const auto logged = sink.events_for("tavrin_call::choose");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "call device chosen");
  EXPECT_EQ(*logged[0].field("device"), "mic");
  EXPECT_EQ(*logged[0].field("name"), "usb MICROPHONE");

  // So the description marks it, though the page gave another spelling.
  EXPECT_EQ(json::to_text(describe_call_devices(*f.engine)),
            R"({"cameras":[],"chosen":{"camera":null,"mic":"USB Microphone","speaker":null},)"
            R"("mics":[{"chosen":false,"name":"Built-in Audio"},)"
            R"({"chosen":true,"name":"USB Microphone"}],)"
            R"("speakers":[{"chosen":false,"name":"Speakers"},)"
            R"({"chosen":false,"name":"HDMI Output"}]})");

  // A failed choice keeps the remembered one.
  EXPECT_EQ(choose_call_devices(*f.engine, MediaKind::Mic, std::string("Headset")),
            failure("no microphone called Headset"));
  EXPECT_EQ(
      choose_call_devices(*f.engine, MediaKind::Mic, std::string("Monitor of Built-in Audio")),
      failure("no microphone called Monitor of Built-in Audio"));
  EXPECT_EQ(read_chosen_devices(*f.engine).mic, "USB Microphone");

  // Blank is the system default.
  ASSERT_EQ(choose_call_devices(*f.engine, MediaKind::Mic, std::string(" ")), ChooseResult());
  EXPECT_EQ(read_chosen_devices(*f.engine).mic, std::nullopt);
  {
    std::lock_guard lock(f.engine->audio.mutex);
    EXPECT_EQ(f.engine->audio.value.control->recording_device_name(), "Built-in Audio");
  }
  f.adm.expect_on_thread();
}

TEST(CallDeviceChoice, SpeakerByListedNameOrDefault) {
  ChoiceFixture f;
  log::TestSink sink;
  ASSERT_EQ(choose_call_devices(*f.engine, MediaKind::Speaker, std::string("hdmi output")),
            ChooseResult());
  EXPECT_TRUE(f.module_called("SetPlayoutDevice(2)"));
  EXPECT_EQ(read_chosen_devices(*f.engine).speaker, "HDMI Output");

  EXPECT_EQ(choose_call_devices(*f.engine, MediaKind::Speaker, std::string("default")),
            failure("no speaker called default"))
      << "the sound server's alias is not offered";
  f.adm.module->codes["SetPlayoutDevice"] = -2;
  EXPECT_EQ(choose_call_devices(*f.engine, MediaKind::Speaker, std::string("Speakers")),
            failure("SetPlayoutDevice failed: -2"));
  EXPECT_EQ(read_chosen_devices(*f.engine).speaker, "HDMI Output");

  f.adm.module->codes.clear();
  ASSERT_EQ(choose_call_devices(*f.engine, MediaKind::Speaker, std::nullopt), ChooseResult());
  EXPECT_TRUE(f.module_called("SetPlayoutDevice(0)"));
  EXPECT_EQ(read_chosen_devices(*f.engine).speaker, std::nullopt);
}

TEST(CallDeviceChoice, SilentAudioAndNoCamera) {
  FakeToolFolder tools(/*only=*/true);
  tools.write("gst-device-monitor-1.0", "touch \"$(dirname \"$0\")/ran\"");
  ChoiceFixture f(VideoSource::Pattern, /*real_audio=*/false);
  EXPECT_EQ(choose_call_devices(*f.engine, MediaKind::Mic, std::string("USB Microphone")),
            failure("no audio devices"));
  EXPECT_EQ(choose_call_devices(*f.engine, MediaKind::Speaker, std::nullopt),
            failure("no audio devices"));
  EXPECT_EQ(choose_call_devices(*f.engine, MediaKind::Camera, std::string("Front")),
            failure("this call sends no camera"));
  EXPECT_EQ(read_chosen_devices(*f.engine), ChosenDevices{});
  EXPECT_EQ(json::to_text(describe_call_devices(*f.engine)),
            R"({"cameras":[],"chosen":{"camera":null,"mic":null,"speaker":null},)"
            R"("mics":[],"speakers":[]})");
  EXPECT_TRUE(f.adm.module->calls().empty());
  EXPECT_FALSE(std::filesystem::exists(tools.dir() / "ran")) << "no camera listing";
}

TEST(CallDeviceChoice, CameraByListedNameAsksForARestart) {
  FakeToolFolder tools(/*only=*/true);
  tools.write("gst-device-monitor-1.0",
              "printf 'Device found:\\n\\tname  : Front Camera\\n\\tclass : Video/Source\\n"
              "\\tgst-launch-1.0 v4l2src device=/dev/video0 ! ...\\n'");
  ChoiceFixture f(VideoSource::Camera);
  log::TestSink sink;
  ASSERT_EQ(choose_call_devices(*f.engine, MediaKind::Camera, std::string(" front camera")),
            ChooseResult());
  EXPECT_EQ(read_chosen_devices(*f.engine).camera, "Front Camera");
  {
    std::lock_guard lock(f.engine->camera->preferred_camera.mutex);
    EXPECT_EQ(f.engine->camera->preferred_camera.value, "Front Camera");
  }
  EXPECT_TRUE(f.engine->camera->restart.exchange(false));
  const json::Value description = describe_call_devices(*f.engine);
  EXPECT_EQ(json::to_text(*description.if_object()->find("cameras")),
            R"([{"chosen":true,"name":"Front Camera"}])");

  EXPECT_EQ(choose_call_devices(*f.engine, MediaKind::Camera, std::string("Back Camera")),
            failure("no camera called Back Camera"));
  EXPECT_FALSE(f.engine->camera->restart.load());
  EXPECT_EQ(read_chosen_devices(*f.engine).camera, "Front Camera");
}

TEST(CallDeviceChoice, EntryMarksTheTrimmedName) {
  EXPECT_EQ(json::to_text(device_entry_json("Mic", std::string(" Mic\t"))),
            R"({"chosen":true,"name":"Mic"})");
  EXPECT_EQ(json::to_text(device_entry_json("Mic", std::string("mic"))),
            R"({"chosen":false,"name":"Mic"})");
  EXPECT_EQ(json::to_text(device_entry_json("Mic", std::nullopt)),
            R"({"chosen":false,"name":"Mic"})");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
