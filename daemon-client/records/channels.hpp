// Channel records as the local service sends them and the page receives
// them: channels and their members, messages with their edits, files shared
// in channels, invitations, reactions and the results of operations the
// service may queue, with the words they carry. Every word is closed but the
// member role: a role this client does not know reads as "unknown", so a
// newer service can add roles without breaking the channel details.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "daemon-client/records/area_words.hpp"
#include "daemon-client/records/calls.hpp"
#include "daemon-client/records/signatures.hpp"

namespace tavrin {

enum class ChannelType { Direct, Broadcast, BroadcastPrivate, Group, ReportDrop, GroupAnonymous };
// Who may write in an anonymous group.
enum class AnonWritePolicy { OwnerOnly, AllMembers };
// A channel's own answer to history requests, over the general setting.
enum class HistoryRespondOverride { Allow, Deny };
// Us: this side closed the channel; Peer: the other side did.
enum class ClosureBy { Us, Peer };
enum class ClosureReason { Left, Deleted, ContactRemoved, IdentityRetired, PeerNullified };
// How far a channel's keys are usable.
enum class KeyStatus {
  Ready,
  AwaitingKey,
  NoKeyHolder,
  PeerPublishesNoKeys,
  KeyRefused,
  PeerNeedsUpdate
};
enum class ChannelRole { Creator, Admin, Member, Owner, Unknown };
enum class MemberStatus { Active, Invited, Left, Removed };
enum class MessageStatus { Queued, Sent, Delivered, Read, Failed };
// Outgoing: a message of this user; Incoming: someone else's.
enum class MessageDirection { Outgoing, Incoming };

}  // namespace tavrin

// Inside tagged answers the service may give these words as an index or with
// an empty object as their value; what each enumeration takes is its own.
template <>
inline constexpr auto tavrin::json::words_of<tavrin::ChannelType> =
    json::in_content(json::words<ChannelType>({{ChannelType::Direct, "direct"},
                                               {ChannelType::Broadcast, "broadcast"},
                                               {ChannelType::BroadcastPrivate, "broadcast_private"},
                                               {ChannelType::Group, "group"},
                                               {ChannelType::ReportDrop, "report_drop"},
                                               {ChannelType::GroupAnonymous, "group_anonymous"}}),
                     json::ContentWords::IndexOrUnitMap);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::AnonWritePolicy> =
    json::in_content(json::words<AnonWritePolicy>({{AnonWritePolicy::OwnerOnly, "owner_only"},
                                                   {AnonWritePolicy::AllMembers, "all_members"}}),
                     json::ContentWords::IndexOrUnitMap);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::HistoryRespondOverride> =
    json::in_content(json::words<HistoryRespondOverride>({{HistoryRespondOverride::Allow, "allow"},
                                                          {HistoryRespondOverride::Deny, "deny"}}),
                     json::ContentWords::IndexOrUnitMap);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::ClosureBy> =
    json::in_content(json::words<ClosureBy>({{ClosureBy::Us, "us"}, {ClosureBy::Peer, "peer"}}),
                     json::ContentWords::UnitMap);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::ClosureReason> = json::in_content(
    json::words<ClosureReason>({{ClosureReason::Left, "left"},
                                {ClosureReason::Deleted, "deleted"},
                                {ClosureReason::ContactRemoved, "contact_removed"},
                                {ClosureReason::IdentityRetired, "identity_retired"},
                                {ClosureReason::PeerNullified, "peer_nullified"}}),
    json::ContentWords::UnitMap);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::KeyStatus> = json::in_content(
    json::words<KeyStatus>({{KeyStatus::Ready, "ready"},
                            {KeyStatus::AwaitingKey, "awaiting_key"},
                            {KeyStatus::NoKeyHolder, "no_key_holder"},
                            {KeyStatus::PeerPublishesNoKeys, "peer_publishes_no_keys"},
                            {KeyStatus::KeyRefused, "key_refused"},
                            {KeyStatus::PeerNeedsUpdate, "peer_needs_update"}}),
    json::ContentWords::UnitMap);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::ChannelRole> =
    json::in_content(json::words<ChannelRole>({{ChannelRole::Creator, "creator"},
                                               {ChannelRole::Admin, "admin"},
                                               {ChannelRole::Member, "member"},
                                               {ChannelRole::Owner, "owner"},
                                               {ChannelRole::Unknown, "unknown"}},
                                              json::catch_all(ChannelRole::Unknown)),
                     json::ContentWords::UnitMap);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::MemberStatus> =
    json::in_content(json::words<MemberStatus>({{MemberStatus::Active, "active"},
                                                {MemberStatus::Invited, "invited"},
                                                {MemberStatus::Left, "left"},
                                                {MemberStatus::Removed, "removed"}}),
                     json::ContentWords::UnitMap);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::MessageStatus> =
    json::in_content(json::words<MessageStatus>({{MessageStatus::Queued, "Queued"},
                                                 {MessageStatus::Sent, "Sent"},
                                                 {MessageStatus::Delivered, "Delivered"},
                                                 {MessageStatus::Read, "Read"},
                                                 {MessageStatus::Failed, "Failed"}}),
                     json::ContentWords::IndexOrUnitMap);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::MessageDirection> =
    json::in_content(json::words<MessageDirection>({{MessageDirection::Outgoing, "Outgoing"},
                                                    {MessageDirection::Incoming, "Incoming"}}),
                     json::ContentWords::IndexOrUnitMap);

