// Contacts as the local service keeps them, with their parts: claims, e-mail
// and phone entries, links, the import source, social media, reachability,
// out-of-band verification and received profiles. The service computes every
// value; the client reads them from its answers and passes them to the page
// (and the page's entries back to the service) unchanged in content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "daemon-client/records/devices.hpp"

namespace tavrin {

// Where the trust placed in a contact comes from.
enum class TrustSource { Drossvel, DrossvelWatcher, P2pTofu, OnlineTofu };

// How far a contact's identity was confirmed. Two words are shared with
// TrustSource but are values of their own here.
enum class ContactVerification { Verified, P2pTofu, OnlineTofu, Compromised };

enum class OutOfBandChannel { InPerson, VoiceOrVideo, Website, Registry, Other };

struct ContactClaim {
  std::string id;
  std::string title;
  std::string summary;
  std::string signer;
  std::vector<std::string> governance;
  bool trusted = false;

  friend bool operator==(const ContactClaim&, const ContactClaim&) = default;
};

// No check that one entry, or only one, is primary: the list is the service's.
struct ContactEmail {
  std::string address;
  std::string label;
  bool primary = false;

  friend bool operator==(const ContactEmail&, const ContactEmail&) = default;
};

struct ContactPhone {
  std::string number;
  std::string label;
  bool primary = false;

  friend bool operator==(const ContactPhone&, const ContactPhone&) = default;
};

struct ContactExternalLink {
  std::string label;
  std::string url;

  friend bool operator==(const ContactExternalLink&, const ContactExternalLink&) = default;
};

// The import a contact came from.
struct ContactSource {
  std::string origin;
  std::string imported_at;
  std::optional<std::string> external_id;

  friend bool operator==(const ContactSource&, const ContactSource&) = default;
};

struct ContactSocialMedia {
  std::optional<std::string> twitter;
  std::optional<std::string> linkedin;
  std::optional<std::string> github;
  std::optional<std::string> website;
  std::optional<std::string> telegram;
  std::optional<std::string> mastodon;

  friend bool operator==(const ContactSocialMedia&, const ContactSocialMedia&) = default;
};

// The service's findings on whether the contact can be reached.
struct ContactReachability {
  bool inbound_acl_member = false;
  bool outbound_acl_assumed = false;
  bool has_group_overlap = false;
  std::optional<std::string> one_to_one_channel;
  std::optional<bool> holds_their_capability;
  std::string updated_at;

  friend bool operator==(const ContactReachability&, const ContactReachability&) = default;
};

struct OutOfBandVerification {
  OutOfBandChannel channel = OutOfBandChannel::InPerson;
  std::string verified_at;
  std::optional<std::string> note;

  friend bool operator==(const OutOfBandVerification&, const OutOfBandVerification&) = default;
};

// The profile of an identifier or contact. The bundle and its data are any
// JSON, null included, carried as they came.
struct ContactProfile {
  std::string aid;
  std::string display_name;
  std::optional<std::string> avatar;
  std::string oca_bundle_said;
  json::Value oca_bundle;
  json::Value oca_data;
  std::optional<std::string> governance_id;
  std::uint64_t version = 0;
  std::string updated_at;

  friend bool operator==(const ContactProfile&, const ContactProfile&) = default;
};

struct Contact {
  std::string id;
  std::string name;
  std::optional<std::string> aid;
  std::optional<std::string> group_aid;
  std::optional<std::string> owner_aid;
  std::optional<json::Value> oobi;
  std::optional<std::string> domain;
  std::string status;
  std::vector<ContactClaim> claims;
  std::string created_at;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> nickname;
  std::vector<ContactEmail> emails;
  std::vector<ContactPhone> phones;
  std::optional<std::string> organization;
  std::optional<std::string> notes;
  std::vector<std::string> tags;
  std::optional<ContactSource> source;
  std::optional<std::string> updated_at;
  std::optional<std::string> avatar;
  std::optional<ContactSocialMedia> social_media;
  // None and the empty list differ: only none is left out.
  std::optional<std::vector<ContactExternalLink>> links;
  std::optional<std::string> category;
  std::optional<std::string> kel_synced_at;
  std::optional<std::string> kel_sync_error;
  std::optional<TrustSource> trust_source;
  std::optional<ContactVerification> verification;
  std::optional<OutOfBandVerification> out_of_band;
  std::optional<std::string> last_kel_said;
  std::optional<std::uint64_t> last_kel_sn;
  std::optional<std::uint64_t> last_verified_bundle_seq;
  std::optional<std::string> last_verified_bundle_at;
  std::optional<std::string> verified_mailbox_id;
  std::optional<std::string> verified_identity_key;
  std::optional<std::string> human_name;
  std::optional<std::string> human_name_verified_at;
  std::optional<std::string> p2p_node_id;
  std::vector<LanDevice> p2p_devices;
  std::optional<ContactProfile> received_profile;
  std::optional<std::string> received_profile_at;
  std::vector<ContactProfile> received_profile_history;
  std::optional<json::Value> peer_capabilities;
  std::optional<std::uint64_t> peer_capabilities_version;
  std::optional<std::string> peer_capabilities_at;
  bool sync_my_updates = false;
  std::optional<std::uint64_t> shared_profile_version;
  std::optional<std::uint8_t> trust_score;
  std::optional<std::string> trust_score_updated_at;
  std::optional<ContactReachability> reachability;
  std::optional<std::string> last_interaction_at;
  std::optional<std::string> device_of;

