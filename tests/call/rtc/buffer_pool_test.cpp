// Frame buffers kept for the next frame of their size, and the one black
// picture a disabled track sends.
#include "call/rtc/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "call/rtc/tracks.hpp"

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

// A buffer of `size` bytes holding `mark` in each.
std::vector<std::uint8_t> marked(std::size_t size, std::uint8_t mark) {
  return std::vector<std::uint8_t>(size, mark);
}

bool all_are(const std::vector<std::uint8_t>& bytes, std::uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
}

TEST(BufferRecycler, ABufferGivenBackComesBackForItsSizeOnly) {
  struct Case {
    const char* name;
    std::size_t given;  // 0: none given back
    std::size_t asked;
    bool reused;
  } cases[] = {
      {"nothing kept", 0, 64, false},
      {"the same size", 64, 64, true},
      {"a smaller size", 64, 32, false},
      {"a larger size", 64, 128, false},
  };
  for (const Case& c : cases) {
    BufferRecycler recycler(2);
    if (c.given > 0) recycler.give(marked(c.given, 7));
    const std::vector<std::uint8_t> got = recycler.take(c.asked);
    EXPECT_EQ(got.size(), c.asked) << c.name;
    // A reused buffer holds what it held; a new one is zeroed.
    EXPECT_TRUE(all_are(got, c.reused ? 7 : 0)) << c.name;
    // A kept buffer of another size is not kept for later either.
    EXPECT_EQ(recycler.kept(), 0u) << c.name;
  }
}

TEST(BufferRecycler, KeepsNoMoreThanItsBoundAndNoEmptyBuffer) {
  BufferRecycler recycler(2);
  recycler.give({});
  EXPECT_EQ(recycler.kept(), 0u);
  for (std::uint8_t mark = 1; mark <= 4; ++mark) recycler.give(marked(16, mark));
  EXPECT_EQ(recycler.kept(), 2u);
  // The two kept, then a new one.
  EXPECT_FALSE(all_are(recycler.take(16), 0));
  EXPECT_FALSE(all_are(recycler.take(16), 0));
  EXPECT_TRUE(all_are(recycler.take(16), 0));
}

TEST(I420BufferPool, AReleasedBufferServesTheNextFrameOfItsSize) {
  I420BufferPool pool;
  {
    auto first = pool.take(64, 48);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->width(), 64);
    EXPECT_EQ(first->height(), 48);
    std::memset(first->y(), 200, I420Buffer::byte_size(64, 48));
    EXPECT_EQ(pool.kept(), 0u);
  }
  EXPECT_EQ(pool.kept(), 1u);
  auto again = pool.take(64, 48);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->y()[0], 200);
  EXPECT_EQ(again->v()[std::size_t(again->stride_v()) * again->chroma_height() - 1], 200);
  EXPECT_EQ(pool.kept(), 0u);
  again.reset();

  // Another size gets a buffer of its own, and the old size's goes.
  auto other = pool.take(32, 24);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->width(), 32);
  EXPECT_EQ(other->y()[0], 0);
  EXPECT_EQ(pool.kept(), 0u);

  EXPECT_EQ(pool.take(0, 24), nullptr);
  EXPECT_EQ(pool.take(32, 16385), nullptr);
}

TEST(I420BufferPool, KeepsAtMostItsBoundOfFreeBuffers) {
  I420BufferPool pool;
  std::vector<std::shared_ptr<I420Buffer>> held;
  for (std::size_t i = 0; i < I420BufferPool::kKeep + 3; ++i) held.push_back(pool.take(16, 16));
  held.clear();
  EXPECT_EQ(pool.kept(), I420BufferPool::kKeep);
}

TEST(I420BufferPool, BuffersComeBackFromTheThreadThatLetsGoAndMayOutliveThePool) {
  auto pool = std::make_unique<I420BufferPool>();
  std::shared_ptr<I420Buffer> buffer = pool->take(16, 16);
  std::memset(buffer->y(), 9, I420Buffer::byte_size(16, 16));
  std::thread([held = std::move(buffer)]() mutable { held.reset(); }).join();
  EXPECT_EQ(pool->kept(), 1u);
  EXPECT_EQ(pool->take(16, 16)->y()[0], 9);

  std::shared_ptr<I420Buffer> outliving = pool->take(16, 16);
  pool.reset();
  outliving->y()[0] = 1;
  outliving.reset();  // its storage is freed with it
}

// Keeps every frame it is given.
class KeepingSink : public VideoSink {
 public:
  void on_frame(const VideoFrame& frame) override { frames.push_back(frame); }
  std::vector<VideoFrame> frames;
};

VideoFrame picture(int width, int height, std::uint8_t luma) {
  auto buffer = I420Buffer::create(width, height);
  std::memset(buffer->y(), luma, std::size_t(width) * height);
  return VideoFrame{std::move(buffer), 0, 0};
}

TEST(LocalVideoTrack, ADisabledTrackSendsOneBlackPicturePerSize) {
  auto source = std::make_shared<AdaptedVideoSource>(false);
  auto track = std::make_shared<LocalVideoTrack>("video", source);
  KeepingSink sink;
  track->add_sink(&sink, {});
  track->set_enabled(false);
  track->deliver(picture(64, 48, 90));
  track->deliver(picture(64, 48, 91));
  track->deliver(picture(32, 24, 92));
  track->set_enabled(true);
  const VideoFrame shown = picture(32, 24, 93);
  track->deliver(shown);
  track->remove_sink(&sink);

  ASSERT_EQ(sink.frames.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const I420Buffer& b = *sink.frames[i].buffer;
    EXPECT_EQ(b.y()[0], 16) << i;
    EXPECT_EQ(b.y()[std::size_t(b.stride_y()) * b.height() - 1], 16) << i;
    EXPECT_EQ(b.u()[0], 128) << i;
    EXPECT_EQ(b.v()[std::size_t(b.stride_v()) * b.chroma_height() - 1], 128) << i;
  }
  EXPECT_EQ(sink.frames[0].buffer, sink.frames[1].buffer);
  EXPECT_EQ(sink.frames[2].buffer->width(), 32);
  EXPECT_EQ(sink.frames[2].buffer->height(), 24);
  EXPECT_EQ(sink.frames[3].buffer, shown.buffer);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
