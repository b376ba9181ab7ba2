#include "daemon-client/ws.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>

#include "base/async/timing.hpp"
#include "base/error_chain.hpp"
#include "base/log/log.hpp"
#include "daemon-client/transport.hpp"
#include "daemon-client/transport_net.hpp"
#include "daemon-client/ws_message.hpp"

namespace tavrin::daemon {

namespace asio = net::asio;
namespace beast = net::beast;
namespace websocket = beast::websocket;
using net::error_code;

namespace {

void log_ws(log::Level level, std::string message) {
  log::event(level, kWsLogTarget, message);
}

bool header_value_allowed(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

// The layer under Beast's WebSocket that lets the write loop send several
// frames with one socket write: while gathering (and while the gathered bytes
// go out), what Beast writes is appended here and its write completes at
// once; the next flush sends it all in order. Otherwise writes pass through.
// Every write, Beast's own control frames included, goes through this one
// layer on the link's strand, so bytes of two writes never interleave.
template <class Next>
class GatherStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit GatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          if (!gathering_ && !flushing_) {
            next_.async_write_some(data, std::move(handler));
            return;
          }
          const std::size_t n = asio::buffer_size(data);
          const std::size_t at = gathered_.size();
          gathered_.resize(at + n);
          asio::buffer_copy(asio::buffer(gathered_.data() + at, n), data);
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          asio::post(ex, asio::append(std::move(handler), error_code{}, n));
        },
        token, buffers);
  }

  void gather() { gathering_ = true; }
  std::size_t gathered() const { return gathered_.size(); }

  // Sends what was gathered, and what Beast writes meanwhile; then writes
  // pass through again.
  Task<bool> flush() {
    gathering_ = false;
    flushing_ = true;
    bool ok = true;
    while (ok && !gathered_.empty()) {
      std::string out;
      out.swap(gathered_);
      auto [ec, n] = co_await asio::async_write(next_, asio::buffer(out), net::use_tuple);
      ok = !ec;
    }
    if (!ok) gathered_.clear();
    flushing_ = false;
    co_return ok;
  }

 private:
  Next next_;
  std::string gathered_;
  bool gathering_ = false;
  bool flushing_ = false;
};

// Beast closes the connection through the layer below ours.
template <class Next, class Handler>
void async_teardown(beast::role_type role, GatherStream<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, GatherStream<Next>& stream, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

// Beast's WebSocket over any of the three transports.
template <class Next>
class BeastLink final : public WsLink, public std::enable_shared_from_this<BeastLink<Next>> {
 public:
  template <class... Args>
  explicit BeastLink(Executor strand, Args&&... args)
      : strand_(std::move(strand)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<GatherStream<Next>>& ws() { return ws_; }
  // Something the stream depends on (the TLS context), released after it.
  void keep_alive(std::shared_ptr<void> dependency) { keep_alive_ = std::move(dependency); }

  Executor strand() const override { return strand_; }

  void on_control(std::function<void()> pong, std::function<void()> close) override {
    if (!pong && !close) {
      ws_.control_callback();
      return;
    }
    ws_.control_callback([pong = std::move(pong), close = std::move(close)](
                             websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && pong) pong();
      if (kind == websocket::frame_type::close && close) close();
    });
  }

  Task<Item> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, net::use_tuple);
    if (ec) co_return Item{};
    if (!ws_.got_text()) co_return Item{Item::Kind::Binary, {}};
    auto data = buffer_.cdata();
    co_return Item{Item::Kind::Text,
                   std::string(static_cast<const char*>(data.data()), data.size())};
  }

  Task<bool> write_text(const std::string& text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), net::use_tuple);
    co_return !ec;
  }

  Task<bool> ping() override {
    auto [ec] = co_await ws_.async_ping({}, net::use_tuple);
    co_return !ec;
  }

  void gather_writes() override { ws_.next_layer().gather(); }
  std::size_t gathered_bytes() const override { return ws_.next_layer().gathered(); }
  Task<bool> flush_writes() override { return ws_.next_layer().flush(); }

  void shut() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  // The opening handshake with our request: the Authorization header when
  // there is a token, and nothing beyond what the protocol needs.
  Task<error_code> handshake(const WsHandshake& hs) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        timings().ws_handshake_timeout);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.set_option(websocket::stream_base::decorator(
        [auth = hs.authorization](websocket::request_type& request) {
          request.erase(beast::http::field::user_agent);
          if (auth) request.set(beast::http::field::authorization, *auth);
        }));
    auto [ec] = co_await ws_.async_handshake(hs.url.authority(), hs.url.target, net::use_tuple);
    co_return ec;
  }

 private:
  std::shared_ptr<void> keep_alive_;
  Executor strand_;
  websocket::stream<GatherStream<Next>> ws_;
  beast::flat_buffer buffer_;
};

