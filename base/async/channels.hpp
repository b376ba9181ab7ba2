// Channels between tasks: a bounded queue, a one-shot reply, a broadcast with
// a lag count, a latest-value watch, and an async mutex. Waiting never blocks a
// thread; every wait can be aborted with the task that waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/notifier.hpp"
#include "base/async/task.hpp"

namespace tavrin {

enum class RecvStatus : std::uint8_t { Ok, Closed, TimedOut };

// What a receive gave: a value, or why there is none.
template <class T>
struct Received {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;

  explicit operator bool() const { return status == RecvStatus::Ok; }
};

// An item without content, for queues that only count events.
struct Notice {};

// ---------------------------------------------------------------------------
// Bounded first-in first-out queue, many senders, one receiver. The queue is
// closed for receiving once every sender is gone and it is empty, and for
// sending once the receiver is gone (what was still queued is dropped).

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  Notifier readable;
  Notifier writable;
};

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
  QueueSender(const QueueSender& o) : s_(o.s_) { add(); }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() { reset(); }

  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mutex);
      last = --s_->senders == 0;
    }
    if (last) s_->readable.notify_all();
    s_.reset();
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }

  // Waits for room. A closed queue hands the value back.
  Task<std::expected<void, T>> send(T value) const {
    std::shared_ptr<QueueState<T>> s = s_;
    while (true) {
      std::uint64_t seen;
      {
        std::unique_lock lock(s->mutex);
        if (!s->receiver_alive) co_return std::unexpected(std::move(value));
        if (s->items.size() < s->capacity) {
          s->items.push_back(std::move(value));
          lock.unlock();
          s->readable.notify_all();
          co_return std::expected<void, T>{};
        }
        seen = s->writable.epoch();
      }
      co_await s->writable.wait(seen);
    }
  }

  enum class TrySend : std::uint8_t { Sent, Full, Closed };
  // Never waits; on Full or Closed the value stays with the caller.
  TrySend try_send(T& value) const {
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return TrySend::Closed;
      if (s_->items.size() >= s_->capacity) return TrySend::Full;
      s_->items.push_back(std::move(value));
    }
    s_->readable.notify_all();
    return TrySend::Sent;
  }

 private:
  void add() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  std::shared_ptr<QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~QueueReceiver() { close(); }

  // Refuses further sends and drops what is queued.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
    }
    s_->writable.notify_all();
    s_.reset();
  }

  // The next item when one is queued; never waits.
  std::optional<T> try_recv() {
    std::optional<T> out;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->items.empty()) return out;
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->writable.notify_all();
    return out;
  }

  // The next item; Closed once every sender is gone and nothing is left.
  Task<Received<T>> recv(std::optional<TimePoint> deadline = std::nullopt) {
    std::shared_ptr<QueueState<T>> s = s_;
    while (true) {
      std::uint64_t seen;
      {
        std::unique_lock lock(s->mutex);
        if (!s->items.empty()) {
          Received<T> out{RecvStatus::Ok, std::move(s->items.front())};
          s->items.pop_front();
          lock.unlock();
          s->writable.notify_all();
          co_return out;
        }
        if (s->senders == 0) co_return Received<T>{RecvStatus::Closed, std::nullopt};
        seen = s->readable.epoch();
      }
      if (!co_await s->readable.wait(seen, deadline))
        co_return Received<T>{RecvStatus::TimedOut, std::nullopt};
    }
  }

 private:
  std::shared_ptr<QueueState<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  auto s = std::make_shared<QueueState<T>>(capacity);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

// ---------------------------------------------------------------------------
// One-shot reply. A sender dropped without sending reads as Closed, so the
// receiver learns at once that no answer will come.

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Notifier ready;
};

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    drop();
    s_ = std::move(o.s_);
    return *this;
  }
  ~OneShotSender() { drop(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) { return deliver(std::move(value), false); }
  // As send, but a waiting receiver whose strand is free resumes on this
  // thread before this returns (see Notifier::notify_all_inline).
  bool send_inline(T value) { return deliver(std::move(value), true); }

 private:
  bool deliver(T value, bool inline_resume) {
    if (!s_) return false;
    bool delivered;
    {
      std::lock_guard lock(s_->mutex);
      delivered = !s_->receiver_gone;
      if (delivered) s_->value.emplace(std::move(value));
      s_->sender_gone = true;
    }
    // Let go of the state first: the receiver may run before the wake returns.
    std::shared_ptr<OneShotState<T>> s = std::move(s_);
    if (inline_resume)
      s->ready.notify_all_inline();
    else
      s->ready.notify_all();
    return delivered;
  }
  void drop() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->sender_gone = true;
    }
    s_->ready.notify_all();
    s_.reset();
  }
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    drop();
    s_ = std::move(o.s_);
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  Task<Received<T>> recv(std::optional<TimePoint> deadline = std::nullopt) {
    std::shared_ptr<OneShotState<T>> s = s_;
    while (true) {
      std::uint64_t seen;
      {
        std::lock_guard lock(s->mutex);
        if (s->value) {
          Received<T> out{RecvStatus::Ok, std::move(s->value)};
          s->value.reset();
          co_return out;
        }
        if (s->sender_gone) co_return Received<T>{RecvStatus::Closed, std::nullopt};
        seen = s->ready.epoch();
      }
      if (!co_await s->ready.wait(seen, deadline))
        co_return Received<T>{RecvStatus::TimedOut, std::nullopt};
    }
  }

 private:
  void drop() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_gone = true;
    s_->value.reset();
  }
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------
// Broadcast: every receiver sees every value sent after it subscribed. The
// channel keeps the last `capacity` values; a receiver further behind loses
// the oldest and is told how many it missed. A value sent while nobody
// subscribes is dropped.

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> ring;  // values numbered [next_seq - ring.size(), next_seq)
  std::uint64_t next_seq = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  Notifier arrived;
};

