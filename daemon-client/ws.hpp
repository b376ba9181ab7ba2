// The one WebSocket to the local service: opening it (and opening it anew),
// and the two tasks that keep it alive: the reconnection task and, per
// connection, the ping watchdog.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/http.hpp"

namespace tavrin::daemon {

// What the opening handshake is made from.
struct WsHandshake {
  ParsedUrl url;
  std::optional<std::string> authorization;  // "Bearer <token>"
};

// Fails with "build ws request for <url>" over the URL error, with "invalid
// bearer token for WS Authorization header" for a token with control bytes,
// and refuses a token bound for plain ws:// off this machine.
Result<WsHandshake> build_service_ws_handshake(std::string_view url,
                                               const std::optional<std::string>& token);

// "ws://localhost/ws" over the socket; else the endpoint with its scheme made
// ws:// or wss:// and "/ws" appended.
std::string service_ws_url(const ConnectivityConfig& config);

// Re-reads where the service is (adopting a changed choice), stops the
// previous connection and releases its waiting requests, opens a new one,
// installs it, publishes Connected and starts its three tasks. When it
// fails after stopping a live connection it publishes Disconnected. Calls
// are serialised. It neither retries nor sleeps. A socket too long to
// connect at is logged once per client, not at every call.
Task<Result<void>> connect_service_ws(DaemonClient& client);

// Runs for the life of the process: whenever the state becomes Disconnected,
// empties the connection slot and reconnects without bound, waiting the
// reconnect delays of the timing table before each attempt; a request that
// gets an answer over HTTP meanwhile ends the wait, and so does, in a long
// wait, a probe that finds the service accepting connections. While the
// socket in force is too long to connect at, no attempt is made: the log
// says so once, and the next attempt waits for another choice.
Task<void> reconnect_service_ws(DaemonClient client);

// Empties the connection slot; requests then use HTTP.
void clear_ws_connection(DaemonClient& client);

// Stops the current connection's tasks, for shutting down.
void stop_ws_tasks(DaemonClient& client);

}  // namespace tavrin::daemon
