// App settings and their calendar reminder settings: every default, the one
// required member, the seven working-day flags and the write-back form.
#include <gtest/gtest.h>

#include <string>

#include "daemon-client/records/app_settings.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::with;

constexpr std::string_view kReminderDefaults =
    R"({"enabled":true,"default_minutes":10,"travel_buffer_minutes":30,"agenda_enabled":true,)"
    R"("agenda_minute":480,"evening_enabled":true,"evening_minute":1140,"rsvp_nudges":true,)"
    R"("quiet_hours_enabled":false,"quiet_start_minute":1320,"quiet_end_minute":420,)"
    R"("hide_details":false})";

// Everything at its default; p2p_device_name is left out when absent.
const std::string kDefaults =
    R"({"auto_login_known_services":true,"auto_download_threshold_bytes":5242880,)"
    R"("history_sync_window_days":15,"history_sync_window_count":10000,)"
    R"("history_auto_request_on_join":false,"history_respond_to_requests":true,)"
    R"("history_respond_max_member_count":50,"p2p_enabled":null,"p2p_discoverable":null,)"
    R"("p2p_use_relays":null,"flight_mode":false,"messaging_enabled":true,)"
    R"("high_security_mode":false,"plugin_registry_url":null,"marketplace_admin_aid":null,)"
    R"("marketplace_enabled":false,"contact_desks_enabled":false,"device_sync_lan_only":[],)"
    R"("places_enabled":false,"places_datasets":[],"places_curator_aid":null,)"
    R"("places_refresh_interval_hours":24,"places_home_lat":null,"places_home_lon":null,)"
    R"("places_home_label":null,"places_radius_m":15000,"places_basemap_enabled":false,)"
    R"("places_basemap_url":null,"places_basemap_attribution":null,)"
    R"("places_server_search_opt_in":false,"scheduling_working_hours_start_minute":540,)"
    R"("scheduling_working_hours_end_minute":1020,)"
    R"("scheduling_working_days":[true,true,true,true,true,false,false],)"
    R"("scheduling_timezone":null,"calendar_reminders":)" +
    std::string(kReminderDefaults) +
    R"(,"calendar_reminders_this_device_only":false,"calendar_reminders_updated_at":null,)"
    R"("regional_locale":null,"measurement_system":"metric",)"
    R"("scheduling_slot_granularity_minutes":30,"scheduling_default_duration_minutes":30,)"
    R"("scheduling_proposal_count":5,"scheduling_auto_check_incoming":true,)"
    R"("error_reports_consent_at":null,"error_reports_auto_send":false,)"
    R"("report_task_project":null})";

// The 47 defaults in array form (the first element being the required flag).
const std::string kDefaultElements =
    "true,5242880,15,10000,false,true,50,null,null,null,null,false,true,false,null,null,false,"
    "false,[],false,[],null,24,null,null,null,15000,false,null,null,false,540,1020,"
    "[true,true,true,true,true,false,false],null,{},false,null,null,\"metric\",30,30,5,true,"
    "null,false,null";

const std::string kOk = "ok " + kDefaults;

std::string only_login(std::string_view more = "") {
  return R"({"auto_login_known_services":true)" + std::string(more) + "}";
}

TEST(AppSettingsRecord, ReadsWithDefaultsAndWritesInDeclarationOrder) {
  expect_roads<AppSettings>({
      {only_login(), kOk},
      {"[true]", kOk},
      {"[" + kDefaultElements + "]", kOk},
      {only_login(R"(,"extra":{"a":[1,{"b":null}]},"more":[[]])"), kOk},
      {only_login(R"(,"Flight_mode":true)"), kOk},
      {only_login(R"(,"p2p_enabled":null,"p2p_device_name":null)"), kOk},
      {only_login(R"(,"p2p_enabled":true,"p2p_device_name":"desk")"),
       "ok " + with(kDefaults, R"("p2p_enabled":null,"p2p_discoverable":null,)",
                    R"("p2p_enabled":true,"p2p_discoverable":null,"p2p_device_name":"desk",)")},
      {only_login(R"(,"places_home_lat":52,"places_home_lon":-0.5)"),
       "ok " + with(kDefaults, R"("places_home_lat":null,"places_home_lon":null)",
                    R"("places_home_lat":52.0,"places_home_lon":-0.5)")},
      {only_login(R"(,"scheduling_working_days":[false,true,false,true,false,true,true])"),
       "ok " + with(kDefaults, "[true,true,true,true,true,false,false]",
                    "[false,true,false,true,false,true,true]")},
      {only_login(R"(,"measurement_system":{"imperial":null})"),
       "ok " + with(kDefaults, R"("metric")", R"("imperial")")},
      {only_login(R"(,"auto_download_threshold_bytes":18446744073709551615)"),
       "ok " + with(kDefaults, "5242880", "18446744073709551615")},
      {only_login(R"(,"device_sync_lan_only":["a","b"],"regional_locale":"pl-PL")"),
       "ok " + with(with(kDefaults, R"("device_sync_lan_only":[])",
                         R"("device_sync_lan_only":["a","b"])"),
                    R"("regional_locale":null)", R"("regional_locale":"pl-PL")")},
  });
}

