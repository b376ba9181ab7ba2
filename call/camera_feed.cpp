#include "call/camera_feed.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/camera_loop.hpp"

namespace tavrin::call {
namespace {

constexpr std::string_view kCameraTarget = "tavrin_call";

void run_pattern_feed(rtc::VideoTrackSource& source, const std::atomic<bool>& stop,
                      CameraShared& camera) {
  const std::int64_t start_ms = rtc::time_millis();
  while (!stop.load()) {
    const std::int64_t now_ms = rtc::time_millis();
    const std::int64_t time_us = now_ms * 1000;
    if (auto adapted = source.adapt_frame(kPatternWidth, kPatternHeight, time_us)) {
      const int width = std::max(adapted->width, 2);
      const int height = std::max(adapted->height, 2);
      if (auto buffer = rtc::I420Buffer::create(width, height)) {
        const auto elapsed = static_cast<std::uint32_t>(now_ms - start_ms);
        const std::uint8_t u = draw_camera_pattern(*buffer, elapsed);
        I420Frame poster = pack_pattern_frame(buffer->y(), static_cast<std::uint64_t>(width),
                                              static_cast<std::uint64_t>(height),
                                              static_cast<std::uint64_t>(buffer->stride_y()), u);
        camera.posters.offer(poster);
        source.on_frame(rtc::VideoFrame{std::move(buffer), time_us, 0});
      }
    }
    std::this_thread::sleep_for(timings().pattern_frame_interval);
  }
}

}  // namespace

std::uint8_t draw_camera_pattern(rtc::I420Buffer& buffer, std::uint32_t elapsed_ms) {
  const std::uint32_t d = elapsed_ms;
  const std::uint32_t s = static_cast<std::uint32_t>(kPatternWidth / buffer.width());
  for (int r = 0; r < buffer.height(); ++r) {
    std::uint8_t* row = buffer.y() + std::size_t(r) * buffer.stride_y();
    const std::uint32_t a = d / 7 + static_cast<std::uint32_t>(r) * s;
    for (int c = 0; c < buffer.stride_y(); ++c) {
      row[c] = static_cast<std::uint8_t>(a ^ (d / 4 + static_cast<std::uint32_t>(c) * s));
    }
  }
  const std::uint32_t e = d / 8;
  const auto u = static_cast<std::uint8_t>((e + e / 255) % 256);
  const std::size_t chroma = std::size_t(buffer.stride_u()) * buffer.chroma_height();
  std::memset(buffer.u(), u, chroma);
  std::memset(buffer.v(), 255 - u, chroma);
  return u;
}

I420Frame pack_pattern_frame(const std::uint8_t* luma, std::uint64_t width, std::uint64_t height,
                             std::uint64_t luma_stride, std::uint8_t fill) {
  I420Frame frame;
  frame.width = width;
  frame.height = height;
  const std::uint64_t chroma = (width / 2) * (height / 2);
  frame.data.resize(width * height + 2 * chroma);
  for (std::uint64_t r = 0; r < height; ++r) {
    std::memcpy(frame.data.data() + r * width, luma + r * luma_stride, width);
  }
  std::uint8_t* u = frame.data.data() + width * height;
  std::memset(u, fill, chroma);
  std::memset(u + chroma, fill ^ 0xFF, chroma);
  return frame;
}

void run_camera_feed(std::shared_ptr<rtc::VideoTrackSource> source,
                     std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<CameraShared> camera,
                     std::chrono::steady_clock::time_point started_at,
                     std::optional<std::string> camera_pipeline, VideoSource video_source) {
  if (video_source == VideoSource::Camera) {
    run_camera_track_loop(*source, stop, *camera, started_at, camera_pipeline);
  } else {
    run_pattern_feed(*source, *stop, *camera);
  }
}

std::optional<CaptureHandle> start_camera_feed(const CallEngine& engine,
                                               std::shared_ptr<rtc::VideoTrackSource> source) {
  if (engine.config.video_source == VideoSource::Camera) {
    // A new feed starts its camera at once, whatever the last one left.
    std::lock_guard hold(engine.camera->state.mutex);
    engine.camera->state.value = CameraStateCell{};
  }
  auto started = start_capture(
      [source = std::move(source), camera = engine.camera, started_at = engine.started_at,
       pipeline = engine.config.camera_pipeline,
       video_source = engine.config.video_source](std::shared_ptr<std::atomic<bool>> stop) {
        run_camera_feed(source, std::move(stop), camera, started_at, pipeline, video_source);
      });
  if (!started) {
    log::event(log::Level::Warn, kCameraTarget, "camera feed: no thread",
               {{"error", started.error()}});
    return std::nullopt;
  }
  return std::move(*started);
}

}  // namespace tavrin::call
