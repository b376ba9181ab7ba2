// The user's application settings as the local service keeps them
// ("/app-settings", GET and PATCH), with their calendar reminder settings.
// The client only reads auto_login_known_services; the rest is carried
// through to the page unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "daemon-client/records/settings.hpp"

namespace tavrin {

struct CalendarReminderSettings {
  bool enabled = true;
  std::uint32_t default_minutes = 10;
  std::uint32_t travel_buffer_minutes = 30;
  bool agenda_enabled = true;
  std::uint32_t agenda_minute = 480;
  bool evening_enabled = true;
  std::uint32_t evening_minute = 1140;
  bool rsvp_nudges = true;
  bool quiet_hours_enabled = false;
  // Quiet hours run across midnight by default; no order is enforced.
  std::uint32_t quiet_start_minute = 1320;
  std::uint32_t quiet_end_minute = 420;
  bool hide_details = false;

  friend bool operator==(const CalendarReminderSettings&,
                         const CalendarReminderSettings&) = default;
};

struct AppSettings {
  bool auto_login_known_services = false;  // the one required member
  std::uint64_t auto_download_threshold_bytes = 5242880;
  std::uint32_t history_sync_window_days = 15;
  std::uint32_t history_sync_window_count = 10000;
  bool history_auto_request_on_join = false;
  bool history_respond_to_requests = true;
  std::uint32_t history_respond_max_member_count = 50;
  std::optional<bool> p2p_enabled;
  std::optional<bool> p2p_discoverable;
  std::optional<std::string> p2p_device_name;
  std::optional<bool> p2p_use_relays;
  bool flight_mode = false;
  bool messaging_enabled = true;
  bool high_security_mode = false;
  std::optional<std::string> plugin_registry_url;
  std::optional<std::string> marketplace_admin_aid;
  bool marketplace_enabled = false;
  bool contact_desks_enabled = false;
  std::vector<std::string> device_sync_lan_only;
  bool places_enabled = false;
  std::vector<std::string> places_datasets;
  std::optional<std::string> places_curator_aid;
  std::uint64_t places_refresh_interval_hours = 24;
  std::optional<double> places_home_lat;
  std::optional<double> places_home_lon;
  std::optional<std::string> places_home_label;
  std::uint32_t places_radius_m = 15000;
  bool places_basemap_enabled = false;
  std::optional<std::string> places_basemap_url;
  std::optional<std::string> places_basemap_attribution;
  bool places_server_search_opt_in = false;
  std::uint32_t scheduling_working_hours_start_minute = 540;
  std::uint32_t scheduling_working_hours_end_minute = 1020;
  // One flag per weekday; which day is which is the service's business.
  std::array<bool, 7> scheduling_working_days = {true, true, true, true, true, false, false};
  std::optional<std::string> scheduling_timezone;
  CalendarReminderSettings calendar_reminders;
  bool calendar_reminders_this_device_only = false;
  std::optional<std::string> calendar_reminders_updated_at;
  std::optional<std::string> regional_locale;
  MeasurementSystem measurement_system = MeasurementSystem::Metric;
  std::uint32_t scheduling_slot_granularity_minutes = 30;
  std::uint32_t scheduling_default_duration_minutes = 30;
  std::uint32_t scheduling_proposal_count = 5;
  bool scheduling_auto_check_incoming = true;
  std::optional<std::string> error_reports_consent_at;
  bool error_reports_auto_send = false;
  std::optional<std::string> report_task_project;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// A partial update (PATCH "/app-settings"): only the settings given are
// written, in this order; none is ever written as null. update_app_settings
// reads each member from the page argument named by its key in camelCase.
struct AppSettingsUpdate {
  std::optional<bool> auto_login_known_services;
  std::optional<std::uint64_t> auto_download_threshold_bytes;
  std::optional<std::uint32_t> history_sync_window_days;
  std::optional<std::uint32_t> history_sync_window_count;
  std::optional<bool> history_auto_request_on_join;
  std::optional<bool> history_respond_to_requests;
  std::optional<std::uint32_t> history_respond_max_member_count;
  std::optional<bool> flight_mode;
  std::optional<bool> messaging_enabled;
  std::optional<std::string> marketplace_admin_aid;
  std::optional<bool> marketplace_enabled;
  std::optional<bool> contact_desks_enabled;
  std::optional<std::vector<std::string>> device_sync_lan_only;
  std::optional<bool> places_enabled;
  std::optional<std::vector<std::string>> places_datasets;
  std::optional<std::string> places_curator_aid;
  std::optional<double> places_home_lat;
  std::optional<double> places_home_lon;
  std::optional<std::string> places_home_label;
  std::optional<std::uint32_t> places_radius_m;
  std::optional<bool> places_basemap_enabled;
  std::optional<std::string> places_basemap_url;
  std::optional<std::string> places_basemap_attribution;
  std::optional<std::string> regional_locale;
  std::optional<MeasurementSystem> measurement_system;
  std::optional<std::string> report_task_project;

