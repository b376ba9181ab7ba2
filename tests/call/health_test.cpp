#include "call/health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/devices/device_watch.hpp"
#include "tests/call/capture/fake_tools.hpp"
#include "tests/call/devices/scripted_audio.hpp"
#include "tests/call/engine_support.hpp"
#include "tests/call/leg_support.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using test::ScriptedAudioControl;

constexpr DeviceChange kMicAdded{DeviceChange::kAppeared, kDeviceMic};
constexpr DeviceChange kMicGone{DeviceChange::kWentAway, kDeviceMic};
constexpr DeviceChange kServer{kDeviceServerChanged, 0};
constexpr DeviceChange kCameraAdded{DeviceChange::kAppeared, DeviceChange::kCamera};

EngineTime ms(std::int64_t n) {
  return std::chrono::milliseconds(n);
}

// A microphone looked at every half second: its samples advance (or not)
// by half a second each look, at a level and with an energy rise chosen per
// look.
struct MicScript {
  MicMonitor monitor;
  double duration = 0;
  double energy = 0;
  std::vector<std::pair<std::int64_t, std::uint8_t>> restarts;  // (ms, selection)

  std::vector<std::uint8_t> look(std::int64_t at_ms, bool advance, double level = 0.01,
                                 bool rise = true, std::uint8_t mute = 0,
                                 std::vector<DeviceChange> records = {}, bool enabled = true) {
    if (advance) {
      duration += 0.5;
      if (rise) energy += 0.5 * level * level;
    }
    const MicSample sample{MicrophoneLevel{duration, energy, level}, enabled, mute};
    auto selections = update_mic_monitor(monitor, ms(at_ms), sample, records);
    for (const std::uint8_t s : selections) restarts.emplace_back(at_ms, s);
    return selections;
  }
  // Looks every 500 ms in [from, to).
  void run(std::int64_t from_ms, std::int64_t to_ms, bool advance, double level = 0.01,
           bool rise = true) {
    for (std::int64_t t = from_ms; t < to_ms; t += 500) look(t, advance, level, rise);
  }
};

TEST(MicMonitor, StartingUntilSamplesComeThenOk) {
  MicScript mic;
  EXPECT_TRUE(update_mic_monitor(mic.monitor, ms(0), MicSample{}, {}).empty());
  EXPECT_EQ(mic.monitor.state, MicState::Starting) << "no level: nothing changes";
  EXPECT_FALSE(mic.monitor.have_sample);
  mic.look(500, false);
  EXPECT_EQ(mic.monitor.state, MicState::Starting) << "no samples yet";
  mic.look(1000, true);
  EXPECT_EQ(mic.monitor.state, MicState::Ok) << "the first positive duration";
  // rms between two looks: energy 0.125 over half a second.
  MicMonitor m;
  m.have_sample = m.have_energy = true;
  m.last_duration = 1.0;
  m.last_energy = 0.1;
  update_mic_monitor(m, ms(2000), MicSample{MicrophoneLevel{1.5, 0.225, 0.5}, true, 0}, {});
  ASSERT_TRUE(m.rms);
  EXPECT_DOUBLE_EQ(*m.rms, 0.5);
}

