#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/controls.hpp"
#include "call/health.hpp"
#include "tests/call/capture/fake_tools.hpp"
#include "tests/call/devices/scripted_audio.hpp"
#include "tests/call/engine_support.hpp"
#include "tests/call/leg_support.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using Kind = MicRecoveryStep::Kind;
using Outcome = UnmuteResult::Outcome;

MicLayerStates layers(std::uint8_t call, std::uint8_t system, std::uint8_t card,
                      std::uint8_t gain = kLayerFine, std::optional<double> volume = {}) {
  MicLayerStates s;
  s.call = call;
  s.system = system;
  s.card = card;
  s.gain = gain;
  s.volume = volume;
  return s;
}

// On the silent device no sound can be measured: the outcome comes from
// the layers as they are after the repair.
TEST(Unmute, WithoutSoundTheOutcomeNamesTheLayerStillBlocking) {
  ScopedTimings fast(Timings{}.shrunk(10));
  constexpr auto B = kLayerBlocked;
  constexpr auto F = kLayerFine;
  struct Case {
    const char* name;
    MicLayerStates states;
    bool repairs;    // the control's steps take
    bool track_off;  // the call's own microphone switched off
    bool quiet;      // the health check found the microphone quiet
    std::vector<MicRecoveryStep> changes;
    Outcome outcome;
    MicLayer layer;
  };
  const std::vector<Case> cases{
      {"all fine", layers(F, F, F), true, false, false, {}, Outcome::HardwareMute, MicLayer::Call},
      {"low volume, no gain control",
       layers(F, F, F, F, 0.05),
       true,
       false,
       false,
       {},
       Outcome::Blocked,
       MicLayer::Gain},
      {"card refuses",
       layers(F, F, B),
       false,
       false,
       false,
       {{Kind::CardSwitchOn}},
       Outcome::Blocked,
       MicLayer::Card},
      {"system and card repaired",
       layers(F, B, B),
       true,
       false,
       false,
       {{Kind::SystemUnmute}, {Kind::CardSwitchOn}},
       Outcome::HardwareMute,
       MicLayer::Call},
      {"system refuses",
       layers(F, B, F),
       false,
       false,
       false,
       {{Kind::SystemUnmute}},
       Outcome::Blocked,
       MicLayer::System},
      {"track off",
       layers(F, F, F),
       true,
       true,
       false,
       {{Kind::EnableTrack}},
       Outcome::HardwareMute,
       MicLayer::Call},
      {"quiet and low",
       layers(F, F, F, B, 0.3),
       true,
       false,
       true,
       {{Kind::SetGain, 0.7}},
       Outcome::HardwareMute,
       MicLayer::Call},
      {"low but not quiet",
       layers(F, F, F, B, 0.3),
       true,
       false,
       false,
       {},
       Outcome::HardwareMute,
       MicLayer::Call},
  };
  for (const Case& c : cases) {
    log::TestSink sink;
    auto engine = test::make_engine(test::engine_config(VideoSource::None, false));
    ASSERT_TRUE(engine);
    auto leg = test::make_leg(engine);
    ASSERT_TRUE(add_call_tracks(*leg.leg));
    auto* control = test::install_scripted_control(*engine);
    control->set_layers(c.states, c.repairs);
    if (c.track_off) set_engine_mic(*engine, false);
    {
      std::lock_guard lock(engine->audio.mutex);
      engine->audio.value.monitor.state = c.quiet ? MicState::Quiet : MicState::Ok;
      engine->audio.value.probed_at = 3s;
    }
    const UnmuteResult result = unmute_call_mic(*leg.leg);
    EXPECT_EQ(result.changes, c.changes) << c.name;
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    if (c.outcome == Outcome::Blocked) EXPECT_EQ(result.blocked_at, c.layer) << c.name;
    EXPECT_EQ(mic_track_state(*engine), 1) << c.name;
    {
      std::lock_guard lock(engine->audio.mutex);
      EXPECT_FALSE(engine->audio.value.probed_at) << c.name << ": the next check probes at once";
    }
    const auto logged = sink.events_for("tavrin_call");
    std::vector<std::string> steps;
    for (const auto& e : logged) {
      if (e.message == "call mic: unmute") {
        steps.push_back(std::string(*e.field("step")) + "=" + std::string(*e.field("took")));
      }
    }
    EXPECT_EQ(steps.size(), c.changes.size()) << c.name;
    for (const std::string& step : steps) {
      const bool enable = step.starts_with("enable_track");
      EXPECT_TRUE(step.ends_with(enable || c.repairs ? "=true" : "=false")) << c.name << step;
    }
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().message, "call mic: unmute result") << c.name;
    EXPECT_EQ(*logged.back().field("steps"), std::to_string(c.changes.size())) << c.name;
  }
}

