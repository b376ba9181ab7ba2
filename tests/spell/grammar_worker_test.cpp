// The grammar worker thread and the link that feeds it: one start, lazy rule
// building, answers in order, and no findings when the worker cannot answer.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "spell/checkers.hpp"
#include "spell/grammar_worker.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::spell;
using namespace std::chrono_literals;

// A checker that answers with one finding carrying the text and the name of
// the thread it ran on.
GrammarChecker echo_checker() {
  return [](std::string_view text) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::vector<GrammarFinding>{{0,
                                        static_cast<std::uint32_t>(text.size()),
                                        GrammarRule::RepeatedWord,
                                        std::string(text) + "@" + name,
                                        {}}};
  };
}

std::vector<std::string> messages(const std::vector<GrammarFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.message);
  return out;
}

TEST(GrammarWorker, BuildsRulesOnFirstRequestAndAnswersEachRequester) {
  std::atomic<int> builds = 0;
  GrammarOptions options;
  options.make_checker = [&builds] {
    ++builds;
    return echo_checker();
  };
  GrammarLink link(options);
  EXPECT_EQ(builds, 0);  // nothing is built before the first request

  std::vector<std::future<std::vector<GrammarFinding>>> replies;
  for (int k = 0; k < 8; ++k) {
    replies.push_back(std::async(std::launch::async,
                                 [&link, k] { return link.check("text " + std::to_string(k)); }));
  }
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(messages(replies[k].get()),
              std::vector<std::string>{"text " + std::to_string(k) + "@" + kGrammarThreadName});
  }
  EXPECT_EQ(builds, 1);
}

TEST(GrammarWorker, RequestsAreServedInArrivalOrder) {
  auto [sender, receiver] = make_grammar_channel();
  std::vector<std::future<std::vector<GrammarFinding>>> replies;
  for (const char* text : {"one", "two", "three"}) {
    GrammarRequest request{text, {}};
    replies.push_back(request.reply.get_future());
    ASSERT_TRUE(sender.send(std::move(request)));
  }
  std::vector<std::string> order;
  GrammarChecker recorder = [&order](std::string_view text) {
    order.emplace_back(text);
    return std::vector<GrammarFinding>{};
  };
  sender.reset();  // the worker drains the queue, then ends
  run_grammar_worker(std::move(receiver), [&recorder] { return recorder; });
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three"}));
  for (auto& reply : replies) EXPECT_TRUE(reply.get().empty());
}

TEST(GrammarWorker, ChannelEndsFailSendsAndBreakReplies) {
  {
    auto [sender, receiver] = make_grammar_channel();
    GrammarRequest queued{"never served", {}};
    auto reply = queued.reply.get_future();
    ASSERT_TRUE(sender.send(std::move(queued)));
    { GrammarReceiver gone = std::move(receiver); }
    EXPECT_FALSE(sender.send({"late", {}}));
    EXPECT_THROW(reply.get(), std::future_error);  // the queued request was dropped unanswered
  }
  {
    auto [sender, receiver] = make_grammar_channel();
    GrammarSender copy = sender;
    sender.reset();
    ASSERT_TRUE(copy.send({"still open", {}}));
    copy.reset();
    EXPECT_TRUE(receiver.receive().has_value());
    EXPECT_FALSE(receiver.receive().has_value());  // no senders left
  }
}

TEST(GrammarWorker, ARequesterThatLeftDoesNotStopTheWorker) {
  auto [sender, receiver] = make_grammar_channel();
  std::thread worker(run_grammar_worker, std::move(receiver), echo_checker);
  {
    GrammarRequest abandoned{"gone", {}};
    auto reply = abandoned.reply.get_future();
    ASSERT_TRUE(sender.send(std::move(abandoned)));
  }  // the requester stops waiting
  GrammarRequest next{"next", {}};
  auto reply = next.reply.get_future();
  ASSERT_TRUE(sender.send(std::move(next)));
  EXPECT_EQ(messages(reply.get()),
            std::vector<std::string>{std::string("next@") + kGrammarThreadName});
  sender.reset();
  worker.join();
}

TEST(GrammarWorker, ACheckStopsWaitingAfterTheReplyWait) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  GrammarOptions options;
  options.reply_wait = 20ms;
  options.make_checker = [released] {
    return [released](std::string_view) {
      released.wait();
      return std::vector<GrammarFinding>{{0, 1, GrammarRule::LowerCaseI, "late", {}}};
    };
  };
  GrammarLink link(options);
  // The check goes on without grammar findings instead of hanging.
  EXPECT_TRUE(link.check("stuck").empty());
  release.set_value();  // lets the worker finish so the link can close
}

TEST(GrammarWorker, AFailedStartWarnsOnceAndLeavesNoFindings) {
  log::TestSink sink;
  std::atomic<int> starts = 0;
  GrammarOptions options;
  options.make_checker = echo_checker;
  options.start_thread = [&starts](std::move_only_function<void()>) -> std::thread {
    ++starts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  SpellCheckers state({}, {}, options);
  EXPECT_TRUE(state.grammar().check("i think").empty());
  EXPECT_TRUE(state.grammar().check("i think").empty());
  EXPECT_EQ(starts, 1);  // never retried

  auto events = sink.events_for("tavrin_lib::spellcheck");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "spellcheck: could not start the grammar thread");
  ASSERT_NE(events[0].field("e"), nullptr);
  EXPECT_FALSE(events[0].field("e")->empty());
}

TEST(GrammarWorker, ConcurrentFirstUsesStartOneThread) {
  std::atomic<int> starts = 0;
  GrammarOptions options;
  options.make_checker = echo_checker;
  options.start_thread = [&starts](std::move_only_function<void()> body) {
    ++starts;
    return std::thread(std::move(body));
  };
  SpellCheckers state({}, {}, options);
  std::vector<std::future<std::vector<GrammarFinding>>> replies;
  for (int k = 0; k < 6; ++k) {
    replies.push_back(
        std::async(std::launch::async, [&state] { return state.grammar().check("x"); }));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get().size(), 1u);
  EXPECT_EQ(starts, 1);
}

}  // namespace
