// The extension proxy's page commands in the command table.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_extension_commands(CommandRegistry& registry);

}  // namespace tavrin::app