// ---------------------------------------------------------------------------
// Records. Written in declaration order; what each writer leaves out is in
// its table.

namespace tavrin {

struct ChannelMember {
  std::string aid;
  ChannelRole role = ChannelRole::Unknown;
  MemberStatus status = MemberStatus::Active;
  std::optional<std::string> joined_at;
  std::optional<std::string> invited_at;
  std::optional<std::string> topic_token;
  std::vector<std::string> features;

  friend bool operator==(const ChannelMember&, const ChannelMember&) = default;
};

struct ChannelClosure {
  ClosureBy by = ClosureBy::Us;
  ClosureReason reason = ClosureReason::Left;
  std::string at;
  std::optional<std::string> by_aid;

  friend bool operator==(const ChannelClosure&, const ChannelClosure&) = default;
};

struct Redaction {
  std::string by_aid;
  std::string at;
  std::string reason;

  friend bool operator==(const Redaction&, const Redaction&) = default;
};

struct MessageEdit {
  std::string by_aid;
  std::string at;
  std::string content;
  std::optional<std::string> reason;

  friend bool operator==(const MessageEdit&, const MessageEdit&) = default;
};

struct ThreadPromotion {
  std::string by_aid;
  std::string at;
  bool promoted = false;
  bool offtopic = false;

  friend bool operator==(const ThreadPromotion&, const ThreadPromotion&) = default;
};

struct ChannelMessage {
  std::string id;
  std::string channel_said;
  std::string sender_aid;
  std::string content;
  std::string timestamp;
  std::uint64_t sn = 0;
  std::uint64_t lc = 0;
  MessageDirection direction = MessageDirection::Outgoing;
  bool encrypted = false;
  MessageStatus status = MessageStatus::Sent;
  std::optional<Redaction> redaction;
  std::optional<std::vector<MessageEdit>> edits;  // an empty list is not none
  std::optional<ThreadPromotion> promotion;
  std::optional<std::string> server_id;
  std::optional<std::string> signature;
  std::optional<std::string> signing_aid;
  bool locked = false;
  bool via_p2p = false;
  std::optional<std::string> delivered_at;
  std::optional<std::string> read_at;