TEST(AppSettingsRecord, RejectsWithTheRecordsTexts) {
  const std::string too_long = "[" + kDefaultElements + ",0]";
  expect_roads<AppSettings>({
      {"{}", "missing field `auto_login_known_services` at line 1 column 2"},
      {R"({"flight_mode":true})", "missing field `auto_login_known_services` at line 1 column 20"},
      {"[]", "invalid length 0, expected struct AppSettings with 47 elements at line 1 column 2"},
      {too_long, "trailing characters at line 1 column " + std::to_string(too_long.size() - 1),
       "invalid length 48, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct AppSettings at line 1 column 4"},
      {R"("settings")",
       "invalid type: string \"settings\", expected struct AppSettings at line 1 column 10"},
      {only_login(R"(,"flight_mode":false,"flight_mode":false)"),
       "duplicate field `flight_mode` at line 1 column 67", "ok " + kDefaults},
      {only_login(R"(,"flight_mode":null)"),
       "invalid type: null, expected a boolean at line 1 column 52"},
      {only_login(R"(,"device_sync_lan_only":null)"),
       "invalid type: null, expected a sequence at line 1 column 61"},
      {only_login(R"(,"history_sync_window_days":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 71"},
      {only_login(R"(,"places_home_lat":"52")"),
       "invalid type: string \"52\", expected f64 at line 1 column 56"},
      {only_login(R"(,"scheduling_working_days":[true,true,true,true,true,false])"),
       "invalid length 6, expected an array of length 7 at line 1 column 92"},
      {only_login(R"(,"scheduling_working_days":[true,true,true,true,true,false,false,true])"),
       "trailing characters at line 1 column 99",
       "invalid length 8, expected fewer elements in array"},
      {only_login(R"(,"scheduling_working_days":{})"),
       "invalid type: map, expected an array of length 7 at line 1 column 61"},
      {only_login(R"(,"scheduling_working_days":[1,true,true,true,true,false,false])"),
       "invalid type: integer `1`, expected a boolean at line 1 column 62"},
      {only_login(R"(,"measurement_system":"Metric")"),
       "unknown variant `Metric`, expected one of `metric`, `imperial`, `us_customary` at line "
       "1 column 63"},
      {only_login(R"(,"measurement_system":{"metric":null,"imperial":null})"),
       "expected value at line 1 column 69", "invalid value: map, expected map with a single key"},
      {only_login(R"(,"calendar_reminders":null)"),
       "invalid type: null, expected struct CalendarReminderSettings at line 1 column 59"},
      {only_login(R"(,"calendar_reminders":"on")"),
       "invalid type: string \"on\", expected struct CalendarReminderSettings at line 1 column "
       "59"},
  });
}

TEST(CalendarReminderSettingsRecord, EveryMemberDefaults) {
  auto ok = [](std::string_view from = "", std::string_view to = "") {
    std::string text(kReminderDefaults);
    return "ok " + (from.empty() ? text : with(text, from, to));
  };
  expect_roads<CalendarReminderSettings>({
      {"{}", ok()},
      {"[]", ok()},
      {R"({"quiet_hours_enabled":true})",
       ok(R"("quiet_hours_enabled":false)", R"("quiet_hours_enabled":true)")},
      {"[false,5,0]", ok(R"("enabled":true,"default_minutes":10,"travel_buffer_minutes":30)",
                         R"("enabled":false,"default_minutes":5,"travel_buffer_minutes":0)")},
      {R"({"agenda_minute":1500,"unknown":[{}]})", ok("480", "1500")},
      {R"({"agenda_minute":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"agenda_minute":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 25",
       "ok " + std::string(kReminderDefaults)},
      {"[true,10,30,true,480,true,1140,true,false,1320,420,false,0]",
       "trailing characters at line 1 column 58",
       "invalid length 13, expected fewer elements in array"},
      {"7",
       "invalid type: integer `7`, expected struct CalendarReminderSettings at line 1 column 1"},
  });
}

TEST(AppSettingsRecord, NestedRemindersTravelWithTheSettings) {
  auto read = json::read_text<AppSettings>(only_login(
      R"(,"calendar_reminders":{"hide_details":true},"measurement_system":"us_customary")"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->calendar_reminders.hide_details);
  EXPECT_EQ(read->calendar_reminders.quiet_start_minute, 1320u);
  EXPECT_EQ(read->measurement_system, MeasurementSystem::UsCustomary);
  EXPECT_EQ(to_page_text(*read),
            with(with(kDefaults, R"("hide_details":false)", R"("hide_details":true)"),
                 R"("metric")", R"("us_customary")"));
}

// The update writes only what was given, in the settings' order; null reads
// as not given.
TEST(AppSettingsUpdateRecord, WritesOnlyTheSettingsGiven) {
  const std::string all =
      R"({"auto_login_known_services":true,"auto_download_threshold_bytes":1,)"
      R"("history_sync_window_days":2,"history_sync_window_count":3,)"
      R"("history_auto_request_on_join":false,"history_respond_to_requests":true,)"
      R"("history_respond_max_member_count":4,"flight_mode":false,"messaging_enabled":true,)"
      R"("marketplace_admin_aid":"A","marketplace_enabled":false,"contact_desks_enabled":true,)"
      R"("device_sync_lan_only":["d"],"places_enabled":true,"places_datasets":[],)"
      R"("places_curator_aid":"C","places_home_lat":52.0,"places_home_lon":-0.5,)"
      R"("places_home_label":"","places_radius_m":5,"places_basemap_enabled":false,)"
      R"("places_basemap_url":"u","places_basemap_attribution":"a","regional_locale":"pl-PL",)"
      R"("measurement_system":"us_customary","report_task_project":"p"})";
  expect_roads<AppSettingsUpdate>({
      {"{}", "ok {}"},
      {all, "ok " + all},
      {R"({"regional_locale":"x","flight_mode":null,"places_home_lat":52})",
       R"(ok {"places_home_lat":52.0,"regional_locale":"x"})"},
  });
  EXPECT_EQ(json::write_text(AppSettingsUpdate{}), "{}");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
