#include "app/commands/pending_items.hpp"

#include <utility>
#include <vector>

#include "app/shell/app_port.hpp"
#include "app/shell/launch_links.hpp"
#include "base/async/runtime.hpp"
#include "base/process_settings.hpp"

namespace tavrin::app {

namespace {

template <class T>
bool none(const std::optional<T>& value) {
  return !value;
}
template <class T>
bool none(const std::vector<T>& value) {
  return value.empty();
}

// A take by document `page`: what an earlier document was handed and never
// said it listed, else what is parked. The same document taking again has
// listed what it got: the app lets it go. A document that has gone takes
// nothing and lets nothing go: what it was handed goes to the next.
template <class Pending, class T>
T take(Pending& pending, T Pending::*parked, const Command& cmd) {
  const std::uint64_t page = cmd.page();
  std::lock_guard lock(pending.mu);
  if (cmd.page_ended()) return T{};
  if (!none(pending.handed) && pending.handed_to == page) pending.handed = T{};
  if (none(pending.handed)) pending.handed = std::exchange(pending.*parked, T{});
  pending.handed_to = page;
  return pending.handed;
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
    // The file's text would stay in the allocator's heap once freed.
    free_giving_back(payload);
  }
}

void take_pending_ics_open(Command& cmd) {
  if (!from_main_page(cmd, json::Value())) return;
  auto pending = cmd.state<PendingIcsOpen>("pending");
  if (!pending) return;
  std::optional<std::string> path = take(*pending, &PendingIcsOpen::path, cmd);
  if (!path) return cmd.resolve(json::Value());
  // The file is read now, off the GUI thread, not when it was parked.
  cmd.env().runtime->spawn(answer_ics_payload(std::move(cmd), std::move(*path)));
}

void take_pending_launch_view(Command& cmd) {
  if (!from_main_page(cmd, json::Value())) return;
  auto pending = cmd.state<PendingLaunchView>("pending");
  if (!pending) return;
  std::optional<json::Value> view = take(*pending, &PendingLaunchView::view, cmd);
  cmd.resolve(view ? *view : json::Value());
}

void take_pending_launch_links(Command& cmd) {
  if (!from_main_page(cmd, json::Value(json::Array{}))) return;
  auto pending = cmd.state<PendingLaunchLinks>("pending");
  if (!pending) return;
  cmd.resolve(json::Value(json::Array(take(*pending, &PendingLaunchLinks::links, cmd))));
}

}  // namespace

namespace {

template <class Pending, class T>
bool left(Pending& pending, T Pending::*parked) {
  std::lock_guard lock(pending.mu);
  return !none(pending.*parked) || !none(pending.handed);
}

}  // namespace

bool pending_left(PendingIcsOpen& pending) {
  return left(pending, &PendingIcsOpen::path);
}
bool pending_left(PendingLaunchView& pending) {
  return left(pending, &PendingLaunchView::view);
}
bool pending_left(PendingLaunchLinks& pending) {
  return left(pending, &PendingLaunchLinks::links);
}

namespace {

template <class Pending>
bool unconfirmed_by(Pending& pending, std::uint64_t page) {
  std::lock_guard lock(pending.mu);
  return !none(pending.handed) && pending.handed_to == page;
}

}  // namespace

bool pending_unconfirmed_by(PendingIcsOpen& pending, std::uint64_t page) {
  return unconfirmed_by(pending, page);
}
bool pending_unconfirmed_by(PendingLaunchView& pending, std::uint64_t page) {
  return unconfirmed_by(pending, page);
}
bool pending_unconfirmed_by(PendingLaunchLinks& pending, std::uint64_t page) {
  return unconfirmed_by(pending, page);
}

namespace {

template <class Pending, class T>
void withdraw(Pending& pending, T Pending::*parked) {
  std::lock_guard lock(pending.mu);
  pending.*parked = T{};
  pending.handed = T{};
}

}  // namespace

void withdraw_pending(PendingIcsOpen& pending) {
  withdraw(pending, &PendingIcsOpen::path);
}
void withdraw_pending(PendingLaunchView& pending) {
  withdraw(pending, &PendingLaunchView::view);
}
void withdraw_pending(PendingLaunchLinks& pending) {
  withdraw(pending, &PendingLaunchLinks::links);
}

void register_pending_commands(CommandRegistry& registry) {
  registry.add_inline("take_pending_ics_open", take_pending_ics_open);
  registry.add_inline("take_pending_launch_view", take_pending_launch_view);
  registry.add_inline("take_pending_launch_links", take_pending_launch_links);
}

}  // namespace tavrin::app
