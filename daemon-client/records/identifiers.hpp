// The user's own identifiers, key event logs (KELs) and the watchers that
// follow them, and the result of resolving an OOBI URL, as the local service
// reports them. The client passes them to the page unchanged in content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tavrin {

// "other" is a kind of its own: unknown words still fail.
enum class KelEventKind {
  Inception,
  Rotation,
  Interaction,
  DelegatedInception,
  DelegatedRotation,
  Other
};

// Witnesses, watcher and profile data are carried as the service sent them.
struct IdentifierRecord {
  std::string id;
  std::string name;
  std::string aid;
  std::string alias;
  std::string description;
  std::vector<json::Value> witnesses;
  std::optional<json::Value> watcher;
  std::string created_at;
  std::optional<std::string> key_backend;
  std::optional<std::string> avatar;
  std::optional<std::string> home_governance_id;
  std::optional<std::string> profile_oca_bundle_said;
  std::optional<json::Value> profile_data;
  std::optional<std::uint64_t> profile_version;
  std::optional<std::string> profile_updated_at;
  std::optional<std::string> last_kel_synced_at;

  friend bool operator==(const IdentifierRecord&, const IdentifierRecord&) = default;
};

struct KelEventSummary {
  std::uint64_t sn = 0;
  std::string said;
  std::optional<std::string> prior;
  KelEventKind kind = KelEventKind::Inception;
  std::string aid;
  std::vector<std::string> keys;
  std::vector<std::string> witnesses;
  std::vector<std::string> witnesses_added;
  std::vector<std::string> witnesses_removed;
  std::vector<std::string> seals;
  std::string raw;

  friend bool operator==(const KelEventSummary&, const KelEventSummary&) = default;
};

struct KelSummaryResponse {
  std::string aid;
  std::vector<KelEventSummary> events;
  std::optional<std::string> refresh_error;
  std::optional<std::string> fetched_at;

  friend bool operator==(const KelSummaryResponse&, const KelSummaryResponse&) = default;
};

// A watcher added for all of the user's identifiers.
struct GlobalWatcher {
  std::string id;
  std::string eid;
  std::string url;
  std::string oobi_json;  // the OOBI as text, never parsed here
  std::string added_at;
  std::optional<std::string> last_query_at;
  std::optional<std::string> label;

  friend bool operator==(const GlobalWatcher&, const GlobalWatcher&) = default;
};

// The watchers of one identifier, as texts.
struct WatcherListResponse {
  std::vector<std::string> watchers;

  friend bool operator==(const WatcherListResponse&, const WatcherListResponse&) = default;
};

// How far the service's cached copy of one peer's KEL reaches.
struct CachedPeerKel {
  std::string contact_id;
  std::string contact_name;
  std::string aid;
  std::optional<std::string> kel_synced_at;
  std::optional<std::uint64_t> last_kel_sn;
  std::optional<std::string> last_kel_said;

  friend bool operator==(const CachedPeerKel&, const CachedPeerKel&) = default;
};

// The counts are the service's own; they are never checked against the lists.
struct WatcherStatus {
  GlobalWatcher watcher;
  std::uint32_t tracked_aid_count = 0;
  std::vector<std::string> tracked_aids;
  std::vector<CachedPeerKel> cached_peer_kels;
  std::uint32_t cached_peer_kel_count = 0;

  friend bool operator==(const WatcherStatus&, const WatcherStatus&) = default;
};

struct WatcherKelUpdate {
  std::string aid;
  std::string watcher_eid;
  std::string fetched_at;
  std::uint64_t sn = 0;
  std::string said;
  std::optional<std::string> via_alias;

  friend bool operator==(const WatcherKelUpdate&, const WatcherKelUpdate&) = default;
};

// "oobi" is any JSON, null included; "oobi_json" is the service's text.
struct ResolveOobiUrlResponse {
  json::Value oobi;
  std::string oobi_json;

