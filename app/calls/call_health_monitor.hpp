// The body of a call's health thread, which start_call_health_monitor
// (call_tasks.hpp) starts once per call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/calls/call_media.hpp"
#include "base/json/value.hpp"
#include "call/frame_transform.hpp"

namespace tavrin::calls {

// Every health interval: evaluates one leg of the call (a connected one
// first) into `health`, counts a report that differs from the one before on
// every leg, and on every 4th and 10th pass feeds every leg's statistics
// into its record. A leg's media lock is held only to take its media, never
// across the slow tools a check runs. Returns when the leg table is gone.
void run_call_health_monitor(const std::string& call_id, const std::weak_ptr<LegTable>& legs,
                             const std::shared_ptr<call::FrameCounters>& counters,
                             const std::shared_ptr<Guarded<std::optional<json::Value>>>& health);

}  // namespace tavrin::calls
