// Call test programs end only once the process's reaper joined the threads
// their calls left to it (forwarder workers, health monitors, teardowns,
// name lookups): one still running while the program's statics go would
// touch them.
#include <gtest/gtest.h>

#include <chrono>

#include "base/owned_thread.hpp"

namespace tavrin::call {
namespace {

class CallThreadsAtExit : public ::testing::Environment {
 public:
  void TearDown() override {
    const std::size_t left = process_threads().join(std::chrono::seconds(30));
    EXPECT_EQ(left, 0u) << "call threads still running at exit";
  }
};

[[maybe_unused]] ::testing::Environment* const kCallThreadsAtExit =
    ::testing::AddGlobalTestEnvironment(new CallThreadsAtExit);

}  // namespace
}  // namespace tavrin::call
