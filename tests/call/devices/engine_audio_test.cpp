// Which microphone control and device watch an engine is built with.
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "call/devices/device_choice.hpp"
#include "call/devices/device_watch.hpp"
#include "call/devices/system_audio.hpp"
#include "call/engine.hpp"
#include "tests/call/capture/fake_tools.hpp"
#include "tests/call/engine_support.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using capture::test::FakeToolFolder;

TEST(EngineAudio, SilentDeviceIsInertAndWatchesOnlyForACamera) {
  FakeToolFolder tools(/*only=*/true);
  tools.write("pactl", "[ \"$1\" = subscribe ] && exec sleep 30");
  struct Case {
    VideoSource source;
    bool audio;
    bool watched;
    bool allowed = true;  // a message recording's engine never watches
  };
  for (const Case& c :
       {Case{VideoSource::Camera, true, true}, Case{VideoSource::None, true, false},
        Case{VideoSource::Pattern, false, false}, Case{VideoSource::Camera, false, true},
        Case{VideoSource::Camera, true, false, false}}) {
    CallEngineConfig config = test::engine_config(c.source, false, c.audio);
    config.watch_devices = c.allowed;
    auto engine = test::make_engine(std::move(config));
    ASSERT_TRUE(engine);
    std::lock_guard lock(engine->audio.mutex);
    EXPECT_TRUE(dynamic_cast<InertAudioControl*>(engine->audio.value.control.get()));
    ASSERT_EQ(engine->audio.value.watcher != nullptr, c.watched);
    if (c.watched) EXPECT_TRUE(engine->audio.value.watcher->hears_sound_server());
  }
}

TEST(EngineAudio, RealDeviceGetsTheSystemControlAndTheWatch) {
  log::TestSink sink;  // the machine's audio layer is logged
  FakeToolFolder tools(/*only=*/true);
  tools.write("pactl", "[ \"$1\" = subscribe ] && exec sleep 30");
  CallEngineConfig config = test::engine_config(VideoSource::None, false);
  config.dummy_audio = false;
  auto engine = test::make_engine(std::move(config));
  ASSERT_TRUE(engine);
  std::lock_guard lock(engine->audio.mutex);
  EXPECT_TRUE(dynamic_cast<SystemAudioControl*>(engine->audio.value.control.get()));
  ASSERT_TRUE(engine->audio.value.watcher);
  EXPECT_TRUE(engine->audio.value.watcher->hears_sound_server());
}

TEST(EngineAudio, PreferredDevicesThatCannotBeHadAreLogged) {
  log::TestSink sink;
  CallEngineConfig config = test::engine_config(VideoSource::None, false);
  config.mic = "USB Microphone";
  config.speaker = "HDMI Output";
  auto engine = test::make_engine(std::move(config));
  ASSERT_TRUE(engine);
  const auto logged = sink.events_for("tavrin_call::choose");
  ASSERT_EQ(logged.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(logged[i].message, "preferred call device not used; the system default stays");
    EXPECT_EQ(*logged[i].field("device"), i == 0 ? "mic" : "speaker");
    EXPECT_EQ(*logged[i].field("name"), i == 0 ? "USB Microphone" : "HDMI Output");
    EXPECT_EQ(*logged[i].field("error"), "no audio devices") << "the silent device";
  }
  EXPECT_EQ(read_chosen_devices(*engine), ChosenDevices{});
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
