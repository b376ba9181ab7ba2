// Frame buffers of one size kept for the next frame: a stream of frames
// takes the same few buffers over and over instead of a fresh block of
// megabytes, faulted in page by page, for each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "call/rtc/peer_connection.hpp"

namespace tavrin::call::rtc {

// Byte buffers given back by whichever thread is done with one, taken by
// the thread that fills the next frame.
class BufferRecycler {
 public:
  // At most `keep` free buffers are kept; the ones in use are not counted.
  explicit BufferRecycler(std::size_t keep) : keep_(keep) {}

  // `size` bytes: a kept buffer of that size, holding what it last held,
  // else a new one. Kept buffers of another size are freed: the stream has
  // changed size and will not want them again.
  std::vector<std::uint8_t> take(std::size_t size);
  // Keeps `buffer` for a later take while fewer than the bound are kept;
  // frees it otherwise. An empty one is dropped.
  void give(std::vector<std::uint8_t> buffer);
  std::size_t kept() const;

 private:
  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> kept_;
};

// I420 buffers whose storage comes back to the pool when the last frame
// holding one lets go of it, on any thread. A buffer may outlive its pool:
// the storage is then freed with it.
class I420BufferPool {
 public:
  static constexpr std::size_t kKeep = 3;

  I420BufferPool() : storage_(std::make_shared<BufferRecycler>(kKeep)) {}

  // A buffer of this size, none for a size I420Buffer::create refuses. Its
  // planes hold what they last held: the caller writes what it shows.
  std::shared_ptr<I420Buffer> take(int width, int height);
  // Free buffers' storage kept now.
  std::size_t kept() const { return storage_->kept(); }

 private:
  std::shared_ptr<BufferRecycler> storage_;
};

}  // namespace tavrin::call::rtc
