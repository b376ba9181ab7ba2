// Threads that are always joined. An OwnedThread is joined by its owner; a
// ThreadReaper owns the threads nobody can wait for where they are let go
// (a teardown, a worker that ends once what it serves is gone, a name
// lookup that cannot be cut short) and joins them later.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>

namespace tavrin {

class OwnedThread {
 public:
  OwnedThread() = default;
  OwnedThread(OwnedThread&& other) noexcept;
  // Joins the thread held before.
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  ~OwnedThread();

  // `stack_size` 0 takes the system's default. The system's error when no
  // thread could be made.
  static std::expected<OwnedThread, std::error_code> start(std::function<void()> body,
                                                           std::size_t stack_size = 0);

  bool joinable() const { return control_ != nullptr; }
  bool is_current() const;
  pthread_t native_handle() const { return thread_; }
  // Waits for the body to return. On the thread itself (its last owner let
  // go from inside it) the thread goes to process_threads() instead, which
  // joins it once the body returned.
  void join();

  struct Control;

 private:
  friend class ThreadReaper;
  pthread_t thread_{};
  std::shared_ptr<Control> control_;
};

// Each thread it holds, as it ends, joins the one that ended before it; the
// last one is joined by join() or the destructor. A thread counts as running
// until its body and what the body captured are gone. Never joined from one
// of its own threads.
class ThreadReaper {
 public:
  ThreadReaper();
  ThreadReaper(const ThreadReaper&) = delete;
  ThreadReaper& operator=(const ThreadReaper&) = delete;
  // Waits for every thread it holds and joins it.
  ~ThreadReaper();

  std::expected<void, std::error_code> start(std::function<void()> body,
                                             std::size_t stack_size = 0);
  // Takes over a thread, running or ended.
  void adopt(OwnedThread thread);
  // Waits up to `limit` for every thread held to end and joins those that
  // did; answers how many still run.
  std::size_t join(std::chrono::steady_clock::duration limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's reaper. Never destroyed, since one of its threads may end
// while the statics go: a program's orderly end joins it with join().
ThreadReaper& process_threads();

}  // namespace tavrin
