#include "app/calls/call_media.hpp"

namespace tavrin::calls {

// Interim form until the final quality report lands.
void CallMedia::end_call_leg(const std::string& call_id, const std::optional<std::string>& peer) {
  std::lock_guard lock(calls.mutex);
  auto call = calls.value.find(call_id);
  if (call == calls.value.end()) return;
  CallEntry& entry = call->second;
  if (!peer) {
    calls.value.erase(call);
    return;
  }
  std::unique_lock legs_lock(entry.legs->mutex);
  auto& legs = entry.legs->value;
  if (legs.erase(*peer) == 0) return;
  if (legs.empty()) {
    legs_lock.unlock();
    calls.value.erase(call);
    return;
  }
  // The video followed the leg that ended: hand it to one that remains.
  if (entry.video_peer == *peer) entry.video_peer = legs.begin()->first;
}

}  // namespace tavrin::calls
