#include "app/calls/call_health_monitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/calls/call_media.hpp"
#include "app/calls/call_tasks.hpp"
#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/health.hpp"
#include "tests/call/devices/scripted_audio.hpp"
#include "tests/call/engine_support.hpp"
#include "tests/call/leg_support.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

CallLeg leg_of(const std::shared_ptr<call::LegMedia>& media, std::string_view state) {
  CallLeg leg;
  leg.media->value = media;
  leg.state_text->value = state;
  return leg;
}

void set_state(const CallLeg& leg, std::string_view state) {
  std::lock_guard lock(leg.state_text->mutex);
  leg.state_text->value = state;
}

std::optional<json::Value> health_of(const CallEntry& entry) {
  std::lock_guard lock(entry.health->mutex);
  return entry.health->value;
}

std::string camera_word(const CallEntry& entry) {
  const auto health = health_of(entry);
  if (!health) return "";
  const json::Value* camera = health->find("camera");
  return camera && camera->is_string() ? std::string(*camera->if_string()) : "";
}

call::LegStats stats_of(const CallLeg& leg) {
  std::lock_guard lock(leg.stats->mutex);
  return leg.stats->value;
}

std::size_t count(const log::TestSink& sink, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : sink.events_for("tavrin_lib::calls::engine")) n += e.message == message;
  return n;
}

// A call of two legs as the leg start leaves them in CallMedia: "bob"
// connected to a peer engine, "alice" (first in map order) still
// connecting, on an engine whose camera runs, so that the health shows which
// leg was looked at.
struct HealthMonitor : ::testing::Test {
  void SetUp() override {
    call::CallEngineConfig pattern = call::test::engine_config(call::VideoSource::Pattern, false);
    call::CallEngineConfig camera = call::test::engine_config(call::VideoSource::Camera, false);
    camera.watch_devices = false;
    a = call::test::make_engine(pattern);
    peer = call::test::make_engine(pattern);
    other = call::test::make_engine(std::move(camera));
    ASSERT_TRUE(a && peer && other);
    {
      std::lock_guard lock(other->camera->state.mutex);
      other->camera->state.value.state = call::CameraState::Running;
    }
    call::test::give_key(*a, 1);
    call::test::give_key(*peer, 2);
    at_a = call::test::make_leg(a);
    at_peer = call::test::make_leg(peer);
    at_other = call::test::make_leg(other);
    call::test::join(*at_a.leg, *at_peer.leg);
    ASSERT_TRUE(at_a.record->wait_state(call::LegConnectionState::Connected));

    CallEntry entry;
    entry.engine = a;
    entry.legs->value.emplace("alice", leg_of(at_other.leg, "connecting"));
    entry.legs->value.emplace("bob", leg_of(at_a.leg, "connected"));
    alice = entry.legs->value.at("alice");
    bob = entry.legs->value.at("bob");
    health = entry.health;
    std::lock_guard lock(media.calls.mutex);
    media.calls.value.emplace("c1", std::move(entry));
  }
  void TearDown() override {
    drop_call();
    if (monitor.joinable()) monitor.join();
  }

  void start() {
    std::weak_ptr<LegTable> legs;
    {
      std::lock_guard lock(media.calls.mutex);
      legs = media.calls.value.at("c1").legs;
    }
    monitor = std::thread([legs, counters = a->frame_counters, cell = health] {
      run_call_health_monitor("c1", legs, counters, cell);
    });
  }
  const CallEntry& entry() {
    std::lock_guard lock(media.calls.mutex);
    return media.calls.value.at("c1");
  }
  void drop_call() {
    std::lock_guard lock(media.calls.mutex);
    media.calls.value.erase("c1");
  }

  ScopedTimings fast{Timings{}.shrunk(10)};
  log::TestSink sink;
  CallMedia media;
  std::shared_ptr<call::CallEngine> a, peer, other;
  call::test::TestLeg at_a, at_peer, at_other;
  CallLeg alice, bob;  // copies: the same cells as the table's
  std::shared_ptr<Guarded<std::optional<json::Value>>> health;
  std::thread monitor;
};

