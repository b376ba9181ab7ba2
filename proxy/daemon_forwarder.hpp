// The ServiceForwarder over the shared service client: its current
// WebSocket connection and its HTTP transport.
#pragma once

#include <memory>

#include "daemon-client/client.hpp"
#include "proxy/forwarder.hpp"

namespace tavrin::proxy {

std::shared_ptr<ServiceForwarder> make_daemon_forwarder(daemon::DaemonClient client);

}  // namespace tavrin::proxy
