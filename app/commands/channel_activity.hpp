// Activity around channels: preferences, membership changes, invitations
// and broadcasts, reactions, the outbox, file uploads and inline media,
// vault deletions and the activity wall. Each command sends one request to
// the local service; nothing is kept between calls.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_channel_activity_commands(CommandRegistry& registry);

}  // namespace tavrin::app
