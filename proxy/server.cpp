#include "proxy/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/async/notifier.hpp"
#include "base/async/sockets.hpp"
#include "base/error_chain.hpp"
#include "base/log/log.hpp"
#include "daemon-client/endpoint.hpp"
#include "proxy/daemon_forwarder.hpp"
#include "proxy/request.hpp"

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
constexpr std::size_t kReadChunk = 64 * 1024;
// After refusing a request whose body was not read, the rest of it is read
// and dropped for a while so the peer gets to read the answer instead of a
// connection reset.
constexpr std::chrono::seconds kLingerTimeout{5};
constexpr std::size_t kLingerBytes = 2 * kForwardBodyLimit;

bool is_allowed_origin(std::string_view origin) {
  for (std::string_view allowed : kAllowedOrigins)
    if (allowed == origin) return true;
  return false;
}

// Failures that concern only the connection being accepted: the next accept
// may well succeed at once. Running out of descriptors or memory is not one
// of them: accepting again at once would only fail again, in a busy loop.
bool is_per_connection_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::would_block ||
         ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec == asio::error::timed_out;
}

// Carries out a decision: the answer of a refusal as it is, the service's
// answer of a forwarded request, or the pairing route's.
Task<ProxyAnswer> carry_out(ProxyState& state, Runtime& runtime, RequestDecision& decision) {
  if (auto* answer = std::get_if<ProxyAnswer>(&decision.action)) co_return std::move(*answer);
  if (auto* forward = std::get_if<ForwardRequest>(&decision.action))
    co_return co_await forward_proxy_request_to_service(
        state, std::move(forward->method), std::move(forward->target), std::move(forward->body));
  if (auto* request = std::get_if<PairRequestBody>(&decision.action))
    co_return pair_request(state, *request);
  // A successful claim rewrites the grants file and syncs it to disk.
  const PairClaimBody& claim = std::get<PairClaimBody>(decision.action);
  auto work = [&state, &claim] { return pair_claim(state, claim); };
  ProxyAnswer answer = co_await runtime.blocking(work);
  co_return answer;
}

http::response<http::string_body> answer_message(ProxyAnswer answer,
                                                 const RequestDecision& decision) {
  http::response<http::string_body> res;
  res.version(decision.version);
  res.result(answer.status);
  for (auto& [k, v] : answer.headers) res.set(k, v);
  if (decision.origin && is_allowed_origin(*decision.origin))
    res.set(http::field::access_control_allow_origin, *decision.origin);
  if (decision.preflight) {
    res.set(http::field::access_control_allow_methods, kAllowMethods);
    res.set(http::field::access_control_allow_headers, kAllowHeaders);
  }
  res.set(http::field::vary, kVary);
  // 1xx, 204 and 304 answers cannot carry a body on the wire.
  const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
  if (!bodiless) res.body() = std::move(answer.body);
  res.keep_alive(decision.keep_alive);
  res.prepare_payload();
  if (decision.head_method) res.body().clear();
  return res;
}

// Counts the connections being served, so the accept loop can wait for a
// free place instead of taking every socket offered.
struct ConnectionSlots {
  std::atomic<std::size_t> open{0};
  Notifier freed;
};