template <class T>
struct BroadcastItem {
  enum class Kind : std::uint8_t { Value, Lagged, Closed } kind = Kind::Closed;
  std::optional<T> value;
  std::uint64_t missed = 0;  // for Lagged
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<BroadcastState<T>> s, std::uint64_t next)
      : s_(std::move(s)), next_(next) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    drop();
    s_ = std::move(o.s_);
    next_ = o.next_;
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  Task<BroadcastItem<T>> recv() {
    std::shared_ptr<BroadcastState<T>> s = s_;
    while (true) {
      std::uint64_t seen;
      {
        std::lock_guard lock(s->mutex);
        const std::uint64_t oldest = s->next_seq - s->ring.size();
        if (next_ < oldest) {
          BroadcastItem<T> lag{BroadcastItem<T>::Kind::Lagged, std::nullopt, oldest - next_};
          next_ = oldest;
          co_return lag;
        }
        if (next_ < s->next_seq) {
          BroadcastItem<T> out{BroadcastItem<T>::Kind::Value, s->ring[next_ - oldest], 0};
          ++next_;
          co_return out;
        }
        if (s->senders == 0) co_return BroadcastItem<T>{};
        seen = s->arrived.epoch();
      }
      co_await s->arrived.wait(seen);
    }
  }

 private:
  void drop() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    --s_->receivers;
    s_.reset();
  }
  std::shared_ptr<BroadcastState<T>> s_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : s_(std::make_shared<BroadcastState<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mutex);
      last = --s_->senders == 0;
    }
    if (last) s_->arrived.notify_all();
  }

  // The number of receivers that will see the value (0: dropped).
  std::size_t send(T value) const {
    std::size_t receivers;
    {
      std::lock_guard lock(s_->mutex);
      receivers = s_->receivers;
      if (receivers == 0) return 0;
      s_->ring.push_back(std::move(value));
      if (s_->ring.size() > s_->capacity) s_->ring.pop_front();
      ++s_->next_seq;
    }
    s_->arrived.notify_all();
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mutex);
    return s_->receivers;
  }

 private:
  std::shared_ptr<BroadcastState<T>> s_;
};

// ---------------------------------------------------------------------------
// Watch: the latest value and a version. Receivers see only the latest value,
// so values in between may be skipped. A send while no receiver exists leaves
// the value unchanged.

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  Notifier changed;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<WatchState<T>> s, std::uint64_t seen)
      : s_(std::move(s)), seen_(seen) {
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.s_, o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    WatchReceiver copy(o);
    std::swap(s_, copy.s_);
    std::swap(seen_, copy.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    --s_->receivers;
  }

  // The current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }
  T borrow_and_update() {
    std::lock_guard lock(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(s_->mutex);
    return s_->version != seen_;
  }

  // Waits for a value this receiver has not seen and marks it seen. False once
  // every sender is gone and nothing new is left.
  Task<bool> changed() {
    std::shared_ptr<WatchState<T>> s = s_;
    while (true) {
      std::uint64_t seen;
      {
        std::lock_guard lock(s->mutex);
        if (s->version != seen_) {
          seen_ = s->version;
          co_return true;
        }
        if (s->senders == 0) co_return false;
        seen = s->changed.epoch();
      }
      co_await s->changed.wait(seen);
    }
  }

 private:
  std::shared_ptr<WatchState<T>> s_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : s_(std::make_shared<WatchState<T>>(std::move(initial))) {
    s_->senders = 1;
  }
  WatchSender(const WatchSender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    bool last;
    {
      std::lock_guard lock(s_->mutex);
      last = --s_->senders == 0;
    }
    if (last) s_->changed.notify_all();
  }

  // False (and nothing changes) when no receiver exists.
  bool send(T value) const {
    {
      std::lock_guard lock(s_->mutex);
      if (s_->receivers == 0) return false;
      s_->value = std::move(value);
      ++s_->version;
    }
    s_->changed.notify_all();
    return true;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::uint64_t version;
    {
      std::lock_guard lock(s_->mutex);
      version = s_->version;
    }
    return WatchReceiver<T>(s_, version);
  }

  T borrow() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }

 private:
  std::shared_ptr<WatchState<T>> s_;
};

// ---------------------------------------------------------------------------
// Async mutex, for the few critical sections that must span a wait (one
// connect at a time). The guard unlocks when it goes out of scope.

struct AsyncMutexState;

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<AsyncMutexState> s) : s_(std::move(s)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      unlock();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock();

   private:
    std::shared_ptr<AsyncMutexState> s_;
  };

  AsyncMutex();
  Task<Guard> lock();
  // A guard, or an empty one when the mutex is held.
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<AsyncMutexState> s_;
};

}  // namespace tavrin
