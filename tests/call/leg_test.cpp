// Legs of an engine before any peer answers: the senders each engine kind
// gives a leg, the tracks legs share, and closing legs.
#include "call/leg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/call/leg_support.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using test::make_engine;
using test::make_leg;

TEST(LegState, FromTheConnectionState) {
  using P = rtc::PeerConnectionState;
  using L = LegConnectionState;
  const std::vector<std::pair<P, L>> cases{
      {P::New, L::Connecting},      {P::Connecting, L::Connecting},
      {P::Connected, L::Connected}, {P::Disconnected, L::Disconnected},
      {P::Failed, L::Failed},       {P::Closed, L::Closed},
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(leg_connection_state(from), to) << int(from);
  EXPECT_EQ(static_cast<int>(L::Closed), 4);
}

TEST(AddCallTracks, SendersFollowTheEngineKind) {
  struct Case {
    const char* name;
    VideoSource source;
    bool audio;
    std::vector<std::string> tracks;  // sender track ids in order
  };
  const std::vector<Case> cases{
      {"pattern with audio", VideoSource::Pattern, true, {"mic", "cam", "screen"}},
      {"pattern without audio", VideoSource::Pattern, false, {"cam", "screen"}},
      {"no video with audio", VideoSource::None, true, {"mic", "screen"}},
      {"no video, no audio", VideoSource::None, false, {"screen"}},
  };
  ScopedTimings scoped(test::engine_test_timings());
  for (const Case& c : cases) {
    auto engine = make_engine(test::engine_config(c.source, false, c.audio));
    ASSERT_TRUE(engine);
    auto t = make_leg(engine);
    ASSERT_TRUE(t.leg);
    EXPECT_TRUE(test::sender_track_ids(*t.leg->peer_connection).empty()) << c.name;
    ASSERT_TRUE(add_call_tracks(*t.leg)) << c.name;
    EXPECT_EQ(test::sender_track_ids(*t.leg->peer_connection), c.tracks) << c.name;
    for (const auto& tr : t.leg->peer_connection->transceivers()) {
      const auto track = tr->sender()->track();
      const std::vector<std::string> stream{track->id() == "screen" ? "screen" : "call"};
      EXPECT_EQ(tr->sender()->stream_ids(), stream) << c.name << " " << track->id();
    }
    // The screen sender waits, inactive, for a share.
    std::lock_guard lock(engine->screen_track.mutex);
    ASSERT_EQ(engine->screen_track.value->senders.size(), 1u) << c.name;
    EXPECT_FALSE(test::sender_active(*engine->screen_track.value->senders[0].second)) << c.name;
    // A second call adds nothing.
    ASSERT_TRUE(add_call_tracks(*t.leg)) << c.name;
    EXPECT_EQ(t.leg->peer_connection->transceivers().size(), c.tracks.size()) << c.name;
    EXPECT_EQ(engine->audio_senders.value.size(), c.audio ? 1u : 0u) << c.name;
    // Every sender has its transformer, kept by the leg.
    EXPECT_EQ(t.leg->transformers->list.size(), c.tracks.size()) << c.name;
  }
}

TEST(AddCallTracks, LegsShareTheEngineTracks) {
  ScopedTimings scoped(test::engine_test_timings());
  auto engine = make_engine(test::engine_config(VideoSource::Pattern, true));
  ASSERT_TRUE(engine);
  // Switches set before the first track apply to it.
  set_engine_mic(*engine, false);
  set_call_senders_active(*engine, false);
  auto first = make_leg(engine);
  auto second = make_leg(engine);
  ASSERT_TRUE(first.leg && second.leg);
  EXPECT_EQ(first.leg->serial, 0u);
  EXPECT_EQ(second.leg->serial, 1u);
  EXPECT_EQ(engine->live_legs.load(), 2u);
  ASSERT_TRUE(add_call_tracks(*first.leg));
  const auto audio = engine->audio_track.value;
  const auto camera = engine->camera_track.value->track;
  const auto screen = engine->screen_track.value->track;
  ASSERT_TRUE(audio && camera && screen);
  EXPECT_FALSE(audio->enabled());
  ASSERT_TRUE(add_call_tracks(*second.leg));
  // The second leg sends the same three tracks and made none of its own.
  EXPECT_EQ(engine->audio_track.value, audio);
  EXPECT_EQ(engine->camera_track.value->track, camera);
  EXPECT_EQ(engine->screen_track.value->track, screen);
  for (const auto& t : {first, second}) {
    std::set<rtc::MediaStreamTrack*> sent;
    for (const auto& tr : t.leg->peer_connection->transceivers()) {
      sent.insert(tr->sender()->track().get());
    }
    EXPECT_EQ(sent, (std::set<rtc::MediaStreamTrack*>{audio.get(), camera.get(), screen.get()}));
  }
  const auto serials = [](const std::vector<LegSender>& list) {
    std::vector<std::uint64_t> out;
    for (const auto& [serial, sender] : list) out.push_back(serial);
    return out;
  };
  EXPECT_EQ(serials(engine->audio_senders.value), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(serials(engine->camera_track.value->senders), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(serials(engine->screen_track.value->senders), (std::vector<std::uint64_t>{0, 1}));
  for (const auto& [serial, sender] : engine->audio_senders.value) {
    EXPECT_FALSE(test::sender_active(*sender)) << serial;
  }
  // One camera feed for the engine, started with its track.
  EXPECT_TRUE(engine->camera_track.value->feed.has_value());

  // The switches reach the shared track and every sender.
  set_engine_mic(*engine, true);
  EXPECT_TRUE(audio->enabled());
  set_call_senders_active(*engine, true);
  for (const auto& [serial, sender] : engine->audio_senders.value) {
    EXPECT_TRUE(test::sender_active(*sender)) << serial;
  }
}

TEST(CloseCallLeg, TwiceIsOnceAndTheLastCloseStopsTheFeeds) {
  ScopedTimings scoped(test::engine_test_timings());
  auto engine = make_engine(test::engine_config(VideoSource::Pattern, true));
  ASSERT_TRUE(engine);
  auto first = make_leg(engine);
  auto second = make_leg(engine);
  ASSERT_TRUE(add_call_tracks(*first.leg));
  ASSERT_TRUE(add_call_tracks(*second.leg));
  ASSERT_TRUE(start_call_screen_share(*engine, capture::ScreenTestPattern{}, nullptr));
  const auto camera_stop = engine->camera_track.value->feed->stop;
  const auto screen_stop = engine->screen_track.value->share->stop;

  close_call_leg(*first.leg);
  close_call_leg(*first.leg);
  EXPECT_EQ(first.leg->peer_connection->connection_state(), rtc::PeerConnectionState::Closed);
  EXPECT_EQ(engine->live_legs.load(), 1u);
  // The first leg's senders are gone; the feeds go on for the other leg,
  // whose screen sender stays active.
  EXPECT_EQ(engine->camera_track.value->senders.size(), 1u);
  EXPECT_EQ(engine->audio_senders.value.size(), 1u);
  ASSERT_EQ(engine->screen_track.value->senders.size(), 1u);
  EXPECT_EQ(engine->screen_track.value->senders[0].first, second.leg->serial);
  EXPECT_TRUE(test::sender_active(*engine->screen_track.value->senders[0].second));
  EXPECT_FALSE(camera_stop->load());
  EXPECT_FALSE(screen_stop->load());

  // Dropping the last reference closes the last leg: both feeds are told to
  // stop and their threads joined before the close returns.
  second.leg.reset();
  EXPECT_EQ(engine->live_legs.load(), 0u);
  EXPECT_TRUE(camera_stop->load());
  EXPECT_TRUE(screen_stop->load());
  // Nothing but this test holds the flags now: the threads have ended.
  EXPECT_EQ(camera_stop.use_count(), 1);
  EXPECT_EQ(screen_stop.use_count(), 1);
  EXPECT_FALSE(engine->camera_track.value->feed.has_value());
  EXPECT_FALSE(engine->screen_track.value->share.has_value());
  EXPECT_TRUE(engine->camera_track.value->senders.empty());
  EXPECT_TRUE(engine->screen_track.value->senders.empty());
  EXPECT_TRUE(engine->audio_senders.value.empty());
  EXPECT_TRUE(engine->stop->load());
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
