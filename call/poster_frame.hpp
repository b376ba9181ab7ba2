// The poster of a video message: one camera frame chosen once the camera has
// settled, scaled to at most 320 pixels on its longer side, as a JPEG.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrin::call {

// Planar I420: Y (width x height), then U and V (width/2 x height/2 each), no padding.
struct I420Frame {
  std::vector<std::uint8_t> data;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The poster frame slots of a call engine. Callers may pass the time so that
// the choice can be checked without waiting.
class PosterFrameSlots {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSettle = std::chrono::milliseconds(1500);

  void arm(Clock::duration delay, Clock::time_point now = Clock::now());
  // Keeps the frame (moving its buffer out) and answers true, or leaves it alone.
  bool offer(I420Frame& frame, Clock::time_point now = Clock::now());
  // The late frame, else the early one; disarms.
  std::optional<I420Frame> take();

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> first_seen_;
  std::optional<I420Frame> early_;
  std::optional<I420Frame> late_;
};

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // R, G, B per pixel, row by row
};

// The scaled RGB picture of a frame; absent when the frame is too small, too
// short for its size, or scales to an unusable size.
std::optional<RgbImage> poster_rgb(const I420Frame& frame);

// Baseline JFIF JPEG, 4:4:4, quality 70; absent when there is no poster.
std::optional<std::vector<std::uint8_t>> make_poster_frame(const I420Frame& frame);

}  // namespace tavrin::call
