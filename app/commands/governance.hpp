// Governance templates and what the service keeps under them: registered
// files and their versions, approvals, the audit trail and analytics, OCA
// schemas and repositories; and the device activity, satellite profile and
// lifecycle events beside them. The service does all of the work; these
// commands carry the page's values to it and its answers back.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_governance_commands(CommandRegistry& registry);

}  // namespace tavrin::app
