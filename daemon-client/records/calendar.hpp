// Calendars, their events, shares and subscriptions, proposed changes, the
// external sync records and free/busy slots as the local service describes
// them; and the validity choice of an issued credential. The client never
// builds one of the service's records: it reads them from answers and writes
// them again for the page. Every text is opaque here (times, kinds, statuses,
// permissions) and passes on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"

namespace tavrin {

// One reminder: of a calendar's defaults or of an event.
struct ReminderConfig {
  std::uint32_t offset_minutes = 0;
  std::string method;
  std::string kind = "before";

  friend bool operator==(const ReminderConfig&, const ReminderConfig&) = default;
};

// "/calendars/{said}"
struct Calendar {
  std::string said;
  std::string name;
  std::string owner_aid;
  std::string color;
  bool is_default = false;
  std::string timezone;
  std::string created_at;
  std::string modified_at;
  bool affects_availability = true;
  std::optional<std::string> source;
  std::optional<std::string> archived_at;
  // None and empty differ: an empty list is written as [].
  std::optional<std::vector<ReminderConfig>> default_reminders;

  friend bool operator==(const Calendar&, const Calendar&) = default;
};

struct CalendarAttendee {
  std::string aid;
  std::string role;
  std::string rsvp_status;

  friend bool operator==(const CalendarAttendee&, const CalendarAttendee&) = default;
};

// The event's data-encryption key, encrypted for one recipient.
struct EncryptedKey {
  std::string recipient_aid;
  std::string encrypted_dek;

  friend bool operator==(const EncryptedKey&, const EncryptedKey&) = default;
};

// The stored event; it has no object of its own: its members stand in the
// view's object.
struct CalendarEvent {
  std::string said;
  std::string calendar_said;
  std::string encrypted_payload;
  std::string start_utc;
  std::string end_utc;
  bool is_all_day = false;
  std::optional<std::string> recurrence_rule;
  std::vector<CalendarAttendee> attendees;
  std::vector<ReminderConfig> reminders;
  bool custom_reminders = false;
  std::string visibility;
  std::string source;
  std::optional<std::string> external_id;
  std::vector<EncryptedKey> encrypted_keys;
  std::optional<std::string> origin_id;
  std::string created_at;
  std::string modified_at;
  std::optional<std::string> deleted_at;
  std::optional<std::string> author_aid;
  std::optional<std::string> tzid;
  std::optional<std::string> occurrence_start_utc;

  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

// An event with its readable details, one flat object; read from an object
// only. Problems with the details are met while reading, those of the event
// after the object has ended.
struct CalendarEventView {
  CalendarEvent event;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> location;
  std::optional<std::string> url;
  std::optional<std::string> meeting_mode;
  std::optional<std::string> category;

  friend bool operator==(const CalendarEventView&, const CalendarEventView&) = default;
};

// The permission a share grants when the service names none; shares and
// subscriptions take it from here.
inline std::string default_share_permission() {
  return "viewer";
}

struct CalendarShareSubscriber {
  std::string aid;
  std::optional<std::string> applied_head;
  std::optional<std::string> last_synced_at;
  std::optional<std::string> last_in_sync_at;

  friend bool operator==(const CalendarShareSubscriber&, const CalendarShareSubscriber&) = default;
};

// The owner's side of sharing a calendar with one target.
struct CalendarShare {
  std::string said;
  std::string calendar_said;
  std::string target_aid;
  std::string target_kind = "contact";
  std::string channel_said;
  std::string detail = "details";
  std::string permission = default_share_permission();
  std::vector<std::string> editors;
  std::string status = "pending";
  std::optional<std::string> last_pushed_at;
  std::optional<std::string> offer_posted_at;
  std::string granted_at;
  std::string modified_at;
  bool head_protocol = false;
  std::optional<std::string> last_head;
  std::optional<std::string> last_head_announced_at;
  std::vector<CalendarShareSubscriber> subscribers;

