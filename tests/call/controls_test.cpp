// The engine switches on legs that have their tracks: the call camera, the
// screen share with the camera cap, camera retries and the call key.
#include "call/controls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "tests/call/leg_support.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using test::make_engine;
using test::make_leg;
using test::max_bitrate;
using test::sender_active;

std::vector<std::string> messages(const log::TestSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events_for("tavrin_call")) out.push_back(log::render(e));
  return out;
}

TEST(CameraSwitch, WithoutAVideoChannel) {
  ScopedTimings scoped(test::engine_test_timings());
  auto engine = make_engine(test::engine_config(VideoSource::None, false));
  auto t = make_leg(engine);
  for (bool on : {true, false}) {
    auto result = set_call_camera_enabled(*t.leg, on);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "this call has no video channel");
  }
  // Refused before any track was touched.
  EXPECT_FALSE(t.leg->tracks_added.load());
  EXPECT_TRUE(t.leg->peer_connection->transceivers().empty());
  EXPECT_FALSE(engine->camera_track.value.has_value());
}

TEST(CameraSwitch, OnStartsTheFeedAndOffStopsItAndHoldsTheSenders) {
  ScopedTimings scoped(test::engine_test_timings());
  // A camera that does not start with the call.
  auto engine = make_engine(test::engine_config(VideoSource::Pattern, false));
  auto first = make_leg(engine);
  auto second = make_leg(engine);
  ASSERT_TRUE(add_call_tracks(*second.leg));
  EXPECT_FALSE(engine->camera_track.value->feed.has_value());

  log::TestSink sink(log::Level::Info);
  // The switch adds the first leg's tracks itself.
  ASSERT_TRUE(set_call_camera_enabled(*first.leg, true));
  EXPECT_TRUE(first.leg->tracks_added.load());
  ASSERT_TRUE(engine->camera_track.value->feed.has_value());
  const auto stop = engine->camera_track.value->feed->stop;
  ASSERT_TRUE(set_call_camera_enabled(*first.leg, true));  // on again: nothing changes
  EXPECT_EQ(engine->camera_track.value->feed->stop, stop);
  for (const auto& [serial, sender] : engine->camera_track.value->senders) {
    EXPECT_TRUE(sender_active(*sender)) << serial;
  }

  ASSERT_TRUE(set_call_camera_enabled(*second.leg, false));
  EXPECT_FALSE(engine->camera_track.value->feed.has_value());
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(stop.use_count(), 1);  // the feed thread has ended
  for (const auto& [serial, sender] : engine->camera_track.value->senders) {
    EXPECT_FALSE(sender_active(*sender)) << serial;
  }
  ASSERT_TRUE(set_call_camera_enabled(*second.leg, false));  // off again: nothing
  EXPECT_EQ(messages(sink), (std::vector<std::string>{
                                "INFO tavrin_call: call camera on=true legs=2",
                                "INFO tavrin_call: call camera on=false legs=2",
                            }));

  // On again: a new feed, the senders active once more.
  ASSERT_TRUE(set_call_camera_enabled(*first.leg, true));
  ASSERT_TRUE(engine->camera_track.value->feed.has_value());
  EXPECT_NE(engine->camera_track.value->feed->stop, stop);
  for (const auto& [serial, sender] : engine->camera_track.value->senders) {
    EXPECT_TRUE(sender_active(*sender)) << serial;
  }
}

