// The check before a large buffer grows counts what the pass holds against
// the room there was when it first looked, so that a pass taking memory step
// by step is refused by what it needs, not when the machine runs out.
#include <gtest/gtest.h>

#include <cstdint>

#include "pdf/memory_room.hpp"

namespace tavrin::pdf {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(MemoryGuard, CountsWhatThePassHoldsAgainstTheRoomFirstSeen) {
  const std::uint64_t room = memory_room();
  ASSERT_GT(room, MemoryGuard::kUnchecked * 4);
  // Six tenths of the room twice: each fits alone, both do not, though
  // nothing was allocated.
  const std::uint64_t step = room / 10 * 6;
  {
    MemoryGuard guard;
    guard.check(step);
    EXPECT_THROW(guard.check(step), MemoryShortage);
  }
  {
    MemoryGuard guard;
    guard.check(step);
    guard.release(step);
    EXPECT_NO_THROW(guard.check(step));
  }
  // Under the unchecked amount nothing is looked up or refused.
  MemoryGuard small;
  for (int i = 0; i < 8; ++i) EXPECT_NO_THROW(small.check(MemoryGuard::kUnchecked / 8));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::pdf
