// The extension proxy's HTTP server on 127.0.0.1: its connections (each
// request decided by request.hpp, then answered with the CORS headers), the
// cap on connections, the port with its fallback, and the start-up task that
// publishes token and port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "daemon-client/client.hpp"
#include "proxy/routes.hpp"

namespace tavrin::proxy {

// The limits of one server; tests change them.
struct ServerLimits {
  // Connections served at once. Past it a new connection takes the place of
  // one that costs the others least to lose: an answer to a request without
  // a token whose write has stalled, else the connection that has waited
  // longest for a request, else an answer to a request without a token
  // still being written, else the oldest pairing body being read, else an
  // answer to a paired request whose write has not moved for a long while.
  // When every one is being served, new ones wait in the system's queue
  // until one ends, so sockets cannot use up descriptors. When descriptors
  // run out first, the cap is a few below what is held for a while, and
  // places give way in the same order. With every place taken, requests
  // without a token wait a little between two on a connection.
  std::size_t max_connections = 256;
  // The wait after a failed accept that was no single connection's fault
  // and freed no place, such as running out of descriptors while every
  // connection is being served.
  std::chrono::nanoseconds accept_error_pause = std::chrono::seconds(1);
  // A connection that has not sent a whole request head this long after it
  // began to wait for one (its start, or the previous answer) is closed.
  std::chrono::nanoseconds head_timeout = std::chrono::seconds(5);
  // A write of an answer to a request without a token that has not moved
  // for this long is one its peer does not read: at the cap, that
  // connection gives way first.
  std::chrono::nanoseconds stalled_write = std::chrono::milliseconds(50);
  // At the cap, an answer to a paired request gives way only once its
  // write has not moved for this long, and no other row can.
  std::chrono::nanoseconds stalled_paired_write = std::chrono::seconds(10);
  // An answer whose write has not moved for this long (its peer has taken
  // nothing of what the system holds for it) is cut with a reset. However
  // long an answer takes, it is never cut while it moves.
  std::chrono::nanoseconds write_stall = std::chrono::seconds(60);
};

// A bound listener and its connections, served on `runtime`; a claim's file
// writes go to its blocking pool.
class ProxyServer {
 public:
  // Binds 127.0.0.1:port; a port other than 0 that cannot be bound falls
  // back to one the system chooses. Notices go to standard error. Then
  // holds the same port on [::1], and answers to "localhost" only if it
  // could (see ProxyNames).
  static Result<std::shared_ptr<ProxyServer>> bind(Runtime& runtime,
                                                   std::shared_ptr<ProxyState> state,
                                                   std::uint16_t port, ServerLimits limits = {});
  ~ProxyServer();

  std::uint16_t port() const;
  const ProxyNames& names() const;
  // Accepts until stop(); per-connection failures never end it.
  Task<Result<void>> serve();
  // Closes the listener and every open connection.
  void stop();

  struct Impl;
  explicit ProxyServer(std::shared_ptr<Impl> impl);

 private:
  // Shared with the accept loop and posted work, which may outlive this.
  std::shared_ptr<Impl> impl_;
};

// Mints and publishes the token, builds the state, binds, publishes the port
// and serves; returns only when binding fails or serving ends.
Task<Result<void>> build_proxy_server(Runtime& runtime, std::shared_ptr<PageEventEmitter> events,
                                      std::shared_ptr<ServiceForwarder> service,
                                      std::shared_ptr<PairingManager> pairing);

// The start-up task: runs the server for the life of the process and writes
// "tavrin proxy server stopped: <message>" to standard error if it ends.
Task<void> run_extension_proxy_task(Runtime& runtime, std::shared_ptr<PageEventEmitter> events,
                                    daemon::DaemonClient client,
                                    std::shared_ptr<PairingManager> pairing);

}  // namespace tavrin::proxy
