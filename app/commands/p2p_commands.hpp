// Peer-to-peer: the known peers and local-network devices, the feature's
// status and settings, the peer-to-peer box, and introductions, handshakes
// and chats with a peer. The protocol runs in the service; each command
// sends it one request and hands its answer back untouched.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_p2p_commands(CommandRegistry& registry);

}  // namespace tavrin::app
