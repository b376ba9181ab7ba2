// Administration commands served so far: the service link's state and the
// restart verdict.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_admin_commands(CommandRegistry& registry);

}  // namespace tavrin::app
