// The proxy's narrow view of the local service: one request over the
// service WebSocket, or one over plain HTTP with the client's own
// credentials. The service client implements it (daemon_forwarder.hpp);
// tests use doubles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/async/task.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "daemon-client/http.hpp"

namespace tavrin::proxy {

struct WsForward {
  enum class Kind : std::uint8_t {
    Answered,       // status and body hold the service's reply
    NotSent,        // no connection, or the frame never left: HTTP may carry it
    TimedOut,       // written, no reply within the deadline
    LostAfterSend,  // written, then the connection went away before a reply
  };
  Kind kind = Kind::NotSent;
  std::uint16_t status = 0;
  json::Value body;
};

class ServiceForwarder {
 public:
  virtual ~ServiceForwarder() = default;
  // One request envelope (body null when absent), waiting at most `timeout`.
  virtual Task<WsForward> over_ws(std::string method, std::string path, json::Value body,
                                  Duration timeout) = 0;
  // `request.url` holds the path and query only; the service's base URL is
  // put in front of it, and the service's credentials are added.
  virtual Task<Result<daemon::HttpResponse>> over_http(daemon::HttpRequest request) = 0;
};

}  // namespace tavrin::proxy
