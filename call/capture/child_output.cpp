#include "call/capture/child_output.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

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

// What a woken reader still reads: a default pipe's worth, everything the
// reaped child can have left in it.
constexpr std::size_t kChildDrainLimit = 64 * 1024;

// Reads what `fd` has, waiting for it: the count, 0 at its end or on an
// error, -1 once `wake_fd` is readable (before any more of the pipe: a
// process the child left behind may keep it full).
ssize_t read_or_wake(int fd, void* into, std::size_t size, int wake_fd) {
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[1].revents != 0) return -1;
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(fd, into, size);
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? 0 : n;
    }
  }
}

// Reads what `fd` holds right now: the count, 0 when it holds nothing, has
// ended or failed.
ssize_t read_ready(int fd, void* into, std::size_t size) {
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  if (ready.revents == 0) return 0;
  ssize_t n;
  do {
    n = ::read(fd, into, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? 0 : n;
}

// Hands what `fd` gives to `take`, in reads of at most `chunk` bytes (4096
// at most), until its end or an error; once `wake_fd` is readable, only what
// the pipe already holds, up to kChildDrainLimit (a process the child left
// behind may keep writing).
template <class Take>
void read_chunks(int fd, int wake_fd, std::size_t chunk, Take take) {
  char buffer[4096];
  chunk = std::min(chunk, sizeof buffer);
  bool woken = false;
  std::size_t drained = 0;
  while (true) {
    const ssize_t n =
        woken ? read_ready(fd, buffer, chunk) : read_or_wake(fd, buffer, chunk, wake_fd);
    if (n < 0) {
      woken = true;
      continue;
    }
    if (n == 0) return;
    if (woken && (drained += static_cast<std::size_t>(n)) > kChildDrainLimit) return;
    take(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

}  // namespace

std::expected<ChildReaders, std::error_code> ChildReaders::make() {
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return ChildReaders(UniqueFd(wake));
}

ChildReaders& ChildReaders::operator=(ChildReaders&& other) noexcept {
  if (this != &other) {
    stop();
    wake_ = std::move(other.wake_);
    threads_ = std::move(other.threads_);
  }
  return *this;
}

std::expected<void, std::string> ChildReaders::start(std::function<void()> body,
                                                     const ReaderThreadStarter& starter) {
  auto thread = starter(std::move(body));
  if (!thread) return std::unexpected(std::move(thread.error()));
  threads_.push_back(std::move(*thread));
  return {};
}

void ChildReaders::stop() {
  if (threads_.empty()) return;
  if (wake_.get() >= 0) (void)::eventfd_write(wake_.get(), 1);
  for (CallThread& thread : threads_) thread.join();
  threads_.clear();
}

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

void read_stderr_tail(UniqueFd pipe, std::shared_ptr<StderrTail> tail, int wake_fd) {
  std::string pending;  // the start of a character split between reads
  read_chunks(pipe.get(), wake_fd, 512, [&](std::string_view chunk) {
    pending.append(chunk);
    const std::size_t keep = split_character_tail(pending);
    tail->append(utf8_lossy(std::string_view(pending).substr(0, pending.size() - keep)));
    pending.erase(0, pending.size() - keep);
  });
  pipe.reset();
  tail->finish();
}

void read_to_end(UniqueFd pipe, std::string& into, int wake_fd) {
  read_chunks(pipe.get(), wake_fd, 4096, [&](std::string_view chunk) { into.append(chunk); });
}

bool read_exact(int fd, std::uint8_t* into, std::size_t size, int wake_fd) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read_or_wake(fd, into + got, size - got, wake_fd);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tavrin::call::capture
