#include "app/commands/administration.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/backup.hpp"
#include "app/commands/bridge_table.hpp"
#include "app/commands/error_report.hpp"
#include "app/shell/logging.hpp"
#include "base/error_chain.hpp"
#include "base/version.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/endpoint.hpp"
#include "daemon-client/http.hpp"
#include "daemon-client/records/app_settings.hpp"
#include "daemon-client/records/governance.hpp"
#include "daemon-client/records/search.hpp"

namespace tavrin::app {
namespace {

using json::Value;

constexpr auto kAdministrationRows = bridge_table(
    // The service's own view of its connectivity and servers.
    bridge<Value>("get_servers_info", "GET", "/servers/info"),

    // Stored data and the service's log.
    bridge<Value>("clear_data", "DELETE", "/admin/clear/{category}"),
    bridge<Value>("clear_governance_sub", "DELETE", "/admin/clear/governance/{governanceId}/{sub}"),
    bridge<Value>("get_log_level", "GET", "/admin/log-level"),
    bridge<Value>("get_log_stats", "GET", "/admin/log-stats"),

    // Verification statistics, written again with the six counters only.
    bridge<StatsPayload>("fetch_stats", "GET", "/stats"),

    // Support.
    bridge<Value>("support_config", "GET", "/support/config"),
    bridge<Value>("submit_error_report", "POST", "/support/report", member<Value>("input"),
                  member<bool>("manual"), member<bool>("dryRun", "dry_run"),
                  member<bool>("includeContact", "include_contact"),
                  member("contactAlias", "contact_alias").or_null()),
    bridge<Value>("set_error_report_consent", "POST", "/support/consent", member<bool>("consented"),
                  member<bool>("autoSend", "auto_send")),

    // The service's plug-ins. Enabling and disabling send no body at all.
    bridge<Value>("get_loaded_plugins", "GET", "/plugins"),
    bridge<Value>("get_plugin_manifest", "GET", "/plugins/{pluginId}/manifest"),
    bridge<Value>("inspect_plugin", "POST", "/plugins/inspect",
                  member("sourcePath", "source_path")),
    bridge<Value>("install_plugin", "POST", "/plugins/install", member("sourcePath", "source_path"),
                  member<bool>("replace")),
    bridge<Value>("uninstall_plugin", "DELETE", "/plugins/{pluginId}"),
    bridge<Value>("enable_plugin", "POST", "/plugins/{pluginId}/enable"),
    bridge<Value>("disable_plugin", "POST", "/plugins/{pluginId}/disable"),
    bridge<Value>("get_plugin_routes", "GET", "/plugins/routes"),
    bridge<Value>("get_plugin_widgets", "GET", "/plugins/widgets"),
    bridge<Value>("get_plugin_tools", "GET", "/plugins/tools"),

    // App sign-in requests, clients and sign-ins.
    bridge<Value>("apps_list_requests", "GET", "/apps/requests"),
    bridge<Value>("apps_answer_request", "POST", "/apps/requests/{id}",
                  choose("approve", "/approve", "/reject")),
    bridge<Value>("apps_approve_signin_always", "POST", "/apps/requests/{id}/approve-always"),
    bridge<Value>("apps_list_clients", "GET", "/apps/clients"),
    bridge<Value>("apps_revoke_client", "POST", "/apps/clients/revoke", member("key")),
    bridge<Value>("apps_list_signins", "GET", "/apps/signins"),
    bridge<Value>("apps_revoke_signin", "POST", "/apps/signins/revoke",
                  member("clientKey", "client_key"), member("service")),

    // The document app: a rejection carries no body, whatever "aid" holds.
    bridge<Value>("vornel_list_requests", "GET", "/vornel/requests"),
    bridge<Value>("vornel_answer_request", "POST", "/vornel/requests/{id}",
                  choose("approve", "/approve", "/reject").body_if_true(), member("aid").or_null()),
    bridge<Value>("vornel_list_clients", "GET", "/vornel/clients"),
    bridge<Value>("vornel_revoke_client", "POST", "/vornel/clients/revoke", member("key")),
    bridge<Value>("vornel_sign_event", "POST", "/vornel/sign-event", member("payload"),
                  member("said"), member("aid")),
    bridge<Value>("vornel_save_progress", "POST", "/vornel/save-progress", member("path"),
                  member("outputPath", "output_path"), member<Value>("execution")),

    // A partial settings update: only the settings given are sent, in the
    // record's order; the page gets the whole record, failures as text.
    bridge<AppSettings>("update_app_settings", "PATCH", "/app-settings",
                        record_args<AppSettingsUpdate>, text_failure),

    // One search across the user's data: the request's defaults filled in,
    // the answer written again from its record.
    bridge<GlobalSearchResponse>("global_search", "POST", "/search",
                                 body_arg<GlobalSearchRequest>("request")),

    // A service provider's sign-in, approved: failures as text.
    bridge<Value>(
        "sp_auth_approve", "POST", "/sp-auth/approve", member("nonce"),
        member("callbackUrl", "callback_url"), member("identifierAlias", "identifier_alias"),
        member<std::map<std::string, std::string>>("disclosedAttributes", "disclosed_attributes"),
        member("serviceAid", "service_aid").optional(),
        member("serviceOobi", "service_oobi").optional(), member("spName", "sp_name").optional(),
        member("spOrigin", "sp_origin").optional(), member("spLogo", "sp_logo").optional(),
        member("tosUri", "tos_uri").optional(), member("tosHash", "tos_hash").optional(),
        member("purpose").optional(),
        member("presentedCredentialSaid", "presented_credential_said").optional(), text_failure));

// Built outside the coroutines: GCC 12 cannot keep an initializer list in a
// coroutine frame.
Value level_body(const std::string& level) {
  return Value::object({{"level", Value(level)}});
}

Value app_info(Value daemon_version) {
  return Value::object({
      {"desktop", Value::object({{"name", Value("tavrin-desktop")},
                                 {"pkg_version", Value(std::string(kPackageVersion))},
                                 {"version", Value(std::string(kBuildVersion))}})},
      {"daemon", std::move(daemon_version)},
  });
}

// The choice as it was given; a socket too long to connect at comes with its
// length and the limit, for the page to say why nothing answers there.
std::string connectivity_config_text(const daemon::ConnectivityConfig& config) {
  const std::string* socket = daemon::too_long_socket(config);
  if (!socket) return json::write_text(config);
  Value reply = json::to_value(config);
  if (json::Object* members = reply.if_object())
    members->insert("socket_too_long",
                    Value::object({{"bytes", Value(socket->size())},
                                   {"limit", Value(daemon::kMaxSocketPathBytes)}}));
  return json::to_text(reply);
}

// The choice in force, as it was given (an endpoint keeps its trailing "/").
Task<void> get_connectivity_config(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  cmd.reply_json(connectivity_config_text(client->transport()->config));
}

// Only this process's client changes; nothing is persisted. A refused choice
// (a token no header can carry, plain http off this machine) leaves the one
// in force.
Task<void> set_connectivity_config(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto config = cmd.arg<daemon::ConnectivityConfig>("config");
  if (!config) co_return;
  // Child processes get the socket in their environment, where a NUL cannot go.
  if (const auto* unix_mode = std::get_if<daemon::UnixConnectivity>(&config->mode);
      unix_mode && unix_mode->socket.find('\0') != std::string::npos)
    co_return cmd.fail(Error("the socket path holds a NUL character"));
  if (Result<void> local = daemon::check_chosen_connectivity(*config); !local)
    co_return cmd.fail(local.error());
  Result<void> adopted = daemon::adopt_service_connectivity(*client, std::move(*config));
  if (!adopted) co_return cmd.fail(adopted.error());
  cmd.resolve(Value());
}

// Never an error: a service that cannot answer is reported as down.
Task<void> get_connectivity_status(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  Result<Value> status = co_await client->get<Value>("/connectivity/status");
  cmd.resolve(status ? *status : connectivity_status_fallback());
}

// The client's own filter first, so one command sets both processes; a
// failed request leaves the client at the new level.
Task<void> set_log_level(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto handle = cmd.state<shell::LogFilterHandle>("handle");
  if (!handle) co_return;
  auto level = cmd.arg<std::string>("level");
  if (!level) co_return;
  if (Result<void> reloaded = handle->reload_level_text(*level); !reloaded)
    co_return cmd.fail(tavrin_error_from_display(reloaded.error()));
  Result<Value> answer = co_await client->put<Value>("/admin/log-level", level_body(*level));
  if (!answer) co_return cmd.fail(tavrin_error_from_display(answer.error()));
  cmd.resolve(*answer);
}

Task<void> get_app_info(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  Result<Value> daemon_version = co_await client->get<Value>("/version");
  cmd.resolve(app_info(daemon_version ? std::move(*daemon_version) : Value()));
}

// Whether the service answers a statistics request that decodes.
Task<void> check_daemon_health(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  Result<StatsPayload> stats = co_await client->get<StatsPayload>("/stats");
  cmd.resolve(Value(stats.has_value()));
}

// This build is updated by the system's package manager or installer only.
Task<void> update_install(Command cmd) {
  cmd.fail(tavrin_error_from_display(
      std::string_view("This build updates through its package manager or installer.")));
  co_return;
}

}  // namespace

json::Value connectivity_status_fallback() {
  return Value::object({{"status", Value("daemon_down")},
                        {"drossvel_reachable", Value(false)},
                        {"ws_connected", Value(false)},
                        {"last_check", Value("")},
                        {"latency_ms", Value()},
                        {"drossvel_version", Value()}});
}

void register_administration_commands(CommandRegistry& registry) {
  add_bridges(registry, kAdministrationRows);
  registry.add_task("get_connectivity_config", get_connectivity_config);
  registry.add_task("set_connectivity_config", set_connectivity_config);
  registry.add_task("get_connectivity_status", get_connectivity_status);
  registry.add_task("set_log_level", set_log_level);
  registry.add_task("get_app_info", get_app_info);
  registry.add_task("check_daemon_health", check_daemon_health);
  registry.add_task("update_install", update_install);
  register_backup_commands(registry);
  register_error_report_commands(registry);
}

}  // namespace tavrin::app
