// Bodies the contact commands hand to the local service: as a value over the
// WebSocket (keys sorted), as text over HTTP (members in declaration order).
// Every text goes as the page gave it, unchecked. Each body has its own rule
// for what the page left out: a member left out, written null, or an empty
// list; the member tables are where those rules live.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "daemon-client/records/contacts.hpp"

namespace tavrin {

// POST "/contacts". Absent texts, social media and links are left out; the
// three lists are always sent, empty when the page gave none.
struct CreateContactRequest {
  std::string name;
  std::optional<json::Value> oobi;  // any JSON, as the page passed it
  std::optional<std::string> aid;
  std::optional<std::string> domain;
  std::optional<std::string> identifier_alias;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> nickname;
  std::vector<ContactEmail> emails;
  std::vector<ContactPhone> phones;
  std::optional<std::string> organization;
  std::optional<std::string> notes;
  std::vector<std::string> tags;
  std::optional<ContactSocialMedia> social_media;
  std::optional<std::vector<ContactExternalLink>> links;

  friend bool operator==(const CreateContactRequest&, const CreateContactRequest&) = default;
};

// PUT "/contacts/{id}". Absent texts are left out, but the lists, social
// media and links always go: null when the page gave none, which is another
// member than an empty list.
struct UpdateContactRequest {
  std::optional<std::string> name;
  std::optional<std::string> domain;
  std::optional<std::string> status;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> nickname;
  std::optional<std::vector<ContactEmail>> emails;
  std::optional<std::vector<ContactPhone>> phones;
  std::optional<std::string> organization;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> category;
  std::optional<ContactSocialMedia> social_media;
  std::optional<std::vector<ContactExternalLink>> links;

  friend bool operator==(const UpdateContactRequest&, const UpdateContactRequest&) = default;
};

// POST "/contacts/{contactId}/claims". Every member always sent.
struct ContactClaimRequest {
  std::string title;
  std::string summary;
  std::string signer;
  std::vector<std::string> governance;

  friend bool operator==(const ContactClaimRequest&, const ContactClaimRequest&) = default;
};

// One contact of an import, as the page hands it over (snake_case keys).
// Absent texts are written null, absent social media and links left out. In
// the array form the lists and the last two members may be cut off, the
// texts may not.
struct ImportedContactData {
  std::string name;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> nickname;
  std::vector<ContactEmail> emails;
  std::vector<ContactPhone> phones;
  std::optional<std::string> organization;
  std::optional<std::string> notes;
  std::vector<std::string> tags;
  std::optional<std::string> aid;
  std::optional<ContactSocialMedia> social_media;
  std::optional<std::vector<ContactExternalLink>> links;

  friend bool operator==(const ImportedContactData&, const ImportedContactData&) = default;
};

// POST "/contacts/import". The owner is left out when none was given.
struct ImportContactsRequest {
  std::vector<ImportedContactData> contacts;
  std::string source;
  std::optional<std::string> owner_aid;

  friend bool operator==(const ImportContactsRequest&, const ImportContactsRequest&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CreateContactRequest> = json::record(
    "CreateContactRequest", json::member("name", &CreateContactRequest::name),
    json::member("oobi", &CreateContactRequest::oobi, json::defaulted, json::omit_if_absent),
    json::member("aid", &CreateContactRequest::aid, json::defaulted, json::omit_if_absent),
    json::member("domain", &CreateContactRequest::domain, json::defaulted, json::omit_if_absent),
    json::member("identifier_alias", &CreateContactRequest::identifier_alias, json::defaulted,
                 json::omit_if_absent),
    json::member("first_name", &CreateContactRequest::first_name, json::defaulted,
                 json::omit_if_absent),
    json::member("last_name", &CreateContactRequest::last_name, json::defaulted,
                 json::omit_if_absent),
    json::member("nickname", &CreateContactRequest::nickname, json::defaulted,
                 json::omit_if_absent),
    json::member("emails", &CreateContactRequest::emails, json::defaulted),
    json::member("phones", &CreateContactRequest::phones, json::defaulted),
    json::member("organization", &CreateContactRequest::organization, json::defaulted,
                 json::omit_if_absent),
    json::member("notes", &CreateContactRequest::notes, json::defaulted, json::omit_if_absent),
    json::member("tags", &CreateContactRequest::tags, json::defaulted),
    json::member("social_media", &CreateContactRequest::social_media, json::defaulted,
                 json::omit_if_absent),
    json::member("links", &CreateContactRequest::links, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::UpdateContactRequest> = json::record(
    "UpdateContactRequest",
    json::member("name", &UpdateContactRequest::name, json::defaulted, json::omit_if_absent),
    json::member("domain", &UpdateContactRequest::domain, json::defaulted, json::omit_if_absent),
    json::member("status", &UpdateContactRequest::status, json::defaulted, json::omit_if_absent),
    json::member("first_name", &UpdateContactRequest::first_name, json::defaulted,
                 json::omit_if_absent),
    json::member("last_name", &UpdateContactRequest::last_name, json::defaulted,
                 json::omit_if_absent),
    json::member("nickname", &UpdateContactRequest::nickname, json::defaulted,
                 json::omit_if_absent),
    json::member("emails", &UpdateContactRequest::emails, json::defaulted),
    json::member("phones", &UpdateContactRequest::phones, json::defaulted),
    json::member("organization", &UpdateContactRequest::organization, json::defaulted,
                 json::omit_if_absent),
    json::member("notes", &UpdateContactRequest::notes, json::defaulted, json::omit_if_absent),
    json::member("tags", &UpdateContactRequest::tags, json::defaulted),
    json::member("category", &UpdateContactRequest::category, json::defaulted,
                 json::omit_if_absent),
    json::member("social_media", &UpdateContactRequest::social_media, json::defaulted),
    json::member("links", &UpdateContactRequest::links, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ContactClaimRequest> =
    json::record("ContactClaimRequest", json::member("title", &ContactClaimRequest::title),
                 json::member("summary", &ContactClaimRequest::summary),
                 json::member("signer", &ContactClaimRequest::signer),
                 json::member("governance", &ContactClaimRequest::governance));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ImportedContactData> = json::record(
    "ImportedContactData", json::member("name", &ImportedContactData::name),
    json::member("first_name", &ImportedContactData::first_name),
    json::member("last_name", &ImportedContactData::last_name),
    json::member("nickname", &ImportedContactData::nickname),
    json::member("emails", &ImportedContactData::emails, json::defaulted),
    json::member("phones", &ImportedContactData::phones, json::defaulted),
    json::member("organization", &ImportedContactData::organization),
    json::member("notes", &ImportedContactData::notes),
    json::member("tags", &ImportedContactData::tags, json::defaulted),
    json::member("aid", &ImportedContactData::aid),
    json::member("social_media", &ImportedContactData::social_media, json::defaulted,
                 json::omit_if_absent),
    json::member("links", &ImportedContactData::links, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ImportContactsRequest> = json::record(
    "ImportContactsRequest", json::member("contacts", &ImportContactsRequest::contacts),
    json::member("source", &ImportContactsRequest::source),
    json::member("owner_aid", &ImportContactsRequest::owner_aid, json::defaulted,
                 json::omit_if_absent));
