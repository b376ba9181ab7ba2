#include "proxy/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
// Deadlines of the connection itself (the head's and a write's stall are in
// ServerLimits); the wait for the service has its own.
constexpr std::chrono::seconds kBodyTimeout{120};
constexpr std::size_t kReadChunk = 64 * 1024;
// After refusing a request whose body was not read, the rest of it is read
// and dropped for a while so the peer gets to read the answer instead of a
// connection reset.
constexpr std::chrono::seconds kLingerTimeout{5};
constexpr std::size_t kLingerBytes = 2 * kForwardBodyLimit;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The bytes of answers the system may hold unsent for a peer: past them a
// write waits, so one that reads nothing is answered little more than its
// own receive window before its write stalls (each answer costs work).
constexpr int kUnsentLimit = 1024;
constexpr int kAcceptsInARow = 64;
// With every place taken, the wait of a connection between two requests
// that need no token.
constexpr std::chrono::milliseconds kUnpairedRest{50};
// Descriptors kept free once they ran out, so that accepting goes on.
constexpr std::size_t kSpareDescriptors = 8;

// Failures that concern only the connection being accepted: the next accept
// may well succeed at once. Running out of descriptors or memory is not one
// of them: accepting again at once would only fail again, in a busy loop.
bool is_per_connection_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::would_block ||
         ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec == asio::error::timed_out;
}

