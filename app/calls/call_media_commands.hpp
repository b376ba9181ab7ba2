// The page's commands on this side's call media: starting legs, the peer's
// descriptions, hang-up, hold, network changes, call windows' video, the
// camera retry and the microphone switch, stopping legs and the latest
// connection-path probe.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::calls {

void register_call_media_commands(app::CommandRegistry& registry);

}  // namespace tavrin::calls
