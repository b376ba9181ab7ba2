// What the first launch carried before the page could listen: a calendar
// file, a view request and link events. The run function parks them here;
// the page takes each once it has loaded.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "base/json/value.hpp"

namespace tavrin::app {

struct PendingIcsOpen {
  std::mutex mu;
  std::optional<std::string> path;
};

struct PendingLaunchView {
  std::mutex mu;
  std::optional<json::Value> view;  // a view request object
};

struct PendingLaunchLinks {
  std::mutex mu;
  std::vector<json::Value> links;  // {"event", "payload"} in launch order
};

void register_pending_commands(CommandRegistry& registry);

}  // namespace tavrin::app
