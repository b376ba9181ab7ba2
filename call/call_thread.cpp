#include "call/call_thread.hpp"

#include <utility>

namespace tavrin::call {

std::expected<CallThread, std::string> CallThread::start(std::function<void()> body) {
  auto started = OwnedThread::start(std::move(body), kCallThreadStack);
  if (!started) return std::unexpected(started.error().message());
  CallThread thread;
  thread.thread_ = std::move(*started);
  return thread;
}

std::expected<void, std::string> start_call_thread(std::function<void()> body) {
  auto started = process_threads().start(std::move(body), kCallThreadStack);
  if (!started) return std::unexpected(started.error().message());
  return {};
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
