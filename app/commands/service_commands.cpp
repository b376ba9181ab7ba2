#include "app/commands/service_commands.hpp"

#include <fmt/format.h>

#include "base/error_chain.hpp"
#include "base/log/log.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/supervisor.hpp"
#include "daemon-client/ws.hpp"

namespace tavrin::app {

namespace {

constexpr std::string_view kNoPid =
    "This version of tavrin-serviced does not report its process id, so it cannot be restarted "
    "from here. Restart it manually.";

Task<void> ensure_serviced(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  daemon::Supervisor supervisor(*cmd.env().runtime);
  daemon::EnsureOutcome outcome = co_await supervisor.ensure_service_running();
  log::event(log::Level::Info, "tavrin_lib",
             "ensure_serviced (manual): " + daemon::debug_text(outcome));
  if (outcome.kind == daemon::EnsureOutcome::Kind::Unreachable) co_return cmd.resolve(false);
  // Requests fall back to HTTP while the WebSocket cannot be opened.
  (void)co_await daemon::connect_service_ws(*client);
  cmd.resolve(true);
}

Task<void> restart_serviced(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto bundled = cmd.optional_arg<bool>("bundled");
  if (!bundled) co_return;

  Result<json::Value> version = co_await client->get<json::Value>("/version");
  std::optional<std::uint32_t> pid = version ? service_pid_of(*version) : std::nullopt;
  if (!pid) co_return cmd.fail(tavrin_error_from_display(kNoPid));

  std::optional<std::filesystem::path> program;
  if (bundled->value_or(false)) {
    program = daemon::locate_service_binary();
    if (!program) {
      log::event(log::Level::Warn, daemon::kEnsureLogTarget,
                 fmt::format("could not locate the bundled {}; restarting in place",
                             daemon::kServiceProgram));
    }
  }
  daemon::Supervisor supervisor(*cmd.env().runtime);
  daemon::EnsureOutcome outcome =
      co_await supervisor.restart_service_unit(static_cast<pid_t>(*pid), std::move(program));
  log::event(log::Level::Info, "tavrin_lib",
             fmt::format("restart_serviced (pid {}): {}", *pid, daemon::debug_text(outcome)));
  if (outcome.kind == daemon::EnsureOutcome::Kind::Unreachable) co_return cmd.resolve(false);
  (void)co_await daemon::connect_service_ws(*client);
  cmd.resolve(true);
}

Task<void> ws_reconnect(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  Result<void> connected = co_await daemon::connect_service_ws(*client);
  if (!connected) co_return cmd.fail(connected.error());
  cmd.resolve(true);
}

}  // namespace

std::optional<std::uint32_t> service_pid_of(const json::Value& version_answer) {
  const json::Value* pid = version_answer.find("pid");
  if (!pid) return std::nullopt;
  // A pid that does not fit is never signalled: it cannot be the service's.
  if (const std::uint64_t* u = pid->if_u64(); u && *u <= 0xFFFFFFFFu) {
    return static_cast<std::uint32_t>(*u);
  }
  if (const std::int64_t* i = pid->if_i64(); i && *i >= 0 && *i <= 0xFFFFFFFF) {
    return static_cast<std::uint32_t>(*i);
  }
  return std::nullopt;
}

void register_service_commands(CommandRegistry& registry) {
  registry.add_task("ensure_serviced", ensure_serviced);
  registry.add_task("restart_serviced", restart_serviced);
  registry.add_task("ws_reconnect", ws_reconnect);
}

}  // namespace tavrin::app
