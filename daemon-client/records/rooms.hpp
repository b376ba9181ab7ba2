// Data rooms as the local service reports them: the room with its members,
// documents, copies, originals, agreements, guest links and join requests;
// the answers about a room (its log, agreement status, capability, storage,
// opened documents and offline report, changes and attention counts); and
// their words. The client never interprets these: it reads them whole, checks
// their shape and writes them out again for the page. No word has a
// catch-all: an unknown word fails the whole answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "daemon-client/records/room_policy.hpp"
#include "daemon-client/records/signatures.hpp"

namespace tavrin {

enum class AgreementKind { Sign, Acknowledge };
enum class GuestLinkPurpose { Document, Invitation };
// Why a room capability, or its guest links, are unavailable.
enum class CapabilityReason {
  ServerTooOld,
  DisabledByOperator,
  NotInTier,
  LinkCapReached,
  Offline
};

enum class RoomRole { Owner, Member };
enum class AgreementState { Signed, Outdated, Expired, Missing };
enum class JoinRequestStatus { Pending, Approved, Declined };
enum class PendingJoinStatus { Waiting, Delivered, Declined, Refused, Expired };
enum class RoomLogTrust { Verified, Unverified, Invalid };
enum class RoomLogOp {
  Genesis,
  MemberAdded,
  MemberRemoved,
  DocAdded,
  PolicyChanged,
  DocRemoved,
  CopyIssued,
  LinkIssued,
  LinkRevoked,
  Opened,
  Downloaded,
  NdaSigned,
  AgreementAdded,
  AgreementChanged,
  AgreementRetired,
  AgreementSigned,
  GuestAgreementAcknowledged,
  GuestEvent,
  RoomClosed,
  ScribeChanged,
  JoinRequested,
  JoinApproved,
  JoinDeclined,
  LeaseGranted,
  OpenedOffline,
  MemberLeft
};

// One member's signature or acknowledgement of one agreement.
struct MemberAgreement {
  std::uint32_t version = 0;
  std::string at;
  std::optional<std::string> expires_at;
  std::string entry;

  friend bool operator==(const MemberAgreement&, const MemberAgreement&) = default;
};

// Keyed by the service's name of the agreement, written in key order.
using MemberAgreements = std::map<std::string, MemberAgreement>;

struct RoomMember {
  std::string aid;
  std::optional<std::string> name;
  std::string added_at;
  std::optional<std::string> removed_at;
  std::optional<std::string> left_at;
  MemberAgreements agreements;

  friend bool operator==(const RoomMember&, const RoomMember&) = default;
};

struct RoomDocument {
  std::string id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::string sha256;
  DocPolicy policy;
  std::string added_at;
  std::optional<std::string> policy_at;
  bool removed = false;
  bool rasterised = false;
  std::optional<std::string> converted_from;
  std::optional<std::string> agreement;

  friend bool operator==(const RoomDocument&, const RoomDocument&) = default;
};

// The stored source file behind a room document; size 0 when not given.
struct RoomOriginal {
  std::string doc_id;
  std::string blob_url;
  std::uint64_t size = 0;

  friend bool operator==(const RoomOriginal&, const RoomOriginal&) = default;
};

struct CopyToMember {
  std::string aid;

  friend bool operator==(const CopyToMember&, const CopyToMember&) = default;
};

// The guest link's token and label.
struct CopyToGuest {
  std::string token;
  std::string label;

  friend bool operator==(const CopyToGuest&, const CopyToGuest&) = default;
};

struct CopyRecipient {
  std::variant<CopyToMember, CopyToGuest> value;

  friend bool operator==(const CopyRecipient&, const CopyRecipient&) = default;
};

// A copy of a room document issued to one recipient; size 0 when not given.
struct RoomCopy {
  std::string id;
  std::string doc_id;
  CopyRecipient recipient;
  std::optional<std::string> copy_said;
  std::string blob_said;
  std::string blob_url;
  std::string issued_at;
  std::uint64_t size = 0;

