// The page's commands for the extension proxy: deciding pairings, listing
// and revoking grants, and reading the proxy's address and token.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/args.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "proxy/pairing.hpp"

namespace tavrin::app {

// A command's answer: its result, or the rejection exactly as the page gets
// it (a JSON string for unreadable arguments, else the command error payload).
using CommandReply = std::expected<json::Value, json::Value>;

// Each takes the "id" argument; true when the pairing (or grant) changed.
CommandReply approve_extension_pairing(proxy::PairingManager& pairing,
                                       const InvokePayload& payload);
CommandReply decline_extension_pairing(proxy::PairingManager& pairing,
                                       const InvokePayload& payload);
// A grant whose removal could not be saved stays, and the command fails
// with the save's reason.
CommandReply revoke_extension_grant(proxy::PairingManager& pairing, const InvokePayload& payload);
// The grants, newest first, as JSON text: each with "id", "scope" and
// "granted_at" in that order.
std::string list_extension_grants(proxy::PairingManager& pairing);

// "http://127.0.0.1:<port>" once the proxy has bound its port.
CommandReply get_proxy_url();
// The proxy's own token once it has been minted.
CommandReply get_proxy_token();

// The two getters over given values, for the commands above and tests.
Result<std::string> proxy_url_for(std::optional<std::uint16_t> port);
Result<std::string> proxy_token_for(std::optional<std::string> token);

}  // namespace tavrin::app
