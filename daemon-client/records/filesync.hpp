// Synced folders as the local service reports them: the folder state a space
// carries, how its last synchronisation run ended, the files it could not
// take and how the folder itself ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tavrin {

enum class FolderSyncResult { Received, Published, UpToDate, WaitingForOwner, Failed };

struct FolderSyncFailedFile {
  std::string path;
  std::string reason;

  friend bool operator==(const FolderSyncFailedFile&, const FolderSyncFailedFile&) = default;
};

// `failed` and `failed_count` are kept as sent, never reconciled.
struct FolderSyncOutcome {
  FolderSyncResult result = FolderSyncResult::Received;
  std::string at;
  std::uint64_t written = 0;
  std::uint64_t moved = 0;
  std::uint64_t deleted = 0;
  std::uint64_t conflicts = 0;
  std::vector<FolderSyncFailedFile> failed;
  std::uint64_t failed_count = 0;
  std::optional<std::string> error;

  friend bool operator==(const FolderSyncOutcome&, const FolderSyncOutcome&) = default;
};

// No required member: an empty object is the all-default state.
struct SpaceFolderState {
  std::optional<std::string> local_root;
  bool offer_pending = false;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> last_synced_at;
  bool paused = false;
  bool lan_only = false;
  bool ended = false;
  std::uint64_t failures = 0;
  bool behind = false;
  std::optional<FolderSyncOutcome> last_outcome;

  friend bool operator==(const SpaceFolderState&, const SpaceFolderState&) = default;
};

// One file a synced folder could not take, with the size limit it broke
// when the service names one.
struct SyncFailure {
  std::string path;
  std::string reason;
  std::optional<std::uint64_t> limit_bytes;

  friend bool operator==(const SyncFailure&, const SyncFailure&) = default;
};

// Why, by whom and when a folder's synchronisation ended.
struct FolderEnd {
  std::string reason;
  std::string by;
  std::string at;

  friend bool operator==(const FolderEnd&, const FolderEnd&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::FolderSyncResult> =
    json::words<FolderSyncResult>({{FolderSyncResult::Received, "received"},
                                   {FolderSyncResult::Published, "published"},
                                   {FolderSyncResult::UpToDate, "up_to_date"},
                                   {FolderSyncResult::WaitingForOwner, "waiting_for_owner"},
                                   {FolderSyncResult::Failed, "failed"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FolderSyncFailedFile> =
    json::record("FolderSyncFailedFile", json::member("path", &FolderSyncFailedFile::path),
                 json::member("reason", &FolderSyncFailedFile::reason));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FolderSyncOutcome> =
    json::record("FolderSyncOutcome", json::member("result", &FolderSyncOutcome::result),
                 json::member("at", &FolderSyncOutcome::at),
                 json::member("written", &FolderSyncOutcome::written, json::defaulted),
                 json::member("moved", &FolderSyncOutcome::moved, json::defaulted),
                 json::member("deleted", &FolderSyncOutcome::deleted, json::defaulted),
                 json::member("conflicts", &FolderSyncOutcome::conflicts, json::defaulted),
                 json::member("failed", &FolderSyncOutcome::failed, json::defaulted),
                 json::member("failed_count", &FolderSyncOutcome::failed_count, json::defaulted),
                 json::member("error", &FolderSyncOutcome::error, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SpaceFolderState> = json::record(
    "SpaceFolderState", json::member("local_root", &SpaceFolderState::local_root, json::defaulted),
    json::member("offer_pending", &SpaceFolderState::offer_pending, json::defaulted),
    json::member("file_count", &SpaceFolderState::file_count, json::defaulted),
    json::member("total_bytes", &SpaceFolderState::total_bytes, json::defaulted),
    json::member("last_synced_at", &SpaceFolderState::last_synced_at, json::defaulted),
    json::member("paused", &SpaceFolderState::paused, json::defaulted),
    json::member("lan_only", &SpaceFolderState::lan_only, json::defaulted),
    json::member("ended", &SpaceFolderState::ended, json::defaulted),
    json::member("failures", &SpaceFolderState::failures, json::defaulted),
    json::member("behind", &SpaceFolderState::behind, json::defaulted),
    json::member("last_outcome", &SpaceFolderState::last_outcome, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SyncFailure> = json::record(
    "SyncFailure", json::member("path", &SyncFailure::path),
    json::member("reason", &SyncFailure::reason),
    json::member("limit_bytes", &SyncFailure::limit_bytes, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FolderEnd> =
    json::record("FolderEnd", json::member("reason", &FolderEnd::reason),
                 json::member("by", &FolderEnd::by), json::member("at", &FolderEnd::at));
