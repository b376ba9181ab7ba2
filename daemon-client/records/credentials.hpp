// Credentials as the local service keeps them (held in the wallet, issued
// from governance templates, verified, presented), server invites and invite
// rights, and the OCA repositories and schemas of governance templates. The
// client interprets none of their values; they reach the page unchanged.
//
// Also the bodies that hand credentials and seals to the service, only
// written: as a value over the WebSocket, as text over HTTP (members in
// declaration order); absent members are null, never left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tavrin {

struct CredentialBundle {
  std::string acdc;  // opaque to the client
  std::optional<std::string> issuer_cesr;
  std::optional<std::string> presentation;
  std::optional<json::Value> schema_bundle;  // passed through unchanged

  friend bool operator==(const CredentialBundle&, const CredentialBundle&) = default;
};

// POST "/wallet/present": one credential shown to a contact. The values go as
// the page gave them, unchecked and untrimmed.
struct PresentCredentialRequest {
  std::string contact_aid;
  std::string acdc;
  std::optional<std::string> issuer_cesr;
  std::optional<std::string> presentation;
  std::optional<json::Value> schema_bundle;  // passed through unchanged
  std::vector<std::string> disclosed;        // in the page's order; may be empty
  std::optional<std::string> note;

  friend bool operator==(const PresentCredentialRequest&,
                         const PresentCredentialRequest&) = default;
};

// POST "/documents/verify-qr": the whole text of a document seal.
struct VerifyQrRequest {
  std::string text;

  friend bool operator==(const VerifyQrRequest&, const VerifyQrRequest&) = default;
};

enum class HeldCredentialStatus { Pending, Held, Declined, Revoked, Expired, Invalid };

// "/wallet/credentials" and its accept, decline and refresh answers.
struct HeldCredential {
  std::string id;
  std::string said;
  std::string acdc;
  std::string issuer_cesr;
  std::string issuer_aid;
  std::string issuer_name;
  std::string registry_id;
  std::string presentation;
  std::string schema_said;
  json::Value schema_bundle;  // required; null is a value like any other
  std::string subject_aid;
  std::string title;
  std::string issued_at;
  std::optional<std::string> expires_at;
  std::string received_at;
  std::string offer_id;
  std::string channel_said;
  HeldCredentialStatus status = HeldCredentialStatus::Pending;
  std::string tel_status;  // free text, not a HeldCredentialStatus
  std::optional<std::string> tel_checked_at;
  std::optional<std::string> reason;

  friend bool operator==(const HeldCredential&, const HeldCredential&) = default;
};

// "/governance/{id}/issue" and "/governance/{id}/issued...".
struct IssuedCredential {
  std::string id;
  std::string template_id;
  std::string issuer_aid;
  std::string recipient_name;
  std::string recipient_aid;
  std::string acdc;
  std::string said;
  std::string issuer_cesr;
  std::string registry_id;
  std::string presentation;
  std::string schema_said;
  std::string subject_aid;
  std::string issued_at;
  std::optional<std::string> expires_at;
  std::string tel_status;
  std::string offer_id;
  std::string delivery_status;

  friend bool operator==(const IssuedCredential&, const IssuedCredential&) = default;
};

// "/messaging/server-invites": the token is what a revoke names it by.
struct ServerInvite {
  std::string token;
  std::string created_at;
  std::optional<std::string> label;
  std::optional<std::string> expires_at;

  friend bool operator==(const ServerInvite&, const ServerInvite&) = default;
};

// "/messaging/server-invites/rights": the service may answer null (none).
struct InviteRights {
  bool can_invite = false;
  bool can_grant = false;
  std::optional<std::int32_t> quota;
  std::int64_t used = 0;
  bool is_admin = false;

  friend bool operator==(const InviteRights&, const InviteRights&) = default;
};

// A repository a governance pulls its OCA schemas from.
struct OcaRepository {
  std::string id;
  std::string url;
  std::string name;
  std::string added_at;

  friend bool operator==(const OcaRepository&, const OcaRepository&) = default;
};

struct OcaSchema {
  std::string id;
  std::string said;
  std::string name;
  std::string repository_url;
  json::Value bundle;  // required; may hold null
  bool show_in_accountabilities = false;
  std::string pulled_at;

  friend bool operator==(const OcaSchema&, const OcaSchema&) = default;
};

enum class CredentialCheckState { Pass, Fail, Unknown };

struct CredentialCheck {
  std::string id;
  CredentialCheckState state = CredentialCheckState::Unknown;
  std::string detail;

  friend bool operator==(const CredentialCheck&, const CredentialCheck&) = default;
};

