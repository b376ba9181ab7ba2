#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async/channels.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timing.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class AsyncTest : public ::testing::Test {
 protected:
  Runtime rt{Runtime::Options{2, 2}};
};

TEST_F(AsyncTest, BoundedQueueKeepsOrderAndWaitsForRoom) {
  auto [tx, rx] = bounded_queue<int>(2);
  std::vector<int> got;
  rt.block_on([](QueueSender<int> tx, QueueReceiver<int>& rx, std::vector<int>& got,
                 Runtime& rt) -> Task<void> {
    // The producer sends five into a queue of two: it waits for the reader.
    TaskHandle producer = rt.spawn([](QueueSender<int> tx) -> Task<void> {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await tx.send(i));
    }(std::move(tx)));
    while (true) {
      Received<int> r = co_await rx.recv();
      if (!r) {
        EXPECT_EQ(r.status, RecvStatus::Closed);
        break;
      }
      got.push_back(*r.value);
    }
    co_await producer.join();
  }(std::move(tx), rx, got, rt));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(AsyncTest, QueueClosedForSendersOnceReceiverIsGone) {
  auto [tx, rx] = bounded_queue<std::string>(4);
  rx.close();
  auto sent = rt.block_on(tx.send("lost"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "lost");  // the value comes back
  std::string v = "x";
  EXPECT_EQ(tx.try_send(v), QueueSender<std::string>::TrySend::Closed);
}

TEST_F(AsyncTest, QueueReceiveTimesOutAndTrySendReportsFull) {
  auto [tx, rx] = bounded_queue<Notice>(1);
  Notice n;
  EXPECT_EQ(tx.try_send(n), QueueSender<Notice>::TrySend::Sent);
  EXPECT_EQ(tx.try_send(n), QueueSender<Notice>::TrySend::Full);
  EXPECT_EQ(rt.block_on(rx.recv(Clock::now() + 1ms)).status, RecvStatus::Ok);
  EXPECT_EQ(rt.block_on(rx.recv(Clock::now() + 1ms)).status, RecvStatus::TimedOut);
}

TEST_F(AsyncTest, OneShotDroppedSenderReadsAsClosed) {
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.send(7));
    auto r = rt.block_on(rx.recv());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r.value, 7);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rt.block_on(rx.recv()).status, RecvStatus::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));  // nobody waits
  }
}

TEST_F(AsyncTest, QueueTryReceiveTakesWhatIsQueuedWithoutWaiting) {
  auto [tx, rx] = bounded_queue<int>(2);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(rt.block_on(tx.send(1)));
  EXPECT_TRUE(rt.block_on(tx.send(2)));
  int third = 3;
  EXPECT_EQ(tx.try_send(third), QueueSender<int>::TrySend::Full);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  // Taking one made room.
  EXPECT_EQ(tx.try_send(third), QueueSender<int>::TrySend::Sent);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(2));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(3));
  EXPECT_FALSE(rx.try_recv());
}

TEST(OneShotInlineTest, InlineSendResumesTheWaiterBeforeReturning) {
  struct Case {
    bool inline_send;
    bool resumed_before_return;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.inline_send ? "send_inline" : "send");
    // One worker: the waiter starts first and is waiting when the sender runs.
    Runtime one{Runtime::Options{1, 1}};
    auto [tx, rx] = oneshot<int>();
    std::atomic<int> got{0};
    TaskHandle waiter = one.spawn([](OneShotReceiver<int> rx, std::atomic<int>& got) -> Task<void> {
      auto r = co_await rx.recv();
      if (r) got = *r.value;
    }(std::move(rx), got));
    const int seen_at_return = one.block_on(
        [](OneShotSender<int> tx, bool inline_send, std::atomic<int>& got) -> Task<int> {
          if (inline_send)
            EXPECT_TRUE(tx.send_inline(5));
          else
            EXPECT_TRUE(tx.send(5));
          co_return got.load();
        }(std::move(tx), c.inline_send, got));
    EXPECT_EQ(seen_at_return == 5, c.resumed_before_return);
    one.block_on(waiter.join());
    EXPECT_EQ(got, 5);
  }
}

TEST_F(AsyncTest, BroadcastDropsWithoutReceiversAndCountsLag) {
  BroadcastSender<int> tx(3);
  EXPECT_EQ(tx.send(0), 0u);  // nobody subscribed: lost
  BroadcastReceiver<int> rx = tx.subscribe();
  for (int i = 1; i <= 5; ++i) tx.send(i);
  auto first = rt.block_on(rx.recv());
  EXPECT_EQ(first.kind, BroadcastItem<int>::Kind::Lagged);
  EXPECT_EQ(first.missed, 2u);
  for (int expect : {3, 4, 5}) {
    auto item = rt.block_on(rx.recv());
    ASSERT_EQ(item.kind, BroadcastItem<int>::Kind::Value);
    EXPECT_EQ(*item.value, expect);
  }
}

