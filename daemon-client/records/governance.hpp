// Governance as the local service keeps it: templates with their file
// policies, their analytics and audit trail, the co-signing proposals of group
// identifiers and the verification counters. The client interprets none of
// the values; they reach the page unchanged, in table order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "daemon-client/records/counts.hpp"
#include "daemon-client/records/credentials.hpp"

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

// "/governance/{id}/audit" and "/governance/{id}/files/{file}/audit".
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
  // May be missing, also from the end of the array form; left out when absent.
  std::optional<std::string> device_aid;
  std::optional<std::string> device_name;

  friend bool operator==(const AuditLog&, const AuditLog&) = default;
};

// The file policies of a template. Role names are the service's own words,
// kept in order with repeats. The array form needs retention_days.
struct GovernancePolicies {
  std::vector<std::string> file_addition_roles;
  std::vector<std::string> file_approval_roles;
  std::vector<std::string> metadata_modification_roles;
  std::optional<json::Usize> retention_days;
  bool require_approval = false;
  bool auto_apply_schema = false;

  friend bool operator==(const GovernancePolicies&, const GovernancePolicies&) = default;
};

// "/governance" and the answers of creating a template and setting its
// privacy.
struct GovernanceTemplate {
  std::string id;  // the path segment after "/governance/"
  std::string name;
  std::string description;
  json::Usize issued_count;
  std::vector<OcaRepository> oca_repositories;
  std::vector<OcaSchema> oca_schemas;
  std::optional<std::string> default_schema_id;
  std::optional<GovernancePolicies> policies;
  json::Usize file_count;
  json::Usize member_count;
  json::Usize schema_count;
  std::string created_at;
  std::string updated_at;
  std::vector<std::string> member_aids;
  bool is_private = false;

  friend bool operator==(const GovernanceTemplate&, const GovernanceTemplate&) = default;
};

struct GovernanceFilesAnalytics {
  json::Usize total;
  json::Usize active;
  json::Usize pending_approval;
  json::Usize archived;
  json::Usize deprecated;
  json::Usize duplicates;

  friend bool operator==(const GovernanceFilesAnalytics&,
                         const GovernanceFilesAnalytics&) = default;
};

struct GovernanceSchemasAnalytics {
  json::Usize total;
  CountMap usage;

  friend bool operator==(const GovernanceSchemasAnalytics&,
                         const GovernanceSchemasAnalytics&) = default;
};

// What happened within one period.
struct ActivitySummary {
  json::Usize files_added;
  json::Usize files_modified;
  json::Usize approvals_granted;
  json::Usize shares_created;

  friend bool operator==(const ActivitySummary&, const ActivitySummary&) = default;
};

struct GovernanceActivityAnalytics {
  ActivitySummary last_7_days;
  ActivitySummary last_30_days;

  friend bool operator==(const GovernanceActivityAnalytics&,
                         const GovernanceActivityAnalytics&) = default;
};

struct GovernanceSharingAnalytics {
  json::Usize files_shared;
  json::Usize unique_recipients;
  CountMap by_confidentiality;

  friend bool operator==(const GovernanceSharingAnalytics&,
                         const GovernanceSharingAnalytics&) = default;
};

// A float that is not finite goes to the page as null.
struct GovernanceApprovalsAnalytics {
  json::Usize pending;
  double avg_approval_time_hours = 0;
  double approval_rate = 0;

  friend bool operator==(const GovernanceApprovalsAnalytics&,
                         const GovernanceApprovalsAnalytics&) = default;
};

// "/governance/{id}/analytics".
struct GovernanceAnalytics {
  std::string governance_id;
  std::string governance_name;
  std::string computed_at;
  GovernanceFilesAnalytics files;
  GovernanceSchemasAnalytics schemas;
  GovernanceActivityAnalytics activity;
  GovernanceSharingAnalytics sharing;
  GovernanceApprovalsAnalytics approvals;

  friend bool operator==(const GovernanceAnalytics&, const GovernanceAnalytics&) = default;
};

