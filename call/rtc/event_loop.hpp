// One thread running posted tasks, timers and file-descriptor callbacks in
// order: the binding's network, signalling and worker threads are each one
// of these. Timers and descriptors belong to the loop's own thread; tasks may
// be posted from anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/owned_thread.hpp"

namespace tavrin::call::rtc {

class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;
  // poll() event bits of the descriptor that is ready.
  using FdCallback = std::function<void(short revents)>;

  static std::expected<std::shared_ptr<EventLoop>, std::string> start();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `task` on the loop's thread after everything posted before it.
  // Tasks posted after stop() are dropped.
  void post(Task task);
  bool is_current() const { return pthread_equal(thread_id_, pthread_self()); }

  // Runs `f` on the loop's thread and answers its result; inline when called
  // there already. A stopped loop answers a default value.
  template <class F>
  auto invoke(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (is_current()) return f();
    auto promise = std::make_shared<std::promise<R>>();
    auto answer = promise->get_future();
    post([promise, &f] {
      if constexpr (std::is_void_v<R>) {
        f();
        promise->set_value();
      } else {
        promise->set_value(f());
      }
    });
    try {
      return answer.get();
    } catch (const std::future_error&) {
      // The loop stopped and dropped the task unrun.
      if constexpr (!std::is_void_v<R>) return R{};
    }
  }

  // Loop thread only.
  TimerId call_after(Clock::duration delay, Task task);
  void cancel(TimerId id);
  void watch(int fd, short events, FdCallback callback);
  void set_events(int fd, short events);
  void unwatch(int fd);

  // Ends the loop after the task under way; pending tasks are dropped.
  // Joins the thread; on it, the process's reaper joins it once the task
  // ended.
  void stop();

  struct State;

 private:
  EventLoop();
  std::shared_ptr<State> state_;
  OwnedThread thread_;
  // Kept past stop(), for the rest of the task that stopped the loop.
  pthread_t thread_id_{};
};

}  // namespace tavrin::call::rtc