TEST_F(AsyncTest, WatchSeesOnlyTheLatestValue) {
  WatchSender<int> tx(0);
  WatchReceiver<int> rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(AsyncTest, WatchSendWithoutReceiversKeepsValue) {
  WatchSender<int> tx(5);
  EXPECT_FALSE(tx.send(6));
  EXPECT_EQ(tx.borrow(), 5);
}

TEST_F(AsyncTest, AbortStopsAWaitingTaskWithoutResumingIt) {
  auto [tx, rx] = bounded_queue<int>(1);
  std::atomic<bool> resumed{false};
  TaskHandle task = rt.spawn([](QueueReceiver<int> rx, std::atomic<bool>& resumed) -> Task<void> {
    co_await rx.recv();
    resumed = true;
  }(std::move(rx), resumed));
  task.abort();
  rt.block_on(task.join());
  EXPECT_TRUE(task.is_finished());
  EXPECT_FALSE(resumed);
  // The aborted task dropped its receiver: the queue is closed.
  EXPECT_FALSE(rt.block_on(tx.send(1)));
}

TEST_F(AsyncTest, AsyncMutexSerialisesAcrossWaits) {
  AsyncMutex mutex;
  int inside = 0;
  int most = 0;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.push_back(rt.spawn([](AsyncMutex& m, int& inside, int& most) -> Task<void> {
      auto guard = co_await m.lock();
      most = std::max(most, ++inside);
      co_await sleep_for(100us);
      --inside;
    }(mutex, inside, most)));
  for (auto& t : tasks) rt.block_on(t.join());
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(AsyncTest, BlockingWorkRunsOffTheRuntimeThreads) {
  std::thread::id caller;
  std::thread::id worker;
  int result =
      rt.block_on([](Runtime& rt, std::thread::id& caller, std::thread::id& worker) -> Task<int> {
        caller = std::this_thread::get_id();
        co_return co_await rt.blocking([&worker] {
          worker = std::this_thread::get_id();
          return 42;
        });
      }(rt, caller, worker));
  EXPECT_EQ(result, 42);
  EXPECT_NE(caller, worker);
}

// Work that throws still ends the wait, with its description as the error.
TEST_F(AsyncTest, BlockingToEndTurnsAThrowIntoItsText) {
  auto run = [](Runtime& rt, bool fail) -> Task<std::expected<int, std::string>> {
    auto work = [fail]() -> int {
      if (fail) throw std::runtime_error("disk on fire");
      return 7;
    };
    co_return co_await rt.blocking_to_end(work);
  };
  EXPECT_EQ(rt.block_on(run(rt, false)), 7);
  EXPECT_EQ(rt.block_on(run(rt, true)), std::unexpected(std::string("disk on fire")));
}

TEST(TimingsTest, DefaultTableIsTheServiceLinkSchedule) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const Timings t;
  // Reconnect attempt n waits entry min(n - 1, 5); the link task's first
  // attempts wait 1, 2, 4 and 8 s; the watchdog pings every 15 s and gives
  // up after three pongs missed by 5 s each.
  EXPECT_EQ(t.reconnect_delays,
            (std::array<Timings::Duration, 6>{seconds(1), seconds(2), seconds(4), seconds(8),
                                              seconds(16), seconds(30)}));
  EXPECT_EQ(t.link_attempt_waits,
            (std::array<Timings::Duration, 4>{seconds(1), seconds(2), seconds(4), seconds(8)}));
  EXPECT_EQ(t.ping_interval, seconds(15));
  EXPECT_EQ(t.pong_timeout, seconds(5));
  EXPECT_EQ(t.missed_pong_limit, 3u);
  EXPECT_EQ(t.request_timeout, seconds(120));
  EXPECT_EQ(t.long_request_timeout, seconds(3600));
  EXPECT_EQ(t.liveness_probe_timeout, milliseconds(1500));
  EXPECT_EQ(t.speed_up, 1);
}

TEST(TimingsTest, ShrunkTableStillNamesTheRealDurations) {
  const Timings t = Timings{}.shrunk(10).shrunk(100);
  EXPECT_EQ(t.speed_up, 1000);
  EXPECT_EQ(t.ping_interval, std::chrono::milliseconds(15));
  EXPECT_EQ(t.real(t.ping_interval), std::chrono::seconds(15));
  EXPECT_EQ(t.real(t.reconnect_delays[5]), std::chrono::seconds(30));
  EXPECT_EQ(Timings{}.real(std::chrono::seconds(8)), std::chrono::seconds(8));
}

TEST(TimingsTest, ShrunkTableKeepsEveryDurationPositive) {
  Timings t = Timings{}.shrunk(1'000'000'000'000LL);
  EXPECT_EQ(t.ping_interval, Timings::Duration(1));
  EXPECT_EQ(t.reconnect_delays[5], Timings::Duration(1));
  Timings k = Timings{}.shrunk(1000);
  EXPECT_EQ(k.request_timeout, std::chrono::milliseconds(120));
  EXPECT_EQ(k.reconnect_delays[5], std::chrono::milliseconds(30));
  {
    ScopedTimings scoped(k);
    EXPECT_EQ(timings().pong_timeout, std::chrono::milliseconds(5));
  }
  EXPECT_EQ(timings().pong_timeout, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavrin
