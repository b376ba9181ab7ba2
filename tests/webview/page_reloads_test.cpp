#include "webview/page_reloads.hpp"

#include <gtest/gtest.h>

namespace tavrin::webview {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using Wait = std::optional<std::chrono::milliseconds>;

// A page that ends soon after every load is reloaded at doubling waits, then
// no more; one that lived a while after its reload is reloaded at once again.
TEST(PageReloads, AtOnceThenAtDoublingWaitsWhileItKeepsEndingThenNoMore) {
  PageReloads reloads;
  PageReloads::Clock::time_point now{};
  std::vector<Wait> waits;
  for (int end = 0; end < 7; ++end) {
    Wait wait = reloads.after_end(now);
    waits.push_back(wait);
    now += wait.value_or(0ms) + 2s;  // ends two seconds after each reload
  }
  EXPECT_EQ(waits,
            (std::vector<Wait>{0ms, 1000ms, 2000ms, 4000ms, 8000ms, std::nullopt, std::nullopt}));

  PageReloads lived;
  now = {};
  EXPECT_EQ(lived.after_end(now), Wait(0ms));
  EXPECT_EQ(lived.after_end(now + 1s), Wait(1000ms));
  // It lived for longer than that after the reload: a fresh start.
  EXPECT_EQ(lived.after_end(now + 1s + 1000ms + PageReloads::kSoon), Wait(0ms));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::webview
