// The messaging vault's answers: the upload list ("/messaging/vault/uploads")
// and the upload, download and delete results. Carried to the page unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tavrin {

enum class VaultUploadClass { Stored, Meta, Transfer };

struct VaultUploadRecord {
  std::string said;
  std::uint64_t size = 0;
  std::string uploaded_at;
  VaultUploadClass upload_class = VaultUploadClass::Stored;  // "class" on the wire
  std::optional<std::string> label;

  friend bool operator==(const VaultUploadRecord&, const VaultUploadRecord&) = default;
};

struct VaultUploadResult {
  std::string said;
  std::string url;

  friend bool operator==(const VaultUploadResult&, const VaultUploadResult&) = default;
};

struct VaultDownloadResult {
  std::string data_uri;

  friend bool operator==(const VaultDownloadResult&, const VaultDownloadResult&) = default;
};

struct VaultDeleteResult {
  std::string deleted;
  std::uint64_t bytes_freed = 0;

  friend bool operator==(const VaultDeleteResult&, const VaultDeleteResult&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::VaultUploadClass> =
    json::in_content(json::words<VaultUploadClass>({{VaultUploadClass::Stored, "stored"},
                                                    {VaultUploadClass::Meta, "meta"},
                                                    {VaultUploadClass::Transfer, "transfer"}}),
                     json::ContentWords::IndexOrUnitMap);

template <>
inline constexpr auto tavrin::json::record_of<tavrin::VaultUploadRecord> = json::record(
    "VaultUploadRecord", json::member("said", &VaultUploadRecord::said),
    json::member("size", &VaultUploadRecord::size),
    json::member("uploaded_at", &VaultUploadRecord::uploaded_at),
    json::member("class", &VaultUploadRecord::upload_class, json::defaulted),
    json::member("label", &VaultUploadRecord::label, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::VaultUploadResult> =
    json::record("VaultUploadResult", json::member("said", &VaultUploadResult::said),
                 json::member("url", &VaultUploadResult::url));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::VaultDownloadResult> =
    json::record("VaultDownloadResult", json::member("data_uri", &VaultDownloadResult::data_uri));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::VaultDeleteResult> =
    json::record("VaultDeleteResult", json::member("deleted", &VaultDeleteResult::deleted),
                 json::member("bytes_freed", &VaultDeleteResult::bytes_freed));

namespace tavrin {

// The page receives all vault answers as text: members in table order.
inline std::string to_page_text(const std::vector<VaultUploadRecord>& uploads) {
  return json::write_text(uploads);
}
inline std::string to_page_text(const VaultUploadResult& r) {
  return json::write_text(r);
}
inline std::string to_page_text(const VaultDownloadResult& r) {
  return json::write_text(r);
}
inline std::string to_page_text(const VaultDeleteResult& r) {
  return json::write_text(r);
}

}  // namespace tavrin
