// Synced folders as the local service reports them: the folder state a space
// carries, how its last synchronisation run ended, the files it could not
// take and how the folder itself ended; the folder summaries with a running
// sync's progress, the offers of folders and a folder's files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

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

// One file of a running sync. `status` is the service's own text, and
// `bytes_done` is not held against `size`.
struct FileProgress {
  std::string path;
  std::uint64_t size = 0;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::uint64_t> bytes_done;

  friend bool operator==(const FileProgress&, const FileProgress&) = default;
};

// A running sync of one folder; null stands for no sync wherever one is
// expected. An empty `files` list is kept apart from an absent one.
struct FolderProgress {
  std::string folder_id;
  std::string phase;
  std::string started_at;
  std::uint64_t files_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_failed = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  std::optional<std::string> current;
  std::optional<std::vector<FileProgress>> files;

  friend bool operator==(const FolderProgress&, const FolderProgress&) = default;
};

// One synced folder ("/filesync/folders"). Role, times, snapshot markers and
// the `left` entries are the service's texts, carried unchanged; the last
// outcome is kept as whatever JSON came.
struct FolderSummary {
  std::string id;
  std::vector<std::string> members;
  std::optional<std::string> notify_channel;
  std::string owner_aid;
  std::string local_alias;
  std::string local_root;
  std::string role;
  std::optional<std::string> base_snapshot;
  std::optional<std::string> announced_snapshot;
  bool paused = false;
  json::Usize file_count;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> created_at;
  std::optional<std::string> shared_at;
  std::optional<std::string> snapshot_at;
  std::optional<std::string> last_synced_at;
  std::vector<SyncFailure> sync_failures;
  std::optional<FolderProgress> progress;
  std::optional<json::Value> last_outcome;
  bool lan_only = false;
  std::optional<FolderEnd> ended;
  std::map<std::string, std::string> left;

  friend bool operator==(const FolderSummary&, const FolderSummary&) = default;
};

// A folder its owner offers to share with this user ("/filesync/offers").
// Every key goes back to the page, the two counts as null when unknown.
struct FolderOffer {
  std::string folder_id;
  std::string channel_said;
  std::string owner_aid;
  std::string name;
  std::string offered_at;
  std::string received_at;
  std::optional<std::uint64_t> file_count;
  std::optional<std::uint64_t> total_bytes;
  bool lan_only = false;

  friend bool operator==(const FolderOffer&, const FolderOffer&) = default;
};

// One entry of a synced folder's file list; `dir` goes back only when set.
struct FolderFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  std::optional<std::string> received_at;
  bool dir = false;

  friend bool operator==(const FolderFile&, const FolderFile&) = default;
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

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FileProgress> = json::record(
    "FileProgress", json::member("path", &FileProgress::path),
    json::member("size", &FileProgress::size), json::member("status", &FileProgress::status),
    json::member("error", &FileProgress::error, json::defaulted, json::omit_if_absent),
    json::member("bytes_done", &FileProgress::bytes_done, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FolderProgress> = json::record(
    "FolderProgress", json::member("folder_id", &FolderProgress::folder_id),
    json::member("phase", &FolderProgress::phase),
    json::member("started_at", &FolderProgress::started_at),
    json::member("files_total", &FolderProgress::files_total),
    json::member("files_done", &FolderProgress::files_done),
    json::member("files_failed", &FolderProgress::files_failed, json::defaulted),
    json::member("bytes_total", &FolderProgress::bytes_total),
    json::member("bytes_done", &FolderProgress::bytes_done),
    json::member("current", &FolderProgress::current, json::defaulted, json::omit_if_absent),
    json::member("files", &FolderProgress::files, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FolderSummary> = json::record(
    "FolderSummary", json::member("id", &FolderSummary::id),
    json::member("members", &FolderSummary::members, json::defaulted),
    json::member("notify_channel", &FolderSummary::notify_channel, json::defaulted),
    json::member("owner_aid", &FolderSummary::owner_aid),
    json::member("local_alias", &FolderSummary::local_alias),
    json::member("local_root", &FolderSummary::local_root),
    json::member("role", &FolderSummary::role),
    json::member("base_snapshot", &FolderSummary::base_snapshot, json::defaulted),
    json::member("announced_snapshot", &FolderSummary::announced_snapshot, json::defaulted),
    json::member("paused", &FolderSummary::paused, json::defaulted),
    json::member("file_count", &FolderSummary::file_count, json::defaulted),
    json::member("total_bytes", &FolderSummary::total_bytes, json::defaulted),
    json::member("created_at", &FolderSummary::created_at, json::defaulted),
    json::member("shared_at", &FolderSummary::shared_at, json::defaulted),
    json::member("snapshot_at", &FolderSummary::snapshot_at, json::defaulted),
    json::member("last_synced_at", &FolderSummary::last_synced_at, json::defaulted),
    json::member("sync_failures", &FolderSummary::sync_failures, json::defaulted,
                 json::omit_if_empty),
    json::member("progress", &FolderSummary::progress, json::defaulted, json::omit_if_absent),
    json::member("last_outcome", &FolderSummary::last_outcome, json::defaulted,
                 json::omit_if_absent),
    json::member("lan_only", &FolderSummary::lan_only, json::defaulted),
    json::member("ended", &FolderSummary::ended, json::defaulted, json::omit_if_absent),
    json::member("left", &FolderSummary::left, json::defaulted, json::omit_if_empty));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FolderOffer> = json::record(
    "FolderOffer", json::member("folder_id", &FolderOffer::folder_id),
    json::member("channel_said", &FolderOffer::channel_said, json::defaulted),
    json::member("owner_aid", &FolderOffer::owner_aid), json::member("name", &FolderOffer::name),
    json::member("offered_at", &FolderOffer::offered_at, json::defaulted),
    json::member("received_at", &FolderOffer::received_at, json::defaulted),
    json::member("file_count", &FolderOffer::file_count, json::defaulted),
    json::member("total_bytes", &FolderOffer::total_bytes, json::defaulted),
    json::member("lan_only", &FolderOffer::lan_only, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FolderFile> = json::record(
    "FolderFile", json::member("path", &FolderFile::path), json::member("size", &FolderFile::size),
    json::member("modified_ms", &FolderFile::modified_ms),
    json::member("received_at", &FolderFile::received_at, json::defaulted),
    json::member("dir", &FolderFile::dir, json::defaulted, json::omit_if_false));
