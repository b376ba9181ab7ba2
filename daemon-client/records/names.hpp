// The name registry: names the user's identifiers booked, the verdict on a
// name a contact claims, a name looked up in the registry, the credential
// that holds a name and the user's name credits. Every text is opaque here
// and passes to the page unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tavrin {

// How far a name's credential was confirmed.
enum class NameVerification {
  Verified,
  Revoked,
  Unconfirmed,
  Invalid,
  RegistrarConflict,
  RegistrarUnknown,
  RegistrarChanged
};

struct OwnedName {
  std::string name;
  std::string label;
  std::string domain;
  std::string credential_said;
  std::string registry_id;
  std::int64_t seq = 0;
  std::optional<std::string> issued_at;

  friend bool operator==(const OwnedName&, const OwnedName&) = default;
};

struct VerifiedName {
  std::string name;
  std::string aid;
  std::string issuer_aid;
  std::string credential_said;
  NameVerification verification = NameVerification::Verified;
  std::optional<std::string> reason;

  friend bool operator==(const VerifiedName&, const VerifiedName&) = default;
};

// The verdict's members stand in the object itself, beside "oobi".
struct ResolvedName {
  VerifiedName verified;
  std::vector<json::Value> oobi;

  friend bool operator==(const ResolvedName&, const ResolvedName&) = default;
};

struct NameCredential {
  std::string name;
  std::string said;
  std::string acdc;  // the credential itself, as text
  bool binds = false;
  std::optional<std::string> reason;

  friend bool operator==(const NameCredential&, const NameCredential&) = default;
};

// Counts are signed: the service's figures pass through as they are.
struct NameCredits {
  std::int64_t granted = 0;
  std::int64_t spent = 0;
  std::int64_t free = 0;
  std::int64_t available = 0;
  std::optional<std::string> purchase_url;

  friend bool operator==(const NameCredits&, const NameCredits&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::NameVerification> =
    json::words<NameVerification>({{NameVerification::Verified, "verified"},
                                   {NameVerification::Revoked, "revoked"},
                                   {NameVerification::Unconfirmed, "unconfirmed"},
                                   {NameVerification::Invalid, "invalid"},
                                   {NameVerification::RegistrarConflict, "registrar_conflict"},
                                   {NameVerification::RegistrarUnknown, "registrar_unknown"},
                                   {NameVerification::RegistrarChanged, "registrar_changed"}});

// Absent optional texts are written as null in all of these records.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::OwnedName> = json::record(
    "OwnedName", json::member("name", &OwnedName::name), json::member("label", &OwnedName::label),
    json::member("domain", &OwnedName::domain),
    json::member("credential_said", &OwnedName::credential_said),
    json::member("registry_id", &OwnedName::registry_id), json::member("seq", &OwnedName::seq),
    json::member("issued_at", &OwnedName::issued_at));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::VerifiedName> = json::record(
    "VerifiedName", json::member("name", &VerifiedName::name),
    json::member("aid", &VerifiedName::aid), json::member("issuer_aid", &VerifiedName::issuer_aid),
    json::member("credential_said", &VerifiedName::credential_said),
    json::member("verification", &VerifiedName::verification),
    json::member("reason", &VerifiedName::reason));

// Read from an object only: "oobi" at once, the verdict's members from what
// is left once the object has ended.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::ResolvedName> =
    json::record("ResolvedName", json::flattened(&ResolvedName::verified),
                 json::member("oobi", &ResolvedName::oobi, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::NameCredential> = json::record(
    "NameCredential", json::member("name", &NameCredential::name),
    json::member("said", &NameCredential::said), json::member("acdc", &NameCredential::acdc),
    json::member("binds", &NameCredential::binds), json::member("reason", &NameCredential::reason));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::NameCredits> = json::record(
    "NameCredits", json::member("granted", &NameCredits::granted),
    json::member("spent", &NameCredits::spent), json::member("free", &NameCredits::free),
    json::member("available", &NameCredits::available),
    json::member("purchase_url", &NameCredits::purchase_url));
