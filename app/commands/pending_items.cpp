#include "app/commands/pending_items.hpp"

#include <utility>

#include "app/shell/handover_queue.hpp"
#include "app/shell/launch_links.hpp"
#include "base/async/runtime.hpp"

namespace tavrin::app {

namespace {

template <class T>
T take(std::mutex& mu, T& slot) {
  std::lock_guard lock(mu);
  return std::exchange(slot, T{});
}

// Told once the page has a queue's items (after the answer): later launches
// wait for all three, so that their events follow these.
void taken(const Command& cmd, shell::LaunchQueue queue) {
  if (!cmd.env().states) return;
  if (auto handovers = cmd.env().states->get<shell::HandoverQueue>()) handovers->queue_taken(queue);
}

Task<void> answer_ics_payload(Command cmd, std::string path) {
  json::Value payload =
      co_await cmd.env().runtime->blocking([&path] { return shell::read_ics_payload(path); });
  cmd.resolve(payload);
  taken(cmd, shell::LaunchQueue::CalendarFile);
}

void take_pending_ics_open(Command& cmd) {
  auto pending = cmd.state<PendingIcsOpen>("pending");
  if (!pending) return;
  std::optional<std::string> path = take(pending->mu, pending->path);
  if (!path) {
    cmd.resolve(json::Value());
    return taken(cmd, shell::LaunchQueue::CalendarFile);
  }
  // The file is read now, off the GUI thread, not when it was parked.
  cmd.env().runtime->spawn(answer_ics_payload(std::move(cmd), std::move(*path)));
}

void take_pending_launch_view(Command& cmd) {
  auto pending = cmd.state<PendingLaunchView>("pending");
  if (!pending) return;
  std::optional<json::Value> view = take(pending->mu, pending->view);
  cmd.resolve(view ? *view : json::Value());
  taken(cmd, shell::LaunchQueue::View);
}

void take_pending_launch_links(Command& cmd) {
  auto pending = cmd.state<PendingLaunchLinks>("pending");
  if (!pending) return;
  cmd.resolve(json::Value(json::Array(take(pending->mu, pending->links))));
  taken(cmd, shell::LaunchQueue::Links);
}

}  // namespace

void register_pending_commands(CommandRegistry& registry) {
  registry.add_inline("take_pending_ics_open", take_pending_ics_open);
  registry.add_inline("take_pending_launch_view", take_pending_launch_view);
  registry.add_inline("take_pending_launch_links", take_pending_launch_links);
}

}  // namespace tavrin::app
