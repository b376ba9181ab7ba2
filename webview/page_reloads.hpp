// When to reload a page whose web process ended (a crash, the out-of-memory
// killer): at once, unless it ended soon after the reload before. Then after
// doubling waits, and not again after a few such ends in a row, so a page
// that brings its process down at every load does not loop.
#pragma once

#include <chrono>
#include <optional>

namespace tavrin::webview {

class PageReloads {
 public:
  using Clock = std::chrono::steady_clock;
  // An end this soon after a reload counts as one more in a row.
  static constexpr std::chrono::seconds kSoon{30};
  // Ends in a row that are still reloaded: at once, then 1, 2, 4 and 8 s later.
  static constexpr int kReloadsInARow = 5;
  static constexpr std::chrono::milliseconds kFirstWait{1000};

  explicit PageReloads(std::chrono::milliseconds first_wait = kFirstWait)
      : first_wait_(first_wait) {}

  // The wait before the reload after an end at `now`; none: give up.
  std::optional<std::chrono::milliseconds> after_end(Clock::time_point now);
  // Ends in a row so far, the last one counted.
  int in_a_row() const { return in_a_row_; }

 private:
  std::chrono::milliseconds first_wait_;
  std::optional<Clock::time_point> last_reload_;
  int in_a_row_ = 0;
};

}  // namespace tavrin::webview
