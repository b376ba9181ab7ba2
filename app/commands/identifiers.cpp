#include "app/commands/identifiers.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "base/error.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/credentials.hpp"
#include "daemon-client/records/governance.hpp"
#include "daemon-client/records/identifier_requests.hpp"
#include "daemon-client/records/identifiers.hpp"
#include "daemon-client/service_path.hpp"

namespace tavrin::app {

Task<Result<NameCredential>> service_get_NameCredential(daemon::DaemonClient& client,
                                                        std::string alias, std::string name,
                                                        std::optional<std::string> server_url) {
  std::optional<std::string_view> server;
  if (server_url) server = *server_url;
  std::string path =
      "/names/credential" +
      daemon::query_suffix({{"identifier_alias", alias}, {"name", name}, {"server_url", server}});
  co_return co_await client.get<NameCredential>(std::move(path));
}

namespace {

constexpr auto kIdentifiersRows = bridge_table(
    // Key event logs of the user's identifiers, and of peers as they see them.
    bridge<KelSummaryResponse>("identifier_kel_summary", "GET",
                               "/keri/identifiers/{id}/kel-summary", flag("refresh")),
    bridge<KelSummaryResponse>("identifier_kel_summary_for", "GET",
                               "/keri/identifiers/{id}/kel-summary-for/{aid}", flag("refresh")),
    bridge<KelSummaryResponse>("identifier_refresh_kel", "POST",
                               "/keri/identifiers/{id}/refresh-kel"),
    bridge<KelSummaryResponse>("identifier_refresh_kel_for", "POST",
                               "/keri/identifiers/{id}/refresh-kel-for/{aid}"),
    bridge<json::Value>("get_identifier_kel", "GET", "/keri/identifiers/{id}/kel"),
    bridge<json::Value>("get_identifier_oobi", "GET", "/keri/identifiers/{id}/oobi"),
    bridge<std::vector<std::string>>("identifier_current_witnesses", "GET",
                                     "/keri/identifiers/{id}/witnesses"),

    // Watchers and OOBIs.
    bridge<std::vector<WatcherStatus>>("list_global_watchers", "GET", "/watchers"),
    bridge<GlobalWatcher>("add_global_watcher", "POST", "/watchers", member("url").optional(),
                          member("oobiJson", "oobi_json").optional(), member("label").optional(),
                          in_order),
    bridge<void>("delete_global_watcher", "DELETE", "/watchers/{id}"),
    bridge<std::vector<WatcherKelUpdate>>("recent_kel_updates", "GET", "/watchers/recent"),
    bridge<WatcherListResponse>("list_identifier_watchers", "GET", "/identifiers/{id}/watchers"),
    bridge<WatcherListResponse>("add_identifier_watcher", "POST", "/identifiers/{id}/watchers",
                                member("watcherOobi", "watcher_oobi")),
    bridge<ResolveOobiUrlResponse>("resolve_oobi_url", "POST", "/resolve-oobi-url", member("url")),

    // The identifiers themselves.
    bridge<std::vector<IdentifierRecord>>("list_identifiers", "GET", "/identifiers"),
    bridge<IdentifierRecord>("update_identifier_avatar", "PATCH", "/identifiers/{id}/avatar",
                             member("avatar").or_null()),
    bridge<IdentifierRecord>("set_identifier_home_governance", "PATCH",
                             "/identifiers/{id}/home-governance",
                             member("governanceId", "governance_id")),
    bridge<GovernanceTemplate>("set_governance_private", "PATCH", "/governance/{id}/private",
                               member<bool>("isPrivate", "is_private")),

    // Removal of an identity, and peers that removed theirs.
    bridge<json::Value>("identity_removal_plan", "GET", "/identifiers/{id}/removal-plan"),
    bridge<json::Value>("identity_removal_start", "POST", "/identifiers/{id}/remove",
                        body_arg("request")),
    bridge<json::Value>("identity_removal_status", "GET", "/identifiers/{id}/remove/status"),
    bridge<json::Value>("identity_removal_resume", "POST", "/identifiers/{id}/remove/resume",
                        body_arg("request")),
    bridge<json::Value>("nullified_peers", "GET", "/peers/nullified"),
    bridge<json::Value>("check_peer_nullification", "POST", "/peers/{aid}/check"),

    // Identity archives. The passphrase travels only in the body.
    bridge<json::Value>("archives_list", "GET", "/archives"),
    bridge<json::Value>("archive_open", "POST", "/archives/open", member("path"),
                        member("passphrase").or_null()),
    bridge<void>("archive_close", "DELETE", "/archives/{aid}"),

    // The name registry.
    bridge<OwnedName>("book_name", "POST", "/names", member("alias", "identifier_alias"),
                      member("label")),
    bridge<std::vector<OwnedName>>("my_names", "GET", "/names/mine",
                                   query("alias", "identifier_alias")),
    bridge<NameCredits>("name_credits", "GET", "/names/credits",
                        query("alias", "identifier_alias")),
    bridge<ResolvedName>("resolve_name", "GET", "/names/resolve",
                         query("alias", "identifier_alias"), query("name"),
                         query("serverUrl", "server_url").optional()),
    bridge<VerifiedName>("prove_contact_name", "POST", "/names/prove-contact",
                         member("alias", "identifier_alias"), member("contactId", "contact_id"),
                         member("claimedName", "claimed_name"),
                         member("serverUrl", "server_url").or_null()),

    // Invitations to the messaging server, and the rights to give them.
    // No rights at all come as null (or nothing), which the page gets as null.
    bridge<std::optional<InviteRights>>("get_server_invite_rights", "GET",
                                        "/messaging/server-invites/rights", query("alias")),
    bridge<json::Value>(
        "grant_invite_rights", "POST", "/messaging/server-invites/grant", member("alias"),
        member("targetAid", "target_aid"), member<bool>("canInvite", "can_invite"),
        member<bool>("canGrant", "can_grant"), member<std::int32_t>("quota").or_null()),
    bridge<json::Value>("revoke_invite_rights", "POST", "/messaging/server-invites/revoke-grant",
                        member("alias"), member("targetAid", "target_aid")),
    bridge<std::vector<ServerInvite>>("list_server_invites", "GET", "/messaging/server-invites",
                                      query("alias")),
    bridge<ServerInvite>("create_server_invite", "POST", "/messaging/server-invites/create",
                         member("alias"), member("label").or_null(),
                         member<std::int64_t>("ttlHours", "ttl_hours").or_null()),
    bridge<json::Value>("revoke_server_invite", "POST", "/messaging/server-invites/revoke",
                        member("alias"), member("token")));

Task<void> name_credential(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto alias = cmd.arg<std::string>("alias");
  if (!alias) co_return;
  auto name = cmd.arg<std::string>("name");
  if (!name) co_return;
  auto server_url = cmd.optional_arg<std::string>("serverUrl");
  if (!server_url) co_return;
  Result<NameCredential> credential = co_await service_get_NameCredential(
      *client, std::move(*alias), std::move(*name), std::move(*server_url));
  cmd.answer(credential);
}

Task<void> create_identifier(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto name = cmd.arg<std::string>("name");
  if (!name) co_return;
  auto description = cmd.optional_arg<std::string>("description");
  if (!description) co_return;
  auto witness_urls = cmd.optional_arg<std::vector<std::string>>("witnessUrls");
  if (!witness_urls) co_return;
  auto watcher_url = cmd.optional_arg<std::string>("watcherUrl");
  if (!watcher_url) co_return;
  auto avatar = cmd.optional_arg<std::string>("avatar");
  if (!avatar) co_return;
  CreateIdentifierRequest request{std::move(*name), std::move(*description),
                                  std::move(*witness_urls).value_or(std::vector<std::string>{}),
                                  std::move(*watcher_url), std::move(*avatar)};
  Result<IdentifierRecord> created =
      co_await client->post<IdentifierRecord>("/identifiers", std::move(request));
  cmd.answer(created);
}

Task<void> import_identifier(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto name = cmd.arg<std::string>("name");
  if (!name) co_return;
  auto description = cmd.optional_arg<std::string>("description");
  if (!description) co_return;
  auto current_seed = cmd.arg<std::string>("currentSeed");
  if (!current_seed) co_return;
  auto next_seed = cmd.arg<std::string>("nextSeed");
  if (!next_seed) co_return;
  auto witness_oobi = cmd.arg<std::string>("witnessOobi");
  if (!witness_oobi) co_return;
  auto watcher_oobi = cmd.optional_arg<std::string>("watcherOobi");
  if (!watcher_oobi) co_return;
  auto avatar = cmd.optional_arg<std::string>("avatar");
  if (!avatar) co_return;
  ImportIdentifierRequest request{std::move(*name),         std::move(*description),
                                  std::move(*current_seed), std::move(*next_seed),
                                  std::move(*witness_oobi), std::move(*watcher_oobi),
                                  std::move(*avatar)};
  Result<IdentifierRecord> imported =
      co_await client->post<IdentifierRecord>("/identifiers/import", std::move(request));
  cmd.answer(imported);
}

// The service's reader requires every member, so absent values go as 0 and
// [], never null or left out; the page cannot send an unconfirmed rotation.
Task<void> rotate_identifier_keys(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto id = cmd.arg<std::string>("id");
  if (!id) co_return;
  auto to_add = cmd.optional_arg<json::Array>("witnessesToAdd");
  if (!to_add) co_return;
  auto to_remove = cmd.optional_arg<std::vector<std::string>>("witnessesToRemove");
  if (!to_remove) co_return;
  auto threshold = cmd.optional_arg<std::uint64_t>("witnessThreshold");
  if (!threshold) co_return;
  json::Value body = json::Value::object(
      {{"confirm", true},
       {"witness_threshold", threshold->value_or(0)},
       {"witnesses_to_add", std::move(*to_add).value_or(json::Array{})},
       {"witnesses_to_remove",
        json::to_value(std::move(*to_remove).value_or(std::vector<std::string>{}))}});
  Result<json::Value> answer = co_await client->post<json::Value>(
      daemon::service_path("/keri/identifiers", *id, "/rotate"), std::move(body));
  cmd.answer(answer);
}

Task<void> migrate_identifier_witnesses(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto id = cmd.arg<std::string>("id");
  if (!id) co_return;
  auto witnesses = cmd.arg<json::Array>("witnesses");
  if (!witnesses) co_return;
  auto threshold = cmd.optional_arg<std::uint64_t>("threshold");
  if (!threshold) co_return;
  json::Value body = json::Value::object(
      {{"threshold", threshold->value_or(0)}, {"witnesses", std::move(*witnesses)}});
  Result<json::Value> answer = co_await client->post<json::Value>(
      daemon::service_path("/keri/identifiers", *id, "/migrate-witnesses"), std::move(body));
  cmd.answer(answer);
}

// The views of an open archive: where each one lives under "/archives/{aid}",
// and whether it names one item by `id` (placed between `under` and `after`).
struct ArchiveView {
  std::string_view name;
  std::string_view under;
  std::string_view after;
  bool takes_id;
};

constexpr std::array<ArchiveView, 9> kArchiveViews = {{
    {"mail", "/mail", "", false},
    {"mail_thread", "/mail", "", true},
    {"events", "/calendars", "/events", true},
    {"messages", "/channels", "/messages", true},
    {"calendars", "/calendars", "", false},
    {"channels", "/channels", "", false},
    {"contacts", "/contacts", "", false},
    {"credentials", "/credentials", "", false},
    {"tasks", "/tasks", "", false},
}};

// The view's path, or a refusal. The refusal is the page's mistake whatever
// the view's text says, so its code is fixed rather than read from the text.
Result<std::string> archive_view_path(const std::string& aid, const std::string& view,
                                      const std::optional<std::string>& id) {
  for (const ArchiveView& v : kArchiveViews) {
    if (v.name != view || (v.takes_id && !id)) continue;
    if (!v.takes_id) return daemon::service_path("/archives", aid, v.under);
    return daemon::service_path("/archives", aid, v.under, *id, v.after);
  }
  return std::unexpected(Error(make_tavrin_error(ErrorCode::ValidationFailed,
                                                 fmt::format("unknown archive view {}", view))));
}

Task<void> archive_read(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto aid = cmd.arg<std::string>("aid");
  if (!aid) co_return;
  auto view = cmd.arg<std::string>("view");
  if (!view) co_return;
  auto id = cmd.optional_arg<std::string>("id");
  if (!id) co_return;
  auto query = cmd.optional_arg<std::map<std::string, std::string>>("query");
  if (!query) co_return;
  Result<std::string> path = archive_view_path(*aid, *view, *id);
  if (path && *query) *path += daemon::query_string_from_json(json::to_value(**query));
  Result<json::Value> answer = co_await client->get<json::Value>(std::move(path));
  cmd.answer(answer);
}

Task<void> issue_credential(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto template_id = cmd.arg<std::string>("templateId");
  if (!template_id) co_return;
  auto issuer_aid = cmd.arg<std::string>("issuerAid");
  if (!issuer_aid) co_return;
  auto recipient_name = cmd.arg<std::string>("recipientName");
  if (!recipient_name) co_return;
  auto recipient_aid = cmd.arg<std::string>("recipientAid");
  if (!recipient_aid) co_return;
  auto schema_id = cmd.arg<std::string>("schemaId");
  if (!schema_id) co_return;
  auto attributes = cmd.arg<std::map<std::string, json::Value>>("attributes");
  if (!attributes) co_return;
  auto validity = cmd.arg<ValiditySpec>("validity");
  if (!validity) co_return;
  auto note = cmd.optional_arg<std::string>("note");
  if (!note) co_return;
  IssueCredentialRequest request{std::move(*issuer_aid),    std::move(*recipient_name),
                                 std::move(*recipient_aid), std::move(*schema_id),
                                 std::move(*attributes),    std::move(*validity),
                                 std::move(*note)};
  Result<IssuedCredential> issued = co_await client->post<IssuedCredential>(
      daemon::service_path("/governance", *template_id, "/issue"), std::move(request));
  cmd.answer(issued);
}

Task<void> add_oca_repository(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto governance_id = cmd.arg<std::string>("governanceId");
  if (!governance_id) co_return;
  auto url = cmd.arg<std::string>("url");
  if (!url) co_return;
  auto name = cmd.arg<std::string>("name");
  if (!name) co_return;
  NewOcaRepositoryRequest request{std::move(*url), std::move(*name)};
  Result<OcaRepository> added = co_await client->post<OcaRepository>(
      daemon::service_path("/governance", *governance_id, "/oca-repositories"), std::move(request));
  cmd.answer(added);
}

}  // namespace

void register_identifier_commands(CommandRegistry& registry) {
  add_bridges(registry, kIdentifiersRows);
  registry.add_task("name_credential", name_credential);
  registry.add_task("create_identifier", create_identifier);
  registry.add_task("import_identifier", import_identifier);
  registry.add_task("rotate_identifier_keys", rotate_identifier_keys);
  registry.add_task("migrate_identifier_witnesses", migrate_identifier_witnesses);
  registry.add_task("archive_read", archive_read);
  registry.add_task("issue_credential", issue_credential);
  registry.add_task("add_oca_repository", add_oca_repository);
}

}  // namespace tavrin::app
