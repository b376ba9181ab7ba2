#include "app/commands/device_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "base/json/record.hpp"
#include "daemon-client/records/devices.hpp"

namespace tavrin::app {
namespace {

// Typed answers are written anew by their records, so keys the service adds
// never reach the page; untyped ones pass through in key order. Texts such as
// a device's platform go out as the page gave them: the service decides.
constexpr auto kDeviceRows = bridge_table(
    // The devices of a main identity. An empty identifier still asks.
    bridge<std::vector<DeviceRecord>>("list_devices", "GET", "/devices",
                                      query("mainAid", "main_aid")),
    bridge<std::vector<LinkedIdentity>>("list_linked_identities", "GET",
                                        "/devices/linked-identities"),
    bridge<DeviceRecord>("get_device", "GET", "/devices/{deviceId}"),
    bridge<DeviceRecord>("create_device", "POST", "/devices", member("name"), member("platform"),
                         member("mainAid", "main_aid")),
    bridge<json::Value>("delete_device", "DELETE", "/devices/{deviceId}"),
    bridge<json::Value>("device_sync_progress", "GET", "/devices/sync-progress"),

    // Enrolment: a token, a peer-to-peer invitation, or a discovered device.
    bridge<EnrollmentToken>("create_enrollment_token", "POST", "/devices/enroll",
                            member("mainAid", "main_aid"), member("sponsorAlias", "sponsor_alias"),
                            member("deviceName", "device_name"),
                            member("devicePlatform", "device_platform")),
    bridge<EnrollmentInvite>("create_enrollment_p2p", "POST", "/devices/enroll-p2p",
                             member("mainAid", "main_aid"), member("sponsorAlias", "sponsor_alias"),
                             member("deviceName", "device_name"),
                             member("devicePlatform", "device_platform")),
    bridge<DeviceRecord>("claim_enrollment", "POST", "/devices/claim", member("token")),
    // Capabilities the page leaves out take each switch's own default; none
    // at all goes as null.
    bridge<DeviceRecord>("start_join_enrollment", "POST", "/devices/claim-p2p",
                         member("deepLinkUrl", "deep_link_url"),
                         member("deviceName", "device_name"),
                         member<DeviceCapabilities>("capabilities").or_null()),
    bridge<DeviceRecord>("join_discovered_device", "POST", "/devices/join-discovered",
                         member("primaryNodeId", "primary_node_id"),
                         member("deviceName", "device_name"),
                         member<DeviceCapabilities>("capabilities").or_null()),
    bridge<std::vector<json::Value>>("list_enroll_offers", "GET", "/devices/enroll-offers"),
    bridge<json::Value>("discovery_diagnostics", "GET", "/devices/discovery-diagnostics"),
    bridge<void>("approve_enroll_request", "POST", "/devices/enroll-approve",
                 member("joinerNodeId", "joiner_node_id"), member<bool>("approve")),
    bridge<void>("withdraw_enroll_offer", "POST", "/devices/enroll-offer/withdraw", empty_body),

    // Reports, removal and group maintenance. The seeds are key material:
    // they go to the page and nowhere else.
    bridge<json::Value>("export_recovery_seeds", "GET", "/identifiers/{alias}/recovery-seeds"),
    bridge<json::Value>("report_device_lost", "POST", "/devices/{deviceId}/report-lost",
                        member("actingDeviceId", "acting_device_id")),
    bridge<json::Value>("report_device_compromised", "POST",
                        "/devices/{deviceId}/report-compromised",
                        member("actingDeviceId", "acting_device_id")),
    bridge<json::Value>("graceful_remove_device", "POST", "/devices/{deviceId}/graceful-remove",
                        member("actingDeviceId", "acting_device_id"), member<bool>("force")),
    bridge<json::Value>("retry_group_rotation", "POST", "/devices/retry-group-rotation",
                        member("mainAid", "main_aid"),
                        member("actingDeviceId", "acting_device_id")),
    bridge<json::Value>("seal_removed_devices", "POST",
                        "/keri/identifiers/{identifierId}/seal-removed-devices",
                        query<bool>("resendOnly", "resend_only"), empty_body),
    bridge<json::Value>("device_alias_report", "GET", "/keri/device-alias-report"),
    bridge<json::Value>("promote_delegated_aliases", "POST", "/keri/promote-delegated-aliases",
                        empty_body),
    bridge<json::Value>("device_sync_status", "GET", "/devices/sync-status",
                        query("mainAid", "main_aid")),
    bridge<json::Value>("device_multisig_status", "GET", "/devices/multisig-status",
                        query("mainAid", "main_aid")),
    bridge<json::Value>("device_recovery_status", "GET", "/devices/recovery-status",
                        query("mainAid", "main_aid")),
    bridge<json::Value>("add_device_by_oobi", "POST", "/devices/add-by-oobi",
                        member("mainAid", "main_aid"), member("alias"),
                        member("deviceName", "device_name"),
                        member("devicePlatform", "device_platform"),
                        member<json::Value>("deviceOobi", "device_oobi"),
                        member<std::vector<std::string>>("witnessOobis", "witness_oobis")),

    // The manifest and the group. A main identity may have no manifest yet;
    // a threshold change always answers with one.
    bridge<std::optional<DeviceManifest>>("get_device_manifest", "GET", "/devices/manifest",
                                          query("mainAid", "main_aid")),
    bridge<DeviceManifest>("update_device_threshold", "PUT", "/devices/threshold",
                           member("mainAid", "main_aid"), member<std::uint64_t>("threshold")),
    bridge<json::Value>("accept_group_invite", "POST", "/devices/accept-group-invite",
                        member("alias"), member("mainAid", "main_aid")),
    bridge<json::Value>("sync_multisig", "POST", "/devices/sync-multisig", member("alias"),
                        member("mainAid", "main_aid")),
    bridge<json::Value>("start_data_sync", "POST", "/devices/data-sync/start", empty_body));

}  // namespace

void register_device_commands(CommandRegistry& registry) {
  add_bridges(registry, kDeviceRows);
}

}  // namespace tavrin::app
