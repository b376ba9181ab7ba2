// The one read of the user's app settings the shell makes itself: the page
// command get_app_settings, and the gate that decides whether a sign-in
// request raises the main window before it reaches the page.
#pragma once

#include <functional>
#include <string>

#include "app/commands/dispatcher.hpp"
#include "base/async/task.hpp"
#include "base/result.hpp"
#include "daemon-client/records/app_settings.hpp"

namespace tavrin::daemon {
class DaemonClient;
}

namespace tavrin::app {

// GET "/app-settings".
Task<Result<AppSettings>> service_get_AppSettings(daemon::DaemonClient& client);

void register_app_settings_commands(CommandRegistry& registry);

struct AutoLoginGate {
  std::function<void()> raise_main_window;  // show, then focus; failures ignored
  // Emits "sp-auth-request-received" built from the link text.
  std::function<void(const std::string& link)> emit_request;
};

// Raises the main window unless the request is an identification request
// and the user lets known services sign in without asking; then delivers
// the request to the page.
Task<void> auto_login_gate(daemon::DaemonClient client, AutoLoginGate gate, std::string link,
                           bool identification_request);

}  // namespace tavrin::app
