#include "call/frame_transform.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/log/log.hpp"
#include "tests/call/test_util.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using test::bytes_of;

struct FakeFrame : TransformableFrame {
  Bytes data;
  bool video = true;
  bool key = false;
  std::optional<std::int64_t> id;
  std::vector<std::int64_t> deps;

  ByteView payload() const override { return data; }
  void set_payload(Bytes d) override { data = std::move(d); }
  bool is_video() const override { return video; }
  bool is_key_frame() const override { return key; }
  std::optional<std::int64_t> frame_id() const override { return id; }
  std::vector<std::int64_t> dependencies() const override { return deps; }
};

std::shared_ptr<SharedSframe> sframe_with_index(std::uint32_t own_index) {
  SframeContext c(SframeSuite::Aes128GcmSha256, bytes_of("call"));
  EXPECT_TRUE(c.set_key(1, bytes_of("call key"), own_index).has_value());
  return std::make_shared<SharedSframe>(std::move(c));
}

class Transformers : public ::testing::Test {
 protected:
  SenderTransformState sender(SenderKind kind) {
    return SenderTransformState{tx_sframe, tx_counters, leg_tap, recorder, kind, [] { return 77; }};
  }
  ReceiverTransformState& receiver(EncodedVideoSink sink = {}) {
    rx.sframe = rx_sframe;
    rx.counters = rx_counters;
    rx.sink = std::move(sink);
    rx.clock = [] { return 99; };
    return rx;
  }
  // A frame as the remote sender puts it on the wire.
  FakeFrame sealed(std::string text, bool video = true, bool key = false,
                   std::optional<std::int64_t> id = {}, std::vector<std::int64_t> deps = {}) {
    FakeFrame f;
    f.data = bytes_of(text);
    f.video = video;
    f.key = key;
    f.id = id;
    f.deps = std::move(deps);
    auto s = sender(video ? SenderKind::Camera : SenderKind::Audio);
    EXPECT_EQ(protect_outgoing_frame(s, f), FrameFate::Forward);
    return f;
  }

  std::shared_ptr<SharedSframe> tx_sframe = sframe_with_index(1);
  std::shared_ptr<SharedSframe> rx_sframe = sframe_with_index(2);
  std::shared_ptr<FrameCounters> tx_counters = std::make_shared<FrameCounters>();
  std::shared_ptr<FrameCounters> rx_counters = std::make_shared<FrameCounters>();
  std::shared_ptr<TapSlot<LocalVideoTap>> leg_tap = std::make_shared<TapSlot<LocalVideoTap>>();
  std::shared_ptr<TapSlot<RecorderTap>> recorder = std::make_shared<TapSlot<RecorderTap>>();
  ReceiverTransformState rx;
};

TEST_F(Transformers, EmptyFramesPassUntouchedAndUncounted) {
  FakeFrame f;
  auto s = sender(SenderKind::Camera);
  EXPECT_EQ(protect_outgoing_frame(s, f), FrameFate::Forward);
  EXPECT_EQ(unprotect_incoming_frame(receiver(), f), FrameFate::Forward);
  EXPECT_TRUE(f.data.empty());
  for (std::size_t i = 0; i < FrameCounters::kCount; ++i) {
    EXPECT_EQ(tx_counters->get(FrameCounters::Index(i)), 0u);
    EXPECT_EQ(rx_counters->get(FrameCounters::Index(i)), 0u);
  }
}

