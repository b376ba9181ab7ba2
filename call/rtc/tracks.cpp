#include "call/rtc/tracks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrin::call::rtc {

// ---------------------------------------------------------------------------
// Audio

void LocalAudioSource::deliver(const std::int16_t* samples, int frames, std::int64_t capture_ms) {
  std::vector<std::shared_ptr<LocalAudioTrack>> tracks;
  {
    std::lock_guard lock(mutex_);
    for (auto it = tracks_.begin(); it != tracks_.end();) {
      if (auto t = it->lock()) {
        tracks.push_back(std::move(t));
        ++it;
      } else {
        it = tracks_.erase(it);
      }
    }
  }
  for (auto& t : tracks) t->deliver(samples, frames, capture_ms);
}

void LocalAudioSource::add_track(const std::shared_ptr<LocalAudioTrack>& track) {
  std::lock_guard lock(mutex_);
  std::erase_if(tracks_, [](const auto& weak) { return weak.expired(); });
  tracks_.push_back(track);
}

void LocalAudioTrack::add_sink(AudioSink* sink) {
  std::lock_guard lock(mutex_);
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void LocalAudioTrack::remove_sink(AudioSink* sink) {
  std::lock_guard lock(mutex_);
  std::erase(sinks_, sink);
}

void LocalAudioTrack::deliver(const std::int16_t* samples, int frames, std::int64_t capture_ms) {
  std::lock_guard lock(mutex_);
  // A disabled track sends silence; its level is that of silence too.
  const std::int16_t* data = samples;
  if (!enabled_.load()) {
    silence_.assign(static_cast<std::size_t>(frames), 0);
    data = silence_.data();
  }
  double energy = 0;
  int peak = 0;
  for (int i = 0; i < frames; ++i) {
    const double s = data[i] / 32768.0;
    energy += s * s;
    peak = std::max(peak, std::abs(static_cast<int>(data[i])));
  }
  const double duration = static_cast<double>(frames) / kAudioRate;
  level_.audio_level = std::min(1.0, peak / 32767.0);
  // The energy of the level over the duration, as the statistics define it.
  const double rms = frames > 0 ? std::sqrt(energy / frames) : 0;
  level_.total_audio_energy += rms * rms * duration;
  level_.total_samples_duration += duration;
  for (AudioSink* sink : sinks_) sink->on_audio(data, frames, capture_ms);
}

AudioLevel LocalAudioTrack::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

// ---------------------------------------------------------------------------
// Video

namespace {

// Steps of 3/4 and 1/2 in each dimension, as video sources scale.
std::pair<int, int> fit(int width, int height, int max_pixels) {
  int num = 1;
  int den = 1;
  bool three_quarters = true;
  while (static_cast<std::int64_t>(width) * num / den * height * num / den > max_pixels &&
         width * num / den > 16) {
    if (three_quarters) {
      num *= 3;
      den *= 4;
    } else {
      num *= 2;
      den *= 3;
    }
    three_quarters = !three_quarters;
  }
  // Even sizes keep the chroma planes whole.
  return {std::max(2, (width * num / den) & ~1), std::max(2, (height * num / den) & ~1)};
}

// Several senders on one source or track: the largest wish is served and
// each sender scales down what it needs less of. No wish beats any wish.
void serve_largest(VideoWants& merged, const VideoWants& w) {
  if (!w.max_pixels || !merged.max_pixels) {
    merged.max_pixels.reset();
  } else {
    merged.max_pixels = std::max(*merged.max_pixels, *w.max_pixels);
  }
  if (!w.max_framerate || !merged.max_framerate) {
    merged.max_framerate.reset();
  } else {
    merged.max_framerate = std::max(*merged.max_framerate, *w.max_framerate);
  }
}

}  // namespace

std::optional<VideoTrackSource::Adaptation> AdaptedVideoSource::adapt_frame(int width, int height,
                                                                            std::int64_t time_us) {
  if (width <= 0 || height <= 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (wants_.max_framerate && *wants_.max_framerate <= 0) return std::nullopt;
  if (wants_.max_framerate && last_delivered_us_) {
    // A little early is still on time: capture clocks jitter.
    const double interval_us = 1e6 / *wants_.max_framerate;
    if (static_cast<double>(time_us - *last_delivered_us_) < interval_us * 0.85) {
      return std::nullopt;
    }
  }
  Adaptation a{width, height};
  if (wants_.max_pixels && static_cast<std::int64_t>(width) * height > *wants_.max_pixels) {
    const auto [w, h] = fit(width, height, *wants_.max_pixels);
    a.width = w;
    a.height = h;
  }
  last_delivered_us_ = time_us;
  recent_us_.push_back(time_us);
  std::erase_if(recent_us_, [&](std::int64_t t) { return t < time_us - 1'000'000; });
  return a;
}

void AdaptedVideoSource::on_frame(const VideoFrame& frame) {
  if (!frame.buffer) return;
  std::vector<std::shared_ptr<LocalVideoTrack>> tracks;
  {
    std::lock_guard lock(mutex_);
    last_size_ = {frame.buffer->width(), frame.buffer->height()};
    for (auto& weak : tracks_) {
      if (auto t = weak.lock()) tracks.push_back(std::move(t));
    }
  }
  for (auto& t : tracks) t->deliver(frame);
}

void AdaptedVideoSource::add_track(const std::shared_ptr<LocalVideoTrack>& track) {
  std::lock_guard lock(mutex_);
  std::erase_if(tracks_, [](const auto& weak) { return weak.expired(); });
  tracks_.push_back(track);
}

void AdaptedVideoSource::update_wants() {
  std::vector<std::shared_ptr<LocalVideoTrack>> tracks;
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : tracks_) {
      if (auto t = weak.lock()) tracks.push_back(std::move(t));
    }
  }
  VideoWants merged;
  bool any = false;
  for (auto& t : tracks) {
    const VideoWants w = t->wants();
    if (any) {
      serve_largest(merged, w);
    } else {
      merged = w;
      any = true;
    }
  }
  std::lock_guard lock(mutex_);
  wants_ = merged;
}

