// The async runtime: one io_context run by worker threads for tasks and I/O,
// and one thread pool for blocking work (files, hashing, child processes).
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async/task.hpp"

namespace tavrin {

// A running task. Dropping the handle leaves the task running; abort() stops
// it at its next wait, without running anything further in it.
class TaskHandle {
 public:
  TaskHandle() = default;

  void abort() const;
  bool is_finished() const;
  // Waits until the task has ended, whether it finished or was aborted.
  Task<void> join() const;

  struct State;
  explicit TaskHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

// Starts `task` on a strand of its own on `ex`'s context.
TaskHandle spawn(const Executor& ex, Task<void> task);
// Starts `task` on `strand` itself, for tasks that share one stream.
TaskHandle spawn_on(const Executor& strand, Task<void> task);

class Runtime {
 public:
  struct Options {
    unsigned worker_threads = 0;    // 0: one per core, at least 2
    unsigned blocking_threads = 0;  // 0: 4
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops the threads; tasks still waiting are destroyed without resuming.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  TaskHandle spawn(Task<void> task) const;

  // Runs `work` on the blocking pool and resumes the caller on its own
  // executor with the result. An abort takes effect once the work is done.
  // Not a coroutine itself: GCC 12 mishandles closures passed by value as
  // coroutine parameters, so the work is type-erased first.
  template <class F>
  auto blocking(F work) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto out = std::make_shared<BlockingResult<R>>();
    std::move_only_function<void()> job = [work = std::move(work), out]() mutable {
      if constexpr (std::is_void_v<R>)
        work();
      else
        out->value.emplace(work());
    };
    return finish_blocking<R>(run_blocking(std::move(job)), std::move(out));
  }

  // As `blocking`, for commands that answer a failure of the work itself
  // (it threw) with their own text: the failure's description comes back as
  // the error instead of propagating. The work is taken by reference (see
  // above) and must outlive the wait.
  template <class F>
  auto blocking_to_end(F& work) -> Task<std::expected<std::invoke_result_t<F&>, std::string>> {
    try {
      co_return co_await blocking(work);
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string(e.what()));
    } catch (...) {
      co_return std::unexpected(std::string("unknown failure"));
    }
  }

  // Runs a task to its end from a thread outside the runtime and returns its
  // result; an exception in the task is rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      block_on_void(std::move(task));
    } else {
      std::optional<T> out;
      block_on_void(store_result(std::move(task), out));
      return std::move(*out);
    }
  }

 private:
  template <class R>
  struct BlockingResult {
    std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
  };
  template <class R>
  static Task<R> finish_blocking(Task<void> run, std::shared_ptr<BlockingResult<R>> out) {
    co_await std::move(run);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
  }

  template <class T>
  static Task<void> store_result(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  Task<void> run_blocking(std::move_only_function<void()> work) const;
  void block_on_void(Task<void> task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