TEST(ScreenShare, NeedsALegWithTracks) {
  ScopedTimings scoped(test::engine_test_timings());
  auto engine = make_engine(test::engine_config(VideoSource::Pattern, false));
  auto t = make_leg(engine);
  bool ended = false;
  auto result =
      start_call_screen_share(*engine, capture::ScreenTestPattern{}, [&] { ended = true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the call has no leg to share on yet");
  EXPECT_FALSE(engine_screen_sharing(*engine));
  EXPECT_FALSE(ended);
}

TEST(ScreenShare, CapsEveryCameraSenderWhileSharing) {
  ScopedTimings scoped(test::engine_test_timings());
  auto engine = make_engine(test::engine_config(VideoSource::Pattern, false));
  auto first = make_leg(engine);
  ASSERT_TRUE(add_call_tracks(*first.leg));
  const auto camera_caps = [&] {
    std::vector<std::optional<int>> caps;
    std::lock_guard lock(engine->camera_track.mutex);
    for (const auto& [serial, sender] : engine->camera_track.value->senders) {
      caps.push_back(max_bitrate(*sender));
    }
    return caps;
  };
  const auto screens_active = [&] {
    std::vector<bool> active;
    std::lock_guard lock(engine->screen_track.mutex);
    for (const auto& [serial, sender] : engine->screen_track.value->senders) {
      active.push_back(sender_active(*sender));
    }
    return active;
  };
  using Caps = std::vector<std::optional<int>>;
  EXPECT_EQ(camera_caps(), Caps{std::nullopt});

  log::TestSink sink(log::Level::Info);
  bool ended = false;
  ASSERT_TRUE(
      start_call_screen_share(*engine, capture::ScreenTestPattern{}, [&] { ended = true; }));
  EXPECT_TRUE(engine_screen_sharing(*engine));
  EXPECT_EQ(camera_caps(), Caps{300'000});
  EXPECT_EQ(screens_active(), std::vector<bool>{true});

  // A leg added during the share starts capped and sharing.
  auto second = make_leg(engine);
  ASSERT_TRUE(add_call_tracks(*second.leg));
  EXPECT_EQ(camera_caps(), (Caps{300'000, 300'000}));
  EXPECT_EQ(screens_active(), (std::vector<bool>{true, true}));

  // Starting again replaces the capture; the senders stay active.
  const auto old_stop = engine->screen_track.value->share->stop;
  ASSERT_TRUE(start_call_screen_share(*engine, capture::ScreenTestPattern{}, nullptr));
  EXPECT_TRUE(old_stop->load());
  EXPECT_EQ(old_stop.use_count(), 1);
  EXPECT_EQ(screens_active(), (std::vector<bool>{true, true}));

  // Held by the call hold: the screen senders pause, the share goes on.
  set_screen_senders_held(*engine, true);
  EXPECT_EQ(screens_active(), (std::vector<bool>{false, false}));
  set_screen_senders_held(*engine, false);
  EXPECT_EQ(screens_active(), (std::vector<bool>{true, true}));

  stop_call_screen_share(*engine);
  EXPECT_FALSE(engine_screen_sharing(*engine));
  EXPECT_EQ(camera_caps(), (Caps{std::nullopt, std::nullopt}));
  EXPECT_EQ(screens_active(), (std::vector<bool>{false, false}));
  // A share that was stopped never reports an end of its own.
  EXPECT_FALSE(ended);

  // Stopping without a share logs nothing but still uncaps.
  ASSERT_TRUE(set_sender_bitrate_cap(*engine->camera_track.value->senders[0].second, true));
  stop_call_screen_share(*engine);
  EXPECT_EQ(camera_caps(), (Caps{std::nullopt, std::nullopt}));
  EXPECT_EQ(messages(sink), (std::vector<std::string>{
                                "INFO tavrin_call: call screen share started legs=1",
                                "INFO tavrin_call: call screen share started legs=2",
                                "INFO tavrin_call: call screen share stopped",
                            }));
}

TEST(CameraRetry, SetsTheRetryFlag) {
  ScopedTimings scoped(test::engine_test_timings());
  auto engine = make_engine(test::engine_config(VideoSource::Camera, false));
  EXPECT_FALSE(engine->camera->retry_now.load());
  request_camera_retry(*engine);
  EXPECT_TRUE(engine->camera->retry_now.load());
}

TEST(CallKey, ARefusedKeyIsLoggedAndTheOldOneStays) {
  ScopedTimings scoped(test::engine_test_timings());
  auto engine = make_engine(test::engine_config(VideoSource::None, false));
  log::TestSink sink(log::Level::Info);
  const std::vector<std::uint8_t> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  set_call_key(*engine, 7, key, 3);
  EXPECT_TRUE(sink.events().empty());
  EXPECT_EQ(engine->sframe->context.current_epoch(), 7u);

  struct Case {
    const char* name;
    std::uint64_t epoch;
    std::vector<std::uint8_t> key;
    std::uint32_t own_index;
  };
  const std::vector<Case> cases{
      {"empty key", 8, {}, 3},
      {"own index beyond 16 bits", 9, key, 70'000},
  };
  for (const Case& c : cases) {
    sink.clear();
    set_call_key(*engine, c.epoch, c.key, c.own_index);
    const auto events = sink.events_for("tavrin_call");
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, log::Level::Warn) << c.name;
    EXPECT_EQ(events[0].message, "call key refused; the previous key stays") << c.name;
    EXPECT_EQ(*events[0].field("epoch"), std::to_string(c.epoch)) << c.name;
    EXPECT_EQ(*events[0].field("own_index"), std::to_string(c.own_index)) << c.name;
    EXPECT_FALSE(events[0].field("error")->empty()) << c.name;
    EXPECT_EQ(events[0].field("key"), nullptr) << c.name;
    EXPECT_EQ(engine->sframe->context.current_epoch(), 7u) << c.name;
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
