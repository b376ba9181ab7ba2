// The administration rows through the real dispatcher against the fake
// service, over the WebSocket and over HTTP: data clearing and the service's
// log, statistics, support, plug-ins, app and document-app sign-ins, the
// settings update, the service-provider approval and backup checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/administration.hpp"
#include "app/commands/command_table.hpp"
#include "bridge_fixture.hpp"
#include "daemon-client/records/app_settings.hpp"
#include "daemon-client/records/backup.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::arg_error;
using test::bad_segment;
using test::BridgeCase;
using test::failed;
using test::missing_arg;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

constexpr const char* kUnordered = R"({"b":[1],"a":null})";
constexpr const char* kSorted = R"({"a":null,"b":[1]})";
constexpr const char* kRefused = R"({"code":"validation_failed","error":"refused here"})";

std::string settings_page(std::uint32_t window_days) {
  AppSettings settings;
  settings.auto_login_known_services = true;
  settings.history_sync_window_days = window_days;
  return to_page_text(settings);
}

std::string verified_page() {
  VerifyBackupResponse answer;
  answer.scope = "full";
  answer.created_at = "t";
  answer.version = 2;
  answer.total_file_count = json::Usize{3};
  return to_page_text(answer);
}

const std::vector<BridgeCase> kAdminCases = {
    // Untyped answers reach the page unchanged, in key order; an empty body is null.
    {"get_servers_info", "{}", sent("GET", "/servers/info"), {200, kUnordered}, page(kSorted)},
    {"get_log_level", "{}", sent("GET", "/admin/log-level"), {200, kUnordered}, page(kSorted)},
    {"get_log_stats",
     "{}",
     sent("GET", "/admin/log-stats"),
     {422, kRefused},
     failed("validation_failed", "refused here")},
    {"clear_data",
     R"({"category":"a/b"})",
     sent("DELETE", "/admin/clear/a%2Fb"),
     {200, ""},
     page("null")},
    {"clear_governance_sub",
     R"({"governanceId":"g 1","sub":"s?x"})",
     sent("DELETE", "/admin/clear/governance/g%201/s%3Fx"),
     {200, "true"},
     page("true")},
    // An empty segment would clear the whole governance area: refused here.
    {"clear_governance_sub",
     R"({"governanceId":"g","sub":""})",
     nothing_sent(),
     {},
     bad_segment("")},
    {"clear_governance_sub",
     R"({"sub":"s"})",
     nothing_sent(),
     {},
     rejected(missing_arg("clear_governance_sub", "governanceId"))},

    // Statistics: the six counters only, in their order; five do not decode.
    {"fetch_stats",
     "{}",
     sent("GET", "/stats"),
     {200, R"({"extra":1,"content_total":6,"said_total":5,"cert_total":4,"content_success":3,)"
           R"("said_success":2,"cert_success":1})"},
     page(R"({"cert_success":1,"said_success":2,"content_success":3,"cert_total":4,)"
          R"("said_total":5,"content_total":6})")},
    {"fetch_stats",
     "{}",
     sent("GET", "/stats"),
     {200, R"({"cert_success":1,"said_success":2,"content_success":3,"cert_total":4,)"
           R"("said_total":5})"},
     failed("incompatible_response", "decode WS response payload: missing field `content_total`",
            "decode daemon payload: missing field `content_total` at line 1 column 85")},

    // Support.
    {"support_config", "{}", sent("GET", "/support/config"), {200, "[]"}, page("[]")},
    {"submit_error_report",
     R"({"input":{"z":1,"a":[]},"manual":true,"dryRun":true,"includeContact":false})",
     sent("POST", "/support/report",
          R"({"contact_alias":null,"dry_run":true,"include_contact":false,)"
          R"("input":{"a":[],"z":1},"manual":true})"),
     {200, "{}"},
     page("{}")},
    {"submit_error_report",
     R"({"input":null,"manual":false,"dryRun":false,"includeContact":true,"contactAlias":"me"})",
     sent("POST", "/support/report",
          R"({"contact_alias":"me","dry_run":false,"include_contact":true,"input":null,)"
          R"("manual":false})"),
     {200, "1"},
     page("1")},
    {"submit_error_report",
     R"({"manual":true,"dryRun":true,"includeContact":false})",
     nothing_sent(),
     {},
     rejected(missing_arg("submit_error_report", "input"))},
    {"set_error_report_consent",
     R"({"consented":true,"autoSend":false})",
     sent("POST", "/support/consent", R"({"auto_send":false,"consented":true})"),
     {200, ""},
     page("null")},

    // Plug-ins: an id stays in its one segment; enabling sends no body.
    {"get_loaded_plugins", "{}", sent("GET", "/plugins"), {200, kUnordered}, page(kSorted)},
    {"get_plugin_manifest",
     R"({"pluginId":"a/b?c#d e"})",
     sent("GET", "/plugins/a%2Fb%3Fc%23d%20e/manifest"),
     {200, "{}"},
     page("{}")},
    {"get_plugin_manifest", R"({"pluginId":""})", nothing_sent(), {}, bad_segment("")},
    {"inspect_plugin",
     R"({"sourcePath":"/tmp/p.zip"})",
     sent("POST", "/plugins/inspect", R"({"source_path":"/tmp/p.zip"})"),
     {200, "{}"},
     page("{}")},
    {"install_plugin",
     R"({"sourcePath":"p","replace":false})",
     sent("POST", "/plugins/install", R"({"replace":false,"source_path":"p"})"),
     {200, ""},
     page("null")},
    {"install_plugin",
     R"({"sourcePath":"p","replace":null})",
     nothing_sent(),
     {},
     rejected(arg_error("install_plugin", "replace", "invalid type: null, expected a boolean"))},
    {"install_plugin",
     R"({"sourcePath":"p"})",
     nothing_sent(),
     {},
     rejected(missing_arg("install_plugin", "replace"))},
    {"uninstall_plugin",
     R"({"pluginId":"p"})",
     sent("DELETE", "/plugins/p"),
     {200, "{}"},
     page("{}")},
    {"enable_plugin",
     R"({"pluginId":"p"})",
     sent("POST", "/plugins/p/enable"),
     {200, ""},
     page("null")},
    {"disable_plugin",
     R"({"pluginId":"p"})",
     sent("POST", "/plugins/p/disable"),
     {200, "2"},
     page("2")},
    {"get_plugin_routes", "{}", sent("GET", "/plugins/routes"), {200, "[]"}, page("[]")},
    {"get_plugin_widgets", "{}", sent("GET", "/plugins/widgets"), {200, "[]"}, page("[]")},
    {"get_plugin_tools", "{}", sent("GET", "/plugins/tools"), {200, "[]"}, page("[]")},

    // App sign-ins: the answer picks the path; none of the three carries a body.
    {"apps_list_requests", "{}", sent("GET", "/apps/requests"), {200, kUnordered}, page(kSorted)},
    {"apps_answer_request",
     R"({"id":"a/b c","approve":false})",
     sent("POST", "/apps/requests/a%2Fb%20c/reject"),
     {200, "{}"},
     page("{}")},
    {"apps_answer_request",
     R"({"id":"\u00e9","approve":true})",
     sent("POST", "/apps/requests/%C3%A9/approve"),
     {200, ""},
     page("null")},
    {"apps_answer_request", R"({"id":"","approve":true})", nothing_sent(), {}, bad_segment("")},
    {"apps_answer_request",
     R"({"id":"r","approve":"true"})",
     nothing_sent(),
     {},
     rejected(arg_error("apps_answer_request", "approve",
                        R"(invalid type: string "true", expected a boolean)"))},
    {"apps_approve_signin_always",
     R"({"id":"r"})",
     sent("POST", "/apps/requests/r/approve-always"),
     {200, "{}"},
     page("{}")},
    {"apps_list_clients", "{}", sent("GET", "/apps/clients"), {200, "[]"}, page("[]")},
    {"apps_revoke_client",
     R"({"key":"k"})",
     sent("POST", "/apps/clients/revoke", R"({"key":"k"})"),
     {200, "{}"},
     page("{}")},
    {"apps_list_signins", "{}", sent("GET", "/apps/signins"), {200, "[]"}, page("[]")},
    {"apps_revoke_signin",
     R"({"clientKey":"c","service":"s"})",
     sent("POST", "/apps/signins/revoke", R"({"client_key":"c","service":"s"})"),
     {200, "{}"},
     page("{}")},

    // The document app: "aid" null vs absent, no body on a rejection.
    {"vornel_list_requests", "{}", sent("GET", "/vornel/requests"), {200, "[]"}, page("[]")},
    {"vornel_answer_request",
     R"({"id":"r","approve":true})",
     sent("POST", "/vornel/requests/r/approve", R"({"aid":null})"),
     {200, "{}"},
     page("{}")},
    {"vornel_answer_request",
     R"({"id":"r","approve":true,"aid":"A"})",
     sent("POST", "/vornel/requests/r/approve", R"({"aid":"A"})"),
     {200, "{}"},
     page("{}")},
    {"vornel_answer_request",
     R"({"id":"r/1","approve":false,"aid":"A"})",
     sent("POST", "/vornel/requests/r%2F1/reject"),
     {200, "{}"},
     page("{}")},
    {"vornel_answer_request",
     R"({"id":"r","approve":false,"aid":1})",
     nothing_sent(),
     {},
     rejected(arg_error("vornel_answer_request", "aid",
                        "invalid type: integer `1`, expected a string"))},
    {"vornel_list_clients", "{}", sent("GET", "/vornel/clients"), {200, "[]"}, page("[]")},
    {"vornel_revoke_client",
     R"({"key":"k"})",
     sent("POST", "/vornel/clients/revoke", R"({"key":"k"})"),
     {200, "{}"},
     page("{}")},
    {"vornel_sign_event",
     R"({"payload":"{\"a\":1}","said":"","aid":""})",
     sent("POST", "/vornel/sign-event", R"({"aid":"","payload":"{\"a\":1}","said":""})"),
     {200, "{}"},
     page("{}")},
    {"vornel_sign_event",
     R"({"payload":"p","said":"s"})",
     nothing_sent(),
     {},
     rejected(missing_arg("vornel_sign_event", "aid"))},
    {"vornel_save_progress",
     R"({"path":"/no/such","outputPath":"o","execution":null})",
     sent("POST", "/vornel/save-progress",
          R"({"execution":null,"output_path":"o","path":"/no/such"})"),
     {200, "{}"},
     page("{}")},
    {"vornel_save_progress",
     R"({"path":"p","outputPath":"o"})",
     nothing_sent(),
     {},
     rejected(missing_arg("vornel_save_progress", "execution"))},

    // The settings update: PATCH {} without arguments, null as absent, the
    // HTTP text in the record's order, failures as bare text.
    {"update_app_settings",
     "{}",
     sent("PATCH", "/app-settings", "{}"),
     {200, R"({"auto_login_known_services":true,"history_sync_window_days":15})"},
     page(settings_page(15))},
    {"update_app_settings",
     R"({"measurementSystem":"us_customary","placesHomeLat":52,"flightMode":null,)"
     R"("deviceSyncLanOnly":["a"],"regionalLocale":"","historySyncWindowDays":7})",
     sent("PATCH", "/app-settings",
          R"({"device_sync_lan_only":["a"],"history_sync_window_days":7,)"
          R"("measurement_system":"us_customary","places_home_lat":52.0,"regional_locale":""})",
          R"({"history_sync_window_days":7,"device_sync_lan_only":["a"],"places_home_lat":52.0,)"
          R"("regional_locale":"","measurement_system":"us_customary"})"),
     {200, R"({"auto_login_known_services":true,"history_sync_window_days":7})"},
     page(settings_page(7))},
    // Each of the 26 arguments under its own name reaches its own key.
    {"update_app_settings",
     R"({"autoLoginKnownServices":true,"autoDownloadThresholdBytes":18446744073709551615,)"
     R"("historySyncWindowDays":1,"historySyncWindowCount":2,"historyAutoRequestOnJoin":false,)"
     R"("historyRespondToRequests":true,"historyRespondMaxMemberCount":3,"flightMode":false,)"
     R"("messagingEnabled":true,"marketplaceAdminAid":"EA","marketplaceEnabled":false,)"
     R"("contactDesksEnabled":true,"deviceSyncLanOnly":[],"placesEnabled":true,)"
     R"("placesDatasets":["osm"],"placesCuratorAid":"EC","placesHomeLat":-1.5,"placesHomeLon":2,)"
     R"("placesHomeLabel":"home","placesRadiusM":4,"placesBasemapEnabled":false,)"
     R"("placesBasemapUrl":"u","placesBasemapAttribution":"a","regionalLocale":"pl-PL",)"
     R"("measurementSystem":"imperial","reportTaskProject":"p"})",
     sent(
         "PATCH", "/app-settings",
         R"({"auto_download_threshold_bytes":18446744073709551615,)"
         R"("auto_login_known_services":true,"contact_desks_enabled":true,)"
         R"("device_sync_lan_only":[],"flight_mode":false,"history_auto_request_on_join":false,)"
         R"("history_respond_max_member_count":3,"history_respond_to_requests":true,)"
         R"("history_sync_window_count":2,"history_sync_window_days":1,)"
         R"("marketplace_admin_aid":"EA","marketplace_enabled":false,)"
         R"("measurement_system":"imperial","messaging_enabled":true,)"
         R"("places_basemap_attribution":"a","places_basemap_enabled":false,)"
         R"("places_basemap_url":"u","places_curator_aid":"EC","places_datasets":["osm"],)"
         R"("places_enabled":true,"places_home_label":"home","places_home_lat":-1.5,)"
         R"("places_home_lon":2.0,"places_radius_m":4,"regional_locale":"pl-PL",)"
         R"("report_task_project":"p"})",
         R"({"auto_login_known_services":true,"auto_download_threshold_bytes":18446744073709551615,)"
         R"("history_sync_window_days":1,"history_sync_window_count":2,)"
         R"("history_auto_request_on_join":false,"history_respond_to_requests":true,)"
         R"("history_respond_max_member_count":3,"flight_mode":false,"messaging_enabled":true,)"
         R"("marketplace_admin_aid":"EA","marketplace_enabled":false,)"
         R"("contact_desks_enabled":true,"device_sync_lan_only":[],"places_enabled":true,)"
         R"("places_datasets":["osm"],"places_curator_aid":"EC","places_home_lat":-1.5,)"
         R"("places_home_lon":2.0,"places_home_label":"home","places_radius_m":4,)"
         R"("places_basemap_enabled":false,"places_basemap_url":"u",)"
         R"("places_basemap_attribution":"a","regional_locale":"pl-PL",)"
         R"("measurement_system":"imperial","report_task_project":"p"})"),
     {200, R"({"auto_login_known_services":true,"history_sync_window_days":1})"},
     page(settings_page(1))},
    // Read in the record's order, whatever the page's: the first bad one is reported.
    {"update_app_settings",
     R"({"measurementSystem":"Metric","placesRadiusM":-1})",
     nothing_sent(),
     {},
     rejected(arg_error("update_app_settings", "placesRadiusM",
                        "invalid value: integer `-1`, expected u32"))},
    {"update_app_settings",
     R"({"measurementSystem":"Metric"})",
     nothing_sent(),
     {},
     rejected(arg_error("update_app_settings", "measurementSystem",
                        "unknown variant `Metric`, expected one of `metric`, `imperial`, "
                        "`us_customary`"))},
    {"update_app_settings",
     R"({"historySyncWindowDays":4294967296})",
     nothing_sent(),
     {},
     rejected(arg_error("update_app_settings", "historySyncWindowDays",
                        "invalid value: integer `4294967296`, expected u32"))},
    {"update_app_settings",
     R"({"flightMode":true})",
     sent("PATCH", "/app-settings", R"({"flight_mode":true})"),
     {422, kRefused},
     rejected("refused here")},

    // Search: defaults filled in, the HTTP text in the record's order, the
    // answer written again without what the record does not know.
    {"global_search",
     R"({"request":{"query":"budget","tz":null,"other":1}})",
     sent("POST", "/search",
          R"({"ask_ai":false,"filters":{},"limit":50,"query":"budget","semantic":true})",
          R"({"query":"budget","limit":50,"semantic":true,"filters":{},"ask_ai":false})"),
     {200, R"({"items":[{"id":"i","kind":"file","title":"t","snippet":"s","signed":false,)"
           R"("when_label":"today","when_days":0,"score":0.5,"rel":1,"deep_link":{"view":"f"},)"
           R"("x":1}],"by_type":{"file":1},"total":1,"terms":["budget"],"query_time_ms":3,)"
           R"("extra":true})"},
     page(R"({"items":[{"id":"i","kind":"file","title":"t","snippet":"s","signed":false,)"
          R"("has_file":false,"when_label":"today","when_days":0,"score":0.5,"rel":1,)"
          R"("deep_link":{"view":"f"},"meta":null}],"by_type":{"file":1},"total":1,)"
          R"("terms":["budget"],"query_time_ms":3,"interpreted":[],"relaxed":false,)"
          R"("semantic_available":false,"intent_available":false,"people_ambiguous":[]})")},
    {"global_search",
     R"({"request":{"query":"","limit":0,"semantic":false,"filters":{"kind":"mail"},"tz":"UTC"}})",
     sent("POST", "/search",
          R"({"ask_ai":false,"filters":{"kind":"mail"},"limit":0,"query":"","semantic":false,)"
          R"("tz":"UTC"})",
          R"({"query":"","limit":0,"semantic":false,"filters":{"kind":"mail"},"tz":"UTC",)"
          R"("ask_ai":false})"),
     {200, "{}"},
     failed("incompatible_response", "decode WS response payload: missing field `items`",
            "decode daemon payload: missing field `items` at line 1 column 2")},
    {"global_search",
     R"({"request":{"query":"q","limit":-1}})",
     nothing_sent(),
     {},
     rejected(arg_error("global_search", "request", "invalid value: integer `-1`, expected u64"))},
    {"global_search",
     R"({"request":{"limit":1}})",
     nothing_sent(),
     {},
     rejected(arg_error("global_search", "request", "missing field `query`"))},
    {"global_search", "{}", nothing_sent(), {}, rejected(missing_arg("global_search", "request"))},

    // The service-provider approval: optional members only when given,
    // failures as bare text.
    {"sp_auth_approve",
     R"({"nonce":"n","callbackUrl":"u","identifierAlias":"me","disclosedAttributes":{},)"
     R"("spName":null})",
     sent("POST", "/sp-auth/approve",
          R"({"callback_url":"u","disclosed_attributes":{},"identifier_alias":"me","nonce":"n"})"),
     {200, kUnordered},
     page(kSorted)},
    {"sp_auth_approve",
     R"({"nonce":"n","callbackUrl":"u","identifierAlias":"me",)"
     R"("disclosedAttributes":{"name":"Ann"},"spName":"S","purpose":"p","tosHash":"h"})",
     sent("POST", "/sp-auth/approve",
          R"({"callback_url":"u","disclosed_attributes":{"name":"Ann"},"identifier_alias":"me",)"
          R"("nonce":"n","purpose":"p","sp_name":"S","tos_hash":"h"})"),
     {404, R"({"code":"not_found","error":"no such request"})"},
     rejected("no such request")},
    {"sp_auth_approve",
     R"({"nonce":"n","callbackUrl":"u","identifierAlias":"me","disclosedAttributes":{"a":1}})",
     nothing_sent(),
     {},
     rejected(arg_error("sp_auth_approve", "disclosedAttributes",
                        "invalid type: integer `1`, expected a string"))},
    {"sp_auth_approve",
     R"({"nonce":"n","callbackUrl":"u","identifierAlias":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("sp_auth_approve", "disclosedAttributes"))},

    // Backup checks: bodies in the table's order, the records written again.
    {"backup_verify",
     R"({"passphrase":"pw","backupData":"B"})",
     sent("POST", "/backup/verify", R"({"backup_data":"B","passphrase":"pw"})",
          R"({"passphrase":"pw","backup_data":"B"})"),
     {200, R"({"valid":false,"scope":"full","created_at":"t","version":2,"categories":[],)"
           R"("plugin_data":[],"total_file_count":3,"total_bytes":0,"extra":1})"},
     page(verified_page())},
    {"backup_restore",
     R"({"passphrase":"","strategy":"merge","backupData":"B"})",
     sent("POST", "/backup/restore", R"({"backup_data":"B","passphrase":"","strategy":"merge"})",
          R"({"passphrase":"","strategy":"merge","backup_data":"B"})"),
     {200, "{}"},
     failed("incompatible_response", "decode WS response payload: missing field `status`",
            "decode daemon payload: missing field `status` at line 1 column 2")},
    {"backup_restore",
     R"({"passphrase":"pw","backupData":"B"})",
     nothing_sent(),
     {},
     rejected(missing_arg("backup_restore", "strategy"))},
};

BRIDGE_AREA_TEST(Admin, register_administration_commands, kAdminCases);

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
