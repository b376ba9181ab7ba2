// The camera feed's test pattern: its pictures, their poster copies, and the
// feed thread that delivers them until told to stop.
#include "call/camera_feed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/async/timing.hpp"
#include "call/call_thread.hpp"
#include "tests/call/feed_support.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using test::RecordingVideoSource;

TEST(PatternFrame, PackedForThePosterSlots) {
  // Two rows of four luma bytes in rows five bytes apart.
  const std::uint8_t luma[] = {1, 2, 3, 4, 99, 5, 6, 7, 8, 99};
  const I420Frame frame = pack_pattern_frame(luma, 4, 2, 5, 0x10);
  EXPECT_EQ(frame.width, 4u);
  EXPECT_EQ(frame.height, 2u);
  EXPECT_EQ(frame.data,
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0x10, 0xEF, 0xEF}));
  // Odd sizes round the chroma planes down.
  const std::uint8_t small[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(pack_pattern_frame(small, 3, 3, 3, 0).data.size(), 9u + 2u);
}

TEST(PatternFrame, Drawing) {
  struct Case {
    const char* name;
    int width;
    int height;
    std::uint32_t elapsed_ms;
    std::uint8_t u;
  };
  const std::vector<Case> cases{
      {"start, full size", 640, 360, 0, 0}, {"after a second", 640, 360, 1000, 125},
      {"half size", 320, 180, 700, 87},     {"chroma steps past 255", 8, 4, 8 * 255, 0},
      {"and on", 8, 4, 8 * 300, 45},
  };
  for (const Case& c : cases) {
    auto buffer = rtc::I420Buffer::create(c.width, c.height);
    const std::uint8_t u = draw_camera_pattern(*buffer, c.elapsed_ms);
    EXPECT_EQ(u, c.u) << c.name;
    const std::uint32_t d = c.elapsed_ms;
    const std::uint32_t s = static_cast<std::uint32_t>(640 / c.width);
    for (int r = 0; r < c.height; r += 7) {
      for (int col = 0; col < c.width; col += 5) {
        const auto expected = static_cast<std::uint8_t>((d / 7 + r * s) ^ (d / 4 + col * s));
        ASSERT_EQ(buffer->y()[r * buffer->stride_y() + col], expected)
            << c.name << " at " << r << "," << col;
      }
    }
    EXPECT_EQ(buffer->u()[0], u) << c.name;
    EXPECT_EQ(buffer->v()[buffer->stride_v() * buffer->chroma_height() - 1], 255 - u) << c.name;
  }
  // At the start and full size every luma byte is row XOR column.
  auto buffer = rtc::I420Buffer::create(640, 360);
  draw_camera_pattern(*buffer, 0);
  EXPECT_EQ(buffer->y()[3 * 640 + 5], 3 ^ 5);
  EXPECT_EQ(buffer->y()[300 * 640 + 600], static_cast<std::uint8_t>(300 ^ 600));
}

struct PatternFeed {
  std::shared_ptr<RecordingVideoSource> source;
  std::shared_ptr<CameraShared> camera = std::make_shared<CameraShared>();
  std::optional<CaptureHandle> handle;

  explicit PatternFeed(std::optional<rtc::VideoTrackSource::Adaptation> adaptation,
                       VideoSource kind = VideoSource::Pattern)
      : source(std::make_shared<RecordingVideoSource>(adaptation)) {
    auto started = start_capture(
        [source = source, camera = camera, kind](std::shared_ptr<std::atomic<bool>> stop) {
          run_camera_feed(source, std::move(stop), camera, std::chrono::steady_clock::now(),
                          std::nullopt, kind);
        });
    EXPECT_TRUE(started.has_value());
    if (started) handle = std::move(*started);
  }
  ~PatternFeed() {
    if (handle) handle->stop_and_join();
  }
};

TEST(CameraFeed, PatternFramesAtTheAdaptedSizeWithPosters) {
  PatternFeed feed(rtc::VideoTrackSource::Adaptation{320, 180});
  feed.camera->posters.arm(std::chrono::milliseconds(0));
  ASSERT_TRUE(feed.source->wait_frames(3));
  feed.handle->stop_and_join();
  const auto frames = feed.source->frames();
  for (const auto& f : frames) {
    EXPECT_EQ(f.buffer->width(), 320);
    EXPECT_EQ(f.buffer->height(), 180);
    EXPECT_EQ(f.rotation, 0);
    EXPECT_EQ(f.timestamp_us % 1000, 0);
  }
  for (const auto& asked : feed.source->asked()) {
    EXPECT_EQ(asked.width, 640);
    EXPECT_EQ(asked.height, 360);
  }
  EXPECT_LT(frames[0].timestamp_us, frames[1].timestamp_us);
  // A frame delivered after arming was kept as a tightly packed poster.
  auto poster = feed.camera->posters.take();
  ASSERT_TRUE(poster.has_value());
  EXPECT_EQ(poster->width, 320u);
  EXPECT_EQ(poster->height, 180u);
  ASSERT_EQ(poster->data.size(), 320u * 180u + 2u * 160u * 90u);
  const auto same = [&](const rtc::VideoFrame& f) {
    const auto& b = *f.buffer;
    return std::equal(b.y(), b.y() + 320 * 180, poster->data.begin()) &&
           poster->data[320 * 180] == b.u()[0] &&
           poster->data.back() == static_cast<std::uint8_t>(b.u()[0] ^ 0xFF);
  };
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), same));
  // The pattern leaves the camera state alone.
  EXPECT_EQ(feed.camera->state.value.state, CameraState::Idle);
}

TEST(CameraFeed, TinyAdaptationsAreRaisedToTwoPixels) {
  PatternFeed feed(rtc::VideoTrackSource::Adaptation{1, 0});
  ASSERT_TRUE(feed.source->wait_frames(1));
  feed.handle->stop_and_join();
  const auto frame = feed.source->frames().front();
  EXPECT_EQ(frame.buffer->width(), 2);
  EXPECT_EQ(frame.buffer->height(), 2);
}

TEST(CameraFeed, DeclinedFramesAreNotDrawnAndTheStopStillEndsTheFeed) {
  PatternFeed feed(std::nullopt);
  ASSERT_TRUE(feed.source->wait_asks(3));
  const auto stop = feed.handle->stop;
  feed.handle->stop_and_join();
  EXPECT_TRUE(feed.source->frames().empty());
  EXPECT_EQ(stop.use_count(), 2);  // this test and the handle: the thread let go
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
