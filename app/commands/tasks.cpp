#include "app/commands/tasks.hpp"

#include <string>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/tasks.hpp"
#include "daemon-client/service_path.hpp"

namespace tavrin::app {
namespace {

using json::Value;

// The page's own values (`req`, `fields`, `widgetPayload`) go unchecked:
// only the service knows their shapes. Bodies built from several page keys
// go with their keys sorted on both roads.
constexpr auto kTaskRows = bridge_table(
    // Single tasks.
    bridge<TaskItem>("task_get", "GET", "/tasks/{said}"),
    bridge<TaskItem>("task_create", "POST", "/tasks", body_arg("req")),
    bridge<TaskItem>("task_modify", "PUT", "/tasks/{said}", member<Value>("fields")),
    bridge<TaskItem>("task_delete", "DELETE", "/tasks/{said}"),
    bridge<TaskItem>("task_start", "POST", "/tasks/{said}/start"),
    bridge<TaskItem>("task_stop", "POST", "/tasks/{said}/stop"),
    bridge<TaskItem>("task_complete", "POST", "/tasks/{said}/complete"),
    bridge<TaskItem>("task_restore", "POST", "/tasks/{said}/restore",
                     member("toStatus", "to_status")),
    bridge<TaskItem>("task_annotate", "POST", "/tasks/{said}/annotate", member("text")),
    bridge<TaskItem>("task_assign", "POST", "/tasks/{said}/assign", member("aid")),
    bridge<TaskItem>("task_unassign", "POST", "/tasks/{said}/unassign", member("aid")),
    bridge<TaskItem>("task_add_dependency", "POST", "/tasks/{said}/depend",
                     member("depSaid", "task_said")),

    // Queries, reports and statistics.
    bridge<std::vector<Value>>("task_events", "GET", "/tasks/{said}/events"),
    bridge<Value>("task_origin", "GET", "/tasks/{said}/origin"),
    bridge<std::vector<TaskItem>>("task_report", "GET", "/tasks/report/{name}"),
    bridge<std::vector<TaskItem>>("task_filter", "POST", "/tasks/filter", body_arg("req")),
    bridge<TaskStats>("task_stats", "GET", "/tasks/stats"),
    bridge<CountMap>("task_projects", "GET", "/tasks/projects"),
    bridge<CountMap>("task_tags", "GET", "/tasks/tags"),
    bridge<std::vector<TaskItem>>("task_by_channel", "GET", "/tasks/by-channel/{channelSaid}"),
    bridge<TaskItem>("task_undo", "POST", "/tasks/{said}/undo"),
    bridge<Value>("task_remove_dependency", "DELETE", "/tasks/{said}/depend/{depSaid}"),

    // Workflows and widgets.
    bridge<TaskItem>("task_create_from_message", "POST", "/tasks/from-message", body_arg("req")),
    bridge<TaskItem>("task_attach_workflow", "POST", "/tasks/{said}/workflow/attach",
                     member("workflowId", "workflow_id")),
    bridge<TaskItem>("task_workflow_transition", "POST",
                     "/tasks/{said}/workflow/{workflowId}/transition",
                     member("fromState", "from_state"), member("toState", "to_state")),
    bridge<Value>("task_widget_share", "POST", "/tasks/widget/share", body_arg("req")),
    bridge<Value>("task_widget_batch_share", "POST", "/tasks/widget/batch-share", body_arg("req")),
    bridge<Value>("task_widget_accept", "POST", "/tasks/widget/accept",
                  member("widgetId", "widget_id"), member("taskSaid", "task_said"),
                  member<Value>("widgetPayload", "widget_payload").or_null()),
    bridge<Value>("task_widget_decline", "POST", "/tasks/widget/decline",
                  member("widgetId", "widget_id"), member("taskSaid", "task_said"),
                  member<Value>("widgetPayload", "widget_payload").or_null()));

// The page's `params` become the query: scalar members only, by key.
Task<void> task_list(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto params = cmd.arg<Value>("params");
  if (!params) co_return;
  Result<std::vector<TaskItem>> tasks = co_await client->get<std::vector<TaskItem>>(
      "/tasks" + daemon::query_string_from_json(*params));
  cmd.answer(tasks);
}

}  // namespace

void register_task_commands(CommandRegistry& r) {
  add_bridges(r, kTaskRows);
  r.add_task("task_list", task_list);
}

}  // namespace tavrin::app