  friend bool operator==(const ChannelMessage&, const ChannelMessage&) = default;
};

struct ChannelDetail {
  std::string said;
  ChannelType channel_type = ChannelType::Direct;
  std::optional<std::string> topic;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::optional<std::string> background;
  std::string creator;
  std::vector<ChannelMember> members;
  std::string created_at;
  std::optional<std::string> updated_at;
  bool archived = false;
  std::optional<std::string> archived_reason;
  std::optional<std::string> archived_at;
  std::optional<std::uint64_t> oldest_synced_sn;
  std::optional<std::uint64_t> server_min_sn;
  std::optional<std::string> last_full_sync_at;
  std::optional<HistoryRespondOverride> history_respond_override;
  std::optional<std::string> canonical_pair_id;
  std::optional<std::string> owner_aid;
  std::optional<std::uint64_t> owner_card_version;
  std::optional<std::string> origin_broker_url;
  bool peer_removed = false;
  std::optional<std::string> peer_removed_at;
  std::optional<std::string> membership_revoked_at;
  bool roster_breach = false;
  std::optional<std::string> roster_breach_at;
  std::optional<std::string> drop_public;
  std::optional<AnonWritePolicy> anon_write_policy;
  std::optional<ChannelClosure> closure;
  std::optional<std::vector<std::string>> verified_owners;  // an empty list is not none
  std::optional<std::string> peer_label;
  bool sealed = false;

  friend bool operator==(const ChannelDetail&, const ChannelDetail&) = default;
};

// One row of the channel list.
struct ChannelSummary {
  std::string said;
  ChannelType channel_type = ChannelType::Direct;
  std::optional<std::string> topic;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::optional<std::string> background;
  std::string creator;
  std::optional<std::string> owner_aid;
  std::vector<std::string> owners;
  bool am_owner = false;
  ChannelRole my_role = ChannelRole::Unknown;
  bool can_write = false;
  json::Usize member_count;
  std::optional<ChannelMessage> last_message;
  json::Usize unread_count;
  std::optional<std::string> peer_aid;
  bool archived = false;
  std::optional<std::string> archived_reason;
  std::optional<std::string> archived_at;
  bool peer_removed = false;
  bool roster_breach = false;
  std::optional<ChannelClosure> closure;
  std::optional<std::string> membership_revoked_at;
  KeyStatus key_status = KeyStatus::Ready;
  std::optional<std::string> key_refused_reason;
  json::Usize undecryptable_count;
  std::optional<std::string> peer_label;
  bool sealed = false;

  friend bool operator==(const ChannelSummary&, const ChannelSummary&) = default;
};

// Where a shared file can be fetched peer to peer. The token reaches the
// page, as the file key does; neither is ever logged.
struct P2pFileSource {
  std::string box_id;
  std::string token;
  std::string node_id;
  std::optional<std::string> device_aid;

  friend bool operator==(const P2pFileSource&, const P2pFileSource&) = default;
};

// One file shared into a channel; also the page's `images` of inline media.
struct FileSharePayload {
  std::string content_hash;
  std::string filename;
  std::string file_type;
  std::uint64_t file_size = 0;
  std::string manifest_said;
  std::string file_key;
  std::string home_url;
  std::optional<std::string> expires_at;
  std::optional<std::string> note;
  std::optional<std::string> thumbnail;
  std::optional<P2pFileSource> p2p;
  std::optional<std::uint64_t> reply_to_sn;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> reply_to_sender;
  std::optional<DocumentSignature> signature;
  std::optional<CallMessage> voicemail;

  friend bool operator==(const FileSharePayload&, const FileSharePayload&) = default;
};

// A file shared in a channel, with how far this device has fetched it.
struct ChannelFileEntry {
  std::string id;
  std::string channel_said;
  std::string message_id;
  std::string sender_aid;
  FileSharePayload payload;
  std::string shared_at;
  DownloadStatus download_status = DownloadStatus::Available;
  std::optional<std::string> local_path;
  std::optional<std::string> existing_local_path;
  std::optional<DocumentVerification> verification;

  friend bool operator==(const ChannelFileEntry&, const ChannelFileEntry&) = default;
};

struct ChannelInvite {
  std::string channel_said;
  ChannelType channel_type = ChannelType::Direct;
  std::optional<std::string> topic;
  std::string inviter_aid;
  std::optional<std::string> owner_aid;
  std::optional<std::string> inviter_topic_token;
  std::optional<std::string> description;
  std::optional<std::uint32_t> member_count;
  std::optional<std::string> sealed_meta;

