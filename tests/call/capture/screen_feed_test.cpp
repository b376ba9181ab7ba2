// The screen feed's test pattern and the feed thread around it.
#include "call/capture/screen_feed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "call/call_thread.hpp"
#include "tests/call/feed_support.hpp"

namespace tavrin::call::capture {
namespace {
namespace TAVRIN_UNITY_ID {

using call::test::RecordingVideoSource;

// The columns of a row that are dark, as [first, last] runs.
std::vector<std::pair<int, int>> dark_runs(const rtc::I420Buffer& b, int row) {
  std::vector<std::pair<int, int>> runs;
  for (int c = 0; c < b.width(); ++c) {
    if (b.y()[row * b.stride_y() + c] != 40) continue;
    if (!runs.empty() && runs.back().second == c - 1) {
      runs.back().second = c;
    } else {
      runs.push_back({c, c});
    }
  }
  return runs;
}

TEST(ScreenPattern, BandsAndTheMovingBar) {
  struct Case {
    const char* name;
    std::int64_t elapsed_ms;
    std::vector<std::pair<int, int>> bar;
  };
  const std::vector<Case> cases{
      {"at the start, clipped at the left", 0, {{0, 7}}},
      {"after a second", 1000, {{93, 107}}},
      {"at the right edge, clipped", 12790, {{1272, 1279}}},
      {"after 12.8 seconds back at the start", 12800, {{0, 7}}},
  };
  for (const Case& c : cases) {
    auto buffer = rtc::I420Buffer::create(1280, 720);
    draw_screen_pattern(*buffer, c.elapsed_ms);
    for (int row : {0, 23, 24, 47, 48, 719}) {
      EXPECT_EQ(dark_runs(*buffer, row), c.bar) << c.name << " row " << row;
    }
    const auto away = c.bar.front().first == 0 ? 640 : 20;
    for (auto [row, luma] : {std::pair{0, 235}, {23, 235}, {24, 200}, {47, 200}, {48, 235}}) {
      EXPECT_EQ(buffer->y()[row * 1280 + away], luma) << c.name << " row " << row;
    }
    const std::size_t chroma = std::size_t(buffer->stride_u()) * buffer->chroma_height();
    EXPECT_TRUE(std::all_of(buffer->u(), buffer->u() + chroma, [](auto v) { return v == 128; }));
    EXPECT_TRUE(std::all_of(buffer->v(), buffer->v() + chroma, [](auto v) { return v == 128; }));
  }
}

struct RunningScreenFeed {
  std::shared_ptr<RecordingVideoSource> source;
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
  std::optional<CaptureHandle> handle;

  explicit RunningScreenFeed(std::optional<rtc::VideoTrackSource::Adaptation> adaptation)
      : source(std::make_shared<RecordingVideoSource>(adaptation)) {
    auto started = start_capture([source = source,
                                  ended = ended](std::shared_ptr<std::atomic<bool>> stop) {
      run_screen_capture_feed(ScreenTestPattern{}, std::move(stop), source, [ended] { ++*ended; });
    });
    EXPECT_TRUE(started.has_value());
    if (started) handle = std::move(*started);
  }
  ~RunningScreenFeed() {
    if (handle) handle->stop_and_join();
  }
};

TEST(ScreenFeed, TestPatternFramesUntilStoppedWithoutTheEndFunction) {
  // The source's adaptation does not change what the pattern draws.
  RunningScreenFeed feed(rtc::VideoTrackSource::Adaptation{640, 360});
  ASSERT_TRUE(feed.source->wait_frames(2));
  feed.handle->stop_and_join();
  const auto frames = feed.source->frames();
  for (const auto& f : frames) {
    EXPECT_EQ(f.buffer->width(), 1280);
    EXPECT_EQ(f.buffer->height(), 720);
    EXPECT_EQ(f.rotation, 0);
    EXPECT_EQ(dark_runs(*f.buffer, 0).size(), 1u);
  }
  for (const auto& asked : feed.source->asked()) {
    EXPECT_EQ(asked.width, 1280);
    EXPECT_EQ(asked.height, 720);
  }
  EXPECT_LT(frames[0].timestamp_us, frames[1].timestamp_us);
  EXPECT_EQ(feed.ended->load(), 0);
  EXPECT_EQ(feed.ended.use_count(), 1);  // the end function went with the thread
}

TEST(ScreenFeed, ADecliningSourceGetsNothing) {
  RunningScreenFeed feed(std::nullopt);
  ASSERT_TRUE(feed.source->wait_asks(3));
  feed.handle->stop_and_join();
  EXPECT_TRUE(feed.source->frames().empty());
  EXPECT_EQ(feed.ended->load(), 0);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::capture