// Gives a connection's place back when its coroutine ends, however it ends.
struct SlotRelease {
  std::shared_ptr<ConnectionSlots> slots;
  ~SlotRelease() {
    slots->open.fetch_sub(1);
    slots->freed.notify_all();
  }
};

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<ProxyState> state, Runtime* runtime,
                            std::uint16_t port, std::shared_ptr<ConnectionSlots> slots) {
  const SlotRelease release{std::move(slots)};
  beast::tcp_stream stream(std::move(socket));
  std::vector<char> scratch(kReadChunk);
  std::string carried;  // bytes past the last request: the start of the next
  bool linger = false;
  while (true) {
    RequestReader reader(*state, port);
    std::optional<RequestDecision> decision = reader.feed(carried);
    carried.clear();
    // One deadline for the whole head, another for the whole body, so a peer
    // trickling bytes cannot hold the connection for ever.
    stream.expires_after(kIdleTimeout);
    bool body_deadline = false;
    while (!decision) {
      if (!body_deadline && reader.in_body()) {
        stream.expires_after(kBodyTimeout);
        body_deadline = true;
      }
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
      if (ec == asio::error::eof) {
        decision = reader.finish();
        break;
      }
      if (ec) break;
      decision = reader.feed(std::string_view(scratch.data(), n));
    }
    stream.expires_never();
    if (!decision) break;

    ProxyAnswer answer = co_await carry_out(*state, *runtime, *decision);
    http::response<http::string_body> res = answer_message(std::move(answer), *decision);
    stream.expires_after(kWriteTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec) break;
    if (!decision->keep_alive) {
      linger = !decision->read_whole;
      break;
    }
    carried = reader.take_rest();
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (linger) {
    stream.expires_after(kLingerTimeout);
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
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  error_code ec = open_close_on_exec(acceptor, endpoint.protocol(), true);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(io_error(std::error_code(ec.value(), std::system_category())));
  return acceptor;
}

}  // namespace

struct ProxyServer::Impl {
  Impl(Runtime& rt, Executor s, std::shared_ptr<ProxyState> st, tcp::acceptor a, std::uint16_t p,
       ServerLimits l)
      : runtime(&rt),
        strand(std::move(s)),
        state(std::move(st)),
        acceptor(std::move(a)),
        port(p),
        limits(l) {}

  Runtime* runtime;
  Executor strand;
  std::shared_ptr<ProxyState> state;
  tcp::acceptor acceptor;
  std::uint16_t port;
  ServerLimits limits;
  std::shared_ptr<ConnectionSlots> slots = std::make_shared<ConnectionSlots>();
  std::atomic<bool> stopped{false};
  std::mutex connections_mutex;
  std::vector<TaskHandle> connections;

  void track(TaskHandle handle) {
    std::lock_guard lock(connections_mutex);
    std::erase_if(connections, [](const TaskHandle& h) { return h.is_finished(); });
    connections.push_back(std::move(handle));
  }

  Task<Result<void>> accept_loop() {
    const Executor io = runtime->executor();
    while (!stopped.load()) {
      // At the cap, new connections wait in the listen queue until one ends.
      const std::uint64_t seen = slots->freed.epoch();
      if (slots->open.load() >= limits.max_connections) {
        co_await slots->freed.wait(seen);
        continue;
      }
      tcp::socket socket(io);
      const error_code ec = co_await accept_close_on_exec(acceptor, socket);
      if (stopped.load()) break;
      if (ec) {
        if (is_per_connection_error(ec)) continue;
        log::event(log::Level::Error, kServerLogTarget, "accept error: " + ec.message());
        co_await sleep_for(std::chrono::duration_cast<Duration>(limits.accept_error_pause));
        continue;
      }
      slots->open.fetch_add(1);
      track(spawn(io, serve_connection(std::move(socket), state, runtime, port, slots)));
    }
    co_return Result<void>{};
  }
};

ProxyServer::ProxyServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProxyServer::~ProxyServer() {
  stop();
}

Result<std::shared_ptr<ProxyServer>> ProxyServer::bind(Runtime& runtime,
                                                       std::shared_ptr<ProxyState> state,
                                                       std::uint16_t port, ServerLimits limits) {
  Executor strand = asio::make_strand(runtime.executor());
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
  // Port 0 asks for any port: the one given is no fallback.
  if (port != 0 && bound != port)
    std::fprintf(stderr, "tavrin proxy: port %u in use, listening on %u instead\n", unsigned{port},
                 unsigned{bound});
  return std::make_shared<ProxyServer>(std::make_shared<Impl>(
      runtime, std::move(strand), std::move(state), std::move(*acceptor), bound, limits));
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
  // An accept loop waiting for a free place looks at `stopped` again.
  impl_->slots->freed.notify_all();
  std::lock_guard lock(impl_->connections_mutex);
  for (const TaskHandle& h : impl_->connections) h.abort();
  impl_->connections.clear();
}

Task<Result<void>> build_proxy_server(Runtime& runtime, std::shared_ptr<PageEventEmitter> events,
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
  auto server = ProxyServer::bind(runtime, std::move(state), port);
  if (!server) co_return std::unexpected(std::move(server.error()));
  bound_proxy_port().set((*server)->port());

  auto served = co_await (*server)->serve();
  if (!served) co_return std::unexpected(served.error().context("proxy server exited"));
  co_return Result<void>{};
}

Task<void> run_extension_proxy_task(Runtime& runtime, std::shared_ptr<PageEventEmitter> events,
                                    daemon::DaemonClient client,
                                    std::shared_ptr<PairingManager> pairing) {
  auto result = co_await build_proxy_server(
      runtime, std::move(events), make_daemon_forwarder(std::move(client)), std::move(pairing));
  if (!result)
    std::fprintf(stderr, "tavrin proxy server stopped: %s\n", result.error().text().c_str());
}

}  // namespace tavrin::proxy
