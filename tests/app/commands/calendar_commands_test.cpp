// The calendar commands with rules of their own: the calendar named inside
// the page's request, the upcoming page's pair, bodies of optional page keys
// and the reminder id check; all refused locally with "validation_failed" and
// nothing sent. Then the commands without a service, and without the client
// state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/calendar.hpp"
#include "bridge_fixture.hpp"
#include "dispatch_fixture.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using app::register_calendar_commands;
using app::test::BridgeCase;
using app::test::failed;
using app::test::nothing_sent;
using app::test::page;
using app::test::rejected;
using app::test::sent;

const std::string kEvent =
    R"({"said":"e1","calendar_said":"c1","encrypted_payload":"p","start_utc":"s","end_utc":"e",)"
    R"("is_all_day":true,"custom_reminders":false,"visibility":"v","source":"s",)"
    R"("created_at":"t0","modified_at":"t1"})";
const std::string kEventPage =
    R"({"said":"e1","calendar_said":"c1","encrypted_payload":"p","start_utc":"s","end_utc":"e",)"
    R"("is_all_day":true,"attendees":[],"reminders":[],"visibility":"v","source":"s",)"
    R"("encrypted_keys":[],"created_at":"t0","modified_at":"t1"})";

const std::string kShare = R"({"said":"s1","calendar_said":"c1","target_aid":"T","granted_at":"g",)"
                           R"("editors":["E"],"head_protocol":true})";
const std::string kSharePage =
    R"({"said":"s1","calendar_said":"c1","target_aid":"T","target_kind":"contact",)"
    R"("channel_said":"","detail":"details","permission":"viewer","editors":["E"],)"
    R"("status":"pending","granted_at":"g","modified_at":"","head_protocol":true,)"
    R"("subscribers":[]})";

const std::string kReminderId = "0123456789abcdef0123456789abcdef";

std::string segment_refused(const std::string& value) {
  return "invalid path segment \"" + value +
         "\": a value placed in a service path may not be empty, \".\" or \"..\"";
}

