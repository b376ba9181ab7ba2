#include "call/capture/screen_feed.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "base/async/timing.hpp"
#include "call/rtc/buffer_pool.hpp"

namespace tavrin::call::capture {
namespace {

constexpr int kScreenBandRows = 24;
constexpr std::uint8_t kScreenBandLight = 235;
constexpr std::uint8_t kScreenBandDark = 200;
constexpr std::uint8_t kScreenBarLuma = 40;
constexpr int kScreenBarReach = 8;  // columns nearer than this to the bar are dark

void run_screen_pattern(const std::atomic<bool>& stop, rtc::VideoTrackSource& source) {
  const std::int64_t start_ms = rtc::time_millis();
  rtc::I420BufferPool pictures;
  while (!stop.load()) {
    const std::int64_t now_ms = rtc::time_millis();
    const std::int64_t time_us = now_ms * 1000;
    if (source.adapt_frame(kScreenPatternWidth, kScreenPatternHeight, time_us)) {
      if (auto buffer = pictures.take(kScreenPatternWidth, kScreenPatternHeight)) {
        draw_screen_pattern(*buffer, rtc::time_millis() - start_ms);
        source.on_frame(rtc::VideoFrame{std::move(buffer), time_us, 0});
      }
    }
    std::this_thread::sleep_for(timings().screen_pattern_interval);
  }
}

}  // namespace

void draw_screen_pattern(rtc::I420Buffer& buffer, std::int64_t elapsed_ms) {
  const int width = buffer.width();
  const int bar = static_cast<int>((elapsed_ms / 10) % kScreenPatternWidth);
  const int bar_from = std::max(0, bar - kScreenBarReach + 1);
  const int bar_to = std::min(width, bar + kScreenBarReach);  // exclusive
  for (int r = 0; r < buffer.height(); ++r) {
    std::uint8_t* row = buffer.y() + std::size_t(r) * buffer.stride_y();
    const bool light = (r / kScreenBandRows) % 2 == 0;
    std::memset(row, light ? kScreenBandLight : kScreenBandDark, std::size_t(width));
    if (bar_to > bar_from)
      std::memset(row + bar_from, kScreenBarLuma, std::size_t(bar_to - bar_from));
  }
  const std::size_t chroma = std::size_t(buffer.stride_u()) * buffer.chroma_height();
  std::memset(buffer.u(), 128, chroma);
  std::memset(buffer.v(), 128, chroma);
}

void run_screen_capture_feed(ScreenSource screen, std::shared_ptr<std::atomic<bool>> stop,
                             std::shared_ptr<rtc::VideoTrackSource> source,
                             std::function<void()> on_end) {
  if (auto* capture = std::get_if<ScreenCapture>(&screen)) {
    pump_screen_frames(std::move(*capture), std::move(stop), std::move(source), std::move(on_end));
    return;
  }
  // A stop drops the end function uncalled.
  run_screen_pattern(*stop, *source);
}

}  // namespace tavrin::call::capture
