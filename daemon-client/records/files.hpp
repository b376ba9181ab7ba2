// Governed files as the local service keeps them: registry entries with their
// locations and metadata, approval requests, versions, file contexts and
// shares. The client interprets none of the values (times, modes and
// confidentiality are the service's text); they reach the page unchanged, in
// table order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "daemon-client/records/area_words.hpp"

namespace tavrin {

enum class FileRegistryStatus { PendingApproval, Active, Archived, Deprecated };
enum class FileApprovalStatus { Pending, Approved, Rejected, Cancelled };

// One place where a registered file's content was found.
struct FileLocation {
  std::string id;
  std::string path;
  std::string filename;
  std::string added_at;
  std::string added_by;
  bool is_primary = false;
  bool is_active = false;
  std::optional<std::string> removed_at;
  std::optional<std::string> removed_by;

  friend bool operator==(const FileLocation&, const FileLocation&) = default;
};

struct FileMetadata {
  std::string filename;
  std::string file_type;
  json::Usize file_size;
  json::Value custom;  // required member; any JSON, null included
  json::Usize version;
  std::string modified_at;
  std::string modified_by;

  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

// "/governance/{id}/files" and one entry of it, by id or by content hash.
struct FileRegistry {
  std::string id;  // the file id the commands address
  std::string governance_id;
  std::string content_hash;
  std::vector<FileLocation> locations;  // may be empty
  FileMetadata metadata;
  std::optional<std::string> schema_id;
  std::optional<std::string> schema_version;
  FileRegistryStatus status = FileRegistryStatus::PendingApproval;
  std::string first_added_at;
  std::string last_modified_at;

  friend bool operator==(const FileRegistry&, const FileRegistry&) = default;
};

// "/governance/{id}/approvals/pending" and the answers of requesting,
// approving and rejecting. The decision members stay empty while pending.
struct FileApproval {
  std::string id;
  std::string file_registry_id;
  FileApprovalStatus status = FileApprovalStatus::Pending;
  std::string requested_by_aid;
  std::string requested_by_name;
  std::string requested_at;
  std::string request_reason;
  std::optional<std::string> approved_by_aid;
  std::optional<std::string> approved_by_name;
  std::optional<std::string> approved_at;
  std::optional<std::string> approval_notes;
  std::optional<std::string> rejected_by_aid;
  std::optional<std::string> rejected_by_name;
  std::optional<std::string> rejected_at;
  std::optional<std::string> rejection_reason;

  friend bool operator==(const FileApproval&, const FileApproval&) = default;
};

// "/file-context": a file, by its hash, tied to an identifier, a governance
// template and an OCA bundle. The page gets the three file names only when
// present.
struct FileContext {
  std::string id;
  std::string file_hash;
  std::optional<std::string> file_name;
  std::optional<std::string> file_path;
  std::optional<std::string> file_type;
  std::string identifier_id;
  std::string identifier_aid;
  std::string governance_template_id;
  std::string governance_name;
  std::string oca_bundle_said;
  json::Value context_data;  // required member; any JSON, null included
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const FileContext&, const FileContext&) = default;
};

// "/shares": one file shared with one recipient. The page gets the three
// trailing texts only when present.
struct ShareRecord {
  std::string id;
  std::string file_hash;
  std::string file_name;
  std::string recipient_name;
  std::string recipient_aid;
  std::string sharing_mode;
  std::string confidentiality;
  std::string shared_by_name;
  std::string shared_by_aid;
  std::string shared_at;
  std::optional<std::string> file_path;
  std::optional<std::string> channel_said;
  std::optional<std::string> message_id;

  friend bool operator==(const ShareRecord&, const ShareRecord&) = default;
};

// "/signed-files/{hash}/shares".
struct ShareHistoryResponse {
  std::vector<ShareRecord> shares;

