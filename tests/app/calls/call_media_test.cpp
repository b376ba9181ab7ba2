#include "app/calls/call_media.hpp"
#include "tests/app/calls/support/call_entries.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "app/calls/frame_forwarder.hpp"
#include "call/leg.hpp"
#include "tests/app/calls/support/page_channel.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(CallMedia, StartsEmpty) {
  CallMedia media;
  EXPECT_TRUE(media.latest_call_path_probe().is_null());
  EXPECT_FALSE(media.last_path_probe()->running);
  EXPECT_FALSE(media.has_call("c1"));
  media.end_call_leg("c1", std::nullopt);  // nothing to end is not an error
  EXPECT_FALSE(media.has_call("c1"));
}

TEST(CallMedia, EndingLegsKeepsTheVideoWithARemainingLeg) {
  struct Case {
    const char* name;
    std::optional<std::string> end;
    bool call_remains;
    std::optional<std::string> video_peer;
  };
  const Case cases[] = {
      {"the video leg ends", "alice", true, "bob"},
      {"another leg ends", "bob", true, "alice"},
      {"an unknown peer", "carol", true, "alice"},
      {"the whole call", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallMedia media;
    add_test_leg(media, "c1", "alice", CallLeg{});
    add_test_leg(media, "c1", "bob", CallLeg{});
    media.end_call_leg("c1", c.end);
    EXPECT_EQ(media.has_call("c1"), c.call_remains);
    EXPECT_EQ(media.video_peer("c1"), c.video_peer);
  }
}

TEST(CallMedia, TheLastLegTakesTheCallWithIt) {
  CallMedia media;
  add_test_leg(media, "c1", "alice", CallLeg{});
  add_test_leg(media, "c2", "alice", CallLeg{});
  media.end_call_leg("c1", "alice");
  EXPECT_FALSE(media.has_call("c1"));
  EXPECT_TRUE(media.has_call("c2"));  // other calls are untouched
}

TEST(CallMedia, TheProbeResultIsWhatTheHolderKeeps) {
  CallMedia media;
  {
    std::lock_guard lock(media.last_path_probe()->mu);
    media.last_path_probe()->result = json::Value::object({{"best", "relay"}});
  }
  EXPECT_EQ(media.latest_call_path_probe(), json::Value::object({{"best", "relay"}}));
}

// A leg whose forwarders run, as the leg start makes them.
CallLeg leg_with_forwarders() {
  CallLeg leg;
  leg.peer_video = start_frame_forwarder(nullptr).second;
  leg.screen_video = start_frame_forwarder(nullptr).second;
  return leg;
}

// The stored leg's forwarders (copies of the references).
std::optional<CallLeg> stored_leg(CallMedia& media, const std::string& call_id,
                                  const std::string& peer) {
  std::lock_guard lock(media.calls.mutex);
  auto call = media.calls.value.find(call_id);
  if (call == media.calls.value.end()) return std::nullopt;
  std::lock_guard legs_lock(call->second.legs->mutex);
  auto leg = call->second.legs->value.find(peer);
  if (leg == call->second.legs->value.end()) return std::nullopt;
  return leg->second;
}

PageChannel peer_channel(CallMedia& media, const std::string& call_id, const std::string& peer) {
  std::optional<CallLeg> leg = stored_leg(media, call_id, peer);
  return leg ? frame_channel_of(*leg->peer_video) : nullptr;
}

PageChannel new_window() {
  return page_channel_to(std::make_shared<RecordingPageSink>());
}

std::size_t waiting(CallMedia& media) {
  std::lock_guard lock(media.waiting_windows.mutex);
  return media.waiting_windows.value.size();
}

TEST(CallWindows, AnEarlyWindowForTheFirstPeerTakesTheFirstLegOnly) {
  CallMedia media;
  PageChannel first = new_window();
  ASSERT_TRUE(media.attach_call_window_to_leg("c", false, "", false, first));
  PageChannel screen = new_window();
  ASSERT_TRUE(media.attach_call_window_to_leg("c", false, "", true, screen));
  add_test_leg(media, "c", "b", leg_with_forwarders());
  add_test_leg(media, "c", "a", leg_with_forwarders());
  EXPECT_EQ(peer_channel(media, "c", "b"), first);
  EXPECT_EQ(frame_channel_of(*stored_leg(media, "c", "b")->screen_video), screen);
  EXPECT_EQ(peer_channel(media, "c", "a"), nullptr);
  // The registrations stay until the whole call ends.
  EXPECT_EQ(waiting(media), 2u);
}

TEST(CallWindows, AWindowForAPeerWaitsForItsLegAndTakesEachNewOne) {
  CallMedia media;
  PageChannel for_b = new_window();
  ASSERT_TRUE(media.attach_call_window_to_leg("c", false, "b", false, for_b));
  add_test_leg(media, "c", "a", leg_with_forwarders());
  EXPECT_EQ(peer_channel(media, "c", "a"), nullptr);
  add_test_leg(media, "c", "b", leg_with_forwarders());
  EXPECT_EQ(peer_channel(media, "c", "b"), for_b);
  // b's leg started again after its end takes the window again.
  media.end_call_leg("c", "b");
  CallLeg again = leg_with_forwarders();
  std::shared_ptr<FrameForwarder> second = again.peer_video;
  add_test_leg(media, "c", "b", std::move(again));
  EXPECT_EQ(stored_leg(media, "c", "b")->peer_video, second);
  EXPECT_EQ(frame_channel_of(*second), for_b);
  // A second window for the same video replaces the first, here and in
  // the waiting table.
  PageChannel newer = new_window();
  ASSERT_TRUE(media.attach_call_window_to_leg("c", false, "b", false, newer));
  EXPECT_EQ(frame_channel_of(*second), newer);
  std::lock_guard lock(media.waiting_windows.mutex);
  EXPECT_EQ(media.waiting_windows.value.size(), 1u);
  EXPECT_EQ(media.waiting_windows.value.begin()->second, newer);
}

TEST(CallWindows, TheOnlyLegAnswersForTheFirstPeerButNotForAnother) {
  CallMedia media;
  add_test_leg(media, "c", "x", leg_with_forwarders());
  PageChannel first = new_window();
  ASSERT_TRUE(media.attach_call_window_to_leg("c", false, "", false, first));
  EXPECT_EQ(peer_channel(media, "c", "x"), first);
  PageChannel other = new_window();
  ASSERT_TRUE(media.attach_call_window_to_leg("c", false, "y", false, other));
  EXPECT_EQ(peer_channel(media, "c", "x"), first);
}

TEST(CallWindows, OwnVideoWaitsForTheCallsForwarder) {
  CallMedia media;
  PageChannel own = new_window();
  ASSERT_TRUE(media.attach_call_window_to_leg("c", true, "ignored", false, own));
  auto [sink, forwarder] = media.start_own_video_forwarder("c");
  EXPECT_EQ(frame_channel_of(*forwarder), own);
  EXPECT_EQ(frame_channel_of(*media.start_own_video_forwarder("other").second), nullptr);
}

TEST(CallWindows, ALegForACallWithoutEntryComesBack) {
  CallMedia media;
  CallLeg leg = leg_with_forwarders();
  std::shared_ptr<FrameForwarder> video = leg.peer_video;
  std::optional<RefusedLeg> back = media.insert_call_leg("gone", "p", std::move(leg));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reason, LegRefusal::NoCall);
  EXPECT_EQ(back->leg.peer_video, video);
  EXPECT_FALSE(media.has_call("gone"));
}

