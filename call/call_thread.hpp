// The threads the engine starts itself (camera feeds, screen captures):
// unnamed, with a 2 MiB stack, and a capture handle that stops one.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tavrin::call {

inline constexpr std::size_t kCallThreadStack = 2u << 20;

class CallThread {
 public:
  CallThread() = default;
  CallThread(CallThread&& other) noexcept;
  CallThread& operator=(CallThread&& other) noexcept;
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;
  // Joins a thread still running.
  ~CallThread();

  // The operating system's error text when no thread could be made.
  static std::expected<CallThread, std::string> start(std::function<void()> body);

  bool joinable() const { return started_; }
  // Waits for the body to return. From the thread itself it detaches
  // instead, so an end function may stop its own capture.
  void join();
  // Lets the thread run on unwaited for.
  void detach();

 private:
  pthread_t thread_{};
  bool started_ = false;
};

// A running feed: its own stop flag and its thread.
struct CaptureHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  CallThread thread;

  // Sets the flag and joins the thread.
  void stop_and_join();
};

// Starts `body` on a thread nobody joins (a forwarder worker, a health
// monitor, a teardown: each ends once what it serves is gone); the error
// text when none could be made.
std::expected<void, std::string> start_detached_call_thread(std::function<void()> body);

// Waits up to `limit` for every thread of `start_detached_call_thread` to
// end (its body returned and what the body captured destroyed), for a
// program that ends normally and must not tear its statics down under them;
// answers how many still run.
std::size_t wait_for_detached_call_threads(std::chrono::steady_clock::duration limit);

// Starts `body` with a fresh stop flag.
std::expected<CaptureHandle, std::string> start_capture(
    std::function<void(std::shared_ptr<std::atomic<bool>>)> body);

}  // namespace tavrin::call