using UnixLink = BeastLink<net::UnixStream>;
using TcpLink = BeastLink<net::TcpStream>;
using TlsLink = BeastLink<net::TlsStream>;

Executor new_strand(const Executor& ex) {
  return asio::make_strand(net::io_executor_of(ex));
}

Task<Result<std::shared_ptr<WsLink>>> open_over_socket(const UnixConnectivity& config,
                                                       Executor ex) {
  Executor strand = new_strand(ex);
  auto link = std::make_shared<UnixLink>(strand, strand);
  auto& lowest = beast::get_lowest_layer(link->ws());
  lowest.expires_after(timings().ws_handshake_timeout);
  auto connected = co_await net::connect_unix(lowest, config.socket);
  if (!connected)
    co_return std::unexpected(connected.error().context("connect to unix socket for WS"));
  auto hs = build_service_ws_handshake(service_ws_url(ConnectivityConfig{config}), config.token);
  if (!hs) co_return std::unexpected(hs.error());
  if (error_code ec = co_await link->handshake(*hs))
    co_return std::unexpected(net::io_error_of(ec).context("WebSocket handshake over Unix socket"));
  log_ws(log::Level::Info, "WebSocket connected over Unix socket: " + config.socket);
  co_return std::shared_ptr<WsLink>(std::move(link));
}

Task<Result<std::shared_ptr<WsLink>>> open_over_http(const HttpConnectivity& config, Executor ex) {
  const std::string url = service_ws_url(ConnectivityConfig{config});
  auto hs = build_service_ws_handshake(url, config.token);
  if (!hs) co_return std::unexpected(hs.error());
  auto fail = [](const Error& cause) { return cause.context("WebSocket handshake over HTTP"); };
  Executor strand = new_strand(ex);
  std::shared_ptr<WsLink> out;
  if (hs->url.scheme == "wss") {
    auto tls = net::make_tls_context();
    auto link = std::make_shared<TlsLink>(strand, strand, *tls);
    link->keep_alive(tls);
    auto& lowest = beast::get_lowest_layer(link->ws());
    lowest.expires_after(timings().ws_handshake_timeout);
    auto r = co_await net::connect_tcp(lowest, hs->url);
    if (r) r = co_await net::tls_handshake(link->ws().next_layer().next_layer(), hs->url);
    if (!r) co_return std::unexpected(fail(r.error()));
    if (error_code ec = co_await link->handshake(*hs))
      co_return std::unexpected(fail(net::io_error_of(ec)));
    out = std::move(link);
  } else {
    auto link = std::make_shared<TcpLink>(strand, strand);
    auto& lowest = beast::get_lowest_layer(link->ws());
    lowest.expires_after(timings().ws_handshake_timeout);
    auto r = co_await net::connect_tcp(lowest, hs->url);
    if (!r) co_return std::unexpected(fail(r.error()));
    if (error_code ec = co_await link->handshake(*hs))
      co_return std::unexpected(fail(net::io_error_of(ec)));
    out = std::move(link);
  }
  log_ws(log::Level::Info, "WebSocket connected: " + url);
  co_return out;
}

// Step 1 of a connect: a changed choice (socket, endpoint or token) is
// adopted before the connection is opened.
void refresh_endpoint(DaemonClient& client) {
  ConnectivityConfig fresh = resolve_service_connectivity();
  if (client.transport()->config == fresh) return;
  if (auto adopted = adopt_service_connectivity(client, std::move(fresh)); !adopted) {
    log::event(log::Level::Warn, kDaemonLogTarget,
               "could not adopt refreshed daemon endpoint: " + adopted.error().text());
    return;
  }
  log::event(log::Level::Info, kDaemonLogTarget,
             "daemon endpoint changed, now using " + client.transport()->base_url);
}

