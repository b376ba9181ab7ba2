// Every call command the call orchestration serves: call windows, the ring
// tone, call media and its controls, statistics, and voice and video
// messages. The signalling rows live with the other service bridges.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::calls {

void register_call_commands(app::CommandRegistry& registry);

}  // namespace tavrin::calls
