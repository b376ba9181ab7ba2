// Files, synced folders and shares: the synced folders, their offers, files
// and progress, file contexts, the governance file registry and the share
// register go to the local service; opening known paths, views and the
// context window, hashing and privacy masks are local work.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_file_commands(CommandRegistry& registry);

}  // namespace tavrin::app