// True when it stopped a live connection, one whose loss was not told.
bool stop_tasks(DaemonClient::Shared& shared) {
  std::optional<WsTasks> previous;
  {
    std::lock_guard lock(shared.tasks_mutex);
    previous.swap(shared.ws_tasks);
  }
  if (!previous) return false;
  // Its read loop is about to see the end of the stream: that is no loss.
  const bool live = previous->end && previous->end->stopped();
  previous->write_loop.abort();
  previous->read_loop.abort();
  previous->watchdog.abort();
  // Beast's reads do not listen for abort; closing the socket ends them.
  if (previous->link) previous->link->shut();
  log_ws(log::Level::Debug, "Aborted previous WS connection tasks");
  return live;
}

// Where the next connect goes: the choice resolved now, when refresh_endpoint
// would adopt it, else the one in use.
ConnectivityConfig next_connect_target(const DaemonClient& client) {
  ConnectivityConfig fresh = resolve_service_connectivity();
  const std::shared_ptr<const Transport> current = client.transport();
  if (fresh == current->config || build_service_http_client(fresh)) return fresh;
  return current->config;
}

// Says once that nothing can be connected at the socket of `target`, however
// many attempts fail on it. A usable target forgets the path, so one chosen
// again later is told of again.
void tell_too_long_socket(DaemonClient::Shared& shared, const ConnectivityConfig& target) {
  const std::string* socket = too_long_socket(target);
  std::lock_guard lock(shared.told_mutex);
  if (!socket) {
    shared.told_long_socket.reset();
    return;
  }
  if (shared.told_long_socket == *socket) return;
  shared.told_long_socket = *socket;
  log::event(log::Level::Error, kDaemonLogTarget,
             "Cannot connect to the service: " + *socket_path_too_long(*socket) +
                 "; the link waits for another socket or endpoint to be chosen");
}

// Every attempt at a socket path too long to connect at fails the same way:
// until another socket or endpoint is chosen, the next attempt waits, looking
// again at the probe interval. The choice is adopted as a connect would, so
// requests meanwhile go where the link waits.
Task<void> wait_while_socket_too_long(DaemonClient& client) {
  while (true) {
    const ConnectivityConfig target = next_connect_target(client);
    if (!too_long_socket(target)) co_return;
    if (target != client.transport()->config) refresh_endpoint(client);
    tell_too_long_socket(client.shared(), target);
    co_await sleep_for(timings().reconnect_probe_interval);
  }
}

// Whether something accepts connections where the service should be: a
// plain connect, closed at once, with no request and no log line.
Task<bool> service_accepts(const ConnectivityConfig& config) {
  const Executor ex = net::io_executor_of(co_await current_executor());
  const auto limit = timings().reconnect_probe_timeout;
  if (const auto* unix_mode = std::get_if<UnixConnectivity>(&config.mode)) {
    net::UnixStream stream(ex);
    stream.expires_after(limit);
    co_return (co_await net::connect_unix(stream, unix_mode->socket)).has_value();
  }
  auto url = parse_url(service_ws_url(config));
  if (!url) co_return false;
  net::TcpStream stream(ex);
  stream.expires_after(limit);
  co_return (co_await net::connect_tcp(stream, *url)).has_value();
}

// How a wait before a reconnect attempt ended.
enum class WaitEnd : std::uint8_t { Delay, Answered, Accepts };

