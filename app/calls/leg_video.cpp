#include <utility>

#include "app/calls/call_media.hpp"
#include "app/calls/frame_forwarder.hpp"
#include "base/log/log.hpp"
#include "call/leg.hpp"

namespace tavrin::calls {
namespace {

constexpr std::string_view kLegVideoLog = "tavrin_lib::calls::engine";

// The leg's own sent video, as the call's own-video forwarder takes it: a
// key frame starts a new replay run. A frame the forwarder cannot queue is
// refused, so the window gets nothing more until a key frame.
call::LocalVideoTap own_video_tap(SharedFrameSink sink) {
  return [sink = std::move(sink)](call::ByteView frame, bool key, std::int64_t time_ms) {
    return (*sink)(frame, key ? 1 : 0, time_ms);
  };
}

void give_sink_to(LegMediaCell& media, const SharedFrameSink& sink) {
  std::lock_guard lock(media.mutex);
  if (media.value && sink) call::set_leg_camera_tap(*media.value, own_video_tap(sink));
}

// A window registered under (call, video), else under (call, the same
// video with the empty peer id) while the call has no leg yet.
PageChannel waiting_window(const std::map<std::pair<std::string, WatchedVideo>, PageChannel>& table,
                           const std::string& call_id, WatchedVideo::Kind kind,
                           const std::string& peer_id, bool first_leg) {
  if (auto it = table.find({call_id, WatchedVideo{kind, peer_id}}); it != table.end())
    return it->second;
  if (first_leg) {
    if (auto it = table.find({call_id, WatchedVideo{kind, ""}}); it != table.end())
      return it->second;
  }
  return nullptr;
}

}  // namespace

Result<void> CallMedia::attach_call_window_to_leg(const std::string& call_id, bool own,
                                                  const std::string& peer, bool screen,
                                                  PageChannel channel) {
  WatchedVideo watched;
  if (own) {
    watched.kind = WatchedVideo::Kind::Own;
  } else {
    watched.kind = screen ? WatchedVideo::Kind::Screen : WatchedVideo::Kind::Peer;
    watched.peer = peer;
  }
  {
    std::lock_guard lock(waiting_windows.mutex);
    waiting_windows.value.insert_or_assign({call_id, watched}, channel);
  }
  std::shared_ptr<FrameForwarder> forwarder;
  {
    std::lock_guard lock(calls.mutex);
    if (auto call = calls.value.find(call_id); call != calls.value.end()) {
      if (own) {
        forwarder = call->second.own_video;
      } else {
        std::lock_guard legs_lock(call->second.legs->mutex);
        const auto& legs = call->second.legs->value;
        auto leg = legs.find(peer);
        if (leg == legs.end() && legs.size() == 1 && (peer.empty() || legs.begin()->first.empty()))
          leg = legs.begin();
        if (leg != legs.end())
          forwarder = screen ? leg->second.screen_video : leg->second.peer_video;
      }
    }
  }
  const char* own_text = own ? "true" : "false";
  if (!forwarder) {
    log::event(log::Level::Debug, kLegVideoLog, "call media: window waits for its leg",
               {{"call", call_id}, {"peer", peer}, {"own", own_text}});
    return {};
  }
  Result<void> attached = attach_frame_channel(*forwarder, std::move(channel));
  if (!attached) return attached;
  log::event(log::Level::Debug, kLegVideoLog, "call media: window watches",
             {{"call", call_id}, {"peer", peer}, {"own", own_text}});
  return {};
}

std::optional<RefusedLeg> CallMedia::insert_call_leg(const std::string& call_id,
                                                     const std::string& peer_id, CallLeg leg,
                                                     const LegStartEnded& ended) {
  std::lock_guard lock(calls.mutex);
  if (ended && ended->load()) return RefusedLeg{std::move(leg), LegRefusal::Ended};
  auto call = calls.value.find(call_id);
  if (call == calls.value.end()) return RefusedLeg{std::move(leg), LegRefusal::NoCall};
  CallEntry& entry = call->second;
  std::lock_guard legs_lock(entry.legs->mutex);
  auto& legs = entry.legs->value;
  // Refused before the call's video is touched: the stored leg keeps it.
  if (legs.contains(peer_id)) return RefusedLeg{std::move(leg), LegRefusal::LegThere};
  if (!entry.video_peer) {
    give_sink_to(*leg.media, entry.frame_sink);
    entry.video_peer = peer_id;
  }
  {
    std::lock_guard windows_lock(waiting_windows.mutex);
    const auto& table = waiting_windows.value;
    const bool first_leg = legs.empty();
    if (PageChannel window =
            waiting_window(table, call_id, WatchedVideo::Kind::Peer, peer_id, first_leg);
        window && leg.peer_video) {
      (void)attach_frame_channel(*leg.peer_video, window);
      log::event(log::Level::Debug, kLegVideoLog,
                 "call media: a waiting window takes this leg's video",
                 {{"call", call_id}, {"peer", peer_id}});
    }
    if (PageChannel window =
            waiting_window(table, call_id, WatchedVideo::Kind::Screen, peer_id, first_leg);
        window && leg.screen_video) {
      (void)attach_frame_channel(*leg.screen_video, window);
    }
  }
  legs.emplace(peer_id, std::move(leg));
  return std::nullopt;
}

std::pair<SharedFrameSink, std::shared_ptr<FrameForwarder>> CallMedia::start_own_video_forwarder(
    const std::string& call_id) {
  PageChannel channel;
  {
    std::lock_guard lock(waiting_windows.mutex);
    auto it = waiting_windows.value.find({call_id, WatchedVideo{WatchedVideo::Kind::Own, ""}});
    if (it != waiting_windows.value.end()) channel = it->second;
  }
  return start_frame_forwarder(std::move(channel));
}

std::string hand_frame_sink_to_leg(const SharedFrameSink& sink, const std::string& peer_id,
                                   LegMediaCell& media) {
  give_sink_to(media, sink);
  return peer_id;
}

}  // namespace tavrin::calls