// A leg whose start an end has marked is kept out of its call, which the
// end may have left in place (a stop of one peer).
TEST(CallWindows, ALegOfAStartMarkedEndedComesBack) {
  CallMedia media;
  add_test_leg(media, "c", "other");
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked);
    auto ended = std::make_shared<std::atomic<bool>>(marked);
    std::optional<RefusedLeg> back = media.insert_call_leg("c", "p", leg_with_forwarders(), ended);
    EXPECT_EQ(back.has_value(), marked);
    if (back) EXPECT_EQ(back->reason, LegRefusal::Ended);
    EXPECT_EQ(media.find_call_leg("c", "p") != nullptr, !marked);
  }
}

// A leg with running forwarders and a media without a connection, of which
// only the taps are used.
CallLeg leg_with_media() {
  CallLeg leg = leg_with_forwarders();
  leg.media->value = std::make_shared<call::LegMedia>();
  leg.media->value->closed.store(true);
  return leg;
}

bool has_camera_tap(const CallLeg& leg) {
  auto tap = leg.media->value->camera_tap->get();
  return tap && *tap;
}

// A second leg of a peer comes back as it came, without the call's video or
// the peer's window: the stored leg keeps them and goes only through its
// end. Also when the call's video has no leg yet (an entry made by hand),
// where the second leg would have taken it.
TEST(CallWindows, ASecondLegOfAPeerComesBackAndTheStoredOneKeepsItsVideo) {
  for (const bool video_given : {true, false}) {
    SCOPED_TRACE(video_given ? "the stored leg feeds the call's video" : "no leg feeds it");
    CallMedia media;
    {
      std::lock_guard lock(media.calls.mutex);
      CallEntry& entry = media.calls.value["c"];
      std::tie(entry.frame_sink, entry.own_video) = start_frame_forwarder(nullptr);
    }
    const CallLeg stored = leg_with_media();  // copies of the references stay here
    add_test_leg(media, "c", "p", stored);
    PageChannel window = new_window();
    ASSERT_TRUE(media.attach_call_window_to_leg("c", false, "p", false, window));
    if (!video_given) {
      std::lock_guard lock(media.calls.mutex);
      media.calls.value["c"].video_peer.reset();
    }

    const CallLeg second = leg_with_media();
    std::optional<RefusedLeg> back = media.insert_call_leg("c", "p", second);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->reason, LegRefusal::LegThere);
    EXPECT_EQ(back->leg.media, second.media);
    EXPECT_FALSE(has_camera_tap(second));
    EXPECT_EQ(frame_channel_of(*second.peer_video), nullptr);

    EXPECT_EQ(media.find_call_leg("c", "p"), stored.media);
    EXPECT_TRUE(has_camera_tap(stored));
    EXPECT_EQ(frame_channel_of(*stored.peer_video), window);
    EXPECT_EQ(media.video_peer("c"), video_given ? std::optional<std::string>("p") : std::nullopt);
  }
}

