// The calendar, planner and poll rows through the real dispatcher against
// the fake service, over the WebSocket and over HTTP: each command once,
// encoded path and query values, bodies built from page keys, records
// written back with their defaults, and the answers that must carry nothing.
#include <string>
#include <vector>

#include "app/commands/calendar.hpp"
#include "bridge_fixture.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using tavrin::app::register_calendar_commands;
using tavrin::app::test::BridgeCase;
using tavrin::app::test::failed;
using tavrin::app::test::nothing_sent;
using tavrin::app::test::page;
using tavrin::app::test::rejected;
using tavrin::app::test::sent;

const std::string kCalendar =
    R"({"said":"c1","name":"Work","owner_aid":"A","color":"#fff","is_default":false,)"
    R"("timezone":"Europe/Berlin","created_at":"t0","modified_at":"t1"})";
const std::string kCalendarPage =
    R"({"said":"c1","name":"Work","owner_aid":"A","color":"#fff","is_default":false,)"
    R"("timezone":"Europe/Berlin","created_at":"t0","modified_at":"t1",)"
    R"("affects_availability":true})";

const std::string kEvent =
    R"({"title":"Standup","x":{"y":1},"said":"e1","calendar_said":"c1","encrypted_payload":"p",)"
    R"("start_utc":"s","end_utc":"e","is_all_day":false,"visibility":"private",)"
    R"("source":"local","created_at":"t0","modified_at":"t1"})";
const std::string kEventPage =
    R"({"said":"e1","calendar_said":"c1","encrypted_payload":"p","start_utc":"s","end_utc":"e",)"
    R"("is_all_day":false,"attendees":[],"reminders":[],"visibility":"private",)"
    R"("source":"local","encrypted_keys":[],"created_at":"t0","modified_at":"t1",)"
    R"("title":"Standup"})";

const std::string kShare =
    R"({"granted_at":"g","said":"s1","calendar_said":"c1","target_aid":"T"})";
const std::string kSharePage =
    R"({"said":"s1","calendar_said":"c1","target_aid":"T","target_kind":"contact",)"
    R"("channel_said":"","detail":"details","permission":"viewer","status":"pending",)"
    R"("granted_at":"g","modified_at":"","head_protocol":false,"subscribers":[]})";

const std::string kSubscription =
    R"({"share_id":"sh","calendar_said":"c1","owner_aid":"O","channel_said":"ch","name":"n",)"
    R"("color":"c","timezone":"z","detail":"d","status":"pending","received_at":"r",)"
    R"("responded_at":null,"editors":[]})";
const std::string kSubscriptionPage =
    R"({"share_id":"sh","calendar_said":"c1","owner_aid":"O","channel_said":"ch","name":"n",)"
    R"("color":"c","timezone":"z","detail":"d","status":"pending","received_at":"r",)"
    R"("permission":"viewer"})";

const std::string kChange =
    R"({"change_id":"k1","share_id":"sh","calendar_said":"c1","op":"update",)"
    R"("proposer_aid":"P","status":"open","created_at":"t","current":null,"x":1})";
const std::string kChangePage =
    R"({"change_id":"k1","share_id":"sh","calendar_said":"c1","op":"update","fields":{},)"
    R"("proposer_aid":"P","status":"open","created_at":"t","role":""})";

const std::string kSyncConfig =
    R"({"said":"y1","calendar_said":"c1","provider":"caldav","sync_url":"https://x",)"
    R"("credentials_encrypted":"ENC","sync_interval_secs":900,"sync_enabled":true,)"
    R"("import_direction":"both","last_error":null,"extra":[]})";
const std::string kSyncConfigPage =
    R"({"said":"y1","calendar_said":"c1","provider":"caldav","sync_url":"https://x",)"
    R"("credentials_encrypted":"ENC","sync_interval_secs":900,"sync_enabled":true,)"
    R"("import_direction":"both"})";

