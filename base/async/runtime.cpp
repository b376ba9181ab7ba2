#include "base/async/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/async/notifier.hpp"
#include "base/log/log.hpp"

namespace tavrin {

namespace asio = boost::asio;

Task<Executor> current_executor() {
  co_return co_await asio::this_coro::executor;
}

Task<void> sleep_until(TimePoint when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(Duration duration) {
  co_await sleep_until(Clock::now() + duration);
}

// ---------------------------------------------------------------------------
// Tasks

struct TaskHandle::State {
  explicit State(Executor ex) : strand(std::move(ex)) {}
  Executor strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  Notifier done;

  void finish(std::exception_ptr error) {
    finished.store(true, std::memory_order_release);
    done.notify_all();
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) return;
      log::event(log::Level::Error, "tavrin_desktop_base::async", "task ended with an error",
                 {{"error", e.what()}});
    } catch (const std::exception& e) {
      log::event(log::Level::Error, "tavrin_desktop_base::async", "task ended with an error",
                 {{"error", e.what()}});
    } catch (...) {
      log::event(log::Level::Error, "tavrin_desktop_base::async", "task ended with an error");
    }
  }
};

void TaskHandle::abort() const {
  if (!s_ || s_->finished.load(std::memory_order_acquire)) return;
  // The signal belongs to the task's strand; emitting it there keeps it in
  // step with the task's own waits.
  asio::post(s_->strand, [s = s_] {
    if (!s->finished.load(std::memory_order_acquire))
      s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const {
  return !s_ || s_->finished.load(std::memory_order_acquire);
}

Task<void> TaskHandle::join() const {
  std::shared_ptr<State> s = s_;
  if (!s) co_return;
  while (true) {
    std::uint64_t seen = s->done.epoch();
    if (s->finished.load(std::memory_order_acquire)) co_return;
    co_await s->done.wait(seen);
  }
}

TaskHandle spawn(const Executor& ex, Task<void> task) {
  // A strand of the plain executor: a strand of a strand would serialise
  // the new task with the spawning one.
  Executor base = ex;
  while (auto* strand = base.target<asio::strand<Executor>>()) {
    Executor inner = strand->get_inner_executor();
    base = std::move(inner);
  }
  return spawn_on(asio::make_strand(base), std::move(task));
}

TaskHandle spawn_on(const Executor& strand, Task<void> task) {
  auto state = std::make_shared<TaskHandle::State>(strand);
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr e) { state->finish(e); }));
  return TaskHandle(state);
}

// ---------------------------------------------------------------------------
// Runtime

// The context is made with concurrency hint 1. Asio then keeps a handler
// posted from a worker thread on that thread (run once the current one ends)
// and no longer wakes an idle worker whenever a second handler is queued.
// Our handlers are short (blocking work goes to the pool), so handing each
// continuation to another thread cost far more than it ran: a WebSocket
// answer bounced between the connection's strand and the caller's, with a
// futex wake and socket-lock contention per hop. Locking stays on, so every
// worker still runs the context: work posted from outside the runtime (the
// GTK thread, the blocking pool) wakes an idle worker as before, and the one
// waiting on the reactor takes I/O and timers. Code that would block a worker
// until another task runs is already wrong with one worker.
struct Runtime::Impl {
  explicit Impl(unsigned blocking) : io(1), pool(blocking) {}
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool pool;
  std::vector<std::thread> threads;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  unsigned workers = options.worker_threads;
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  unsigned blocking = options.blocking_threads ? options.blocking_threads : 4;
  impl_ = std::make_unique<Impl>(blocking);
  impl_->threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i)
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
}

Runtime::~Runtime() {
  impl_->guard.reset();
  impl_->io.stop();
  for (std::thread& t : impl_->threads) t.join();
  impl_->pool.join();
}

Executor Runtime::executor() const {
  return impl_->io.get_executor();
}

TaskHandle Runtime::spawn(Task<void> task) const {
  return tavrin::spawn(executor(), std::move(task));
}

Task<void> Runtime::run_blocking(std::move_only_function<void()> work) const {
  asio::thread_pool& pool = impl_->pool;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&pool, &work](auto handler) {
        Executor ex = asio::get_associated_executor(handler);
        asio::post(pool, [work = std::move(work), h = std::move(handler), ex]() mutable {
          std::exception_ptr error;
          try {
            work();
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(ex, [h = std::move(h), error]() mutable { std::move(h)(error); });
        });
      },
      asio::use_awaitable);
}

void Runtime::block_on_void(Task<void> task) {
  std::promise<void> done;
  std::future<void> result = done.get_future();
  asio::co_spawn(asio::make_strand(impl_->io), std::move(task), [&done](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  result.get();
}

}  // namespace tavrin
