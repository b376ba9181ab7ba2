#include "app/calls/frame_forwarder.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/calls/call_units.hpp"
#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "call/health.hpp"
#include "tests/app/calls/support/page_channel.hpp"
#include "tests/call/leg_support.hpp"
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
  std::size_t queued = 0;
  for (std::int64_t n = 1; n <= 45; ++n) queued += (*sink)(payload_of(1), 0, n) ? 1 : 0;
  EXPECT_EQ(queued, kFrameQueueCapacity) << "the sink says which it refused";
  page->release();
  ASSERT_TRUE(page->wait_for(1 + kFrameQueueCapacity));
  (*sink)(payload_of(1), 0, 99);  // room again once the worker caught up
  ASSERT_TRUE(page->wait_for(2 + kFrameQueueCapacity));
  std::vector<Bytes> got = page->messages();
  ASSERT_EQ(got.size(), 2 + kFrameQueueCapacity);
  EXPECT_EQ(got[kFrameQueueCapacity], frame_message(payload_of(1), 0, 30));
  EXPECT_EQ(got.back(), frame_message(payload_of(1), 0, 99));
}

// A window that does not keep up: its page holds the first message inside
// the send until released, so the forwarder's queue fills and refuses. The
// sink handed to the engine notes the first refusal.
struct SlowWindow {
  struct Refusals {
    std::mutex mutex;
    std::condition_variable came;
    bool refused = false;
  };
  std::shared_ptr<RecordingPageSink> page = std::make_shared<RecordingPageSink>();
  std::shared_ptr<Refusals> refusals = std::make_shared<Refusals>();
  SharedFrameSink sink;

  SlowWindow() {
    page->hold();
    SharedFrameSink forwarder = start_frame_forwarder(page_channel_to(page)).first;
    sink = std::make_shared<const FrameSink>(
        [forwarder, refusals = refusals](call::ByteView payload, std::uint8_t kind,
                                         std::int64_t number) {
          const bool queued = (*forwarder)(payload, kind, number);
          if (!queued) {
            std::lock_guard lock(refusals->mutex);
            refusals->refused = true;
            refusals->came.notify_all();
          }
          return queued;
        });
  }
  ~SlowWindow() { page->release(); }
  bool wait_refused() {
    std::unique_lock lock(refusals->mutex);
    return refusals->came.wait_for(lock, call::test::kEventLimit,
                                   [&] { return refusals->refused; });
  }
};

// The camera sender keeps its picture size, so its encoder, which makes key
// frames only on request, is never made anew (with a key frame) as the
// rate ramps up.
void keep_picture_size(call::CallEngine& engine, call::LegMedia& leg) {
  ASSERT_TRUE(call::add_call_tracks(leg).has_value());
  std::lock_guard lock(engine.camera_track.mutex);
  ASSERT_TRUE(engine.camera_track.value.has_value());
  for (const auto& [serial, sender] : engine.camera_track.value->senders) {
    call::rtc::RtpParameters parameters = sender->get_parameters();
    parameters.degradation_preference = call::rtc::DegradationPreference::Disabled;
    ASSERT_TRUE(sender->set_parameters(parameters).has_value());
  }
}

// PLI and FIR requests a sender's camera stream received.
double key_frame_requests(const call::LegMedia& leg) {
  auto report = json::parse(call::fetch_leg_stats(leg, std::chrono::seconds(5)).value_or("[]"));
  double n = 0;
  if (!report || !report->if_array()) return n;
  for (const json::Value& s : *report->if_array()) {
    const json::Value* type = s.find("type");
    const json::Value* kind = s.find("kind");
    if (!type || !kind || *type != json::Value("outbound-rtp") || *kind != json::Value("video"))
      continue;
    for (const char* key : {"pliCount", "firCount"})
      if (const json::Value* v = s.find(key)) n += v->as_f64().value_or(0);
  }
  return n;
}

// Frames lost to a full queue would leave the window showing broken video
// until a key frame happened to come: the refusal reaches the engine, which
// sends the window nothing more until a key frame and asks for one.
TEST(SlowWindow, AfterItsQueueOverflowedAWindowGetsVideoFromAKeyFrameOn) {
  ScopedTimings scoped{call::test::engine_test_timings()};
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "the call's own video" : "the peer's video");
    SlowWindow window;  // outlives the legs that feed it
    auto a = call::test::make_engine(call::test::engine_config(call::VideoSource::Pattern, true));
    auto b = call::test::make_engine(call::test::engine_config(call::VideoSource::Pattern, false));
    ASSERT_TRUE(a && b);
    call::test::give_key(*a, 1);
    call::test::give_key(*b, 2);
    call::test::TestLeg at_a = call::test::make_leg(a);
    keep_picture_size(*a, *at_a.leg);
    call::test::TestLeg at_b =
        own ? call::test::make_leg(b)
            : call::test::make_leg(b, false, encoded_video_sink(window.sink));
    if (own) {
      LegMediaCell cell;
      cell.value = at_a.leg;
      hand_frame_sink_to_leg(window.sink, "b", cell);
    }
    call::test::join(*at_a.leg, *at_b.leg);
    ASSERT_TRUE(window.wait_refused());
    window.page->release();

    // The one held in the send and the queue's 30, then what came after
    // the overflow: that starts at a key frame.
    const std::size_t first_after = 1 + kFrameQueueCapacity;
    ASSERT_TRUE(window.page->wait_for(first_after + 1));
    const std::vector<Bytes> got = window.page->messages();
    EXPECT_EQ(got[first_after].at(0), 1) << "a key frame";
    if (!own) EXPECT_GE(key_frame_requests(*at_a.leg), 1) << "the receiver asked the sender";
  }
}

// A page channel whose every send throws.
class ThrowingPageSink final : public webview::Channel::Sink {
 public:
  explicit ThrowingPageSink(bool standard) : standard_(standard) {}
  void send_json(std::string) override {}
  void send_bytes(std::vector<std::uint8_t>) override {
    {
      std::lock_guard lock(mutex_);
      ++tries_;
      changed_.notify_all();
    }
    if (standard_) throw std::runtime_error("the page went away");
    throw 7;
  }
  bool wait_tries(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return tries_ >= n; });
  }

 private:
  const bool standard_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int tries_ = 0;
};

TEST(FrameForwarder, AFailedSendIsLoggedWithWhatWasThrownAndTheStreamGoesOn) {
  struct Case {
    bool standard;
    const char* error;
  };
  for (const Case& c :
       {Case{true, "the page went away"}, Case{false, "not a standard exception"}}) {
    SCOPED_TRACE(c.error);
    log::TestSink logs;
    auto page = std::make_shared<ThrowingPageSink>(c.standard);
    auto [sink, forwarder] =
        start_frame_forwarder(std::make_shared<const webview::Channel>(page, 1));
    for (std::int64_t n = 1; n <= 3; ++n) (*sink)(payload_of(1), n == 1 ? 1 : 0, n);
    ASSERT_TRUE(page->wait_tries(3));
    // The worker logs under the forwarder's lock: once it is free, the
    // third failure is logged.
    (void)frame_channel_of(*forwarder);
    std::vector<log::Level> levels;
    for (const auto& e : logs.events_for("tavrin_lib::calls::engine")) {
      if (e.message != "call media: a window could not take a frame") continue;
      levels.push_back(e.level);
      EXPECT_EQ(*e.field("error"), c.error);
    }
    // A page that went away fails every frame: one warning, then debug lines.
    EXPECT_EQ(levels,
              (std::vector<log::Level>{log::Level::Warn, log::Level::Debug, log::Level::Debug}));
  }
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
