#include "proxy/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/error_chain.hpp"
#include "base/log/log.hpp"
#include "daemon-client/endpoint.hpp"
#include "proxy/daemon_forwarder.hpp"

namespace tavrin::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kServerLogTarget = "tavrin_desktop_proxy::server";
constexpr std::string_view kAllowMethods = "GET,POST,PUT,DELETE,OPTIONS";
constexpr std::string_view kAllowHeaders = "content-type,authorization";
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";
// Deadlines of the connection itself; the wait for the service has its own.
constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::chrono::seconds kBodyTimeout{120};
constexpr std::chrono::seconds kWriteTimeout{60};
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// After refusing a request whose body was not read, the rest of it is read
// and dropped for a while so the peer gets to read the answer instead of a
// connection reset.
constexpr std::chrono::seconds kLingerTimeout{5};
constexpr std::size_t kLingerBytes = 2 * kForwardBodyLimit;

Executor io_executor_of(const Executor& ex) {
  Executor inner = ex;
  while (auto* strand = inner.target<asio::strand<Executor>>()) {
    Executor next = strand->get_inner_executor();
    inner = std::move(next);
  }
  return inner;
}

bool is_allowed_origin(std::string_view origin) {
  for (std::string_view allowed : kAllowedOrigins)
    if (allowed == origin) return true;
  return false;
}

bool is_per_connection_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::no_descriptors ||
         ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted || ec == asio::error::timed_out;
}

using Parser = http::request_parser<http::string_body>;

enum class BodyRead : std::uint8_t { Ok, TooLarge, Failed };

Task<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                         std::size_t limit) {
  if (parser.is_done()) co_return BodyRead::Ok;
  // A declared length is checked against the limit before anything is read.
  if (auto length = parser.content_length(); length && *length > limit)
    co_return BodyRead::TooLarge;
  parser.body_limit(limit);
  stream.expires_after(kBodyTimeout);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
  stream.expires_never();
  if (ec == http::error::body_limit) co_return BodyRead::TooLarge;
  if (ec) co_return BodyRead::Failed;
  co_return BodyRead::Ok;
}

template <class Body, class Handler>
Task<ProxyAnswer> pairing_route(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                Parser& parser, const HeaderList& headers, Handler handler) {
  const std::string* content_type = nullptr;
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, "content-type")) {
      content_type = &v;
      break;
    }
  if (!content_type || !is_json_content_type(*content_type))
    co_return read_json_body<Body>(content_type, {}, false).error();
  const BodyRead read = co_await read_body(stream, buffer, parser, kPairBodyLimit);
  if (read == BodyRead::Failed) co_return text_answer(400, "Failed to buffer the request body");
  auto body = read_json_body<Body>(content_type, parser.get().body(), read == BodyRead::TooLarge);
  if (!body) co_return std::move(body.error());
  co_return handler(*body);
}

Task<ProxyAnswer> route(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                        ProxyState& state, std::uint16_t port, const HeaderList& headers) {
  auto& req = parser.get();
  const std::string method(req.method_string());
  std::string target(req.target());

  if (!is_allowed_host(req[http::field::host], port))
    co_return text_answer(403, "Host not allowed");
  if (method == "OPTIONS") co_return ProxyAnswer{200, {}, {}};

  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  if (path == "/pair/request" || path == "/pair/claim") {
    if (method != "POST") {
      ProxyAnswer answer{405, {{"allow", "POST"}}, {}};
      co_return answer;
    }
    if (path == "/pair/request")
      co_return co_await pairing_route<PairRequestBody>(
          stream, buffer, parser, headers,
          [&state](const PairRequestBody& body) { return pair_request(state, body); });
    co_return co_await pairing_route<PairClaimBody>(
        stream, buffer, parser, headers,
        [&state](const PairClaimBody& body) { return pair_claim(state, body); });
  }

  // Only origin-form targets: anything else would be glued to the service's
  // base URL as something other than a path.
  if (!target.empty() && target.front() != '/')
    co_return text_answer(400, "Invalid request target");
  if (auto refused = check_forward_access(state, target, headers)) co_return std::move(*refused);
  const BodyRead read = co_await read_body(stream, buffer, parser, kForwardBodyLimit);
  if (read != BodyRead::Ok) co_return text_answer(400, "Failed to read request body");
  co_return co_await forward_proxy_request_to_service(state, method, std::move(target),
                                                      std::move(req.body()));
}

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<ProxyState> state,
                            std::uint16_t port) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool linger = false;
  while (true) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // Each route sets its own limit once it knows it wants the body.
    parser.body_limit(boost::none);
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) break;
    stream.expires_never();

    HeaderList headers;
    std::string origin;
    bool has_origin = false;
    for (const auto& field : parser.get()) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (!has_origin && beast::iequals(field.name_string(), "origin")) {
        origin = std::string(field.value());
        has_origin = true;
      }
    }
    const bool is_options = parser.get().method_string() == "OPTIONS";
    const bool is_head = parser.get().method_string() == "HEAD";
    const unsigned version = parser.get().version();

    ProxyAnswer answer = co_await route(stream, buffer, parser, *state, port, headers);

    // A body left unread cannot be skipped safely: close after answering.
    const bool keep = parser.get().keep_alive() && parser.is_done();
    http::response<http::string_body> res;
    res.version(version);
    res.result(answer.status);
    for (auto& [k, v] : answer.headers) res.set(k, v);
    if (has_origin && is_allowed_origin(origin))
      res.set(http::field::access_control_allow_origin, origin);
    if (is_options) {
      res.set(http::field::access_control_allow_methods, kAllowMethods);
      res.set(http::field::access_control_allow_headers, kAllowHeaders);
    }
    res.set(http::field::vary, kVary);
    // 1xx, 204 and 304 answers cannot carry a body on the wire.
    const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
    if (!bodiless) res.body() = std::move(answer.body);
    res.keep_alive(keep);
    res.prepare_payload();
    if (is_head) res.body().clear();

    stream.expires_after(kWriteTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec) break;
    if (!keep) {
      linger = !parser.is_done();
      break;
    }
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (linger) {
    stream.expires_after(kLingerTimeout);
    std::vector<char> scratch(64 * 1024);
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
      if (ec) break;
      dropped += n;
    }
  }
}

