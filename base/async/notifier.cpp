#include "base/async/notifier.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <vector>

namespace tavrin {

namespace asio = boost::asio;

namespace {

enum class Outcome : std::uint8_t { Notified, TimedOut, Aborted };

class WaitRegistry;

// One suspended waiter: it holds the coroutine's completion handler until
// a notification, its deadline or an abort completes it. Whichever of the
// three claims it first resumes it; the others find it taken. Resuming is a
// single hand-off of the handler to the waiter's executor (deferred, so a
// wake from a worker thread runs on that thread next instead of waking
// another one), or, for notify_all_inline, a dispatch that runs the waiter
// here when its strand is free.
struct WaitEntry {
  virtual ~WaitEntry() = default;
  bool claim() {
    bool expected = false;
    return claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  // For the claimant only.
  void complete(Outcome outcome, bool inline_resume = false);
  virtual void resume(Outcome outcome, bool inline_resume) = 0;
  virtual void discard() = 0;

  std::atomic<bool> claimed{false};
  // Set once when added, before the entry is shared.
  WaitRegistry* owner = nullptr;
  // Guarded by the owner's lock: null once the owner let go of the entry.
  WaitRegistry* registry = nullptr;
  std::list<std::shared_ptr<WaitEntry>>::iterator position;
  std::optional<std::multimap<TimePoint, std::weak_ptr<WaitEntry>>::iterator> deadline_at;
};

// Owns the suspended waiters of one execution context, so that a context
// shut down with tasks still waiting destroys them (and breaks the cycle of
// a waiter whose frame keeps its own notifier alive). It also keeps their
// deadlines on one shared timer: arming and withdrawing a deadline is a map
// operation, not a timer of its own per wait. The timer is only moved
// earlier, never cancelled when waits end; a stale expiry just re-arms it.
class WaitRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<WaitEntry>& entry, std::optional<TimePoint> deadline,
           const Executor& ex) {
    std::lock_guard lock(mutex_);
    entries_.push_front(entry);
    entry->owner = this;
    entry->registry = this;
    entry->position = entries_.begin();
    if (!deadline || shut_) return;
    entry->deadline_at = deadlines_.emplace(*deadline, entry);
    if (!timer_) timer_.emplace(base_executor(ex));
    if (!armed_ || *deadline < armed_at_) arm(*deadline);
  }

  // The caller keeps the entry alive.
  void remove(WaitEntry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.registry != this) return;
    entry.registry = nullptr;
    entries_.erase(entry.position);
    if (entry.deadline_at) deadlines_.erase(*entry.deadline_at);
    entry.deadline_at.reset();
  }

 private:
  static Executor base_executor(const Executor& ex) {
    Executor base = ex;
    while (auto* strand = base.target<asio::strand<Executor>>()) {
      Executor inner = strand->get_inner_executor();
      base = std::move(inner);
    }
    return base;
  }

  // Under the lock.
  void arm(TimePoint when) {
    armed_ = true;
    armed_at_ = when;
    timer_->expires_at(when);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      // Aborted: moved earlier, and the newer wait is the one that counts.
      if (ec != asio::error::operation_aborted) expired();
    });
  }

  void expired() {
    std::vector<std::shared_ptr<WaitEntry>> due;
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
      const TimePoint now = Clock::now();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        if (auto e = deadlines_.begin()->second.lock()) {
          e->deadline_at.reset();
          due.push_back(std::move(e));
        }
        deadlines_.erase(deadlines_.begin());
      }
      if (!deadlines_.empty() && !shut_) arm(deadlines_.begin()->first);
    }
    for (auto& e : due)
      if (e->claim()) e->complete(Outcome::TimedOut);
  }

  void shutdown() override {
    std::list<std::shared_ptr<WaitEntry>> dropped;
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
      // Gone before the timer service it belongs to.
      timer_.reset();
      dropped.swap(entries_);
      deadlines_.clear();
      for (auto& entry : dropped) {
        entry->registry = nullptr;
        entry->deadline_at.reset();
      }
    }
    for (auto& entry : dropped)
      if (entry->claim()) entry->discard();
  }

  std::mutex mutex_;
  std::list<std::shared_ptr<WaitEntry>> entries_;
  std::multimap<TimePoint, std::weak_ptr<WaitEntry>> deadlines_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  bool shut_ = false;
  TimePoint armed_at_{};
};

void WaitEntry::complete(Outcome outcome, bool inline_resume) {
  if (owner) owner->remove(*this);
  resume(outcome, inline_resume);
}

