// What the capture children (gst-launch-1.0 for camera and screen) write: the
// tail of their standard error, which explains why a capture ended, and
// whole frames read from their standard output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/fs.hpp"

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

// Reads `pipe` to its end into `tail` (invalid UTF-8 replaced, a character
// split between two reads kept whole); meant for a thread of its own.
void read_stderr_tail(UniqueFd pipe, std::shared_ptr<StderrTail> tail);

// Reads exactly `size` bytes; false at end of input or on an error.
bool read_exact(int fd, std::uint8_t* into, std::size_t size);

}  // namespace tavrin::call::capture
