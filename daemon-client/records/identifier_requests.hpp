// Bodies the identifier commands hand to the local service, only written: as
// a value over the WebSocket (keys sorted), as text over HTTP (members in
// declaration order). Every text goes as the page gave it, unchecked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "daemon-client/records/calendar.hpp"

namespace tavrin {

// POST "/identifiers". Keys of absent values are left out, never null.
struct CreateIdentifierRequest {
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> witness_urls;  // empty: left out
  std::optional<std::string> watcher_url;
  std::optional<std::string> avatar;

  friend bool operator==(const CreateIdentifierRequest&, const CreateIdentifierRequest&) = default;
};

// POST "/identifiers/import". The seeds are key material: they travel only
// in this body and are never logged.
struct ImportIdentifierRequest {
  std::string name;
  std::optional<std::string> description;
  std::string current_seed;
  std::string next_seed;
  std::string witness_oobi;
  std::optional<std::string> watcher_oobi;
  std::optional<std::string> avatar;

  friend bool operator==(const ImportIdentifierRequest&, const ImportIdentifierRequest&) = default;
};

// POST "/governance/{templateId}/issue". The attributes go in key order on
// both roads, their values untouched.
struct IssueCredentialRequest {
  std::string issuer_aid;
  std::string recipient_name;
  std::string recipient_aid;
  std::string schema_id;
  std::map<std::string, json::Value> attributes;
  ValiditySpec validity;
  std::optional<std::string> note;  // null when none

  friend bool operator==(const IssueCredentialRequest&, const IssueCredentialRequest&) = default;
};

// POST "/governance/{governanceId}/oca-repositories".
struct NewOcaRepositoryRequest {
  std::string url;
  std::string name;

  friend bool operator==(const NewOcaRepositoryRequest&, const NewOcaRepositoryRequest&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CreateIdentifierRequest> =
    json::record("CreateIdentifierRequest", json::member("name", &CreateIdentifierRequest::name),
                 json::member("description", &CreateIdentifierRequest::description, json::defaulted,
                              json::omit_if_absent),
                 json::member("witness_urls", &CreateIdentifierRequest::witness_urls,
                              json::defaulted, json::omit_if_empty),
                 json::member("watcher_url", &CreateIdentifierRequest::watcher_url, json::defaulted,
                              json::omit_if_absent),
                 json::member("avatar", &CreateIdentifierRequest::avatar, json::defaulted,
                              json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ImportIdentifierRequest> =
    json::record("ImportIdentifierRequest", json::member("name", &ImportIdentifierRequest::name),
                 json::member("description", &ImportIdentifierRequest::description, json::defaulted,
                              json::omit_if_absent),
                 json::member("current_seed", &ImportIdentifierRequest::current_seed),
                 json::member("next_seed", &ImportIdentifierRequest::next_seed),
                 json::member("witness_oobi", &ImportIdentifierRequest::witness_oobi),
                 json::member("watcher_oobi", &ImportIdentifierRequest::watcher_oobi,
                              json::defaulted, json::omit_if_absent),
                 json::member("avatar", &ImportIdentifierRequest::avatar, json::defaulted,
                              json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::IssueCredentialRequest> = json::record(
    "IssueCredentialRequest", json::member("issuer_aid", &IssueCredentialRequest::issuer_aid),
    json::member("recipient_name", &IssueCredentialRequest::recipient_name),
    json::member("recipient_aid", &IssueCredentialRequest::recipient_aid),
    json::member("schema_id", &IssueCredentialRequest::schema_id),
    json::member("attributes", &IssueCredentialRequest::attributes),
    json::member("validity", &IssueCredentialRequest::validity),
    json::member("note", &IssueCredentialRequest::note));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::NewOcaRepositoryRequest> =
    json::record("NewOcaRepositoryRequest", json::member("url", &NewOcaRepositoryRequest::url),
                 json::member("name", &NewOcaRepositoryRequest::name));
