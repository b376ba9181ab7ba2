#include "app/commands/contacts.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "base/json/record.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/contact_requests.hpp"
#include "daemon-client/records/contacts.hpp"
#include "daemon-client/records/credentials.hpp"
#include "daemon-client/records/identifiers.hpp"
#include "daemon-client/request.hpp"
#include "daemon-client/service_path.hpp"

namespace tavrin::app {
namespace {

constexpr auto kContactsRows = bridge_table(
    // The address book.
    bridge<std::vector<Contact>>("list_contacts", "GET", "/contacts",
                                 query("ownerAid", "owner_aid").optional()),
    bridge<Contact>("get_contact", "GET", "/contacts/{id}"),
    bridge<void>("delete_contact", "DELETE", "/contacts/{id}",
                 query("identifierAlias", "identifier_alias").optional()),
    bridge<void>("delete_contact_claim", "DELETE", "/contacts/{contactId}/claims/{claimId}"),
    bridge<Contact>("link_contact", "POST", "/contacts/{id}/link", member("aid"),
                    member<json::Value>("oobi").optional()),
    bridge<Contact>("unlink_contact", "POST", "/contacts/{id}/unlink"),

    // A contact's key state, reachability, trust and verification.
    bridge<Contact>("refresh_contact_kel", "POST", "/contacts/{id}/refresh-kel", empty_body),
    bridge<Contact>("refresh_contact_reachability", "POST", "/contacts/{id}/refresh-reachability",
                    empty_body),
    bridge<Contact>("recompute_contact_trust", "POST", "/contacts/{id}/recompute-trust",
                    empty_body),
    bridge<Contact>("set_contact_verification", "POST", "/contacts/{id}/verification",
                    member("channel").or_null(), member("note").or_null()),
    bridge<std::vector<KelEventSummary>>("contact_kel_summary", "GET", "/contacts/{id}/kel"),

    // Profiles: the user's identifiers' and their contacts'. A contact may
    // have none, which is no failure.
    bridge<ContactProfile>("get_identifier_profile", "GET", "/identifiers/{id}/profile"),
    bridge<ContactProfile>("update_identifier_profile", "PUT", "/identifiers/{id}/profile",
                           member<json::Value>("ocaData", "oca_data")),
    bridge<IdentifierRecord>("change_profile_oca_bundle", "PUT",
                             "/identifiers/{id}/profile/oca-bundle",
                             member("ocaBundleSaid", "oca_bundle_said")),
    bridge<OcaSchema>("get_default_contact_schema", "GET", "/oca/default-contact-schema"),
    bridge<std::optional<ContactProfile>>("get_contact_profile", "GET", "/contacts/{id}/profile"),
    bridge<Contact>("toggle_contact_sync", "PUT", "/contacts/{id}/sync-toggle",
                    member<bool>("syncMyUpdates", "sync_my_updates")),
    bridge<json::Value>("share_profile_to_contact", "POST", "/contacts/{id}/share-profile"),
    bridge<json::Value>("request_contact_profile", "POST", "/contacts/{id}/request-profile"),

    // Introductions. Reconciling fails with the error's own text, not the
    // error payload.
    bridge<json::Value>("submit_introduction", "POST", "/messaging/introduce",
                        member("identifierAlias", "identifier_alias"),
                        member("recipientUrl", "recipient_url"),
                        member("challengeNonce", "challenge_nonce").or_null(),
                        member("displayName", "display_name").or_null(),
                        member("targetAid", "target_aid").or_null()),
    bridge<json::Value>("accept_introduction", "POST", "/messaging/introduce/{nonce}/accept",
                        member("identifierAlias", "identifier_alias")),
    bridge<json::Value>("reject_introduction", "POST", "/messaging/introduce/{nonce}/reject",
                        empty_body),
    bridge<json::Value>("list_pending_introductions", "POST", "/messaging/introductions/pending",
                        member("identifierAlias", "identifier_alias")),
    bridge<json::Value>("watch_introductions", "POST", "/messaging/introductions/watch",
                        member("identifierAlias", "identifier_alias").optional()),
    bridge<json::Value>("reconcile_introduction", "POST", "/messaging/introduce/reconcile",
                        member("contactId", "contact_id"),
                        member("identifierAlias", "identifier_alias").or_null(), member("mode"),
                        member("aid").or_null(), member("displayName", "display_name").or_null(),
                        text_failure),
    bridge<json::Value>("offline_introduction", "POST", "/messaging/introduce/offline",
                        member("identifierAlias", "identifier_alias"),
                        member("remoteIcCesr", "remote_ic_cesr"),
                        member<bool>("sasConfirmed", "sas_confirmed")),
    bridge<json::Value>("compute_sas", "POST", "/messaging/introduce/sas",
                        member("aliceAid", "alice_aid"), member("bobAid", "bob_aid"),
                        member("aliceNonce", "alice_nonce"), member("bobNonce", "bob_nonce")),
    bridge<json::Value>("resolve_short_code", "POST", "/messaging/introduce/resolve-code",
                        member("shortCode", "short_code"), member("serverUrl", "server_url"),
                        member("expectedAid", "expected_aid").or_null()),

    // Sign-in connections to service providers; their failures reach the
    // page as the error's own text.
    bridge<json::Value>(
        "sp_auth_decline", "POST", "/sp-auth/decline", member("nonce"),
        member("callbackUrl", "callback_url"), member("serviceAid", "service_aid").optional(),
        member("spOrigin", "sp_origin").optional(), member("purpose").optional(), text_failure),
    bridge<json::Value>("sp_auth_list_connections", "GET", "/sp-auth/connections", text_failure),
    bridge<json::Value>("sp_auth_connection_history", "GET",
                        "/sp-auth/connections/{serviceAid}/history", text_failure));

// Reads an optional argument into `out`; false once the call was rejected.
template <class T>
bool read_optional(Command& cmd, std::string_view key, std::optional<T>& out) {
  std::optional<std::optional<T>> value = cmd.optional_arg<T>(key);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

// An invitation is never implied: no flag sends false.
Task<void> create_challenge(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto alias = cmd.arg<std::string>("identifierAlias");
  if (!alias) co_return;
  auto display_name = cmd.optional_arg<std::string>("displayName");
  if (!display_name) co_return;
  auto onboarding_invite = cmd.optional_arg<bool>("onboardingInvite");
  if (!onboarding_invite) co_return;
  json::Value body =
      json::Value::object({{"display_name", json::to_value(*display_name)},
                           {"identifier_alias", std::move(*alias)},
                           {"onboarding_invite", onboarding_invite->value_or(false)}});
  Result<json::Value> answer =
      co_await client->post<json::Value>("/messaging/challenge", std::move(body));
  cmd.answer(answer);
}

// Lists the page left out go as empty lists.
Task<void> create_contact(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto name = cmd.arg<std::string>("name");
  if (!name) co_return;
  CreateContactRequest request;
  request.name = std::move(*name);
  std::optional<std::vector<ContactEmail>> emails;
  std::optional<std::vector<ContactPhone>> phones;
  std::optional<std::vector<std::string>> tags;
  if (!read_optional(cmd, "oobi", request.oobi) || !read_optional(cmd, "aid", request.aid) ||
      !read_optional(cmd, "domain", request.domain) ||
      !read_optional(cmd, "identifierAlias", request.identifier_alias) ||
      !read_optional(cmd, "firstName", request.first_name) ||
      !read_optional(cmd, "lastName", request.last_name) ||
      !read_optional(cmd, "nickname", request.nickname) || !read_optional(cmd, "emails", emails) ||
      !read_optional(cmd, "phones", phones) ||
      !read_optional(cmd, "organization", request.organization) ||
      !read_optional(cmd, "notes", request.notes) || !read_optional(cmd, "tags", tags) ||
      !read_optional(cmd, "socialMedia", request.social_media) ||
      !read_optional(cmd, "links", request.links))
    co_return;
  request.emails = std::move(emails).value_or(std::vector<ContactEmail>{});
  request.phones = std::move(phones).value_or(std::vector<ContactPhone>{});
  request.tags = std::move(tags).value_or(std::vector<std::string>{});
  Result<Contact> created = co_await client->post<Contact>("/contacts", std::move(request));
  cmd.answer(created);
}

Task<void> update_contact(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto id = cmd.arg<std::string>("id");
  if (!id) co_return;
  UpdateContactRequest request;
  if (!read_optional(cmd, "name", request.name) || !read_optional(cmd, "domain", request.domain) ||
      !read_optional(cmd, "status", request.status) ||
      !read_optional(cmd, "firstName", request.first_name) ||
      !read_optional(cmd, "lastName", request.last_name) ||
      !read_optional(cmd, "nickname", request.nickname) ||
      !read_optional(cmd, "emails", request.emails) ||
      !read_optional(cmd, "phones", request.phones) ||
      !read_optional(cmd, "organization", request.organization) ||
      !read_optional(cmd, "notes", request.notes) || !read_optional(cmd, "tags", request.tags) ||
      !read_optional(cmd, "category", request.category) ||
      !read_optional(cmd, "socialMedia", request.social_media) ||
      !read_optional(cmd, "links", request.links))
    co_return;
  Result<Contact> updated =
      co_await client->put<Contact>(daemon::service_path("/contacts", *id), std::move(request));
  cmd.answer(updated);
}

Task<void> add_contact_claim(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto contact_id = cmd.arg<std::string>("contactId");
  if (!contact_id) co_return;
  auto title = cmd.arg<std::string>("title");
  if (!title) co_return;
  auto summary = cmd.arg<std::string>("summary");
  if (!summary) co_return;
  auto signer = cmd.arg<std::string>("signer");
  if (!signer) co_return;
  auto governance = cmd.arg<std::vector<std::string>>("governance");
  if (!governance) co_return;
  ContactClaimRequest request{std::move(*title), std::move(*summary), std::move(*signer),
                              std::move(*governance)};
  Result<ContactClaim> claim = co_await client->post<ContactClaim>(
      daemon::service_path("/contacts", *contact_id, "/claims"), std::move(request));
  cmd.answer(claim);
}

// One element the reader refuses refuses the whole list: nothing is sent.
Task<void> import_contacts(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto contacts = cmd.arg<std::vector<ImportedContactData>>("contacts");
  if (!contacts) co_return;
  auto source = cmd.arg<std::string>("source");
  if (!source) co_return;
  auto owner_aid = cmd.optional_arg<std::string>("ownerAid");
  if (!owner_aid) co_return;
  ImportContactsRequest request{std::move(*contacts), std::move(*source), std::move(*owner_aid)};
  Result<std::vector<Contact>> imported =
      co_await client->post<std::vector<Contact>>("/contacts/import", std::move(request));
  cmd.answer(imported);
}

// vCard goes over HTTP only, as text; the service parses and writes it.
Task<void> import_contacts_vcard(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto vcard_text = cmd.arg<std::string>("vcardText");
  if (!vcard_text) co_return;
  auto owner_aid = cmd.optional_arg<std::string>("ownerAid");
  if (!owner_aid) co_return;
  // An empty owner is no owner: the service picks one.
  std::optional<std::string_view> owner;
  if (*owner_aid && !(*owner_aid)->empty()) owner = **owner_aid;
  std::string path = "/contacts/import/vcard" + daemon::query_suffix({{"owner_aid", owner}});
  Result<std::vector<Contact>> imported = co_await daemon::post_text<std::vector<Contact>>(
      *client, std::move(path), std::move(*vcard_text));
  cmd.answer(imported);
}

Task<void> export_contacts_vcard(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  Result<std::string> vcard = co_await daemon::get_text(*client, "/contacts/export/vcard");
  cmd.answer(vcard);
}

Task<void> export_contact_vcard(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto id = cmd.arg<std::string>("id");
  if (!id) co_return;
  Result<std::string> vcard =
      co_await daemon::get_text(*client, daemon::service_path("/contacts", *id, "/export/vcard"));
  cmd.answer(vcard);
}

}  // namespace

void register_contact_commands(CommandRegistry& registry) {
  add_bridges(registry, kContactsRows);
  registry.add_task("create_challenge", create_challenge);
  registry.add_task("create_contact", create_contact);
  registry.add_task("update_contact", update_contact);
  registry.add_task("add_contact_claim", add_contact_claim);
  registry.add_task("import_contacts", import_contacts);
  registry.add_task("import_contacts_vcard", import_contacts_vcard);
  registry.add_task("export_contacts_vcard", export_contacts_vcard);
  registry.add_task("export_contact_vcard", export_contact_vcard);
}

}  // namespace tavrin::app
