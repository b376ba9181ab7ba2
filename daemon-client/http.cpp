#include "daemon-client/http.hpp"

#include <arpa/inet.h>
#include <poll.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "base/async/notifier.hpp"
#include "base/error_chain.hpp"
#include "base/http_status.hpp"
#include "daemon-client/transport_net.hpp"

namespace tavrin::daemon {

namespace asio = net::asio;
namespace beast = net::beast;
namespace http = beast::http;
using net::error_code;

// ---------------------------------------------------------------------------
// URLs

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Bytes that may not stand in a request target become %XX; "%" is kept, so
// an already encoded path passes unchanged.
void append_target_bytes(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto encode = [](unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
           c == '}';
  };
  out.reserve(out.size() + s.size());
  std::size_t run = 0;  // start of the bytes that pass as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!encode(c)) continue;
    out.append(s.data() + run, i - run);
    const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
    out.append(escaped, 3);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

Error url_error(std::string_view url, std::string_view why) {
  return Error("invalid URL `" + std::string(url) + "`: " + std::string(why));
}

}  // namespace

std::string ParsedUrl::authority() const {
  std::string out = ipv6 ? "[" + host + "]" : host;
  const bool secure = scheme == "https" || scheme == "wss";
  if (port != (secure ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

Result<ParsedUrl> parse_url(std::string_view url) {
  ParsedUrl out;
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected(url_error(url, "no scheme"));
  out.scheme = lower(url.substr(0, colon));
  if (out.scheme != "http" && out.scheme != "https" && out.scheme != "ws" && out.scheme != "wss")
    return std::unexpected(url_error(url, "unsupported scheme"));
  const bool secure = out.scheme == "https" || out.scheme == "wss";
  std::string_view rest = url.substr(colon + 3);
  const std::size_t end_of_authority = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end_of_authority);
  rest = end_of_authority == std::string_view::npos ? std::string_view{}
                                                    : rest.substr(end_of_authority);
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(url_error(url, "user info is not supported"));

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(url_error(url, "invalid IPv6 host"));
    out.host = lower(authority.substr(1, close - 1));
    out.ipv6 = true;
    in6_addr probe{};
    if (::inet_pton(AF_INET6, out.host.c_str(), &probe) != 1)
      return std::unexpected(url_error(url, "invalid IPv6 host"));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(url_error(url, "invalid port"));
      port_text = after.substr(1);
    }
  } else {
    const std::size_t port_colon = authority.rfind(':');
    out.host = lower(authority.substr(0, port_colon));
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
  }
  if (out.host.empty()) return std::unexpected(url_error(url, "empty host"));
  for (char c : out.host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\' || c == '%')
      return std::unexpected(url_error(url, "invalid host"));

  out.port = secure ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
      return std::unexpected(url_error(url, "invalid port"));
    out.port = static_cast<std::uint16_t>(value);
  }

  rest = rest.substr(0, rest.find('#'));
  std::string_view path = rest.substr(0, rest.find('?'));
  if (path.empty()) out.target = "/";
  append_target_bytes(out.target, rest);
  if (path.empty()) {
    out.path = "/";
  } else {
    append_target_bytes(out.path, path);
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string_view reason_phrase(std::uint16_t status) {
  std::string_view phrase = http_reason_phrase(status);
  return phrase.empty() ? "<unknown status code>" : phrase;
}

// ---------------------------------------------------------------------------
// Connections

namespace {

using BeastRequest = http::request<http::string_body>;

Error send_error(const error_code& ec) {
  if (ec == beast::error::timeout)
    return http_client_error("operation timed out", HttpClientFailure{true, false});
  return http_client_error("error sending request", HttpClientFailure{}, net::io_error_of(ec));
}

Error connect_error(Error cause) {
  return http_client_error("error trying to connect", HttpClientFailure{false, true},
                           std::move(cause));
}

bool socket_idle_and_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Readable on an idle keep-alive connection means end of stream or stray
  // bytes: either way it cannot carry another request.
  return ::poll(&p, 1, 0) == 0;
}

struct Exchange {
  Result<HttpResponse> response;
  bool reusable = false;
};

Error timeout_error() {
  return http_client_error("operation timed out", HttpClientFailure{true, false});
}

// `socket` lies under `stream` (or is it). The deadline is an alarm that
// closes the socket rather than a stream timer, which would be armed and
// cancelled for every operation.
template <class Stream, class Socket>
Task<Exchange> exchange(Stream& stream, Socket& socket, beast::flat_buffer& buffer,
                        BeastRequest& request, TimePoint deadline) {
  bool timed_out = false;
  const Executor ex = co_await asio::this_coro::executor;
  Alarm alarm(ex, deadline, [&socket, &timed_out] {
    timed_out = true;
    error_code ignored;
    socket.close(ignored);
  });
  auto [wec, written] = co_await http::async_write(stream, request, net::use_tuple);
  if (wec) {
    alarm.cancel();
    co_return Exchange{std::unexpected(timed_out ? timeout_error() : send_error(wec))};
  }

  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  if (request.method() == http::verb::head) parser.skip(true);
  // Head and body in one read; where it stopped tells a failed head from a
  // failed body.
  auto [bec, read] = co_await http::async_read(stream, buffer, parser, net::use_tuple);
  alarm.cancel();
  if (bec && !parser.is_header_done())
    co_return Exchange{std::unexpected(timed_out ? timeout_error() : send_error(bec))};

  HttpResponse out;
  if (bec) {
    out.body_error = timed_out || bec == beast::error::timeout
                         ? timeout_error()
                         : http_client_error("error decoding response body", HttpClientFailure{},
                                             net::io_error_of(bec));
  }
  auto& message = parser.get();
  out.status = static_cast<std::uint16_t>(message.result_int());
  out.reason = std::string(message.reason());
  out.headers.reserve(8);
  for (const auto& field : message)
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  if (!bec) out.body = std::move(message.body());
  const bool reusable = !bec && message.keep_alive() && buffer.size() == 0;
  co_return Exchange{std::move(out), reusable};
}

struct Connection {
  virtual ~Connection() = default;
  virtual Task<Exchange> run(BeastRequest& request, TimePoint deadline) = 0;
  virtual bool idle_and_open() = 0;
};

template <class Stream>
struct StreamConnection final : Connection {
  template <class... Args>
  explicit StreamConnection(Args&&... args) : stream(std::forward<Args>(args)...) {}
  Task<Exchange> run(BeastRequest& request, TimePoint deadline) override {
    auto& socket = beast::get_lowest_layer(stream).socket();
    // Plain streams are read and written through their socket: their own
    // timer is never armed, and going round it saves its bookkeeping on
    // every operation.
    if constexpr (std::is_same_v<Stream, net::TlsStream>)
      return exchange(stream, socket, buffer, request, deadline);
    else
      return exchange(socket, socket, buffer, request, deadline);
  }
  bool idle_and_open() override {
    auto& socket = beast::get_lowest_layer(stream).socket();
    return socket.is_open() && socket_idle_and_open(socket.native_handle());
  }
  Stream stream;
  beast::flat_buffer buffer;
};

// Where every connection of one client goes.
struct Origin {
  enum class Kind : std::uint8_t { Unix, Tcp, Tls } kind = Kind::Unix;
  std::string socket_path;  // Unix
  ParsedUrl url;            // Tcp and Tls: scheme, host and port of the base URL
};

class ServiceHttpClient final : public HttpClient {
 public:
  ServiceHttpClient(Origin origin, std::optional<std::string> authorization)
      : origin_(std::move(origin)), authorization_(std::move(authorization)) {
    if (origin_.kind == Origin::Kind::Tls) tls_ = net::make_tls_context();
  }

  Task<Result<HttpResponse>> send(HttpRequest request) override {
    auto url = parse_url(request.url);
    if (!url)
      co_return std::unexpected(
          http_client_error("builder error", HttpClientFailure{}, url.error()));
    if (origin_.kind != Origin::Kind::Unix &&
        (url->scheme != origin_.url.scheme || url->host != origin_.url.host ||
         url->port != origin_.url.port))
      co_return std::unexpected(http_client_error(
          "builder error: the URL leaves the service endpoint " + origin_.url.authority(),
          HttpClientFailure{}));

    BeastRequest beast_request;
    beast_request.method_string(request.method);
    beast_request.target(url->target);
    beast_request.version(11);
    beast_request.set(http::field::host, url->authority());
    if (authorization_) beast_request.set(http::field::authorization, *authorization_);
    for (const HttpHeader& h : request.headers) beast_request.set(h.name, h.value);
    if (request.body) {
      beast_request.body() = std::move(*request.body);
      beast_request.prepare_payload();
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      beast_request.content_length(0);
    }
    beast_request.keep_alive(true);

    const TimePoint deadline = Clock::now() + request.timeout;
    std::unique_ptr<Connection> connection = take_idle();
    if (!connection) {
      auto opened = co_await open(deadline);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      connection = std::move(*opened);
    }
    Exchange result = co_await connection->run(beast_request, deadline);
    if (!result.response) co_return std::unexpected(std::move(result.response.error()));
    result.response->url_path = std::move(url->path);
    if (result.reusable) put_idle(std::move(connection));
    co_return std::move(result.response);
  }

 private:
  static constexpr std::size_t kMaxIdle = 128;

  std::unique_ptr<Connection> take_idle() {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->idle_and_open()) return c;
    }
    return nullptr;
  }

  void put_idle(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

  Task<Result<std::unique_ptr<Connection>>> open(TimePoint deadline) {
    const Executor ex = net::io_executor_of(co_await asio::this_coro::executor);
    switch (origin_.kind) {
      case Origin::Kind::Unix: {
        auto c = std::make_unique<StreamConnection<net::UnixStream>>(ex);
        c->stream.expires_at(deadline);
        auto r = co_await net::connect_unix(c->stream, origin_.socket_path);
        if (!r) co_return std::unexpected(connect_failure(r.error(), deadline));
        c->stream.expires_never();
        co_return std::unique_ptr<Connection>(std::move(c));
      }
      case Origin::Kind::Tcp: {
        auto c = std::make_unique<StreamConnection<net::TcpStream>>(ex);
        c->stream.expires_at(deadline);
        auto r = co_await net::connect_tcp(c->stream, origin_.url);
        if (!r) co_return std::unexpected(connect_failure(r.error(), deadline));
        c->stream.expires_never();
        co_return std::unique_ptr<Connection>(std::move(c));
      }
      case Origin::Kind::Tls: {
        auto c = std::make_unique<StreamConnection<net::TlsStream>>(ex, *tls_);
        auto& lowest = beast::get_lowest_layer(c->stream);
        lowest.expires_at(deadline);
        auto r = co_await net::connect_tcp(lowest, origin_.url);
        if (r) r = co_await net::tls_handshake(c->stream, origin_.url);
        if (!r) co_return std::unexpected(connect_failure(r.error(), deadline));
        lowest.expires_never();
        co_return std::unique_ptr<Connection>(std::move(c));
      }
    }
    co_return std::unexpected(Error("unknown connection kind"));
  }

  static Error connect_failure(const Error& cause, TimePoint deadline) {
    if (Clock::now() >= deadline)
      return http_client_error("operation timed out", HttpClientFailure{true, true});
    return connect_error(cause);
  }

  Origin origin_;
  std::optional<std::string> authorization_;
  std::shared_ptr<net::ssl::context> tls_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

bool header_value_allowed(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

}  // namespace

Result<std::pair<std::shared_ptr<HttpClient>, std::string>> build_service_http_client(
    const ConnectivityConfig& config) {
  std::optional<std::string> authorization;
  if (const auto& token = config.token()) {
    authorization = "Bearer " + *token;
    if (!header_value_allowed(*authorization))
      return std::unexpected(Error("invalid auth token for Authorization header"));
  }

  if (const auto* unix_mode = std::get_if<UnixConnectivity>(&config.mode)) {
    Origin origin{Origin::Kind::Unix, unix_mode->socket, {}};
    return std::pair{std::shared_ptr<HttpClient>(
                         std::make_shared<ServiceHttpClient>(std::move(origin), authorization)),
                     std::string(kUnixBaseUrl)};
  }

  const auto& http_mode = std::get<HttpConnectivity>(config.mode);
  std::string base_url = normalize_service_base_url(http_mode.endpoint);
  auto url = parse_url(base_url);
  if (!url) return std::unexpected(url.error().context("build HTTP client"));
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected(
        Error("unsupported scheme `" + url->scheme + "`").context("build HTTP client"));
  const bool tls = url->scheme == "https";
  if (authorization && !tls && !is_loopback_host(url->host))
    return std::unexpected(Error("refusing to send the bearer token over plain http to " +
                                 url->host + "; use https or a loopback address")
                               .context("build HTTP client"));
  Origin origin{tls ? Origin::Kind::Tls : Origin::Kind::Tcp, {}, std::move(*url)};
  return std::pair{std::shared_ptr<HttpClient>(
                       std::make_shared<ServiceHttpClient>(std::move(origin), authorization)),
                   std::move(base_url)};
}

Result<void> check_chosen_connectivity(const ConnectivityConfig& config) {
  const auto* http_mode = std::get_if<HttpConnectivity>(&config.mode);
  if (!http_mode) return {};
  auto url = parse_url(normalize_service_base_url(http_mode->endpoint));
  if (!url || url->scheme != "http" || is_loopback_host(url->host)) return {};
  const std::string host = url->ipv6 ? "[" + url->host + "]" : url->host;
  return std::unexpected(Error("refusing plain http to " + host +
                               ": requests would leave this machine unencrypted; use https or "
                               "a loopback address"));
}

}  // namespace tavrin::daemon
