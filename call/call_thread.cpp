#include "call/call_thread.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

namespace tavrin::call {
namespace {

// The detached threads still running. Never destroyed: the last of them may
// end while the program's statics are torn down.
struct DetachedCallThreads {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};

DetachedCallThreads& detached_call_threads() {
  static auto* threads = new DetachedCallThreads;
  return *threads;
}

void detached_call_thread_ended() {
  auto& threads = detached_call_threads();
  std::lock_guard lock(threads.mutex);
  if (--threads.running == 0) threads.idle.notify_all();
}

void* run_call_thread(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

CallThread::CallThread(CallThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

CallThread& CallThread::operator=(CallThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

CallThread::~CallThread() {
  join();
}

std::expected<CallThread, std::string> CallThread::start(std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::strerror(rc));
  pthread_attr_setstacksize(&attr, kCallThreadStack);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  CallThread thread;
  const int rc = pthread_create(&thread.thread_, &attr, run_call_thread, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::strerror(rc));
  owned.release();  // the thread owns it now
  thread.started_ = true;
  return thread;
}

std::expected<void, std::string> start_detached_call_thread(std::function<void()> body) {
  {
    auto& threads = detached_call_threads();
    std::lock_guard lock(threads.mutex);
    ++threads.running;
  }
  // The thread counts as ended once the body and what it captured are gone:
  // a program waiting for the count may tear down what their destructors use.
  auto thread = CallThread::start([body = std::move(body)]() mutable {
    {
      std::function<void()> run = std::exchange(body, nullptr);
      run();
    }
    detached_call_thread_ended();
  });
  if (!thread) {
    detached_call_thread_ended();
    return std::unexpected(std::move(thread.error()));
  }
  thread->detach();
  return {};
}

std::size_t wait_for_detached_call_threads(std::chrono::steady_clock::duration limit) {
  auto& threads = detached_call_threads();
  std::unique_lock lock(threads.mutex);
  threads.idle.wait_for(lock, limit, [&] { return threads.running == 0; });
  return threads.running;
}

void CallThread::detach() {
  if (std::exchange(started_, false)) pthread_detach(thread_);
}

void CallThread::join() {
  if (!std::exchange(started_, false)) return;
  if (pthread_equal(thread_, pthread_self())) {
    pthread_detach(thread_);
    return;
  }
  pthread_join(thread_, nullptr);
}

void CaptureHandle::stop_and_join() {
  if (stop) stop->store(true);
  thread.join();
}

std::expected<CaptureHandle, std::string> start_capture(
    std::function<void(std::shared_ptr<std::atomic<bool>>)> body) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = CallThread::start([body = std::move(body), stop] { body(stop); });
  if (!thread) return std::unexpected(std::move(thread.error()));
  return CaptureHandle{std::move(stop), std::move(*thread)};
}

}  // namespace tavrin::call
