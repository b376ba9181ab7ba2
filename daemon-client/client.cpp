#include "daemon-client/client.hpp"

#include "base/config.hpp"
#include "daemon-client/http.hpp"
#include "daemon-client/transport.hpp"

namespace tavrin::daemon {

std::string_view ws_state_name(const WsConnectionState& state) {
  switch (state.kind) {
    case WsConnectionState::Kind::Connected:
      return "connected";
    case WsConnectionState::Kind::Reconnecting:
      return "reconnecting";
    case WsConnectionState::Kind::Disconnected:
      return "disconnected";
  }
  return "disconnected";
}

std::string ws_state_status_text(const WsConnectionState& state) {
  std::string text(ws_state_name(state));
  if (state.kind == WsConnectionState::Kind::Reconnecting)
    text += ":" + std::to_string(state.attempt);
  return text;
}

// ---------------------------------------------------------------------------
// Pending requests

PendingMap::Shard& PendingMap::shard_for(const std::string& id) {
  return shards_[std::hash<std::string>{}(id) % kShards];
}

bool PendingMap::insert(const std::string& id, OneShotSender<WsReply> reply) {
  Shard& shard = shard_for(id);
  OneShotSender<WsReply> replaced;
  std::lock_guard lock(shard.mutex);
  // Checked under the shard lock, so close() cannot miss the entry.
  if (closed()) return false;
  auto [it, fresh] = shard.entries.try_emplace(id, std::move(reply));
  if (!fresh) {
    replaced = std::move(it->second);
    it->second = std::move(reply);
  }
  return true;
}

std::optional<OneShotSender<WsReply>> PendingMap::remove(const std::string& id) {
  Shard& shard = shard_for(id);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(id);
  if (it == shard.entries.end()) return std::nullopt;
  OneShotSender<WsReply> reply = std::move(it->second);
  shard.entries.erase(it);
  return reply;
}

std::size_t PendingMap::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.entries.size();
  }
  return n;
}

void PendingMap::close() {
  closed_.store(true, std::memory_order_release);
  for (Shard& shard : shards_) {
    std::unordered_map<std::string, OneShotSender<WsReply>> dropped;
    {
      std::lock_guard lock(shard.mutex);
      dropped.swap(shard.entries);
    }
  }
}

// ---------------------------------------------------------------------------
// The client

Result<DaemonClient> DaemonClient::for_connectivity(ConnectivityConfig config) {
  auto built = build_service_http_client(config);
  if (!built) return std::unexpected(std::move(built.error()));
  return DaemonClient(std::make_shared<Shared>(
      Transport{std::move(config), std::move(built->second), std::move(built->first)}));
}

std::shared_ptr<const Transport> DaemonClient::transport() const {
  std::lock_guard lock(shared_->transport_mutex);
  return shared_->transport;
}

BroadcastReceiver<ServiceEvent> DaemonClient::subscribe_events() const {
  return shared_->events.subscribe();
}

WatchReceiver<WsConnectionState> DaemonClient::state_receiver() const {
  return shared_->state_rx;
}

WsConnectionState DaemonClient::state() const {
  return shared_->state_rx.borrow();
}

bool DaemonClient::has_ws_connection() const {
  return shared_->connection() != nullptr;
}

Result<DaemonClient> daemon_client_from_config() {
  if (!env_var("TAVRIN_HTTP") && !env_var("TAVRIN_SOCKET") && !read_endpoint_record()) {
    auto config = load_app_config();
    if (!config) return std::unexpected(std::move(config.error()));
    export_service_socket_at_startup(config->tavrin_socket);
  }
  return DaemonClient::for_connectivity(resolve_service_connectivity());
}

Result<void> adopt_service_connectivity(DaemonClient& client, ConnectivityConfig config) {
  auto built = build_service_http_client(config);
  if (!built) return std::unexpected(std::move(built.error()));
  std::optional<std::string> socket;
  if (const auto* unix_mode = std::get_if<UnixConnectivity>(&config.mode))
    socket = unix_mode->socket;
  auto fresh = std::make_shared<const Transport>(
      Transport{std::move(config), std::move(built->second), std::move(built->first)});
  std::shared_ptr<const Transport> old;
  {
    std::lock_guard lock(client.shared().transport_mutex);
    old = std::exchange(client.shared().transport, std::move(fresh));
    // Recorded only once the new client is in place: the next reconnection
    // resolves the choice anew, and a refused one must not come back there.
    if (socket) set_service_socket_choice(std::move(*socket));
  }
  return {};
}

}  // namespace tavrin::daemon