  friend bool operator==(const ShareHistoryResponse&, const ShareHistoryResponse&) = default;
};

// "/governance/{id}/files/{file}/versions".
struct FileVersion {
  std::string id;
  std::string file_registry_id;
  json::Usize version_number;
  std::string content_hash;
  FileChangeType change_type = FileChangeType::InitialVersion;
  std::string change_description;
  std::string changed_by_aid;
  std::string changed_by_name;
  std::string created_at;

  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::FileRegistryStatus> =
    json::words<FileRegistryStatus>({{FileRegistryStatus::PendingApproval, "PendingApproval"},
                                     {FileRegistryStatus::Active, "Active"},
                                     {FileRegistryStatus::Archived, "Archived"},
                                     {FileRegistryStatus::Deprecated, "Deprecated"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::FileApprovalStatus> =
    json::words<FileApprovalStatus>({{FileApprovalStatus::Pending, "Pending"},
                                     {FileApprovalStatus::Approved, "Approved"},
                                     {FileApprovalStatus::Rejected, "Rejected"},
                                     {FileApprovalStatus::Cancelled, "Cancelled"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FileLocation> = json::record(
    "FileLocation", json::member("id", &FileLocation::id),
    json::member("path", &FileLocation::path), json::member("filename", &FileLocation::filename),
    json::member("added_at", &FileLocation::added_at),
    json::member("added_by", &FileLocation::added_by),
    json::member("is_primary", &FileLocation::is_primary),
    json::member("is_active", &FileLocation::is_active),
    json::member("removed_at", &FileLocation::removed_at),
    json::member("removed_by", &FileLocation::removed_by));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FileMetadata> = json::record(
    "FileMetadata", json::member("filename", &FileMetadata::filename),
    json::member("file_type", &FileMetadata::file_type),
    json::member("file_size", &FileMetadata::file_size),
    json::member("custom", &FileMetadata::custom), json::member("version", &FileMetadata::version),
    json::member("modified_at", &FileMetadata::modified_at),
    json::member("modified_by", &FileMetadata::modified_by));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FileRegistry> =
    json::record("FileRegistry", json::member("id", &FileRegistry::id),
                 json::member("governance_id", &FileRegistry::governance_id),
                 json::member("content_hash", &FileRegistry::content_hash),
                 json::member("locations", &FileRegistry::locations),
                 json::member("metadata", &FileRegistry::metadata),
                 json::member("schema_id", &FileRegistry::schema_id),
                 json::member("schema_version", &FileRegistry::schema_version),
                 json::member("status", &FileRegistry::status),
                 json::member("first_added_at", &FileRegistry::first_added_at),
                 json::member("last_modified_at", &FileRegistry::last_modified_at));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FileApproval> =
    json::record("FileApproval", json::member("id", &FileApproval::id),
                 json::member("file_registry_id", &FileApproval::file_registry_id),
                 json::member("status", &FileApproval::status),
                 json::member("requested_by_aid", &FileApproval::requested_by_aid),
                 json::member("requested_by_name", &FileApproval::requested_by_name),
                 json::member("requested_at", &FileApproval::requested_at),
                 json::member("request_reason", &FileApproval::request_reason),
                 json::member("approved_by_aid", &FileApproval::approved_by_aid),
                 json::member("approved_by_name", &FileApproval::approved_by_name),
                 json::member("approved_at", &FileApproval::approved_at),
                 json::member("approval_notes", &FileApproval::approval_notes),
                 json::member("rejected_by_aid", &FileApproval::rejected_by_aid),
                 json::member("rejected_by_name", &FileApproval::rejected_by_name),
                 json::member("rejected_at", &FileApproval::rejected_at),
                 json::member("rejection_reason", &FileApproval::rejection_reason));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FileContext> =
    json::record("FileContext", json::member("id", &FileContext::id),
                 json::member("file_hash", &FileContext::file_hash),
                 json::member("file_name", &FileContext::file_name, json::omit_if_absent),
                 json::member("file_path", &FileContext::file_path, json::omit_if_absent),
                 json::member("file_type", &FileContext::file_type, json::omit_if_absent),
                 json::member("identifier_id", &FileContext::identifier_id),
                 json::member("identifier_aid", &FileContext::identifier_aid),
                 json::member("governance_template_id", &FileContext::governance_template_id),
                 json::member("governance_name", &FileContext::governance_name),
                 json::member("oca_bundle_said", &FileContext::oca_bundle_said),
                 json::member("context_data", &FileContext::context_data),
                 json::member("created_at", &FileContext::created_at),
                 json::member("updated_at", &FileContext::updated_at));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ShareRecord> = json::record(
    "ShareRecord", json::member("id", &ShareRecord::id),
    json::member("file_hash", &ShareRecord::file_hash),
    json::member("file_name", &ShareRecord::file_name),
    json::member("recipient_name", &ShareRecord::recipient_name),
    json::member("recipient_aid", &ShareRecord::recipient_aid),
    json::member("sharing_mode", &ShareRecord::sharing_mode),
    json::member("confidentiality", &ShareRecord::confidentiality),
    json::member("shared_by_name", &ShareRecord::shared_by_name, json::defaulted),
    json::member("shared_by_aid", &ShareRecord::shared_by_aid, json::defaulted),
    json::member("shared_at", &ShareRecord::shared_at),
    json::member("file_path", &ShareRecord::file_path, json::defaulted, json::omit_if_absent),
    json::member("channel_said", &ShareRecord::channel_said, json::defaulted, json::omit_if_absent),
    json::member("message_id", &ShareRecord::message_id, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ShareHistoryResponse> =
    json::record("ShareHistoryResponse", json::member("shares", &ShareHistoryResponse::shares));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FileVersion> =
    json::record("FileVersion", json::member("id", &FileVersion::id),
                 json::member("file_registry_id", &FileVersion::file_registry_id),
                 json::member("version_number", &FileVersion::version_number),
                 json::member("content_hash", &FileVersion::content_hash),
                 json::member("change_type", &FileVersion::change_type),
                 json::member("change_description", &FileVersion::change_description),
                 json::member("changed_by_aid", &FileVersion::changed_by_aid),
                 json::member("changed_by_name", &FileVersion::changed_by_name),
                 json::member("created_at", &FileVersion::created_at));

namespace tavrin {

// The page receives these as text, members in table order; a list as an
// array of them.
inline std::string to_page_text(const FileRegistry& entry) {
  return json::write_text(entry);
}
inline std::string to_page_text(const std::vector<FileRegistry>& entries) {
  return json::write_text(entries);
}
inline std::string to_page_text(const FileApproval& approval) {
  return json::write_text(approval);
}
inline std::string to_page_text(const std::vector<FileApproval>& approvals) {
  return json::write_text(approvals);
}
inline std::string to_page_text(const FileContext& context) {
  return json::write_text(context);
}
inline std::string to_page_text(const std::vector<FileContext>& contexts) {
  return json::write_text(contexts);
}
inline std::string to_page_text(const ShareRecord& share) {
  return json::write_text(share);
}
inline std::string to_page_text(const std::vector<ShareRecord>& shares) {
  return json::write_text(shares);
}
inline std::string to_page_text(const ShareHistoryResponse& history) {
  return json::write_text(history);
}
inline std::string to_page_text(const std::vector<FileVersion>& versions) {
  return json::write_text(versions);
}

}  // namespace tavrin
