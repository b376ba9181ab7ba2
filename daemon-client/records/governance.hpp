// Audit trail of a governance.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace tavrin {

enum class AuditEventType {
  FileAdded,
  FileMoved,
  FileRemoved,
  FileRestored,
  MetadataChanged,
  SchemaApplied,
  SchemaRemoved,
  ApprovalRequested,
  ApprovalGranted,
  ApprovalRejected,
  ContentVersionCreated,
  SignatureAdded,
  SignatureVerified,
  FileShared,
  ShareRevoked,
  GovernanceCreated,
  GovernanceModified,
  SchemaAdded,
  SchemaRemovedFromGovernance,
  MemberAdded,
  MemberRemoved,
  FileContextAdded,
  ServiceConnected,
  ServiceLoggedIn,
  ServiceAttributesShared,
  ServiceConsentIssued,
  ServiceConsentReceived,
  ServiceDisconnected
};

enum class AuditTargetType { File, Schema, Governance, Member, Identifier, Service };

struct AuditLog {
  std::string id;
  std::string governance_id;
  AuditEventType event_type{};
  std::string event_timestamp;
  std::string actor_aid;
  std::string actor_name;
  AuditTargetType target_type{};
  std::string target_id;
  std::string target_display;
  std::string action;
  json::Value details;  // required member; null is a valid value
  std::optional<std::string> reason;
  std::optional<std::string> parent_event_id;
  std::optional<std::string> device_aid;
  std::optional<std::string> device_name;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::AuditEventType> = json::words<AuditEventType>({
    {AuditEventType::FileAdded, "FileAdded"},
    {AuditEventType::FileMoved, "FileMoved"},
    {AuditEventType::FileRemoved, "FileRemoved"},
    {AuditEventType::FileRestored, "FileRestored"},
    {AuditEventType::MetadataChanged, "MetadataChanged"},
    {AuditEventType::SchemaApplied, "SchemaApplied"},
    {AuditEventType::SchemaRemoved, "SchemaRemoved"},
    {AuditEventType::ApprovalRequested, "ApprovalRequested"},
    {AuditEventType::ApprovalGranted, "ApprovalGranted"},
    {AuditEventType::ApprovalRejected, "ApprovalRejected"},
    {AuditEventType::ContentVersionCreated, "ContentVersionCreated"},
    {AuditEventType::SignatureAdded, "SignatureAdded"},
    {AuditEventType::SignatureVerified, "SignatureVerified"},
    {AuditEventType::FileShared, "FileShared"},
    {AuditEventType::ShareRevoked, "ShareRevoked"},
    {AuditEventType::GovernanceCreated, "GovernanceCreated"},
    {AuditEventType::GovernanceModified, "GovernanceModified"},
    {AuditEventType::SchemaAdded, "SchemaAdded"},
    {AuditEventType::SchemaRemovedFromGovernance, "SchemaRemovedFromGovernance"},
    {AuditEventType::MemberAdded, "MemberAdded"},
    {AuditEventType::MemberRemoved, "MemberRemoved"},
    {AuditEventType::FileContextAdded, "FileContextAdded"},
    {AuditEventType::ServiceConnected, "ServiceConnected"},
    {AuditEventType::ServiceLoggedIn, "ServiceLoggedIn"},
    {AuditEventType::ServiceAttributesShared, "ServiceAttributesShared"},
    {AuditEventType::ServiceConsentIssued, "ServiceConsentIssued"},
    {AuditEventType::ServiceConsentReceived, "ServiceConsentReceived"},
    {AuditEventType::ServiceDisconnected, "ServiceDisconnected"},
});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::AuditTargetType> =
    json::words<AuditTargetType>({{AuditTargetType::File, "File"},
                                  {AuditTargetType::Schema, "Schema"},
                                  {AuditTargetType::Governance, "Governance"},
                                  {AuditTargetType::Member, "Member"},
                                  {AuditTargetType::Identifier, "Identifier"},
                                  {AuditTargetType::Service, "Service"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::AuditLog> = json::record(
    "AuditLog", json::member("id", &AuditLog::id),
    json::member("governance_id", &AuditLog::governance_id),
    json::member("event_type", &AuditLog::event_type),
    json::member("event_timestamp", &AuditLog::event_timestamp),
    json::member("actor_aid", &AuditLog::actor_aid),
    json::member("actor_name", &AuditLog::actor_name),
    json::member("target_type", &AuditLog::target_type),
    json::member("target_id", &AuditLog::target_id),
    json::member("target_display", &AuditLog::target_display),
    json::member("action", &AuditLog::action), json::member("details", &AuditLog::details),
    json::member("reason", &AuditLog::reason),
    json::member("parent_event_id", &AuditLog::parent_event_id),
    json::member("device_aid", &AuditLog::device_aid, json::omit_if_absent),
    json::member("device_name", &AuditLog::device_name, json::omit_if_absent));
