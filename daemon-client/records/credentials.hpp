// The body that hands one ACDC credential to the local service
// (POST "/credentials/verify", POST "/wallet/credentials"). Only written:
// as a value over the WebSocket, as text over HTTP; absent members are null.
#pragma once

#include <optional>
#include <string>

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

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CredentialBundle> =
    json::record("CredentialBundle", json::member("acdc", &CredentialBundle::acdc),
                 json::member("issuer_cesr", &CredentialBundle::issuer_cesr),
                 json::member("presentation", &CredentialBundle::presentation),
                 json::member("schema_bundle", &CredentialBundle::schema_bundle));
