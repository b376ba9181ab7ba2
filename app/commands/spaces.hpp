// Shared spaces: creating and listing them, imports and documents, the
// space's source folder on this device, contributions, members and their
// roles, protection rules, leaving and closing. The service keeps every
// space; only the source folder is looked at here, before it is opened.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_space_commands(CommandRegistry& registry);

}  // namespace tavrin::app
