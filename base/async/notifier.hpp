// The one waiting primitive the channels are built on: a counter of events
// that coroutines wait on, like a condition variable without a lock of its
// own. A waiter reads epoch() together with the state it checks (under the
// owner's lock), then waits for the epoch to move on, so a notification
// between the check and the wait is never lost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/task.hpp"

namespace tavrin {

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  std::uint64_t epoch() const;
  // Moves the epoch on and wakes every waiter.
  void notify_all();
  // As notify_all, but a waiter whose strand is free resumes on this thread
  // before this returns, instead of through the scheduler (which would wake
  // another worker thread for a few microseconds of work). Only for callers
  // that hold no lock and are at a point where other code may run.
  void notify_all_inline();
  // Completes with true once the epoch differs from `seen`, or with false when
  // the deadline passes first. Aborting the waiting task withdraws the wait.
  Task<bool> wait(std::uint64_t seen, std::optional<TimePoint> deadline = std::nullopt);

  struct State;

 private:
  void wake(bool inline_resume);
  std::shared_ptr<State> state_;
};

// Runs `fire` once on `ex` at `when`, unless cancelled first. Alarms and
// timed waits of one context share one timer, so setting and cancelling one
// costs no timer of its own.
class Alarm {
 public:
  Alarm(const Executor& ex, TimePoint when, std::move_only_function<void()> fire);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Once it returns, `fire` is neither running nor going to run.
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tavrin
