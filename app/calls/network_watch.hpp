// The network-change watcher: re-runs the call path probe shortly after
// start-up and after every network change the local service reports.
#pragma once

#include <memory>

#include "app/calls/call_media.hpp"
#include "base/async/runtime.hpp"
#include "daemon-client/client.hpp"

namespace tavrin::calls {

// Subscribes to the service's events now (so no change is missed while the
// watcher sleeps) and spawns `run_network_watch` on `runtime`.
void start_network_watch(const CallMedia& media, daemon::DaemonClient client,
                         const Runtime& runtime);

}  // namespace tavrin::calls