  friend bool operator==(const AppSettingsUpdate&, const AppSettingsUpdate&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CalendarReminderSettings> = json::record(
    "CalendarReminderSettings",
    json::member("enabled", &CalendarReminderSettings::enabled, json::defaulted),
    json::member("default_minutes", &CalendarReminderSettings::default_minutes, json::defaulted),
    json::member("travel_buffer_minutes", &CalendarReminderSettings::travel_buffer_minutes,
                 json::defaulted),
    json::member("agenda_enabled", &CalendarReminderSettings::agenda_enabled, json::defaulted),
    json::member("agenda_minute", &CalendarReminderSettings::agenda_minute, json::defaulted),
    json::member("evening_enabled", &CalendarReminderSettings::evening_enabled, json::defaulted),
    json::member("evening_minute", &CalendarReminderSettings::evening_minute, json::defaulted),
    json::member("rsvp_nudges", &CalendarReminderSettings::rsvp_nudges, json::defaulted),
    json::member("quiet_hours_enabled", &CalendarReminderSettings::quiet_hours_enabled,
                 json::defaulted),
    json::member("quiet_start_minute", &CalendarReminderSettings::quiet_start_minute,
                 json::defaulted),
    json::member("quiet_end_minute", &CalendarReminderSettings::quiet_end_minute, json::defaulted),
    json::member("hide_details", &CalendarReminderSettings::hide_details, json::defaulted));

// Every member but the first has a default, optional ones included, so a
// short array form fills the rest in.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::AppSettings> = json::record(
    "AppSettings",
    json::member("auto_login_known_services", &AppSettings::auto_login_known_services),
    json::member("auto_download_threshold_bytes", &AppSettings::auto_download_threshold_bytes,
                 json::defaulted),
    json::member("history_sync_window_days", &AppSettings::history_sync_window_days,
                 json::defaulted),
    json::member("history_sync_window_count", &AppSettings::history_sync_window_count,
                 json::defaulted),
    json::member("history_auto_request_on_join", &AppSettings::history_auto_request_on_join,
                 json::defaulted),
    json::member("history_respond_to_requests", &AppSettings::history_respond_to_requests,
                 json::defaulted),
    json::member("history_respond_max_member_count", &AppSettings::history_respond_max_member_count,
                 json::defaulted),
    json::member("p2p_enabled", &AppSettings::p2p_enabled, json::defaulted),
    json::member("p2p_discoverable", &AppSettings::p2p_discoverable, json::defaulted),
    json::member("p2p_device_name", &AppSettings::p2p_device_name, json::defaulted,
                 json::omit_if_absent),
    json::member("p2p_use_relays", &AppSettings::p2p_use_relays, json::defaulted),
    json::member("flight_mode", &AppSettings::flight_mode, json::defaulted),
    json::member("messaging_enabled", &AppSettings::messaging_enabled, json::defaulted),
    json::member("high_security_mode", &AppSettings::high_security_mode, json::defaulted),
    json::member("plugin_registry_url", &AppSettings::plugin_registry_url, json::defaulted),
    json::member("marketplace_admin_aid", &AppSettings::marketplace_admin_aid, json::defaulted),
    json::member("marketplace_enabled", &AppSettings::marketplace_enabled, json::defaulted),
    json::member("contact_desks_enabled", &AppSettings::contact_desks_enabled, json::defaulted),
    json::member("device_sync_lan_only", &AppSettings::device_sync_lan_only, json::defaulted),
    json::member("places_enabled", &AppSettings::places_enabled, json::defaulted),
    json::member("places_datasets", &AppSettings::places_datasets, json::defaulted),
    json::member("places_curator_aid", &AppSettings::places_curator_aid, json::defaulted),
    json::member("places_refresh_interval_hours", &AppSettings::places_refresh_interval_hours,
                 json::defaulted),
    json::member("places_home_lat", &AppSettings::places_home_lat, json::defaulted),
    json::member("places_home_lon", &AppSettings::places_home_lon, json::defaulted),
    json::member("places_home_label", &AppSettings::places_home_label, json::defaulted),
    json::member("places_radius_m", &AppSettings::places_radius_m, json::defaulted),
    json::member("places_basemap_enabled", &AppSettings::places_basemap_enabled, json::defaulted),
    json::member("places_basemap_url", &AppSettings::places_basemap_url, json::defaulted),
    json::member("places_basemap_attribution", &AppSettings::places_basemap_attribution,
                 json::defaulted),
    json::member("places_server_search_opt_in", &AppSettings::places_server_search_opt_in,
                 json::defaulted),
    json::member("scheduling_working_hours_start_minute",
                 &AppSettings::scheduling_working_hours_start_minute, json::defaulted),
    json::member("scheduling_working_hours_end_minute",
                 &AppSettings::scheduling_working_hours_end_minute, json::defaulted),
    json::member("scheduling_working_days", &AppSettings::scheduling_working_days, json::defaulted),
    json::member("scheduling_timezone", &AppSettings::scheduling_timezone, json::defaulted),
    json::member("calendar_reminders", &AppSettings::calendar_reminders, json::defaulted),
    json::member("calendar_reminders_this_device_only",
                 &AppSettings::calendar_reminders_this_device_only, json::defaulted),
    json::member("calendar_reminders_updated_at", &AppSettings::calendar_reminders_updated_at,
                 json::defaulted),
    json::member("regional_locale", &AppSettings::regional_locale, json::defaulted),
    json::member("measurement_system", &AppSettings::measurement_system, json::defaulted),
    json::member("scheduling_slot_granularity_minutes",
                 &AppSettings::scheduling_slot_granularity_minutes, json::defaulted),
    json::member("scheduling_default_duration_minutes",
                 &AppSettings::scheduling_default_duration_minutes, json::defaulted),
    json::member("scheduling_proposal_count", &AppSettings::scheduling_proposal_count,
                 json::defaulted),
    json::member("scheduling_auto_check_incoming", &AppSettings::scheduling_auto_check_incoming,
                 json::defaulted),
    json::member("error_reports_consent_at", &AppSettings::error_reports_consent_at,
                 json::defaulted),
    json::member("error_reports_auto_send", &AppSettings::error_reports_auto_send, json::defaulted),
    json::member("report_task_project", &AppSettings::report_task_project, json::defaulted));

// Every member is optional and left out when absent, never written as null.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::AppSettingsUpdate> = json::record(
    "AppSettingsUpdate",
    json::member("auto_login_known_services", &AppSettingsUpdate::auto_login_known_services,
                 json::defaulted, json::omit_if_absent),
    json::member("auto_download_threshold_bytes", &AppSettingsUpdate::auto_download_threshold_bytes,
                 json::defaulted, json::omit_if_absent),
    json::member("history_sync_window_days", &AppSettingsUpdate::history_sync_window_days,
                 json::defaulted, json::omit_if_absent),
    json::member("history_sync_window_count", &AppSettingsUpdate::history_sync_window_count,
                 json::defaulted, json::omit_if_absent),
    json::member("history_auto_request_on_join", &AppSettingsUpdate::history_auto_request_on_join,
                 json::defaulted, json::omit_if_absent),
    json::member("history_respond_to_requests", &AppSettingsUpdate::history_respond_to_requests,
                 json::defaulted, json::omit_if_absent),
    json::member("history_respond_max_member_count",
                 &AppSettingsUpdate::history_respond_max_member_count, json::defaulted,
                 json::omit_if_absent),
    json::member("flight_mode", &AppSettingsUpdate::flight_mode, json::defaulted,
                 json::omit_if_absent),
    json::member("messaging_enabled", &AppSettingsUpdate::messaging_enabled, json::defaulted,
                 json::omit_if_absent),
    json::member("marketplace_admin_aid", &AppSettingsUpdate::marketplace_admin_aid,
                 json::defaulted, json::omit_if_absent),
    json::member("marketplace_enabled", &AppSettingsUpdate::marketplace_enabled, json::defaulted,
                 json::omit_if_absent),
    json::member("contact_desks_enabled", &AppSettingsUpdate::contact_desks_enabled,
                 json::defaulted, json::omit_if_absent),
    json::member("device_sync_lan_only", &AppSettingsUpdate::device_sync_lan_only, json::defaulted,
                 json::omit_if_absent),
    json::member("places_enabled", &AppSettingsUpdate::places_enabled, json::defaulted,
                 json::omit_if_absent),
    json::member("places_datasets", &AppSettingsUpdate::places_datasets, json::defaulted,
                 json::omit_if_absent),
    json::member("places_curator_aid", &AppSettingsUpdate::places_curator_aid, json::defaulted,
                 json::omit_if_absent),
    json::member("places_home_lat", &AppSettingsUpdate::places_home_lat, json::defaulted,
                 json::omit_if_absent),
    json::member("places_home_lon", &AppSettingsUpdate::places_home_lon, json::defaulted,
                 json::omit_if_absent),
    json::member("places_home_label", &AppSettingsUpdate::places_home_label, json::defaulted,
                 json::omit_if_absent),
    json::member("places_radius_m", &AppSettingsUpdate::places_radius_m, json::defaulted,
                 json::omit_if_absent),
    json::member("places_basemap_enabled", &AppSettingsUpdate::places_basemap_enabled,
                 json::defaulted, json::omit_if_absent),
    json::member("places_basemap_url", &AppSettingsUpdate::places_basemap_url, json::defaulted,
                 json::omit_if_absent),
    json::member("places_basemap_attribution", &AppSettingsUpdate::places_basemap_attribution,
                 json::defaulted, json::omit_if_absent),
    json::member("regional_locale", &AppSettingsUpdate::regional_locale, json::defaulted,
                 json::omit_if_absent),
    json::member("measurement_system", &AppSettingsUpdate::measurement_system, json::defaulted,
                 json::omit_if_absent),
    json::member("report_task_project", &AppSettingsUpdate::report_task_project, json::defaulted,
                 json::omit_if_absent));

namespace tavrin {

// The page receives the settings as text: members in declaration order.
inline std::string to_page_text(const AppSettings& settings) {
  return json::write_text(settings);
}

}  // namespace tavrin
