#include "base/owned_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "tests/support/eventually.hpp"

namespace tavrin {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

// A generous bound, only so that a fault fails instead of hanging.
constexpr auto kLimit = 30s;

// Set once the body that held it is gone with what it captured.
std::shared_ptr<int> gone_token(std::atomic<bool>& gone) {
  return std::shared_ptr<int>(new int(0), [&gone](int* value) {
    delete value;
    gone = true;
  });
}

using tavrin::test::eventually;

TEST(OwnedThread, ALastOwnerDroppedOnTheThreadItselfLeavesItToTheProcessReaper) {
  ASSERT_EQ(process_threads().join(kLimit), 0u) << "threads of earlier tests";
  std::atomic<bool> gone{false};
  std::promise<void> owned;
  auto dropped = std::make_shared<std::promise<void>>();
  std::promise<void> finish;
  auto holder = std::make_shared<std::optional<OwnedThread>>();
  auto started =
      OwnedThread::start([holder, token = gone_token(gone), owned = owned.get_future().share(),
                          dropped, finish = finish.get_future().share()]() mutable {
        owned.wait();
        holder->reset();  // joining itself would never return
        dropped->set_value();
        finish.wait_for(kLimit);
      });
  ASSERT_TRUE(started.has_value());
  *holder = std::move(*started);
  holder.reset();
  owned.set_value();

  ASSERT_EQ(dropped->get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(process_threads().join(0s), 1u);  // still in its body
  finish.set_value();
  EXPECT_EQ(process_threads().join(kLimit), 0u);
  EXPECT_TRUE(gone);
}

TEST(ThreadReaper, CountsEachThreadUntilItsBodyIsGoneAndJoinsItThen) {
  ThreadReaper reaper;
  std::promise<void> first_go;
  std::promise<void> second_go;
  std::atomic<bool> first_gone{false};
  std::atomic<bool> second_gone{false};
  ASSERT_TRUE(reaper.start([token = gone_token(first_gone), go = first_go.get_future().share()] {
    go.wait_for(kLimit);
  }));
  ASSERT_TRUE(reaper.start([token = gone_token(second_gone), go = second_go.get_future().share()] {
    go.wait_for(kLimit);
  }));
  EXPECT_EQ(reaper.join(0s), 2u);

  first_go.set_value();
  ASSERT_TRUE(eventually([&] { return reaper.join(0s) == 1; }));
  EXPECT_TRUE(first_gone);
  EXPECT_FALSE(second_gone);
  second_go.set_value();
  EXPECT_EQ(reaper.join(kLimit), 0u);
  EXPECT_TRUE(second_gone);
}

// Threads handed over, before or after their body ended, and a destructor
// that must wait for one still running.
TEST(ThreadReaper, TakesOverRunningAndEndedThreadsAndWaitsForThemAsItGoes) {
  std::atomic<bool> ended_gone{false};
  auto ended = OwnedThread::start([token = gone_token(ended_gone)] {});
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(eventually([&] { return ended_gone.load(); }));

  std::atomic<bool> running_gone{false};
  std::promise<void> go;
  auto running = OwnedThread::start(
      [token = gone_token(running_gone), go = go.get_future().share()] { go.wait_for(kLimit); });
  ASSERT_TRUE(running.has_value());
  {
    ThreadReaper reaper;
    reaper.adopt(std::move(*running));
    EXPECT_EQ(reaper.join(0s), 1u);
    reaper.adopt(std::move(*ended));
    EXPECT_TRUE(
        eventually([&] { return reaper.join(0s) == 1; }));  // the ended one is not waited for
    go.set_value();
  }
  EXPECT_TRUE(running_gone);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin
