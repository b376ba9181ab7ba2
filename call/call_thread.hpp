// The threads the engine starts itself (camera feeds, screen captures):
// unnamed, with a 2 MiB stack, and a capture handle that stops one.
#pragma once

#include <pthread.h>

#include <atomic>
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

// Starts `body` on a thread nobody waits for (a short-lived helper that
// answers over a channel of its own); the error text when none could be made.
std::expected<void, std::string> start_detached_call_thread(std::function<void()> body);

// Starts `body` with a fresh stop flag.
std::expected<CaptureHandle, std::string> start_capture(
    std::function<void(std::shared_ptr<std::atomic<bool>>)> body);

}  // namespace tavrin::call
