// Document signatures and their verification as the local service makes
// them, signed files, seal checks and the page's signing options. The client
// never signs or checks anything itself: it carries these records, unchanged,
// between the service, the page and the records holding them (channel files,
// mail attachments, room documents, seal checks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "daemon-client/records/area_words.hpp"

namespace tavrin {

enum class SignatureMode { Detached, Embedded, VisibleQr };

enum class VerificationStatus {
  Verified,
  Invalid,
  SignerKelUnavailable,
  TwinUnavailable,
  ModifiedAfterSigning,
  Unsigned,
  OldFormat
};

// The earlier signature that a signature amends.
struct AmendsRef {
  std::string said;
  std::string reason;

  friend bool operator==(const AmendsRef&, const AmendsRef&) = default;
};

// One later signature that amends a signature.
struct AmendmentRef {
  std::string said;
  std::string signer_aid;
  std::string signed_at;
  std::string reason;

  friend bool operator==(const AmendmentRef&, const AmendmentRef&) = default;
};

// Never null anywhere: a missing signer_aid or said is the empty string.
struct DocumentSignature {
  std::string acdc;
  std::string sig;
  SignatureMode mode = SignatureMode::Detached;
  std::string signer_aid;
  std::string said;

  friend bool operator==(const DocumentSignature&, const DocumentSignature&) = default;
};

// The verdict on one signature of a document.
struct SignatureCheck {
  VerificationStatus status = VerificationStatus::Verified;
  SignatureMode mode = SignatureMode::Detached;
  std::string signer_aid;
  std::string signed_at;
  std::string said;
  std::string doc_said;
  std::string filename;
  std::optional<std::string> original_said;
  std::optional<AmendsRef> amends;
  std::vector<AmendmentRef> amended_by;
  std::optional<std::string> role;  // free text, left out when absent
  std::string detail;

  friend bool operator==(const SignatureCheck&, const SignatureCheck&) = default;
};

// POST "/documents/verify", and the member of channel files, opened room
// documents, mail attachment downloads and seal checks.
struct DocumentVerification {
  VerificationStatus status = VerificationStatus::Verified;
  std::vector<SignatureCheck> signatures;
  std::string detail;

  friend bool operator==(const DocumentVerification&, const DocumentVerification&) = default;
};

// GET "/documents/signatures": one signature the service knows.
struct KnownSignature {
  std::string said;
  std::string signer_aid;
  std::string doc_said;
  std::string filename;
  std::string signed_at;
  std::optional<AmendsRef> amends;
  bool own = false;
  std::optional<std::string> path;

  friend bool operator==(const KnownSignature&, const KnownSignature&) = default;
};

// GET "/signed-files/{hash}": the page gets the three optional texts only
// when present.
struct SignedFileInfo {
  bool is_signed = false;  // "signed" on the wire
  std::optional<std::string> signer;
  std::optional<std::string> signed_at;
  std::optional<std::string> file_name;
  std::string hash;

  friend bool operator==(const SignedFileInfo&, const SignedFileInfo&) = default;
};

struct SignedFileSummary {
  std::string hash;
  std::string signer;
  std::string signed_at;
  std::string file_name;

  friend bool operator==(const SignedFileSummary&, const SignedFileSummary&) = default;
};

// GET "/signed-files": the page gets the list alone.
struct SignedFilesResponse {
  std::vector<SignedFileSummary> files;

  friend bool operator==(const SignedFilesResponse&, const SignedFilesResponse&) = default;
};

// POST "/documents/sign".
struct SignDocumentResponse {
  std::string output_path;
  std::optional<std::string> sidecar_path;
  DocumentSignature signature;
  std::optional<DocumentSignature> original_signature;
  std::optional<std::string> qr_text;

