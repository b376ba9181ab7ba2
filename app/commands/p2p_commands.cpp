#include "app/commands/p2p_commands.hpp"

#include "app/commands/bridge_table.hpp"
#include "base/json/value.hpp"

namespace tavrin::app {
namespace {

// Every answer passes through untyped. A POST always carries a body, {} when
// it has nothing to say.
constexpr auto kP2pRows = bridge_table(
    // Status and settings.
    bridge<json::Value>("p2p_list_peers", "GET", "/p2p/peers"),
    bridge<json::Value>("p2p_lan_devices", "GET", "/p2p/lan-devices"),
    bridge<json::Value>("p2p_status", "GET", "/p2p/status"),
    bridge<json::Value>("p2p_enable", "POST", "/p2p/enable", empty_body),
    bridge<json::Value>("p2p_disable", "POST", "/p2p/disable", empty_body),
    bridge<json::Value>("p2p_set_discoverable", "POST", "/p2p/discoverable",
                        member<bool>("enabled")),
    bridge<json::Value>("p2p_set_device_name", "POST", "/p2p/device-name",
                        member("name").or_null()),

    // The box. The limits are the service's to read: sent as given, null too.
    bridge<json::Value>("p2p_box_overview", "GET", "/p2p/box"),
    bridge<json::Value>("p2p_box_entries", "GET", "/p2p/box/entries"),
    bridge<json::Value>("p2p_box_cancel", "DELETE", "/p2p/box/{id}"),
    bridge<json::Value>("p2p_box_set_limits", "PUT", "/p2p/box/limits", body_arg("limits")),

    // Introductions and handshakes. The body of an introduction keeps an
    // empty acting identifier; a query leaves it out, as it does none.
    bridge<json::Value>("p2p_introduce", "POST", "/p2p/introduce", member("peerAid", "peer_aid"),
                        member("peerKey", "peer_key").or_null(),
                        member("asAid", "as_aid").or_null()),
    bridge<json::Value>("p2p_handshake_pending", "GET", "/p2p/handshake/pending"),
    bridge<json::Value>("p2p_handshake_accept", "POST", "/p2p/introduce/{nonce}/accept",
                        query("asAid", "as_aid").nonempty(), empty_body),
    bridge<json::Value>("p2p_handshake_reject", "POST", "/p2p/introduce/{nonce}/reject",
                        empty_body),
    bridge<json::Value>("p2p_open_chat", "POST", "/p2p/peer/{peerAid}/open",
                        query("asAid", "as_aid").nonempty(), empty_body));

}  // namespace

void register_p2p_commands(CommandRegistry& registry) {
  add_bridges(registry, kP2pRows);
}

}  // namespace tavrin::app
