// The task commands through the real dispatcher against the fake service,
// over the WebSocket and over HTTP: single tasks, queries, reports and
// statistics, workflows and widgets; the page's own values sent unchanged,
// one-member bodies under their service keys, the query that `task_list`
// builds from `params`, and the argument texts that stop a call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/tasks.hpp"
#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::arg_error;
using test::bad_segment;
using test::BridgeCase;
using test::empty_answer_fails;
using test::failed;
using test::missing_arg;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

// A task as the service sends it (keys out of order, one it does not know),
// and as the page gets it: declaration order, defaults written.
const std::string kTask =
    R"({"urgency":1.5,"said":"S","status":"pending","description":"d","owner_aid":"O",)"
    R"("created_at":"t0","modified_at":"t1","event_count":2,"last_event_said":"E","x":1})";
const std::string kTaskPage =
    R"({"said":"S","description":"d","status":"pending","tags":[],"depends":[],"owner_aid":"O",)"
    R"("assignee_aids":[],"annotations":[],"udas":null,"created_at":"t0","modified_at":"t1",)"
    R"("urgency":1.5,"event_count":2,"last_event_said":"E","description_version":0})";
const std::string kValue = R"({"z":1,"a":{"d":2,"c":1}})";
const std::string kValuePage = R"({"a":{"c":1,"d":2},"z":1})";
const std::string kNoTask = R"({"code":"not_found","error":"no task S"})";

std::string list_of(const std::string& item) {
  return "[" + item + "," + item + "]";
}

const std::string kStats =
    R"({"tags":{"z":1,"b":2},"projects":{"p2":3,"p1":4},"blocked":9,"overdue":8,"recurring":7,)"
    R"("deleted":6,"completed":5,"waiting":4,"active":3,"pending":2,"total":1})";
const std::string kStatsPage =
    R"({"total":1,"pending":2,"active":3,"waiting":4,"completed":5,"deleted":6,"recurring":7,)"
    R"("overdue":8,"blocked":9,"projects":{"p1":4,"p2":3},"tags":{"b":2,"z":1}})";
const std::string kZeroStats =
    R"({"total":0,"pending":0,"active":0,"waiting":0,"completed":0,"deleted":0,"recurring":0,)"
    R"("overdue":0,"blocked":0,"projects":{},"tags":{}})";

