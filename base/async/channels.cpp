#include "base/async/channels.hpp"

namespace tavrin {

struct AsyncMutexState {
  std::mutex mutex;
  bool locked = false;
  Notifier released;
};

void AsyncMutex::Guard::unlock() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mutex);
    s_->locked = false;
  }
  s_->released.notify_all();
  s_.reset();
}

AsyncMutex::AsyncMutex() : s_(std::make_shared<AsyncMutexState>()) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<AsyncMutexState> s = s_;
  while (true) {
    // Decided under the lock, acted on outside it: no co_return or co_await
    // runs while a lock_guard is alive in the coroutine.
    std::uint64_t seen = 0;
    bool acquired = false;
    {
      std::lock_guard lock(s->mutex);
      if (!s->locked) {
        s->locked = true;
        acquired = true;
      } else {
        seen = s->released.epoch();
      }
    }
    if (acquired) co_return Guard(std::move(s));
    co_await s->released.wait(seen);
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(s_->mutex);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(s_);
}

}  // namespace tavrin