  friend bool operator==(const RoomCopy&, const RoomCopy&) = default;
};

struct RoomAgreement {
  std::string id;
  std::string title;
  AgreementKind kind = AgreementKind::Sign;
  std::string doc_id;
  std::uint32_t version = 0;
  std::string doc_digest;
  std::optional<std::uint32_t> valid_days;
  bool required_to_enter = false;
  bool guests_may_acknowledge = false;
  std::uint32_t order = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> retired_at;

  friend bool operator==(const RoomAgreement&, const RoomAgreement&) = default;
};

// One guest link of a room. Its password is never part of it.
struct GuestLink {
  std::string token;
  std::string doc_id;
  std::string label;
  std::optional<std::string> otp_email;
  bool has_password = false;
  std::string viewer_url;
  std::string created_at;
  std::optional<std::string> expires_at;
  std::optional<std::uint32_t> max_uses;
  std::optional<std::string> revoked_at;
  std::optional<std::string> copy_id;
  GuestLinkPurpose purpose = GuestLinkPurpose::Document;
  std::optional<std::string> events_cursor;
  std::vector<std::string> join_ids;
  std::vector<std::string> join_challenges;

  friend bool operator==(const GuestLink&, const GuestLink&) = default;
};

// POST "/rooms/{}/links": the link just issued.
struct IssuedLink {
  GuestLink link;
  std::string url;
  std::vector<std::string> warnings;

  friend bool operator==(const IssuedLink&, const IssuedLink&) = default;
};

// A request to join one of the user's own rooms, received through a link.
struct RoomJoinRequest {
  std::string requester_aid;
  std::string join_id;
  std::string link_token;
  std::string link_label;
  std::string doc_id;
  std::string at;
  std::string request_cesr;
  JoinRequestStatus status = JoinRequestStatus::Pending;

  friend bool operator==(const RoomJoinRequest&, const RoomJoinRequest&) = default;
};

// The user's own request to join somebody else's room ("/rooms/join-requests").
struct PendingRoomJoin {
  std::string room_id;
  std::string owner_aid;
  std::string join_id;
  std::string room_name;
  std::string alias;
  std::string requester_aid;
  std::string created_at;
  PendingJoinStatus status = PendingJoinStatus::Waiting;
  std::optional<std::string> delivered_at;
  std::optional<std::string> reason;
  std::optional<std::string> last_error;

  friend bool operator==(const PendingRoomJoin&, const PendingRoomJoin&) = default;
};

// GET "/rooms/{}" and the other answers with one room.
struct DataRoom {
  std::string id;
  std::string name;
  std::string description;
  std::string owner_aid;
  std::string alias;
  RoomRole role = RoomRole::Owner;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> snapshot_ts;
  bool closed = false;
  std::vector<RoomMember> members;
  std::vector<RoomDocument> documents;
  std::vector<RoomCopy> copies;
  std::vector<GuestLink> links;
  std::vector<RoomAgreement> agreements;
  MemberAgreements my_agreements;
  bool removed = false;
  std::vector<RoomJoinRequest> join_requests;
  std::optional<std::string> scribe;
  std::vector<RoomOriginal> originals;
  std::optional<std::string> head;
  std::uint64_t seq = 0;

  friend bool operator==(const DataRoom&, const DataRoom&) = default;
};

// The answer of every command that changes a room.
struct RoomChange {
  DataRoom room;
  std::vector<std::string> undelivered;

  friend bool operator==(const RoomChange&, const RoomChange&) = default;
};

// The restrictions a protected document carries; none of them is enforced here.
struct ProtectedVornelPolicy {
  std::optional<std::string> expires_at;
  bool no_print = false;
  bool no_copy = false;
  std::optional<std::string> watermark;

  friend bool operator==(const ProtectedVornelPolicy&, const ProtectedVornelPolicy&) = default;
};

// Set when a document opened from this device's offline store; with a lease
// end when a lease allowed it.
struct OfflineOpened {
  std::optional<std::string> lease_until;