  friend bool operator==(const CalendarShare&, const CalendarShare&) = default;
};

// The receiving side of a share.
struct CalendarSubscription {
  std::string share_id;
  std::string calendar_said;
  std::string owner_aid;
  std::string channel_said;
  std::string name;
  std::string color;
  std::string timezone;
  std::string detail;
  std::string status;
  std::string received_at;
  std::optional<std::string> responded_at;
  std::optional<std::string> applied_head;
  std::string permission = default_share_permission();
  std::vector<std::string> editors;
  std::optional<std::string> owner_archived_at;
  std::optional<std::string> archive_answer;
  std::optional<std::string> archive_updated_at;

  friend bool operator==(const CalendarSubscription&, const CalendarSubscription&) = default;
};

// The event values a change carries; any of them may be missing.
struct CalendarChangeFields {
  std::optional<std::string> encrypted_payload;
  std::optional<std::string> start_utc;
  std::optional<std::string> end_utc;
  std::optional<bool> is_all_day;
  std::optional<std::string> recurrence_rule;
  std::optional<std::string> visibility;
  std::optional<std::string> tzid;

  friend bool operator==(const CalendarChangeFields&, const CalendarChangeFields&) = default;
};

// An entry of a shared calendar as it currently stands.
struct SharedCalendarEntry {
  std::string event_said;
  std::string start_utc;
  std::string end_utc;
  bool is_all_day = false;
  std::optional<std::string> recurrence_rule;
  std::optional<std::string> encrypted_payload;
  bool deleted = false;
  std::optional<std::string> origin_id;
  std::string modified_at;
  std::optional<std::string> author_aid;

  friend bool operator==(const SharedCalendarEntry&, const SharedCalendarEntry&) = default;
};

// A proposed change to an entry of a shared calendar.
struct CalendarChange {
  std::string change_id;
  std::string share_id;
  std::string calendar_said;
  std::string op;
  std::optional<std::string> event_said;
  std::optional<std::string> base_modified_at;
  CalendarChangeFields fields;
  std::string proposer_aid;
  std::optional<std::string> approver_aid;
  std::string status;
  std::optional<std::string> reason;
  std::string created_at;
  std::optional<std::string> decided_at;
  // Null reads as no entry; no entry is left out when written.
  std::optional<SharedCalendarEntry> current;
  std::string role;
  std::vector<std::string> undelivered;

  friend bool operator==(const CalendarChange&, const CalendarChange&) = default;
};

// "/calendars/{said}/sync/config". The credentials are enciphered by the
// service; they pass to the page as they came and are never logged.
struct CalendarSyncConfig {
  std::string said;
  std::string calendar_said;
  std::string provider;
  std::string sync_url;
  std::string credentials_encrypted;
  std::optional<std::string> last_sync;
  std::uint64_t sync_interval_secs = 0;
  bool sync_enabled = false;
  std::string import_direction;
  std::optional<std::string> last_error;
  std::optional<std::string> display_name;

  friend bool operator==(const CalendarSyncConfig&, const CalendarSyncConfig&) = default;
};

// "/calendars/{said}/sync/status"
struct SyncStatus {
  std::string provider;
  std::optional<std::string> last_sync;
  std::optional<std::string> last_error;
  bool sync_enabled = false;
  std::uint64_t sync_interval_secs = 0;

  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// One element of "/calendars/sync/providers".
struct SyncProviderInfo {
  std::string id;
  std::string name;
  std::string auth_type;

  friend bool operator==(const SyncProviderInfo&, const SyncProviderInfo&) = default;
};

// One element of "/calendars/{said}/free-busy".
struct FreeBusySlot {
  std::string start_utc;
  std::string end_utc;
  std::string status;

  friend bool operator==(const FreeBusySlot&, const FreeBusySlot&) = default;
};

// How long an issued credential is valid: {"kind":"none"},
// {"kind":"months","months":6} or {"kind":"until","at":"..."}. The service
// decides what the months and the time text mean.
struct ValiditySpec {
  struct Months {
    std::uint32_t months = 0;
    friend bool operator==(const Months&, const Months&) = default;
  };
  struct Until {
    std::string at;
    friend bool operator==(const Until&, const Until&) = default;
  };
  std::variant<std::monostate, Months, Until> value;

