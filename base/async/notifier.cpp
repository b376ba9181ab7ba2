#include "base/async/notifier.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <mutex>
#include <vector>

namespace tavrin {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One waiting coroutine. Its frame owns the entry, so a wait that the
// runtime destroys at shutdown takes its timer with it; the notifier keeps
// only a weak reference. Each wait is a timer on the waiter's own executor:
// the deadline when there is one, cancelled by a notification.
struct WaitEntry {
  WaitEntry(const Executor& ex, TimePoint deadline) : executor(ex), timer(ex, deadline) {}
  Executor executor;
  asio::steady_timer timer;
  std::atomic<bool> signalled{false};
};

}  // namespace

struct Notifier::State {
  std::mutex mutex;
  std::uint64_t epoch = 0;
  std::vector<std::weak_ptr<WaitEntry>> waiters;
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}
Notifier::~Notifier() = default;

std::uint64_t Notifier::epoch() const {
  std::lock_guard lock(state_->mutex);
  return state_->epoch;
}

void Notifier::notify_all() {
  std::vector<std::weak_ptr<WaitEntry>> woken;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->epoch;
    woken.swap(state_->waiters);
  }
  for (auto& weak : woken) {
    std::shared_ptr<WaitEntry> entry = weak.lock();
    if (!entry) continue;
    entry->signalled.store(true, std::memory_order_release);
    // The timer belongs to the waiter's executor; cancel it there, never
    // from the notifying thread.
    Executor ex = entry->executor;
    asio::post(ex, [entry = std::move(entry)] { entry->timer.cancel(); });
  }
}

Task<bool> Notifier::wait(std::uint64_t seen, std::optional<TimePoint> deadline) {
  std::shared_ptr<State> state = state_;
  const Executor ex = co_await asio::this_coro::executor;
  auto entry = std::make_shared<WaitEntry>(ex, deadline.value_or(TimePoint::max()));
  bool already = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->epoch != seen) {
      already = true;
    } else {
      std::erase_if(state->waiters, [](const auto& w) { return w.expired(); });
      state->waiters.push_back(entry);
    }
  }
  if (already) co_return true;
  if (deadline && *deadline <= Clock::now()) co_return false;

  co_await entry->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (entry->signalled.load(std::memory_order_acquire)) co_return true;
  // Not notified: the deadline passed, or the waiting task was aborted.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return false;
}

}  // namespace tavrin
