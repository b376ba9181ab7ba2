// A page channel for tests: keeps what it is sent, lets a test wait for a
// number of messages, and can hold the sender inside a send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/calls/call_media.hpp"
#include "webview/app.hpp"

namespace tavrin::calls {

class RecordingPageSink final : public webview::Channel::Sink {
 public:
  ~RecordingPageSink() override {
    std::lock_guard lock(*gone_mutex_);
    *gone_ = true;
    gone_changed_->notify_all();
  }

  void send_json(std::string) override {}
  void send_bytes(std::vector<std::uint8_t> bytes) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    messages_.push_back(std::move(bytes));
    changed_.notify_all();
  }

  std::vector<std::vector<std::uint8_t>> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Waits until `n` messages arrived (false after `limit`).
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
  }
  // Sends wait inside the sink until release(); wait_entered(n) returns
  // once the n-th send is waiting there.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  bool wait_entered(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_ >= n; });
  }

  // Shared with the test so it can wait for the sink's end after letting go.
  std::shared_ptr<std::mutex> gone_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> gone_changed_ =
      std::make_shared<std::condition_variable>();
  std::shared_ptr<bool> gone_ = std::make_shared<bool>(false);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> messages_;
  std::size_t entered_ = 0;
  bool held_ = false;
};

inline PageChannel page_channel_to(const std::shared_ptr<RecordingPageSink>& sink,
                                   std::uint32_t id = 1) {
  return std::make_shared<const webview::Channel>(sink, id);
}

}  // namespace tavrin::calls
