#include "app/shell/handover_queue.hpp"

#include <utility>

#include "base/log/log.hpp"

namespace tavrin::shell {
namespace {

constexpr std::string_view kHandoverLog = "tavrin_lib";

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
               "a later launch waits until the main window's page listens",
               {{"waiting", std::to_string(kept_.size())}});
  else if (kept_.size() > 1)
    log::event(log::Level::Info, kHandoverLog,
               "a later launch waits while those before it are acted on",
               {{"before it", std::to_string(kept_.size() - 1)}});
  pump(std::move(lock));
}

void HandoverQueue::ready(Handler handler, Post post) {
  std::unique_lock lock(mu_);
  handler_ = std::move(handler);
  post_ = std::move(post);
  set_up_ = true;
  if (listens_) open_ = true;
  pump(std::move(lock));
}

void HandoverQueue::page_listens() {
  std::unique_lock lock(mu_);
  listens_ = true;
  if (set_up_) open_ = true;
  pump(std::move(lock));
}

void HandoverQueue::bound_passed() {
  std::unique_lock lock(mu_);
  if (!set_up_ || open_ || closed_) return;
  open_ = true;
  log::event(log::Level::Warn, kHandoverLog,
             "the main window's page has not listened within " +
                 std::to_string(kPageBound.count()) +
                 " s; later launches are answered as they come, and what they carry is kept "
                 "for the page until it listens",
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
  if (!open_ || posted_ || closed_ || kept_.empty()) return;
  posted_ = true;
  Post post = post_;
  lock.unlock();
  // Never at once: the caller may be the page's own listen, not yet answered.
  post([this] { act_on_kept(); });
}

void HandoverQueue::act_on_kept() {
  std::unique_lock lock(mu_);
  while (!kept_.empty() && !closed_) {
    Handover next = std::move(kept_.front());
    kept_.pop_front();
    Handler handler = handler_;
    lock.unlock();
    handler(next);
    if (next.answer) next.answer(true);
    lock.lock();
  }
  posted_ = false;
}

}  // namespace tavrin::shell