const std::vector<BridgeCase> kFunctionCases = {
    {"calendar_mail_invites_list",
     "{}",
     sent("GET", "/calendars/mail-invites?state=pending"),
     {200, "[]"},
     page("[]")},
    {"calendar_mail_invites_list",
     R"({"all":null})",
     sent("GET", "/calendars/mail-invites?state=pending"),
     {200, "[]"},
     page("[]")},
    {"calendar_mail_invites_list",
     R"({"all":true})",
     sent("GET", "/calendars/mail-invites?state=all"),
     {200, R"([{"b":1,"a":0}])"},
     page(R"([{"a":0,"b":1}])")},

    // The upcoming page: both halves of the position, or neither.
    {"calendar_event_upcoming",
     R"({"calendarSaid":"c1","fromUtc":"2026-01-01T00:00:00Z","limit":0})",
     sent("GET", "/calendars/c1/upcoming?from_utc=2026-01-01T00%3A00%3A00Z&limit=0"),
     {200, "[" + kEvent + "]"},
     page("[" + kEventPage + "]")},
    {"calendar_event_upcoming",
     R"({"calendarSaid":"c1","fromUtc":"f","afterStart":"s","afterSaid":null,"limit":5})",
     sent("GET", "/calendars/c1/upcoming?from_utc=f&limit=5"),
     {200, "[]"},
     page("[]")},
    {"calendar_event_upcoming",
     R"({"calendarSaid":"c1","fromUtc":"f","afterSaid":"e1","limit":5})",
     sent("GET", "/calendars/c1/upcoming?from_utc=f&limit=5"),
     {200, "[]"},
     page("[]")},
    {"calendar_event_upcoming",
     R"({"calendarSaid":"c1","fromUtc":"f","afterStart":"09:30+01:00","afterSaid":"a&b","limit":5})",
     sent("GET",
          "/calendars/c1/upcoming?from_utc=f&limit=5&after_start=09%3A30%2B01%3A00&after_said=a%"
          "26b"),
     {200, "[]"},
     page("[]")},
    {"calendar_event_upcoming",
     R"({"calendarSaid":"c1","fromUtc":"f","limit":-1})",
     nothing_sent(),
     {},
     rejected("invalid args `limit` for command `calendar_event_upcoming`: invalid value: integer "
              "`-1`, expected usize")},

    // The calendar named inside the request.
    {"calendar_event_create",
     R"({"req":{"title":"t","calendar_said":"c/1"}})",
     sent("POST", "/calendars/c%2F1/events", R"({"calendar_said":"c/1","title":"t"})"),
     {201, kEvent},
     page(kEventPage)},
    {"calendar_event_create",
     R"({"req":{"title":"t"}})",
     nothing_sent(),
     {},
     failed("validation_failed", "calendar_said required")},
    {"calendar_event_create",
     R"({"req":null})",
     nothing_sent(),
     {},
     failed("validation_failed", "calendar_said required")},
    {"calendar_event_create",
     R"({"req":{"calendar_said":5}})",
     nothing_sent(),
     {},
     failed("validation_failed", "calendar_said required")},
    {"calendar_event_create",
     R"({"req":[{"calendar_said":"c1"}]})",
     nothing_sent(),
     {},
     failed("validation_failed", "calendar_said required")},
    {"calendar_event_create",
     R"({"req":{"calendar_said":""}})",
     nothing_sent(),
     {},
     failed("validation_failed", segment_refused(""))},
    {"calendar_event_create",
     "{}",
     nothing_sent(),
     {},
     rejected("invalid args `req` for command `calendar_event_create`: command "
              "calendar_event_create missing required key req")},
    {"calendar_share_create",
     R"({"req":{"target_aid":"T","calendar_said":"c1"}})",
     sent("POST", "/calendars/c1/shares", R"({"calendar_said":"c1","target_aid":"T"})"),
     {201, kShare},
     page(kSharePage)},
    {"calendar_share_create",
     R"({"req":{"calendar_said":null}})",
     nothing_sent(),
     {},
     failed("validation_failed", "calendar_said required")},
    {"calendar_send_invite",
     R"({"req":{"event_said":"e 1","calendar_said":"c1","to":["A"]}})",
     sent("POST", "/calendars/c1/events/e%201/invite",
          R"({"calendar_said":"c1","event_said":"e 1","to":["A"]})"),
     {200, R"({"sent":1})"},
     page(R"({"sent":1})")},
    {"calendar_send_invite",
     R"({"req":{"calendar_said":"c1","event_said":3}})",
     nothing_sent(),
     {},
     failed("validation_failed", "event_said required")},
    {"calendar_send_invite",
     R"({"req":{"event_said":"e1"}})",
     nothing_sent(),
     {},
     failed("validation_failed", "calendar_said required")},
    {"calendar_send_invite",
     R"({"req":{"calendar_said":"c1","event_said":".."}})",
     nothing_sent(),
     {},
     failed("validation_failed", segment_refused(".."))},

    // Reminder actions: the id and the word are checked before anything goes.
    {"calendar_reminder_action",
     R"({"id":")" + kReminderId + R"(","action":"snooze"})",
     sent("POST", "/calendars/reminders/" + kReminderId + "/snooze", "{}"),
     {200, ""},
     page("null")},
    {"calendar_reminder_action",
     R"({"id":")" + kReminderId + R"(","action":"dismiss","body":null})",
     sent("POST", "/calendars/reminders/" + kReminderId + "/dismiss", "{}"),
     {200, "{}"},
     page("{}")},
    {"calendar_reminder_action",
     R"({"id":")" + kReminderId + R"(","action":"presented","body":{"b":1,"a":[]}})",
     sent("POST", "/calendars/reminders/" + kReminderId + "/presented", R"({"a":[],"b":1})"),
     {200, "true"},
     page("true")},
    {"calendar_reminder_action",
     R"({"id":")" + kReminderId.substr(1) + R"(","action":"snooze"})",
     nothing_sent(),
     {},
     failed("validation_failed", "not a reminder id")},
    {"calendar_reminder_action",
     R"({"id":")" + kReminderId + R"(0","action":"snooze"})",
     nothing_sent(),
     {},
     failed("validation_failed", "not a reminder id")},
    {"calendar_reminder_action",
     R"({"id":"0123456789ABCDEF0123456789abcdef","action":"bogus"})",
     nothing_sent(),
     {},
     failed("validation_failed", "not a reminder id")},
    {"calendar_reminder_action",
     R"({"id":")" + kReminderId + R"(","action":"Snooze"})",
     nothing_sent(),
     {},
     failed("validation_failed", "unknown reminder action Snooze")},
    // An action word that names a failure is still a refusal.
    {"calendar_reminder_action",
     R"({"id":")" + kReminderId + R"(","action":"timed out"})",
     nothing_sent(),
     {},
     failed("validation_failed", "unknown reminder action timed out")},
    {"calendar_reminder_action",
     R"({"action":"snooze"})",
     nothing_sent(),
     {},
     rejected("invalid args `id` for command `calendar_reminder_action`: command "
              "calendar_reminder_action missing required key id")},
};

