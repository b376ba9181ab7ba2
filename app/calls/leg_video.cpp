#include "app/calls/call_media.hpp"
#include "app/calls/frame_forwarder.hpp"

namespace tavrin::calls {

// Interim forms until the window bookkeeping lands.

Result<void> CallMedia::attach_call_window_to_leg(const std::string&, bool, const std::string&,
                                                  bool, PageChannel) {
  return std::unexpected(Error(std::string("call windows are not served yet")));
}

std::optional<CallLeg> CallMedia::insert_call_leg(const std::string& call_id,
                                                  const std::string& peer_id, CallLeg leg) {
  std::lock_guard lock(calls.mutex);
  CallEntry& entry = calls.value[call_id];
  std::lock_guard legs_lock(entry.legs->mutex);
  entry.legs->value.insert_or_assign(peer_id, std::move(leg));
  if (!entry.video_peer) entry.video_peer = peer_id;
  return std::nullopt;
}

std::pair<SharedFrameSink, std::shared_ptr<FrameForwarder>> CallMedia::start_own_video_forwarder(
    const std::string&) {
  return start_frame_forwarder(nullptr);
}

std::string hand_frame_sink_to_leg(const SharedFrameSink&, const std::string& peer_id,
                                   LegMediaCell&) {
  return peer_id;
}

}  // namespace tavrin::calls
