#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/calls/call_media.hpp"
#include "app/calls/call_quality_report.hpp"
#include "call/call_thread.hpp"

namespace tavrin::calls {

namespace {

// What an ended leg set leaves to be released off the caller's thread:
// closing peer connections and stopping an engine's captures can take a
// while, and a command must not wait for the media stack.
struct EndedCallObjects {
  std::vector<LegMediaHandle> media;
  std::optional<CallEntry> entry;
};

// Releases the media handles in the order collected, then the call.
void release_call_objects(EndedCallObjects objects) {
  for (LegMediaHandle& handle : objects.media) handle.reset();
  objects.entry.reset();
}

// Keeps the leg's last quality sample in the call's ended legs and hands its
// media to `objects`; the leg's other parts go with `leg`.
void finish_call_leg(CallEntry& entry, const std::string& peer_id, CallLeg leg,
                     EndedCallObjects& objects) {
  if (leg.stats) {
    std::lock_guard stats_lock(leg.stats->mutex);
    entry.ended_legs.push_back(
        {peer_id, leg.stats->value.transport,
         call::take_call_quality_sample(leg.stats->value, call::quality_clock_ms())});
  }
  objects.media.push_back(std::move(leg.media));
}

}  // namespace

void CallMedia::end_call_leg(const std::string& call_id, const std::optional<std::string>& peer) {
  // A start still building one of these legs must not store it afterwards.
  // The mark is set before the call table is taken and the start reads it
  // under that lock: either the start stored before this end removes, or it
  // sees the mark. A marked start no longer counts as starting, so a new
  // start of the leg need not wait for it to wind down.
  {
    std::lock_guard lock(starting_legs.mutex);
    std::erase_if(starting_legs.value, [&](const auto& item) {
      const auto& [key, ended] = item;
      if (key.first != call_id || (peer && key.second != *peer)) return false;
      ended->store(true);
      return true;
    });
  }

  EndedCallObjects objects;
  // The leg that feeds the call's own video from now on, given its sink once
  // the call table is released: its media lock may be held for seconds.
  SharedFrameSink handed_sink;
  std::string handed_peer;
  LegMediaHandle handed_media;
  {
    std::lock_guard lock(calls.mutex);
    auto call = calls.value.find(call_id);
    if (call == calls.value.end()) return;
    CallEntry& entry = call->second;

    bool remove_call = true;
    {
      std::lock_guard legs_lock(entry.legs->mutex);
      auto& legs = entry.legs->value;
      if (peer) {
        if (auto leg = legs.find(*peer); leg != legs.end()) {
          CallLeg ended = std::move(leg->second);
          legs.erase(leg);
          finish_call_leg(entry, *peer, std::move(ended), objects);
        }
        // The call's own video followed the leg that ended: a remaining leg
        // feeds it now.
        if (entry.video_peer == *peer) {
          if (legs.empty()) {
            entry.video_peer.reset();
          } else {
            const auto& [next_peer, next_leg] = *legs.begin();
            entry.video_peer = next_peer;
            if (next_leg.media) {
              handed_sink = entry.frame_sink;
              handed_peer = next_peer;
              handed_media = next_leg.media;
            }
          }
        }
        remove_call = legs.empty();
      } else {
        std::map<std::string, CallLeg> taken = std::exchange(legs, {});
        for (auto& [peer_id, leg] : taken) {
          finish_call_leg(entry, peer_id, std::move(leg), objects);
        }
      }
    }

    if (remove_call) {
      objects.entry = std::move(entry);
      calls.value.erase(call);
      std::string report = write_call_quality_report(*objects.entry, "ended");
      std::lock_guard reports_lock(recent_call_reports.mutex);
      recent_call_reports.value.store(call_id, call::RecentCallReports::Clock::now(),
                                      std::move(report));
    }
    if (!peer) {
      std::lock_guard windows_lock(waiting_windows.mutex);
      std::erase_if(waiting_windows.value,
                    [&](const auto& registration) { return registration.first.first == call_id; });
    }
  }

  if (handed_media) {
    (void)hand_frame_sink_to_leg(handed_sink, handed_peer, *handed_media);
    // Should that leg have ended meanwhile, this was its last reference.
    objects.media.push_back(std::move(handed_media));
  }

  if (objects.media.empty() && !objects.entry) return;
  auto shared = std::make_shared<EndedCallObjects>(std::move(objects));
  auto started = call::start_call_thread([shared] { release_call_objects(std::move(*shared)); });
  // Without a thread of its own the release happens here, late rather than
  // never.
  if (!started) release_call_objects(std::move(*shared));
}

}  // namespace tavrin::calls