template <class Handler>
struct HandlerEntry final : WaitEntry {
  explicit HandlerEntry(Handler&& h) : handler(std::move(h)) {}
  void resume(Outcome outcome, bool inline_resume) override {
    auto h = std::move(*handler);
    handler.reset();
    if (inline_resume)
      asio::dispatch(asio::append(std::move(h), outcome));
    else
      asio::defer(asio::append(std::move(h), outcome));
  }
  void discard() override { handler.reset(); }
  std::optional<Handler> handler;
};

// An abort of the waiting task completes the wait on the task's strand.
struct CancelWait {
  std::weak_ptr<WaitEntry> entry;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto e = entry.lock())
      if (e->claim()) e->complete(Outcome::Aborted);
  }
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
  wake(false);
}

void Notifier::notify_all_inline() {
  wake(true);
}

void Notifier::wake(bool inline_resume) {
  std::vector<std::weak_ptr<WaitEntry>> woken;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->epoch;
    if (state_->waiters.empty()) return;
    woken.swap(state_->waiters);
  }
  for (auto& weak : woken)
    if (std::shared_ptr<WaitEntry> entry = weak.lock())
      if (entry->claim()) entry->complete(Outcome::Notified, inline_resume);
}

namespace {

struct AlarmEntry final : WaitEntry {
  AlarmEntry(Executor e, std::shared_ptr<Alarm::State> s) : ex(std::move(e)), state(std::move(s)) {}
  void resume(Outcome outcome, bool inline_resume) override;
  void discard() override {}
  Executor ex;
  std::shared_ptr<Alarm::State> state;
};

}  // namespace

struct Alarm::State {
  std::mutex mutex;
  std::move_only_function<void()> fire;
  std::weak_ptr<WaitEntry> entry;
};

namespace {

void AlarmEntry::resume(Outcome outcome, bool) {
  if (outcome != Outcome::TimedOut) return;
  asio::post(ex, [s = std::move(state)] {
    std::lock_guard lock(s->mutex);
    if (!s->fire) return;
    std::move_only_function<void()> fire = std::move(s->fire);
    s->fire = nullptr;
    fire();
  });
}

}  // namespace

Alarm::Alarm(const Executor& ex, TimePoint when, std::move_only_function<void()> fire)
    : s_(std::make_shared<State>()) {
  s_->fire = std::move(fire);
  auto entry = std::make_shared<AlarmEntry>(ex, s_);
  s_->entry = entry;
  auto& context = asio::query(ex, asio::execution::context);
  asio::use_service<WaitRegistry>(context).add(entry, when, ex);
}

Alarm::~Alarm() {
  cancel();
}

void Alarm::cancel() {
  {
    std::lock_guard lock(s_->mutex);
    s_->fire = nullptr;
  }
  if (auto entry = s_->entry.lock())
    if (entry->claim()) entry->complete(Outcome::Notified);
}

namespace {

// Suspends the coroutine: registers the waiter with the notifier (unless the
// epoch moved on meanwhile), arms the deadline and listens for an abort.
struct StartWait {
  std::shared_ptr<Notifier::State> state;
  std::uint64_t seen;
  std::optional<TimePoint> deadline;

  template <class Handler>
  void operator()(Handler&& handler) const;
};

}  // namespace

namespace {

template <class Handler>
void StartWait::operator()(Handler&& handler) const {
  auto slot = asio::get_associated_cancellation_slot(handler);
  const Executor ex = asio::get_associated_executor(handler);
  auto& context = asio::query(ex, asio::execution::context);
  auto entry = std::make_shared<HandlerEntry<std::decay_t<Handler>>>(std::move(handler));
  std::shared_ptr<WaitEntry> base = entry;
  asio::use_service<WaitRegistry>(context).add(base, deadline, ex);
  bool already = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->epoch != seen) {
      already = true;
    } else {
      std::erase_if(state->waiters, [](const auto& w) { return w.expired(); });
      state->waiters.push_back(base);
    }
  }
  if (already) {
    if (base->claim()) base->complete(Outcome::Notified);
    return;
  }
  if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{base});
}

}  // namespace

Task<bool> Notifier::wait(std::uint64_t seen, std::optional<TimePoint> deadline) {
  std::shared_ptr<State> state = state_;
  // Decided under the lock, acted on outside it: no co_return while a
  // lock_guard is alive in the coroutine.
  bool already = false;
  {
    std::lock_guard lock(state->mutex);
    already = state->epoch != seen;
  }
  if (already) co_return true;
  if (deadline && *deadline <= Clock::now()) co_return false;

  StartWait start{state, seen, deadline};
  Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      start, asio::use_awaitable);
  if (outcome == Outcome::Aborted)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return outcome == Outcome::Notified;
}

}  // namespace tavrin
