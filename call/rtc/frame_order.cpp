#include "call/rtc/frame_order.hpp"

#include <algorithm>

namespace tavrin::call::rtc {
namespace {
constexpr std::size_t kEmittedKept = 300;
constexpr std::size_t kKeysKept = 16;
constexpr std::size_t kMaxStashed = 60;

// RTP timestamps wrap at 32 bits: `a` is newer when it is less than half the
// range ahead of `b`.
bool newer(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}
}  // namespace

FrameOrder::Result FrameOrder::add(AssembledFrame frame) {
  Result result;
  const std::int64_t id = *frame.id;
  if (frame.key) {
    if (std::find(keys_.begin(), keys_.end(), std::pair{id, frame.timestamp}) != keys_.end())
      return result;
    // A sender numbering anew still captures later: a key frame captured
    // before the last frame gone on is a late copy, whatever its number.
    if (last_ && newer(last_->second, frame.timestamp)) return result;
    // A key frame whose number is taken is either a late copy or the sender
    // numbering anew (a new encoder); only the capture time tells them apart.
    const bool taken = (last_ && id <= last_->first) || stashed_.contains(id);
    if (taken) {
      if (!last_ || !newer(frame.timestamp, last_->second)) return result;
      // What waits belongs to the old numbering.
      stashed_.clear();
    }
  } else {
    if (emitted_.contains(id) || stashed_.contains(id)) return result;
    // A frame older than one already gone on (a late repair of a frame
    // nothing newer needed) would reach the decoder out of order.
    if (last_ && id < last_->first) return result;
  }
  if (frame.key) stashed_.erase(stashed_.begin(), stashed_.lower_bound(id));
  stashed_.emplace(id, std::move(frame));
  bool moved = true;
  while (moved) {
    moved = false;
    for (auto it = stashed_.begin(); it != stashed_.end(); ++it) {
      const bool ready =
          it->second.key || std::all_of(it->second.deps.begin(), it->second.deps.end(),
                                        [&](std::int64_t d) { return emitted_.contains(d); });
      if (!ready) continue;
      const std::int64_t ready_id = it->first;
      if (it->second.key) {
        emitted_.clear();
        keys_.emplace_back(ready_id, it->second.timestamp);
        if (keys_.size() > kKeysKept) keys_.pop_front();
      }
      // Older frames still waiting can no longer go on in order.
      stashed_.erase(stashed_.begin(), it);
      emitted_.insert(ready_id);
      last_.emplace(ready_id, it->second.timestamp);
      while (emitted_.size() > kEmittedKept) emitted_.erase(emitted_.begin());
      result.ready.push_back(std::move(it->second));
      stashed_.erase(it);
      moved = true;
      break;
    }
  }
  // Waiting on a frame that will not come: a key frame is the way out.
  if (stashed_.size() > kMaxStashed) {
    stashed_.clear();
    result.want_key = true;
  }
  return result;
}

}  // namespace tavrin::call::rtc