  friend bool operator==(const OfflineOpened&, const OfflineOpened&) = default;
};

// The answer of opening a room document or a protected file.
struct OpenedDocument {
  std::string room_id;
  std::string doc_id;
  std::string name;
  std::string mime;
  std::string mode;
  DocumentAccess access = DocumentAccess::Download;
  std::optional<std::string> watermark;  // an array form must still hold it
  std::optional<std::string> copy_said;  // likewise
  std::string bytes_b64;
  std::optional<ProtectedVornelPolicy> protection;
  std::optional<std::string> protected_b64;
  std::optional<DocumentVerification> verification;
  std::optional<OfflineOpened> offline;

  friend bool operator==(const OpenedDocument&, const OpenedDocument&) = default;
};

// One entry of GET "/rooms/{}/offline".
struct DocOfflineStatus {
  std::string doc_id;
  OfflinePolicy policy;
  bool available = false;
  std::optional<std::string> until;

  friend bool operator==(const DocOfflineStatus&, const DocOfflineStatus&) = default;
};

struct RoomLogEntry {
  std::uint64_t seq = 0;
  RoomLogOp op = RoomLogOp::Genesis;
  std::string at;
  json::Value body;  // any JSON, null included
  RoomLogTrust trust = RoomLogTrust::Verified;
  std::string detail;

  friend bool operator==(const RoomLogEntry&, const RoomLogEntry&) = default;
};

// GET "/rooms/{}/log".
struct RoomLogReport {
  std::string room;
  std::string owner;
  bool ok = false;
  std::vector<RoomLogEntry> entries;

  friend bool operator==(const RoomLogReport&, const RoomLogReport&) = default;
};

// One member's state towards one agreement.
struct AgreementCell {
  std::string agreement_id;
  AgreementState state = AgreementState::Signed;
  std::optional<std::uint32_t> version;
  std::optional<std::string> at;
  std::optional<std::string> expires_at;

  friend bool operator==(const AgreementCell&, const AgreementCell&) = default;
};

struct MemberAgreementRow {
  std::string aid;
  std::optional<std::string> name;
  std::vector<AgreementCell> cells;

  friend bool operator==(const MemberAgreementRow&, const MemberAgreementRow&) = default;
};

// GET "/rooms/{}/agreements/status".
struct AgreementStatusReport {
  std::vector<RoomAgreement> agreements;
  std::vector<MemberAgreementRow> members;

  friend bool operator==(const AgreementStatusReport&, const AgreementStatusReport&) = default;
};

// What the data-room feature allows for one identifier.
struct DataRoomCapability {
  bool available = false;
  std::optional<CapabilityReason> reason;
  bool links_available = false;
  std::optional<CapabilityReason> links_reason;
  std::optional<std::string> message;
  bool otp_email = false;
  std::uint64_t max_link_ttl_secs = 0;
  std::uint64_t max_session_ttl_secs = 0;
  std::uint32_t max_uses_cap = 0;
  std::optional<std::uint64_t> links_active;
  std::optional<std::uint64_t> links_cap;

  friend bool operator==(const DataRoomCapability&, const DataRoomCapability&) = default;
};

struct DocStorage {
  std::string doc_id;
  std::uint64_t local_bytes = 0;
  std::uint64_t server_bytes = 0;
  std::uint32_t copies = 0;

  friend bool operator==(const DocStorage&, const DocStorage&) = default;
};

// GET "/rooms/{}/storage".
struct RoomStorage {
  std::string room_id;
  std::uint64_t local_bytes = 0;
  std::uint64_t server_bytes = 0;
  bool estimated = false;
  std::vector<DocStorage> documents;

  friend bool operator==(const RoomStorage&, const RoomStorage&) = default;
};

struct AgreementsToSign {
  std::vector<std::string> titles;

  friend bool operator==(const AgreementsToSign&, const AgreementsToSign&) = default;
};

struct JoinRequests {
  std::uint32_t count = 0;

