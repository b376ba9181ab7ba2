#include "webview/page_reloads.hpp"

namespace tavrin::webview {

std::optional<std::chrono::milliseconds> PageReloads::after_end(Clock::time_point now) {
  bool soon = last_reload_ && now - *last_reload_ < kSoon;
  in_a_row_ = soon ? in_a_row_ + 1 : 1;
  if (in_a_row_ > kReloadsInARow) return std::nullopt;
  std::chrono::milliseconds wait{0};
  if (in_a_row_ > 1) wait = first_wait_ * (1 << (in_a_row_ - 2));
  last_reload_ = now + wait;
  return wait;
}

}  // namespace tavrin::webview
