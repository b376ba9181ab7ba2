#include "call/poster_frame.hpp"

#include <turbojpeg.h>

#include <algorithm>

namespace tavrin::call {

void PosterFrameSlots::arm(Clock::duration delay, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  deadline_ = now + delay;
  first_seen_.reset();
  early_.reset();
  late_.reset();
}

bool PosterFrameSlots::offer(I420Frame& frame, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!deadline_) return false;
  if (!first_seen_) first_seen_ = now;
  if (late_ || now < *deadline_) return false;
  // Wait for the camera to settle; meanwhile keep the first frame past the deadline.
  if (now < *first_seen_ + kSettle) {
    if (early_) return false;
    early_ = std::move(frame);
    return true;
  }
  late_ = std::move(frame);
  return true;
}

std::optional<I420Frame> PosterFrameSlots::take() {
  std::lock_guard lock(mutex_);
  std::optional<I420Frame> chosen = late_ ? std::move(late_) : std::move(early_);
  deadline_.reset();
  first_seen_.reset();
  early_.reset();
  late_.reset();
  return chosen;
}

std::optional<RgbImage> poster_rgb(const I420Frame& frame) {
  const std::uint64_t w = frame.width, h = frame.height;
  if (w < 2 || h < 2) return std::nullopt;
  std::uint64_t luma = 0, chroma = 0, need = 0;
  if (__builtin_mul_overflow(w, h, &luma) || __builtin_mul_overflow(w / 2, h / 2, &chroma) ||
      __builtin_mul_overflow(chroma, 2, &need) || __builtin_add_overflow(need, luma, &need) ||
      frame.data.size() < need) {
    return std::nullopt;
  }
  const std::uint64_t step = std::max<std::uint64_t>(1, (std::max(w, h) + 319) / 320);
  const std::uint64_t ow = w / step, oh = h / step;
  if (ow == 0 || oh == 0 || ow > 65535 || oh > 65535) return std::nullopt;

  const std::uint8_t* y_plane = frame.data.data();
  const std::uint8_t* u_plane = y_plane + luma;
  const std::uint8_t* v_plane = u_plane + chroma;
  const std::uint64_t cw = w / 2, ch = h / 2;
  auto clamp_byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); };

  RgbImage img{static_cast<std::uint32_t>(ow), static_cast<std::uint32_t>(oh), {}};
  img.rgb.resize(ow * oh * 3);
  std::uint8_t* out = img.rgb.data();
  for (std::uint64_t y = 0; y < oh; ++y) {
    const std::uint64_t sy = y * step;
    const std::uint64_t crow = std::min(sy / 2, ch - 1) * cw;
    for (std::uint64_t x = 0; x < ow; ++x) {
      const std::uint64_t sx = x * step;
      const std::uint64_t ccol = std::min(sx / 2, cw - 1);
      const float yf = 1.164f * (static_cast<float>(y_plane[sy * w + sx]) - 16.0f);
      const float u = static_cast<float>(u_plane[crow + ccol]) - 128.0f;
      const float v = static_cast<float>(v_plane[crow + ccol]) - 128.0f;
      *out++ = clamp_byte(yf + 1.596f * v);
      *out++ = clamp_byte(yf - 0.392f * u - 0.813f * v);
      *out++ = clamp_byte(yf + 2.017f * u);
    }
  }
  return img;
}

std::optional<std::vector<std::uint8_t>> make_poster_frame(const I420Frame& frame) {
  auto img = poster_rgb(frame);
  if (!img) return std::nullopt;
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return std::nullopt;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // tjCompress2 forces baseline tables and writes a plain JFIF header
  // (density 1 x 1, no units, no thumbnail).
  int rc = tjCompress2(tj, img->rgb.data(), static_cast<int>(img->width), 0,
                       static_cast<int>(img->height), TJPF_RGB, &jpeg, &size, TJSAMP_444, 70, 0);
  std::optional<std::vector<std::uint8_t>> result;
  if (rc == 0 && jpeg != nullptr) result.emplace(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return result;
}

}  // namespace tavrin::call