  friend bool operator==(const ValiditySpec&, const ValiditySpec&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ReminderConfig> =
    json::record("ReminderConfig", json::member("offset_minutes", &ReminderConfig::offset_minutes),
                 json::member("method", &ReminderConfig::method),
                 json::member("kind", &ReminderConfig::kind, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::Calendar> = json::record(
    "Calendar", json::member("said", &Calendar::said), json::member("name", &Calendar::name),
    json::member("owner_aid", &Calendar::owner_aid), json::member("color", &Calendar::color),
    json::member("is_default", &Calendar::is_default),
    json::member("timezone", &Calendar::timezone),
    json::member("created_at", &Calendar::created_at),
    json::member("modified_at", &Calendar::modified_at),
    json::member("affects_availability", &Calendar::affects_availability, json::defaulted),
    json::member("source", &Calendar::source, json::defaulted, json::omit_if_absent),
    json::member("archived_at", &Calendar::archived_at, json::defaulted, json::omit_if_absent),
    json::member("default_reminders", &Calendar::default_reminders, json::defaulted,
                 json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CalendarAttendee> =
    json::record("CalendarAttendee", json::member("aid", &CalendarAttendee::aid),
                 json::member("role", &CalendarAttendee::role),
                 json::member("rsvp_status", &CalendarAttendee::rsvp_status));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::EncryptedKey> =
    json::record("EncryptedKey", json::member("recipient_aid", &EncryptedKey::recipient_aid),
                 json::member("encrypted_dek", &EncryptedKey::encrypted_dek));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CalendarEvent> = json::record(
    "CalendarEvent", json::member("said", &CalendarEvent::said),
    json::member("calendar_said", &CalendarEvent::calendar_said),
    json::member("encrypted_payload", &CalendarEvent::encrypted_payload),
    json::member("start_utc", &CalendarEvent::start_utc),
    json::member("end_utc", &CalendarEvent::end_utc),
    json::member("is_all_day", &CalendarEvent::is_all_day),
    json::member("recurrence_rule", &CalendarEvent::recurrence_rule, json::omit_if_absent),
    json::member("attendees", &CalendarEvent::attendees, json::defaulted),
    json::member("reminders", &CalendarEvent::reminders, json::defaulted),
    json::member("custom_reminders", &CalendarEvent::custom_reminders, json::defaulted,
                 json::omit_if_false),
    json::member("visibility", &CalendarEvent::visibility),
    json::member("source", &CalendarEvent::source),
    json::member("external_id", &CalendarEvent::external_id, json::omit_if_absent),
    json::member("encrypted_keys", &CalendarEvent::encrypted_keys, json::defaulted),
    json::member("origin_id", &CalendarEvent::origin_id, json::omit_if_absent),
    json::member("created_at", &CalendarEvent::created_at),
    json::member("modified_at", &CalendarEvent::modified_at),
    json::member("deleted_at", &CalendarEvent::deleted_at, json::omit_if_absent),
    json::member("author_aid", &CalendarEvent::author_aid, json::omit_if_absent),
    json::member("tzid", &CalendarEvent::tzid, json::omit_if_absent),
    json::member("occurrence_start_utc", &CalendarEvent::occurrence_start_utc,
                 json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CalendarEventView> = json::record(
    json::object_only("CalendarEventView"), json::flattened(&CalendarEventView::event),
    json::member("title", &CalendarEventView::title, json::omit_if_absent),
    json::member("description", &CalendarEventView::description, json::omit_if_absent),
    json::member("location", &CalendarEventView::location, json::omit_if_absent),
    json::member("url", &CalendarEventView::url, json::omit_if_absent),
    json::member("meeting_mode", &CalendarEventView::meeting_mode, json::omit_if_absent),
    json::member("category", &CalendarEventView::category, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CalendarShareSubscriber> =
    json::record("CalendarShareSubscriber", json::member("aid", &CalendarShareSubscriber::aid),
                 json::member("applied_head", &CalendarShareSubscriber::applied_head,
                              json::defaulted, json::omit_if_absent),
                 json::member("last_synced_at", &CalendarShareSubscriber::last_synced_at,
                              json::defaulted, json::omit_if_absent),
                 json::member("last_in_sync_at", &CalendarShareSubscriber::last_in_sync_at,
                              json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CalendarShare> = json::record(
    "CalendarShare", json::member("said", &CalendarShare::said),
    json::member("calendar_said", &CalendarShare::calendar_said),
    json::member("target_aid", &CalendarShare::target_aid),
    json::member("target_kind", &CalendarShare::target_kind, json::defaulted),
    json::member("channel_said", &CalendarShare::channel_said, json::defaulted),
    json::member("detail", &CalendarShare::detail, json::defaulted),
    json::member("permission", &CalendarShare::permission, json::defaulted),
    json::member("editors", &CalendarShare::editors, json::defaulted, json::omit_if_empty),
    json::member("status", &CalendarShare::status, json::defaulted),
    json::member("last_pushed_at", &CalendarShare::last_pushed_at, json::defaulted,
                 json::omit_if_absent),
    json::member("offer_posted_at", &CalendarShare::offer_posted_at, json::defaulted,
                 json::omit_if_absent),
    json::member("granted_at", &CalendarShare::granted_at),
    json::member("modified_at", &CalendarShare::modified_at, json::defaulted),
    json::member("head_protocol", &CalendarShare::head_protocol, json::defaulted),
    json::member("last_head", &CalendarShare::last_head, json::defaulted, json::omit_if_absent),
    json::member("last_head_announced_at", &CalendarShare::last_head_announced_at, json::defaulted,
                 json::omit_if_absent),
    json::member("subscribers", &CalendarShare::subscribers, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CalendarSubscription> = json::record(
    "CalendarSubscription", json::member("share_id", &CalendarSubscription::share_id),
    json::member("calendar_said", &CalendarSubscription::calendar_said),
    json::member("owner_aid", &CalendarSubscription::owner_aid),
    json::member("channel_said", &CalendarSubscription::channel_said),
    json::member("name", &CalendarSubscription::name),
    json::member("color", &CalendarSubscription::color),
    json::member("timezone", &CalendarSubscription::timezone),
    json::member("detail", &CalendarSubscription::detail),
    json::member("status", &CalendarSubscription::status),
    json::member("received_at", &CalendarSubscription::received_at),
    json::member("responded_at", &CalendarSubscription::responded_at, json::defaulted,
                 json::omit_if_absent),
    json::member("applied_head", &CalendarSubscription::applied_head, json::defaulted,
                 json::omit_if_absent),
    json::member("permission", &CalendarSubscription::permission, json::defaulted),
    json::member("editors", &CalendarSubscription::editors, json::defaulted, json::omit_if_empty),
    json::member("owner_archived_at", &CalendarSubscription::owner_archived_at, json::defaulted,
                 json::omit_if_absent),
    json::member("archive_answer", &CalendarSubscription::archive_answer, json::defaulted,
                 json::omit_if_absent),
    json::member("archive_updated_at", &CalendarSubscription::archive_updated_at, json::defaulted,
                 json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CalendarChangeFields> = json::record(
    "CalendarChangeFields",
    json::member("encrypted_payload", &CalendarChangeFields::encrypted_payload, json::defaulted,
                 json::omit_if_absent),
    json::member("start_utc", &CalendarChangeFields::start_utc, json::defaulted,
                 json::omit_if_absent),
    json::member("end_utc", &CalendarChangeFields::end_utc, json::defaulted, json::omit_if_absent),
    json::member("is_all_day", &CalendarChangeFields::is_all_day, json::defaulted,
                 json::omit_if_absent),
    json::member("recurrence_rule", &CalendarChangeFields::recurrence_rule, json::defaulted,
                 json::omit_if_absent),
    json::member("visibility", &CalendarChangeFields::visibility, json::defaulted,
                 json::omit_if_absent),
    json::member("tzid", &CalendarChangeFields::tzid, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SharedCalendarEntry> = json::record(
    "SharedCalendarEntry", json::member("event_said", &SharedCalendarEntry::event_said),
    json::member("start_utc", &SharedCalendarEntry::start_utc),
    json::member("end_utc", &SharedCalendarEntry::end_utc),
    json::member("is_all_day", &SharedCalendarEntry::is_all_day),
    json::member("recurrence_rule", &SharedCalendarEntry::recurrence_rule, json::defaulted,
                 json::omit_if_absent),
    json::member("encrypted_payload", &SharedCalendarEntry::encrypted_payload, json::defaulted,
                 json::omit_if_absent),
    json::member("deleted", &SharedCalendarEntry::deleted, json::defaulted),
    json::member("origin_id", &SharedCalendarEntry::origin_id, json::defaulted,
                 json::omit_if_absent),
    json::member("modified_at", &SharedCalendarEntry::modified_at),
    json::member("author_aid", &SharedCalendarEntry::author_aid, json::defaulted,
                 json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CalendarChange> = json::record(
    "CalendarChange", json::member("change_id", &CalendarChange::change_id),
    json::member("share_id", &CalendarChange::share_id),
    json::member("calendar_said", &CalendarChange::calendar_said),
    json::member("op", &CalendarChange::op),
    json::member("event_said", &CalendarChange::event_said, json::defaulted, json::omit_if_absent),
    json::member("base_modified_at", &CalendarChange::base_modified_at, json::defaulted,
                 json::omit_if_absent),
    json::member("fields", &CalendarChange::fields, json::defaulted),
    json::member("proposer_aid", &CalendarChange::proposer_aid),
    json::member("approver_aid", &CalendarChange::approver_aid, json::defaulted,
                 json::omit_if_absent),
    json::member("status", &CalendarChange::status),
    json::member("reason", &CalendarChange::reason, json::defaulted, json::omit_if_absent),
    json::member("created_at", &CalendarChange::created_at),
    json::member("decided_at", &CalendarChange::decided_at, json::defaulted, json::omit_if_absent),
    json::member("current", &CalendarChange::current, json::defaulted, json::omit_if_absent),
    json::member("role", &CalendarChange::role, json::defaulted),
    json::member("undelivered", &CalendarChange::undelivered, json::defaulted,
                 json::omit_if_empty));

// Every position of the array form must be there, the optional ones too.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::CalendarSyncConfig> = json::record(
    "CalendarSyncConfig", json::member("said", &CalendarSyncConfig::said),
    json::member("calendar_said", &CalendarSyncConfig::calendar_said),
    json::member("provider", &CalendarSyncConfig::provider),
    json::member("sync_url", &CalendarSyncConfig::sync_url),
    json::member("credentials_encrypted", &CalendarSyncConfig::credentials_encrypted),
    json::member("last_sync", &CalendarSyncConfig::last_sync, json::omit_if_absent),
    json::member("sync_interval_secs", &CalendarSyncConfig::sync_interval_secs),
    json::member("sync_enabled", &CalendarSyncConfig::sync_enabled),
    json::member("import_direction", &CalendarSyncConfig::import_direction),
    json::member("last_error", &CalendarSyncConfig::last_error, json::omit_if_absent),
    json::member("display_name", &CalendarSyncConfig::display_name, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SyncStatus> =
    json::record("SyncStatus", json::member("provider", &SyncStatus::provider),
                 json::member("last_sync", &SyncStatus::last_sync, json::omit_if_absent),
                 json::member("last_error", &SyncStatus::last_error, json::omit_if_absent),
                 json::member("sync_enabled", &SyncStatus::sync_enabled),
                 json::member("sync_interval_secs", &SyncStatus::sync_interval_secs));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SyncProviderInfo> =
    json::record("SyncProviderInfo", json::member("id", &SyncProviderInfo::id),
                 json::member("name", &SyncProviderInfo::name),
                 json::member("auth_type", &SyncProviderInfo::auth_type));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::FreeBusySlot> = json::record(
    "FreeBusySlot", json::member("start_utc", &FreeBusySlot::start_utc),
    json::member("end_utc", &FreeBusySlot::end_utc), json::member("status", &FreeBusySlot::status));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ValiditySpec::Months> =
    json::record(json::struct_variant("ValiditySpec::Months"),
                 json::member("months", &ValiditySpec::Months::months));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ValiditySpec::Until> = json::record(
    json::struct_variant("ValiditySpec::Until"), json::member("at", &ValiditySpec::Until::at));

template <>
inline constexpr auto tavrin::json::tagged_of<tavrin::ValiditySpec> =
    json::tagged("ValiditySpec", "kind", &ValiditySpec::value, {"none", "months", "until"});