const std::vector<BridgeCase> kSingleTaskCases = {
    // A segment stays one whatever it holds; keys the command does not name
    // are ignored.
    {"task_get",
     R"({"said":"a b/c","widgetPayload":1})",
     sent("GET", "/tasks/a%20b%2Fc"),
     {200, kTask},
     page(kTaskPage)},
    {"task_get",
     R"({"said":"S"})",
     sent("GET", "/tasks/S"),
     {404, kNoTask},
     failed("not_found", "no task S")},
    {"task_get",
     R"({"said":"S"})",
     sent("GET", "/tasks/S"),
     {200, ""},
     empty_answer_fails("struct TaskItem")},
    {"task_get", R"({"said":""})", nothing_sent(), {}, bad_segment("")},
    {"task_get", "{}", nothing_sent(), {}, rejected(missing_arg("task_get", "said"))},
    {"task_get",
     R"({"said":5})",
     nothing_sent(),
     {},
     rejected(arg_error("task_get", "said", "invalid type: integer `5`, expected a string"))},
    // The page's `req` is the whole body, null included.
    {"task_create",
     R"({"req":{"b":[1],"a":"x"}})",
     sent("POST", "/tasks", R"({"a":"x","b":[1]})"),
     {201, kTask},
     page(kTaskPage)},
    {"task_create",
     R"({"req":null})",
     sent("POST", "/tasks", "null"),
     {201, kTask},
     page(kTaskPage)},
    {"task_create", "{}", nothing_sent(), {}, rejected(missing_arg("task_create", "req"))},
    // `fields` is wrapped whole, whatever it is.
    {"task_modify",
     R"({"said":"S","fields":{"z":1,"a":[]}})",
     sent("PUT", "/tasks/S", R"({"fields":{"a":[],"z":1}})"),
     {200, kTask},
     page(kTaskPage)},
    {"task_modify",
     R"({"said":"S","fields":null})",
     sent("PUT", "/tasks/S", R"({"fields":null})"),
     {200, kTask},
     page(kTaskPage)},
    {"task_modify",
     R"({"said":"S"})",
     nothing_sent(),
     {},
     rejected(missing_arg("task_modify", "fields"))},
    {"task_delete", R"({"said":"S"})", sent("DELETE", "/tasks/S"), {200, kTask}, page(kTaskPage)},
    {"task_delete",
     R"({"said":"S"})",
     sent("DELETE", "/tasks/S"),
     {204, ""},
     empty_answer_fails("struct TaskItem")},
    // Work on a task: POSTs without a body.
    {"task_start",
     R"({"said":"S"})",
     sent("POST", "/tasks/S/start"),
     {200, kTask},
     page(kTaskPage)},
    {"task_stop", R"({"said":"S"})", sent("POST", "/tasks/S/stop"), {200, kTask}, page(kTaskPage)},
    {"task_complete",
     R"({"said":"S"})",
     sent("POST", "/tasks/S/complete"),
     {200, ""},
     empty_answer_fails("struct TaskItem")},
    {"task_undo", R"({"said":"S"})", sent("POST", "/tasks/S/undo"), {200, kTask}, page(kTaskPage)},
    // One-member bodies under the service's keys.
    {"task_restore",
     R"({"said":"S","toStatus":"pending"})",
     sent("POST", "/tasks/S/restore", R"({"to_status":"pending"})"),
     {200, kTask},
     page(kTaskPage)},
    {"task_restore",
     R"({"said":"S"})",
     nothing_sent(),
     {},
     rejected(missing_arg("task_restore", "toStatus"))},
    {"task_restore", "{}", nothing_sent(), {}, rejected(missing_arg("task_restore", "said"))},
    {"task_annotate",
     R"({"said":"S","text":"a \"q\" é"})",
     sent("POST", "/tasks/S/annotate", R"({"text":"a \"q\" é"})"),
     {200, kTask},
     page(kTaskPage)},
    {"task_assign",
     R"({"said":"S","aid":"E1"})",
     sent("POST", "/tasks/S/assign", R"({"aid":"E1"})"),
     {200, kTask},
     page(kTaskPage)},
    {"task_assign",
     R"({"said":"S","aid":null})",
     nothing_sent(),
     {},
     rejected(arg_error("task_assign", "aid", "invalid type: null, expected a string"))},
    {"task_unassign",
     R"({"said":"S","aid":"E1"})",
     sent("POST", "/tasks/S/unassign", R"({"aid":"E1"})"),
     {200, kTask},
     page(kTaskPage)},
    {"task_add_dependency",
     R"({"said":"S","depSaid":"D"})",
     sent("POST", "/tasks/S/depend", R"({"task_said":"D"})"),
     {200, kTask},
     page(kTaskPage)},
};
BRIDGE_AREA_TEST(SingleTasks, register_task_commands, kSingleTaskCases);

