#include "app/calls/network_watch.hpp"

namespace tavrin::calls {

// Placeholder until the watcher lands.
void start_network_watch(const CallMedia&, daemon::DaemonClient, const Runtime&) {}

}  // namespace tavrin::calls
