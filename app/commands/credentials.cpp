#include "app/commands/credentials.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/credentials.hpp"

namespace tavrin::app {

namespace {

// A POST whose body is a credential bundle: every key always sent, absent
// values null. Sorted keys are also the bundle's own member order, so both
// roads agree.
template <class T>
constexpr auto bundle_row(std::string_view command, std::string_view path) {
  return bridge<T>(command, "POST", path, member("acdc"),
                   member("issuerCesr", "issuer_cesr").or_null(),
                   member<json::Value>("schemaBundle", "schema_bundle").or_null(),
                   member("presentation").or_null());
}

constexpr auto kCredentialRows = bridge_table(
    // Issued under a governance template; issuing itself lives with the
    // identifier commands.
    bridge<std::vector<IssuedCredential>>("list_issued_credentials", "GET",
                                          "/governance/{templateId}/issued"),
    bridge<IssuedCredential>("revoke_issued_credential", "POST",
                             "/governance/{governanceId}/issued/{said}/revoke"),
    bridge<IssuedCredential>("refresh_issued_credential_status", "POST",
                             "/governance/{governanceId}/issued/{said}/status"),
    bridge<IssuedCredential>("resend_issued_credential", "POST",
                             "/governance/{governanceId}/issued/{said}/resend"),

    // Verification and the wallet.
    bundle_row<CredentialVerification>("verify_credential", "/credentials/verify"),
    bridge<std::vector<HeldCredential>>("list_held_credentials", "GET", "/wallet/credentials"),
    bundle_row<HeldCredential>("import_held_credential", "/wallet/credentials"),
    bridge<HeldCredential>("accept_credential_offer", "POST", "/wallet/credentials/{id}/accept"),
    bridge<HeldCredential>("decline_credential_offer", "POST", "/wallet/credentials/{id}/decline"),
    bridge<HeldCredential>("refresh_held_credential", "POST", "/wallet/credentials/{id}/refresh"),
    bridge<void>("delete_held_credential", "DELETE", "/wallet/credentials/{id}"));

// The body keeps the record's member order over HTTP, which is not the order
// the page's values are read in.
Task<void> present_credential_to_contact(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto contact_aid = cmd.arg<std::string>("contactAid");
  if (!contact_aid) co_return;
  auto acdc = cmd.arg<std::string>("acdc");
  if (!acdc) co_return;
  auto issuer_cesr = cmd.optional_arg<std::string>("issuerCesr");
  if (!issuer_cesr) co_return;
  auto schema_bundle = cmd.optional_arg<json::Value>("schemaBundle");
  if (!schema_bundle) co_return;
  auto presentation = cmd.optional_arg<std::string>("presentation");
  if (!presentation) co_return;
  auto disclosed = cmd.arg<std::vector<std::string>>("disclosed");
  if (!disclosed) co_return;
  auto note = cmd.optional_arg<std::string>("note");
  if (!note) co_return;
  PresentCredentialRequest request{std::move(*contact_aid),   std::move(*acdc),
                                   std::move(*issuer_cesr),   std::move(*presentation),
                                   std::move(*schema_bundle), std::move(*disclosed),
                                   std::move(*note)};
  Result<CredentialPresentationReceipt> receipt =
      co_await client->post<CredentialPresentationReceipt>("/wallet/present", std::move(request));
  cmd.answer(receipt);
}

}  // namespace

void register_credential_commands(CommandRegistry& registry) {
  add_bridges(registry, kCredentialRows);
  registry.add_task("present_credential_to_contact", present_credential_to_contact);
}

}  // namespace tavrin::app
