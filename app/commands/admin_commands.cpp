#include "app/commands/admin_commands.hpp"

#include "daemon-client/client.hpp"
#include "daemon-client/version_gate.hpp"

namespace tavrin::app {

namespace {

// "connected", "disconnected" or "reconnecting:<attempt>"; asks nothing of the service.
Task<void> ws_connection_status(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  cmd.resolve(json::Value(daemon::ws_state_status_text(client->state())));
}

// The restart watch's check on demand; a failed "/version" only leaves the
// service's version out of the verdict.
Task<void> get_restart_status(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto watch = cmd.state<daemon::RestartWatch>("watch");
  if (!watch) co_return;
  daemon::RestartVerdict verdict = co_await daemon::check_service_version(*client, *watch);
  cmd.reply_json(to_page_text(verdict));
}

}  // namespace

void register_admin_commands(CommandRegistry& registry) {
  registry.add_task("ws_connection_status", ws_connection_status);
  registry.add_task("get_restart_status", get_restart_status);
}

}  // namespace tavrin::app
