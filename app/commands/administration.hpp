// Administration of the local service and of this client: how the client
// reaches the service, data clearing and log levels, versions, health and
// statistics, plug-ins, app and document-app sign-ins, settings updates, the
// service-provider approval, support reports and backups.
#pragma once

#include "app/commands/dispatcher.hpp"
#include "base/json/value.hpp"

namespace tavrin::app {

// What the page shows when the service cannot say how it is connected.
json::Value connectivity_status_fallback();

void register_administration_commands(CommandRegistry& registry);

}  // namespace tavrin::app
