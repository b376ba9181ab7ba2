#include "app/commands/security_commands.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "app/commands/bridge_table.hpp"

namespace tavrin::app {

namespace {

// Every answer is the service's JSON as it came; the bodies keep each key,
// an absent optional argument as null.
constexpr auto kSecurityRows = bridge_table(
    bridge<json::Value>("security_status", "GET", "/security/status"),
    bridge<json::Value>("security_enable", "POST", "/security/enable",
                        member("tier1Backend", "tier1_backend").or_null(),
                        member("tier2Backend", "tier2_backend").or_null(), member("pin").or_null(),
                        member("recoveryPassphrase", "recovery_passphrase")),
    bridge<json::Value>("security_unlock", "POST", "/security/unlock", member("pin").or_null(),
                        member("passphrase").or_null()),
    bridge<json::Value>("security_lock", "POST", "/security/lock", empty_body),
    bridge<json::Value>("security_recover", "POST", "/security/recover",
                        member("recoveryPassphrase", "recovery_passphrase"),
                        member("pin").or_null()),
    bridge<json::Value>("security_disable", "POST", "/security/disable",
                        member("recoveryPassphrase", "recovery_passphrase")),
    bridge<json::Value>("security_set_idle_timeout", "POST", "/security/settings",
                        member<std::uint64_t>("idleTimeoutSecs", "idle_timeout_secs")),
    bridge<json::Value>("security_migrate", "POST", "/security/migrate",
                        member<std::vector<std::string>>("aliases"), member("backend").or_null()));

}  // namespace

void register_security_commands(CommandRegistry& registry) {
  add_bridges(registry, kSecurityRows);
}

}  // namespace tavrin::app