  friend bool operator==(const Contact&, const Contact&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::TrustSource> =
    json::words<TrustSource>({{TrustSource::Drossvel, "drossvel"},
                              {TrustSource::DrossvelWatcher, "drossvel_watcher"},
                              {TrustSource::P2pTofu, "p2p_tofu"},
                              {TrustSource::OnlineTofu, "online_tofu"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::ContactVerification> =
    json::words<ContactVerification>({{ContactVerification::Verified, "verified"},
                                      {ContactVerification::P2pTofu, "p2p_tofu"},
                                      {ContactVerification::OnlineTofu, "online_tofu"},
                                      {ContactVerification::Compromised, "compromised"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::OutOfBandChannel> =
    json::words<OutOfBandChannel>({{OutOfBandChannel::InPerson, "in_person"},
                                   {OutOfBandChannel::VoiceOrVideo, "voice_or_video"},
                                   {OutOfBandChannel::Website, "website"},
                                   {OutOfBandChannel::Registry, "registry"},
                                   {OutOfBandChannel::Other, "other"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ContactClaim> = json::record(
    "ContactClaim", json::member("id", &ContactClaim::id),
    json::member("title", &ContactClaim::title), json::member("summary", &ContactClaim::summary),
    json::member("signer", &ContactClaim::signer),
    json::member("governance", &ContactClaim::governance),
    json::member("trusted", &ContactClaim::trusted));

// A label and the primary mark are never none: left out, they read as the
// empty text and false, and they are always written.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::ContactEmail> =
    json::record("ContactEmail", json::member("address", &ContactEmail::address),
                 json::member("label", &ContactEmail::label, json::defaulted),
                 json::member("primary", &ContactEmail::primary, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ContactPhone> =
    json::record("ContactPhone", json::member("number", &ContactPhone::number),
                 json::member("label", &ContactPhone::label, json::defaulted),
                 json::member("primary", &ContactPhone::primary, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ContactExternalLink> =
    json::record("ContactExternalLink", json::member("label", &ContactExternalLink::label),
                 json::member("url", &ContactExternalLink::url));

// The external id may be null but must be there in the array form.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::ContactSource> =
    json::record("ContactSource", json::member("origin", &ContactSource::origin),
                 json::member("imported_at", &ContactSource::imported_at),
                 json::member("external_id", &ContactSource::external_id, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ContactSocialMedia> = json::record(
    "ContactSocialMedia",
    json::member("twitter", &ContactSocialMedia::twitter, json::defaulted, json::omit_if_absent),
    json::member("linkedin", &ContactSocialMedia::linkedin, json::defaulted, json::omit_if_absent),
    json::member("github", &ContactSocialMedia::github, json::defaulted, json::omit_if_absent),
    json::member("website", &ContactSocialMedia::website, json::defaulted, json::omit_if_absent),
    json::member("telegram", &ContactSocialMedia::telegram, json::defaulted, json::omit_if_absent),
    json::member("mastodon", &ContactSocialMedia::mastodon, json::defaulted, json::omit_if_absent));

// Every member before the time may be cut off the array form, so a short
// array always fails naming the time's position.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::ContactReachability> = json::record(
    "ContactReachability",
    json::member("inbound_acl_member", &ContactReachability::inbound_acl_member, json::defaulted),
    json::member("outbound_acl_assumed", &ContactReachability::outbound_acl_assumed,
                 json::defaulted),
    json::member("has_group_overlap", &ContactReachability::has_group_overlap, json::defaulted),
    json::member("one_to_one_channel", &ContactReachability::one_to_one_channel, json::defaulted,
                 json::omit_if_absent),
    json::member("holds_their_capability", &ContactReachability::holds_their_capability,
                 json::defaulted, json::omit_if_absent),
    json::member("updated_at", &ContactReachability::updated_at));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::OutOfBandVerification> = json::record(
    "OutOfBandVerification", json::member("channel", &OutOfBandVerification::channel),
    json::member("verified_at", &OutOfBandVerification::verified_at),
    json::member("note", &OutOfBandVerification::note, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ContactProfile> = json::record(
    "ContactProfile", json::member("aid", &ContactProfile::aid),
    json::member("display_name", &ContactProfile::display_name),
    json::member("avatar", &ContactProfile::avatar, json::defaulted, json::omit_if_absent),
    json::member("oca_bundle_said", &ContactProfile::oca_bundle_said),
    json::member("oca_bundle", &ContactProfile::oca_bundle),
    json::member("oca_data", &ContactProfile::oca_data),
    json::member("governance_id", &ContactProfile::governance_id, json::defaulted,
                 json::omit_if_absent),
    json::member("version", &ContactProfile::version),
    json::member("updated_at", &ContactProfile::updated_at));

// Each member has its own write policy. Every member from "avatar" on is
// defaulted, so an array of the first twenty elements is a whole contact.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::Contact> = json::record(
    "Contact", json::member("id", &Contact::id), json::member("name", &Contact::name),
    json::member("aid", &Contact::aid),
    json::member("group_aid", &Contact::group_aid, json::defaulted, json::omit_if_absent),
    json::member("owner_aid", &Contact::owner_aid, json::defaulted, json::omit_if_absent),
    json::member("oobi", &Contact::oobi, json::omit_if_absent),
    json::member("domain", &Contact::domain, json::omit_if_absent),
    json::member("status", &Contact::status), json::member("claims", &Contact::claims),
    json::member("created_at", &Contact::created_at),
    json::member("first_name", &Contact::first_name),
    json::member("last_name", &Contact::last_name), json::member("nickname", &Contact::nickname),
    json::member("emails", &Contact::emails, json::defaulted),
    json::member("phones", &Contact::phones, json::defaulted),
    json::member("organization", &Contact::organization), json::member("notes", &Contact::notes),
    json::member("tags", &Contact::tags, json::defaulted), json::member("source", &Contact::source),
    json::member("updated_at", &Contact::updated_at),
    json::member("avatar", &Contact::avatar, json::defaulted, json::omit_if_absent),
    json::member("social_media", &Contact::social_media, json::defaulted, json::omit_if_absent),
    json::member("links", &Contact::links, json::defaulted, json::omit_if_absent),
    json::member("category", &Contact::category, json::defaulted, json::omit_if_absent),
    json::member("kel_synced_at", &Contact::kel_synced_at, json::defaulted, json::omit_if_absent),
    json::member("kel_sync_error", &Contact::kel_sync_error, json::defaulted, json::omit_if_absent),
    json::member("trust_source", &Contact::trust_source, json::defaulted, json::omit_if_absent),
    json::member("verification", &Contact::verification, json::defaulted, json::omit_if_absent),
    json::member("out_of_band", &Contact::out_of_band, json::defaulted, json::omit_if_absent),
    json::member("last_kel_said", &Contact::last_kel_said, json::defaulted, json::omit_if_absent),
    json::member("last_kel_sn", &Contact::last_kel_sn, json::defaulted, json::omit_if_absent),
    json::member("last_verified_bundle_seq", &Contact::last_verified_bundle_seq, json::defaulted,
                 json::omit_if_absent),
    json::member("last_verified_bundle_at", &Contact::last_verified_bundle_at, json::defaulted,
                 json::omit_if_absent),
    json::member("verified_mailbox_id", &Contact::verified_mailbox_id, json::defaulted,
                 json::omit_if_absent),
    json::member("verified_identity_key", &Contact::verified_identity_key, json::defaulted,
                 json::omit_if_absent),
    json::member("human_name", &Contact::human_name, json::defaulted, json::omit_if_absent),
    json::member("human_name_verified_at", &Contact::human_name_verified_at, json::defaulted,
                 json::omit_if_absent),
    json::member("p2p_node_id", &Contact::p2p_node_id, json::defaulted, json::omit_if_absent),
    json::member("p2p_devices", &Contact::p2p_devices, json::defaulted, json::omit_if_empty),
    json::member("received_profile", &Contact::received_profile, json::defaulted,
                 json::omit_if_absent),
    json::member("received_profile_at", &Contact::received_profile_at, json::defaulted,
                 json::omit_if_absent),
    json::member("received_profile_history", &Contact::received_profile_history, json::defaulted,
                 json::omit_if_empty),
    json::member("peer_capabilities", &Contact::peer_capabilities, json::defaulted,
                 json::omit_if_absent),
    json::member("peer_capabilities_version", &Contact::peer_capabilities_version, json::defaulted,
                 json::omit_if_absent),
    json::member("peer_capabilities_at", &Contact::peer_capabilities_at, json::defaulted,
                 json::omit_if_absent),
    json::member("sync_my_updates", &Contact::sync_my_updates, json::defaulted),
    json::member("shared_profile_version", &Contact::shared_profile_version, json::defaulted,
                 json::omit_if_absent),
    json::member("trust_score", &Contact::trust_score, json::defaulted, json::omit_if_absent),
    json::member("trust_score_updated_at", &Contact::trust_score_updated_at, json::defaulted,
                 json::omit_if_absent),
    json::member("reachability", &Contact::reachability, json::defaulted, json::omit_if_absent),
    json::member("last_interaction_at", &Contact::last_interaction_at, json::defaulted,
                 json::omit_if_absent),
    json::member("device_of", &Contact::device_of, json::defaulted, json::omit_if_absent));