TEST(MicMonitor, AStallRestartsThreeTimesThreeSecondsApartThenGivesUp) {
  MicScript mic;
  mic.run(0, 10'500, true);  // samples until 10 s
  ASSERT_TRUE(mic.restarts.empty());
  mic.run(10'500, 30'000, false);
  const std::vector<std::pair<std::int64_t, std::uint8_t>> expected{
      {13'000, 0}, {16'000, 1}, {19'000, 2}};
  EXPECT_EQ(mic.restarts, expected);
  EXPECT_EQ(mic.monitor.state, MicState::Stalled);
  EXPECT_EQ(mic.monitor.restarts, 4) << "given up";
  // Samples that advance again end the stall, whatever it had come to.
  mic.look(30'000, true);
  EXPECT_EQ(mic.monitor.state, MicState::Ok);
  EXPECT_EQ(mic.monitor.restarts, 0);
}

TEST(MicMonitor, NoStallIsJudgedInTheFirstFourSeconds) {
  MicScript mic;
  mic.look(0, true);
  mic.run(500, 4'000, false);
  EXPECT_TRUE(mic.restarts.empty());
  mic.look(4'000, false);
  EXPECT_EQ(mic.restarts, (std::vector<std::pair<std::int64_t, std::uint8_t>>{{4'000, 0}}));
}

TEST(MicMonitor, DeviceRecordsThatRestartTheRecording) {
  struct Case {
    std::vector<DeviceChange> records;
    bool restart;
  };
  for (const Case& c :
       {Case{{kMicAdded}, true}, Case{{kServer}, true},
        Case{{DeviceChange{kDeviceServerChanged, 1}}, true}, Case{{kMicGone}, false},
        Case{{kCameraAdded}, false}, Case{{DeviceChange{kDeviceChanged, kDeviceMic}}, false},
        Case{{kMicAdded, kServer, kMicAdded}, true}}) {
    MicScript mic;
    mic.run(0, 5'000, true);
    const auto selections = mic.look(5'000, true, 0.01, true, 0, c.records);
    EXPECT_EQ(selections, c.restart ? std::vector<std::uint8_t>{1} : std::vector<std::uint8_t>{})
        << c.records.size() << " records, first " << int(c.records[0].change) << ","
        << int(c.records[0].kind);
  }
}

TEST(MicMonitor, ADeviceRecordDuringAStallLeavesOneMoreRestart) {
  MicScript mic;
  mic.run(0, 10'500, true);
  mic.run(10'500, 14'000, false);  // stalled at 13 s, restart 0
  mic.look(14'000, false, 0.01, true, 0, {kMicAdded});
  mic.run(14'500, 30'000, false);
  const std::vector<std::pair<std::int64_t, std::uint8_t>> expected{
      {13'000, 0}, {14'000, 1}, {17'000, 2}};
  EXPECT_EQ(mic.restarts, expected);
  EXPECT_EQ(mic.monitor.restarts, 4);
}

TEST(MicMonitor, AtMostThreeRestartsAMinuteAndARefusalGivesUpTheStall) {
  MicScript mic;
  mic.run(0, 5'000, true);
  for (const std::int64_t at : {5'000, 6'000, 7'000, 8'000}) {
    mic.look(at, true, 0.01, true, 0, {kMicAdded});
    mic.look(at + 500, true);
  }
  EXPECT_EQ(mic.restarts.size(), 3u) << "the fourth record came within the minute";
  mic.run(9'000, 10'500, true);
  mic.run(10'500, 40'000, false);
  EXPECT_EQ(mic.restarts.size(), 3u);
  EXPECT_EQ(mic.monitor.state, MicState::Stalled);
  EXPECT_EQ(mic.monitor.restarts, 4) << "refused: given up";
  // A minute after the first restarts there is room again.
  mic.look(70'000, true, 0.01, true, 0, {kMicAdded});
  EXPECT_EQ(mic.restarts.size(), 4u);
}

TEST(MicMonitor, LevelRules) {
  {  // quiet for 10 s until one level of 0.001, then never again
    MicScript mic;
    mic.run(0, 10'000, true, 0.0005);
    EXPECT_EQ(mic.monitor.state, MicState::Ok) << "quiet since the first look: not yet 10 s";
    mic.look(10'000, true, 0.0005);
    EXPECT_EQ(mic.monitor.state, MicState::Quiet);
    mic.look(11'000, true, 0.001);
    EXPECT_EQ(mic.monitor.state, MicState::Ok);
    mic.run(11'500, 40'000, true, 0.0005);
    EXPECT_EQ(mic.monitor.state, MicState::Ok) << "a loud level was seen";
  }
  {  // samples flowing without their energy rising for 5 s
    MicScript mic;
    mic.run(0, 2'000, true);
    mic.run(2'000, 7'000, true, 0.0, false);
    EXPECT_EQ(mic.monitor.state, MicState::Ok);
    mic.look(7'000, true, 0.0, false);
    EXPECT_EQ(mic.monitor.state, MicState::Silent);
    mic.look(7'500, true);
    EXPECT_EQ(mic.monitor.state, MicState::Ok) << "energy rises again";
  }
  {  // the system mute counts at once, whatever the level
    MicScript mic;
    mic.look(0, true, 0.2, true, 1);
    EXPECT_EQ(mic.monitor.state, MicState::Muted);
  }
  {  // a disabled track is off, also in a stall
    MicScript mic;
    mic.run(0, 10'500, true);
    mic.run(10'500, 13'500, false);
    ASSERT_EQ(mic.monitor.state, MicState::Stalled);
    mic.look(13'500, false, 0.01, true, 0, {}, false);
    EXPECT_EQ(mic.monitor.state, MicState::Off);
    EXPECT_EQ(mic.monitor.restarts, 0);
  }
}

// ---------------------------------------------------------------------------
// The evaluation on engines.

// Moves the engine's start back, so that its "now" runs ahead. Only while
// nothing else of the engine reads the start (no camera feed runs).
void pass(CallEngine& engine, std::chrono::milliseconds time) {
  engine.started_at -= time;
}

TEST(CallHealth, AnEngineWithoutAudioOrCamera) {
  auto engine = test::make_engine(test::engine_config(VideoSource::Pattern, false, false));
  ASSERT_TRUE(engine);
  auto leg = test::make_leg(engine);
  const CallHealthSnapshot health = evaluate_call_health(*leg.leg);
  EXPECT_EQ(health.mic, "none");
  EXPECT_EQ(health.camera, "none");
  EXPECT_FALSE(health.mic_level_dbfs);
  EXPECT_FALSE(health.hint);
  EXPECT_FALSE(health.camera_retry_in_s);
  EXPECT_FALSE(health.unmute_available);
}

TEST(CallHealth, CameraWordsHintsAndRetryTimes) {
  CallEngineConfig config = test::engine_config(VideoSource::Camera, false);
  config.watch_devices = false;
  auto engine = test::make_engine(std::move(config));
  ASSERT_TRUE(engine);
  pass(*engine, 100s);
  auto leg = test::make_leg(engine);
  struct Case {
    CameraState state;
    std::uint32_t failures;
    std::optional<std::chrono::seconds> down_for;
    std::chrono::milliseconds retry_from_now;
    std::string_view word;
    std::optional<std::string_view> hint;
    std::optional<std::uint64_t> retry_in_s;
  };
  const std::optional<std::string_view> none;
  for (const Case& c : {
           Case{CameraState::Idle, 0, {}, 0ms, "starting", none, {}},
           Case{CameraState::Opening, 2, 30s, 0ms, "opening", none, {}},
           Case{CameraState::Opening, 3, 30s, 0ms, "opening", "calls.health.cameraRetrying", {}},
           Case{CameraState::Retrying, 3, 30s, 5'500ms, "retrying", "calls.health.cameraRetrying",
                5},
           Case{CameraState::Retrying, 1, 59s, 5'500ms, "retrying", none, 5},
           Case{CameraState::Retrying, 1, 61s, -2'000ms, "retrying", "calls.health.cameraMissing",
                0},
           Case{CameraState::Running, 0, {}, 0ms, "live", none, {}},
           Case{CameraState::Withheld, 1, 5s, 3'500ms, "blocked", "calls.health.cameraBlocked", 3},
       }) {
    const auto now = std::chrono::steady_clock::now() - engine->started_at;
    {
      std::lock_guard lock(engine->camera->state.mutex);
      CameraStateCell& cell = engine->camera->state.value;
      cell.state = c.state;
      cell.failures = c.failures;
      cell.down_since.reset();
      if (c.down_for) cell.down_since = now - *c.down_for;
      cell.retry_at = now + c.retry_from_now;
    }
    const CallHealthSnapshot health = evaluate_call_health(*leg.leg);
    EXPECT_EQ(health.camera, c.word) << c.word;
    EXPECT_EQ(health.hint, c.hint) << c.word;
    EXPECT_EQ(health.camera_retry_in_s, c.retry_in_s) << c.word;
  }
  {
    std::lock_guard lock(engine->camera->pipeline.mutex);
    engine->camera->pipeline.value = "v4l2src device=/dev/video0 ! videoconvert";
  }
  EXPECT_EQ(evaluate_call_health(*leg.leg).camera_pipeline,
            "v4l2src device=/dev/video0 ! videoconvert");
  // The leg's camera track without a feed: switched off.
  ASSERT_TRUE(add_call_tracks(*leg.leg));
  const CallHealthSnapshot off = evaluate_call_health(*leg.leg);
  EXPECT_EQ(off.camera, "off");
  EXPECT_FALSE(off.hint);
  EXPECT_FALSE(off.camera_retry_in_s);
}

// An engine recording from a scripted module whose samples the test gives,
// joined to a silent one so that its statistics hold the microphone.
struct ScriptedMicCall : ::testing::Test {
  void SetUp() override {
    CallEngineConfig config = test::engine_config(VideoSource::None, false);
    config.dummy_audio = false;
    config.watch_devices = false;
    config.audio_device = recorder.maker();
    a = test::make_engine(std::move(config));
    b = test::make_engine(test::engine_config(VideoSource::None, false));
    ASSERT_TRUE(a && b);
    test::give_key(*a, 1);
    test::give_key(*b, 2);
    control = test::install_scripted_control(*a);
    at_a = test::make_leg(a);
    at_b = test::make_leg(b);
    test::join(*at_a.leg, *at_b.leg);
    ASSERT_TRUE(at_a.record->wait_state(LegConnectionState::Connected));
  }

  CallHealthSnapshot look() { return evaluate_call_health(*at_a.leg); }
  MicMonitor monitor() {
    std::lock_guard lock(a->audio.mutex);
    return a->audio.value.monitor;
  }

  log::TestSink sink;
  test::RecordingModule recorder;
  std::shared_ptr<CallEngine> a, b;
  ScriptedAudioControl* control = nullptr;
  test::TestLeg at_a, at_b;
};

TEST_F(ScriptedMicCall, SoundMakesTheMicOkWithItsLevelAndTheDeviceIsAskedOnce) {
  EXPECT_EQ(look().mic, "starting");
  recorder.feed(0.5, 16384);  // a square wave: rms 0.5
  const CallHealthSnapshot health = look();
  EXPECT_EQ(health.mic, "ok");
  ASSERT_TRUE(health.mic_level_dbfs);
  EXPECT_DOUBLE_EQ(*health.mic_level_dbfs, -6.0);
  EXPECT_EQ(health.mic_device, "Scripted Mic");
  EXPECT_FALSE(health.hint);
  EXPECT_FALSE(health.unmute_available);
  look();
  EXPECT_EQ(control->count("recording_device_name"), 1);
  EXPECT_EQ(control->count("system_mic_mute"), 1) << "probed again only after 2 s";
  pass(*a, 2s);
  look();
  EXPECT_EQ(control->count("system_mic_mute"), 2);
  const auto changes = sink.events_for("tavrin_call");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().message, "call mic");
  EXPECT_EQ(*changes.back().field("from"), "starting");
  EXPECT_EQ(*changes.back().field("to"), "ok");
  EXPECT_EQ(changes.back().level, log::Level::Info);
}

TEST_F(ScriptedMicCall, ASystemMuteShowsAtOnceAndOffersTheUnmute) {
  control->set_system_mute(1);
  recorder.feed(0.5, 16384);
  look();
  recorder.feed(0.5, 16384);
  const CallHealthSnapshot health = look();
  EXPECT_EQ(health.mic, "muted");
  EXPECT_EQ(health.hint, "calls.health.micMuted");
  EXPECT_TRUE(health.unmute_available);
  const auto logged = sink.events_for("tavrin_call");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(*logged.back().field("to"), "muted");
  EXPECT_EQ(logged.back().level, log::Level::Warn);
}

TEST_F(ScriptedMicCall, AStalledMicIsRestartedThreeTimesThenReportedStopped) {
  control->fail_restarts_with("device busy", 1);  // the second restart fails
  recorder.feed(0.5, 16384);
  look();
  pass(*a, 5s);
  recorder.feed(0.5, 16384);
  look();  // flowing at 5 s
  CallHealthSnapshot health;
  for (int i = 0; i < 16; ++i) {  // a second a look, no samples
    pass(*a, 1s);
    health = look();
  }
  EXPECT_EQ(control->restarts(), (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(health.mic, "stalled");
  EXPECT_EQ(health.hint, "calls.health.micStopped");
  EXPECT_EQ(health.last_action, "restart_recording(2) -> Scripted Mic 2");
  EXPECT_EQ(health.mic_device, "Scripted Mic 2");
  const auto logged = sink.events_for("tavrin_call");
  std::vector<std::string> restarts;
  for (const auto& e : logged) {
    if (e.message == "call mic: recording restarted") {
      restarts.push_back(std::string(*e.field("sel")) + " " + std::string(*e.field("device")));
    } else if (e.message == "call mic: restart failed") {
      EXPECT_EQ(e.level, log::Level::Warn);
      restarts.push_back(std::string(*e.field("sel")) +
                         " failed: " + std::string(*e.field("error")));
    }
  }
  EXPECT_EQ(restarts, (std::vector<std::string>{"0 Scripted Mic 0", "1 failed: device busy",
                                                "2 Scripted Mic 2"}));
  // Sound again ends the stall.
  recorder.feed(0.5, 16384);
  EXPECT_EQ(look().mic, "ok");
}

// A device watch whose "pactl subscribe" tells of events the test writes
// into a file, and whose /dev is a folder of the test.
struct WatchedMicCall : ScriptedMicCall {
  void SetUp() override {
    tools.write("pactl",
                "[ \"$1\" = subscribe ] || exit 1\n"
                "exec tail -f -n +1 " +
                    (tools.dir() / "events").string());
    std::ofstream(tools.dir() / "events").flush();
    std::filesystem::create_directory(tools.dir() / "dev");
    ScriptedMicCall::SetUp();
    std::lock_guard lock(a->audio.mutex);
    a->audio.value.watcher = watch_audio_devices(tools.dir() / "dev");
  }
  void event(const std::string& line) {
    std::ofstream(tools.dir() / "events", std::ios::app) << line << "\n";
  }
  // Looks until the watcher's records are pending.
  bool until_pending(std::size_t count) {
    return test::eventually([&] {
      recorder.feed(0.05, 16384);
      look();
      std::lock_guard lock(a->audio.mutex);
      return a->audio.value.pending_events.size() >= count;
    });
  }

  static Timings quick_poll() {
    Timings table;
    table.device_poll_interval = std::chrono::milliseconds(50);
    return table;
  }
  ScopedTimings fast{quick_poll()};  // the camera node poll only
  capture::test::FakeToolFolder tools;
};

TEST_F(WatchedMicCall, RecordsWaitUntilNoneCameForAMomentThenRestartOnce) {
  recorder.feed(0.5, 16384);
  look();
  pass(*a, 5s);
  recorder.feed(0.5, 16384);
  look();
  const int probes = control->count("system_mic_mute");
  for (int i = 0; i < 5; ++i) event("Event 'new' on source #" + std::to_string(40 + i));
  event("Event 'change' on server #-1");
  event("Event 'change' on server #-1");
  ASSERT_TRUE(until_pending(2)) << "a new source and the server, each once";
  EXPECT_TRUE(control->restarts().empty()) << "not handed over before 0.75 s";
  // Time injected up to a mark after the last new record; real time passes
  // as well, and a loaded machine must not push the first look past 0.75 s.
  const auto pass_to = [&](std::chrono::milliseconds mark) {
    std::chrono::steady_clock::duration since{};
    {
      std::lock_guard lock(a->audio.mutex);
      since = (std::chrono::steady_clock::now() - a->started_at) - *a->audio.value.events_at;
    }
    if (since < mark) pass(*a, std::chrono::duration_cast<std::chrono::milliseconds>(mark - since));
  };
  pass_to(500ms);
  recorder.feed(0.05, 16384);
  look();
  EXPECT_TRUE(control->restarts().empty());
  pass_to(800ms);
  recorder.feed(0.05, 16384);
  look();
  EXPECT_EQ(control->restarts(), std::vector<std::uint8_t>{1});
  EXPECT_GT(control->count("system_mic_mute"), probes) << "an audio change probes at once";
  std::lock_guard lock(a->audio.mutex);
  EXPECT_TRUE(a->audio.value.pending_events.empty());
  EXPECT_FALSE(a->audio.value.events_at);
}

TEST_F(WatchedMicCall, ACameraThatComesUpIsTriedAtOnceWithoutAMuteProbe) {
  recorder.feed(0.5, 16384);
  look();
  const int probes = control->count("system_mic_mute");
  std::ofstream(tools.dir() / "dev" / "video0").flush();
  ASSERT_TRUE(until_pending(1));
  EXPECT_FALSE(a->camera->retry_now.load());
  pass(*a, 1s);
  look();
  EXPECT_TRUE(a->camera->retry_now.load());
  EXPECT_EQ(control->count("system_mic_mute"), probes) << "within 2 s of the last probe";
  EXPECT_TRUE(control->restarts().empty());
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