  friend bool operator==(const SignDocumentResponse&, const SignDocumentResponse&) = default;
};

// POST "/documents/verify-qr": the check of one scanned seal.
struct QrVerification {
  VerificationStatus status = VerificationStatus::Verified;
  QrSealKind kind = QrSealKind::Offline;
  std::string signer_aid;
  std::string said;
  std::optional<std::string> doc_said;
  std::optional<std::string> title;
  std::optional<std::string> signed_at;
  std::optional<DocumentVerification> twin;
  std::optional<std::string> twin_path;
  std::string detail;

  friend bool operator==(const QrVerification&, const QrVerification&) = default;
};

// Where a seal goes; the meaning of the numbers is the service's.
struct QrPlacement {
  std::uint32_t page_index = 0;
  float x = 0;
  float y = 0;
  float size = 0;

  friend bool operator==(const QrPlacement&, const QrPlacement&) = default;
};

struct QrSealOptions {
  QrSealKind kind = QrSealKind::Offline;
  std::optional<QrPlacement> placement;

  friend bool operator==(const QrSealOptions&, const QrSealOptions&) = default;
};

// The page's choices for a new signature; only ever sent to the service
// (signing, shares, channel shares, mail uploads).
struct SignOptions {
  SignatureMode mode = SignatureMode::Detached;
  std::optional<QrSealOptions> qr;
  std::optional<AmendsRef> amends;
  std::optional<std::string> role;  // left out when absent

