#include "app/commands/pending_items.hpp"

#include <utility>

#include "app/shell/app_port.hpp"
#include "app/shell/launch_links.hpp"
#include "base/async/runtime.hpp"
#include "base/process_settings.hpp"

namespace tavrin::app {

namespace {

template <class T>
T take(std::mutex& mu, T& slot) {
  std::lock_guard lock(mu);
  return std::exchange(slot, T{});
}

// The launch's queues are the main window's page's: another window loading
// the same page (the context window) gets nothing and takes nothing.
bool from_main_page(Command& cmd, json::Value nothing) {
  if (cmd.window_label() == shell::kMainWindow) return true;
  cmd.resolve(nothing);
  return false;
}

Task<void> answer_ics_payload(Command cmd, std::string path) {
  {
    json::Value payload =
        co_await cmd.env().runtime->blocking([&path] { return shell::read_ics_payload(path); });
    cmd.resolve(payload);
  }
  // The file's text and its payload, freed just now, would stay in the
  // allocator's arenas.
  give_back_freed_memory();
}

void take_pending_ics_open(Command& cmd) {
  if (!from_main_page(cmd, json::Value())) return;
  auto pending = cmd.state<PendingIcsOpen>("pending");
  if (!pending) return;
  std::optional<std::string> path = take(pending->mu, pending->path);
  if (!path) return cmd.resolve(json::Value());
  // The file is read now, off the GUI thread, not when it was parked.
  cmd.env().runtime->spawn(answer_ics_payload(std::move(cmd), std::move(*path)));
}

void take_pending_launch_view(Command& cmd) {
  if (!from_main_page(cmd, json::Value())) return;
  auto pending = cmd.state<PendingLaunchView>("pending");
  if (!pending) return;
  std::optional<json::Value> view = take(pending->mu, pending->view);
  cmd.resolve(view ? *view : json::Value());
}

void take_pending_launch_links(Command& cmd) {
  if (!from_main_page(cmd, json::Value(json::Array{}))) return;
  auto pending = cmd.state<PendingLaunchLinks>("pending");
  if (!pending) return;
  cmd.resolve(json::Value(json::Array(take(pending->mu, pending->links))));
}

}  // namespace

void register_pending_commands(CommandRegistry& registry) {
  registry.add_inline("take_pending_ics_open", take_pending_ics_open);
  registry.add_inline("take_pending_launch_view", take_pending_launch_view);
  registry.add_inline("take_pending_launch_links", take_pending_launch_links);
}

}  // namespace tavrin::app
