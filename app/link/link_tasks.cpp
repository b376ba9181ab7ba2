#include "app/link/link_tasks.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "daemon-client/records/channels.hpp"
#include "daemon-client/request.hpp"
#include "daemon-client/service_path.hpp"
#include "daemon-client/ws.hpp"

namespace tavrin::app {
namespace {

void log_link(log::Level level, const std::string& message) {
  log::event(level, kLinkLogTarget, message);
}

// The real wait a duration of the timing table stands for.
std::string whole_seconds(Timings::Duration d) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(timings().real(d)).count());
}

bool has_text(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  const std::string* text = v ? v->if_string() : nullptr;
  return text && !trim_unicode_white_space(*text).empty();
}

// The channel of a channel-file event whose file is on this computer.
std::optional<std::string> channel_to_reread(const daemon::ServiceEvent& event) {
  if (event.event != "file_downloaded" && event.event != "file_shared" &&
      event.event != "file_cached")
    return std::nullopt;
  const json::Value* record = &event.data;
  if (const json::Value* entry = event.data.is_object() ? event.data.find("entry") : nullptr)
    record = entry;
  if (!record->is_object()) return std::nullopt;
  if (!has_text(*record, "local_path") && !has_text(*record, "existing_local_path"))
    return std::nullopt;
  const json::Value* said = record->find("channel_said");
  const std::string* text = said ? said->if_string() : nullptr;
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

}  // namespace

Task<void> ensure_service_reachable_task(LinkHooks hooks, EnsureOperation ensure) {
  daemon::EnsureOutcome outcome = co_await ensure();
  log_link(log::Level::Info, "ensure tavrin-serviced: " + daemon::debug_text(outcome));
  if (outcome.kind == daemon::EnsureOutcome::Kind::Unreachable && hooks.events)
    (void)hooks.events->emit("daemon:unreachable", "null");
}

Task<void> run_service_ws_link_task(daemon::DaemonClient client) {
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto connected = co_await daemon::connect_service_ws(client);
    if (connected) {
      log_link(log::Level::Info, "WebSocket connected to serviced");
      break;
    }
    // Every attempt would fail the same way; the connect said why, and the
    // reconnection waits for another socket or endpoint.
    if (daemon::too_long_socket(client.transport()->config)) break;
    if (attempt == kAttempts) {
      log_link(log::Level::Warn, "WebSocket connection failed after " + std::to_string(kAttempts) +
                                     " attempts, using HTTP fallback: " + connected.error().text());
      break;
    }
    const auto wait = timings().link_attempt_waits[static_cast<std::size_t>(attempt - 1)];
    log_link(log::Level::Info, "WebSocket connect attempt " + std::to_string(attempt) +
                                   " failed (" + connected.error().text() + "), retrying in " +
                                   whole_seconds(wait) + "s...");
    co_await sleep_for(std::chrono::duration_cast<Duration>(wait));
  }
  spawn(co_await current_executor(), daemon::reconnect_service_ws(client));
}

Task<void> reread_channel_files(daemon::DaemonClient client, LinkHooks hooks,
                                std::shared_ptr<PendingRereads> pending, std::string said) {
  {
    std::lock_guard lock(pending->mutex);
    pending->saids.erase(said);
  }
  daemon::PathArg path = daemon::service_path("/messaging/channels", said, "/files");
  auto files = co_await daemon::get<std::vector<ChannelFileEntry>>(client, std::move(path));
  if (!files) {
    log::event(log::Level::Warn, kLinkLogTarget,
               "could not re-read channel files: " + files.error().chain_text(),
               {{"channel", said}});
    co_return;
  }
  if (!hooks.openable) co_return;
  std::vector<std::string> paths;
  for (ChannelFileEntry& entry : *files) {
    if (entry.local_path) paths.push_back(std::move(*entry.local_path));
    if (entry.existing_local_path) paths.push_back(std::move(*entry.existing_local_path));
  }
  co_await hooks.openable->add(std::move(paths));
}

Task<void> forward_service_events(LinkHooks hooks, daemon::DaemonClient client) {
  BroadcastReceiver<daemon::ServiceEvent> events = client.subscribe_events();
  auto pending = std::make_shared<PendingRereads>();
  const Executor ex = co_await current_executor();
  while (true) {
    BroadcastItem<daemon::ServiceEvent> item = co_await events.recv();
    if (item.kind == BroadcastItem<daemon::ServiceEvent>::Kind::Lagged) {
      log_link(log::Level::Warn,
               "Event listener lagged, missed " + std::to_string(item.missed) + " events");
      continue;
    }
    if (item.kind == BroadcastItem<daemon::ServiceEvent>::Kind::Closed) {
      log_link(log::Level::Info, "Event channel closed, stopping event forwarder");
      co_return;
    }
    const daemon::ServiceEvent& event = *item.value;
    if (auto said = channel_to_reread(event)) {
      bool fresh;
      {
        std::lock_guard lock(pending->mutex);
        fresh = pending->saids.insert(*said).second;
      }
      if (fresh) spawn(ex, reread_channel_files(client, hooks, pending, *said));
    }
    const std::string name = "daemon:" + event.event;
    if (!hooks.events) continue;
    if (auto emitted = hooks.events->emit(name, json::to_text(event.data)); !emitted)
      log_link(log::Level::Warn, "Failed to emit event " + name + ": " + emitted.error().text());
  }
}

Task<void> watch_service_restart(LinkHooks hooks, daemon::DaemonClient client,
                                 std::shared_ptr<daemon::RestartWatch> watch) {
  // A receiver that has seen only the first value: a state published before
  // this task started wakes it at once.
  WatchReceiver<daemon::WsConnectionState> state = client.state_receiver();
  while (co_await state.changed()) {
    const daemon::WsConnectionState now = state.borrow();
    const std::string name(daemon::ws_state_name(now));
    if (hooks.events) (void)hooks.events->emit("daemon:ws_state", json::to_text(json::Value(name)));
    if (now.kind != daemon::WsConnectionState::Kind::Connected || !watch) continue;
    daemon::RestartVerdict verdict = co_await daemon::check_service_version(client, *watch);
    if (verdict.required && hooks.events)
      (void)hooks.events->emit("app:restart_required", to_page_text(verdict));
  }
}

void handle_tray_menu(const LinkHooks& hooks, std::string_view id) {
  if (id == "show") {
    if (!hooks.main_window || !hooks.main_window->exists()) return;
    (void)hooks.main_window->show();
    (void)hooks.main_window->focus();
    if (hooks.events) (void)hooks.events->emit("app:window-visibility", "true");
  } else if (id == "quit") {
    if (hooks.quit) hooks.quit->request();
  }
}

}  // namespace tavrin::app
