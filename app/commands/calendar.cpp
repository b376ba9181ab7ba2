#include "app/commands/calendar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "base/error.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/calendar.hpp"
#include "daemon-client/service_path.hpp"

namespace tavrin::app {

namespace {

using daemon::NoContent;
using json::Value;
using Values = std::vector<json::Value>;

constexpr auto kCalendarRows = bridge_table(
    // Calendars.
    bridge<std::vector<Calendar>>("calendar_list", "GET", "/calendars",
                                  query("ownerAid", "owner_aid").optional()),
    bridge<Calendar>("calendar_create", "POST", "/calendars", body_arg("req")),
    bridge<Calendar>("calendar_get", "GET", "/calendars/{said}"),
    bridge<Calendar>("calendar_update", "PUT", "/calendars/{said}", body_arg("req")),
    bridge<NoContent>("calendar_delete_cmd", "DELETE", "/calendars/{said}"),
    bridge<Calendar>("calendar_set_archived", "POST", "/calendars/{said}",
                     choose("archived", "/archive", "/unarchive")),
    bridge<Value>("calendar_stats", "GET", "/calendars/{said}/stats"),
    bridge<Calendar>("calendar_default_reminders_set", "PUT", "/calendars/{said}/default-reminders",
                     member<Value>("reminders")),

    // Events.
    bridge<std::vector<CalendarEventView>>(
        "calendar_event_list", "GET", "/calendars/{calendarSaid}/events",
        query("startUtc", "start_utc"), query("endUtc", "end_utc")),
    bridge<CalendarEventView>("calendar_event_get", "GET",
                              "/calendars/{calendarSaid}/events/{eventSaid}"),
    bridge<CalendarEventView>("calendar_event_update", "PUT",
                              "/calendars/{calendarSaid}/events/{eventSaid}", body_arg("req")),
    bridge<CalendarEventView>("calendar_event_delete", "DELETE",
                              "/calendars/{calendarSaid}/events/{eventSaid}"),
    bridge<CalendarEventView>("calendar_rsvp", "POST",
                              "/calendars/{calendarSaid}/events/{eventSaid}/rsvp",
                              member("status")),

    // ICS import and invitations.
    bridge<Value>("calendar_import_ics", "POST", "/calendars/{calendarSaid}/import-ics",
                  member("icsText", "ics_text")),
    bridge<Value>("calendar_preview_ics", "POST", "/calendars/{calendarSaid}/import-ics/preview",
                  member("icsText", "ics_text")),
    bridge<Value>("calendar_notify_update", "POST",
                  "/calendars/{calendarSaid}/events/{eventSaid}/notify-update",
                  member("previousStartUtc", "previous_start_utc"),
                  member("previousEndUtc", "previous_end_utc"),
                  member("previousEncryptedPayload", "previous_encrypted_payload").or_null(),
                  member<std::vector<std::string>>("attendeeAids", "attendee_aids")),
    bridge<Value>("calendar_decode_payloads", "POST", "/calendars/payloads/decode",
                  member<Value>("items")),

    // Shares.
    bridge<std::vector<CalendarShare>>("calendar_share_list", "GET",
                                       "/calendars/{calendarSaid}/shares"),
    bridge<CalendarShare>("calendar_share_update", "PUT",
                          "/calendars/{calendarSaid}/shares/{targetAid}", body_arg("req")),
    bridge<NoContent>("calendar_share_revoke", "DELETE",
                      "/calendars/{calendarSaid}/shares/{targetAid}"),

    // Subscriptions.
    bridge<std::vector<CalendarSubscription>>("calendar_subscriptions", "GET",
                                              "/calendars/subscriptions"),
    bridge<CalendarSubscription>("calendar_subscription_keep", "POST",
                                 "/calendars/subscriptions/{shareId}/keep"),
    bridge<CalendarSubscription>("calendar_subscription_respond", "POST",
                                 "/calendars/subscriptions/{shareId}",
                                 choose("accept", "/accept", "/decline"), member("color").or_null(),
                                 member("name").or_null()),
    bridge<NoContent>("calendar_subscription_settle", "POST",
                      "/calendars/subscriptions/{shareId}/settle", member<bool>("keep")),
    bridge<NoContent>("calendar_subscription_stop", "POST",
                      "/calendars/subscriptions/{shareId}/stop"),

    // Change proposals.
    bridge<CalendarChange>("calendar_change_propose", "POST", "/calendars/{calendarSaid}/changes",
                           body_arg("req")),
    bridge<std::vector<CalendarChange>>("calendar_change_list", "GET", "/calendars/changes"),
    bridge<CalendarChange>("calendar_change_approve", "POST",
                           "/calendars/changes/{changeId}/approve"),
    bridge<CalendarChange>("calendar_change_reject", "POST", "/calendars/changes/{changeId}/reject",
                           member("reason").or_null()),
    bridge<CalendarChange>("calendar_change_withdraw", "DELETE", "/calendars/changes/{changeId}"),

    // Reminders.
    bridge<Values>("calendar_reminders_active", "GET", "/calendars/reminders/active"),
    bridge<Value>("calendar_reminder_settings", "GET", "/calendars/reminders/settings"),
    bridge<Value>("calendar_reminder_settings_set", "PUT", "/calendars/reminders/settings",
                  body_arg("view")),
    bridge<Values>("calendar_reminders", "GET", "/calendars/reminders", query("from").nonempty(),
                   query("to").nonempty()),

    // Holidays.
    bridge<Value>("calendar_holidays_countries", "GET", "/calendars/holidays/countries",
                  query("lang")),
    bridge<Value>("calendar_holidays_languages", "GET", "/calendars/holidays/languages"),
    bridge<Value>("calendar_holidays_subdivisions", "GET", "/calendars/holidays/subdivisions",
                  query("country"), query("lang")),
    bridge<Value>("calendar_holidays_coverage", "GET", "/calendars/holidays/coverage",
                  query("country")),
    bridge<Value>("calendar_holidays_preview", "POST", "/calendars/holidays/preview",
                  body_arg("selection")),
    bridge<Value>("calendar_holidays_import", "POST", "/calendars/holidays/import",
                  body_arg("req")),
    bridge<Value>("calendar_holidays_refresh", "POST",
                  "/calendars/{calendarSaid}/holidays/refresh"),

    // External sync. A configuration the service does not have is null.
    bridge<std::optional<CalendarSyncConfig>>("calendar_sync_config_get", "GET",
                                              "/calendars/{calendarSaid}/sync/config"),
    bridge<CalendarSyncConfig>("calendar_sync_config_set", "PUT",
                               "/calendars/{calendarSaid}/sync/config", body_arg("req")),
    bridge<Value>("calendar_sync_trigger", "POST", "/calendars/{calendarSaid}/sync/trigger"),
    bridge<SyncStatus>("calendar_sync_status", "GET", "/calendars/{calendarSaid}/sync/status"),
    bridge<std::vector<SyncProviderInfo>>("calendar_sync_providers", "GET",
                                          "/calendars/sync/providers"),

    // Received and mail invitations.
    bridge<Value>("calendar_mail_invite_preview", "POST", "/calendars/mail-invites/{id}/preview",
                  member("targetCalendarSaid", "target_calendar_said").or_null()),
    bridge<Value>("calendar_mail_invite_import", "POST", "/calendars/mail-invites/{id}/import",
                  member("targetCalendarSaid", "target_calendar_said").or_null()),
    bridge<Value>("calendar_mail_invite_dismiss", "POST", "/calendars/mail-invites/{id}/dismiss"),
    bridge<Value>("calendar_list_incoming_invites", "GET", "/calendars/invites/incoming"),
    bridge<Value>("calendar_list_outgoing_invites", "GET", "/calendars/invites/outgoing"),
    bridge<Value>("calendar_list_archived_invites", "GET", "/calendars/invites/archived"),
    bridge<Value>("calendar_accept_invite", "POST", "/calendars/invites/{inviteId}/accept",
                  member<Value>("inviteData", "invite_data").or_null(),
                  member("targetCalendarSaid", "target_calendar_said").or_null()),
    bridge<Value>("calendar_decline_invite", "POST", "/calendars/invites/{inviteId}/decline",
                  member<Value>("inviteData", "invite_data").or_null()),
    bridge<Value>("calendar_propose_new_time", "POST", "/calendars/invites/{inviteId}/propose",
                  body_arg("req")),

    // Free/busy, health and booking.
    bridge<std::vector<FreeBusySlot>>("calendar_free_busy", "POST",
                                      "/calendars/{calendarSaid}/free-busy", body_arg("req")),
    bridge<Value>("calendar_health", "GET", "/calendars/health",
                  query("weekStart", "week_start").nonempty(),
                  query("ownerAid", "owner_aid").nonempty(), query("timezone").nonempty()),
    bridge<Values>("calendar_health_slots", "POST", "/calendars/health/slots", body_arg("req")),
    bridge<CalendarEventView>("calendar_book_slot", "POST", "/calendars/{calendarSaid}/book",
                              body_arg("req")),

    // Planner and scheduling. A failed availability read is reported like
    // any other failure: a null would read as "nobody is available".
    bridge<Value>("planner_create", "POST", "/planner/create", body_arg("req")),
    bridge<Value>("planner_rsvp", "POST", "/planner/rsvp", body_arg("req")),
    bridge<Value>("planner_availability", "GET", "/planner/{widgetId}/availability"),
    bridge<Value>("planner_propose", "POST", "/planner/propose", body_arg("req")),
    bridge<Value>("scheduling_free_slots", "POST", "/scheduling/free-slots", body_arg("req")),
    bridge<Value>("planner_vote", "POST", "/planner/vote", body_arg("req")),
    bridge<Value>("planner_finalize", "POST", "/planner/finalize", body_arg("req")),

    // Polls and the service command.
    bridge<Value>("poll_create", "POST", "/polls/create", body_arg("req")),
    bridge<Value>("poll_vote", "POST", "/polls/vote", body_arg("req")),
    bridge<Value>("poll_close", "POST", "/polls/close", body_arg("req")),
    bridge<Value>("tavrin_command", "POST", "/tavrin/command", body_arg("req")));

TavrinError refusal(std::string text) {
  return make_tavrin_error(ErrorCode::ValidationFailed, std::move(text));
}

// The SAID a request object names under `key`; none when `req` is no object
// or the member is no string.
std::optional<std::string> said_in(const Value& req, std::string_view key) {
  const Value* member = req.find(key);
  const std::string* said = member ? member->if_string() : nullptr;
  if (!said) return std::nullopt;
  return *said;
}

Task<void> calendar_event_upcoming(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto calendar = cmd.arg<std::string>("calendarSaid");
  if (!calendar) co_return;
  auto from = cmd.arg<std::string>("fromUtc");
  if (!from) co_return;
  auto after_start = cmd.optional_arg<std::string>("afterStart");
  if (!after_start) co_return;
  auto after_said = cmd.optional_arg<std::string>("afterSaid");
  if (!after_said) co_return;
  auto limit = cmd.arg<json::Usize>("limit");
  if (!limit) co_return;
  // The page continues from an event only when it names both its start and
  // its SAID; half a pair is no position.
  const bool paged = after_start->has_value() && after_said->has_value();
  auto after = [paged](const std::optional<std::string>& v) {
    return paged ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  const std::string count = std::to_string(limit->value);
  Result<std::string> path = daemon::service_path("/calendars", *calendar, "/upcoming");
  if (path) {
    *path += daemon::query_suffix({{"from_utc", *from},
                                   {"limit", count},
                                   {"after_start", after(*after_start)},
                                   {"after_said", after(*after_said)}});
  }
  cmd.answer(co_await client->get<std::vector<CalendarEventView>>(std::move(path)));
}

// Creating an event or a share names its calendar inside the page's request.
template <class T>
Task<void> post_to_named_calendar(Command cmd, std::string_view tail) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto req = cmd.arg<Value>("req");
  if (!req) co_return;
  std::optional<std::string> calendar = said_in(*req, "calendar_said");
  if (!calendar) co_return cmd.fail(refusal("calendar_said required"));
  Result<std::string> path = daemon::service_path("/calendars", *calendar, tail);
  cmd.answer(co_await client->post<T>(std::move(path), std::move(*req)));
}

Task<void> calendar_event_create(Command cmd) {
  return post_to_named_calendar<CalendarEventView>(std::move(cmd), "/events");
}

Task<void> calendar_share_create(Command cmd) {
  return post_to_named_calendar<CalendarShare>(std::move(cmd), "/shares");
}

Task<void> calendar_send_invite(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto req = cmd.arg<Value>("req");
  if (!req) co_return;
  // Without both SAIDs the invitation would go to another resource than
  // the page meant, so it is refused as event creation is.
  std::optional<std::string> calendar = said_in(*req, "calendar_said");
  if (!calendar) co_return cmd.fail(refusal("calendar_said required"));
  std::optional<std::string> event = said_in(*req, "event_said");
  if (!event) co_return cmd.fail(refusal("event_said required"));
  Result<std::string> path =
      daemon::service_path("/calendars", *calendar, "/events", *event, "/invite");
  cmd.answer(co_await client->post<Value>(std::move(path), std::move(*req)));
}

Task<void> calendar_reminder_action(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto id = cmd.arg<std::string>("id");
  if (!id) co_return;
  auto action = cmd.arg<std::string>("action");
  if (!action) co_return;
  auto body = cmd.optional_arg<Value>("body");
  if (!body) co_return;
  Result<std::string> path = parse_reminder_id(*id, *action);
  if (!path) co_return cmd.fail(path.error());
  Value sent = body->has_value() ? std::move(**body) : Value(json::Object{});
  cmd.answer(co_await client->post<Value>(std::move(*path), std::move(sent)));
}

Task<void> calendar_mail_invites_list(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto all = cmd.optional_arg<bool>("all");
  if (!all) co_return;
  const std::string_view state = all->value_or(false) ? "all" : "pending";
  std::string path = "/calendars/mail-invites" + daemon::query_suffix({{"state", state}});
  cmd.answer(co_await client->get<Value>(std::move(path)));
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

Result<std::string> parse_reminder_id(std::string_view id, std::string_view action) {
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), is_lower_hex))
    return std::unexpected(Error(refusal("not a reminder id")));
  if (action != "snooze" && action != "presented" && action != "dismiss")
    return std::unexpected(Error(refusal(fmt::format("unknown reminder action {}", action))));
  return fmt::format("/calendars/reminders/{}/{}", id, action);
}

void register_calendar_commands(CommandRegistry& registry) {
  add_bridges(registry, kCalendarRows);
  registry.add_task("calendar_event_upcoming", calendar_event_upcoming);
  registry.add_task("calendar_event_create", calendar_event_create);
  registry.add_task("calendar_share_create", calendar_share_create);
  registry.add_task("calendar_send_invite", calendar_send_invite);
  registry.add_task("calendar_reminder_action", calendar_reminder_action);
  registry.add_task("calendar_mail_invites_list", calendar_mail_invites_list);
}

}  // namespace tavrin::app