// The process's or the system's descriptors are used up.
bool is_out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == error_code(ENFILE, boost::system::system_category());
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
                                                 const RequestDecision& decision,
                                                 const ProxyNames& names) {
  http::response<http::string_body> res;
  res.version(decision.version);
  res.result(answer.status);
  for (auto& [k, v] : answer.headers) res.set(k, v);
  if (decision.origin && is_allowed_origin(*decision.origin, names))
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

// Ends a connection with a reset, so that its peer learns an answer was cut
// instead of finding a clean end after part of it: what was not sent is
// dropped, and the socket's waiting reads and writes fail at once. Unlike
// close(), it leaves the descriptor open, so any thread may do it while the
// connection's own coroutine still owns the socket.
void reset_connection(int fd) {
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(fd, &unspecified, sizeof unspecified);
}

// The bytes written to `fd` that its peer has not taken yet, or -1.
int unsent_bytes(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Whether bytes have come on `fd` that its connection has not read yet.
bool bytes_waiting(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

// The connections being served and what each is doing, so that at the cap
// (or when descriptors run out) a new connection can take the place of one
// that costs the others nothing to lose. Requests that carry a token are
// paired: only a paired client can lose what a paired answer carries, so
// those rows give way last, and only once their write has not moved for a
// long while. Another program of the machine has no token: its connections
// can be idle, send pairing bodies, or read answers to requests that need
// none, and whatever it does with them costs it only its own places.
class ConnectionTable {
 public:
  using Id = std::uint64_t;

  // What a row is doing.
  enum class Doing : std::uint8_t {
    Serving,    // new, or a request read or carried out: kept
    Idle,       // waiting for a request
    Uploading,  // reading the body of a request without a token
    Writing,    // writing an answer
  };

  explicit ConnectionTable(const ServerLimits& limits)
      : stalled_write_(std::chrono::duration_cast<Duration>(limits.stalled_write)),
        stalled_paired_write_(std::chrono::duration_cast<Duration>(limits.stalled_paired_write)),
        write_stall_(std::chrono::duration_cast<Duration>(limits.write_stall)) {}

  // A new connection's row, kept until it is given its place.
  Id add(int fd) {
    bool first = false;
    Id id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++last_id_;
      first = rows_.empty();
      rows_.emplace(id, Row{fd, Doing::Serving, false, 0, {}, 0, false, false});
    }
    if (first) populated.notify_all();
    return id;
  }

  // Idempotent. Closes the connection's socket with `close`: the row stops
  // naming the descriptor before it closes, so that an eviction never shuts
  // one that was reused, and goes once it has closed, so that a wait for a
  // free descriptor wakes when there is one.
  template <class Close>
  void release(Id id, Close&& close) {
    bool had = false;
    {
      std::lock_guard lock(mutex_);
      auto it = rows_.find(id);
      if (it != rows_.end() && it->second.fd >= 0) {
        had = true;
        it->second.fd = -1;
      }
    }
    close();
    if (!had) return;
    {
      std::lock_guard lock(mutex_);
      auto it = rows_.find(id);
      if (it->second.evicted) --evicted_;
      rows_.erase(it);
    }
    changed.notify_all();
  }

  // The row turns to `doing`, for a paired request or not; false when it
  // was given up, whose connection must then carry nothing out: its socket
  // was shut, but what had arrived before may still be read. A write's
  // start counts as its last move.
  bool set(Id id, Doing doing, bool paired = false) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      auto it = rows_.find(id);
      if (it == rows_.end() || it->second.evicted) return false;
      Row& row = it->second;
      if (doing == Doing::Writing) {
        row.moved = Clock::now();
        row.unsent = 0;
        row.answered = true;
      }
      row.doing = doing;
      row.paired = paired;
      row.order = ++last_order_;
      // What may give way now, or after a while, is news to a waiting accept.
      wake = doing != Doing::Serving && accept_waits_;
      if (wake) accept_waits_ = false;
    }
    if (wake) changed.notify_all();
    return true;
  }

  // A write of the row moved on.
  void moved(Id id) {
    std::lock_guard lock(mutex_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return;
    Row& row = it->second;
    row.moved = Clock::now();
    if (row.fd >= 0) row.unsent = unsent_bytes(row.fd);
  }

  // Every place is taken.
  bool full(std::size_t cap) {
    std::lock_guard lock(mutex_);
    return rows_.size() - evicted_ >= cap;
  }

  bool empty() {
    std::lock_guard lock(mutex_);
    return rows_.empty();
  }

  // Cuts every answer whose peer has taken nothing for the stall limit.
  void sweep() {
    std::lock_guard lock(mutex_);
    const TimePoint now = Clock::now();
    for (auto& [id, row] : rows_) {
      if (row.doing != Doing::Writing || row.fd < 0 || row.evicted) continue;
      took_some(row, now);
      if (now - row.moved >= write_stall_) evict(row);
    }
  }

  // Whether a new connection can be served: under the cap, or a row can
  // give up its place. When not, the next change is announced, and the
  // moment a write becomes stalled is given as the time to look again.
  bool has_room(std::size_t cap, std::optional<TimePoint>& look_again) {
    std::lock_guard lock(mutex_);
    if (rows_.size() - evicted_ < cap) return true;
    if (pick(0, look_again)) return true;
    accept_waits_ = true;
    return false;
  }

  // Whether `newcomer` has its place: the cap is not passed, or a row gave
  // its place up (its socket shut, it ends by itself as its read or write
  // fails). When not, as has_room.
  bool make_room(std::size_t cap, Id newcomer, std::optional<TimePoint>& look_again) {
    std::lock_guard lock(mutex_);
    if (rows_.size() - evicted_ <= cap) return true;
    Row* given = pick(newcomer, look_again);
    if (!given) {
      accept_waits_ = true;
      return false;
    }
    evict(*given);
    return true;
  }

  // The descriptors ran out before the cap: the cap that keeps `spare` of
  // those the table holds free, rows beyond it giving their places up (as
  // far as any can) as they would at the cap. Rows already closing count
  // as held, so that running out again before they close lowers it no more.
  std::size_t shrink(std::size_t spare, std::optional<TimePoint>& look_again) {
    std::lock_guard lock(mutex_);
    const std::size_t cap = rows_.size() > spare ? rows_.size() - spare : 1;
    while (rows_.size() - evicted_ > cap) {
      Row* given = pick(0, look_again);
      if (!given) {
        accept_waits_ = true;
        break;
      }
      evict(*given);
    }
    return cap;
  }

  // A place freed, or one may give way while the accept loop waited.
  Notifier changed;
  // A row came while there was none.
  Notifier populated;

 private:
  struct Row {
    int fd;  // -1 once it is closing
    Doing doing;
    bool paired;          // its request carries a token
    std::uint64_t order;  // of the last change of what it does
    TimePoint moved;      // when its peer last took part of an answer
    int unsent;           // of what was written, what the peer had not taken then
    bool evicted;
    bool answered;  // it has been answered once
  };

  // A write waits for its socket to take a good part of what it holds, on
  // a busy machine for longer still: the peer reads all the while, and
  // what it took since the last look counts as a move.
  static void took_some(Row& row, TimePoint now) {
    const int unsent = unsent_bytes(row.fd);
    if (unsent < 0) return;
    if (unsent < row.unsent) row.moved = now;
    row.unsent = unsent;
  }

  // Shuts the row's socket. A connection waiting for a request, or sending a
  // body, gets a clean end; one being answered a reset, so that it does not
  // take the part it had for the whole answer.
  void evict(Row& row) {
    if (row.doing == Doing::Writing)
      reset_connection(row.fd);
    else
      ::shutdown(row.fd, SHUT_RDWR);
    row.evicted = true;
    ++evicted_;
  }

  // The row to give way, other than `except`, if any; `look_again` gets the
  // moment the first write that still moves would count as stalled. The
  // one found is looked at closer before it goes (a call each, so only it):
  // a new connection whose first request came but is not yet read on a
  // busy machine waits for its turn, not for a request (one answered before
  // gives way between two requests as it would), and a write whose peer took part of it
  // since it last moved is not stalled; either gives way to the next.
  Row* pick(Id except, std::optional<TimePoint>& look_again) {
    constexpr int kCloserLooks = 32;
    std::vector<const Row*> passed;
    const TimePoint now = Clock::now();
    for (int looks = 0;; ++looks) {
      Row* row = first_to_give_way(except, passed, now, look_again);
      if (!row || looks == kCloserLooks) return row;
      if (row->doing == Doing::Idle) {
        if (row->answered || !bytes_waiting(row->fd)) return row;
        passed.push_back(row);
      } else if (row->doing == Doing::Writing) {
        // Stalled, it went first: with its peer's take counted, it may not be.
        const Duration limit = row->paired ? stalled_paired_write_ : stalled_write_;
        if (now - row->moved < limit) return row;
        const TimePoint before = row->moved;
        took_some(*row, now);
        if (row->moved == before) return row;
      } else {
        return row;
      }
    }
  }

  Row* first_to_give_way(Id except, const std::vector<const Row*>& passed, TimePoint now,
                         std::optional<TimePoint>& look_again) {
    look_again.reset();
    Row* stalled = nullptr;
    Row* idle = nullptr;
    Row* unpaired = nullptr;
    Row* upload = nullptr;
    Row* paired = nullptr;
    auto older = [](Row* best, const Row& row) { return !best || row.order < best->order; };
    auto still = [](Row* best, const Row& row) { return !best || row.moved < best->moved; };
    auto again = [&look_again](TimePoint at) {
      if (!look_again || at < *look_again) look_again = at;
    };
    for (auto& [id, row] : rows_) {
      if (id == except || row.evicted || row.fd < 0) continue;
      if (std::ranges::find(passed, &row) != passed.end()) continue;
      switch (row.doing) {
        case Doing::Serving:
          break;
        case Doing::Idle:
          if (older(idle, row)) idle = &row;
          break;
        case Doing::Uploading:
          if (older(upload, row)) upload = &row;
          break;
        case Doing::Writing:
          if (row.paired) {
            if (now - row.moved < stalled_paired_write_)
              again(row.moved + stalled_paired_write_);
            else if (still(paired, row))
              paired = &row;
          } else if (now - row.moved >= stalled_write_) {
            if (still(stalled, row)) stalled = &row;
          } else if (still(unpaired, row)) {
            unpaired = &row;
          }
          break;
      }
    }
    for (Row* row : {stalled, idle, unpaired, upload, paired})
      if (row) return row;
    return nullptr;
  }

  const Duration stalled_write_;
  const Duration stalled_paired_write_;
  const Duration write_stall_;
  std::mutex mutex_;
  std::unordered_map<Id, Row> rows_;
  std::size_t evicted_ = 0;
  Id last_id_ = 0;
  std::uint64_t last_order_ = 0;
  bool accept_waits_ = false;
};

// A connection's row, forgotten by whichever ends first: the connection's
// coroutine (as its stream closes the socket) or, should the coroutine
// never start, its frame with this socket in it.
struct TrackedSocket {
  tcp::socket socket;
  std::shared_ptr<ConnectionTable> table;
  ConnectionTable::Id id;

  TrackedSocket(tcp::socket s, std::shared_ptr<ConnectionTable> t, ConnectionTable::Id i)
      : socket(std::move(s)), table(std::move(t)), id(i) {}
  TrackedSocket(TrackedSocket&&) = default;
  ~TrackedSocket() {
    if (!table) return;
    table->release(id, [this] {
      error_code ignored;
      socket.close(ignored);
    });
  }
};

struct RowRelease {
  ConnectionTable& table;
  ConnectionTable::Id id;
  beast::tcp_stream& stream;
  ~RowRelease() {
    table.release(id, [this] {
      error_code ignored;
      stream.socket().close(ignored);
    });
  }
};

// Writes the answer piece by piece, telling the table each time it moves,
// so that a write its peer has stopped reading counts as stalled. No clock
// bounds the whole: the table cuts a write whose peer takes nothing. False
// when the write failed or was cut.
Task<bool> write_answer(beast::tcp_stream& stream, http::response<http::string_body>& res,
                        ConnectionTable& table, ConnectionTable::Id id) {
  http::response_serializer<http::string_body> serializer(res);
  while (!serializer.is_done()) {
    auto [ec, n] = co_await http::async_write_some(stream, serializer, use_tuple);
    if (ec) co_return false;
    if (!serializer.is_done()) table.moved(id);
  }
  co_return true;
}

// What a new connection sent before it was accepted, read without waiting:
// a connection whose request is already here is being served, not the idle
// row the next newcomer may take.
std::string waiting_bytes(tcp::socket& socket, std::vector<char>& scratch) {
  const ssize_t n = ::recv(socket.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
  return n > 0 ? std::string(scratch.data(), static_cast<std::size_t>(n)) : std::string();
}

Task<void> serve_connection(TrackedSocket tracked, std::shared_ptr<ProxyState> state,
                            Runtime* runtime, ProxyNames names, ServerLimits limits) {
  using Doing = ConnectionTable::Doing;
  std::vector<char> scratch(kReadChunk);
  std::string carried = waiting_bytes(tracked.socket, scratch);  // the start of the next request
  beast::tcp_stream stream(std::move(tracked.socket));
  // Declared after the stream: the row goes as the socket closes.
  const RowRelease release{*tracked.table, tracked.id, stream};
  ConnectionTable& table = *tracked.table;
  bool linger = false;
  bool cut = false;              // an answer was begun and not finished
  bool waiting = false;          // the row counts as waiting for a request
  bool unpaired_before = false;  // the last answer was to a request without a token
  while (true) {
    RequestReader reader(*state, names);
    std::optional<RequestDecision> decision = reader.feed(carried);
    carried.clear();
    // One deadline for the whole head, another for the whole body, so a peer
    // trickling bytes cannot hold the connection for ever.
    stream.expires_after(limits.head_timeout);
    bool admitted = false;
    bool given_up = false;
    while (!decision) {
      if (!admitted && reader.in_body()) {
        // An admitted head is no longer a wait for a request: a body with
        // a token keeps its place, a pairing's gives way after the idle.
        admitted = true;
        given_up = !table.set(tracked.id, reader.holds_token() ? Doing::Serving : Doing::Uploading);
        if (given_up) break;
        stream.expires_after(kBodyTimeout);
      } else if (!admitted && !waiting) {
        waiting = true;
        given_up = !table.set(tracked.id, Doing::Idle);
        if (given_up) break;
      }
      if (reader.take_continue()) {
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue), use_tuple);
        if (cec) break;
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
    if (!decision || given_up) break;
    // Only a request that passed the token check is a paired client's.
    const bool paired = std::holds_alternative<ForwardRequest>(decision->action);
    if (!paired) {
      // Requests that need no token come after paired ones. A new
      // connection starts on the accept loop's turn, which carries out no
      // such request, and with every place taken a connection gets one at
      // a time, resting between them as an idle one waits: however many
      // come, they leave the workers to paired requests and newcomers.
      if (!unpaired_before)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      else if (table.full(limits.max_connections))
        co_await sleep_for(kUnpairedRest);
    }
    // Given up while its bytes were read: the peer was shut out, so whatever
    // it asked is not carried out.
    if (!table.set(tracked.id, Doing::Serving, paired)) break;
    ProxyAnswer answer = co_await carry_out(*state, *runtime, *decision);
    http::response<http::string_body> res = answer_message(std::move(answer), *decision, names);
    if (!table.set(tracked.id, Doing::Writing, paired)) break;
    if (!co_await write_answer(stream, res, table, tracked.id)) {
      cut = true;
      break;
    }
    // Waiting for the next request; one already sent is read at once.
    waiting = true;
    if (!table.set(tracked.id, Doing::Idle)) break;
    if (!decision->keep_alive) {
      linger = !decision->read_whole;
      break;
    }
    carried = reader.take_rest();
    unpaired_before = !paired;
  }
  error_code ignored;
  if (cut) {
    // Whatever failed the write, its peer must not take what it got for
    // the whole answer.
    reset_connection(stream.socket().native_handle());
    co_return;
  }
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

Result<tcp::acceptor> listen_on(const Executor& strand, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(strand);
  error_code ec = open_close_on_exec(acceptor, endpoint.protocol(), true);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // [::1] alone: the IPv4 side is the other listener's.
  if (!ec && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(io_error(std::error_code(ec.value(), std::system_category())));
  return acceptor;
}

Result<tcp::acceptor> listen_on_v4(const Executor& strand, std::uint16_t port) {
  return listen_on(strand, tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

}  // namespace

struct ProxyServer::Impl {
  Impl(Runtime& rt, Executor s, std::shared_ptr<ProxyState> st, tcp::acceptor v4,
       std::optional<tcp::acceptor> v6, ProxyNames n, ServerLimits l)
      : runtime(&rt),
        strand(std::move(s)),
        state(std::move(st)),
        acceptor(std::move(v4)),
        acceptor_v6(std::move(v6)),
        names(n),
        limits(l) {}

  Runtime* runtime;
  Executor strand;
  std::shared_ptr<ProxyState> state;
  tcp::acceptor acceptor;
  std::optional<tcp::acceptor> acceptor_v6;  // [::1], when held
  ProxyNames names;
  ServerLimits limits;
  std::shared_ptr<ConnectionTable> table = std::make_shared<ConnectionTable>(limits);
  // The strand's: the cap, and when the descriptors last ran out while it
  // was lowered for them.
  std::size_t cap = limits.max_connections;
  std::optional<TimePoint> descriptors_short;
  std::atomic<bool> stopped{false};
  std::mutex connections_mutex;
  std::vector<TaskHandle> connections;

  void track(TaskHandle handle) {
    std::lock_guard lock(connections_mutex);
    std::erase_if(connections, [](const TaskHandle& h) { return h.is_finished(); });
    connections.push_back(std::move(handle));
  }

  // Looks at the answers being written a few times in each stall limit,
  // and sleeps while there is no connection. (Woken only by the first
  // connection, not by each write: a request's answer costs no hop here.)
  Task<void> sweep_writes() {
    const Duration every = std::chrono::duration_cast<Duration>(
        std::min<std::chrono::nanoseconds>(std::chrono::seconds(1), limits.write_stall / 4));
    while (!stopped.load()) {
      const std::uint64_t seen = table->populated.epoch();
      if (table->empty()) {
        co_await table->populated.wait(seen);
        continue;
      }
      co_await sleep_for(every);
      table->sweep();
    }
  }

  Task<Result<void>> accept_loop(tcp::acceptor& from) {
    const Executor io = runtime->executor();
    int in_a_row = 0;
    while (!stopped.load()) {
      // Queued connections are taken without a wait: now and then the other
      // listener and the sweeps on this strand get their turn.
      if (++in_a_row == kAcceptsInARow) {
        in_a_row = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      // A pause after the descriptors last ran out, the cap is the
      // configured one again.
      if (descriptors_short &&
          Clock::now() - *descriptors_short >=
              std::chrono::duration_cast<Duration>(limits.accept_error_pause)) {
        descriptors_short.reset();
        cap = limits.max_connections;
      }
      // With every place taken by a connection being served, new ones wait
      // in the listen queue until one ends or may give way (turns idle, or
      // its write stalls).
      const std::uint64_t seen = table->changed.epoch();
      std::optional<TimePoint> look_again;
      if (!table->has_room(cap, look_again)) {
        co_await table->changed.wait(seen, look_again);
        continue;
      }
      tcp::socket socket(io);
      const error_code ec = co_await accept_close_on_exec(from, socket);
      if (stopped.load()) break;
      if (ec) {
        if (is_per_connection_error(ec)) continue;
        const Duration pause = std::chrono::duration_cast<Duration>(limits.accept_error_pause);
        if (!is_out_of_descriptors(ec)) {
          log::event(log::Level::Error, kServerLogTarget, "accept error: " + ec.message());
          co_await sleep_for(pause);
          continue;
        }
        // The descriptors ran out before the cap: for a while the cap is a
        // few below what the table holds, so that the next accept finds a
        // descriptor and a place gives way as at the cap. The accept is
        // tried again once one is free, or after the pause when every
        // connection is being served. Once a pause is enough to say so.
        const TimePoint now = Clock::now();
        if (!descriptors_short || now - *descriptors_short >= pause)
          log::event(log::Level::Error, kServerLogTarget, "accept error: " + ec.message());
        descriptors_short = now;
        const std::uint64_t freed = table->changed.epoch();
        std::optional<TimePoint> until;
        cap = table->shrink(kSpareDescriptors, until);
        if (!until || *until > now + pause) until = now + pause;
        co_await table->changed.wait(freed, until);
        continue;
      }
      // What a peer leaves unread stays bounded: its next request (pipelined
      // or not) is read only once the last answer was written, and a write
      // waits while the peer has not taken what came before.
      const int unsent = kUnsentLimit;
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
      const ConnectionTable::Id id = table->add(socket.native_handle());
      TrackedSocket tracked(std::move(socket), table, id);
      // Every other connection may have turned busy since the look above.
      while (!stopped.load()) {
        const std::uint64_t now_seen = table->changed.epoch();
        if (table->make_room(cap, tracked.id, look_again)) break;
        co_await table->changed.wait(now_seen, look_again);
      }
      if (stopped.load()) break;
      track(spawn(io, serve_connection(std::move(tracked), state, runtime, names, limits)));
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
  auto acceptor = listen_on_v4(strand, port);
  if (!acceptor) {
    if (port != 0) {
      // The configured port is taken: any free port will do.
      acceptor = listen_on_v4(strand, 0);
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

  ProxyNames names{bound, false};
  std::optional<tcp::acceptor> v6;
  if (bound != 0) {
    auto held = listen_on(strand, tcp::endpoint(asio::ip::address_v6::loopback(), bound));
    if (held) {
      v6.emplace(std::move(*held));
      names.localhost = true;
    } else {
      log::event(log::Level::Warn, kServerLogTarget,
                 "not listening on [::1]:" + std::to_string(bound) + " (" +
                     held.error().chain_text() + "): only 127.0.0.1 is taken as the proxy's name");
    }
  }
  return std::make_shared<ProxyServer>(
      std::make_shared<Impl>(runtime, std::move(strand), std::move(state), std::move(*acceptor),
                             std::move(v6), names, limits));
}

std::uint16_t ProxyServer::port() const {
  return impl_->names.port;
}

const ProxyNames& ProxyServer::names() const {
  return impl_->names;
}

Task<Result<void>> ProxyServer::serve() {
  auto run = [](std::shared_ptr<Impl> impl, tcp::acceptor* from,
                std::shared_ptr<Result<void>> result) -> Task<void> {
    Result<void> served = co_await impl->accept_loop(*from);
    if (!served && *result) *result = std::move(served);
  };
  auto out = std::make_shared<Result<void>>();
  TaskHandle v4 = spawn_on(impl_->strand, run(impl_, &impl_->acceptor, out));
  TaskHandle v6;
  if (impl_->acceptor_v6) v6 = spawn_on(impl_->strand, run(impl_, &*impl_->acceptor_v6, out));
  auto sweep = [](std::shared_ptr<Impl> impl) -> Task<void> { co_await impl->sweep_writes(); };
  TaskHandle sweeps = spawn_on(impl_->strand, sweep(impl_));
  co_await v4.join();
  co_await v6.join();
  sweeps.abort();
  co_await sweeps.join();
  co_return *out;
}

void ProxyServer::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  asio::post(impl_->strand, [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->acceptor_v6) impl->acceptor_v6->close(ignored);
  });
  // An accept loop waiting for a free place, and the sweeps waiting for a
  // write, look at `stopped` again.
  impl_->table->changed.notify_all();
  impl_->table->populated.notify_all();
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
  announce_refused_grants(*state);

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
