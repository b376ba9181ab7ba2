#include "app/commands/governance.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/credentials.hpp"
#include "daemon-client/records/files.hpp"
#include "daemon-client/records/governance.hpp"
#include "daemon-client/records/governance_requests.hpp"

namespace tavrin::app {

namespace {

// Typed answers are written anew by their records, so keys the service adds
// never reach the page; untyped ones pass through in key order.
constexpr auto kGovernanceRows = bridge_table(
    // Templates.
    bridge<std::vector<GovernanceTemplate>>("list_governance_templates", "GET", "/governance"),
    bridge<void>("delete_governance_template", "DELETE", "/governance/{id}"),

    // Registered files and their versions.
    bridge<std::vector<FileRegistry>>("list_file_registries", "GET",
                                      "/governance/{governanceId}/files"),
    bridge<FileRegistry>("get_file_registry", "GET", "/governance/{governanceId}/files/{fileId}"),
    bridge<FileRegistry>("get_file_by_hash", "GET",
                         "/governance/{governanceId}/files/by-hash/{hash}"),
    bridge<void>("delete_file_registry", "DELETE", "/governance/{governanceId}/files/{fileId}"),
    bridge<std::vector<FileVersion>>("list_file_versions", "GET",
                                     "/governance/{governanceId}/files/{fileId}/versions"),

    // Approvals. The bodies go with their keys sorted on both roads.
    bridge<std::vector<FileApproval>>("list_pending_approvals", "GET",
                                      "/governance/{governanceId}/approvals/pending"),
    bridge<FileApproval>("request_approval", "POST",
                         "/governance/{governanceId}/files/{fileId}/request-approval",
                         member("requesterAid", "requester_aid"),
                         member("requesterName", "requester_name"), member("reason")),
    bridge<FileApproval>("approve_file", "POST",
                         "/governance/{governanceId}/files/{fileId}/approve",
                         member("approverAid", "approver_aid"),
                         member("approverName", "approver_name"), member("notes").or_null()),
    bridge<FileApproval>("reject_file", "POST", "/governance/{governanceId}/files/{fileId}/reject",
                         member("rejectorAid", "rejector_aid"),
                         member("rejectorName", "rejector_name"), member("reason")),

    // Audit, activity, analytics, the satellite profile and lifecycle events.
    bridge<std::vector<AuditLog>>("list_audit_logs", "GET", "/governance/{governanceId}/audit",
                                  query<json::Usize>("limit").optional()),
    // An empty principal means every principal, so it is left out; an empty
    // `since` is still sent.
    bridge<json::Value>("list_device_activity", "GET", "/device-activity",
                        query("principalAid", "principal_aid").nonempty(),
                        query("since").optional(), query<json::Usize>("limit").optional()),
    bridge<json::Value>("get_satellite_profile", "GET", "/satellite-profile"),
    bridge<json::Value>("put_satellite_profile", "PUT", "/satellite-profile", body_arg("profile")),
    bridge<json::Value>("record_lifecycle", "POST", "/lifecycle", member("event"),
                        member<json::Value>("details").or_null()),
    bridge<std::vector<AuditLog>>("get_file_audit_history", "GET",
                                  "/governance/{governanceId}/files/{fileId}/audit"),
    bridge<GovernanceAnalytics>("get_governance_analytics", "GET",
                                "/governance/{governanceId}/analytics"),

    // OCA schemas and repositories. Adding a repository lives with the
    // identifier commands.
    bridge<OcaSchema>("get_oca_schema", "GET", "/governance/{governanceId}/oca-schemas/{schemaId}"),
    bridge<OcaSchema>("pull_oca_schema", "POST", "/governance/{governanceId}/oca-schemas",
                      member("said"), member("repositoryId", "repository_id"), in_order),
    // Without the flag the body is {}: the service keeps the flag it has.
    bridge<OcaSchema>(
        "update_oca_schema", "PUT", "/governance/{governanceId}/oca-schemas/{schemaId}",
        member<bool>("showInAccountabilities", "show_in_accountabilities").optional()),
    bridge<void>("remove_oca_schema", "DELETE",
                 "/governance/{governanceId}/oca-schemas/{schemaId}"),
    bridge<void>("remove_oca_repository", "DELETE",
                 "/governance/{governanceId}/oca-repositories/{repoId}"));

// The page names the template; every new template starts from the default
// policy block, whatever else the page passes.
Task<void> create_governance_template(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto name = cmd.arg<std::string>("name");
  if (!name) co_return;
  auto description = cmd.arg<std::string>("description");
  if (!description) co_return;
  CreateGovernanceTemplateRequest request{std::move(*name), std::move(*description), {}};
  Result<GovernanceTemplate> created =
      co_await client->post<GovernanceTemplate>("/governance", std::move(request));
  cmd.answer(created);
}

}  // namespace

void register_governance_commands(CommandRegistry& registry) {
  add_bridges(registry, kGovernanceRows);
  registry.add_task("create_governance_template", create_governance_template);
}

}  // namespace tavrin::app