TEST_F(HealthMonitor, LooksAtTheConnectedLegAndRecordsItsStatistics) {
  start();
  ASSERT_TRUE(call::test::eventually([&] { return health_of(entry()).has_value(); }));
  const json::Value first = *health_of(entry());
  EXPECT_EQ(*first.find("camera"), json::Value("none")) << "bob's engine sends a pattern";
  EXPECT_EQ(*first.find("mic"), json::Value("starting")) << "the silent device has no level";
  EXPECT_EQ(*first.find("unmute_available"), json::Value(false));

  // A quality point is taken on the 10th pass, after paths on passes 0, 4 and 8.
  ASSERT_TRUE(call::test::eventually([&] { return stats_of(bob).points_taken >= 1; }));
  const call::LegStats stats = stats_of(bob);
  EXPECT_FALSE(stats.path_kinds.empty());
  EXPECT_FALSE(stats.transport.empty());
  {
    std::lock_guard lock(bob.path->mutex);
    EXPECT_EQ(bob.path->value, "direct");
  }
  // Alice is asked too, but a leg without a selected path records nothing.
  const call::LegStats untouched = stats_of(alice);
  EXPECT_TRUE(untouched.path_kinds.empty());
  EXPECT_EQ(untouched.points_taken, 0u);
  {
    std::lock_guard lock(alice.path->mutex);
    EXPECT_FALSE(alice.path->value);
  }
  EXPECT_EQ(stats.health_changes, 0u) << "the report stayed the same";

  ASSERT_TRUE(call::test::eventually([&] { return count(sink, "call media frames") >= 1; }));
  EXPECT_EQ(count(sink, "call health: watching the devices"), 1u);
  EXPECT_EQ(count(sink, "call media: connection path"), 1u) << "logged when the path changes";
  for (const auto& e : sink.events_for("tavrin_lib::calls::engine")) {
    if (e.message == "call media: connection path") {
      EXPECT_EQ(*e.field("peer"), "bob");
      EXPECT_EQ(*e.field("path"), "direct");
    }
    if (e.message == "call media frames") {
      EXPECT_EQ(*e.field("call"), "c1");
      EXPECT_EQ(*e.field("camera"), "none");
      EXPECT_NE(*e.field("audio_sealed"), "0") << "the legs exchange audio";
    }
  }
}

TEST_F(HealthMonitor, WithoutAConnectedLegTheFirstIsLookedAtAndAChangeCountsOnEveryLeg) {
  start();
  ASSERT_TRUE(call::test::eventually([&] { return camera_word(entry()) == "none"; }));
  set_state(bob, "disconnected");
  ASSERT_TRUE(call::test::eventually([&] { return camera_word(entry()) == "live"; }))
      << "alice's engine, whose camera runs";
  // The count follows the cell's new value on the same pass.
  EXPECT_TRUE(call::test::eventually(
      [&] { return stats_of(alice).health_changes == 1 && stats_of(bob).health_changes == 1; }));
  ASSERT_TRUE(call::test::eventually([&] { return count(sink, "call media frames") >= 1; }));
  EXPECT_EQ(stats_of(alice).health_changes, 1u) << "the report stayed since";
  EXPECT_EQ(stats_of(bob).health_changes, 1u);
}

TEST_F(HealthMonitor, AChangeAnywhereInTheReportCountsNotOnlyOfItsWords) {
  start();
  ASSERT_TRUE(call::test::eventually([&] { return health_of(entry()).has_value(); }));
  // Bob's engine names a camera pipeline: the words stay as they were.
  {
    std::lock_guard lock(a->camera->pipeline.mutex);
    a->camera->pipeline.value = "videotestsrc";
  }
  ASSERT_TRUE(call::test::eventually([&] {
    const auto health = health_of(entry());
    return health && *health->find("camera_pipeline") == json::Value("videotestsrc");
  }));
  EXPECT_EQ(camera_word(entry()), "none");
  // The count follows the cell's new value on the same pass.
  EXPECT_TRUE(call::test::eventually(
      [&] { return stats_of(alice).health_changes == 1 && stats_of(bob).health_changes == 1; },
      2s));
}

TEST_F(HealthMonitor, StatisticsAreTakenOfEveryLegWhateverItsStateSays) {
  // Bob's connection works while its state text says otherwise.
  set_state(bob, "disconnected");
  start();
  ASSERT_TRUE(call::test::eventually([&] { return count(sink, "call media frames") >= 2; }));
  EXPECT_FALSE(stats_of(bob).path_kinds.empty()) << "paths are noted from the first pass on";
  EXPECT_TRUE(call::test::eventually([&] { return stats_of(bob).points_taken >= 1; }));
  std::lock_guard lock(bob.path->mutex);
  EXPECT_EQ(bob.path->value, "direct");
}

TEST_F(HealthMonitor, EndsWhenTheLegTableIsGone) {
  start();
  ASSERT_TRUE(call::test::eventually([&] { return health_of(entry()).has_value(); }));
  drop_call();
  monitor.join();  // would hang if the thread kept going
  // The cell outlives the call; the thread held nothing else.
  EXPECT_TRUE(health->value.has_value());
}

