// The data-room commands: rooms, their documents, agreements and join
// requests. Each sends one request to the local service; nothing is kept
// between calls.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_room_commands(CommandRegistry& registry);

}  // namespace tavrin::app
