// Device records: the devices of a main identity with their capabilities
// and manifest, the multi-signature groups this device belongs to, enrolment
// tokens and invitations, a contact's peer-to-peer devices, and the devices
// that drain a messaging box. Carried to the page as read; the client never
// builds or changes one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tavrin {

// The kind of a device; "other" carries the service's own text.
struct DevicePlatform {
  enum class Kind { Desktop, Laptop, Phone, Tablet, Browser, Other };
  Kind kind = Kind::Desktop;
  std::string other;  // for Kind::Other only

  friend bool operator==(const DevicePlatform&, const DevicePlatform&) = default;
};

enum class DeviceRole { Member, Primary, Secondary };

enum class DeviceStatus { PendingEnrollment, Active, Suspended, Revoked, Lost };

// What a device can do. An absent switch takes its own default, which is
// not false for all of them.
struct DeviceCapabilities {
  bool notifications = true;
  bool file_sync = false;
  bool clipboard = false;
  bool signing = true;
  bool daemon = false;

  friend bool operator==(const DeviceCapabilities&, const DeviceCapabilities&) = default;
};

struct DeviceRecord {
  std::string id;
  std::string name;
  DevicePlatform platform;
  DeviceRole role = DeviceRole::Member;
  DeviceStatus status = DeviceStatus::PendingEnrollment;
  std::optional<std::string> device_aid;
  std::optional<std::string> device_alias;
  std::optional<std::string> slot_pubkey_cesr;
  std::optional<std::string> member_backend;
  std::string main_aid;
  std::optional<std::string> multisig_group_alias;
  std::optional<std::string> credential_said;
  DeviceCapabilities capabilities;
  std::optional<std::string> enrolled_at;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> revoked_at;
  std::optional<std::string> replaces_device_id;
  std::string created_at;
  std::optional<std::string> topic_token;

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// The device group of one main identity.
struct DeviceManifest {
  std::string main_aid;
  std::optional<std::string> multisig_prefix;
  std::uint64_t threshold = 1;
  std::vector<DeviceRecord> devices;
  std::uint64_t version = 0;
  std::string updated_at;
  bool pending_group_rotation = false;
  std::vector<std::string> reserve_slot_seeds;
  std::uint64_t reserve_pool_sn = 0;
  std::optional<std::string> watcher_endrole;

  friend bool operator==(const DeviceManifest&, const DeviceManifest&) = default;
};

// A multi-signature group identity this device takes part in.
struct LinkedIdentity {
  std::string group_aid;
  std::optional<std::string> group_name;
  std::string local_device_alias;
  std::string local_member_aid;
  std::string joined_at;
  std::optional<std::string> multisig_member_alias;
  std::optional<std::string> last_kel_synced_at;
  std::vector<json::Value> witnesses;  // each as the service sent it
  std::optional<std::string> watcher_endrole;

  friend bool operator==(const LinkedIdentity&, const LinkedIdentity&) = default;
};

struct EnrollmentToken {
  std::string token;
  std::string sponsor_aid;
  std::string main_aid;
  std::string device_name;
  DevicePlatform device_platform;
  std::string expires_at;
  std::optional<std::string> signature;

  friend bool operator==(const EnrollmentToken&, const EnrollmentToken&) = default;
};

// The peer-to-peer form of an enrolment.
struct EnrollmentInvite {
  std::string deep_link_url;
  std::string fingerprint;
  std::int64_t exp_unix = 0;
  std::string primary_node_id;

  friend bool operator==(const EnrollmentInvite&, const EnrollmentInvite&) = default;
};

// How the service came to know a contact's device.
enum class LanDeviceSource { Bundle, Advert, Handshake };

// One of a contact's peer-to-peer devices; they arrive only inside the
// contact ("p2p_devices") and go to the page with it, unchanged.
struct LanDevice {
  std::string node_id;
  std::optional<std::string> device_aid;
  LanDeviceSource source = LanDeviceSource::Bundle;
  std::string seen_at;

  friend bool operator==(const LanDevice&, const LanDevice&) = default;
};

// A device draining a messaging box, with how far it has read.
struct DrainDevice {
  std::string device_id;
  std::int64_t acked_seq = 0;
  std::string updated_at;
  bool active = false;
  std::int64_t behind = 0;
  bool holding_floor = false;

