#include "call/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

// Calls made at once on several threads, and back to back on one, must not
// repeat, and no bit may be stuck: a clock or a counter shows as either.
TEST(RandomU64, ValuesDoNotRepeatAndEveryBitVaries) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::array<std::vector<std::uint64_t>, kThreads> drawn;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(random_u64());
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::uint64_t> distinct;
  std::array<int, 64> ones{};
  for (const auto& values : drawn) {
    for (const auto v : values) {
      distinct.insert(v);
      for (int bit = 0; bit < 64; ++bit) ones[bit] += static_cast<int>((v >> bit) & 1);
    }
  }
  EXPECT_EQ(distinct.size(), std::size_t{kThreads * kEach});
  for (int bit = 0; bit < 64; ++bit) {
    // 8000 fair draws land within 45..55 % far beyond any chance of failing.
    EXPECT_GT(ones[bit], kThreads * kEach * 45 / 100) << "bit " << bit;
    EXPECT_LT(ones[bit], kThreads * kEach * 55 / 100) << "bit " << bit;
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
