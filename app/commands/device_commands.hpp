// The devices of the user's main identity and its multi-signature device
// group: listing, reading, registering and removing devices, enrolling new
// ones (tokens, peer-to-peer invitations, discovered devices), reports of
// lost or compromised devices, group repairs, the manifest and threshold,
// and the status reads. The service does all of the work; each command sends
// it one request and hands the answer back.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_device_commands(CommandRegistry& registry);

}  // namespace tavrin::app
