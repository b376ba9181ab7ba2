#include "call/devices/adm.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json/reader.hpp"
#include "tests/call/devices/scripted_adm.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using test::AdmFixture;
using test::Calls;
using test::ScriptedAdm;
using test::TestThread;

TEST(AdmDevices, ListsKeepIndicesAndSkipUnreadableNames) {
  AdmFixture f;
  f.module->playout_count = 4;
  f.module->playout_names[0] = {0, "Speakers", "alsa:0"};
  f.module->playout_names[1] = {-1, "Broken", "alsa:1"};
  f.module->playout_names[2] = {0, std::string(128, 'x'), std::string(128, 'g')};
  f.module->playout_names[3] = {0,
                                "Head\xff"
                                "phones",
                                "usb:3"};
  f.module->recording_count = 3;
  f.module->recording_names[0] = {0, "Mic \xc3\xa9", "alsa:mic"};
  f.module->recording_names[1] = {0, "Bad \xc3", "alsa:bad"};
  f.module->recording_names[2] = {0, "Webcam mic", "usb:mic"};

  const auto playout = f.thread->calls();
  auto speakers = list_adm_playout_devices(f.adm);
  ASSERT_TRUE(speakers.has_value()) << speakers.error();
  EXPECT_EQ(f.thread->calls() - playout, 1) << "all names in one call";
  ASSERT_EQ(speakers->size(), 3u);
  EXPECT_EQ((*speakers)[0].name, "Speakers");
  EXPECT_EQ((*speakers)[0].id, "alsa:0");
  EXPECT_EQ((*speakers)[0].index, 0);
  // A full buffer without a terminator gives its first 127 bytes.
  EXPECT_EQ((*speakers)[1].name, std::string(127, 'x'));
  EXPECT_EQ((*speakers)[1].id, std::string(127, 'g'));
  EXPECT_EQ((*speakers)[1].index, 2);
  EXPECT_EQ((*speakers)[2].name, "Head\xef\xbf\xbdphones");
  EXPECT_EQ((*speakers)[2].index, 3);

  const auto before = f.thread->calls();
  auto mics = list_adm_recording_devices(f.adm);
  ASSERT_TRUE(mics.has_value()) << mics.error();
  EXPECT_EQ(f.thread->calls() - before, 4) << "the count, then one call per name";
  ASSERT_EQ(mics->size(), 2u);
  EXPECT_EQ((*mics)[0].name, "Mic \xc3\xa9");
  EXPECT_EQ((*mics)[1].name, "Webcam mic");
  EXPECT_EQ((*mics)[1].index, 2);

  f.module->playout_count = -1;
  f.module->recording_count = -1;
  EXPECT_TRUE(list_adm_playout_devices(f.adm).value().empty());
  EXPECT_TRUE(list_adm_recording_devices(f.adm).value().empty());

  auto name = read_adm_recording_device_name(f.adm, 2);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "Webcam mic");
  EXPECT_EQ(read_adm_recording_device_name(f.adm, 1).error(), "RecordingDeviceName failed: -1");
  EXPECT_EQ(read_adm_recording_device_name(f.adm, 9).error(), "RecordingDeviceName failed: -1");
  f.expect_on_thread();
}

