// Call signalling: dialling, joining, answering and declining calls and
// reading the calls and their history. The service keeps the calls; these
// commands tell it what the user does and hand its answers back unread.
// The commands that also act on this side's call media live in app/calls/.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_call_signalling_commands(CommandRegistry& registry);

}  // namespace tavrin::app
