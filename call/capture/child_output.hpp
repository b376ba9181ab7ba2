// What the capture children (gst-launch-1.0 for camera and screen) write: the
// tail of their standard error, which explains why a capture ended, and
// whole frames read from their standard output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "call/call_thread.hpp"

namespace tavrin::call::capture {

// The last bytes a child wrote to its standard error, cut at a character
// boundary, shared between its reader thread and the capture's owner.
class StderrTail {
 public:
  static constexpr std::size_t kKeep = 600;

  // The text so far.
  std::string text() const;
  // The text once the reader has met the end of the child's output, or what
  // came by `deadline` (a process the child left behind may hold the pipe).
  std::string text_at_end(std::chrono::steady_clock::time_point deadline) const;

  // The reader thread's side.
  void append(const std::string& valid_text);
  void finish();

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable ended_;
  std::string text_;
  bool done_ = false;
};

// Starts one reader thread; the operating system's error text when none
// could be made. Capture starts take one, CallThread::start unless a caller
// has reason to choose.
using ReaderThreadStarter =
    std::function<std::expected<CallThread, std::string>(std::function<void()>)>;

// The reader threads of one capture child and the wake that ends their
// reads. The child's end alone is not enough to end them: a process it left
// behind may still hold its pipes. The owner kills and reaps the child,
// then stops the readers, which joins them.
class ChildReaders {
 public:
  // The operating system's error when no wake descriptor can be made.
  static std::expected<ChildReaders, std::error_code> make();

  ChildReaders(ChildReaders&&) noexcept = default;
  ChildReaders& operator=(ChildReaders&& other) noexcept;
  ChildReaders(const ChildReaders&) = delete;
  ChildReaders& operator=(const ChildReaders&) = delete;
  ~ChildReaders() { stop(); }

  // Readable once stop() has begun: the readers' way out of a wait.
  int wake_fd() const { return wake_.get(); }
  // Runs `body` on a reader thread of its own; the error text when none
  // could be made.
  std::expected<void, std::string> start(std::function<void()> body,
                                         const ReaderThreadStarter& starter);
  // Wakes the readers out of their reads and waits for them to end.
  void stop();

 private:
  explicit ChildReaders(UniqueFd wake) : wake_(std::move(wake)) {}
  UniqueFd wake_;
  std::vector<CallThread> threads_;
};

// Reads `pipe` into `tail` (invalid UTF-8 replaced, a character split
// between two reads kept whole) until its end, or until `wake_fd` is
// readable: then only what the pipe already holds (the child's last words).
// Meant for a thread of its own.
void read_stderr_tail(UniqueFd pipe, std::shared_ptr<StderrTail> tail, int wake_fd = -1);

// Appends what `pipe` gives to `into` until its end or an error; once
// `wake_fd` is readable, only what the pipe already holds. Meant for a
// thread of its own.
void read_to_end(UniqueFd pipe, std::string& into, int wake_fd = -1);

// Reads exactly `size` bytes; false at end of input, on an error, or once
// `wake_fd` is readable.
bool read_exact(int fd, std::uint8_t* into, std::size_t size, int wake_fd = -1);

}  // namespace tavrin::call::capture
