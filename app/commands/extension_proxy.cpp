#include "app/commands/extension_proxy.hpp"

#include "base/error.hpp"
#include "base/error_chain.hpp"
#include "base/json/record.hpp"
#include "proxy/access.hpp"

namespace tavrin::app {
namespace {

json::Value error_payload(const Error& error) {
  return to_json_value(tavrin_error_from_foreign(error));
}

template <class Op>
CommandReply with_id(std::string_view command, const InvokePayload& payload, Op op) {
  CommandArgs args(command, payload);
  auto id = args.required<std::string>("id");
  if (!id) return std::unexpected(json::Value(std::move(id.error().text)));
  return op(*id);
}

}  // namespace

CommandReply approve_extension_pairing(proxy::PairingManager& pairing,
                                       const InvokePayload& payload) {
  return with_id("approve_extension_pairing", payload, [&](const std::string& id) -> CommandReply {
    auto approved = pairing.approve_pairing(id);
    if (!approved) return std::unexpected(error_payload(approved.error()));
    return json::Value(*approved);
  });
}

CommandReply decline_extension_pairing(proxy::PairingManager& pairing,
                                       const InvokePayload& payload) {
  return with_id("decline_extension_pairing", payload, [&](const std::string& id) -> CommandReply {
    return json::Value(pairing.decline_pairing(id));
  });
}

CommandReply revoke_extension_grant(proxy::PairingManager& pairing, const InvokePayload& payload) {
  return with_id("revoke_extension_grant", payload, [&](const std::string& id) -> CommandReply {
    auto revoked = pairing.revoke_grant(id);
    if (!revoked) return std::unexpected(error_payload(revoked.error()));
    return json::Value(*revoked);
  });
}

std::string list_extension_grants(proxy::PairingManager& pairing) {
  // Written as text: a value would put the keys in byte order.
  return json::write_text(pairing.list_grants());
}

Result<std::string> proxy_url_for(std::optional<std::uint16_t> port) {
  if (!port)
    return std::unexpected(Error(
        tavrin_error_from_display(std::string_view("proxy server has not bound a port yet"))));
  return "http://127.0.0.1:" + std::to_string(*port);
}

Result<std::string> proxy_token_for(std::optional<std::string> token) {
  if (!token)
    return std::unexpected(Error(
        tavrin_error_from_display(std::string_view("proxy server has not minted a token yet"))));
  return std::move(*token);
}

CommandReply get_proxy_url() {
  auto url = proxy_url_for(proxy::get_proxy_bound_port());
  if (!url) return std::unexpected(error_payload(url.error()));
  return json::Value(std::move(*url));
}

CommandReply get_proxy_token() {
  auto token = proxy_token_for(proxy::get_proxy_minted_token());
  if (!token) return std::unexpected(error_payload(token.error()));
  return json::Value(std::move(*token));
}

}  // namespace tavrin::app
