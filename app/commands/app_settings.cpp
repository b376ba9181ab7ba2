#include "app/commands/app_settings.hpp"

#include "app/commands/bridge_table.hpp"
#include "base/log/log.hpp"
#include "daemon-client/client.hpp"

namespace tavrin::app {

Task<Result<AppSettings>> service_get_AppSettings(daemon::DaemonClient& client) {
  co_return co_await client.get<AppSettings>("/app-settings");
}

namespace {

// The page gets this command's failures as plain text, not the payload.
constexpr auto kAppSettingsRows =
    bridge_table(bridge<AppSettings>("get_app_settings", "GET", "/app-settings", text_failure));

}  // namespace

Task<void> auto_login_gate(daemon::DaemonClient client, AutoLoginGate gate, std::string link,
                           bool identification_request) {
  bool raise = true;
  if (identification_request) {
    log::event(log::Level::Info, "tavrin_lib",
               "a sign-in request waits for the service: its settings say whether the window "
               "comes up first");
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
  add_bridges(registry, kAppSettingsRows);
}

}  // namespace tavrin::app
