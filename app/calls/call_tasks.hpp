// The background work and shared steps of call media that several call
// operations start: hold, ICE restarts and leg events, the call key
// follower and the call-health monitor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/calls/call_media.hpp"
#include "base/async/channels.hpp"
#include "base/async/runtime.hpp"
#include "call/leg.hpp"
#include "daemon-client/client.hpp"

namespace tavrin::calls {

// The call key the service hands out for a call.
struct CallKeyGrant {
  std::vector<std::uint8_t> key;
  std::uint64_t epoch = 0;
  std::uint32_t own_index = 0;
  bool operator==(const CallKeyGrant&) const = default;
};

// The grant under "key_b64", "epoch" and "own_index", or none when
// malformed; also when SFrame could not use it: a key under 16 bytes or an
// own index that does not fit its 16 key-id bits (call_key.cpp).
std::optional<CallKeyGrant> read_call_key_grant(const json::Value& value);

// Holds or resumes a call's media: {"on_hold": bool}, or "no media for this
// call" (call_hold.cpp).
Task<Result<json::Value>> hold_call_media(CallMedia& media, Runtime& runtime, std::string call_id,
                                          bool on);

// Makes an ICE restart offer on the leg and posts it; true when the service
// took it (ice_restart.cpp).
Task<bool> restart_leg_ice(Runtime& runtime, std::string call_id, std::string peer_id,
                           daemon::DaemonClient client, LegMediaHandle media,
                           std::shared_ptr<IceRestartCell> restart_at);

// The task that follows a caller leg's events: its candidates and its
// connection state (ice_restart.cpp). Holds the leg's media weakly.
void spawn_leg_event_task(Runtime& runtime, daemon::DaemonClient client, std::string call_id,
                          std::string peer_id, const CallLeg& leg,
                          QueueReceiver<call::LegEvent> events);

// Keeps the engine's SFrame key in step with the service's; ends with the
// engine (key_follower.cpp).
void spawn_call_key_follower(Runtime& runtime, daemon::DaemonClient client, std::string call_id,
                             std::weak_ptr<call::CallEngine> engine, CallKeyGrant key);

// The call's health thread: checks the devices every 500 ms and samples the
// legs' statistics; ends when the leg table is gone
// (call_health_monitor.cpp).
void start_call_health_monitor(std::string call_id, std::weak_ptr<LegTable> legs,
                               std::shared_ptr<call::FrameCounters> counters,
                               std::shared_ptr<Guarded<std::optional<json::Value>>> health);

}  // namespace tavrin::calls
