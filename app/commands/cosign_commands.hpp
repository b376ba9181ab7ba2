// Co-signing of a multi-signature identity: threshold changes, revocations
// and key rotations submitted as proposals, approving and rejecting a
// proposal, and the list of proposals. The proposals live in the service;
// each command sends it one request and hands the answer back.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_cosign_commands(CommandRegistry& registry);

}  // namespace tavrin::app
