#include "app/calls/frame_forwarder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/app/calls/support/page_channel.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using Bytes = std::vector<std::uint8_t>;

Bytes payload_of(std::size_t size, std::uint8_t fill = 7) {
  return Bytes(size, fill);
}

TEST(FrameMessage, KindNumberAndPayload) {
  struct Case {
    std::uint8_t kind;
    std::int64_t number;
    Bytes payload;
    Bytes expected;
  };
  const Case cases[] = {
      {1, 1, {}, {1, 0, 0, 0, 0, 0, 0, 0, 1}},
      // Numbers below 1 are written as 0.
      {0, 0, {9}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
      {0, -5, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, INT64_MIN, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {2, 0x0102030405060708, {0xAA, 0xBB}, {2, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB}},
      {255, INT64_MAX, {}, {255, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(frame_message(c.payload, c.kind, c.number), c.expected);
  }
}

// Feeds messages and waits until the attached channel has each, so the
// replay list is settled before the test looks at it.
struct Forwarded {
  std::shared_ptr<RecordingPageSink> first = std::make_shared<RecordingPageSink>();
  std::shared_ptr<RecordingPageSink> current = first;
  std::size_t expected = 0;  // what `current` has received by now
  SharedFrameSink sink;
  std::shared_ptr<FrameForwarder> forwarder;

  Forwarded() { std::tie(sink, forwarder) = start_frame_forwarder(page_channel_to(first)); }

  void feed(std::uint8_t kind, std::size_t payload_size, std::int64_t number = 0) {
    (*sink)(payload_of(payload_size), kind, number);
    ASSERT_TRUE(current->wait_for(++expected));
  }
  // What a window attached now gets first; it takes the stream over.
  std::vector<Bytes> replay_now() {
    auto late = std::make_shared<RecordingPageSink>();
    EXPECT_TRUE(attach_frame_channel(*forwarder, page_channel_to(late, 2)));
    current = late;
    expected = late->messages().size();
    return late->messages();
  }
};

TEST(FrameForwarder, AKeyMessageStartsTheRunALateWindowGetsFirst) {
  Forwarded f;
  f.feed(0, 3, 1);  // before any key message: live only, never replayed
  EXPECT_TRUE(f.replay_now().empty());
  f.feed(1, 4, 2);
  f.feed(0, 5, 3);
  f.feed(0, 6, 4);
  std::shared_ptr<RecordingPageSink> before = f.current;
  std::vector<Bytes> replay = f.replay_now();
  ASSERT_EQ(replay.size(), 3u);
  EXPECT_EQ(replay[0], frame_message(payload_of(4), 1, 2));
  EXPECT_EQ(replay[2], frame_message(payload_of(6), 0, 4));

  // The late window has the stream now; the one before gets nothing more.
  f.feed(0, 1, 5);
  EXPECT_EQ(f.current->messages().back(), frame_message(payload_of(1), 0, 5));
  EXPECT_EQ(before->messages().size(), 3u);
  EXPECT_EQ(f.first->messages().size(), 1u);

  // A new key message drops the old run.
  f.feed(1, 2, 6);
  EXPECT_EQ(f.replay_now(), std::vector<Bytes>{frame_message(payload_of(2), 1, 6)});
}

TEST(FrameForwarder, TheRunIsKeptUpToExactly8MiBAndDroppedWholeBeyond) {
  constexpr std::size_t kHeader = 9;
  Forwarded f;
  const std::size_t first = 1000;
  f.feed(1, first - kHeader);
  // This one brings the total to exactly 8 MiB: kept.
  f.feed(0, kFrameReplayLimit - first - kHeader);
  EXPECT_EQ(f.replay_now().size(), 2u);
  // Any byte more: the whole run goes and nothing is kept until the next
  // key message, while the live stream goes on.
  f.feed(0, 1);
  EXPECT_TRUE(f.replay_now().empty());
  f.feed(0, 10);
  EXPECT_TRUE(f.replay_now().empty());
  f.feed(1, 10);
  EXPECT_EQ(f.replay_now().size(), 1u);
}

TEST(FrameForwarder, AFullQueueRefusesNewMessagesInsteadOfWaiting) {
  auto page = std::make_shared<RecordingPageSink>();
  page->hold();
  auto [sink, forwarder] = start_frame_forwarder(page_channel_to(page));
  (*sink)(payload_of(1), 1, 0);
  // The worker is stuck in the page's send with the first message; the
  // queue takes 30 more and refuses the rest at once.
  ASSERT_TRUE(page->wait_entered(1));
  for (std::int64_t n = 1; n <= 45; ++n) (*sink)(payload_of(1), 0, n);
  page->release();
  ASSERT_TRUE(page->wait_for(1 + kFrameQueueCapacity));
  (*sink)(payload_of(1), 0, 99);  // room again once the worker caught up
  ASSERT_TRUE(page->wait_for(2 + kFrameQueueCapacity));
  std::vector<Bytes> got = page->messages();
  ASSERT_EQ(got.size(), 2 + kFrameQueueCapacity);
  EXPECT_EQ(got[kFrameQueueCapacity], frame_message(payload_of(1), 0, 30));
  EXPECT_EQ(got.back(), frame_message(payload_of(1), 0, 99));
}

TEST(FrameForwarder, ReleasingEverySinkEndsTheWorkerWithAChannelAttached) {
  auto page = std::make_shared<RecordingPageSink>();
  auto gone_mutex = page->gone_mutex_;
  auto gone_changed = page->gone_changed_;
  auto gone = page->gone_;
  {
    auto [sink, forwarder] = start_frame_forwarder(page_channel_to(page));
    SharedFrameSink copy = sink;
    (*copy)(payload_of(1), 1, 1);
    ASSERT_TRUE(page->wait_for(1));
  }
  page.reset();
  // The worker held the last reference to the forwarder and so to the
  // page's channel: its end releases them.
  std::unique_lock lock(*gone_mutex);
  EXPECT_TRUE(gone_changed->wait_for(lock, std::chrono::seconds(20), [&] { return *gone; }));
}

TEST(CallMediaSources, TheEnvironmentDecidesExactly) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool audio;
    bool dummy_audio;
    call::VideoSource source;
    std::optional<std::string> pipeline;
  };
  using call::VideoSource;
  const Case cases[] = {
      {"nothing set", {}, true, false, VideoSource::Camera, std::nullopt},
      {"the test settings",
       {{"TAVRIN_CALL_VIDEO", "pattern"},
        {"TAVRIN_CALL_AUDIO", "0"},
        {"TAVRIN_CALL_DUMMY_AUDIO", "1"},
        {"CAMERA_PIPELINE", "videotestsrc"}},
       false,
       true,
       VideoSource::Pattern,
       "videotestsrc"},
      {"no video", {{"TAVRIN_CALL_VIDEO", "none"}}, true, false, VideoSource::None, std::nullopt},
      {"other spellings change nothing",
       {{"TAVRIN_CALL_VIDEO", "Pattern"},
        {"TAVRIN_CALL_AUDIO", "false"},
        {"TAVRIN_CALL_DUMMY_AUDIO", "true"}},
       true,
       false,
       VideoSource::Camera,
       std::nullopt},
      {"00 and a blank",
       {{"TAVRIN_CALL_AUDIO", "00"}, {"TAVRIN_CALL_DUMMY_AUDIO", "1 "}},
       true,
       false,
       VideoSource::Camera,
       std::nullopt},
      {"not UTF-8 counts as unset",
       {{"TAVRIN_CALL_VIDEO", "none\xff"}, {"CAMERA_PIPELINE", "\xc3"}},
       true,
       false,
       VideoSource::Camera,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env(
        {"TAVRIN_CALL_VIDEO", "TAVRIN_CALL_AUDIO", "TAVRIN_CALL_DUMMY_AUDIO", "CAMERA_PIPELINE"});
    env.unset_all();
    for (auto [name, value] : c.env) env.set(name, value);
    for (bool video : {true, false}) {
      call::CallEngineConfig config = read_call_media_sources(video);
      EXPECT_EQ(config.video, video);
      EXPECT_EQ(config.audio, c.audio);
      EXPECT_EQ(config.dummy_audio, c.dummy_audio);
      EXPECT_EQ(config.video_source, c.source);
      EXPECT_EQ(config.camera_pipeline, c.pipeline);
      EXPECT_TRUE(config.ice_servers.empty());
      EXPECT_FALSE(config.mic || config.speaker || config.camera);
    }
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
