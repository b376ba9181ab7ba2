#include "call/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using Generator = std::uint64_t (*)();

std::uint64_t wall_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}
std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The first output of std::mt19937_64 seeded with `seed`, at a fraction of
// the cost of seeding one: only words 0, 1 and 156 of the seeded state go
// into it.
std::uint64_t twister_first(std::uint64_t seed) {
  std::uint64_t x = seed, x1 = 0;
  for (std::uint64_t i = 1; i <= 156; ++i) {
    x = 6364136223846793005ULL * (x ^ (x >> 62)) + i;
    if (i == 1) x1 = x;
  }
  const std::uint64_t lower = (std::uint64_t{1} << 31) - 1;
  const std::uint64_t y = (seed & ~lower) | (x1 & lower);
  std::uint64_t z = x ^ (y >> 1) ^ ((y & 1) != 0 ? 0xB5026F5AA96619E9ULL : 0);
  z ^= (z >> 29) & 0x5555555555555555ULL;
  z ^= (z << 17) & 0x71D67FFFEDA60000ULL;
  z ^= (z << 37) & 0xFFF7EEE000000000ULL;
  return z ^ (z >> 43);
}

// One draw with the readings of both clocks taken just before and after it.
struct TimedDraw {
  std::uint64_t value = 0;
  std::uint64_t wall_before = 0, wall_after = 0;
  std::uint64_t steady_before = 0, steady_after = 0;
};

struct Drawn {
  std::vector<std::uint64_t> values;  // every draw of every thread
  std::vector<TimedDraw> timed;
};

// `threads` threads, released at one instant after a first draw each (a
// thread's first call may set up state of its own), each drawing `each`
// more values back to back, the first `timed` of them timed.
Drawn draw_at_once(Generator draw, int threads, int each, int timed = 0) {
  std::vector<std::vector<std::uint64_t>> values(threads);
  std::vector<std::vector<TimedDraw>> timings(threads);
  std::latch start(threads);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      values[t].reserve(each + 1);
      values[t].push_back(draw());
      start.arrive_and_wait();
      for (int i = 0; i < each; ++i) {
        if (i >= timed) {
          values[t].push_back(draw());
          continue;
        }
        TimedDraw d;
        d.wall_before = wall_ns();
        d.steady_before = steady_ns();
        d.value = draw();
        d.steady_after = steady_ns();
        d.wall_after = wall_ns();
        values[t].push_back(d.value);
        timings[t].push_back(d);
      }
    });
  }
  for (std::thread& thread : running) thread.join();
  Drawn out;
  for (const auto& v : values) out.values.insert(out.values.end(), v.begin(), v.end());
  for (const auto& v : timings) out.timed.insert(out.timed.end(), v.begin(), v.end());
  return out;
}

// Whether a generator seeded from the clock could have given the draw, for
// any nanosecond either clock showed during it: the reading itself, the
// reading mixed by splitmix64 (the first output of a SplitMix64 generator
// seeded with it), or the first output of a Mersenne twister seeded with it.
// The whole reading is searched: a generator that read a clock during the
// draw read a nanosecond inside it, however slow the clock reads were.
bool clock_explains(const TimedDraw& d) {
  const std::pair<std::uint64_t, std::uint64_t> readings[] = {{d.wall_before, d.wall_after},
                                                              {d.steady_before, d.steady_after}};
  for (const auto& [from, to] : readings) {
    for (std::uint64_t t = from; t <= to; ++t)
      if (d.value == t || d.value == splitmix64(t) || d.value == twister_first(t)) return true;
  }
  return false;
}

// How long the readings of a draw took; a wall clock set back during it
// makes the draw unusable.
std::uint64_t reading_span(const TimedDraw& d) {
  if (d.wall_after < d.wall_before || d.steady_after < d.steady_before) return UINT64_MAX;
  return (d.wall_after - d.wall_before) + (d.steady_after - d.steady_before);
}

// How many draws are searched: the shortest readings, since the cost grows
// with a reading's length and a thread put aside mid-draw makes one long.
constexpr std::size_t kSearchedDraws = 4;

// How many of the searched draws a clock-seeded generator explains.
int explained_by_the_clock(Drawn drawn) {
  std::sort(drawn.timed.begin(), drawn.timed.end(), [](const TimedDraw& a, const TimedDraw& b) {
    return reading_span(a) < reading_span(b);
  });
  int explained = 0;
  for (std::size_t i = 0; i < std::min(kSearchedDraws, drawn.timed.size()); ++i)
    if (reading_span(drawn.timed[i]) != UINT64_MAX) explained += clock_explains(drawn.timed[i]);
  return explained;
}

// Stand-ins for what random_u64 must not be: generators seeded from the
// clock at every call.
std::uint64_t twister_seeded_by_the_clock() {
  return std::mt19937_64(wall_ns())();
}
std::uint64_t splitmix_seeded_by_the_clock() {
  return splitmix64(steady_ns());
}

// Calls made at once on several threads, and back to back on one, must not
// repeat, and no bit may be stuck: a clock or a counter shows as either.
TEST(RandomU64, ValuesDoNotRepeatAndEveryBitVaries) {
  const Drawn drawn = draw_at_once(random_u64, 8, 999);
  const int n = static_cast<int>(drawn.values.size());
  const std::set<std::uint64_t> distinct(drawn.values.begin(), drawn.values.end());
  EXPECT_EQ(distinct.size(), drawn.values.size());
  std::array<int, 64> ones{};
  for (const auto v : drawn.values)
    for (int bit = 0; bit < 64; ++bit) ones[bit] += static_cast<int>((v >> bit) & 1);
  for (int bit = 0; bit < 64; ++bit) {
    // 8000 fair draws land within 45..55 % far beyond any chance of failing.
    EXPECT_GT(ones[bit], n * 45 / 100) << "bit " << bit;
    EXPECT_LT(ones[bit], n * 55 / 100) << "bit " << bit;
  }
}

// Values drawn back to back on one thread and at once on several are never
// what a generator seeded from the clock at the draw gives; the same look
// finds such generators out.
TEST(RandomU64, NoValueIsWhatAClockSeededGeneratorGives) {
  for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{5489}, wall_ns(), steady_ns()})
    ASSERT_EQ(twister_first(seed), std::mt19937_64(seed)()) << seed;
  constexpr int kLookThreads = 4;
  constexpr int kTimed = 3;
  EXPECT_EQ(explained_by_the_clock(draw_at_once(random_u64, kLookThreads, kTimed, kTimed)), 0);

  const struct {
    const char* name;
    Generator draw;
  } stand_ins[] = {
      {"a Mersenne twister seeded by the clock", twister_seeded_by_the_clock},
      {"SplitMix64 seeded by the clock", splitmix_seeded_by_the_clock},
  };
  for (const auto& stand_in : stand_ins) {
    EXPECT_GT(explained_by_the_clock(draw_at_once(stand_in.draw, kLookThreads, kTimed, kTimed)), 0)
        << stand_in.name;
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
