// Checking and restoring a backup: the bodies of POST "/backup/verify" and
// POST "/backup/restore", and the local service's reports on them, carried to
// the page unchanged. The bodies carry the user's passphrase: they are only
// ever written into the one request, never logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tavrin {

// The passphrase and the backup go to the service exactly as the page gave
// them, empty strings included; each member is read from the page argument
// named by its key in camelCase.
struct VerifyBackupRequest {
  std::string passphrase;
  std::string backup_data;

  friend bool operator==(const VerifyBackupRequest&, const VerifyBackupRequest&) = default;
};

struct RestoreBackupRequest {
  std::string passphrase;
  std::string strategy;  // the service's vocabulary, passed on unchecked
  std::string backup_data;

  friend bool operator==(const RestoreBackupRequest&, const RestoreBackupRequest&) = default;
};

struct CategorySummary {
  std::string id;
  json::Usize file_count;
  std::uint64_t total_bytes = 0;

  friend bool operator==(const CategorySummary&, const CategorySummary&) = default;
};

struct PluginBackupMeta {
  std::string plugin_id;
  json::Usize entry_count;
  std::uint64_t total_bytes = 0;

  friend bool operator==(const PluginBackupMeta&, const PluginBackupMeta&) = default;
};

struct VerifyBackupResponse {
  bool valid = false;
  std::string scope;
  std::string created_at;
  std::uint32_t version = 0;
  std::vector<CategorySummary> categories;    // required, even when empty
  std::vector<PluginBackupMeta> plugin_data;  // required, even when empty
  json::Usize total_file_count;
  std::uint64_t total_bytes = 0;

  friend bool operator==(const VerifyBackupResponse&, const VerifyBackupResponse&) = default;
};

struct RestoreCounts {
  json::Usize files_written;
  json::Usize files_skipped;
  json::Usize dirs_created;

  friend bool operator==(const RestoreCounts&, const RestoreCounts&) = default;
};

struct RestoreBackupResponse {
  std::string status;
  std::string scope;
  std::string created_at;
  RestoreCounts items_restored;
  bool restart_required = false;  // never defaulted
  std::vector<std::string> plugins_restored;
  std::vector<std::string> plugins_skipped;
  std::vector<std::string> plugins_failed;

  friend bool operator==(const RestoreBackupResponse&, const RestoreBackupResponse&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::VerifyBackupRequest> = json::record(
    "VerifyBackupRequest", json::member("passphrase", &VerifyBackupRequest::passphrase),
    json::member("backup_data", &VerifyBackupRequest::backup_data));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RestoreBackupRequest> = json::record(
    "RestoreBackupRequest", json::member("passphrase", &RestoreBackupRequest::passphrase),
    json::member("strategy", &RestoreBackupRequest::strategy),
    json::member("backup_data", &RestoreBackupRequest::backup_data));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CategorySummary> =
    json::record("CategorySummary", json::member("id", &CategorySummary::id),
                 json::member("file_count", &CategorySummary::file_count),
                 json::member("total_bytes", &CategorySummary::total_bytes));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::PluginBackupMeta> =
    json::record("PluginBackupMeta", json::member("plugin_id", &PluginBackupMeta::plugin_id),
                 json::member("entry_count", &PluginBackupMeta::entry_count),
                 json::member("total_bytes", &PluginBackupMeta::total_bytes));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::VerifyBackupResponse> =
    json::record("VerifyBackupResponse", json::member("valid", &VerifyBackupResponse::valid),
                 json::member("scope", &VerifyBackupResponse::scope),
                 json::member("created_at", &VerifyBackupResponse::created_at),
                 json::member("version", &VerifyBackupResponse::version),
                 json::member("categories", &VerifyBackupResponse::categories),
                 json::member("plugin_data", &VerifyBackupResponse::plugin_data),
                 json::member("total_file_count", &VerifyBackupResponse::total_file_count),
                 json::member("total_bytes", &VerifyBackupResponse::total_bytes));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RestoreCounts> =
    json::record("RestoreCounts", json::member("files_written", &RestoreCounts::files_written),
                 json::member("files_skipped", &RestoreCounts::files_skipped),
                 json::member("dirs_created", &RestoreCounts::dirs_created));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RestoreBackupResponse> = json::record(
    "RestoreBackupResponse", json::member("status", &RestoreBackupResponse::status),
    json::member("scope", &RestoreBackupResponse::scope),
    json::member("created_at", &RestoreBackupResponse::created_at),
    json::member("items_restored", &RestoreBackupResponse::items_restored),
    json::member("restart_required", &RestoreBackupResponse::restart_required),
    json::member("plugins_restored", &RestoreBackupResponse::plugins_restored, json::defaulted),
    json::member("plugins_skipped", &RestoreBackupResponse::plugins_skipped, json::defaulted),
    json::member("plugins_failed", &RestoreBackupResponse::plugins_failed, json::defaulted));

namespace tavrin {

// The page receives both answers as values: members in key order.
inline std::string to_page_text(const VerifyBackupResponse& answer) {
  return json::to_text(json::to_value(answer));
}
inline std::string to_page_text(const RestoreBackupResponse& answer) {
  return json::to_text(json::to_value(answer));
}

}  // namespace tavrin