const std::vector<BridgeCase> kQueryCases = {
    // `params`: only scalar members, by ascending key, each pair encoded.
    {"task_list", R"({"params":null})", sent("GET", "/tasks"), {200, "[]"}, page("[]")},
    {"task_list", R"({"params":"status=x"})", sent("GET", "/tasks"), {200, "[]"}, page("[]")},
    {"task_list", R"({"params":[1]})", sent("GET", "/tasks"), {200, "[]"}, page("[]")},
    {"task_list", R"({"params":{}})", sent("GET", "/tasks"), {200, "[]"}, page("[]")},
    {"task_list",
     R"({"params":{"a":null,"b":[1],"c":{"d":1}}})",
     sent("GET", "/tasks"),
     {200, list_of(kTask)},
     page(list_of(kTaskPage))},
    {"task_list",
     R"({"params":{"status":"pending","limit":20,"done":false}})",
     sent("GET", "/tasks?done=false&limit=20&status=pending"),
     {200, "[]"},
     page("[]")},
    {"task_list",
     R"({"params":{"project":"Q3 plan/é","a b":"","x":2.5,"y":-3,"z":true}})",
     sent("GET", "/tasks?a%20b=&project=Q3%20plan%2F%C3%A9&x=2.5&y=-3&z=true"),
     {200, "[]"},
     page("[]")},
    {"task_list", "{}", nothing_sent(), {}, rejected(missing_arg("task_list", "params"))},
    {"task_list",
     R"({"params":{}})",
     sent("GET", "/tasks"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"task_list",
     R"({"params":{}})",
     sent("GET", "/tasks"),
     {200, kTask},
     failed("incompatible_response",
            "decode WS response payload: invalid type: map, expected a sequence",
            "decode daemon payload: invalid type: map, expected a sequence at line 1 column 1")},
    // Untyped values pass through in key order.
    {"task_events",
     R"({"said":"S"})",
     sent("GET", "/tasks/S/events"),
     {200, "[" + kValue + ",3]"},
     page("[" + kValuePage + ",3]")},
    {"task_events", R"({"said":"S"})", sent("GET", "/tasks/S/events"), {200, "[]"}, page("[]")},
    {"task_events",
     R"({"said":"S"})",
     sent("GET", "/tasks/S/events"),
     {200, kValue},
     failed("incompatible_response",
            "decode WS response payload: invalid type: map, expected a sequence",
            "decode daemon payload: invalid type: map, expected a sequence at line 1 column 1")},
    {"task_origin",
     R"({"said":"S"})",
     sent("GET", "/tasks/S/origin"),
     {200, kValue},
     page(kValuePage)},
    {"task_origin", R"({"said":"S"})", sent("GET", "/tasks/S/origin"), {200, ""}, page("null")},
    {"task_report",
     R"({"name":"by week/all"})",
     sent("GET", "/tasks/report/by%20week%2Fall"),
     {200, list_of(kTask)},
     page(list_of(kTaskPage))},
    {"task_report", R"({"name":"w"})", sent("GET", "/tasks/report/w"), {200, "[]"}, page("[]")},
    // Any `req` is sent as it is; only the service judges it.
    {"task_filter",
     R"({"req":"pending"})",
     sent("POST", "/tasks/filter", R"("pending")"),
     {200, "[]"},
     page("[]")},
    {"task_filter",
     R"({"req":{"tags":["x"],"done":false}})",
     sent("POST", "/tasks/filter", R"({"done":false,"tags":["x"]})"),
     {200, list_of(kTask)},
     page(list_of(kTaskPage))},
    {"task_filter",
     R"({"req":{}})",
     sent("POST", "/tasks/filter", "{}"),
     {200, ""},
     empty_answer_fails("a sequence")},
    // Eleven members always, the two count maps by ascending name.
    {"task_stats", "{}", sent("GET", "/tasks/stats"), {200, kStats}, page(kStatsPage)},
    {"task_stats", "{}", sent("GET", "/tasks/stats"), {200, kZeroStats}, page(kZeroStats)},
    {"task_stats",
     "{}",
     sent("GET", "/tasks/stats"),
     {200, ""},
     empty_answer_fails("struct TaskStats")},
    {"task_projects",
     "{}",
     sent("GET", "/tasks/projects"),
     {200, R"({"z":1,"a":18446744073709551615})"},
     page(R"({"a":18446744073709551615,"z":1})")},
    {"task_projects", "{}", sent("GET", "/tasks/projects"), {200, "{}"}, page("{}")},
    {"task_projects",
     "{}",
     sent("GET", "/tasks/projects"),
     {200, R"({"a":-1})"},
     failed(
         "incompatible_response",
         "decode WS response payload: invalid value: integer `-1`, expected usize",
         "decode daemon payload: invalid value: integer `-1`, expected usize at line 1 column 7")},
    {"task_tags",
     "{}",
     sent("GET", "/tasks/tags"),
     {200, R"({"b":2,"a":1})"},
     page(R"({"a":1,"b":2})")},
    {"task_tags",
     "{}",
     sent("GET", "/tasks/tags"),
     {200, R"({"a":1.5})"},
     failed("incompatible_response",
            "decode WS response payload: invalid type: floating point `1.5`, expected usize",
            "decode daemon payload: invalid type: floating point `1.5`, expected usize at line 1 "
            "column 8")},
    {"task_tags", "{}", sent("GET", "/tasks/tags"), {200, ""}, empty_answer_fails("a map")},
    {"task_by_channel",
     R"({"channelSaid":"C/1"})",
     sent("GET", "/tasks/by-channel/C%2F1"),
     {200, list_of(kTask)},
     page(list_of(kTaskPage))},
    {"task_by_channel",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("task_by_channel", "channelSaid"))},
    {"task_remove_dependency",
     R"({"said":"S","depSaid":"D/2"})",
     sent("DELETE", "/tasks/S/depend/D%2F2"),
     {200, ""},
     page("null")},
    {"task_remove_dependency",
     R"({"said":"S","depSaid":"D"})",
     sent("DELETE", "/tasks/S/depend/D"),
     {200, kValue},
     page(kValuePage)},
    {"task_remove_dependency",
     R"({"said":"S"})",
     nothing_sent(),
     {},
     rejected(missing_arg("task_remove_dependency", "depSaid"))},
    {"task_remove_dependency",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("task_remove_dependency", "said"))},
};
BRIDGE_AREA_TEST(TaskQueries, register_task_commands, kQueryCases);

