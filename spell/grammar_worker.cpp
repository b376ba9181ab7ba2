#include "spell/grammar_worker.hpp"

#include <pthread.h>

#include <system_error>

#include "base/log/log.hpp"

namespace tavrin::spell {

struct GrammarQueue {
  std::mutex mutex;
  std::condition_variable readable;
  std::deque<GrammarRequest> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

GrammarSender::GrammarSender(std::shared_ptr<GrammarQueue> q) : q_(std::move(q)) {}

GrammarSender::GrammarSender(const GrammarSender& other) : q_(other.q_) {
  if (!q_) return;
  std::lock_guard lock(q_->mutex);
  ++q_->senders;
}

GrammarSender& GrammarSender::operator=(GrammarSender other) noexcept {
  std::swap(q_, other.q_);
  return *this;
}

GrammarSender::~GrammarSender() {
  reset();
}

void GrammarSender::reset() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mutex);
    --q_->senders;
  }
  q_->readable.notify_all();
  q_.reset();
}

bool GrammarSender::send(GrammarRequest request) const {
  if (!q_) return false;
  {
    std::lock_guard lock(q_->mutex);
    if (!q_->receiver_alive) return false;
    q_->items.push_back(std::move(request));
  }
  q_->readable.notify_one();
  return true;
}

GrammarReceiver::~GrammarReceiver() {
  if (!q_) return;
  std::deque<GrammarRequest> dropped;
  std::lock_guard lock(q_->mutex);
  q_->receiver_alive = false;
  dropped.swap(q_->items);  // their promises break outside the lock
}

std::optional<GrammarRequest> GrammarReceiver::receive() {
  std::unique_lock lock(q_->mutex);
  q_->readable.wait(lock, [this] { return !q_->items.empty() || q_->senders == 0; });
  if (q_->items.empty()) return std::nullopt;
  GrammarRequest next = std::move(q_->items.front());
  q_->items.pop_front();
  return next;
}

GrammarChannel make_grammar_channel() {
  auto q = std::make_shared<GrammarQueue>();
  return {GrammarSender(q), GrammarReceiver(q)};
}

void run_grammar_worker(GrammarReceiver requests, std::function<GrammarChecker()> make_checker) {
  pthread_setname_np(pthread_self(), kGrammarThreadName);
  GrammarChecker checker;
  while (auto request = requests.receive()) {
    if (!checker) checker = make_checker();
    request->reply.set_value(checker(request->text));
  }
}

GrammarLink::GrammarLink(const GrammarOptions& options) : reply_wait_(options.reply_wait) {
  auto [sender, receiver] = make_grammar_channel();
  sender_ = std::move(sender);
  std::move_only_function<void()> body = [rx = std::move(receiver),
                                          make = options.make_checker]() mutable {
    run_grammar_worker(std::move(rx), std::move(make));
  };
  try {
    thread_ =
        options.start_thread ? options.start_thread(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    // The body, and with it the receiving end, is gone: every send fails.
    log::event(log::Level::Warn, "tavrin_lib::spellcheck",
               "spellcheck: could not start the grammar thread", {{"e", e.what()}});
  }
}

GrammarLink::~GrammarLink() {
  sender_.reset();
  if (thread_.joinable()) thread_.join();
}

GrammarLink::Pending GrammarLink::request(std::string text) const {
  Pending pending;
  GrammarRequest request{std::move(text), {}};
  auto reply = request.reply.get_future();
  {
    std::lock_guard lock(send_mutex_);
    if (!sender_.send(std::move(request))) return pending;
  }
  pending.reply_ = std::move(reply);
  pending.deadline_ = std::chrono::steady_clock::now() + reply_wait_;
  return pending;
}

std::vector<GrammarFinding> GrammarLink::Pending::findings() {
  if (!reply_ || reply_->wait_until(deadline_) != std::future_status::ready) return {};
  try {
    return reply_->get();
  } catch (const std::future_error&) {
    return {};  // dropped unanswered
  }
}

}  // namespace tavrin::spell
