// The network-change watcher: re-runs the call path probe shortly after
// start-up and after every network change the local service reports.
#pragma once

#include <memory>

#include "app/calls/call_media.hpp"
#include "app/calls/path_probe.hpp"
#include "base/async/runtime.hpp"
#include "daemon-client/client.hpp"

namespace tavrin::calls {

// Subscribes to the service's events now (so no change is missed while the
// watcher sleeps) and spawns `run_network_watch` on `runtime`.
void start_network_watch(const CallMedia& media, daemon::DaemonClient client, Runtime& runtime);

// The watcher's body: a start-up probe after the delay of the timing table,
// then one probe per "network_changed" event that is not for flight mode,
// each awaited before the next event. Ends when the events close.
Task<void> run_network_watch(std::shared_ptr<PathProbeHolder> holder,
                             BroadcastReceiver<daemon::ServiceEvent> events,
                             daemon::DaemonClient client, PathProbeRunner runner);

}  // namespace tavrin::calls
