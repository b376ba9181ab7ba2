#include "call/rtc/buffer_pool.hpp"

#include <algorithm>
#include <utility>

namespace tavrin::call::rtc {

std::vector<std::uint8_t> BufferRecycler::take(std::size_t size) {
  std::vector<std::vector<std::uint8_t>> stale;
  {
    std::lock_guard lock(mutex_);
    const auto other = std::partition(kept_.begin(), kept_.end(),
                                      [size](const auto& kept) { return kept.size() == size; });
    stale.assign(std::make_move_iterator(other), std::make_move_iterator(kept_.end()));
    kept_.erase(other, kept_.end());
    if (!kept_.empty()) {
      std::vector<std::uint8_t> buffer = std::move(kept_.back());
      kept_.pop_back();
      return buffer;
    }
  }
  return std::vector<std::uint8_t>(size);
}

void BufferRecycler::give(std::vector<std::uint8_t> buffer) {
  if (buffer.empty()) return;
  std::lock_guard lock(mutex_);
  // One past the bound is freed as `buffer` goes, after the lock.
  if (kept_.size() < keep_) kept_.push_back(std::move(buffer));
}

std::size_t BufferRecycler::kept() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

std::shared_ptr<I420Buffer> I420BufferPool::take(int width, int height) {
  if (!I420Buffer::valid_size(width, height)) return nullptr;
  auto* buffer =
      new I420Buffer(width, height, storage_->take(I420Buffer::byte_size(width, height)));
  return std::shared_ptr<I420Buffer>(buffer, [storage = storage_](I420Buffer* done) {
    storage->give(std::move(done->data_));
    delete done;
  });
}

}  // namespace tavrin::call::rtc
