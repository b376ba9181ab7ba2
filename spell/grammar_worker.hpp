// The "spellcheck-grammar" thread: it owns the grammar checker and answers
// requests from an unbounded channel one at a time, in arrival order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "spell/grammar.hpp"

namespace tavrin::spell {

struct GrammarRequest {
  std::string text;
  // Dropping it unanswered tells the requester there are no findings.
  std::promise<std::vector<GrammarFinding>> reply;
};

struct GrammarQueue;

// Sending end; copies share the channel, which closes when the last is gone.
class GrammarSender {
 public:
  GrammarSender() = default;
  explicit GrammarSender(std::shared_ptr<GrammarQueue> q);
  GrammarSender(const GrammarSender& other);
  GrammarSender(GrammarSender&& other) noexcept = default;
  GrammarSender& operator=(GrammarSender other) noexcept;
  ~GrammarSender();

  // False when the worker is gone; the request is then dropped.
  bool send(GrammarRequest request) const;
  void reset();

 private:
  std::shared_ptr<GrammarQueue> q_;
};

// Receiving end; dropping it fails every later send.
class GrammarReceiver {
 public:
  explicit GrammarReceiver(std::shared_ptr<GrammarQueue> q) : q_(std::move(q)) {}
  GrammarReceiver(GrammarReceiver&&) noexcept = default;
  ~GrammarReceiver();

  // Waits for the next request; none once every sender is gone and the
  // queue is empty.
  std::optional<GrammarRequest> receive();

 private:
  std::shared_ptr<GrammarQueue> q_;
};

struct GrammarChannel {
  GrammarSender sender;
  GrammarReceiver receiver;
};
GrammarChannel make_grammar_channel();

// Starts a thread running `body`; throws std::system_error when it cannot.
using ThreadStarter = std::function<std::thread(std::move_only_function<void()> body)>;

struct GrammarOptions {
  // Longest wait of a check for its grammar findings; after it the check
  // answers with spelling alone.
  std::chrono::milliseconds reply_wait = std::chrono::seconds(30);
  // Builds the checker, on the worker thread, before its first answer.
  std::function<GrammarChecker()> make_checker = make_english_grammar;
  // Empty: std::thread. Tests replace it to make the start fail.
  ThreadStarter start_thread;
};

// The body of the worker thread. Names the thread, then answers requests
// until the channel closes; a reply nobody waits for any more is dropped.
void run_grammar_worker(GrammarReceiver requests, std::function<GrammarChecker()> make_checker);

// The sending end of a running worker, filled once per state. Destroying it
// closes the channel and waits for the worker to finish its current text.
class GrammarLink {
 public:
  explicit GrammarLink(const GrammarOptions& options);
  ~GrammarLink();
  GrammarLink(const GrammarLink&) = delete;
  GrammarLink& operator=(const GrammarLink&) = delete;

  // A request on its way: the caller may work meanwhile, then take the
  // findings, or none when the worker is missing or does not answer within
  // the reply wait (counted from the send).
  class Pending {
   public:
    std::vector<GrammarFinding> findings();

   private:
    friend class GrammarLink;
    std::optional<std::future<std::vector<GrammarFinding>>> reply_;
    std::chrono::steady_clock::time_point deadline_;
  };
  Pending request(std::string text) const;

  std::vector<GrammarFinding> check(std::string text) const {
    return request(std::move(text)).findings();
  }

 private:
  mutable std::mutex send_mutex_;  // held for the send only, never for the wait
  GrammarSender sender_;
  std::thread thread_;
  std::chrono::milliseconds reply_wait_;
};

// Linux keeps 15 bytes of a thread name, so the worker shows as this.
inline constexpr const char* kGrammarThreadName = "spellcheck-gram";

}  // namespace tavrin::spell
