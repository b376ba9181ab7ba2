// The call path probe: which network path a call from this desktop could
// take, found in the background and kept in the probe holder for the page.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/calls/call_media.hpp"
#include "base/async/runtime.hpp"
#include "base/json/value.hpp"
#include "call/rtc/peer_connection.hpp"
#include "call/rtc_stats.hpp"
#include "daemon-client/client.hpp"

namespace tavrin::calls {

// Gathers candidates against the servers and says what appeared, or why it
// could not. Throwing stands for a failed worker.
using PathProbeRunner = std::function<Task<std::expected<call::PathProbeOutcome, std::string>>(
    std::vector<call::rtc::IceServer>)>;

// The real probe on `runtime`'s blocking pool, gathering for 5 seconds.
// The runtime must outlive the runner.
PathProbeRunner blocking_path_probe_runner(Runtime& runtime);

// One probe run; `why` names the reason in the log. Does nothing while
// another run holds `running`. Skipped and failed runs keep the older result.
Task<void> probe_call_path(std::string why, std::shared_ptr<PathProbeHolder> holder,
                           daemon::DaemonClient client, PathProbeRunner runner);

// The usable servers under "ice_servers" of the service's answer; an element
// needs an array "urls" with at least one text.
std::vector<call::rtc::IceServer> call_ice_servers_json(const json::Value& body);

// Sets "checked_at_ms" of an object; anything else comes back unchanged.
json::Value stamp_probe_result(json::Value result, std::uint64_t time_ms);

}  // namespace tavrin::calls
