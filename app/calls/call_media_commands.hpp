// The page's controls of this side's call media that need no call engine:
// stopping the media of a call or of one leg, and reading the latest
// connection-path probe.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::calls {

void register_call_media_commands(app::CommandRegistry& registry);

}  // namespace tavrin::calls
