// The task manager: tasks, their queries, reports and statistics, workflows
// and the widgets that share tasks. The service keeps every task; these
// commands carry the page's values to it and its answers back.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_task_commands(CommandRegistry& registry);

}  // namespace tavrin::app
