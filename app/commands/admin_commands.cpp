#include "app/commands/admin_commands.hpp"

#include "daemon-client/client.hpp"

namespace tavrin::app {

namespace {

// "connected", "disconnected" or "reconnecting:<attempt>"; asks nothing of the service.
Task<void> ws_connection_status(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  cmd.resolve(json::Value(daemon::ws_state_status_text(client->state())));
}

}  // namespace

void register_admin_commands(CommandRegistry& registry) {
  registry.add_task("ws_connection_status", ws_connection_status);
}

}  // namespace tavrin::app