// An archived calendar, and a subscription in the array form.
const std::string kArchivedCalendar =
    R"({"said":"c1","name":"n","owner_aid":"A","color":"c","is_default":true,"timezone":"z",)"
    R"("created_at":"t0","modified_at":"t1","archived_at":"t2"})";
const std::string kArchivedCalendarPage =
    R"({"said":"c1","name":"n","owner_aid":"A","color":"c","is_default":true,"timezone":"z",)"
    R"("created_at":"t0","modified_at":"t1","affects_availability":true,"archived_at":"t2"})";
const std::string kSubscriptionArray = R"(["sh","c1","O","ch","n","c","z","d","accepted","r"])";
const std::string kAcceptedSubscriptionPage =
    R"({"share_id":"sh","calendar_said":"c1","owner_aid":"O","channel_said":"ch","name":"n",)"
    R"("color":"c","timezone":"z","detail":"d","status":"accepted","received_at":"r",)"
    R"("permission":"viewer"})";

const std::vector<BridgeCase> kCalendarCases = {
    // Calendars.
    {"calendar_list",
     "{}",
     sent("GET", "/calendars"),
     {200, "[" + kCalendar + "]"},
     page("[" + kCalendarPage + "]")},
    {"calendar_list",
     R"({"ownerAid":"a&b"})",
     sent("GET", "/calendars?owner_aid=a%26b"),
     {200, "[]"},
     page("[]")},
    {"calendar_list",
     R"({"ownerAid":""})",
     sent("GET", "/calendars?owner_aid="),
     {200, "[]"},
     page("[]")},
    {"calendar_list",
     R"({"ownerAid":null})",
     sent("GET", "/calendars"),
     {200, "{}"},
     failed("incompatible_response",
            "decode WS response payload: invalid type: map, expected a sequence",
            "decode daemon payload: invalid type: map, expected a sequence at line 1 column 1")},
    {"calendar_create",
     R"({"req":{"name":"Work","color":"#fff"}})",
     sent("POST", "/calendars", R"({"color":"#fff","name":"Work"})"),
     {201, kCalendar},
     page(kCalendarPage)},
    {"calendar_get",
     R"({"said":"a/b"})",
     sent("GET", "/calendars/a%2Fb"),
     {200, kCalendar},
     page(kCalendarPage)},
    {"calendar_get",
     R"({"said":"c1"})",
     sent("GET", "/calendars/c1"),
     {200, R"({"said":"c1","name":"n","owner_aid":"A","color":"c","is_default":true})"},
     failed("incompatible_response", "decode WS response payload: missing field `timezone`",
            "decode daemon payload: missing field `timezone` at line 1 column 70")},
    {"calendar_get",
     R"({"said":5})",
     nothing_sent(),
     {},
     rejected("invalid args `said` for command `calendar_get`: invalid type: integer `5`, "
              "expected a string")},
    {"calendar_update",
     R"({"said":"c1","req":null})",
     sent("PUT", "/calendars/c1", "null"),
     {200, kCalendar},
     page(kCalendarPage)},
    {"calendar_update",
     R"({"said":"c1"})",
     nothing_sent(),
     {},
     rejected("invalid args `req` for command `calendar_update`: command calendar_update missing "
              "required key req")},
    {"calendar_delete_cmd",
     R"({"said":"c1"})",
     sent("DELETE", "/calendars/c1"),
     {204, ""},
     page("null")},
    {"calendar_delete_cmd",
     R"({"said":"c1"})",
     sent("DELETE", "/calendars/c1"),
     {200, "{}"},
     failed("incompatible_response", "decode WS response payload: invalid type: map, expected unit",
            "decode daemon payload: invalid type: map, expected unit")},
    // A boolean picks the path's last word.
    {"calendar_set_archived",
     R"({"said":"c1","archived":true})",
     sent("POST", "/calendars/c1/archive"),
     {200, kArchivedCalendar},
     page(kArchivedCalendarPage)},
    {"calendar_set_archived",
     R"({"said":"c/1","archived":false})",
     sent("POST", "/calendars/c%2F1/unarchive"),
     {200, kArchivedCalendar},
     page(kArchivedCalendarPage)},
    {"calendar_set_archived",
     R"({"said":"c1","archived":"true"})",
     nothing_sent(),
     {},
     rejected("invalid args `archived` for command `calendar_set_archived`: invalid type: string "
              "\"true\", expected a boolean")},
    {"calendar_set_archived",
     R"({"archived":true})",
     nothing_sent(),
     {},
     rejected("invalid args `said` for command `calendar_set_archived`: command "
              "calendar_set_archived missing required key said")},
    {"calendar_stats",
     R"({"said":"c1"})",
     sent("GET", "/calendars/c1/stats"),
     {200, R"({"b":{"d":1,"c":2},"a":0})"},
     page(R"({"a":0,"b":{"c":2,"d":1}})")},
    {"calendar_default_reminders_set",
     R"({"said":"a/b c","reminders":[]})",
     sent("PUT", "/calendars/a%2Fb%20c/default-reminders", R"({"reminders":[]})"),
     {200, kCalendar},
     page(kCalendarPage)},
    {"calendar_default_reminders_set",
     R"({"said":"c1","reminders":null})",
     sent("PUT", "/calendars/c1/default-reminders", R"({"reminders":null})"),
     {200, kCalendar},
     page(kCalendarPage)},

    // Events.
    {"calendar_event_list",
     R"({"calendarSaid":"c1","startUtc":"2026-03-01T00:00:00Z","endUtc":"2026-03-01T09:30:00+01:00"})",
     sent("GET",
          "/calendars/c1/events?start_utc=2026-03-01T00%3A00%3A00Z&end_utc=2026-03-01T09%3A30%"
          "3A00%2B01%3A00"),
     {200, "[" + kEvent + "]"},
     page("[" + kEventPage + "]")},
    {"calendar_event_list",
     R"({"calendarSaid":"c1","startUtc":"","endUtc":"e"})",
     sent("GET", "/calendars/c1/events?start_utc=&end_utc=e"),
     {200, R"([{"said":"e1"}])"},
     failed("incompatible_response", "decode WS response payload: missing field `calendar_said`",
            "decode daemon payload: missing field `calendar_said` at line 1 column 14")},
    {"calendar_event_get",
     R"({"calendarSaid":"c1","eventSaid":"e/1"})",
     sent("GET", "/calendars/c1/events/e%2F1"),
     {200, kEvent},
     page(kEventPage)},
    {"calendar_event_get",
     R"({"calendarSaid":"c1","eventSaid":"e1"})",
     sent("GET", "/calendars/c1/events/e1"),
     {200, "[]"},
     failed("incompatible_response",
            "decode WS response payload: invalid type: sequence, expected struct CalendarEventView",
            "decode daemon payload: invalid type: sequence, expected struct CalendarEventView at "
            "line 1 column 1")},
    {"calendar_event_update",
     R"({"calendarSaid":"c1","eventSaid":"e1","req":{"b":1,"a":2}})",
     sent("PUT", "/calendars/c1/events/e1", R"({"a":2,"b":1})"),
     {200, kEvent},
     page(kEventPage)},
    {"calendar_event_delete",
     R"({"calendarSaid":"c1","eventSaid":"e1"})",
     sent("DELETE", "/calendars/c1/events/e1"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected struct CalendarEventView",
            "decode empty daemon payload: invalid type: null, expected struct CalendarEventView")},
    {"calendar_rsvp",
     R"({"calendarSaid":"c1","eventSaid":"e1","status":""})",
     sent("POST", "/calendars/c1/events/e1/rsvp", R"({"status":""})"),
     {200, kEvent},
     page(kEventPage)},

    // ICS import and invitations.
    {"calendar_import_ics",
     R"({"calendarSaid":"c1","icsText":""})",
     sent("POST", "/calendars/c1/import-ics", R"({"ics_text":""})"),
     {200, R"({"imported":0})"},
     page(R"({"imported":0})")},
    {"calendar_preview_ics",
     R"({"calendarSaid":"c1","icsText":"BEGIN"})",
     sent("POST", "/calendars/c1/import-ics/preview", R"({"ics_text":"BEGIN"})"),
     {200, ""},
     page("null")},
    {"calendar_notify_update",
     R"({"calendarSaid":"c1","eventSaid":"e1","previousStartUtc":"s","previousEndUtc":"e","attendeeAids":[]})",
     sent("POST", "/calendars/c1/events/e1/notify-update",
          R"({"attendee_aids":[],"previous_encrypted_payload":null,"previous_end_utc":"e",)"
          R"("previous_start_utc":"s"})"),
     {200, "true"},
     page("true")},
    {"calendar_notify_update",
     R"({"calendarSaid":"c1","eventSaid":"e1","previousStartUtc":"s","attendeeAids":[]})",
     nothing_sent(),
     {},
     rejected("invalid args `previousEndUtc` for command `calendar_notify_update`: command "
              "calendar_notify_update missing required key previousEndUtc")},
    {"calendar_decode_payloads",
     R"({"items":null})",
     sent("POST", "/calendars/payloads/decode", R"({"items":null})"),
     {200, "[]"},
     page("[]")},

    // Shares.
    {"calendar_share_list",
     R"({"calendarSaid":"c1"})",
     sent("GET", "/calendars/c1/shares"),
     {200, "[" + kShare + "]"},
     page("[" + kSharePage + "]")},
    {"calendar_share_list",
     R"({"calendarSaid":"c1"})",
     sent("GET", "/calendars/c1/shares"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected a sequence",
            "decode empty daemon payload: invalid type: null, expected a sequence")},
    {"calendar_share_update",
     R"({"calendarSaid":"c1","targetAid":"a1","req":null})",
     sent("PUT", "/calendars/c1/shares/a1", "null"),
     {200, kShare},
     page(kSharePage)},
    {"calendar_share_revoke",
     R"({"calendarSaid":"c1","targetAid":"a 1"})",
     sent("DELETE", "/calendars/c1/shares/a%201"),
     {200, "null"},
     page("null")},

    // Subscriptions.
    {"calendar_subscriptions",
     "{}",
     sent("GET", "/calendars/subscriptions"),
     {200, "[" + kSubscription + "]"},
     page("[" + kSubscriptionPage + "]")},
    {"calendar_subscription_keep",
     R"({"shareId":"sh"})",
     sent("POST", "/calendars/subscriptions/sh/keep"),
     {200, kSubscription},
     page(kSubscriptionPage)},
    // Both fields are sent, null when absent.
    {"calendar_subscription_respond",
     R"({"shareId":"sh","accept":false})",
     sent("POST", "/calendars/subscriptions/sh/decline", R"({"color":null,"name":null})"),
     {200, kSubscriptionArray},
     page(kAcceptedSubscriptionPage)},
    {"calendar_subscription_respond",
     R"({"shareId":"s h","accept":true,"color":"red","name":null})",
     sent("POST", "/calendars/subscriptions/s%20h/accept", R"({"color":"red","name":null})"),
     {200, kSubscriptionArray},
     page(kAcceptedSubscriptionPage)},
    {"calendar_subscription_respond",
     R"({"shareId":"sh","accept":true,"name":7})",
     nothing_sent(),
     {},
     rejected("invalid args `name` for command `calendar_subscription_respond`: invalid type: "
              "integer `7`, expected a string")},
    {"calendar_subscription_settle",
     R"({"shareId":"sh","keep":false})",
     sent("POST", "/calendars/subscriptions/sh/settle", R"({"keep":false})"),
     {200, ""},
     page("null")},
    {"calendar_subscription_stop",
     R"({"shareId":"sh"})",
     sent("POST", "/calendars/subscriptions/sh/stop"),
     {200, R"({"stopped":true})"},
     failed("incompatible_response", "decode WS response payload: invalid type: map, expected unit",
            "decode daemon payload: invalid type: map, expected unit")},

    // Change proposals.
    {"calendar_change_propose",
     R"({"calendarSaid":"c1","req":{"op":"update"}})",
     sent("POST", "/calendars/c1/changes", R"({"op":"update"})"),
     {200, kChange},
     page(kChangePage)},
    {"calendar_change_list", "{}", sent("GET", "/calendars/changes"), {200, "[]"}, page("[]")},
    {"calendar_change_approve",
     R"({"changeId":"k1"})",
     sent("POST", "/calendars/changes/k1/approve"),
     {200, kChange},
     page(kChangePage)},
    {"calendar_change_reject",
     R"({"changeId":"k1"})",
     sent("POST", "/calendars/changes/k1/reject", R"({"reason":null})"),
     {200, kChange},
     page(kChangePage)},
    {"calendar_change_reject",
     R"({"changeId":"k1","reason":""})",
     sent("POST", "/calendars/changes/k1/reject", R"({"reason":""})"),
     {200, kChange},
     page(kChangePage)},
    {"calendar_change_withdraw",
     R"({"changeId":"k1"})",
     sent("DELETE", "/calendars/changes/k1"),
     {200, kChange},
     page(kChangePage)},

    // Reminders.
    {"calendar_reminders_active",
     "{}",
     sent("GET", "/calendars/reminders/active"),
     {200, R"([{"b":1,"a":2},3])"},
     page(R"([{"a":2,"b":1},3])")},
    {"calendar_reminder_settings",
     "{}",
     sent("GET", "/calendars/reminders/settings"),
     {200, R"({"on":true})"},
     page(R"({"on":true})")},
    {"calendar_reminder_settings_set",
     R"({"view":{"on":false}})",
     sent("PUT", "/calendars/reminders/settings", R"({"on":false})"),
     {200, R"({"on":false})"},
     page(R"({"on":false})")},
    {"calendar_reminders",
     R"({"from":"","to":null})",
     sent("GET", "/calendars/reminders"),
     {200, "[]"},
     page("[]")},
    {"calendar_reminders",
     R"({"from":"","to":""})",
     sent("GET", "/calendars/reminders"),
     {200, "[]"},
     page("[]")},
    {"calendar_reminders",
     R"({"to":"a b&c"})",
     sent("GET", "/calendars/reminders?to=a%20b%26c"),
     {200, "[]"},
     page("[]")},
    {"calendar_reminders",
     R"({"from":"x","to":""})",
     sent("GET", "/calendars/reminders?from=x"),
     {200, "[]"},
     page("[]")},
    {"calendar_reminders",
     R"({"from":"2026-03-01T10:00+01:00","to":"\u00fc"})",
     sent("GET", "/calendars/reminders?from=2026-03-01T10%3A00%2B01%3A00&to=%C3%BC"),
     {200, "{}"},
     failed("incompatible_response",
            "decode WS response payload: invalid type: map, expected a sequence",
            "decode daemon payload: invalid type: map, expected a sequence at line 1 column 1")},

    // Holidays.
    {"calendar_holidays_countries",
     R"({"lang":"a&b=c"})",
     sent("GET", "/calendars/holidays/countries?lang=a%26b%3Dc"),
     {200, "[]"},
     page("[]")},
    {"calendar_holidays_languages",
     "{}",
     sent("GET", "/calendars/holidays/languages"),
     {200, R"(["de"])"},
     page(R"(["de"])")},
    {"calendar_holidays_subdivisions",
     R"({"country":"US","lang":"en"})",
     sent("GET", "/calendars/holidays/subdivisions?country=US&lang=en"),
     {200, "[]"},
     page("[]")},
    {"calendar_holidays_coverage",
     R"({"country":""})",
     sent("GET", "/calendars/holidays/coverage?country="),
     {200, "{}"},
     page("{}")},
    {"calendar_holidays_coverage",
     R"({"country":1})",
     nothing_sent(),
     {},
     rejected("invalid args `country` for command `calendar_holidays_coverage`: invalid type: "
              "integer `1`, expected a string")},
    {"calendar_holidays_preview",
     R"({"selection":{"z":[1],"a":null}})",
     sent("POST", "/calendars/holidays/preview", R"({"a":null,"z":[1]})"),
     {200, "[]"},
     page("[]")},
    {"calendar_holidays_import",
     R"({"req":null})",
     sent("POST", "/calendars/holidays/import", "null"),
     {200, "{}"},
     page("{}")},
    {"calendar_holidays_refresh",
     R"({"calendarSaid":"c 1"})",
     sent("POST", "/calendars/c%201/holidays/refresh"),
     {200, ""},
     page("null")},

    // External sync.
    {"calendar_sync_config_get",
     R"({"calendarSaid":"c1"})",
     sent("GET", "/calendars/c1/sync/config"),
     {200, kSyncConfig},
     page(kSyncConfigPage)},
    {"calendar_sync_config_get",
     R"({"calendarSaid":"c1"})",
     sent("GET", "/calendars/c1/sync/config"),
     {200, ""},
     page("null")},
    {"calendar_sync_config_get",
     R"({"calendarSaid":"c1"})",
     sent("GET", "/calendars/c1/sync/config"),
     {200, " null\n"},
     page("null")},
    // Blanks are no answer; the fake service carries them as {"raw": ...} on
    // the WebSocket.
    {"calendar_sync_config_get",
     R"({"calendarSaid":"c1"})",
     sent("GET", "/calendars/c1/sync/config"),
     {200, " \n"},
     failed("incompatible_response", "decode WS response payload: missing field `said`",
            "decode daemon payload: EOF while parsing a value at line 2 column 0")},
    {"calendar_sync_config_set",
     R"({"calendarSaid":"c1","req":{"sync_enabled":true,"x":1}})",
     sent("PUT", "/calendars/c1/sync/config", R"({"sync_enabled":true,"x":1})"),
     {200, kSyncConfig},
     page(kSyncConfigPage)},
    {"calendar_sync_config_set",
     R"({"calendarSaid":"c1","req":{}})",
     sent("PUT", "/calendars/c1/sync/config", "{}"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected struct CalendarSyncConfig",
            "decode empty daemon payload: invalid type: null, expected struct CalendarSyncConfig")},
    {"calendar_sync_trigger",
     R"({"calendarSaid":"c1"})",
     sent("POST", "/calendars/c1/sync/trigger"),
     {200, R"({"queued":true})"},
     page(R"({"queued":true})")},
    {"calendar_sync_status",
     R"({"calendarSaid":"c1"})",
     sent("GET", "/calendars/c1/sync/status"),
     {200, R"({"sync_interval_secs":60,"sync_enabled":false,"last_sync":"t","provider":"p"})"},
     page(R"({"provider":"p","last_sync":"t","sync_enabled":false,"sync_interval_secs":60})")},
    {"calendar_sync_providers",
     "{}",
     sent("GET", "/calendars/sync/providers"),
     {200, R"([{"auth_type":"basic","name":"CalDAV","id":"caldav","logo":"x"},["g","G","oauth"]])"},
     page(R"([{"id":"caldav","name":"CalDAV","auth_type":"basic"},)"
          R"({"id":"g","name":"G","auth_type":"oauth"}])")},

    // Received and mail invitations.
    {"calendar_mail_invite_preview",
     R"({"id":"x/y "})",
     sent("POST", "/calendars/mail-invites/x%2Fy%20/preview", R"({"target_calendar_said":null})"),
     {200, "{}"},
     page("{}")},
    {"calendar_mail_invite_import",
     R"({"id":"\u00e9","targetCalendarSaid":""})",
     sent("POST", "/calendars/mail-invites/%C3%A9/import", R"({"target_calendar_said":""})"),
     {200, "{}"},
     page("{}")},
    {"calendar_mail_invite_dismiss",
     R"({"id":"m1"})",
     sent("POST", "/calendars/mail-invites/m1/dismiss"),
     {200, ""},
     page("null")},
    {"calendar_list_incoming_invites",
     "{}",
     sent("GET", "/calendars/invites/incoming"),
     {200, "[]"},
     page("[]")},
    {"calendar_list_outgoing_invites",
     "{}",
     sent("GET", "/calendars/invites/outgoing"),
     {200, "[]"},
     page("[]")},
    {"calendar_list_archived_invites",
     "{}",
     sent("GET", "/calendars/invites/archived"),
     {500, R"({"code":"internal_error","error":"store closed"})"},
     failed("internal_error", "store closed")},
    {"calendar_accept_invite",
     R"({"inviteId":"i1"})",
     sent("POST", "/calendars/invites/i1/accept",
          R"({"invite_data":null,"target_calendar_said":null})"),
     {200, "{}"},
     page("{}")},
    {"calendar_accept_invite",
     R"({"inviteId":"i1","inviteData":{"z":1,"a":[2]},"targetCalendarSaid":"c1"})",
     sent("POST", "/calendars/invites/i1/accept",
          R"({"invite_data":{"a":[2],"z":1},"target_calendar_said":"c1"})"),
     {200, "{}"},
     page("{}")},
    {"calendar_decline_invite",
     R"({"inviteId":"i1"})",
     sent("POST", "/calendars/invites/i1/decline", R"({"invite_data":null})"),
     {200, "{}"},
     page("{}")},
    {"calendar_propose_new_time",
     R"({"inviteId":"i1","req":null})",
     sent("POST", "/calendars/invites/i1/propose", "null"),
     {200, "{}"},
     page("{}")},

    // Free/busy, health and booking.
    {"calendar_free_busy",
     R"({"calendarSaid":"c/1","req":{"from":"f"}})",
     sent("POST", "/calendars/c%2F1/free-busy", R"({"from":"f"})"),
     {200, R"([{"status":"busy","end_utc":"2","start_utc":"1","x":0},["3","4","free"]])"},
     page(R"([{"start_utc":"1","end_utc":"2","status":"busy"},)"
          R"({"start_utc":"3","end_utc":"4","status":"free"}])")},
    {"calendar_free_busy",
     R"({"calendarSaid":"c1","req":{}})",
     sent("POST", "/calendars/c1/free-busy", "{}"),
     {200, R"([{"start_utc":"1","end_utc":"2"}])"},
     failed("incompatible_response", "decode WS response payload: missing field `status`",
            "decode daemon payload: missing field `status` at line 1 column 32")},
    {"calendar_health", "{}", sent("GET", "/calendars/health"), {200, ""}, page("null")},
    {"calendar_health",
     R"({"weekStart":"2025-01-06","ownerAid":"","timezone":"Europe/Berlin"})",
     sent("GET", "/calendars/health?week_start=2025-01-06&timezone=Europe%2FBerlin"),
     {200, "{}"},
     page("{}")},
    {"calendar_health_slots",
     R"({"req":{}})",
     sent("POST", "/calendars/health/slots", "{}"),
     {200, R"({"slots":[]})"},
     failed("incompatible_response",
            "decode WS response payload: invalid type: map, expected a sequence",
            "decode daemon payload: invalid type: map, expected a sequence at line 1 column 1")},
    {"calendar_book_slot",
     R"({"calendarSaid":"c1","req":{"slot":1}})",
     sent("POST", "/calendars/c1/book", R"({"slot":1})"),
     {200, kEvent},
     page(kEventPage)},

    // Planner, scheduling and polls.
    {"planner_create",
     R"({"req":{"b":{"d":1,"c":2},"a":1}})",
     sent("POST", "/planner/create", R"({"a":1,"b":{"c":2,"d":1}})"),
     {200, "{}"},
     page("{}")},
    {"planner_rsvp",
     R"({"req":null})",
     sent("POST", "/planner/rsvp", "null"),
     {200, "{}"},
     page("{}")},
    {"planner_availability",
     R"({"widgetId":"w1"})",
     sent("GET", "/planner/w1/availability"),
     {200, "[]"},
     page("[]")},
    {"planner_availability",
     R"({"widgetId":"w1"})",
     sent("GET", "/planner/w1/availability"),
     {404, R"({"code":"not_found","error":"no widget"})"},
     failed("not_found", "no widget")},
    {"planner_propose",
     R"({"req":{}})",
     sent("POST", "/planner/propose", "{}"),
     {200, "{}"},
     page("{}")},
    {"scheduling_free_slots",
     R"({"req":{}})",
     sent("POST", "/scheduling/free-slots", "{}"),
     {200, "[]"},
     page("[]")},
    {"planner_vote", R"({"req":{}})", sent("POST", "/planner/vote", "{}"), {200, "{}"}, page("{}")},
    {"planner_finalize",
     "{}",
     nothing_sent(),
     {},
     rejected("invalid args `req` for command `planner_finalize`: command planner_finalize "
              "missing required key req")},
    {"poll_create",
     R"({"req":{"q":"?"}})",
     sent("POST", "/polls/create", R"({"q":"?"})"),
     {200, "{}"},
     page("{}")},
    {"poll_vote",
     R"({"req":{"pollId":"p1"}})",
     sent("POST", "/polls/vote", R"({"pollId":"p1"})"),
     {200, "{}"},
     page("{}")},
    {"poll_close", R"({"req":{}})", sent("POST", "/polls/close", "{}"), {200, ""}, page("null")},
    {"tavrin_command",
     R"({"req":{"cmd":"x"}})",
     sent("POST", "/tavrin/command", R"({"cmd":"x"})"),
     {200, R"({"b":1,"a":2})"},
     page(R"({"a":2,"b":1})")},
};

BRIDGE_AREA_TEST(Calendar, register_calendar_commands, kCalendarCases);

// The sync credentials reach the service and the page, and no log line,
// whether the service takes them, refuses them or answers nonsense.
class CalendarSecretsTest : public tavrin::app::test::BridgeAreaTest {
 protected:
  CalendarSecretsTest() { register_calendar_commands(registry_); }
};

TEST_P(CalendarSecretsTest, SyncCredentialsAreNotLogged) {
  const std::string config = R"({"said":"y1","calendar_said":"c1","provider":"caldav",)"
                             R"("sync_url":"https://x","credentials_encrypted":"CRED-SECRET-2",)"
                             R"("sync_interval_secs":900,"sync_enabled":true,)"
                             R"("import_direction":"both"})";
  tavrin::log::TestSink sink(tavrin::log::Level::Trace);
  for (const tavrin::test::FakeRoute& answer :
       {tavrin::test::FakeRoute{200, config},
        tavrin::test::FakeRoute{500, R"({"error":"refused"})"}, tavrin::test::FakeRoute{404, ""},
        tavrin::test::FakeRoute{200, "not json"},
        tavrin::test::FakeRoute{200, config.substr(0, config.size() - 1) + R"(,"said":5})"},
        tavrin::test::FakeRoute{200, R"({"credentials_encrypted":"CRED-SECRET-2"})"}}) {
    service_.route("PUT", "/calendars/c1/sync/config", answer);
    service_.route("GET", "/calendars/c1/sync/config", answer);
    call("calendar_sync_config_set",
         args(R"({"calendarSaid":"c1","req":{"credentials_encrypted":"CRED-SECRET-1"}})"));
    call("calendar_sync_config_get", args(R"({"calendarSaid":"c1"})"));
  }
  tavrin::app::test::expect_no_secret_logged(sink, {"CRED-SECRET-1", "CRED-SECRET-2"});
}

INSTANTIATE_TEST_SUITE_P(Roads, CalendarSecretsTest,
                         ::testing::Values(tavrin::app::test::Road::Ws,
                                           tavrin::app::test::Road::Http),
                         tavrin::app::test::road_name);

}  // namespace TAVRIN_UNITY_ID
}  // namespace