TEST(AdmDevices, PlayoutAndRecordingSwitches) {
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>(const AdmHandle&)> run;
    bool playing;
    bool recording;
    std::map<std::string, std::int32_t> codes;
    Calls calls;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"playout while silent only selects the device",
       [](const AdmHandle& a) { return start_adm_playout(a, 2); },
       false,
       false,
       {},
       {"Playing", "SetPlayoutDevice(2)"},
       std::nullopt},
      {"playout while playing restarts it",
       [](const AdmHandle& a) { return start_adm_playout(a, 2); },
       true,
       false,
       {{"StopPlayout", -1}},
       {"Playing", "StopPlayout", "SetPlayoutDevice(2)", "InitPlayout", "StartPlayout"},
       std::nullopt},
      {"a refused playout device",
       [](const AdmHandle& a) { return start_adm_playout(a, 2); },
       false,
       false,
       {{"SetPlayoutDevice", -1}},
       {"Playing", "SetPlayoutDevice(2)"},
       "SetPlayoutDevice failed: -1"},
      {"playout stops at the first failure",
       [](const AdmHandle& a) { return start_adm_playout(a, 1); },
       true,
       false,
       {{"InitPlayout", -7}},
       {"Playing", "StopPlayout", "SetPlayoutDevice(1)", "InitPlayout"},
       "InitPlayout failed: -7"},
      {"recording restarts on the device",
       [](const AdmHandle& a) { return start_adm_recording(a, 3); },
       false,
       false,
       {{"StopRecording", -1}},
       {"StopRecording", "SetRecordingDevice(3)", "InitRecording", "StartRecording"},
       std::nullopt},
      {"a failing InitRecording does not start",
       [](const AdmHandle& a) { return start_adm_recording(a, 3); },
       false,
       false,
       {{"InitRecording", -1}},
       {"StopRecording", "SetRecordingDevice(3)", "InitRecording"},
       "InitRecording failed: -1"},
      {"selecting while recording restarts recording",
       [](const AdmHandle& a) { return select_adm_recording_device(a, 4); },
       false,
       true,
       {},
       {"Recording", "StopRecording", "SetRecordingDevice(4)", "InitRecording", "StartRecording"},
       std::nullopt},
      {"selecting while idle only selects",
       [](const AdmHandle& a) { return select_adm_recording_device(a, 4); },
       false,
       false,
       {{"SetRecordingDevice", -5}},
       {"Recording", "SetRecordingDevice(4)"},
       "SetRecordingDevice failed: -5"},
      {"mute",
       [](const AdmHandle& a) { return set_adm_mic_mute(a, true); },
       false,
       false,
       {},
       {"SetMicrophoneMute(1)"},
       std::nullopt},
      {"refused mute",
       [](const AdmHandle& a) { return set_adm_mic_mute(a, false); },
       false,
       false,
       {{"SetMicrophoneMute", -2}},
       {"SetMicrophoneMute(0)"},
       "SetMicrophoneMute failed: -2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdmFixture f;
    f.module->is_playing = c.playing;
    f.module->is_recording = c.recording;
    f.module->codes = c.codes;
    const auto result = c.run(f.adm);
    EXPECT_EQ(f.module->calls(), c.calls);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
    f.expect_on_thread();
  }
}

