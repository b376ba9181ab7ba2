// The long-lived tasks that tie the page to the local service: the
// availability check, the first WebSocket connection (five attempts, then
// the one reconnection task), the event forwarder with its channel-file
// re-reads, the restart watch, and the tray menu handler.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/link/hooks.hpp"
#include "base/async/task.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/supervisor.hpp"
#include "daemon-client/version_gate.hpp"

namespace tavrin::app {

inline constexpr std::string_view kLinkLogTarget = "tavrin_lib";

// The channel SAIDs whose file list is about to be re-read.
struct PendingRereads {
  std::mutex mutex;
  std::set<std::string> saids;
};

// The shell's side, shared by the tasks.
struct LinkHooks {
  std::shared_ptr<PageEventSink> events;
  std::shared_ptr<OpenablePaths> openable;
  std::shared_ptr<GracefulQuit> quit;
  std::shared_ptr<MainWindow> main_window;
};

using EnsureOperation = std::function<Task<daemon::EnsureOutcome>()>;

// One ensure, logged; "daemon:unreachable" with null when it failed.
Task<void> ensure_service_reachable_task(LinkHooks hooks, EnsureOperation ensure);

// Up to five connects (waits from the timing table between them), then
// starts the reconnection task, whatever the outcome. A socket too long to
// connect at ends them after the first.
Task<void> run_service_ws_link_task(daemon::DaemonClient client);

// Every service event to the page as "daemon:<name>"; channel-file events
// first start a re-read of the channel's files.
Task<void> forward_service_events(LinkHooks hooks, daemon::DaemonClient client);

// Registers the local paths of a channel's files as openable.
Task<void> reread_channel_files(daemon::DaemonClient client, LinkHooks hooks,
                                std::shared_ptr<PendingRereads> pending, std::string said);

// Every change of the connection state as "daemon:ws_state"; on each
// "connected", the version check and "app:restart_required" when needed.
Task<void> watch_service_restart(LinkHooks hooks, daemon::DaemonClient client,
                                 std::shared_ptr<daemon::RestartWatch> watch);

// "show" shows and focuses the main window and emits
// "app:window-visibility"; "quit" asks for the orderly quit.
void handle_tray_menu(const LinkHooks& hooks, std::string_view id);

}  // namespace tavrin::app
