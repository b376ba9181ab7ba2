// Small file helpers: an owned descriptor, whole-file reads, atomic
// replacement (temp file beside the target, fsync, rename) and the
// close-on-exec flag of every descriptor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavrin {

// Owns a file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes now so that a failing close is reported.
  bool close();

 private:
  int fd_;
};

// Marks every descriptor from `first` up close-on-exec, whoever opened it
// (a library may open one without): none of them then reaches a program
// this process starts or replaces itself with.
void close_on_exec_from(int first);

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// The whole file as bytes, when it is a regular file (links followed): a
// directory fails as the system's "Is a directory", a FIFO, device or socket
// with "not a regular file", without waiting on it. A file over `max_bytes`
// (before or while reading) fails with the code std::errc::file_too_large
// and is never read whole.
Result<std::string> read_regular_file(const std::filesystem::path& path,
                                      std::uint64_t max_bytes = UINT64_MAX);

// Replaces the target's content so readers see either the old or the new
// bytes, never a part; a failure leaves the old file whole. A new file gets
// `new_file_mode` less the process's umask (the app's own files stay 0600;
// a document the user saves where they chose takes 0666, as any program's
// would), an existing one keeps its mode.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   unsigned new_file_mode = 0600);

}  // namespace tavrin