  friend bool operator==(const JoinRequests&, const JoinRequests&) = default;
};

struct AgreementRefused {
  std::string title;
  std::string reason;

  friend bool operator==(const AgreementRefused&, const AgreementRefused&) = default;
};

// Why a room needs attention; index 0 is a room new to the user.
struct AttentionReason {
  std::variant<std::monostate, AgreementsToSign, JoinRequests, AgreementRefused> value;

  friend bool operator==(const AttentionReason&, const AttentionReason&) = default;
};

struct RoomAttention {
  std::string room_id;
  std::string room_name;
  RoomRole role = RoomRole::Owner;
  std::vector<AttentionReason> reasons;

  friend bool operator==(const RoomAttention&, const RoomAttention&) = default;
};

// GET "/rooms/attention" and POST "/rooms/{}/seen".
struct RoomsAttention {
  std::uint32_t total = 0;
  std::uint32_t needs_action = 0;
  std::vector<RoomAttention> rooms;

  friend bool operator==(const RoomsAttention&, const RoomsAttention&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::AgreementKind> = json::words<AgreementKind>(
    {{AgreementKind::Sign, "sign"}, {AgreementKind::Acknowledge, "acknowledge"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::GuestLinkPurpose> =
    json::words<GuestLinkPurpose>({{GuestLinkPurpose::Document, "document"},
                                   {GuestLinkPurpose::Invitation, "invitation"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::CapabilityReason> = json::in_content(
    json::words<CapabilityReason>({{CapabilityReason::ServerTooOld, "server_too_old"},
                                   {CapabilityReason::DisabledByOperator, "disabled_by_operator"},
                                   {CapabilityReason::NotInTier, "not_in_tier"},
                                   {CapabilityReason::LinkCapReached, "link_cap_reached"},
                                   {CapabilityReason::Offline, "offline"}}),
    json::ContentWords::IndexOrUnitMap);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::RoomRole> =
    json::words<RoomRole>({{RoomRole::Owner, "owner"}, {RoomRole::Member, "member"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::AgreementState> =
    json::words<AgreementState>({{AgreementState::Signed, "signed"},
                                 {AgreementState::Outdated, "outdated"},
                                 {AgreementState::Expired, "expired"},
                                 {AgreementState::Missing, "missing"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::JoinRequestStatus> =
    json::words<JoinRequestStatus>({{JoinRequestStatus::Pending, "pending"},
                                    {JoinRequestStatus::Approved, "approved"},
                                    {JoinRequestStatus::Declined, "declined"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::PendingJoinStatus> =
    json::words<PendingJoinStatus>({{PendingJoinStatus::Waiting, "waiting"},
                                    {PendingJoinStatus::Delivered, "delivered"},
                                    {PendingJoinStatus::Declined, "declined"},
                                    {PendingJoinStatus::Refused, "refused"},
                                    {PendingJoinStatus::Expired, "expired"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::RoomLogTrust> =
    json::words<RoomLogTrust>({{RoomLogTrust::Verified, "verified"},
                               {RoomLogTrust::Unverified, "unverified"},
                               {RoomLogTrust::Invalid, "invalid"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::RoomLogOp> = json::words<RoomLogOp>({
    {RoomLogOp::Genesis, "genesis"},
    {RoomLogOp::MemberAdded, "member_added"},
    {RoomLogOp::MemberRemoved, "member_removed"},
    {RoomLogOp::DocAdded, "doc_added"},
    {RoomLogOp::PolicyChanged, "policy_changed"},
    {RoomLogOp::DocRemoved, "doc_removed"},
    {RoomLogOp::CopyIssued, "copy_issued"},
    {RoomLogOp::LinkIssued, "link_issued"},
    {RoomLogOp::LinkRevoked, "link_revoked"},
    {RoomLogOp::Opened, "opened"},
    {RoomLogOp::Downloaded, "downloaded"},
    {RoomLogOp::NdaSigned, "nda_signed"},
    {RoomLogOp::AgreementAdded, "agreement_added"},
    {RoomLogOp::AgreementChanged, "agreement_changed"},
    {RoomLogOp::AgreementRetired, "agreement_retired"},
    {RoomLogOp::AgreementSigned, "agreement_signed"},
    {RoomLogOp::GuestAgreementAcknowledged, "guest_agreement_acknowledged"},
    {RoomLogOp::GuestEvent, "guest_event"},
    {RoomLogOp::RoomClosed, "room_closed"},
    {RoomLogOp::ScribeChanged, "scribe_changed"},
    {RoomLogOp::JoinRequested, "join_requested"},
    {RoomLogOp::JoinApproved, "join_approved"},
    {RoomLogOp::JoinDeclined, "join_declined"},
    {RoomLogOp::LeaseGranted, "lease_granted"},
    {RoomLogOp::OpenedOffline, "opened_offline"},
    {RoomLogOp::MemberLeft, "member_left"},
});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::MemberAgreement> = json::record(
    "MemberAgreement", json::member("version", &MemberAgreement::version),
    json::member("at", &MemberAgreement::at),
    json::member("expires_at", &MemberAgreement::expires_at, json::defaulted, json::omit_if_absent),
    json::member("entry", &MemberAgreement::entry, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RoomMember> = json::record(
    "RoomMember", json::member("aid", &RoomMember::aid),
    json::member("name", &RoomMember::name, json::defaulted, json::omit_if_absent),
    json::member("added_at", &RoomMember::added_at),
    json::member("removed_at", &RoomMember::removed_at, json::defaulted, json::omit_if_absent),
    json::member("left_at", &RoomMember::left_at, json::defaulted, json::omit_if_absent),
    json::member("agreements", &RoomMember::agreements, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RoomDocument> = json::record(
    "RoomDocument", json::member("id", &RoomDocument::id),
    json::member("name", &RoomDocument::name), json::member("mime", &RoomDocument::mime),
    json::member("size", &RoomDocument::size), json::member("sha256", &RoomDocument::sha256),
    json::member("policy", &RoomDocument::policy),
    json::member("added_at", &RoomDocument::added_at),
    json::member("policy_at", &RoomDocument::policy_at, json::defaulted, json::omit_if_absent),
    json::member("removed", &RoomDocument::removed, json::defaulted),
    json::member("rasterised", &RoomDocument::rasterised, json::defaulted),
    json::member("converted_from", &RoomDocument::converted_from, json::defaulted,
                 json::omit_if_absent),
    json::member("agreement", &RoomDocument::agreement, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RoomOriginal> =
    json::record("RoomOriginal", json::member("doc_id", &RoomOriginal::doc_id),
                 json::member("blob_url", &RoomOriginal::blob_url),
                 json::member("size", &RoomOriginal::size, json::defaulted, json::omit_if_default));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CopyToMember> = json::record(
    json::struct_variant("CopyRecipient::Member"), json::member("aid", &CopyToMember::aid));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CopyToGuest> = json::record(
    json::struct_variant("CopyRecipient::Guest"), json::member("token", &CopyToGuest::token),
    json::member("label", &CopyToGuest::label));

template <>
inline constexpr auto tavrin::json::tagged_of<tavrin::CopyRecipient> =
    json::tagged("CopyRecipient", "kind", &CopyRecipient::value, {"member", "guest"});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RoomCopy> = json::record(
    "RoomCopy", json::member("id", &RoomCopy::id), json::member("doc_id", &RoomCopy::doc_id),
    json::member("recipient", &RoomCopy::recipient),
    json::member("copy_said", &RoomCopy::copy_said, json::defaulted, json::omit_if_absent),
    json::member("blob_said", &RoomCopy::blob_said), json::member("blob_url", &RoomCopy::blob_url),
    json::member("issued_at", &RoomCopy::issued_at),
    json::member("size", &RoomCopy::size, json::defaulted, json::omit_if_default));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RoomAgreement> = json::record(
    "RoomAgreement", json::member("id", &RoomAgreement::id),
    json::member("title", &RoomAgreement::title), json::member("kind", &RoomAgreement::kind),
    json::member("doc_id", &RoomAgreement::doc_id),
    json::member("version", &RoomAgreement::version),
    json::member("doc_digest", &RoomAgreement::doc_digest),
    json::member("valid_days", &RoomAgreement::valid_days, json::defaulted, json::omit_if_absent),
    json::member("required_to_enter", &RoomAgreement::required_to_enter, json::defaulted),
    json::member("guests_may_acknowledge", &RoomAgreement::guests_may_acknowledge, json::defaulted),
    json::member("order", &RoomAgreement::order, json::defaulted),
    json::member("created_at", &RoomAgreement::created_at),
    json::member("updated_at", &RoomAgreement::updated_at),
    json::member("retired_at", &RoomAgreement::retired_at, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GuestLink> = json::record(
    "GuestLink", json::member("token", &GuestLink::token),
    json::member("doc_id", &GuestLink::doc_id), json::member("label", &GuestLink::label),
    json::member("otp_email", &GuestLink::otp_email, json::defaulted, json::omit_if_absent),
    json::member("has_password", &GuestLink::has_password, json::defaulted),
    json::member("viewer_url", &GuestLink::viewer_url),
    json::member("created_at", &GuestLink::created_at),
    json::member("expires_at", &GuestLink::expires_at, json::defaulted, json::omit_if_absent),
    json::member("max_uses", &GuestLink::max_uses, json::defaulted, json::omit_if_absent),
    json::member("revoked_at", &GuestLink::revoked_at, json::defaulted, json::omit_if_absent),
    json::member("copy_id", &GuestLink::copy_id, json::defaulted, json::omit_if_absent),
    json::member("purpose", &GuestLink::purpose, json::defaulted, json::omit_if_default),
    json::member("events_cursor", &GuestLink::events_cursor, json::defaulted, json::omit_if_absent),
    json::member("join_ids", &GuestLink::join_ids, json::defaulted, json::omit_if_empty),
    json::member("join_challenges", &GuestLink::join_challenges, json::defaulted,
                 json::omit_if_empty));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::IssuedLink> = json::record(
    "IssuedLink", json::member("link", &IssuedLink::link), json::member("url", &IssuedLink::url),
    json::member("warnings", &IssuedLink::warnings, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RoomJoinRequest> = json::record(
    "RoomJoinRequest", json::member("requester_aid", &RoomJoinRequest::requester_aid),
    json::member("join_id", &RoomJoinRequest::join_id),
    json::member("link_token", &RoomJoinRequest::link_token),
    json::member("link_label", &RoomJoinRequest::link_label),
    json::member("doc_id", &RoomJoinRequest::doc_id), json::member("at", &RoomJoinRequest::at),
    json::member("request_cesr", &RoomJoinRequest::request_cesr),
    json::member("status", &RoomJoinRequest::status, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::PendingRoomJoin> = json::record(
    "PendingRoomJoin", json::member("room_id", &PendingRoomJoin::room_id),
    json::member("owner_aid", &PendingRoomJoin::owner_aid),
    json::member("join_id", &PendingRoomJoin::join_id),
    json::member("room_name", &PendingRoomJoin::room_name, json::defaulted),
    json::member("alias", &PendingRoomJoin::alias),
    json::member("requester_aid", &PendingRoomJoin::requester_aid),
    json::member("created_at", &PendingRoomJoin::created_at),
    json::member("status", &PendingRoomJoin::status),
    json::member("delivered_at", &PendingRoomJoin::delivered_at, json::defaulted,
                 json::omit_if_absent),
    json::member("reason", &PendingRoomJoin::reason, json::defaulted, json::omit_if_absent),
    json::member("last_error", &PendingRoomJoin::last_error, json::defaulted,
                 json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::DataRoom> = json::record(
    "DataRoom", json::member("id", &DataRoom::id), json::member("name", &DataRoom::name),
    json::member("description", &DataRoom::description, json::defaulted),
    json::member("owner_aid", &DataRoom::owner_aid), json::member("alias", &DataRoom::alias),
    json::member("role", &DataRoom::role), json::member("created_at", &DataRoom::created_at),
    json::member("updated_at", &DataRoom::updated_at),
    json::member("snapshot_ts", &DataRoom::snapshot_ts, json::defaulted, json::omit_if_absent),
    json::member("closed", &DataRoom::closed, json::defaulted),
    json::member("members", &DataRoom::members, json::defaulted),
    json::member("documents", &DataRoom::documents, json::defaulted),
    json::member("copies", &DataRoom::copies, json::defaulted),
    json::member("links", &DataRoom::links, json::defaulted),
    json::member("agreements", &DataRoom::agreements, json::defaulted),
    json::member("my_agreements", &DataRoom::my_agreements, json::defaulted),
    json::member("removed", &DataRoom::removed, json::defaulted),
    json::member("join_requests", &DataRoom::join_requests, json::defaulted, json::omit_if_empty),
    json::member("scribe", &DataRoom::scribe, json::defaulted, json::omit_if_absent),
    json::member("originals", &DataRoom::originals, json::defaulted),
    json::member("head", &DataRoom::head, json::defaulted, json::omit_if_absent),
    json::member("seq", &DataRoom::seq, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RoomChange> =
    json::record("RoomChange", json::member("room", &RoomChange::room),
                 json::member("undelivered", &RoomChange::undelivered));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ProtectedVornelPolicy> =
    json::record("ProtectedVornelPolicy",
                 json::member("expires_at", &ProtectedVornelPolicy::expires_at, json::defaulted,
                              json::omit_if_absent),
                 json::member("no_print", &ProtectedVornelPolicy::no_print, json::defaulted),
                 json::member("no_copy", &ProtectedVornelPolicy::no_copy, json::defaulted),
                 json::member("watermark", &ProtectedVornelPolicy::watermark, json::defaulted,
                              json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::OfflineOpened> =
    json::record("OfflineOpened", json::member("lease_until", &OfflineOpened::lease_until,
                                               json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::OpenedDocument> = json::record(
    "OpenedDocument", json::member("room_id", &OpenedDocument::room_id),
    json::member("doc_id", &OpenedDocument::doc_id), json::member("name", &OpenedDocument::name),
    json::member("mime", &OpenedDocument::mime), json::member("mode", &OpenedDocument::mode),
    json::member("access", &OpenedDocument::access),
    json::member("watermark", &OpenedDocument::watermark),
    json::member("copy_said", &OpenedDocument::copy_said),
    json::member("bytes_b64", &OpenedDocument::bytes_b64),
    json::member("protection", &OpenedDocument::protection, json::defaulted, json::omit_if_absent),
    json::member("protected_b64", &OpenedDocument::protected_b64, json::defaulted,
                 json::omit_if_absent),
    json::member("verification", &OpenedDocument::verification, json::defaulted,
                 json::omit_if_absent),
    json::member("offline", &OpenedDocument::offline, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::DocOfflineStatus> = json::record(
    "DocOfflineStatus", json::member("doc_id", &DocOfflineStatus::doc_id),
    json::member("policy", &DocOfflineStatus::policy),
    json::member("available", &DocOfflineStatus::available),
    json::member("until", &DocOfflineStatus::until, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RoomLogEntry> = json::record(
    "RoomLogEntry", json::member("seq", &RoomLogEntry::seq), json::member("op", &RoomLogEntry::op),
    json::member("at", &RoomLogEntry::at), json::member("body", &RoomLogEntry::body),
    json::member("trust", &RoomLogEntry::trust), json::member("detail", &RoomLogEntry::detail));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RoomLogReport> = json::record(
    "RoomLogReport", json::member("room", &RoomLogReport::room),
    json::member("owner", &RoomLogReport::owner), json::member("ok", &RoomLogReport::ok),
    json::member("entries", &RoomLogReport::entries));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::AgreementCell> = json::record(
    "AgreementCell", json::member("agreement_id", &AgreementCell::agreement_id),
    json::member("state", &AgreementCell::state),
    json::member("version", &AgreementCell::version, json::defaulted, json::omit_if_absent),
    json::member("at", &AgreementCell::at, json::defaulted, json::omit_if_absent),
    json::member("expires_at", &AgreementCell::expires_at, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::MemberAgreementRow> = json::record(
    "MemberAgreementRow", json::member("aid", &MemberAgreementRow::aid),
    json::member("name", &MemberAgreementRow::name, json::defaulted, json::omit_if_absent),
    json::member("cells", &MemberAgreementRow::cells));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::AgreementStatusReport> = json::record(
    "AgreementStatusReport", json::member("agreements", &AgreementStatusReport::agreements),
    json::member("members", &AgreementStatusReport::members));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::DataRoomCapability> = json::record(
    "DataRoomCapability", json::member("available", &DataRoomCapability::available),
    json::member("reason", &DataRoomCapability::reason, json::defaulted, json::omit_if_absent),
    json::member("links_available", &DataRoomCapability::links_available),
    json::member("links_reason", &DataRoomCapability::links_reason, json::defaulted,
                 json::omit_if_absent),
    json::member("message", &DataRoomCapability::message, json::defaulted, json::omit_if_absent),
    json::member("otp_email", &DataRoomCapability::otp_email),
    json::member("max_link_ttl_secs", &DataRoomCapability::max_link_ttl_secs),
    json::member("max_session_ttl_secs", &DataRoomCapability::max_session_ttl_secs),
    json::member("max_uses_cap", &DataRoomCapability::max_uses_cap),
    json::member("links_active", &DataRoomCapability::links_active, json::defaulted,
                 json::omit_if_absent),
    json::member("links_cap", &DataRoomCapability::links_cap, json::defaulted,
                 json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::DocStorage> =
    json::record("DocStorage", json::member("doc_id", &DocStorage::doc_id),
                 json::member("local_bytes", &DocStorage::local_bytes),
                 json::member("server_bytes", &DocStorage::server_bytes),
                 json::member("copies", &DocStorage::copies));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RoomStorage> =
    json::record("RoomStorage", json::member("room_id", &RoomStorage::room_id),
                 json::member("local_bytes", &RoomStorage::local_bytes),
                 json::member("server_bytes", &RoomStorage::server_bytes),
                 json::member("estimated", &RoomStorage::estimated),
                 json::member("documents", &RoomStorage::documents));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::AgreementsToSign> =
    json::record(json::struct_variant("AttentionReason::AgreementsToSign"),
                 json::member("titles", &AgreementsToSign::titles));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::JoinRequests> =
    json::record(json::struct_variant("AttentionReason::JoinRequests"),
                 json::member("count", &JoinRequests::count));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::AgreementRefused> =
    json::record(json::struct_variant("AttentionReason::AgreementRefused"),
                 json::member("title", &AgreementRefused::title),
                 json::member("reason", &AgreementRefused::reason));

template <>
inline constexpr auto tavrin::json::tagged_of<tavrin::AttentionReason> =
    json::tagged("AttentionReason", "kind", &AttentionReason::value,
                 {"new_room", "agreements_to_sign", "join_requests", "agreement_refused"});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RoomAttention> = json::record(
    "RoomAttention", json::member("room_id", &RoomAttention::room_id),
    json::member("room_name", &RoomAttention::room_name),
    json::member("role", &RoomAttention::role), json::member("reasons", &RoomAttention::reasons));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RoomsAttention> =
    json::record("RoomsAttention", json::member("total", &RoomsAttention::total),
                 json::member("needs_action", &RoomsAttention::needs_action),
                 json::member("rooms", &RoomsAttention::rooms));
