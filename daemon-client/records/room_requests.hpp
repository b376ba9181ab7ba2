// Bodies the room commands hand to the local service, read from the page's
// argument where the page builds them, and written as a value over the
// WebSocket (keys sorted) or as text over HTTP (declaration order). Every
// text goes as the page gave it, unchecked: the service judges it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "daemon-client/records/room_policy.hpp"
#include "daemon-client/records/rooms.hpp"

namespace tavrin {

// POST "/rooms/{}/documents". Every member is written, absent texts as null.
struct AddRoomDocumentRequest {
  std::optional<std::string> name;
  std::optional<std::string> mime;
  std::optional<std::string> bytes_b64;
  std::optional<std::string> path;
  DocPolicy policy;
  bool rasterised = false;

  friend bool operator==(const AddRoomDocumentRequest&, const AddRoomDocumentRequest&) = default;
};

// POST "/rooms/{}/agreements". All seven members are written, absent numbers
// as null.
struct CreateAgreementRequest {
  std::string title;
  AgreementKind kind = AgreementKind::Sign;
  AgreementFile doc;
  std::optional<std::uint32_t> valid_days;
  bool required_to_enter = false;
  bool guests_may_acknowledge = false;
  std::optional<std::uint32_t> order;

  friend bool operator==(const CreateAgreementRequest&, const CreateAgreementRequest&) = default;
};

// PATCH "/rooms/{}/agreements/{}". An absent setting is written as null:
// the service leaves it as it is.
struct UpdateAgreementRequest {
  std::optional<std::string> title;
  std::optional<std::uint32_t> valid_days;
  std::optional<bool> required_to_enter;
  std::optional<bool> guests_may_acknowledge;
  std::optional<std::uint32_t> order;

  friend bool operator==(const UpdateAgreementRequest&, const UpdateAgreementRequest&) = default;
};

// POST "/rooms/join-requests". The optional texts go as null, never left out.
struct CreateJoinRequest {
  std::string owner_aid;
  std::string room_id;
  std::string join_id;
  std::optional<std::string> room_name;
  std::optional<std::string> aid;

  friend bool operator==(const CreateJoinRequest&, const CreateJoinRequest&) = default;
};

// POST "/rooms/{}/links". All nine members are written, absent ones as null.
// The password and the one-time-code address are the guest's secrets: they
// travel only in this body.
struct NewLink {
  std::string doc_id;
  std::string label;
  std::optional<std::string> otp_email;
  std::optional<std::string> password;
  std::optional<std::uint64_t> expires_in_secs;
  std::optional<std::uint32_t> max_uses;
  bool invite = true;
  GuestLinkPurpose purpose = GuestLinkPurpose::Document;
  std::optional<std::string> note;

  friend bool operator==(const NewLink&, const NewLink&) = default;
};

// POST "/rooms/protected/open": only the members the page gave; none is "{}".
struct ProtectedOpenRequest {
  std::optional<std::string> path;
  std::optional<std::string> bytes_b64;

  friend bool operator==(const ProtectedOpenRequest&, const ProtectedOpenRequest&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::AddRoomDocumentRequest> = json::record(
    "AddRoomDocumentRequest", json::member("name", &AddRoomDocumentRequest::name, json::defaulted),
    json::member("mime", &AddRoomDocumentRequest::mime, json::defaulted),
    json::member("bytes_b64", &AddRoomDocumentRequest::bytes_b64, json::defaulted),
    json::member("path", &AddRoomDocumentRequest::path, json::defaulted),
    json::member("policy", &AddRoomDocumentRequest::policy, json::defaulted),
    json::member("rasterised", &AddRoomDocumentRequest::rasterised, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CreateAgreementRequest> = json::record(
    "CreateAgreementRequest", json::member("title", &CreateAgreementRequest::title),
    json::member("kind", &CreateAgreementRequest::kind, json::defaulted),
    json::member("doc", &CreateAgreementRequest::doc),
    json::member("valid_days", &CreateAgreementRequest::valid_days, json::defaulted),
    json::member("required_to_enter", &CreateAgreementRequest::required_to_enter, json::defaulted),
    json::member("guests_may_acknowledge", &CreateAgreementRequest::guests_may_acknowledge,
                 json::defaulted),
    json::member("order", &CreateAgreementRequest::order, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::UpdateAgreementRequest> = json::record(
    "UpdateAgreementRequest",
    json::member("title", &UpdateAgreementRequest::title, json::defaulted),
    json::member("valid_days", &UpdateAgreementRequest::valid_days, json::defaulted),
    json::member("required_to_enter", &UpdateAgreementRequest::required_to_enter, json::defaulted),
    json::member("guests_may_acknowledge", &UpdateAgreementRequest::guests_may_acknowledge,
                 json::defaulted),
    json::member("order", &UpdateAgreementRequest::order, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CreateJoinRequest> =
    json::record("CreateJoinRequest", json::member("owner_aid", &CreateJoinRequest::owner_aid),
                 json::member("room_id", &CreateJoinRequest::room_id),
                 json::member("join_id", &CreateJoinRequest::join_id),
                 json::member("room_name", &CreateJoinRequest::room_name, json::defaulted),
                 json::member("aid", &CreateJoinRequest::aid, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::NewLink> = json::record(
    "NewLink", json::member("doc_id", &NewLink::doc_id), json::member("label", &NewLink::label),
    json::member("otp_email", &NewLink::otp_email, json::defaulted),
    json::member("password", &NewLink::password, json::defaulted),
    json::member("expires_in_secs", &NewLink::expires_in_secs, json::defaulted),
    json::member("max_uses", &NewLink::max_uses, json::defaulted),
    json::member("invite", &NewLink::invite, json::defaulted),
    json::member("purpose", &NewLink::purpose, json::defaulted),
    json::member("note", &NewLink::note, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ProtectedOpenRequest> = json::record(
    "ProtectedOpenRequest",
    json::member("path", &ProtectedOpenRequest::path, json::defaulted, json::omit_if_absent),
    json::member("bytes_b64", &ProtectedOpenRequest::bytes_b64, json::defaulted,
                 json::omit_if_absent));
