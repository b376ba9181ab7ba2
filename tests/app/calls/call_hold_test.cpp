// Hold and resume on real engines: the call's entry is put straight into the
// call media table, with a leg whose tracks are added, so the switches act on
// real senders and a real camera feed (the test pattern).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/calls/call_tasks.hpp"
#include "base/log/log.hpp"
#include "call/controls.hpp"
#include "tests/call/leg_support.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using call::VideoSource;
using call::test::sender_active;

constexpr std::string_view kTarget = "tavrin_lib::calls::engine";
const std::string kCall = "call-1";

class CallHoldTest : public ::testing::Test {
 protected:
  // A call with an engine and, when `with_leg`, one leg whose tracks are
  // added: the microphone, the camera (sending the pattern) and the screen.
  void add_call(VideoSource source, bool with_leg) {
    engine_ = call::test::make_engine(call::test::engine_config(source, true));
    ASSERT_TRUE(engine_);
    CallEntry entry;
    entry.engine = engine_;
    entry.video_on->store(true);
    video_on_ = entry.video_on;
    if (with_leg) {
      leg_ = call::test::make_leg(engine_);
      ASSERT_TRUE(leg_.leg);
      ASSERT_TRUE(call::add_call_tracks(*leg_.leg));
      CallLeg leg;
      leg.media->value = leg_.leg;
      leg.caller = true;
      entry.legs->value.emplace("peer-1", std::move(leg));
    }
    std::lock_guard lock(media_.calls.mutex);
    media_.calls.value.emplace(kCall, std::move(entry));
  }

  Result<json::Value> hold(bool on, const std::string& call_id = kCall) {
    return rt_.block_on(hold_call_media(media_, rt_, call_id, on));
  }

  std::array<std::uint8_t, 2> memory() {
    std::lock_guard lock(media_.calls.mutex);
    return media_.calls.value.at(kCall).hold_memory;
  }

  // Every audio sender and camera sender (in)active.
  bool audio_sending() {
    std::lock_guard lock(engine_->audio_senders.mutex);
    EXPECT_FALSE(engine_->audio_senders.value.empty());
    for (const auto& [serial, sender] : engine_->audio_senders.value)
      if (!sender_active(*sender)) return false;
    return true;
  }
  bool camera_sending() {
    std::lock_guard lock(engine_->camera_track.mutex);
    const auto& camera = engine_->camera_track.value;
    EXPECT_TRUE(camera && !camera->senders.empty());
    if (!camera->feed) return false;
    for (const auto& [serial, sender] : camera->senders)
      if (!sender_active(*sender)) return false;
    return true;
  }
  bool screen_sending() {
    std::lock_guard lock(engine_->screen_track.mutex);
    const auto& screen = engine_->screen_track.value;
    EXPECT_TRUE(screen && !screen->senders.empty());
    for (const auto& [serial, sender] : screen->senders)
      if (!sender_active(*sender)) return false;
    return true;
  }

  std::vector<log::RecordedEvent> hold_events(const log::TestSink& sink) const {
    return sink.events_for(kTarget);
  }

  ScopedTimings scoped_{call::test::engine_test_timings()};
  Runtime rt_{Runtime::Options{2, 2}};
  CallMedia media_;
  std::shared_ptr<call::CallEngine> engine_;
  std::shared_ptr<std::atomic<bool>> video_on_;
  call::test::TestLeg leg_;
};

json::Value on_hold(bool on) {
  return json::Value::object({{"on_hold", on}});
}

TEST_F(CallHoldTest, HoldSilencesTheCallAndResumeRestoresWhatWasOn) {
  add_call(VideoSource::Pattern, true);
  ASSERT_TRUE(audio_sending());
  ASSERT_TRUE(camera_sending());
  log::TestSink sink(log::Level::Info);

  Result<json::Value> held = hold(true);
  ASSERT_TRUE(held) << held.error().chain_text();
  EXPECT_EQ(*held, on_hold(true));
  EXPECT_EQ(memory(), (std::array<std::uint8_t, 2>{1, 1}));
  EXPECT_FALSE(call::engine_mic_on(*engine_));
  EXPECT_FALSE(engine_->audio_active);
  EXPECT_TRUE(engine_->screen_held);
  EXPECT_FALSE(audio_sending());
  EXPECT_FALSE(camera_sending());
  EXPECT_FALSE(*video_on_);

  // Holding again keeps the memory of the first hold (the microphone is off
  // by now) and logs nothing.
  EXPECT_EQ(*hold(true), on_hold(true));
  EXPECT_EQ(memory(), (std::array<std::uint8_t, 2>{1, 1}));

  // A screen share started while on hold starts paused.
  ASSERT_TRUE(call::start_call_screen_share(*engine_, call::capture::ScreenTestPattern{}, nullptr));
  EXPECT_FALSE(screen_sending());

  Result<json::Value> resumed = hold(false);
  ASSERT_TRUE(resumed) << resumed.error().chain_text();
  EXPECT_EQ(*resumed, on_hold(false));
  EXPECT_EQ(memory()[0], kNotOnHold);
  EXPECT_TRUE(call::engine_mic_on(*engine_));
  EXPECT_TRUE(engine_->audio_active);
  EXPECT_FALSE(engine_->screen_held);
  EXPECT_TRUE(audio_sending());
  EXPECT_TRUE(camera_sending());
  EXPECT_TRUE(screen_sending());
  EXPECT_TRUE(*video_on_);
  call::stop_call_screen_share(*engine_);

  const auto events = hold_events(sink);
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].level, log::Level::Info);
    EXPECT_EQ(events[i].message, "call media: hold");
    EXPECT_EQ(*events[i].field("call"), kCall);
    EXPECT_EQ(*events[i].field("on"), i == 0 ? "true" : "false");
  }
}