  friend bool operator==(const ResolveOobiUrlResponse&, const ResolveOobiUrlResponse&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::KelEventKind> =
    json::words<KelEventKind>({{KelEventKind::Inception, "inception"},
                               {KelEventKind::Rotation, "rotation"},
                               {KelEventKind::Interaction, "interaction"},
                               {KelEventKind::DelegatedInception, "delegated_inception"},
                               {KelEventKind::DelegatedRotation, "delegated_rotation"},
                               {KelEventKind::Other, "other"}});

// Only the id, the names, the AID, the description and the creation time are
// required, so a short array fails naming one of them.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::IdentifierRecord> = json::record(
    "IdentifierRecord", json::member("id", &IdentifierRecord::id),
    json::member("name", &IdentifierRecord::name), json::member("aid", &IdentifierRecord::aid),
    json::member("alias", &IdentifierRecord::alias),
    json::member("description", &IdentifierRecord::description),
    json::member("witnesses", &IdentifierRecord::witnesses, json::defaulted),
    json::member("watcher", &IdentifierRecord::watcher, json::defaulted, json::omit_if_absent),
    json::member("created_at", &IdentifierRecord::created_at),
    json::member("key_backend", &IdentifierRecord::key_backend, json::defaulted,
                 json::omit_if_absent),
    json::member("avatar", &IdentifierRecord::avatar, json::defaulted, json::omit_if_absent),
    json::member("home_governance_id", &IdentifierRecord::home_governance_id, json::defaulted,
                 json::omit_if_absent),
    json::member("profile_oca_bundle_said", &IdentifierRecord::profile_oca_bundle_said,
                 json::defaulted, json::omit_if_absent),
    json::member("profile_data", &IdentifierRecord::profile_data, json::defaulted,
                 json::omit_if_absent),
    json::member("profile_version", &IdentifierRecord::profile_version, json::defaulted,
                 json::omit_if_absent),
    json::member("profile_updated_at", &IdentifierRecord::profile_updated_at, json::defaulted,
                 json::omit_if_absent),
    json::member("last_kel_synced_at", &IdentifierRecord::last_kel_synced_at, json::defaulted,
                 json::omit_if_absent));

// "prior" may be null but must be there in the array form; it is written as
// null when absent.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::KelEventSummary> = json::record(
    "KelEventSummary", json::member("sn", &KelEventSummary::sn),
    json::member("said", &KelEventSummary::said), json::member("prior", &KelEventSummary::prior),
    json::member("kind", &KelEventSummary::kind), json::member("aid", &KelEventSummary::aid),
    json::member("keys", &KelEventSummary::keys),
    json::member("witnesses", &KelEventSummary::witnesses),
    json::member("witnesses_added", &KelEventSummary::witnesses_added),
    json::member("witnesses_removed", &KelEventSummary::witnesses_removed),
    json::member("seals", &KelEventSummary::seals), json::member("raw", &KelEventSummary::raw));

// Unlike WatcherKelUpdate: "fetched_at" may be absent, and the absent
// members are written as null.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::KelSummaryResponse> =
    json::record("KelSummaryResponse", json::member("aid", &KelSummaryResponse::aid),
                 json::member("events", &KelSummaryResponse::events),
                 json::member("refresh_error", &KelSummaryResponse::refresh_error),
                 json::member("fetched_at", &KelSummaryResponse::fetched_at));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GlobalWatcher> = json::record(
    "GlobalWatcher", json::member("id", &GlobalWatcher::id),
    json::member("eid", &GlobalWatcher::eid), json::member("url", &GlobalWatcher::url),
    json::member("oobi_json", &GlobalWatcher::oobi_json),
    json::member("added_at", &GlobalWatcher::added_at),
    json::member("last_query_at", &GlobalWatcher::last_query_at, json::defaulted,
                 json::omit_if_absent),
    json::member("label", &GlobalWatcher::label, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::WatcherListResponse> =
    json::record("WatcherListResponse", json::member("watchers", &WatcherListResponse::watchers));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CachedPeerKel> = json::record(
    "CachedPeerKel", json::member("contact_id", &CachedPeerKel::contact_id),
    json::member("contact_name", &CachedPeerKel::contact_name),
    json::member("aid", &CachedPeerKel::aid),
    json::member("kel_synced_at", &CachedPeerKel::kel_synced_at, json::defaulted,
                 json::omit_if_absent),
    json::member("last_kel_sn", &CachedPeerKel::last_kel_sn, json::defaulted, json::omit_if_absent),
    json::member("last_kel_said", &CachedPeerKel::last_kel_said, json::defaulted,
                 json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::WatcherStatus> = json::record(
    "WatcherStatus", json::member("watcher", &WatcherStatus::watcher),
    json::member("tracked_aid_count", &WatcherStatus::tracked_aid_count),
    json::member("tracked_aids", &WatcherStatus::tracked_aids),
    json::member("cached_peer_kels", &WatcherStatus::cached_peer_kels, json::defaulted),
    json::member("cached_peer_kel_count", &WatcherStatus::cached_peer_kel_count, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::WatcherKelUpdate> = json::record(
    "WatcherKelUpdate", json::member("aid", &WatcherKelUpdate::aid),
    json::member("watcher_eid", &WatcherKelUpdate::watcher_eid),
    json::member("fetched_at", &WatcherKelUpdate::fetched_at),
    json::member("sn", &WatcherKelUpdate::sn), json::member("said", &WatcherKelUpdate::said),
    json::member("via_alias", &WatcherKelUpdate::via_alias, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ResolveOobiUrlResponse> =
    json::record("ResolveOobiUrlResponse", json::member("oobi", &ResolveOobiUrlResponse::oobi),
                 json::member("oobi_json", &ResolveOobiUrlResponse::oobi_json));