TEST(HealthMonitorStart, AnEvaluationThatTakesMoreThanASecondIsLoggedAsSlow) {
  ScopedTimings fast{Timings{}.shrunk(10)};
  log::TestSink sink;
  auto engine = call::test::make_engine(call::test::engine_config(call::VideoSource::None, false));
  ASSERT_TRUE(engine);
  // The mute probe of the first look (and of one every 2 s) takes what
  // stands for 1.25 s; the looks between are quick.
  call::test::install_scripted_control(*engine)->set_mute_delay(std::chrono::milliseconds(1250) /
                                                                timings().speed_up);
  auto leg = call::test::make_leg(engine);
  auto legs = std::make_shared<LegTable>();
  legs->value.emplace("p", leg_of(leg.leg, "connecting"));
  auto cell = std::make_shared<Guarded<std::optional<json::Value>>>();
  std::thread monitor([weak = std::weak_ptr<LegTable>(legs), counters = engine->frame_counters,
                       cell] { run_call_health_monitor("c3", weak, counters, cell); });
  // The frames line comes after ten passes.
  EXPECT_TRUE(call::test::eventually([&] { return count(sink, "call media frames") >= 1; }));
  legs.reset();
  monitor.join();
  const std::size_t slow = count(sink, "call health: a device check was slow");
  EXPECT_GE(slow, 1u);
  EXPECT_LT(slow, 10u) << "the quick looks are not logged";
  for (const auto& e : sink.events_for("tavrin_lib::calls::engine")) {
    if (e.message != "call health: a device check was slow") continue;
    EXPECT_EQ(*e.field("call"), "c3");
    EXPECT_GE(std::stoll(*e.field("took_ms")), 125) << "1.25 s shrunk tenfold";
    EXPECT_GE(std::stoll(*e.field("took_ms")), std::stoll(*e.field("waited_ms")));
  }
}

// A sound server that answers the mute probe only when the test lets it.
class HeldMuteProbe final : public call::AudioControl {
 public:
  std::expected<std::string, std::string> restart_mic_recording(std::uint8_t) override {
    return "Held Mic";
  }
  std::uint8_t system_mic_mute() override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return 0;
  }
  call::MicLayerStates read_mic_layer_states() override { return {}; }
  bool control_system_source_volume(const call::MicRecoveryStep&) override { return false; }
  std::optional<std::string> recording_device_name() override { return "Held Mic"; }

  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, call::test::kEventLimit, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

TEST(HealthMonitorStart, ALegsMediaLockIsFreeWhileACheckWaitsForASlowTool) {
  ScopedTimings fast{Timings{}.shrunk(10)};
  auto engine = call::test::make_engine(call::test::engine_config(call::VideoSource::None, false));
  ASSERT_TRUE(engine);
  auto probe = std::make_unique<HeldMuteProbe>();
  HeldMuteProbe* held = probe.get();
  {
    std::lock_guard lock(engine->audio.mutex);
    engine->audio.value.control = std::move(probe);
  }
  auto leg = call::test::make_leg(engine);
  auto legs = std::make_shared<LegTable>();
  legs->value.emplace("p", leg_of(leg.leg, "connecting"));
  const LegMediaHandle media = legs->value.at("p").media;
  auto cell = std::make_shared<Guarded<std::optional<json::Value>>>();
  std::thread monitor([weak = std::weak_ptr<LegTable>(legs), cell] {
    run_call_health_monitor("c4", weak, nullptr, cell);
  });
  // The first look probes the mute state and waits there.
  if (held->wait_entered()) {
    std::unique_lock lock(media->mutex, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock()) << "the check holds the leg's media lock across the tool";
  } else {
    ADD_FAILURE() << "the mute state was never probed";
  }
  held->open();
  legs.reset();
  monitor.join();
}

TEST(HealthMonitorStart, ACallWithoutLegsGetsNoHealthUntilALegComes) {
  ScopedTimings fast{Timings{}.shrunk(10)};
  log::TestSink sink;
  auto legs = std::make_shared<LegTable>();
  auto cell = std::make_shared<Guarded<std::optional<json::Value>>>();
  start_call_health_monitor("c2", legs, nullptr, cell);
  auto engine = call::test::make_engine(call::test::engine_config(call::VideoSource::None, false));
  ASSERT_TRUE(engine);
  // A short wait of the monitor's own passes: nothing to look at yet.
  std::this_thread::sleep_for(timings().call_health_interval * 4);
  {
    std::lock_guard lock(cell->mutex);
    EXPECT_FALSE(cell->value);
  }
  auto leg = call::test::make_leg(engine);
  {
    std::lock_guard lock(legs->mutex);
    legs->value.emplace("p", leg_of(leg.leg, "connecting"));
  }
  EXPECT_TRUE(call::test::eventually([&] {
    std::lock_guard lock(cell->mutex);
    return cell->value.has_value();
  }));
  legs.reset();  // the detached thread ends on its next pass
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