const std::vector<BridgeCase> kWorkflowCases = {
    {"task_create_from_message",
     R"({"req":{"message_said":"M","b":null}})",
     sent("POST", "/tasks/from-message", R"({"b":null,"message_said":"M"})"),
     {200, kTask},
     page(kTaskPage)},
    {"task_create_from_message",
     R"({"req":1})",
     sent("POST", "/tasks/from-message", "1"),
     {200, ""},
     empty_answer_fails("struct TaskItem")},
    {"task_attach_workflow",
     R"({"said":"S","workflowId":"W"})",
     sent("POST", "/tasks/S/workflow/attach", R"({"workflow_id":"W"})"),
     {200, kTask},
     page(kTaskPage)},
    // A move to the same state is still sent: the service judges every move.
    {"task_workflow_transition",
     R"({"said":"S","workflowId":"w 1","fromState":"open","toState":"open"})",
     sent("POST", "/tasks/S/workflow/w%201/transition",
          R"({"from_state":"open","to_state":"open"})"),
     {200, kTask},
     page(kTaskPage)},
    {"task_workflow_transition",
     R"({"said":"S","workflowId":"W","fromState":"a"})",
     nothing_sent(),
     {},
     rejected(missing_arg("task_workflow_transition", "toState"))},
    {"task_workflow_transition",
     R"({"said":"S","fromState":"a"})",
     nothing_sent(),
     {},
     rejected(missing_arg("task_workflow_transition", "workflowId"))},
    {"task_widget_share",
     R"({"req":[{"b":1,"a":2}]})",
     sent("POST", "/tasks/widget/share", R"([{"a":2,"b":1}])"),
     {200, kValue},
     page(kValuePage)},
    {"task_widget_batch_share",
     R"({"req":"all"})",
     sent("POST", "/tasks/widget/batch-share", R"("all")"),
     {200, ""},
     page("null")},
    // The widget answer: three members always, the payload null when absent.
    {"task_widget_accept",
     R"({"widgetId":"W","taskSaid":"S"})",
     sent("POST", "/tasks/widget/accept",
          R"({"task_said":"S","widget_id":"W","widget_payload":null})"),
     {200, kValue},
     page(kValuePage)},
    {"task_widget_accept",
     R"({"widgetId":"W","taskSaid":"S","widgetPayload":null})",
     sent("POST", "/tasks/widget/accept",
          R"({"task_said":"S","widget_id":"W","widget_payload":null})"),
     {200, "[]"},
     page("[]")},
    {"task_widget_accept",
     R"({"widgetId":"W","taskSaid":"S","widgetPayload":{"z":[1],"a":"x"}})",
     sent("POST", "/tasks/widget/accept",
          R"({"task_said":"S","widget_id":"W","widget_payload":{"a":"x","z":[1]}})"),
     {200, ""},
     page("null")},
    {"task_widget_accept",
     R"({"taskSaid":"S"})",
     nothing_sent(),
     {},
     rejected(missing_arg("task_widget_accept", "widgetId"))},
    {"task_widget_decline",
     R"({"widgetId":"W","taskSaid":"S","widgetPayload":"why"})",
     sent("POST", "/tasks/widget/decline",
          R"({"task_said":"S","widget_id":"W","widget_payload":"why"})"),
     {409, R"({"code":"conflict","error":"already answered"})"},
     failed("conflict", "already answered")},
    {"task_widget_decline",
     R"({"widgetId":"W","taskSaid":7})",
     nothing_sent(),
     {},
     rejected(arg_error("task_widget_decline", "taskSaid",
                        "invalid type: integer `7`, expected a string"))},
};
BRIDGE_AREA_TEST(TaskWorkflows, register_task_commands, kWorkflowCases);

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
