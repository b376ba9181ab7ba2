// The page's two ring tone commands: play a tone, stop it.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::calls {

// ringtone_play ("tone": "ring" or "waiting") and ringtone_stop; both reach
// the registered `Ringtone` and answer null.
void register_ringtone_commands(app::CommandRegistry& registry);

}  // namespace tavrin::calls
