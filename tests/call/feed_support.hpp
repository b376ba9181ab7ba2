// A video source for the feed tests: it adapts as told and keeps what it is
// handed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "call/rtc/peer_connection.hpp"

namespace tavrin::call::test {

class RecordingVideoSource : public rtc::VideoTrackSource {
 public:
  // None declines every frame.
  explicit RecordingVideoSource(std::optional<Adaptation> adaptation) : adaptation_(adaptation) {}

  std::optional<Adaptation> adapt_frame(int width, int height, std::int64_t time_us) override {
    std::lock_guard lock(mutex_);
    asked_.push_back({width, height});
    last_asked_us_ = time_us;
    ++asks_;
    changed_.notify_all();
    return adaptation_;
  }
  void on_frame(const rtc::VideoFrame& frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
    changed_.notify_all();
  }

  bool wait_frames(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return frames_.size() >= n; });
  }
  bool wait_asks(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return asks_ >= n; });
  }
  std::vector<rtc::VideoFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<Adaptation> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  const std::optional<Adaptation> adaptation_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<rtc::VideoFrame> frames_;
  std::vector<Adaptation> asked_;
  std::int64_t last_asked_us_ = 0;
  int asks_ = 0;
};

}  // namespace tavrin::call::test