TEST_F(CallHoldTest, AMicrophoneOffBeforeTheHoldStaysOffAfterIt) {
  add_call(VideoSource::Pattern, true);
  call::set_engine_mic(*engine_, false);
  ASSERT_TRUE(hold(true));
  EXPECT_EQ(memory(), (std::array<std::uint8_t, 2>{0, 1}));
  ASSERT_TRUE(hold(false));
  EXPECT_FALSE(call::engine_mic_on(*engine_));
  EXPECT_TRUE(audio_sending());  // the senders resume; the track sends silence
  EXPECT_TRUE(camera_sending());
  EXPECT_TRUE(*video_on_);
}

TEST_F(CallHoldTest, ACameraOffBeforeTheHoldStaysOffAfterIt) {
  add_call(VideoSource::Pattern, true);
  ASSERT_TRUE(call::set_call_camera_enabled(*leg_.leg, false));
  video_on_->store(false);
  ASSERT_TRUE(hold(true));
  EXPECT_EQ(memory(), (std::array<std::uint8_t, 2>{1, 0}));
  ASSERT_TRUE(hold(false));
  EXPECT_FALSE(camera_sending());
  EXPECT_FALSE(*video_on_);
  EXPECT_TRUE(audio_sending());
}

TEST_F(CallHoldTest, ResumingACallNeverHeldTouchesNothing) {
  add_call(VideoSource::Pattern, true);
  call::set_engine_mic(*engine_, false);
  log::TestSink sink(log::Level::Info);
  Result<json::Value> resumed = hold(false);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, on_hold(false));
  EXPECT_FALSE(call::engine_mic_on(*engine_));
  EXPECT_EQ(memory()[0], kNotOnHold);
  EXPECT_TRUE(hold_events(sink).empty());
}

TEST_F(CallHoldTest, AnEngineWithoutLegsIsHeldWithoutACameraSwitch) {
  add_call(VideoSource::Pattern, false);
  log::TestSink sink(log::Level::Info);
  Result<json::Value> held = hold(true);
  ASSERT_TRUE(held) << held.error().chain_text();
  EXPECT_EQ(*held, on_hold(true));
  EXPECT_EQ(memory(), (std::array<std::uint8_t, 2>{1, 1}));
  EXPECT_FALSE(call::engine_mic_on(*engine_));
  EXPECT_FALSE(engine_->audio_active);
  EXPECT_FALSE(*video_on_);
  // Only the hold itself: no camera warning.
  const auto events = hold_events(sink);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "call media: hold");
  // Resume turns the flag back on, still without a leg to switch.
  ASSERT_TRUE(hold(false));
  EXPECT_TRUE(*video_on_);
  EXPECT_TRUE(call::engine_mic_on(*engine_));
}

// The call says it sends video but has no video channel: the camera cannot
// follow, which is logged, and the hold still goes through.
TEST_F(CallHoldTest, ACameraThatCannotFollowIsLoggedAndTheHoldGoesOn) {
  add_call(VideoSource::None, true);
  log::TestSink sink(log::Level::Info);
  Result<json::Value> held = hold(true);
  ASSERT_TRUE(held) << held.error().chain_text();
  EXPECT_EQ(*held, on_hold(true));
  EXPECT_FALSE(audio_sending());
  const auto events = hold_events(sink);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "call hold: the camera did not follow");
  EXPECT_EQ(*events[0].field("call"), kCall);
  EXPECT_EQ(*events[0].field("error"), "this call has no video channel");
  EXPECT_EQ(events[1].message, "call media: hold");
}

TEST_F(CallHoldTest, ACallWithoutMediaIsAnError) {
  add_call(VideoSource::None, false);
  log::TestSink sink(log::Level::Info);
  for (bool on : {true, false}) {
    Result<json::Value> answer = hold(on, "another-call");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "no media for this call");
  }
  EXPECT_TRUE(hold_events(sink).empty());
  EXPECT_EQ(memory()[0], kNotOnHold);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