struct CredentialAttribute {
  std::string name;
  std::optional<std::string> label;
  json::Value value;  // required; may hold null
  bool sensitive = false;

  friend bool operator==(const CredentialAttribute&, const CredentialAttribute&) = default;
};

// POST "/credentials/verify".
struct CredentialVerification {
  bool ok = false;
  std::vector<CredentialCheck> checks;
  std::optional<std::string> said;
  std::optional<std::string> issuer_aid;
  std::optional<std::string> schema_said;
  std::optional<std::string> issued_at;
  std::optional<std::string> expires_at;
  std::vector<CredentialAttribute> attributes;

  friend bool operator==(const CredentialVerification&, const CredentialVerification&) = default;
};

// POST "/wallet/present".
struct CredentialPresentationReceipt {
  std::string presentation_id;
  std::string channel_said;
  std::string presented_at;

  friend bool operator==(const CredentialPresentationReceipt&,
                         const CredentialPresentationReceipt&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::HeldCredentialStatus> =
    json::words<HeldCredentialStatus>({{HeldCredentialStatus::Pending, "pending"},
                                       {HeldCredentialStatus::Held, "held"},
                                       {HeldCredentialStatus::Declined, "declined"},
                                       {HeldCredentialStatus::Revoked, "revoked"},
                                       {HeldCredentialStatus::Expired, "expired"},
                                       {HeldCredentialStatus::Invalid, "invalid"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::HeldCredential> = json::record(
    "HeldCredential", json::member("id", &HeldCredential::id),
    json::member("said", &HeldCredential::said), json::member("acdc", &HeldCredential::acdc),
    json::member("issuer_cesr", &HeldCredential::issuer_cesr),
    json::member("issuer_aid", &HeldCredential::issuer_aid),
    json::member("issuer_name", &HeldCredential::issuer_name),
    json::member("registry_id", &HeldCredential::registry_id),
    json::member("presentation", &HeldCredential::presentation, json::defaulted),
    json::member("schema_said", &HeldCredential::schema_said),
    json::member("schema_bundle", &HeldCredential::schema_bundle),
    json::member("subject_aid", &HeldCredential::subject_aid),
    json::member("title", &HeldCredential::title),
    json::member("issued_at", &HeldCredential::issued_at),
    json::member("expires_at", &HeldCredential::expires_at),
    json::member("received_at", &HeldCredential::received_at),
    json::member("offer_id", &HeldCredential::offer_id),
    json::member("channel_said", &HeldCredential::channel_said),
    json::member("status", &HeldCredential::status),
    json::member("tel_status", &HeldCredential::tel_status),
    json::member("tel_checked_at", &HeldCredential::tel_checked_at),
    json::member("reason", &HeldCredential::reason));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::IssuedCredential> = json::record(
    "IssuedCredential", json::member("id", &IssuedCredential::id),
    json::member("template_id", &IssuedCredential::template_id),
    json::member("issuer_aid", &IssuedCredential::issuer_aid),
    json::member("recipient_name", &IssuedCredential::recipient_name),
    json::member("recipient_aid", &IssuedCredential::recipient_aid),
    json::member("acdc", &IssuedCredential::acdc), json::member("said", &IssuedCredential::said),
    json::member("issuer_cesr", &IssuedCredential::issuer_cesr),
    json::member("registry_id", &IssuedCredential::registry_id),
    json::member("presentation", &IssuedCredential::presentation, json::defaulted),
    json::member("schema_said", &IssuedCredential::schema_said),
    json::member("subject_aid", &IssuedCredential::subject_aid),
    json::member("issued_at", &IssuedCredential::issued_at),
    json::member("expires_at", &IssuedCredential::expires_at),
    json::member("tel_status", &IssuedCredential::tel_status),
    json::member("offer_id", &IssuedCredential::offer_id),
    json::member("delivery_status", &IssuedCredential::delivery_status));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ServerInvite> =
    json::record("ServerInvite", json::member("token", &ServerInvite::token),
                 json::member("created_at", &ServerInvite::created_at),
                 json::member("label", &ServerInvite::label, json::defaulted),
                 json::member("expires_at", &ServerInvite::expires_at, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::InviteRights> =
    json::record("InviteRights", json::member("can_invite", &InviteRights::can_invite),
                 json::member("can_grant", &InviteRights::can_grant),
                 json::member("quota", &InviteRights::quota, json::defaulted),
                 json::member("used", &InviteRights::used, json::defaulted),
                 json::member("is_admin", &InviteRights::is_admin, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::OcaRepository> = json::record(
    "OcaRepository", json::member("id", &OcaRepository::id),
    json::member("url", &OcaRepository::url), json::member("name", &OcaRepository::name),
    json::member("added_at", &OcaRepository::added_at));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::OcaSchema> = json::record(
    "OcaSchema", json::member("id", &OcaSchema::id), json::member("said", &OcaSchema::said),
    json::member("name", &OcaSchema::name),
    json::member("repository_url", &OcaSchema::repository_url),
    json::member("bundle", &OcaSchema::bundle),
    json::member("show_in_accountabilities", &OcaSchema::show_in_accountabilities, json::defaulted),
    json::member("pulled_at", &OcaSchema::pulled_at));

template <>
inline constexpr auto tavrin::json::words_of<tavrin::CredentialCheckState> =
    json::words<CredentialCheckState>({{CredentialCheckState::Pass, "pass"},
                                       {CredentialCheckState::Fail, "fail"},
                                       {CredentialCheckState::Unknown, "unknown"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CredentialCheck> =
    json::record("CredentialCheck", json::member("id", &CredentialCheck::id),
                 json::member("state", &CredentialCheck::state),
                 json::member("detail", &CredentialCheck::detail));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CredentialAttribute> =
    json::record("CredentialAttribute", json::member("name", &CredentialAttribute::name),
                 json::member("label", &CredentialAttribute::label),
                 json::member("value", &CredentialAttribute::value),
                 json::member("sensitive", &CredentialAttribute::sensitive, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CredentialVerification> =
    json::record("CredentialVerification", json::member("ok", &CredentialVerification::ok),
                 json::member("checks", &CredentialVerification::checks),
                 json::member("said", &CredentialVerification::said),
                 json::member("issuer_aid", &CredentialVerification::issuer_aid),
                 json::member("schema_said", &CredentialVerification::schema_said),
                 json::member("issued_at", &CredentialVerification::issued_at),
                 json::member("expires_at", &CredentialVerification::expires_at),
                 json::member("attributes", &CredentialVerification::attributes));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CredentialPresentationReceipt> =
    json::record("CredentialPresentationReceipt",
                 json::member("presentation_id", &CredentialPresentationReceipt::presentation_id),
                 json::member("channel_said", &CredentialPresentationReceipt::channel_said),
                 json::member("presented_at", &CredentialPresentationReceipt::presented_at));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CredentialBundle> =
    json::record("CredentialBundle", json::member("acdc", &CredentialBundle::acdc),
                 json::member("issuer_cesr", &CredentialBundle::issuer_cesr),
                 json::member("presentation", &CredentialBundle::presentation),
                 json::member("schema_bundle", &CredentialBundle::schema_bundle));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::PresentCredentialRequest> = json::record(
    "PresentCredentialRequest", json::member("contact_aid", &PresentCredentialRequest::contact_aid),
    json::member("acdc", &PresentCredentialRequest::acdc),
    json::member("issuer_cesr", &PresentCredentialRequest::issuer_cesr),
    json::member("presentation", &PresentCredentialRequest::presentation),
    json::member("schema_bundle", &PresentCredentialRequest::schema_bundle),
    json::member("disclosed", &PresentCredentialRequest::disclosed),
    json::member("note", &PresentCredentialRequest::note));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::VerifyQrRequest> =
    json::record("VerifyQrRequest", json::member("text", &VerifyQrRequest::text));

namespace tavrin {

// The page receives these as text, members in table order; no rights is null.
inline std::string to_page_text(const HeldCredential& credential) {
  return json::write_text(credential);
}
inline std::string to_page_text(const std::vector<HeldCredential>& credentials) {
  return json::write_text(credentials);
}
inline std::string to_page_text(const IssuedCredential& credential) {
  return json::write_text(credential);
}
inline std::string to_page_text(const std::vector<IssuedCredential>& credentials) {
  return json::write_text(credentials);
}
inline std::string to_page_text(const ServerInvite& invite) {
  return json::write_text(invite);
}
inline std::string to_page_text(const std::vector<ServerInvite>& invites) {
  return json::write_text(invites);
}
inline std::string to_page_text(const std::optional<InviteRights>& rights) {
  return json::write_text(rights);
}
inline std::string to_page_text(const OcaRepository& repository) {
  return json::write_text(repository);
}
inline std::string to_page_text(const OcaSchema& schema) {
  return json::write_text(schema);
}
inline std::string to_page_text(const CredentialVerification& verification) {
  return json::write_text(verification);
}
inline std::string to_page_text(const CredentialPresentationReceipt& receipt) {
  return json::write_text(receipt);
}

}  // namespace tavrin
