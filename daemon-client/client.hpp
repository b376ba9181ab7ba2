// The one client of the local service per process. Every field is shared,
// so copies (tasks and commands take copies) share the transport, the
// WebSocket connection, the events and the connection state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/channels.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "daemon-client/endpoint.hpp"
#include "daemon-client/request.hpp"

namespace tavrin::daemon {

class HttpClient;

// The state of the service WebSocket.
struct WsConnectionState {
  enum class Kind : std::uint8_t { Connected = 0, Reconnecting = 1, Disconnected = 2 };
  Kind kind = Kind::Disconnected;
  std::uint32_t attempt = 0;  // Reconnecting only: the attempt under way, from 1

  static WsConnectionState connected() { return {Kind::Connected, 0}; }
  static WsConnectionState reconnecting(std::uint32_t n) { return {Kind::Reconnecting, n}; }
  static WsConnectionState disconnected() { return {Kind::Disconnected, 0}; }
  friend bool operator==(const WsConnectionState&, const WsConnectionState&) = default;
};

// "connected", "reconnecting", "disconnected".
std::string_view ws_state_name(const WsConnectionState& state);
// As the name, with "reconnecting:<attempt>" for a reconnection.
std::string ws_state_status_text(const WsConnectionState& state);

// An event pushed by the service.
struct ServiceEvent {
  std::string event;
  json::Value data;
};

inline constexpr std::size_t kEventCapacity = 1024;

// The HTTP transport in force: replaced whole when the connectivity changes;
// a request keeps the one it took until it ends.
struct Transport {
  ConnectivityConfig config;
  std::string base_url;
  std::shared_ptr<HttpClient> http;
};

// Pooled HTTP connections and the WebSocket belong to the runtime that ran
// the requests: the last copy of a client must go before that runtime.
class DaemonClient {
 public:
  // A client for an explicit choice; the environment is left alone.
  static Result<DaemonClient> for_connectivity(ConnectivityConfig config);

  std::shared_ptr<const Transport> transport() const;
  BroadcastReceiver<ServiceEvent> subscribe_events() const;
  // A receiver of the connection state that has seen only the channel's
  // first value, so any state published since wakes it.
  WatchReceiver<WsConnectionState> state_receiver() const;
  WsConnectionState state() const;
  // Whether a WebSocket connection is installed.
  bool has_ws_connection() const;

  // The request family, as members: co_await client.get<Room>(path).
  template <class T>
  Task<Result<T>> get(PathArg path) {
    return daemon::get<T>(*this, std::move(path));
  }
  template <class T, class B>
  Task<Result<T>> post(PathArg path, B body) {
    return daemon::post<T>(*this, std::move(path), std::move(body));
  }
  template <class T>
  Task<Result<T>> post_empty(PathArg path) {
    return daemon::post_empty<T>(*this, std::move(path));
  }
  template <class T, class B>
  Task<Result<T>> put(PathArg path, B body) {
    return daemon::put<T>(*this, std::move(path), std::move(body));
  }
  template <class T, class B>
  Task<Result<T>> patch(PathArg path, B body) {
    return daemon::patch<T>(*this, std::move(path), std::move(body));
  }
  template <class T>
  Task<Result<T>> del(PathArg path) {
    return daemon::del<T>(*this, std::move(path));
  }

  struct Shared;
  explicit DaemonClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Start-up: when no environment choice and no endpoint file exist, loads the
// user configuration and exports its socket as TAVRIN_SOCKET (the only write
// to the environment); then builds the client for the resolved choice.
Result<DaemonClient> daemon_client_from_config();

// Applies a new choice: the HTTP client is rebuilt, the transport replaced
// whole, and only then a socket choice is kept in process state (not the
// environment). On failure the old transport and the old choice stay.
Result<void> adopt_service_connectivity(DaemonClient& client, ConnectivityConfig config);

}  // namespace tavrin::daemon
