// Relay usage of one identifier ("/messaging/usage") and the relay's tier
// catalogue ("/messaging/tiers"). Carried to the page unchanged; the service
// may answer null for either, which the page receives as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace tavrin {

struct UsageLimits {
  std::optional<std::uint32_t> retention_days;
  std::optional<std::uint64_t> min_retain_secs;
  bool delete_on_drain = false;
  std::uint64_t messages_per_month = 0;
  std::uint64_t box_bytes = 0;
  std::uint64_t box_messages = 0;
  std::uint64_t vault_bytes = 0;
  std::uint64_t vault_files = 0;
  std::uint64_t vault_max_file_bytes = 0;
  std::uint32_t vault_transfer_days = 0;
  std::optional<std::uint64_t> box_write_per_min;
  std::optional<std::uint64_t> query_per_min;
  std::optional<bool> data_room;  // may also be missing from the array form
  std::uint64_t data_room_links = 0;

  friend bool operator==(const UsageLimits&, const UsageLimits&) = default;
};

struct UsageCounters {
  std::uint64_t messages_received_this_month = 0;
  std::string period;
  std::uint64_t box_bytes = 0;
  std::uint64_t box_messages = 0;
  std::uint64_t vault_bytes = 0;
  std::uint64_t vault_files = 0;
  std::uint64_t data_room_links_active = 0;

  friend bool operator==(const UsageCounters&, const UsageCounters&) = default;
};

struct UsageResponse {
  std::string aid;
  std::string tier;
  std::optional<std::string> expires_at;
  UsageLimits limits;
  UsageCounters usage;
  std::optional<std::string> upgrade_url;

  friend bool operator==(const UsageResponse&, const UsageResponse&) = default;
};

struct TierCatalogue {
  bool enabled = false;
  std::string default_tier;
  std::optional<std::string> upgrade_url;
  std::map<std::string, UsageLimits> definitions;  // by tier name, byte order

  friend bool operator==(const TierCatalogue&, const TierCatalogue&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::UsageLimits> = json::record(
    "UsageLimits", json::member("retention_days", &UsageLimits::retention_days),
    json::member("min_retain_secs", &UsageLimits::min_retain_secs),
    json::member("delete_on_drain", &UsageLimits::delete_on_drain),
    json::member("messages_per_month", &UsageLimits::messages_per_month),
    json::member("box_bytes", &UsageLimits::box_bytes, json::defaulted),
    json::member("box_messages", &UsageLimits::box_messages, json::defaulted),
    json::member("vault_bytes", &UsageLimits::vault_bytes),
    json::member("vault_files", &UsageLimits::vault_files),
    json::member("vault_max_file_bytes", &UsageLimits::vault_max_file_bytes),
    json::member("vault_transfer_days", &UsageLimits::vault_transfer_days, json::defaulted),
    json::member("box_write_per_min", &UsageLimits::box_write_per_min),
    json::member("query_per_min", &UsageLimits::query_per_min),
    json::member("data_room", &UsageLimits::data_room, json::defaulted),
    json::member("data_room_links", &UsageLimits::data_room_links, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::UsageCounters> = json::record(
    "UsageCounters",
    json::member("messages_received_this_month", &UsageCounters::messages_received_this_month),
    json::member("period", &UsageCounters::period),
    json::member("box_bytes", &UsageCounters::box_bytes, json::defaulted),
    json::member("box_messages", &UsageCounters::box_messages, json::defaulted),
    json::member("vault_bytes", &UsageCounters::vault_bytes),
    json::member("vault_files", &UsageCounters::vault_files),
    json::member("data_room_links_active", &UsageCounters::data_room_links_active,
                 json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::UsageResponse> = json::record(
    "UsageResponse", json::member("aid", &UsageResponse::aid),
    json::member("tier", &UsageResponse::tier),
    json::member("expires_at", &UsageResponse::expires_at),
    json::member("limits", &UsageResponse::limits), json::member("usage", &UsageResponse::usage),
    json::member("upgrade_url", &UsageResponse::upgrade_url));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::TierCatalogue> =
    json::record("TierCatalogue", json::member("enabled", &TierCatalogue::enabled),
                 json::member("default_tier", &TierCatalogue::default_tier),
                 json::member("upgrade_url", &TierCatalogue::upgrade_url),
                 json::member("definitions", &TierCatalogue::definitions));

namespace tavrin {

// The page receives both answers as text (declaration order), null for none.
inline std::string to_page_text(const std::optional<UsageResponse>& usage) {
  return json::write_text(usage);
}
inline std::string to_page_text(const std::optional<TierCatalogue>& catalogue) {
  return json::write_text(catalogue);
}

}  // namespace tavrin
