#include "base/owned_thread.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin {

struct OwnedThread::Control {
  std::mutex mutex;
  bool ended = false;
  // Set by the reaper that took the thread over; run on the thread as it ends.
  std::function<void()> on_end;
};

namespace {

struct ThreadStart {
  std::function<void()> body;
  std::shared_ptr<OwnedThread::Control> control;
};

void* run_owned_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  std::exchange(start->body, nullptr)();
  const std::shared_ptr<OwnedThread::Control> control = std::move(start->control);
  start.reset();
  std::function<void()> on_end;
  {
    std::lock_guard lock(control->mutex);
    control->ended = true;
    on_end = std::move(control->on_end);
  }
  if (on_end) on_end();
  return nullptr;
}

}  // namespace

OwnedThread::OwnedThread(OwnedThread&& other) noexcept
    : thread_(other.thread_), control_(std::move(other.control_)) {}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = other.thread_;
    control_ = std::move(other.control_);
  }
  return *this;
}

OwnedThread::~OwnedThread() {
  join();
}

std::expected<OwnedThread, std::error_code> OwnedThread::start(std::function<void()> body,
                                                               std::size_t stack_size) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return std::unexpected(std::error_code(rc, std::system_category()));
  if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
  auto control = std::make_shared<Control>();
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body), control});
  OwnedThread thread;
  const int rc = pthread_create(&thread.thread_, &attr, run_owned_thread, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  start.release();  // the thread's own now
  thread.control_ = std::move(control);
  return thread;
}

bool OwnedThread::is_current() const {
  return control_ && pthread_equal(thread_, pthread_self());
}

void OwnedThread::join() {
  if (!control_) return;
  if (is_current()) {
    process_threads().adopt(std::move(*this));
    return;
  }
  pthread_join(thread_, nullptr);
  control_.reset();
}

struct ThreadReaper::State {
  std::mutex mutex;
  std::condition_variable idle;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, OwnedThread> running;
  // At most one, unless ended threads were adopted.
  std::vector<OwnedThread> ended;

  // On the thread `id` as it ends: it joins those that ended before it, on
  // their way out already, and is left to the next.
  void thread_ended(std::uint64_t id) {
    std::vector<OwnedThread> earlier;
    {
      std::lock_guard lock(mutex);
      earlier.swap(ended);
      auto found = running.find(id);
      ended.push_back(std::move(found->second));
      running.erase(found);
      if (running.empty()) idle.notify_all();
    }
  }
};

ThreadReaper::ThreadReaper() : state_(std::make_shared<State>()) {}

ThreadReaper::~ThreadReaper() {
  while (join(std::chrono::minutes(1)) > 0) {
  }
}

std::expected<void, std::error_code> ThreadReaper::start(std::function<void()> body,
                                                         std::size_t stack_size) {
  auto thread = OwnedThread::start(std::move(body), stack_size);
  if (!thread) return std::unexpected(thread.error());
  adopt(std::move(*thread));
  return {};
}

void ThreadReaper::adopt(OwnedThread thread) {
  if (!thread.joinable()) return;
  const std::shared_ptr<OwnedThread::Control> control = thread.control_;
  std::lock_guard control_lock(control->mutex);
  std::lock_guard lock(state_->mutex);
  if (control->ended) {
    state_->ended.push_back(std::move(thread));
    return;
  }
  const std::uint64_t id = state_->next_id++;
  state_->running.emplace(id, std::move(thread));
  control->on_end = [state = state_, id] { state->thread_ended(id); };
}

std::size_t ThreadReaper::join(std::chrono::steady_clock::duration limit) {
  std::vector<OwnedThread> ended;
  std::size_t left = 0;
  {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait_for(lock, limit, [&] { return state_->running.empty(); });
    ended.swap(state_->ended);
    left = state_->running.size();
  }
  return left;
}

ThreadReaper& process_threads() {
  static auto* reaper = new ThreadReaper;
  return *reaper;
}

}  // namespace tavrin
