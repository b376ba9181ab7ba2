// Call test programs end only once the threads their calls started
// unjoined (forwarder workers, health monitors, teardowns) have ended: one
// still running while the program's statics go would touch them.
#include <gtest/gtest.h>

#include <chrono>

#include "call/call_thread.hpp"

namespace tavrin::call {
namespace {

class CallThreadsAtExit : public ::testing::Environment {
 public:
  void TearDown() override {
    const std::size_t left = wait_for_detached_call_threads(std::chrono::seconds(30));
    EXPECT_EQ(left, 0u) << "call threads still running at exit";
  }
};

[[maybe_unused]] ::testing::Environment* const kCallThreadsAtExit =
    ::testing::AddGlobalTestEnvironment(new CallThreadsAtExit);

}  // namespace
}  // namespace tavrin::call
