// What the first launch carried before the page could listen: a calendar
// file, a view request and link events. The run function parks them here;
// the page takes each once it has loaded. What a take hands one document of
// the main window's page stays with the app until that document takes
// again, which says it listed it: a document that ends before that leaves
// it to the next one, so each document gets it once and none loses it.
#pragma once

#include <cstdint>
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
  std::optional<std::string> handed;  // to document `handed_to`, not listed yet
  std::uint64_t handed_to = 0;
};

struct PendingLaunchView {
  std::mutex mu;
  std::optional<json::Value> view;  // a view request object
  std::optional<json::Value> handed;
  std::uint64_t handed_to = 0;
};

struct PendingLaunchLinks {
  std::mutex mu;
  std::vector<json::Value> links;  // {"event", "payload"} in launch order
  std::vector<json::Value> handed;
  std::uint64_t handed_to = 0;
};

// Whether it holds something no page has listed yet: parked, or handed to
// a document that has not said it listed it.
bool pending_left(PendingIcsOpen& pending);
bool pending_left(PendingLaunchView& pending);
bool pending_left(PendingLaunchLinks& pending);
// Whether document `page` holds something of it that it has not said it
// listed yet (its next take would say so).
bool pending_unconfirmed_by(PendingIcsOpen& pending, std::uint64_t page);
bool pending_unconfirmed_by(PendingLaunchView& pending, std::uint64_t page);
bool pending_unconfirmed_by(PendingLaunchLinks& pending, std::uint64_t page);

// No page of this process takes it any more: another instance was handed
// what is left of it.
void withdraw_pending(PendingIcsOpen& pending);
void withdraw_pending(PendingLaunchView& pending);
void withdraw_pending(PendingLaunchLinks& pending);

void register_pending_commands(CommandRegistry& registry);

}  // namespace tavrin::app
