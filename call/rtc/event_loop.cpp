#include "call/rtc/event_loop.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace tavrin::call::rtc {

struct EventLoop::State {
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::mutex mutex;
  std::deque<Task> tasks;
  bool stopping = false;

  // Loop thread only from here on.
  TimerId next_timer = 1;
  std::multimap<Clock::time_point, TimerId> deadlines;
  std::unordered_map<TimerId, std::pair<Clock::time_point, Task>> timers;
  struct Watch {
    short events = 0;
    std::shared_ptr<FdCallback> callback;
  };
  std::map<int, Watch> watches;

  ~State() {
    if (wake >= 0) ::close(wake);
  }

  void wake_up() const {
    if (wake >= 0) eventfd_write(wake, 1);
  }

  bool stopped() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void run_tasks() {
    std::deque<Task> batch;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      batch.swap(tasks);
    }
    for (auto& task : batch) {
      if (stopped()) return;
      task();
      task = nullptr;
    }
  }

  void run_timers() {
    const auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      const TimerId id = deadlines.begin()->second;
      deadlines.erase(deadlines.begin());
      auto found = timers.find(id);
      if (found == timers.end()) continue;
      Task task = std::move(found->second.second);
      timers.erase(found);
      if (stopped()) return;
      task();
    }
  }

  int timeout_ms() const {
    if (deadlines.empty()) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadlines.begin()->first - Clock::now());
    return static_cast<int>(std::clamp<long>(left.count(), 0, 3'600'000));
  }

  void run() {
    // Sockets of peers that went away must fail writes, not end the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::vector<pollfd> fds;
    std::vector<int> order;
    while (!stopped()) {
      fds.clear();
      order.clear();
      fds.push_back({wake, POLLIN, 0});
      for (const auto& [fd, w] : watches) {
        fds.push_back({fd, w.events, 0});
        order.push_back(fd);
      }
      const int n = ::poll(fds.data(), fds.size(), timeout_ms());
      if (n < 0 && errno != EINTR) break;
      if (n > 0) {
        if (fds[0].revents != 0) {
          eventfd_t ignored = 0;
          eventfd_read(wake, &ignored);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          // A callback may have removed or replaced this descriptor meanwhile.
          auto found = watches.find(order[i - 1]);
          if (found == watches.end()) continue;
          auto callback = found->second.callback;
          if (stopped()) break;
          (*callback)(fds[i].revents);
        }
      }
      run_timers();
      run_tasks();
    }
    // Drop what is left on this thread, so that captured state is released
    // where it was used.
    std::deque<Task> left;
    {
      std::lock_guard lock(mutex);
      left.swap(tasks);
    }
    left.clear();
    timers.clear();
    deadlines.clear();
    watches.clear();
  }
};

EventLoop::EventLoop() : state_(std::make_shared<State>()) {}

std::expected<std::shared_ptr<EventLoop>, std::string> EventLoop::start() {
  std::shared_ptr<EventLoop> loop(new EventLoop());
  if (loop->state_->wake < 0) return std::unexpected(std::string("no event descriptor"));
  auto thread = OwnedThread::start([state = loop->state_] { state->run(); });
  if (!thread) return std::unexpected(thread.error().message());
  loop->thread_ = std::move(*thread);
  loop->thread_id_ = loop->thread_.native_handle();
  return loop;
}

EventLoop::~EventLoop() {
  stop();
}

void EventLoop::post(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
  }
  state_->wake_up();
}

EventLoop::TimerId EventLoop::call_after(Clock::duration delay, Task task) {
  const TimerId id = state_->next_timer++;
  const auto at = Clock::now() + delay;
  state_->deadlines.emplace(at, id);
  state_->timers.emplace(id, std::make_pair(at, std::move(task)));
  return id;
}

void EventLoop::cancel(TimerId id) {
  auto found = state_->timers.find(id);
  if (found == state_->timers.end()) return;
  auto [first, last] = state_->deadlines.equal_range(found->second.first);
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      state_->deadlines.erase(it);
      break;
    }
  }
  state_->timers.erase(found);
}

void EventLoop::watch(int fd, short events, FdCallback callback) {
  state_->watches[fd] = State::Watch{events, std::make_shared<FdCallback>(std::move(callback))};
}

void EventLoop::set_events(int fd, short events) {
  auto found = state_->watches.find(fd);
  if (found != state_->watches.end()) found->second.events = events;
}

void EventLoop::unwatch(int fd) {
  state_->watches.erase(fd);
}

void EventLoop::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake_up();
  thread_.join();  // on the loop's thread, which holds its own share of the state
}

}  // namespace tavrin::call::rtc
