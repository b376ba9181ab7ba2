// Relay messaging records: chat messages between two identifiers, the
// conversation list, the messaging status with its sessions, the messaging
// log and the access-list entries. The client passes them on unchanged;
// session tokens and access tokens reach the page by design, never a log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "daemon-client/records/channels.hpp"

namespace tavrin {

struct ChatMessage {
  std::string id;
  std::string conversation_id;
  std::string sender_aid;
  std::string recipient_aid;
  std::string content;
  std::string timestamp;
  MessageDirection direction = MessageDirection::Outgoing;
  MessageStatus status = MessageStatus::Sent;
  std::optional<std::string> cesr_envelope;
  bool encrypted = false;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ConversationSummary {
  std::string remote_aid;
  std::optional<std::string> remote_name;
  std::optional<ChatMessage> last_message;
  std::uint64_t unread_count = 0;

  friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};

struct MessagingSessionInfo {
  std::string aid;
  bool registered = false;
  bool has_token = false;
  std::optional<std::string> token_expires_at;

  friend bool operator==(const MessagingSessionInfo&, const MessagingSessionInfo&) = default;
};

// GET "/messaging/status".
struct MessagingStatus {
  bool configured = false;
  bool registered = false;
  bool session_valid = false;
  std::uint64_t outbox_count = 0;
  bool ws_connected = false;  // older services say "mqtt_connected"
  std::optional<std::string> url;
  std::vector<MessagingSessionInfo> sessions;

  friend bool operator==(const MessagingStatus&, const MessagingStatus&) = default;
};

struct MessagingLogEntry {
  std::string timestamp;
  std::string level;
  std::string message;
  std::optional<std::string> code;

  friend bool operator==(const MessagingLogEntry&, const MessagingLogEntry&) = default;
};

// GET "/messaging/logs".
struct MessagingLogsResponse {
  std::vector<MessagingLogEntry> logs;

  friend bool operator==(const MessagingLogsResponse&, const MessagingLogsResponse&) = default;
};

// One entry of an identifier's messaging access list.
struct AclEntry {
  std::string token;
  std::optional<std::string> aid;
  std::optional<std::string> contact_id;
  std::optional<std::string> contact_name;
  std::optional<std::string> label;
  std::string source;

  friend bool operator==(const AclEntry&, const AclEntry&) = default;
};

}  // namespace tavrin

// The array form runs at least to "cesr_envelope".
template <>
inline constexpr auto tavrin::json::record_of<tavrin::ChatMessage> =
    json::record("ChatMessage", json::member("id", &ChatMessage::id),
                 json::member("conversation_id", &ChatMessage::conversation_id),
                 json::member("sender_aid", &ChatMessage::sender_aid),
                 json::member("recipient_aid", &ChatMessage::recipient_aid),
                 json::member("content", &ChatMessage::content),
                 json::member("timestamp", &ChatMessage::timestamp),
                 json::member("direction", &ChatMessage::direction),
                 json::member("status", &ChatMessage::status),
                 json::member("cesr_envelope", &ChatMessage::cesr_envelope, json::omit_if_absent),
                 json::member("encrypted", &ChatMessage::encrypted, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ConversationSummary> = json::record(
    "ConversationSummary", json::member("remote_aid", &ConversationSummary::remote_aid),
    json::member("remote_name", &ConversationSummary::remote_name, json::omit_if_absent),
    json::member("last_message", &ConversationSummary::last_message, json::omit_if_absent),
    json::member("unread_count", &ConversationSummary::unread_count));

// An absent expiry is written as null.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::MessagingSessionInfo> =
    json::record("MessagingSessionInfo", json::member("aid", &MessagingSessionInfo::aid),
                 json::member("registered", &MessagingSessionInfo::registered),
                 json::member("has_token", &MessagingSessionInfo::has_token),
                 json::member("token_expires_at", &MessagingSessionInfo::token_expires_at));

// Every member is written; an absent url as null.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::MessagingStatus> =
    json::record("MessagingStatus", json::member("configured", &MessagingStatus::configured),
                 json::member("registered", &MessagingStatus::registered),
                 json::member("session_valid", &MessagingStatus::session_valid),
                 json::member("outbox_count", &MessagingStatus::outbox_count),
                 json::member("ws_connected", &MessagingStatus::ws_connected, json::defaulted,
                              json::alias("mqtt_connected")),
                 json::member("url", &MessagingStatus::url, json::defaulted),
                 json::member("sessions", &MessagingStatus::sessions, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::MessagingLogEntry> = json::record(
    "MessagingLogEntry", json::member("timestamp", &MessagingLogEntry::timestamp),
    json::member("level", &MessagingLogEntry::level),
    json::member("message", &MessagingLogEntry::message),
    json::member("code", &MessagingLogEntry::code, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::MessagingLogsResponse> =
    json::record("MessagingLogsResponse", json::member("logs", &MessagingLogsResponse::logs));

// The array form runs at least to "contact_name".
template <>
inline constexpr auto tavrin::json::record_of<tavrin::AclEntry> =
    json::record("AclEntry", json::member("token", &AclEntry::token),
                 json::member("aid", &AclEntry::aid, json::omit_if_absent),
                 json::member("contact_id", &AclEntry::contact_id, json::omit_if_absent),
                 json::member("contact_name", &AclEntry::contact_name, json::omit_if_absent),
                 json::member("label", &AclEntry::label, json::defaulted, json::omit_if_absent),
                 json::member("source", &AclEntry::source, json::defaulted));