TEST_F(Transformers, TapsSeePlaintextByKind) {
  std::vector<std::string> seen;
  leg_tap->set(std::make_shared<LocalVideoTap>([&](ByteView b, bool key, std::int64_t t) {
    seen.push_back("leg " + std::string(b.begin(), b.end()) + (key ? " key " : " delta ") +
                   std::to_string(t));
    return true;
  }));
  recorder->set(
      std::make_shared<RecorderTap>([&](std::uint8_t media, ByteView b, bool key, std::int64_t t) {
        seen.push_back("rec" + std::to_string(media) + " " + std::string(b.begin(), b.end()) +
                       (key ? " key " : " delta ") + std::to_string(t));
      }));
  struct Case {
    SenderKind kind;
    bool video, key;
    std::vector<std::string> expected;
    FrameCounters::Index counter;
  };
  const Case cases[] = {
      {SenderKind::Audio, false, false, {"rec0 f key 77"}, FrameCounters::AudioSealed},
      {SenderKind::Camera,
       true,
       true,
       {"leg f key 77", "rec1 f key 77"},
       FrameCounters::VideoSealed},
      {SenderKind::Camera, false, true, {}, FrameCounters::VideoSealed},  // not video: no tap
      {SenderKind::Screen, true, false, {"leg f delta 77"}, FrameCounters::ScreenSealed},
  };
  std::uint64_t total = 0;
  for (const Case& c : cases) {
    seen.clear();
    FakeFrame f;
    f.data = bytes_of("f");
    f.video = c.video;
    f.key = c.key;
    auto s = sender(c.kind);
    std::uint64_t before = tx_counters->get(c.counter);
    ASSERT_EQ(protect_outgoing_frame(s, f), FrameFate::Forward);
    EXPECT_NE(f.data, bytes_of("f"));  // the wire carries the sealed frame
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(tx_counters->get(c.counter), before + 1);
    EXPECT_EQ(tx_counters->get(FrameCounters::FramesEncrypted), ++total);
  }
}

TEST_F(Transformers, SenderWithoutKeyDropsSilently) {
  auto keyless = std::make_shared<SharedSframe>(SframeContext(SframeSuite::Aes128GcmSha256, {}));
  SenderTransformState s{keyless, tx_counters, leg_tap, recorder, SenderKind::Audio, steady_millis};
  FakeFrame f;
  f.data = bytes_of("x");
  EXPECT_EQ(protect_outgoing_frame(s, f), FrameFate::Drop);
  EXPECT_EQ(tx_counters->get(FrameCounters::FramesEncrypted), 0u);
}

TEST_F(Transformers, ReceiverOpensCountsAndRefuses) {
  auto& r = receiver();
  FakeFrame audio = sealed("voice", false);
  EXPECT_EQ(unprotect_incoming_frame(r, audio), FrameFate::Forward);
  EXPECT_EQ(audio.data, bytes_of("voice"));
  // No sink: every opened video frame goes to the decoder, delta or not.
  FakeFrame video = sealed("delta", true, false, 5, {4});
  EXPECT_EQ(unprotect_incoming_frame(r, video), FrameFate::Forward);
  EXPECT_EQ(video.data, bytes_of("delta"));
  r.kind = ReceiverKind::Screen;
  FakeFrame screen = sealed("screen", true, true, 1);
  EXPECT_EQ(unprotect_incoming_frame(r, screen), FrameFate::Forward);

  FakeFrame bad = sealed("x", true, true, 1);
  bad.data.back() ^= 1;
  EXPECT_EQ(unprotect_incoming_frame(r, bad), FrameFate::Drop);

  EXPECT_EQ(rx_counters->get(FrameCounters::FramesDecrypted), 3u);
  EXPECT_EQ(rx_counters->get(FrameCounters::AudioOpened), 1u);
  EXPECT_EQ(rx_counters->get(FrameCounters::VideoOpened), 1u);
  EXPECT_EQ(rx_counters->get(FrameCounters::ScreenOpened), 1u);
  EXPECT_EQ(rx_counters->get(FrameCounters::FramesRefused), 1u);
  EXPECT_TRUE(r.order.held.empty());  // the ordering never ran without a sink
}

// One received frame: its id (absent: none), dependencies and key flag; what the
// sink gets as a result and whether the decoder gets the frame.
struct Step {
  std::optional<std::int64_t> id;
  std::vector<std::int64_t> deps;
  bool key;
  std::vector<std::string> to_sink;
  bool to_decoder;
};
struct OrderCase {
  const char* name;
  std::vector<Step> steps;
};