TEST(AdmMicrophone, VolumeIsSetAsAFractionOfTheRange) {
  struct Case {
    double gain;
    std::uint32_t min;
    std::uint32_t max;
    std::map<std::string, std::int32_t> codes;
    std::optional<std::uint32_t> set;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {0.5, 0, 255, {}, 128, std::nullopt},  // 127.5 rounds away from zero
      {1.5, 0, 255, {}, 255, std::nullopt},
      {-0.2, 0, 255, {}, 0, std::nullopt},
      {0.5, 10, 20, {}, 15, std::nullopt},
      {0.7, 20, 10, {}, 20, std::nullopt},  // an inverted range gives its minimum
      {0.5, 0, 255, {{"MaxMicrophoneVolume", -3}}, std::nullopt, "SetMicrophoneVolume failed: -1"},
      {0.5, 0, 255, {{"MinMicrophoneVolume", 4}}, std::nullopt, "SetMicrophoneVolume failed: -1"},
      {0.5, 0, 255, {{"SetMicrophoneVolume", -9}}, 128, "SetMicrophoneVolume failed: -9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    AdmFixture f;
    f.module->min_volume = c.min;
    f.module->max_volume = c.max;
    f.module->codes = c.codes;
    const auto result = set_adm_mic_volume(f.adm, c.gain);
    EXPECT_EQ(f.module->volume_set, c.set);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
    f.expect_on_thread();
  }
}

TEST(AdmMicrophone, ReadsVolumeMuteAndLayer) {
  struct Case {
    const char* name;
    bool available;
    std::uint32_t volume, min, max;
    std::map<std::string, std::int32_t> codes;
    std::optional<double> read;
  };
  const Case cases[] = {
      {"a quarter", true, 64, 0, 256, {}, 0.25},
      {"below the range", true, 3, 10, 20, {}, 0.0},
      {"above the range", true, 30, 10, 20, {}, 1.0},
      {"no range", true, 5, 5, 5, {}, std::nullopt},
      {"not available", false, 64, 0, 256, {}, std::nullopt},
      {"availability unknown",
       true,
       64,
       0,
       256,
       {{"MicrophoneVolumeIsAvailable", -1}},
       std::nullopt},
      {"volume unreadable", true, 64, 0, 256, {{"MicrophoneVolume", -1}}, std::nullopt},
      {"maximum unreadable", true, 64, 0, 256, {{"MaxMicrophoneVolume", -1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdmFixture f;
    f.module->volume_available = c.available;
    f.module->volume = c.volume;
    f.module->min_volume = c.min;
    f.module->max_volume = c.max;
    f.module->codes = c.codes;
    const auto read = read_adm_mic_volume(f.adm);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, c.read);
  }

  AdmFixture f;
  f.module->muted = true;
  EXPECT_EQ(read_adm_mic_mute(f.adm).value(), true);
  f.module->mute_available = false;
  EXPECT_EQ(read_adm_mic_mute(f.adm).value(), std::nullopt);
  f.module->mute_available = true;
  f.module->codes = {{"MicrophoneMute", -1}};
  EXPECT_EQ(read_adm_mic_mute(f.adm).value(), std::nullopt);
  EXPECT_EQ(f.module->calls(),
            (Calls{"MicrophoneMuteIsAvailable", "MicrophoneMute", "MicrophoneMuteIsAvailable",
                   "MicrophoneMuteIsAvailable", "MicrophoneMute"}));

  f.module->layer = 10;
  EXPECT_EQ(read_adm_audio_layer(f.adm).value(), 10);
  f.module->codes = {{"ActiveAudioLayer", -1}};
  EXPECT_EQ(read_adm_audio_layer(f.adm).value(), std::nullopt);
  f.expect_on_thread();
}

// A module whose thread has gone answers errors; nothing ends the process.
TEST(AdmThread, AStoppedOrDroppingThreadIsAnError) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "dropping");
    AdmFixture f;
    if (stopped) {
      f.thread->stop();
    } else {
      f.thread->drop_calls();
    }
    const std::string expected = stopped ? "audio device module: its thread is not running"
                                         : "audio device module: the call did not run";
    EXPECT_EQ(read_adm_audio_layer(f.adm).error(), expected);
    EXPECT_EQ(list_adm_playout_devices(f.adm).error(), expected);
    EXPECT_EQ(list_adm_recording_devices(f.adm).error(), expected);
    EXPECT_EQ(read_adm_recording_device_name(f.adm, 0).error(), expected);
    EXPECT_EQ(start_adm_playout(f.adm, 0).error(), expected);
    EXPECT_EQ(start_adm_recording(f.adm, 0).error(), expected);
    EXPECT_EQ(select_adm_recording_device(f.adm, 0).error(), expected);
    EXPECT_EQ(set_adm_mic_mute(f.adm, true).error(), expected);
    EXPECT_EQ(set_adm_mic_volume(f.adm, 0.5).error(), expected);
    EXPECT_EQ(read_adm_mic_volume(f.adm).error(), expected);
    EXPECT_EQ(read_adm_mic_mute(f.adm).error(), expected);
    EXPECT_TRUE(f.module->calls().empty());
  }
}

TEST(ChosenDevices, ParseAndRemember) {
  struct Case {
    const char* json;
    ChosenDevices chosen;
  };
  const Case cases[] = {
      {R"({"mic":"  USB Mic ","speaker":"Speakers","camera":"\u00a0Cam"})",
       {"USB Mic", "Speakers", "Cam"}},
      {R"({"mic":"   ","speaker":5})", {}},
      {R"({"mic":null,"camera":["x"]})", {}},
      {R"(["mic"])", {}},
      {R"("mic")", {}},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    EXPECT_EQ(parse_chosen_devices(*value), c.chosen) << c.json;
  }

  ChosenDevices chosen{"a", "b", "c"};
  remember_chosen_device(chosen, MediaKind::Speaker, " Headset ");
  EXPECT_EQ(chosen, (ChosenDevices{"a", " Headset ", "c"}));
  remember_chosen_device(chosen, MediaKind::Mic, " \t");
  remember_chosen_device(chosen, MediaKind::Camera, std::nullopt);
  EXPECT_EQ(chosen, (ChosenDevices{std::nullopt, " Headset ", std::nullopt}));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
