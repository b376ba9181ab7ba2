// The handlers of every area, registered into one registry.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_all_commands(CommandRegistry& registry);

}  // namespace tavrin::app
