#include "app/shell/handover_queue.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "base/log/log.hpp"

namespace tavrin::shell {
namespace {

constexpr std::string_view kHandoverLog = "tavrin_lib";
constexpr std::uint8_t kEveryQueue = std::uint8_t(LaunchQueue::View) |
                                     std::uint8_t(LaunchQueue::Links) |
                                     std::uint8_t(LaunchQueue::CalendarFile);

}  // namespace

void HandoverQueue::arrive(Handover handover) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    log::event(log::Level::Info, kHandoverLog,
               "a later launch was refused: this instance is quitting, so the launch starts "
               "as the instance itself");
    if (handover.answer) handover.answer(false);
    return;
  }
  kept_.push_back(std::move(handover));
  if (!open_)
    log::event(log::Level::Info, kHandoverLog,
               "a later launch waits until the page has taken what this launch carried",
               {{"waiting", std::to_string(kept_.size())}});
  pump(std::move(lock));
}

void HandoverQueue::ready(Handler handler, Post post) {
  std::unique_lock lock(mu_);
  handler_ = std::move(handler);
  post_ = std::move(post);
  set_up_ = true;
  if (taken_ == kEveryQueue) open_ = true;
  pump(std::move(lock));
}

void HandoverQueue::queue_taken(LaunchQueue queue) {
  std::unique_lock lock(mu_);
  taken_ |= std::uint8_t(queue);
  if (set_up_ && taken_ == kEveryQueue) open_ = true;
  pump(std::move(lock));
}

void HandoverQueue::bound_passed() {
  std::unique_lock lock(mu_);
  if (!set_up_ || open_ || closed_) return;
  open_ = true;
  log::event(log::Level::Warn, kHandoverLog,
             "the page has not taken what this launch carried within " +
                 std::to_string(kPageBound.count()) +
                 " s; later launches are acted on as they come, and the page may miss them",
             {{"waiting", std::to_string(kept_.size())}});
  pump(std::move(lock));
}

void HandoverQueue::close() {
  std::deque<Handover> refused;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    refused.swap(kept_);
  }
  if (!refused.empty())
    log::event(log::Level::Info, kHandoverLog,
               "later launches that waited were refused: this instance is quitting, so one of "
               "them starts as the instance",
               {{"refused", std::to_string(refused.size())}});
  for (Handover& h : refused)
    if (h.answer) h.answer(false);
}

std::size_t HandoverQueue::waiting() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

void HandoverQueue::pump(std::unique_lock<std::mutex> lock) {
  if (!open_ || busy_ || closed_ || kept_.empty()) return;
  busy_ = true;
  Handover next = std::move(kept_.front());
  kept_.pop_front();
  Handler handler = handler_;
  Post post = post_;
  lock.unlock();
  // Never run at once: the caller may be a take command that has not yet
  // answered the page, or a hand-over that just finished.
  post([this, handler = std::move(handler), next = std::move(next)] {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    handler(next, [this, answered, answer = next.answer] {
      if (answered->exchange(true)) return;
      if (answer) answer(true);
      finished();
    });
  });
}

void HandoverQueue::finished() {
  std::unique_lock lock(mu_);
  busy_ = false;
  pump(std::move(lock));
}

}  // namespace tavrin::shell
