// The mail commands: threads and their messages, searching, drafts, sending,
// marking, moving and deleting messages, the user's folders, the outbox and
// receipts, attachments up and down with the files they become, the report of
// an opened global-search hit, and the accounts of the legacy mail bridge.
// The service does the mail work; each command sends it one request.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_mail_commands(CommandRegistry& registry);

}  // namespace tavrin::app
