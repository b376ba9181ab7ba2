// A loop stopped from one of its own tasks, by stop() or by its last owner
// letting go there: the task goes on, and the process's reaper joins the
// thread once it ended.
#include "call/rtc/event_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "base/owned_thread.hpp"

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

// A generous bound, only so that a fault fails instead of hanging.
constexpr auto kLimit = 30s;

TEST(EventLoop, StoppedOnItsOwnThreadItEndsAfterTheTaskAndIsJoinedByTheReaper) {
  for (const bool drop_last : {false, true}) {
    SCOPED_TRACE(drop_last ? "last owner let go" : "stop()");
    ASSERT_EQ(process_threads().join(kLimit), 0u) << "threads of earlier cases";
    auto started = EventLoop::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    std::shared_ptr<EventLoop> loop = std::move(*started);
    std::promise<void> gate;
    std::promise<bool> still_current;
    loop->post([loop, gate = gate.get_future().share(), &still_current, drop_last]() mutable {
      gate.wait();
      if (drop_last) {
        loop.reset();
        still_current.set_value(true);
      } else {
        loop->stop();
        still_current.set_value(loop->is_current());
      }
    });
    if (drop_last) loop.reset();
    gate.set_value();

    auto answer = still_current.get_future();
    ASSERT_EQ(answer.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(process_threads().join(kLimit), 0u);
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
