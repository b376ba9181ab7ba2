#include "app/commands/app_settings.hpp"

#include "base/log/log.hpp"
#include "daemon-client/client.hpp"

namespace tavrin::app {

Task<Result<AppSettings>> service_get_AppSettings(daemon::DaemonClient& client) {
  co_return co_await client.get<AppSettings>("/app-settings");
}

namespace {

Task<void> get_app_settings(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  Result<AppSettings> settings = co_await service_get_AppSettings(*client);
  // The page gets this command's failures as plain text, not the payload.
  if (!settings) co_return cmd.reject_text(settings.error().text());
  cmd.resolve_with(*settings);
}

}  // namespace

Task<void> auto_login_gate(daemon::DaemonClient client, AutoLoginGate gate, std::string link,
                           bool identification_request) {
  bool raise = true;
  if (identification_request) {
    Result<AppSettings> settings = co_await service_get_AppSettings(client);
    if (!settings) {
      log::event(log::Level::Warn, "tavrin_lib",
                 "failed to read app settings for auto-login gate: " + settings.error().text());
    } else {
      raise = !settings->auto_login_known_services;
    }
  }
  if (raise && gate.raise_main_window) gate.raise_main_window();
  if (gate.emit_request) gate.emit_request(link);
}

void register_app_settings_commands(CommandRegistry& registry) {
  registry.add_task("get_app_settings", get_app_settings);
}

}  // namespace tavrin::app
