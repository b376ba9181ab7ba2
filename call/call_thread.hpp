// The threads the engine starts itself (camera feeds, screen captures):
// unnamed, with a 2 MiB stack, and a capture handle that stops one.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/owned_thread.hpp"

namespace tavrin::call {

inline constexpr std::size_t kCallThreadStack = 2u << 20;

// Joined by its owner: as it is dropped, or by join().
class CallThread {
 public:
  // The operating system's error text when no thread could be made.
  static std::expected<CallThread, std::string> start(std::function<void()> body);

  bool joinable() const { return thread_.joinable(); }
  // Waits for the body to return. From the thread itself the process's
  // reaper joins it later instead, so an end function may stop its own
  // capture.
  void join() { thread_.join(); }

 private:
  OwnedThread thread_;
};

// A running feed: its own stop flag and its thread.
struct CaptureHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  CallThread thread;

  // Sets the flag and joins the thread.
  void stop_and_join();
};

// Starts `body` on a thread of process_threads(), for one that nobody waits
// for where it is let go (a forwarder worker, a health monitor, a teardown:
// each ends once what it serves is gone); the error text when none could be
// made.
std::expected<void, std::string> start_call_thread(std::function<void()> body);

// Starts `body` with a fresh stop flag.
std::expected<CaptureHandle, std::string> start_capture(
    std::function<void(std::shared_ptr<std::atomic<bool>>)> body);

}  // namespace tavrin::call
