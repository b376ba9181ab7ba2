// Relay messaging: registration, sending and sync, conversations, the
// messaging status and end-to-end session, the configuration, servers and
// sign-in, the messaging log and the access lists. The service does the
// messaging; these commands carry the page's values to it and its answers
// back, and keep nothing between calls.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_messaging_commands(CommandRegistry& registry);

}  // namespace tavrin::app