TEST(Unmute, SoundAfterTheSystemUnmuteIsUnmuted) {
  // The real pause; each statistics reading may wait long, as on a loaded
  // machine under the sanitizer a reading can take longer than the app's
  // bound, and a missing reading would read as no sound.
  Timings table;
  table.unmute_stats_wait = 10s;
  ScopedTimings slow_stats(table);
  log::TestSink sink;
  test::RecordingModule recorder;
  CallEngineConfig config = test::engine_config(VideoSource::None, false);
  config.dummy_audio = false;
  config.watch_devices = false;
  config.audio_device = recorder.maker();
  auto a = test::make_engine(std::move(config));
  auto b = test::make_engine(test::engine_config(VideoSource::None, false));
  ASSERT_TRUE(a && b);
  test::give_key(*a, 1);
  test::give_key(*b, 2);
  auto* control = test::install_scripted_control(*a);
  control->set_layers(layers(kLayerFine, kLayerBlocked, kLayerFine), true);
  auto at_a = test::make_leg(a);
  auto at_b = test::make_leg(b);
  test::join(*at_a.leg, *at_b.leg);
  ASSERT_TRUE(at_a.record->wait_state(LegConnectionState::Connected));

  // The microphone delivers while the unmute measures.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop.load()) {
      recorder.feed(0.01, 8000);
      std::this_thread::sleep_for(10ms);
    }
  });
  const UnmuteResult result = unmute_call_mic(*at_a.leg);
  stop.store(true);
  feeder.join();
  EXPECT_EQ(result.outcome, Outcome::Unmuted);
  EXPECT_EQ(result.changes, std::vector<MicRecoveryStep>{{Kind::SystemUnmute}});
  const auto logged = sink.events_for("tavrin_call");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().message, "call mic: unmute result");
  EXPECT_EQ(*logged.back().field("outcome"), "unmuted");
  EXPECT_EQ(*logged.back().field("steps"), "1");
}

// The system control over a module that cannot say its mute, and a pactl
// that says "muted" until told to unmute and then answers nothing readable.
TEST(Unmute, ASystemUnmuteThatCannotBeSeenToTakeIsNotTaken) {
  ScopedTimings fast(Timings{}.shrunk(10));
  log::TestSink sink;
  capture::test::FakeToolFolder tools(/*only=*/true);
  const std::string mark = (tools.dir() / "unmuted").string();
  tools.write("pactl",
              "case \"$1\" in\n"
              "get-source-mute) if [ -e '" +
                  mark +
                  "' ]; then echo 'Mute: perhaps'; "
                  "else echo 'Mute: yes'; fi;;\n"
                  "set-source-mute) touch '" +
                  mark +
                  "';;\n"
                  "*) exit 1;;\nesac");
  test::RecordingModule recorder;
  recorder.module().mute_available = false;
  recorder.module().volume = 200;  // of 255: not low
  CallEngineConfig config = test::engine_config(VideoSource::None, false);
  config.dummy_audio = false;
  config.watch_devices = false;
  config.audio_device = recorder.maker();
  auto engine = test::make_engine(std::move(config));
  ASSERT_TRUE(engine);
  auto leg = test::make_leg(engine);
  ASSERT_TRUE(add_call_tracks(*leg.leg));

  const UnmuteResult result = unmute_call_mic(*leg.leg);
  EXPECT_EQ(result.changes, std::vector<MicRecoveryStep>{{Kind::SystemUnmute}});
  EXPECT_EQ(result.outcome, Outcome::HardwareMute) << "the layers no longer say muted";
  std::vector<std::string> steps;
  for (const auto& e : sink.events_for("tavrin_call")) {
    if (e.message == "call mic: unmute") steps.push_back(*e.field("step") + "=" + *e.field("took"));
  }
  EXPECT_EQ(steps, std::vector<std::string>{"system_unmute=false"});
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
