// The order received video frames go on to the decoder in.
#include "call/rtc/frame_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

// A frame as it comes whole from its packets: a key frame depends on
// nothing; the timestamp is its capture time, 3000 ticks a frame.
struct In {
  std::int64_t id;
  bool key;
  std::vector<std::int64_t> deps;
  std::uint32_t timestamp;
};
In key(std::int64_t id, std::uint32_t timestamp) {
  return {id, true, {}, timestamp};
}
In delta(std::int64_t id, std::uint32_t timestamp) {
  return {id, false, {id - 1}, timestamp};
}
In delta(std::int64_t id) {
  return delta(id, static_cast<std::uint32_t>(id * 3000));
}
// Capture times just before the 32-bit RTP timestamp wraps.
constexpr std::uint32_t kTwoBeforeWrap = 0xFFFFFFFFu - 5999;
constexpr std::uint32_t kOneBeforeWrap = 0xFFFFFFFFu - 2999;

TEST(FrameOrder, FramesGoOnOnceTheirReferencesHaveAndNeverBackwards) {
  struct Case {
    std::string name;
    std::vector<In> arrivals;
    std::vector<std::int64_t> gone_on;
  } cases[] = {
      {"in order", {key(0, 0), delta(1), delta(2)}, {0, 1, 2}},
      {"a delta waits for the one it needs",
       {key(0, 0), delta(2), delta(1), delta(3)},
       {0, 1, 2, 3}},
      {"a late repair of a delta nothing needed",
       {key(0, 0), delta(2), key(3, 9000), delta(2), delta(4)},
       {0, 3, 4}},
      {"the same frame twice", {key(0, 0), delta(1), delta(1), delta(2)}, {0, 1, 2}},
      // A key frame retransmitted twice: the second copy comes after a newer
      // key frame has gone on, and would start the stream again from its
      // number, leaving every newer delta waiting on a reference gone by.
      {"a second copy of an older key frame",
       {key(0, 0), delta(1), key(2, 6000), delta(3), key(0, 0), delta(4), delta(5)},
       {0, 1, 2, 3, 4, 5}},
      // The sender numbers its frames anew (a new encoder): its key frame
      // has a lower number but is new.
      {"a new numbering", {key(40, 120000), delta(41), key(0, 126000), delta(1)}, {40, 41, 0, 1}},
      // A key frame repaired late: lower in number and captured before the
      // frames gone on, it is no fresh start.
      {"a late first copy of an older key frame",
       {key(20, 60000), delta(21), delta(22), key(10, 30000), delta(23), delta(24)},
       {20, 21, 22, 23, 24}},
      // Captured at the same instant as the last frame gone on: the same
      // picture, not a new one.
      {"a lower key frame of the last frame's capture time",
       {key(20, 60000), delta(21), key(10, 63000), delta(22)},
       {20, 21, 22}},
      // The sender numbers anew from 50, then a copy of a key frame of the
      // old numbering comes late: numbered above the new numbering's place
      // but captured 1.5 s before, it is no fresh start.
      {"a late key frame of the old numbering above the new one's place",
       {key(100, 300000), delta(101), delta(102), delta(103), key(50, 312000), delta(51, 315000),
        key(60, 177000), delta(52, 318000), delta(53, 321000)},
       {100, 101, 102, 103, 50, 51, 52, 53}},
      {"a late key frame above the new numbering's place, captured before the wrap",
       {key(100, kTwoBeforeWrap), delta(101, kOneBeforeWrap), key(50, 3000), delta(51, 6000),
        key(60, kTwoBeforeWrap - 135000), delta(52, 9000)},
       {100, 101, 50, 51, 52}},
      // Key frames of one capture instant (one for each layer) each go on.
      {"a higher key frame of the last frame's capture time",
       {key(20, 60000), key(21, 60000), delta(22)},
       {20, 21, 22}},
      {"a new numbering from a number gone on",
       {key(100, 300000), delta(101), delta(102), delta(103), key(101, 312000), delta(102, 315000)},
       {100, 101, 102, 103, 101, 102}},
      {"a new numbering from a number waiting",
       {key(100, 300000), delta(101), delta(103), key(103, 312000), delta(104, 315000)},
       {100, 101, 103, 104}},
      {"a new numbering captured past the timestamp's wrap",
       {key(40, kTwoBeforeWrap), delta(41, kOneBeforeWrap), key(0, 3000), delta(1, 6000)},
       {40, 41, 0, 1}},
      {"a late key frame captured before the timestamp's wrap",
       {key(20, 3000), delta(21, 6000), key(10, kTwoBeforeWrap), delta(22, 9000)},
       {20, 21, 22}},
  };
  for (const Case& c : cases) {
    FrameOrder order;
    std::vector<std::int64_t> gone_on;
    for (const In& in : c.arrivals) {
      AssembledFrame frame;
      frame.id = in.id;
      frame.key = in.key;
      frame.deps = in.deps;
      frame.timestamp = in.timestamp;
      FrameOrder::Result result = order.add(std::move(frame));
      EXPECT_FALSE(result.want_key) << c.name;
      for (const AssembledFrame& f : result.ready) gone_on.push_back(*f.id);
    }
    EXPECT_EQ(gone_on, c.gone_on) << c.name;
  }
}

TEST(FrameOrder, WaitingOnAFrameThatDoesNotComeAsksForAKeyFrame) {
  FrameOrder order;
  AssembledFrame first;
  first.id = 0;
  first.key = true;
  EXPECT_EQ(order.add(std::move(first)).ready.size(), 1u);
  // Frame 1 is lost: 2 and on wait for it, until too many wait.
  bool asked = false;
  int added = 0;
  for (std::int64_t id = 2; id < 200 && !asked; ++id, ++added) {
    AssembledFrame f;
    f.id = id;
    f.deps = {id - 1};
    FrameOrder::Result result = order.add(std::move(f));
    EXPECT_TRUE(result.ready.empty());
    asked = result.want_key;
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(added, 61);
  // What waited is given up: a key frame goes on alone, then what follows it.
  AssembledFrame fresh;
  fresh.id = 300;
  fresh.key = true;
  fresh.timestamp = 900000;
  EXPECT_EQ(order.add(std::move(fresh)).ready.size(), 1u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