// Waits `delay` before a reconnect attempt; it ends early when a request got
// an answer over HTTP since `answers_seen`, or when, in a wait longer than
// the probe interval, a probe found the service accepting connections.
Task<WaitEnd> wait_for_attempt(DaemonClient& client, std::uint64_t answers_seen,
                               Timings::Duration delay) {
  Notifier& answered = client.shared().service_answered;
  const TimePoint deadline = Clock::now() + std::chrono::duration_cast<Duration>(delay);
  while (true) {
    const TimePoint probe_at =
        Clock::now() + std::chrono::duration_cast<Duration>(timings().reconnect_probe_interval);
    const bool probing = probe_at < deadline;
    if (co_await answered.wait(answers_seen, probing ? probe_at : deadline))
      co_return WaitEnd::Answered;
    if (!probing) co_return WaitEnd::Delay;
    if (co_await service_accepts(next_connect_target(client))) co_return WaitEnd::Accepts;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Loops

namespace {

// False when the link failed; a withdrawn envelope is skipped.
Task<bool> write_frame(WsLink& link, OutgoingFrame& frame) {
  if (frame.kind == OutgoingFrame::Kind::Ping) co_return co_await link.ping();
  if (frame.claim) {
    FrameClaim queued = FrameClaim::Queued;
    // Withdrawn by a request that already went to HTTP: never send it.
    if (!frame.claim->compare_exchange_strong(queued, FrameClaim::Taken)) co_return true;
  }
  co_return co_await link.write_text(frame.text);
}

// Frames waiting together go out in one socket write, up to this many bytes.
constexpr std::size_t kGatherLimit = 64 * 1024;

}  // namespace

Task<void> write_service_ws_frames(std::shared_ptr<WsLink> link,
                                   QueueReceiver<OutgoingFrame> outgoing) {
  while (true) {
    Received<OutgoingFrame> next = co_await outgoing.recv();
    if (!next) co_return;
    std::optional<OutgoingFrame> more = outgoing.try_recv();
    if (!more) {
      if (!co_await write_frame(*link, *next.value)) co_return;
      continue;
    }
    // Several requests are waiting: one socket write for all of them costs
    // the service and us one wake-up instead of one per frame.
    link->gather_writes();
    bool sent = co_await write_frame(*link, *next.value);
    while (sent && more) {
      sent = co_await write_frame(*link, *more);
      if (link->gathered_bytes() >= kGatherLimit) break;
      more = outgoing.try_recv();
    }
    const bool flushed = co_await link->flush_writes();
    if (!sent || !flushed) co_return;
  }
}

Task<void> read_service_ws_frames(std::shared_ptr<WsLink> link, std::shared_ptr<PendingMap> pending,
                                  BroadcastSender<ServiceEvent> events, QueueSender<Notice> pongs,
                                  std::shared_ptr<ConnectionEnd> end) {
  // Only this loop keeps the pong queue open; the link reports pongs through
  // a weak reference, so the queue closes when the loop ends.
  auto pong_sender = std::make_shared<QueueSender<Notice>>(std::move(pongs));
  std::weak_ptr<QueueSender<Notice>> weak_pongs = pong_sender;
  std::weak_ptr<PendingMap> weak_pending = pending;
  link->on_control(
      [weak_pongs] {
        // A full queue already tells the watchdog that pongs arrive.
        if (auto p = weak_pongs.lock()) {
          Notice notice;
          p->try_send(notice);
        }
      },
      // A Close frame: release the waiting requests and tell the loss
      // before the closing handshake runs its course.
      [weak_pending, end] {
        if (auto p = weak_pending.lock()) p->close();
        end->lost();
      });

  // However the loop ends, requests still waiting are released at once.
  struct Release {
    std::shared_ptr<WsLink>& link;
    std::shared_ptr<PendingMap>& pending;
    ~Release() {
      pending->close();
      link->on_control({}, {});
    }
  } release{link, pending};

  while (true) {
    WsLink::Item item = co_await link->read();
    if (item.kind == WsLink::Item::Kind::End) break;
    if (item.kind != WsLink::Item::Kind::Text) continue;
    auto message = read_ws_message(item.text);
    if (!message) continue;
    if (auto* response = std::get_if<WsResponse>(&message->kind)) {
      // The waiting request resumes right here when its strand is free: a
      // hand-off through the scheduler would wake the other worker thread
      // for every answer, which costs more than the request's own work.
      if (auto reply = pending->remove(response->id))
        reply->send_inline(WsReply{response->status, std::move(response->body)});
    } else if (auto* event = std::get_if<WsEvent>(&message->kind)) {
      events.send(ServiceEvent{std::move(event->event), std::move(event->data)});
    }
  }
  // The service has gone (a read of nothing, a reset, a Close): the link is
  // down now, not when the watchdog next misses its pongs.
  end->lost();
  log_ws(log::Level::Debug, "WebSocket read loop ended");
}

Task<void> watch_service_ws_pongs(QueueSender<OutgoingFrame> outgoing, QueueReceiver<Notice> pongs,
                                  std::shared_ptr<ConnectionEnd> end) {
  std::uint32_t missed = 0;
  while (true) {
    co_await sleep_for(timings().ping_interval);
    // The read loop told the end already; missed pongs would say nothing new.
    if (end->ended()) co_return;
    if (!co_await outgoing.send(OutgoingFrame::ping())) {
      end->lost();
      co_return;
    }
    Received<Notice> pong = co_await pongs.recv(Clock::now() + timings().pong_timeout);
    if (pong) {
      missed = 0;
      continue;
    }
    if (end->ended()) co_return;
    ++missed;
    log_ws(log::Level::Warn, "Missed pong #" + std::to_string(missed));
    if (missed >= timings().missed_pong_limit) {
      end->lost();
      co_return;
    }
  }
}

// ---------------------------------------------------------------------------
// Connecting

Result<WsHandshake> build_service_ws_handshake(std::string_view url,
                                               const std::optional<std::string>& token) {
  auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss")) {
    Error cause = parsed ? Error("URL scheme is not ws or wss") : parsed.error();
    return std::unexpected(cause.context("build ws request for " + std::string(url)));
  }
  WsHandshake hs{std::move(*parsed), std::nullopt};
  if (token) {
    std::string value = "Bearer " + *token;
    if (!header_value_allowed(value))
      return std::unexpected(Error("invalid bearer token for WS Authorization header"));
    if (hs.url.scheme == "ws" && !is_loopback_host(hs.url.host))
      return std::unexpected(Error("refusing to send the bearer token over plain ws to " +
                                   hs.url.host + "; use wss or a loopback address"));
    hs.authorization = std::move(value);
  }
  return hs;
}

std::string service_ws_url(const ConnectivityConfig& config) {
  if (std::holds_alternative<UnixConnectivity>(config.mode)) return "ws://localhost/ws";
  std::string url = std::get<HttpConnectivity>(config.mode).endpoint;
  auto replace_all = [&url](std::string_view from, std::string_view to) {
    for (std::size_t at = url.find(from); at != std::string::npos;
         at = url.find(from, at + to.size()))
      url.replace(at, from.size(), to);
  };
  replace_all("http://", "ws://");
  replace_all("https://", "wss://");
  return url + "/ws";
}

Task<Result<void>> connect_service_ws(DaemonClient& client) {
  DaemonClient::Shared& shared = client.shared();
  AsyncMutex::Guard serial = co_await shared.connect_mutex.lock();

  refresh_endpoint(client);
  const bool stopped_live = stop_tasks(shared);
  if (auto previous = shared.connection()) previous->pending->close();

  const ConnectivityConfig config = client.transport()->config;
  tell_too_long_socket(shared, config);
  auto pending = std::make_shared<PendingMap>();
  // No structured bindings or co_await inside ?: here: GCC 12 miscompiles
  // both in coroutines.
  std::pair<QueueSender<OutgoingFrame>, QueueReceiver<OutgoingFrame>> outgoing =
      bounded_queue<OutgoingFrame>(kOutgoingCapacity);
  std::pair<QueueSender<Notice>, QueueReceiver<Notice>> pongs =
      bounded_queue<Notice>(kPongCapacity);
  QueueSender<OutgoingFrame>& outgoing_tx = outgoing.first;
  QueueReceiver<OutgoingFrame>& outgoing_rx = outgoing.second;
  QueueSender<Notice>& pong_tx = pongs.first;
  QueueReceiver<Notice>& pong_rx = pongs.second;

  const Executor ex = co_await current_executor();
  Result<std::shared_ptr<WsLink>> opened = std::unexpected(Error("not opened"));
  if (const auto* unix_mode = std::get_if<UnixConnectivity>(&config.mode))
    opened = co_await open_over_socket(*unix_mode, ex);
  else
    opened = co_await open_over_http(std::get<HttpConnectivity>(config.mode), ex);
  if (!opened) {
    // The connection it stopped was the one Connected told of: the link is
    // down now, and the reconnection takes over.
    if (stopped_live) shared.state_tx.send(WsConnectionState::disconnected());
    co_return std::unexpected(std::move(opened.error()));
  }
  std::shared_ptr<WsLink> link = std::move(*opened);

  WsTasks tasks;
  tasks.link = link;
  tasks.end = std::make_shared<ConnectionEnd>(shared.state_tx);
  tasks.write_loop =
      spawn_on(link->strand(), write_service_ws_frames(link, std::move(outgoing_rx)));
  QueueSender<OutgoingFrame> watchdog_outgoing = outgoing_tx;
  {
    auto connection = std::make_shared<WsConnection>(
        WsConnection{std::move(outgoing_tx), pending, shared.events});
    std::lock_guard lock(shared.ws_mutex);
    shared.ws_connection = std::move(connection);
  }
  shared.state_tx.send(WsConnectionState::connected());
  // Started after Connected, so a service gone at once is told after it.
  // Until then what the service sends waits in the socket.
  tasks.read_loop = spawn_on(link->strand(), read_service_ws_frames(link, pending, shared.events,
                                                                    std::move(pong_tx), tasks.end));
  tasks.watchdog = spawn(
      ex, watch_service_ws_pongs(std::move(watchdog_outgoing), std::move(pong_rx), tasks.end));
  {
    std::lock_guard lock(shared.tasks_mutex);
    shared.ws_tasks = std::move(tasks);
  }
  co_return Result<void>{};
}

void clear_ws_connection(DaemonClient& client) {
  std::shared_ptr<WsConnection> dropped;
  std::lock_guard lock(client.shared().ws_mutex);
  dropped.swap(client.shared().ws_connection);
}

void stop_ws_tasks(DaemonClient& client) {
  stop_tasks(client.shared());
  clear_ws_connection(client);
}

Task<void> reconnect_service_ws(DaemonClient client) {
  WatchReceiver<WsConnectionState> state = client.state_receiver();
  while (true) {
    if (state.borrow().kind == WsConnectionState::Kind::Disconnected) {
      log_ws(log::Level::Info, "WebSocket disconnected, starting reconnection...");
      clear_ws_connection(client);
      // A service that answers requests or accepts connections is tried at
      // once, but not again straight after refusing such a try: a service
      // that keeps refusing the WebSocket must not turn the back-off into an
      // attempt per request or per probe.
      bool tried_early = false;
      Notifier& answered = client.shared().service_answered;
      for (std::uint32_t attempt = 1;; ++attempt) {
        // Answers count from the moment the page can see the link waiting.
        const std::uint64_t answers_seen = answered.epoch();
        client.shared().state_tx.send(WsConnectionState::reconnecting(attempt));
        const auto& delays = timings().reconnect_delays;
        const auto delay = delays[std::min<std::size_t>(attempt - 1, delays.size() - 1)];
        const auto shown = std::chrono::duration_cast<std::chrono::seconds>(timings().real(delay));
        const std::string attempt_text = "Reconnect attempt " + std::to_string(attempt);
        log_ws(log::Level::Info, attempt_text + " in " + std::to_string(shown.count()) + "s...");
        if (tried_early) {
          co_await sleep_for(delay);
          tried_early = false;
        } else {
          // A probe's connect only shows that something takes connections
          // there; an answer over HTTP shows the service itself.
          const WaitEnd end = co_await wait_for_attempt(client, answers_seen, delay);
          if (end == WaitEnd::Answered)
            log_ws(log::Level::Info, attempt_text + " now: the service answers");
          else if (end == WaitEnd::Accepts)
            log_ws(log::Level::Info, attempt_text + " now: the service takes connections again");
          tried_early = end != WaitEnd::Delay;
        }
        co_await wait_while_socket_too_long(client);
        auto connected = co_await connect_service_ws(client);
        if (connected) {
          log_ws(log::Level::Info,
                 "WebSocket reconnected after " + std::to_string(attempt) + " attempts");
          break;
        }
        log_ws(log::Level::Error, attempt_text + " failed: " + connected.error().text());
      }
      continue;
    }
    if (!co_await state.changed()) co_return;
  }
}

}  // namespace tavrin::daemon
