// The page commands of call windows: call_window_open and call_window_close.
// Both reach the application's windows through the shared CallWindowHost.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::calls {

void register_call_window_commands(app::CommandRegistry& registry);

}  // namespace tavrin::calls