const OrderCase kOrderCases[] = {
    {"delta frames before the first key frame reach neither sink nor decoder",
     {{2, {1}, false, {}, false}, {3, {2}, false, {}, false}, {4, {}, true, {"4"}, true}}},
    {"out of order frames are held and released together",
     {{1, {}, true, {"1"}, true}, {3, {2}, false, {}, true}, {2, {1}, false, {"2", "3"}, true}}},
    {"held chains release in id order",
     {{10, {}, true, {"10"}, true},
      {13, {12}, false, {}, true},
      {12, {11}, false, {}, true},
      {11, {10}, false, {"11", "12", "13"}, true}}},
    {"duplicates of delivered or held ids are not delivered again",
     {{1, {}, true, {"1"}, true},
      {2, {1}, false, {"2"}, true},
      {2, {1}, false, {}, true},
      {4, {3}, false, {}, true},
      {4, {3}, false, {}, true}}},
    {"a key frame prunes older held and delivered ids",
     {{1, {}, true, {"1"}, true},
      {3, {2}, false, {}, true},
      {5, {}, true, {"5"}, true},
      {2, {1}, false, {}, true},  // below the last key frame
      {6, {5}, false, {"6"}, true}}},
    {"a frame without id is delivered at once, even while waiting",
     {{{}, {}, false, {"-"}, false}, {{}, {}, true, {"-"}, true}, {7, {}, false, {"7"}, true}}},
    {"a later key frame releases held frames that depend on it",
     {{1, {}, true, {"1"}, true}, {4, {3}, false, {}, true}, {3, {}, true, {"3", "4"}, true}}},
};

class FrameOrdering : public Transformers, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(FrameOrdering, DeliversInDependencyOrder) {
  std::vector<std::string> got;
  auto& r = receiver([&](ByteView b, bool, std::int64_t t) {
    EXPECT_EQ(t, 99);
    got.emplace_back(b.begin(), b.end());
    return true;
  });
  int n = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE(++n);
    got.clear();
    FakeFrame f = sealed(s.id ? std::to_string(*s.id) : "-", true, s.key, s.id, s.deps);
    FrameFate fate = unprotect_incoming_frame(r, f);
    EXPECT_EQ(got, s.to_sink);
    EXPECT_EQ(fate == FrameFate::Forward, s.to_decoder);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FrameOrdering, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(Transformers, TooManyHeldFramesIsOneLoss) {
  log::TestSink logs(log::Level::Info);
  std::vector<std::string> got;
  auto& r = receiver([&](ByteView b, bool, std::int64_t) {
    got.emplace_back(b.begin(), b.end());
    return true;
  });
  FakeFrame key = sealed("1", true, true, 1);
  unprotect_incoming_frame(r, key);
  for (std::int64_t id = 3; id <= 33; ++id) {  // all wait for the missing frame 2
    FakeFrame f = sealed(std::to_string(id), true, false, id, {2});
    unprotect_incoming_frame(r, f);
  }
  EXPECT_EQ(rx_counters->get(FrameCounters::VideoLosses), 1u);
  EXPECT_TRUE(r.order.held.empty());
  EXPECT_EQ(logs.events_for("tavrin_call").size(), 1u);

  FakeFrame late = sealed("2", true, false, 2, {1});
  EXPECT_EQ(unprotect_incoming_frame(r, late), FrameFate::Drop);
  FakeFrame next = sealed("40", true, true, 40);
  EXPECT_EQ(unprotect_incoming_frame(r, next), FrameFate::Forward);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "40"}));
}

