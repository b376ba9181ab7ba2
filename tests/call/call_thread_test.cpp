// The call threads of the process's reaper, which a program that ends
// normally joins before its statics go.
#include "call/call_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

// A generous bound, only so that a fault fails instead of hanging.
constexpr auto kLimit = 30s;

// A thread counts as running until what its body captured is gone: the
// destructors of those objects (a forwarder worker's channel, say) may use
// what the waiting program tears down next.
TEST(ReapedCallThreads, CountUntilWhatTheBodyCapturedIsGone) {
  ASSERT_EQ(process_threads().join(kLimit), 0u) << "threads of earlier tests";
  std::promise<void> releasing;
  std::future<void> released_begun = releasing.get_future();
  std::promise<void> let_go;
  std::shared_future<void> go = let_go.get_future().share();
  // Held by the body alone; its release waits until the test lets it go.
  std::shared_ptr<int> captured(new int(0), [&releasing, go](int* value) {
    delete value;
    releasing.set_value();
    go.wait_for(kLimit);
  });
  ASSERT_TRUE(start_call_thread([captured = std::move(captured)] {}));

  EXPECT_EQ(released_begun.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(process_threads().join(0s), 1u);
  let_go.set_value();
  EXPECT_EQ(process_threads().join(kLimit), 0u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
