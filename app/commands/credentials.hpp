// Credentials issued under a governance template, credentials held in the
// wallet (listing, importing, offers, refreshing, removing, presenting to a
// contact) and the verification of a presented credential. The service
// judges every credential; these commands carry the page's values to it and
// its answers back.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_credential_commands(CommandRegistry& registry);

}  // namespace tavrin::app