TEST_F(Transformers, SinkRefusalWaitsForTheNextKeyFrame) {
  log::TestSink logs(log::Level::Info);
  std::vector<std::string> got;
  auto& r = receiver([&](ByteView b, bool, std::int64_t) {
    std::string s(b.begin(), b.end());
    got.push_back(s);
    return s != "2";
  });
  auto feed = [&](std::int64_t id, std::vector<std::int64_t> deps, bool key) {
    FakeFrame f = sealed(std::to_string(id), true, key, id, std::move(deps));
    return unprotect_incoming_frame(r, f);
  };
  EXPECT_EQ(feed(1, {}, true), FrameFate::Forward);
  EXPECT_EQ(feed(3, {2}, false), FrameFate::Forward);
  // Releases 2 and 3; the sink refuses 2, so 3 is dropped and 2 misses the decoder.
  EXPECT_EQ(feed(2, {1}, false), FrameFate::Drop);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(feed(4, {3}, false), FrameFate::Drop);
  EXPECT_EQ(feed(5, {}, true), FrameFate::Forward);
  EXPECT_EQ(feed(6, {5}, false), FrameFate::Forward);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "5", "6"}));
  EXPECT_EQ(rx_counters->get(FrameCounters::VideoNotTaken), 1u);
  EXPECT_EQ(r.order.refused, 1u);
  EXPECT_EQ(logs.events_for("tavrin_call").size(), 1u);
}

// A tap that refused a frame gets no delta frame until a key frame, and the
// sender is asked for one at once, then again while none comes, at most
// once per spacing.
TEST_F(Transformers, ARefusingTapWaitsForAKeyFrameItsSenderIsAskedFor) {
  struct Step {
    std::int64_t at_ms;
    bool key;
    bool taken;  // what the tap answers if it is handed the frame
    bool seen;
    int requests;  // asked for so far
  };
  const Step steps[] = {
      {0, true, true, true, 0},
      {10, false, false, true, 1},  // refused: asked at once
      {20, false, true, false, 1},  // waits for a key frame
      {10 + kTapKeyFrameRequestSpacingMs - 1, false, true, false, 1},
      {10 + kTapKeyFrameRequestSpacingMs, false, true, false, 2},  // none came: asked again
      {300, true, false, true, 2},  // the key frame refused too: it waited less than the spacing
      {300 + kTapKeyFrameRequestSpacingMs, false, true, false, 3},
      {600, true, true, true, 3},
      {610, false, true, true, 3},
  };
  std::int64_t now = 0;
  int requests = 0;
  bool answer = true;
  int seen = 0;
  leg_tap->set(std::make_shared<LocalVideoTap>([&](ByteView, bool, std::int64_t) {
    ++seen;
    return answer;
  }));
  for (SenderKind kind : {SenderKind::Camera, SenderKind::Screen}) {
    SCOPED_TRACE(static_cast<int>(kind));
    requests = 0;
    SenderTransformState s = sender(kind);
    s.clock = [&] { return now; };
    s.request_key_frame = [&] { ++requests; };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.at_ms);
      now = step.at_ms;
      answer = step.taken;
      seen = 0;
      FakeFrame f;
      f.data = bytes_of("v");
      f.key = step.key;
      // The peer gets every frame whatever the tap does.
      EXPECT_EQ(protect_outgoing_frame(s, f), FrameFate::Forward);
      EXPECT_EQ(seen, step.seen ? 1 : 0);
      EXPECT_EQ(requests, step.requests);
    }
  }
}

TEST(ReleaseReadyFrames, RestartsFromTheLowestIdAfterEachMove) {
  std::set<std::int64_t> delivered{1};
  std::map<std::int64_t, EncodedVideoFrame> held;
  for (auto [id, deps] :
       {std::pair<std::int64_t, std::vector<std::int64_t>>{2, {4}}, {3, {1}}, {4, {3}}, {9, {8}}}) {
    held[id] = EncodedVideoFrame{id, deps, {}, false};
  }
  std::vector<EncodedVideoFrame> out;
  release_ready_frames(delivered, held, out);
  std::vector<std::int64_t> ids;
  for (const auto& f : out) ids.push_back(*f.frame_id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 4, 2}));
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(delivered, (std::set<std::int64_t>{1, 2, 3, 4}));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