  friend bool operator==(const SignOptions&, const SignOptions&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::SignatureMode> =
    json::words<SignatureMode>({{SignatureMode::Detached, "detached"},
                                {SignatureMode::Embedded, "embedded"},
                                {SignatureMode::VisibleQr, "visible_qr"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::VerificationStatus> =
    json::words<VerificationStatus>({
        {VerificationStatus::Verified, "verified"},
        {VerificationStatus::Invalid, "invalid"},
        {VerificationStatus::SignerKelUnavailable, "signer_kel_unavailable"},
        {VerificationStatus::TwinUnavailable, "twin_unavailable"},
        {VerificationStatus::ModifiedAfterSigning, "modified_after_signing"},
        {VerificationStatus::Unsigned, "unsigned"},
        {VerificationStatus::OldFormat, "old_format"},
    });

template <>
inline constexpr auto tavrin::json::record_of<tavrin::AmendsRef> =
    json::record("AmendsRef", json::member("said", &AmendsRef::said),
                 json::member("reason", &AmendsRef::reason, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::AmendmentRef> =
    json::record("AmendmentRef", json::member("said", &AmendmentRef::said),
                 json::member("signer_aid", &AmendmentRef::signer_aid),
                 json::member("signed_at", &AmendmentRef::signed_at),
                 json::member("reason", &AmendmentRef::reason));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::DocumentSignature> = json::record(
    "DocumentSignature", json::member("acdc", &DocumentSignature::acdc),
    json::member("sig", &DocumentSignature::sig), json::member("mode", &DocumentSignature::mode),
    json::member("signer_aid", &DocumentSignature::signer_aid, json::defaulted),
    json::member("said", &DocumentSignature::said, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SignatureCheck> =
    json::record("SignatureCheck", json::member("status", &SignatureCheck::status),
                 json::member("mode", &SignatureCheck::mode),
                 json::member("signer_aid", &SignatureCheck::signer_aid),
                 json::member("signed_at", &SignatureCheck::signed_at),
                 json::member("said", &SignatureCheck::said),
                 json::member("doc_said", &SignatureCheck::doc_said),
                 json::member("filename", &SignatureCheck::filename),
                 json::member("original_said", &SignatureCheck::original_said, json::defaulted),
                 json::member("amends", &SignatureCheck::amends, json::defaulted),
                 json::member("amended_by", &SignatureCheck::amended_by, json::defaulted),
                 json::member("role", &SignatureCheck::role, json::defaulted, json::omit_if_absent),
                 json::member("detail", &SignatureCheck::detail));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::DocumentVerification> =
    json::record("DocumentVerification", json::member("status", &DocumentVerification::status),
                 json::member("signatures", &DocumentVerification::signatures),
                 json::member("detail", &DocumentVerification::detail));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::KnownSignature> =
    json::record("KnownSignature", json::member("said", &KnownSignature::said),
                 json::member("signer_aid", &KnownSignature::signer_aid),
                 json::member("doc_said", &KnownSignature::doc_said),
                 json::member("filename", &KnownSignature::filename),
                 json::member("signed_at", &KnownSignature::signed_at),
                 json::member("amends", &KnownSignature::amends, json::defaulted),
                 json::member("own", &KnownSignature::own),
                 json::member("path", &KnownSignature::path, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SignedFileInfo> =
    json::record("SignedFileInfo", json::member("signed", &SignedFileInfo::is_signed),
                 json::member("signer", &SignedFileInfo::signer, json::omit_if_absent),
                 json::member("signed_at", &SignedFileInfo::signed_at, json::omit_if_absent),
                 json::member("file_name", &SignedFileInfo::file_name, json::omit_if_absent),
                 json::member("hash", &SignedFileInfo::hash));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SignedFileSummary> =
    json::record("SignedFileSummary", json::member("hash", &SignedFileSummary::hash),
                 json::member("signer", &SignedFileSummary::signer),
                 json::member("signed_at", &SignedFileSummary::signed_at),
                 json::member("file_name", &SignedFileSummary::file_name));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SignedFilesResponse> =
    json::record("SignedFilesResponse", json::member("files", &SignedFilesResponse::files));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SignDocumentResponse> = json::record(
    "SignDocumentResponse", json::member("output_path", &SignDocumentResponse::output_path),
    json::member("sidecar_path", &SignDocumentResponse::sidecar_path, json::defaulted),
    json::member("signature", &SignDocumentResponse::signature),
    json::member("original_signature", &SignDocumentResponse::original_signature, json::defaulted),
    json::member("qr_text", &SignDocumentResponse::qr_text, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::QrVerification> =
    json::record("QrVerification", json::member("status", &QrVerification::status),
                 json::member("kind", &QrVerification::kind),
                 json::member("signer_aid", &QrVerification::signer_aid),
                 json::member("said", &QrVerification::said),
                 json::member("doc_said", &QrVerification::doc_said, json::defaulted),
                 json::member("title", &QrVerification::title, json::defaulted),
                 json::member("signed_at", &QrVerification::signed_at, json::defaulted),
                 json::member("twin", &QrVerification::twin, json::defaulted),
                 json::member("twin_path", &QrVerification::twin_path, json::defaulted),
                 json::member("detail", &QrVerification::detail));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::QrPlacement> =
    json::record("QrPlacement", json::member("page_index", &QrPlacement::page_index),
                 json::member("x", &QrPlacement::x), json::member("y", &QrPlacement::y),
                 json::member("size", &QrPlacement::size));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::QrSealOptions> =
    json::record("QrSealOptions", json::member("kind", &QrSealOptions::kind),
                 json::member("placement", &QrSealOptions::placement, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SignOptions> =
    json::record("SignOptions", json::member("mode", &SignOptions::mode),
                 json::member("qr", &SignOptions::qr, json::defaulted),
                 json::member("amends", &SignOptions::amends, json::defaulted),
                 json::member("role", &SignOptions::role, json::defaulted, json::omit_if_absent));

namespace tavrin {

// The page receives these as text, members in table order.
inline std::string to_page_text(const DocumentVerification& verification) {
  return json::write_text(verification);
}
inline std::string to_page_text(const std::vector<KnownSignature>& signatures) {
  return json::write_text(signatures);
}
inline std::string to_page_text(const SignedFileInfo& info) {
  return json::write_text(info);
}
// The list alone, not the object around it.
inline std::string to_page_text(const SignedFilesResponse& answer) {
  return json::write_text(answer.files);
}
inline std::string to_page_text(const SignDocumentResponse& answer) {
  return json::write_text(answer);
}
inline std::string to_page_text(const QrVerification& verification) {
  return json::write_text(verification);
}

}  // namespace tavrin