// "/cosign/proposals": one proposal of a group identifier.
struct CosignProposalView {
  std::string proposal_id;  // what approving or rejecting sends back
  std::string group_aid;
  std::string initiator_aid;
  json::Value kind;  // required member; any JSON, null included
  std::uint64_t expected_sn = 0;
  std::int64_t expires_at_unix = 0;
  std::int64_t created_at_unix = 0;

  friend bool operator==(const CosignProposalView&, const CosignProposalView&) = default;
};

// "/cosign/threshold", "/cosign/revoke" and "/cosign/rotate-keys".
struct ProposalSubmitResponse {
  std::string proposal_id;
  bool immediate = false;

  friend bool operator==(const ProposalSubmitResponse&, const ProposalSubmitResponse&) = default;
};

// "/stats": verification counters. A success count above its total is
// passed on as it is.
struct StatsPayload {
  json::Usize cert_success;
  json::Usize said_success;
  json::Usize content_success;
  json::Usize cert_total;
  json::Usize said_total;
  json::Usize content_total;

  friend bool operator==(const StatsPayload&, const StatsPayload&) = default;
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
    json::member("device_aid", &AuditLog::device_aid, json::defaulted, json::omit_if_absent),
    json::member("device_name", &AuditLog::device_name, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GovernancePolicies> = json::record(
    "GovernancePolicies",
    json::member("file_addition_roles", &GovernancePolicies::file_addition_roles, json::defaulted),
    json::member("file_approval_roles", &GovernancePolicies::file_approval_roles, json::defaulted),
    json::member("metadata_modification_roles", &GovernancePolicies::metadata_modification_roles,
                 json::defaulted),
    json::member("retention_days", &GovernancePolicies::retention_days),
    json::member("require_approval", &GovernancePolicies::require_approval, json::defaulted),
    json::member("auto_apply_schema", &GovernancePolicies::auto_apply_schema, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GovernanceTemplate> = json::record(
    "GovernanceTemplate", json::member("id", &GovernanceTemplate::id),
    json::member("name", &GovernanceTemplate::name),
    json::member("description", &GovernanceTemplate::description),
    json::member("issued_count", &GovernanceTemplate::issued_count),
    json::member("oca_repositories", &GovernanceTemplate::oca_repositories, json::defaulted),
    json::member("oca_schemas", &GovernanceTemplate::oca_schemas, json::defaulted),
    json::member("default_schema_id", &GovernanceTemplate::default_schema_id),
    json::member("policies", &GovernanceTemplate::policies, json::defaulted),
    json::member("file_count", &GovernanceTemplate::file_count, json::defaulted),
    json::member("member_count", &GovernanceTemplate::member_count, json::defaulted),
    json::member("schema_count", &GovernanceTemplate::schema_count, json::defaulted),
    json::member("created_at", &GovernanceTemplate::created_at, json::defaulted),
    json::member("updated_at", &GovernanceTemplate::updated_at, json::defaulted),
    json::member("member_aids", &GovernanceTemplate::member_aids, json::defaulted),
    json::member("is_private", &GovernanceTemplate::is_private, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GovernanceFilesAnalytics> = json::record(
    "GovernanceFilesAnalytics", json::member("total", &GovernanceFilesAnalytics::total),
    json::member("active", &GovernanceFilesAnalytics::active),
    json::member("pending_approval", &GovernanceFilesAnalytics::pending_approval),
    json::member("archived", &GovernanceFilesAnalytics::archived),
    json::member("deprecated", &GovernanceFilesAnalytics::deprecated),
    json::member("duplicates", &GovernanceFilesAnalytics::duplicates));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GovernanceSchemasAnalytics> = json::record(
    "GovernanceSchemasAnalytics", json::member("total", &GovernanceSchemasAnalytics::total),
    json::member("usage", &GovernanceSchemasAnalytics::usage));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ActivitySummary> =
    json::record("ActivitySummary", json::member("files_added", &ActivitySummary::files_added),
                 json::member("files_modified", &ActivitySummary::files_modified),
                 json::member("approvals_granted", &ActivitySummary::approvals_granted),
                 json::member("shares_created", &ActivitySummary::shares_created));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GovernanceActivityAnalytics> =
    json::record("GovernanceActivityAnalytics",
                 json::member("last_7_days", &GovernanceActivityAnalytics::last_7_days),
                 json::member("last_30_days", &GovernanceActivityAnalytics::last_30_days));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GovernanceSharingAnalytics> = json::record(
    "GovernanceSharingAnalytics",
    json::member("files_shared", &GovernanceSharingAnalytics::files_shared),
    json::member("unique_recipients", &GovernanceSharingAnalytics::unique_recipients),
    json::member("by_confidentiality", &GovernanceSharingAnalytics::by_confidentiality));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GovernanceApprovalsAnalytics> = json::record(
    "GovernanceApprovalsAnalytics", json::member("pending", &GovernanceApprovalsAnalytics::pending),
    json::member("avg_approval_time_hours", &GovernanceApprovalsAnalytics::avg_approval_time_hours),
    json::member("approval_rate", &GovernanceApprovalsAnalytics::approval_rate));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GovernanceAnalytics> = json::record(
    "GovernanceAnalytics", json::member("governance_id", &GovernanceAnalytics::governance_id),
    json::member("governance_name", &GovernanceAnalytics::governance_name),
    json::member("computed_at", &GovernanceAnalytics::computed_at),
    json::member("files", &GovernanceAnalytics::files),
    json::member("schemas", &GovernanceAnalytics::schemas),
    json::member("activity", &GovernanceAnalytics::activity),
    json::member("sharing", &GovernanceAnalytics::sharing),
    json::member("approvals", &GovernanceAnalytics::approvals));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CosignProposalView> = json::record(
    "CosignProposalView", json::member("proposal_id", &CosignProposalView::proposal_id),
    json::member("group_aid", &CosignProposalView::group_aid),
    json::member("initiator_aid", &CosignProposalView::initiator_aid),
    json::member("kind", &CosignProposalView::kind),
    json::member("expected_sn", &CosignProposalView::expected_sn),
    json::member("expires_at_unix", &CosignProposalView::expires_at_unix),
    json::member("created_at_unix", &CosignProposalView::created_at_unix));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ProposalSubmitResponse> = json::record(
    "ProposalSubmitResponse", json::member("proposal_id", &ProposalSubmitResponse::proposal_id),
    json::member("immediate", &ProposalSubmitResponse::immediate));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::StatsPayload> =
    json::record("StatsPayload", json::member("cert_success", &StatsPayload::cert_success),
                 json::member("said_success", &StatsPayload::said_success),
                 json::member("content_success", &StatsPayload::content_success),
                 json::member("cert_total", &StatsPayload::cert_total),
                 json::member("said_total", &StatsPayload::said_total),
                 json::member("content_total", &StatsPayload::content_total));

namespace tavrin {

// The page receives these as text, members in table order; a list as an
// array of them.
inline std::string to_page_text(const std::vector<AuditLog>& logs) {
  return json::write_text(logs);
}
inline std::string to_page_text(const GovernanceTemplate& governance) {
  return json::write_text(governance);
}
inline std::string to_page_text(const std::vector<GovernanceTemplate>& governances) {
  return json::write_text(governances);
}
inline std::string to_page_text(const GovernanceAnalytics& analytics) {
  return json::write_text(analytics);
}
inline std::string to_page_text(const std::vector<CosignProposalView>& proposals) {
  return json::write_text(proposals);
}
inline std::string to_page_text(const ProposalSubmitResponse& answer) {
  return json::write_text(answer);
}
inline std::string to_page_text(const StatsPayload& stats) {
  return json::write_text(stats);
}
inline std::string to_page_text(const CountMap& counts) {
  return json::write_text(counts);
}

}  // namespace tavrin
