// The service's security settings: status, enabling, unlocking, locking,
// recovery, disabling, the idle time-out and migration. Every command
// forwards one request; PINs and passphrases go into its body and nowhere
// else.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_security_commands(CommandRegistry& registry);

}  // namespace tavrin::app
