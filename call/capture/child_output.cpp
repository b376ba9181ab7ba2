#include "call/capture/child_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/text.hpp"

namespace tavrin::call::capture {
namespace {

// How many bytes at the end of `bytes` begin a character that the next read
// may complete.
std::size_t split_character_tail(std::string_view bytes) {
  const std::size_t look = std::min<std::size_t>(3, bytes.size());
  for (std::size_t back = 1; back <= look; ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = c >= 0xF0 && c <= 0xF4   ? 4
                               : c >= 0xE0 && c <= 0xEF ? 3
                               : c >= 0xC2 && c < 0xE0  ? 2
                                                        : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::string StderrTail::text() const {
  std::lock_guard lock(lock_);
  return text_;
}

std::string StderrTail::text_at_end(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(lock_);
  ended_.wait_until(lock, deadline, [&] { return done_; });
  return text_;
}

void StderrTail::append(const std::string& valid_text) {
  std::lock_guard lock(lock_);
  text_ += valid_text;
  if (text_.size() > kKeep) {
    std::size_t cut = text_.size() - kKeep;
    while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
    text_.erase(0, cut);
  }
}

void StderrTail::finish() {
  std::lock_guard lock(lock_);
  done_ = true;
  ended_.notify_all();
}

void read_stderr_tail(UniqueFd pipe, std::shared_ptr<StderrTail> tail) {
  std::string pending;  // the start of a character split between reads
  char buffer[512];
  while (true) {
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    const std::size_t keep = split_character_tail(pending);
    tail->append(utf8_lossy(std::string_view(pending).substr(0, pending.size() - keep)));
    pending.erase(0, pending.size() - keep);
  }
  pipe.reset();
  tail->finish();
}

bool read_exact(int fd, std::uint8_t* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, into + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tavrin::call::capture