std::optional<std::pair<int, int>> AdaptedVideoSource::last_size() const {
  std::lock_guard lock(mutex_);
  return last_size_;
}

double AdaptedVideoSource::framerate() const {
  std::lock_guard lock(mutex_);
  return static_cast<double>(recent_us_.size());
}

void LocalVideoTrack::add_sink(VideoSink* sink, VideoWants wants) {
  {
    std::lock_guard lock(mutex_);
    sinks_.emplace_back(sink, wants);
  }
  source_->update_wants();
}

void LocalVideoTrack::update_sink(VideoSink* sink, VideoWants wants) {
  {
    std::lock_guard lock(mutex_);
    for (auto& [s, w] : sinks_) {
      if (s == sink) w = wants;
    }
  }
  source_->update_wants();
}

void LocalVideoTrack::remove_sink(VideoSink* sink) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(sinks_, [sink](const auto& entry) { return entry.first == sink; });
  }
  source_->update_wants();
}

VideoWants LocalVideoTrack::wants() const {
  std::lock_guard lock(mutex_);
  VideoWants merged;
  bool any = false;
  for (const auto& [sink, w] : sinks_) {
    if (any) {
      serve_largest(merged, w);
    } else {
      merged = w;
      any = true;
    }
  }
  return merged;
}

void LocalVideoTrack::deliver(const VideoFrame& frame) {
  VideoFrame out = frame;
  std::lock_guard lock(mutex_);
  if (!enabled_.load()) {
    // A disabled track sends black pictures of the same size: one picture,
    // which nobody writes to, made again only when the size changes.
    const int width = frame.buffer->width();
    const int height = frame.buffer->height();
    if (!black_ || black_->width() != width || black_->height() != height) {
      auto black = I420Buffer::create(width, height);
      if (!black) return;
      std::memset(black->y(), 16, std::size_t(black->stride_y()) * black->height());
      std::memset(black->u(), 128, std::size_t(black->stride_u()) * black->chroma_height());
      std::memset(black->v(), 128, std::size_t(black->stride_v()) * black->chroma_height());
      black_ = std::move(black);
    }
    out.buffer = black_;
  } else {
    black_.reset();
  }
  for (auto& [sink, wants] : sinks_) sink->on_frame(out);
}

}  // namespace tavrin::call::rtc
