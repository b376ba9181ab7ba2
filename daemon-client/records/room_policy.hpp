// The usage policy of a room document and the file of a room agreement: the
// page sets both and the client sends them to the service unchanged (as text
// over HTTP, as a value in the envelope), and the service hands policies back
// inside room documents, protected paths and offline reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"

namespace tavrin {

// What a reader may do with a document. No catch-all: an unknown word fails
// the record that carries it.
enum class DocumentAccess { Download, ViewOnly, ViewWatermarked };

struct OfflineLease {
  std::uint32_t hours = 0;

  friend bool operator==(const OfflineLease&, const OfflineLease&) = default;
};

// Whether a document may be kept for offline use, by its index: 0 none,
// 1 keep, 2 a lease of some hours. The default is none.
struct OfflinePolicy {
  std::variant<std::monostate, std::monostate, OfflineLease> value;

  friend bool operator==(const OfflinePolicy&, const OfflinePolicy&) = default;
};

// Every member has a default: {} and [] are the default policy.
struct DocPolicy {
  DocumentAccess access = DocumentAccess::Download;
  bool watermark = false;
  std::optional<std::string> expires_at;
  std::vector<std::string> agreements;
  std::vector<std::string> credential_schemas;
  bool guest_allowed = false;
  OfflinePolicy offline;

  friend bool operator==(const DocPolicy&, const DocPolicy&) = default;
};

// The document of a room agreement; whether it carries bytes or a path is
// the service's to judge. Written with all four keys, absent ones as null.
struct AgreementFile {
  std::optional<std::string> name;
  std::optional<std::string> mime;
  std::optional<std::string> bytes_b64;
  std::optional<std::string> path;

  friend bool operator==(const AgreementFile&, const AgreementFile&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::DocumentAccess> =
    json::words<DocumentAccess>({{DocumentAccess::Download, "download"},
                                 {DocumentAccess::ViewOnly, "view_only"},
                                 {DocumentAccess::ViewWatermarked, "view_watermarked"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::OfflineLease> = json::record(
    json::struct_variant("OfflinePolicy::Lease"), json::member("hours", &OfflineLease::hours));

template <>
inline constexpr auto tavrin::json::tagged_of<tavrin::OfflinePolicy> =
    json::tagged("OfflinePolicy", "kind", &OfflinePolicy::value, {"none", "keep", "lease"});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::DocPolicy> = json::record(
    "DocPolicy", json::member("access", &DocPolicy::access, json::defaulted),
    json::member("watermark", &DocPolicy::watermark, json::defaulted, json::omit_if_false),
    json::member("expires_at", &DocPolicy::expires_at, json::defaulted, json::omit_if_absent),
    json::member("agreements", &DocPolicy::agreements, json::defaulted),
    json::member("credential_schemas", &DocPolicy::credential_schemas, json::defaulted),
    json::member("guest_allowed", &DocPolicy::guest_allowed, json::defaulted),
    json::member("offline", &DocPolicy::offline, json::defaulted, json::omit_if_default));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::AgreementFile> =
    json::record("AgreementFile", json::member("name", &AgreementFile::name, json::defaulted),
                 json::member("mime", &AgreementFile::mime, json::defaulted),
                 json::member("bytes_b64", &AgreementFile::bytes_b64, json::defaulted),
                 json::member("path", &AgreementFile::path, json::defaulted));
