// The bodies that hand credentials and seals to the local service. Only
// written: as a value over the WebSocket, as text over HTTP (members in
// declaration order); absent members are null, never left out.
#pragma once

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

}  // namespace tavrin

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
