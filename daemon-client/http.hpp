// The HTTP client of the local service: over its Unix socket, over TCP, or
// over TLS (server certificate and host name verified). Keep-alive
// connections are pooled per client; copies of the handle share the pool.
// The bearer token travels only over the socket, to a loopback host, or
// over https.
#pragma once

#include <strings.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "daemon-client/endpoint.hpp"

namespace tavrin::daemon {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string url;     // absolute: base URL followed by the path
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // Bounds the whole exchange, from connecting until the body has been read.
  Duration timeout;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;
  std::string body;
  // Set when the head arrived but the body could not be read whole.
  std::optional<Error> body_error;
  // The path of the request URL, without query and fragment.
  std::string url_path;

  // Case-insensitive. Inline: the proxy's routes read answers without the
  // HTTP client's transport.
  const std::string* header(std::string_view name) const {
    for (const HttpHeader& h : headers)
      if (h.name.size() == name.size() &&
          ::strncasecmp(h.name.data(), name.data(), name.size()) == 0)
        return &h.value;
    return nullptr;
  }
};

// The parts of a URL the client uses. The path is kept as given, apart from
// percent-encoding bytes that may not stand in a request target.
struct ParsedUrl {
  std::string scheme;  // "http", "https", "ws" or "wss"
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 0;
  bool ipv6 = false;
  std::string target;  // path and query, "/" when empty
  std::string path;    // without query and fragment

  // The Host header value: host, with ":port" unless it is the default.
  std::string authority() const;
};

Result<ParsedUrl> parse_url(std::string_view url);
// "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);
// The standard reason phrase, or "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends and reads the answer whole. A failure before the answer's head is
  // an HTTP client error (time-out and connect failures marked as such).
  virtual Task<Result<HttpResponse>> send(HttpRequest request) = 0;
};

// The service client for `config` and the base URL requests are appended to.
// Fails with "invalid auth token for Authorization header" for a token with
// control bytes, and refuses a token bound for plain http off this machine.
Result<std::pair<std::shared_ptr<HttpClient>, std::string>> build_service_http_client(
    const ConnectivityConfig& config);

// A road chosen from the page: besides what build_service_http_client
// refuses, plain http must stay on this machine, token or not, as backup
// passphrases, unlock secrets and PINs go over it. The socket and https
// always pass; an endpoint that is no URL is left to the build.
Result<void> check_chosen_connectivity(const ConnectivityConfig& config);

}  // namespace tavrin::daemon