  friend bool operator==(const DrainDevice&, const DrainDevice&) = default;
};

struct DrainDevicesResponse {
  std::uint32_t device_active_window_days = 0;
  std::int64_t box_messages = 0;
  std::int64_t box_bytes = 0;
  bool delete_on_drain = false;
  std::vector<DrainDevice> devices;
  std::string this_device_id;

  friend bool operator==(const DrainDevicesResponse&, const DrainDevicesResponse&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::DevicePlatform> =
    json::words_with_value(&DevicePlatform::kind,
                           {{DevicePlatform::Kind::Desktop, "desktop"},
                            {DevicePlatform::Kind::Laptop, "laptop"},
                            {DevicePlatform::Kind::Phone, "phone"},
                            {DevicePlatform::Kind::Tablet, "tablet"},
                            {DevicePlatform::Kind::Browser, "browser"},
                            {DevicePlatform::Kind::Other, "other"}},
                           DevicePlatform::Kind::Other, &DevicePlatform::other);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::DeviceRole> =
    json::words<DeviceRole>({{DeviceRole::Member, "member"},
                             {DeviceRole::Primary, "primary"},
                             {DeviceRole::Secondary, "secondary"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::DeviceStatus> =
    json::words<DeviceStatus>({{DeviceStatus::PendingEnrollment, "pending_enrollment"},
                               {DeviceStatus::Active, "active"},
                               {DeviceStatus::Suspended, "suspended"},
                               {DeviceStatus::Revoked, "revoked"},
                               {DeviceStatus::Lost, "lost"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::DeviceCapabilities> =
    json::record("DeviceCapabilities",
                 json::member("notifications", &DeviceCapabilities::notifications, json::defaulted),
                 json::member("file_sync", &DeviceCapabilities::file_sync, json::defaulted),
                 json::member("clipboard", &DeviceCapabilities::clipboard, json::defaulted),
                 json::member("signing", &DeviceCapabilities::signing, json::defaulted),
                 json::member("daemon", &DeviceCapabilities::daemon, json::defaulted));

// Optional texts may also run out of the array form; only `topic_token`
// can, since each of the others has a required member after it. The role
// goes back to the page as it came: primary and secondary devices stay so.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::DeviceRecord> = json::record(
    "DeviceRecord", json::member("id", &DeviceRecord::id),
    json::member("name", &DeviceRecord::name), json::member("platform", &DeviceRecord::platform),
    json::member("role", &DeviceRecord::role), json::member("status", &DeviceRecord::status),
    json::member("device_aid", &DeviceRecord::device_aid, json::defaulted, json::omit_if_absent),
    json::member("device_alias", &DeviceRecord::device_alias, json::defaulted,
                 json::omit_if_absent),
    json::member("slot_pubkey_cesr", &DeviceRecord::slot_pubkey_cesr, json::defaulted,
                 json::omit_if_absent),
    json::member("member_backend", &DeviceRecord::member_backend, json::defaulted,
                 json::omit_if_absent),
    json::member("main_aid", &DeviceRecord::main_aid),
    json::member("multisig_group_alias", &DeviceRecord::multisig_group_alias, json::defaulted,
                 json::omit_if_absent),
    json::member("credential_said", &DeviceRecord::credential_said, json::defaulted,
                 json::omit_if_absent),
    json::member("capabilities", &DeviceRecord::capabilities, json::defaulted),
    json::member("enrolled_at", &DeviceRecord::enrolled_at, json::defaulted, json::omit_if_absent),
    json::member("last_seen_at", &DeviceRecord::last_seen_at, json::defaulted,
                 json::omit_if_absent),
    json::member("revoked_at", &DeviceRecord::revoked_at, json::defaulted, json::omit_if_absent),
    json::member("replaces_device_id", &DeviceRecord::replaces_device_id, json::defaulted,
                 json::omit_if_absent),
    json::member("created_at", &DeviceRecord::created_at),
    json::member("topic_token", &DeviceRecord::topic_token, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::DeviceManifest> = json::record(
    "DeviceManifest", json::member("main_aid", &DeviceManifest::main_aid),
    json::member("multisig_prefix", &DeviceManifest::multisig_prefix, json::defaulted,
                 json::omit_if_absent),
    json::member("threshold", &DeviceManifest::threshold, json::defaulted),
    json::member("devices", &DeviceManifest::devices),
    json::member("version", &DeviceManifest::version),
    json::member("updated_at", &DeviceManifest::updated_at),
    json::member("pending_group_rotation", &DeviceManifest::pending_group_rotation,
                 json::defaulted),
    json::member("reserve_slot_seeds", &DeviceManifest::reserve_slot_seeds, json::defaulted),
    json::member("reserve_pool_sn", &DeviceManifest::reserve_pool_sn, json::defaulted),
    json::member("watcher_endrole", &DeviceManifest::watcher_endrole, json::defaulted,
                 json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::LinkedIdentity> = json::record(
    "LinkedIdentity", json::member("group_aid", &LinkedIdentity::group_aid),
    json::member("group_name", &LinkedIdentity::group_name, json::defaulted, json::omit_if_absent),
    json::member("local_device_alias", &LinkedIdentity::local_device_alias),
    json::member("local_member_aid", &LinkedIdentity::local_member_aid),
    json::member("joined_at", &LinkedIdentity::joined_at),
    json::member("multisig_member_alias", &LinkedIdentity::multisig_member_alias, json::defaulted,
                 json::omit_if_absent),
    json::member("last_kel_synced_at", &LinkedIdentity::last_kel_synced_at, json::defaulted,
                 json::omit_if_absent),
    json::member("witnesses", &LinkedIdentity::witnesses, json::defaulted, json::omit_if_empty),
    json::member("watcher_endrole", &LinkedIdentity::watcher_endrole, json::defaulted,
                 json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::EnrollmentToken> = json::record(
    "EnrollmentToken", json::member("token", &EnrollmentToken::token),
    json::member("sponsor_aid", &EnrollmentToken::sponsor_aid),
    json::member("main_aid", &EnrollmentToken::main_aid),
    json::member("device_name", &EnrollmentToken::device_name),
    json::member("device_platform", &EnrollmentToken::device_platform),
    json::member("expires_at", &EnrollmentToken::expires_at),
    json::member("signature", &EnrollmentToken::signature, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::EnrollmentInvite> = json::record(
    "EnrollmentInvite", json::member("deep_link_url", &EnrollmentInvite::deep_link_url),
    json::member("fingerprint", &EnrollmentInvite::fingerprint),
    json::member("exp_unix", &EnrollmentInvite::exp_unix),
    json::member("primary_node_id", &EnrollmentInvite::primary_node_id));

template <>
inline constexpr auto tavrin::json::words_of<tavrin::LanDeviceSource> =
    json::words<LanDeviceSource>({{LanDeviceSource::Bundle, "bundle"},
                                  {LanDeviceSource::Advert, "advert"},
                                  {LanDeviceSource::Handshake, "handshake"}});

// The device's own AID may also be cut off the end of the array form; the
// later members may not.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::LanDevice> = json::record(
    "LanDevice", json::member("node_id", &LanDevice::node_id),
    json::member("device_aid", &LanDevice::device_aid, json::defaulted, json::omit_if_absent),
    json::member("source", &LanDevice::source), json::member("seen_at", &LanDevice::seen_at));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::DrainDevice> =
    json::record("DrainDevice", json::member("device_id", &DrainDevice::device_id),
                 json::member("acked_seq", &DrainDevice::acked_seq),
                 json::member("updated_at", &DrainDevice::updated_at),
                 json::member("active", &DrainDevice::active, json::defaulted),
                 json::member("behind", &DrainDevice::behind, json::defaulted),
                 json::member("holding_floor", &DrainDevice::holding_floor, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::DrainDevicesResponse> = json::record(
    "DrainDevicesResponse",
    json::member("device_active_window_days", &DrainDevicesResponse::device_active_window_days,
                 json::defaulted),
    json::member("box_messages", &DrainDevicesResponse::box_messages, json::defaulted),
    json::member("box_bytes", &DrainDevicesResponse::box_bytes, json::defaulted),
    json::member("delete_on_drain", &DrainDevicesResponse::delete_on_drain, json::defaulted),
    json::member("devices", &DrainDevicesResponse::devices, json::defaulted),
    json::member("this_device_id", &DrainDevicesResponse::this_device_id));
