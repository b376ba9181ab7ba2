// Document signatures and their verification as the local service makes
// them. The client never signs or checks anything itself: it carries these
// records, unchanged, between the service, the page and the records holding
// them (channel files, mail attachments, room documents, seal checks).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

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

namespace tavrin {

// The page receives these as text, members in table order.
inline std::string to_page_text(const DocumentVerification& verification) {
  return json::write_text(verification);
}

}  // namespace tavrin