Result<tcp::acceptor> listen_on(const Executor& strand, std::uint16_t port) {
  tcp::acceptor acceptor(strand);
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(io_error(std::error_code(ec.value(), std::system_category())));
  return acceptor;
}

}  // namespace

struct ProxyServer::Impl {
  Impl(Executor io, Executor s, std::shared_ptr<ProxyState> st, tcp::acceptor a, std::uint16_t p)
      : io_executor(std::move(io)),
        strand(std::move(s)),
        state(std::move(st)),
        acceptor(std::move(a)),
        port(p) {}

  Executor io_executor;
  Executor strand;
  std::shared_ptr<ProxyState> state;
  tcp::acceptor acceptor;
  std::uint16_t port;
  std::atomic<bool> stopped{false};
  std::mutex connections_mutex;
  std::vector<TaskHandle> connections;

  void track(TaskHandle handle) {
    std::lock_guard lock(connections_mutex);
    std::erase_if(connections, [](const TaskHandle& h) { return h.is_finished(); });
    connections.push_back(std::move(handle));
  }

  Task<Result<void>> accept_loop() {
    while (!stopped.load()) {
      auto [ec, socket] = co_await acceptor.async_accept(io_executor, use_tuple);
      if (stopped.load()) break;
      if (ec) {
        if (is_per_connection_error(ec)) continue;
        log::event(log::Level::Error, kServerLogTarget, "accept error: " + ec.message());
        co_await sleep_for(std::chrono::seconds(1));
        continue;
      }
      track(spawn(io_executor, serve_connection(std::move(socket), state, port)));
    }
    co_return Result<void>{};
  }
};

ProxyServer::ProxyServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProxyServer::~ProxyServer() {
  stop();
}

Result<std::shared_ptr<ProxyServer>> ProxyServer::bind(const Executor& ex,
                                                       std::shared_ptr<ProxyState> state,
                                                       std::uint16_t port) {
  Executor io = io_executor_of(ex);
  Executor strand = asio::make_strand(io);
  auto acceptor = listen_on(strand, port);
  if (!acceptor) {
    if (port != 0) {
      // The configured port is taken: any free port will do.
      acceptor = listen_on(strand, 0);
      if (!acceptor)
        return std::unexpected(acceptor.error().context(
            "tavrin proxy failed to bind 127.0.0.1:" + std::to_string(port) +
            " and fallback port"));
    } else {
      std::fprintf(stderr, "tavrin proxy failed to bind 127.0.0.1:%u: %s\n", unsigned{port},
                   acceptor.error().chain_text().c_str());
      return std::unexpected(std::move(acceptor.error()));
    }
  }
  error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  const std::uint16_t bound = ec ? port : local.port();
  if (bound != port)
    std::fprintf(stderr, "tavrin proxy: port %u in use, listening on %u instead\n", unsigned{port},
                 unsigned{bound});
  return std::make_shared<ProxyServer>(std::make_shared<Impl>(
      std::move(io), std::move(strand), std::move(state), std::move(*acceptor), bound));
}

std::uint16_t ProxyServer::port() const {
  return impl_->port;
}

Task<Result<void>> ProxyServer::serve() {
  auto out = std::make_shared<Result<void>>();
  TaskHandle loop =
      spawn_on(impl_->strand,
               [](std::shared_ptr<Impl> impl, std::shared_ptr<Result<void>> result) -> Task<void> {
                 *result = co_await impl->accept_loop();
               }(impl_, out));
  co_await loop.join();
  co_return *out;
}

void ProxyServer::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  asio::post(impl_->strand, [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::lock_guard lock(impl_->connections_mutex);
  for (const TaskHandle& h : impl_->connections) h.abort();
  impl_->connections.clear();
}

Task<Result<void>> build_proxy_server(std::shared_ptr<PageEventEmitter> events,
                                      std::shared_ptr<ServiceForwarder> service,
                                      std::shared_ptr<PairingManager> pairing) {
  auto token = mint_proxy_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  minted_proxy_token().set(*token);

  auto state = std::make_shared<ProxyState>();
  state->events = std::move(events);
  state->service = std::move(service);
  state->token = std::make_shared<const std::string>(std::move(*token));
  state->pairing = std::move(pairing);

  const auto env = daemon::env_var("TAVRIN_PROXY_PORT");
  const std::uint16_t port =
      parse_proxy_port(env ? std::optional<std::string_view>(*env) : std::nullopt);
  auto server = ProxyServer::bind(co_await current_executor(), std::move(state), port);
  if (!server) co_return std::unexpected(std::move(server.error()));
  bound_proxy_port().set((*server)->port());

  auto served = co_await (*server)->serve();
  if (!served) co_return std::unexpected(served.error().context("proxy server exited"));
  co_return Result<void>{};
}

Task<void> run_extension_proxy_task(std::shared_ptr<PageEventEmitter> events,
                                    daemon::DaemonClient client,
                                    std::shared_ptr<PairingManager> pairing) {
  auto result = co_await build_proxy_server(
      std::move(events), make_daemon_forwarder(std::move(client)), std::move(pairing));
  if (!result)
    std::fprintf(stderr, "tavrin proxy server stopped: %s\n", result.error().text().c_str());
}

}  // namespace tavrin::proxy