  friend bool operator==(const ChannelInvite&, const ChannelInvite&) = default;
};

// The reactions with one emoji on one message.
struct ReactionSummary {
  std::string emoji;
  json::Usize count;
  std::vector<std::string> reactor_aids;
  bool reacted_by_me = false;

  friend bool operator==(const ReactionSummary&, const ReactionSummary&) = default;
};

// GET "/reactions/bulk": each message id with its reactions.
using ReactionMap = std::map<std::string, std::vector<ReactionSummary>>;

// Operations the service carries out at once or queues in its outbox; the
// answer's "op_status" tells which, its other members are the outcome's.
struct SendMessageResult {
  std::variant<ChannelMessage, QueuedOp> value;  // "sent", "queued"
  friend bool operator==(const SendMessageResult&, const SendMessageResult&) = default;
};
struct ShareFileResult {
  std::variant<ChannelFileEntry, QueuedOp> value;  // "shared", "queued"
  friend bool operator==(const ShareFileResult&, const ShareFileResult&) = default;
};
struct CreateChannelResult {
  std::variant<ChannelDetail, QueuedOp> value;  // "created", "queued"
  friend bool operator==(const CreateChannelResult&, const CreateChannelResult&) = default;
};
struct InviteResult {
  std::variant<std::monostate, QueuedOp> value;  // "invited", "queued"
  friend bool operator==(const InviteResult&, const InviteResult&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ChannelMember> = json::record(
    "ChannelMember", json::member("aid", &ChannelMember::aid),
    json::member("role", &ChannelMember::role), json::member("status", &ChannelMember::status),
    json::member("joined_at", &ChannelMember::joined_at, json::omit_if_absent),
    json::member("invited_at", &ChannelMember::invited_at, json::omit_if_absent),
    json::member("topic_token", &ChannelMember::topic_token, json::defaulted, json::omit_if_absent),
    json::member("features", &ChannelMember::features, json::defaulted, json::omit_if_empty));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ChannelClosure> = json::record(
    "ChannelClosure", json::member("by", &ChannelClosure::by),
    json::member("reason", &ChannelClosure::reason), json::member("at", &ChannelClosure::at),
    json::member("by_aid", &ChannelClosure::by_aid, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::Redaction> =
    json::record("Redaction", json::member("by_aid", &Redaction::by_aid),
                 json::member("at", &Redaction::at), json::member("reason", &Redaction::reason));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::MessageEdit> = json::record(
    "MessageEdit", json::member("by_aid", &MessageEdit::by_aid),
    json::member("at", &MessageEdit::at), json::member("content", &MessageEdit::content),
    json::member("reason", &MessageEdit::reason, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ThreadPromotion> = json::record(
    "ThreadPromotion", json::member("by_aid", &ThreadPromotion::by_aid),
    json::member("at", &ThreadPromotion::at), json::member("promoted", &ThreadPromotion::promoted),
    json::member("offtopic", &ThreadPromotion::offtopic));

// "encrypted", "lc" and "status" are always written; "locked" and "via_p2p"
// only when true.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::ChannelMessage> = json::record(
    "ChannelMessage", json::member("id", &ChannelMessage::id),
    json::member("channel_said", &ChannelMessage::channel_said),
    json::member("sender_aid", &ChannelMessage::sender_aid),
    json::member("content", &ChannelMessage::content),
    json::member("timestamp", &ChannelMessage::timestamp), json::member("sn", &ChannelMessage::sn),
    json::member("lc", &ChannelMessage::lc, json::defaulted),
    json::member("direction", &ChannelMessage::direction),
    json::member("encrypted", &ChannelMessage::encrypted, json::defaulted),
    json::member("status", &ChannelMessage::status, json::defaulted),
    json::member("redaction", &ChannelMessage::redaction, json::defaulted, json::omit_if_absent),
    json::member("edits", &ChannelMessage::edits, json::defaulted, json::omit_if_absent),
    json::member("promotion", &ChannelMessage::promotion, json::defaulted, json::omit_if_absent),
    json::member("server_id", &ChannelMessage::server_id, json::defaulted, json::omit_if_absent),
    json::member("signature", &ChannelMessage::signature, json::defaulted, json::omit_if_absent),
    json::member("signing_aid", &ChannelMessage::signing_aid, json::defaulted,
                 json::omit_if_absent),
    json::member("locked", &ChannelMessage::locked, json::defaulted, json::omit_if_false),
    json::member("via_p2p", &ChannelMessage::via_p2p, json::defaulted, json::omit_if_false),
    json::member("delivered_at", &ChannelMessage::delivered_at, json::defaulted,
                 json::omit_if_absent),
    json::member("read_at", &ChannelMessage::read_at, json::defaulted, json::omit_if_absent));

// "topic" and "updated_at" may be null but not cut off the array form.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::ChannelDetail> = json::record(
    "ChannelDetail", json::member("said", &ChannelDetail::said),
    json::member("channel_type", &ChannelDetail::channel_type),
    json::member("topic", &ChannelDetail::topic, json::omit_if_absent),
    json::member("description", &ChannelDetail::description, json::defaulted, json::omit_if_absent),
    json::member("avatar", &ChannelDetail::avatar, json::defaulted, json::omit_if_absent),
    json::member("background", &ChannelDetail::background, json::defaulted, json::omit_if_absent),
    json::member("creator", &ChannelDetail::creator),
    json::member("members", &ChannelDetail::members),
    json::member("created_at", &ChannelDetail::created_at),
    json::member("updated_at", &ChannelDetail::updated_at, json::omit_if_absent),
    json::member("archived", &ChannelDetail::archived, json::defaulted),
    json::member("archived_reason", &ChannelDetail::archived_reason, json::defaulted,
                 json::omit_if_absent),
    json::member("archived_at", &ChannelDetail::archived_at, json::defaulted, json::omit_if_absent),
    json::member("oldest_synced_sn", &ChannelDetail::oldest_synced_sn, json::defaulted,
                 json::omit_if_absent),
    json::member("server_min_sn", &ChannelDetail::server_min_sn, json::defaulted,
                 json::omit_if_absent),
    json::member("last_full_sync_at", &ChannelDetail::last_full_sync_at, json::defaulted,
                 json::omit_if_absent),
    json::member("history_respond_override", &ChannelDetail::history_respond_override,
                 json::defaulted, json::omit_if_absent),
    json::member("canonical_pair_id", &ChannelDetail::canonical_pair_id, json::defaulted,
                 json::omit_if_absent),
    json::member("owner_aid", &ChannelDetail::owner_aid, json::defaulted, json::omit_if_absent),
    json::member("owner_card_version", &ChannelDetail::owner_card_version, json::defaulted,
                 json::omit_if_absent),
    json::member("origin_broker_url", &ChannelDetail::origin_broker_url, json::defaulted,
                 json::omit_if_absent),
    json::member("peer_removed", &ChannelDetail::peer_removed, json::defaulted),
    json::member("peer_removed_at", &ChannelDetail::peer_removed_at, json::defaulted,
                 json::omit_if_absent),
    json::member("membership_revoked_at", &ChannelDetail::membership_revoked_at, json::defaulted,
                 json::omit_if_absent),
    json::member("roster_breach", &ChannelDetail::roster_breach, json::defaulted),
    json::member("roster_breach_at", &ChannelDetail::roster_breach_at, json::defaulted,
                 json::omit_if_absent),
    json::member("drop_public", &ChannelDetail::drop_public, json::defaulted, json::omit_if_absent),
    json::member("anon_write_policy", &ChannelDetail::anon_write_policy, json::defaulted,
                 json::omit_if_absent),
    json::member("closure", &ChannelDetail::closure, json::defaulted, json::omit_if_absent),
    json::member("verified_owners", &ChannelDetail::verified_owners, json::defaulted,
                 json::omit_if_absent),
    json::member("peer_label", &ChannelDetail::peer_label, json::defaulted, json::omit_if_absent),
    json::member("sealed", &ChannelDetail::sealed, json::defaulted, json::omit_if_false));

// "topic" and "last_message" may be null but not cut off the array form. An
// absent closure is left out, as every absent member here.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::ChannelSummary> = json::record(
    "ChannelSummary", json::member("said", &ChannelSummary::said),
    json::member("channel_type", &ChannelSummary::channel_type),
    json::member("topic", &ChannelSummary::topic, json::omit_if_absent),
    json::member("description", &ChannelSummary::description, json::defaulted,
                 json::omit_if_absent),
    json::member("avatar", &ChannelSummary::avatar, json::defaulted, json::omit_if_absent),
    json::member("background", &ChannelSummary::background, json::defaulted, json::omit_if_absent),
    json::member("creator", &ChannelSummary::creator),
    json::member("owner_aid", &ChannelSummary::owner_aid, json::defaulted, json::omit_if_absent),
    json::member("owners", &ChannelSummary::owners, json::defaulted),
    json::member("am_owner", &ChannelSummary::am_owner, json::defaulted),
    json::member("my_role", &ChannelSummary::my_role),
    json::member("can_write", &ChannelSummary::can_write),
    json::member("member_count", &ChannelSummary::member_count),
    json::member("last_message", &ChannelSummary::last_message, json::omit_if_absent),
    json::member("unread_count", &ChannelSummary::unread_count),
    json::member("peer_aid", &ChannelSummary::peer_aid, json::defaulted, json::omit_if_absent),
    json::member("archived", &ChannelSummary::archived, json::defaulted),
    json::member("archived_reason", &ChannelSummary::archived_reason, json::defaulted,
                 json::omit_if_absent),
    json::member("archived_at", &ChannelSummary::archived_at, json::defaulted,
                 json::omit_if_absent),
    json::member("peer_removed", &ChannelSummary::peer_removed, json::defaulted),
    json::member("roster_breach", &ChannelSummary::roster_breach, json::defaulted),
    json::member("closure", &ChannelSummary::closure, json::defaulted, json::omit_if_absent),
    json::member("membership_revoked_at", &ChannelSummary::membership_revoked_at, json::defaulted,
                 json::omit_if_absent),
    json::member("key_status", &ChannelSummary::key_status, json::defaulted),
    json::member("key_refused_reason", &ChannelSummary::key_refused_reason, json::defaulted,
                 json::omit_if_absent),
    json::member("undecryptable_count", &ChannelSummary::undecryptable_count, json::defaulted),
    json::member("peer_label", &ChannelSummary::peer_label, json::defaulted, json::omit_if_absent),
    json::member("sealed", &ChannelSummary::sealed, json::defaulted, json::omit_if_false));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::P2pFileSource> = json::record(
    "P2pFileSource", json::member("box_id", &P2pFileSource::box_id),
    json::member("token", &P2pFileSource::token), json::member("node_id", &P2pFileSource::node_id),
    json::member("device_aid", &P2pFileSource::device_aid, json::defaulted, json::omit_if_absent));

// The array form runs at least to "note".
template <>
inline constexpr auto tavrin::json::record_of<tavrin::FileSharePayload> = json::record(
    "FileSharePayload", json::member("content_hash", &FileSharePayload::content_hash),
    json::member("filename", &FileSharePayload::filename),
    json::member("file_type", &FileSharePayload::file_type),
    json::member("file_size", &FileSharePayload::file_size),
    json::member("manifest_said", &FileSharePayload::manifest_said),
    json::member("file_key", &FileSharePayload::file_key),
    json::member("home_url", &FileSharePayload::home_url),
    json::member("expires_at", &FileSharePayload::expires_at, json::omit_if_absent),
    json::member("note", &FileSharePayload::note, json::omit_if_absent),
    json::member("thumbnail", &FileSharePayload::thumbnail, json::defaulted, json::omit_if_absent),
    json::member("p2p", &FileSharePayload::p2p, json::defaulted, json::omit_if_absent),
    json::member("reply_to_sn", &FileSharePayload::reply_to_sn, json::defaulted,
                 json::omit_if_absent),
    json::member("reply_to_id", &FileSharePayload::reply_to_id, json::defaulted,
                 json::omit_if_absent),
    json::member("reply_to_sender", &FileSharePayload::reply_to_sender, json::defaulted,
                 json::omit_if_absent),
    json::member("signature", &FileSharePayload::signature, json::defaulted, json::omit_if_absent),
    json::member("voicemail", &FileSharePayload::voicemail, json::defaulted, json::omit_if_absent));

// The array form runs at least to "existing_local_path".
template <>
inline constexpr auto tavrin::json::record_of<tavrin::ChannelFileEntry> =
    json::record("ChannelFileEntry", json::member("id", &ChannelFileEntry::id),
                 json::member("channel_said", &ChannelFileEntry::channel_said),
                 json::member("message_id", &ChannelFileEntry::message_id),
                 json::member("sender_aid", &ChannelFileEntry::sender_aid),
                 json::member("payload", &ChannelFileEntry::payload),
                 json::member("shared_at", &ChannelFileEntry::shared_at),
                 json::member("download_status", &ChannelFileEntry::download_status),
                 json::member("local_path", &ChannelFileEntry::local_path, json::omit_if_absent),
                 json::member("existing_local_path", &ChannelFileEntry::existing_local_path,
                              json::omit_if_absent),
                 json::member("verification", &ChannelFileEntry::verification, json::defaulted,
                              json::omit_if_absent));

// The array form runs at least to "inviter_aid".
template <>
inline constexpr auto tavrin::json::record_of<tavrin::ChannelInvite> = json::record(
    "ChannelInvite", json::member("channel_said", &ChannelInvite::channel_said),
    json::member("channel_type", &ChannelInvite::channel_type),
    json::member("topic", &ChannelInvite::topic, json::omit_if_absent),
    json::member("inviter_aid", &ChannelInvite::inviter_aid),
    json::member("owner_aid", &ChannelInvite::owner_aid, json::defaulted, json::omit_if_absent),
    json::member("inviter_topic_token", &ChannelInvite::inviter_topic_token, json::defaulted,
                 json::omit_if_absent),
    json::member("description", &ChannelInvite::description, json::defaulted, json::omit_if_absent),
    json::member("member_count", &ChannelInvite::member_count, json::defaulted,
                 json::omit_if_absent),
    json::member("sealed_meta", &ChannelInvite::sealed_meta, json::defaulted,
                 json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ReactionSummary> =
    json::record("ReactionSummary", json::member("emoji", &ReactionSummary::emoji),
                 json::member("count", &ReactionSummary::count),
                 json::member("reactor_aids", &ReactionSummary::reactor_aids),
                 json::member("reacted_by_me", &ReactionSummary::reacted_by_me));

template <>
inline constexpr auto tavrin::json::tagged_of<tavrin::SendMessageResult> =
    json::tagged("SendMessageResult", "op_status", &SendMessageResult::value, {"sent", "queued"});
template <>
inline constexpr auto tavrin::json::tagged_of<tavrin::ShareFileResult> =
    json::tagged("ShareFileResult", "op_status", &ShareFileResult::value, {"shared", "queued"});
template <>
inline constexpr auto tavrin::json::tagged_of<tavrin::CreateChannelResult> = json::tagged(
    "CreateChannelResult", "op_status", &CreateChannelResult::value, {"created", "queued"});
template <>
inline constexpr auto tavrin::json::tagged_of<tavrin::InviteResult> =
    json::tagged("InviteResult", "op_status", &InviteResult::value, {"invited", "queued"});