BRIDGE_AREA_TEST(CalendarFunctions, register_calendar_commands, kFunctionCases);

TEST(ParseReminderId, BuildsThePathOnlyForAnIdAndAWordItKnows) {
  EXPECT_EQ(*app::parse_reminder_id(kReminderId, "snooze"),
            "/calendars/reminders/" + kReminderId + "/snooze");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {kReminderId.substr(0, 31), "not a reminder id"},  {kReminderId + "a", "not a reminder id"},
      {std::string(31, 'a') + "g", "not a reminder id"}, {"", "not a reminder id"},
      {kReminderId, "unknown reminder action snoozed"},
  };
  for (const auto& [id, text] : refused) {
    SCOPED_TRACE(id);
    Result<std::string> path = app::parse_reminder_id(id, "snoozed");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), text);
  }
}

TEST(CalendarRegistration, EveryCommandOfTheAreaHasItsHandler) {
  app::CommandRegistry registry;
  register_calendar_commands(registry);
  const std::size_t area = app::test::expect_area_served(registry, app::CommandArea::Calendar);
  EXPECT_EQ(area, 76u);
  EXPECT_EQ(registry.handler_count(), area);
}

// A client whose service is not there: every request fails to connect.
class CalendarWithoutServiceTest : public app::test::DispatchFixture {
 protected:
  CalendarWithoutServiceTest() {
    states_.manage(client_);
    register_calendar_commands(registry_);
  }
  std::shared_ptr<daemon::DaemonClient> client_ = app::test::unreachable_client();
};

TEST_F(CalendarWithoutServiceTest, FailuresReachThePageAsTheErrorPayload) {
  for (const char* command : {"planner_availability", "calendar_stats"}) {
    SCOPED_TRACE(command);
    app::test::Answer answer = call(command, args(R"({"widgetId":"w1","said":"c1"})"));
    EXPECT_FALSE(answer.ok);
    json::Value payload = answer.value();
    ASSERT_TRUE(payload.is_object()) << answer.json;
    EXPECT_EQ(json::to_text(*payload.find("code")), R"("network_unavailable")");
  }
}

class CalendarWithoutClientTest : public app::test::DispatchFixture {
 protected:
  CalendarWithoutClientTest() { register_calendar_commands(registry_); }
};

TEST_F(CalendarWithoutClientTest, RowsAndFunctionsNameTheMissingState) {
  for (const char* command : {"calendar_get", "calendar_event_create"}) {
    SCOPED_TRACE(command);
    app::test::Answer answer = call(command, args(R"({"said":"c1","req":{}})"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json,
              json::to_text(json::Value(app::Command::missing_state_text("client", command))));
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