TEST(CallWindows, TheFirstLegFeedsTheCallsOwnVideo) {
  CallMedia media;
  auto page = std::make_shared<RecordingPageSink>();
  {
    std::lock_guard lock(media.calls.mutex);
    CallEntry& entry = media.calls.value["c"];
    std::tie(entry.frame_sink, entry.own_video) = start_frame_forwarder(page_channel_to(page));
  }
  // A leg media without a connection: only its taps are used here.
  auto leg_media = std::make_shared<call::LegMedia>();
  leg_media->closed.store(true);
  CallLeg leg;
  leg.media->value = leg_media;
  add_test_leg(media, "c", "p", std::move(leg));
  EXPECT_EQ(media.video_peer("c"), "p");
  auto tap = leg_media->camera_tap->get();
  ASSERT_TRUE(tap && *tap);
  const std::uint8_t frame[] = {5, 6};
  (*tap)(frame, true, 42);
  ASSERT_TRUE(page->wait_for(1));
  EXPECT_EQ(page->messages()[0], frame_message(frame, 1, 42));

  // Handing the sink on gives another leg the same tap.
  auto next = std::make_shared<LegMediaCell>();
  next->value = std::make_shared<call::LegMedia>();
  next->value->closed.store(true);
  SharedFrameSink sink;
  {
    std::lock_guard lock(media.calls.mutex);
    sink = media.calls.value["c"].frame_sink;
  }
  EXPECT_EQ(hand_frame_sink_to_leg(sink, "q", *next), "q");
  auto next_tap = next->value->camera_tap->get();
  ASSERT_TRUE(next_tap && *next_tap);
  (*next_tap)(frame, false, 43);
  ASSERT_TRUE(page->wait_for(2));
  EXPECT_EQ(page->messages()[1], frame_message(frame, 0, 43));
  // A cell without media only answers the peer id.
  LegMediaCell empty;
  EXPECT_EQ(hand_frame_sink_to_leg(sink, "r", empty), "r");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
