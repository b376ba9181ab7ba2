#include "tests/support/fake_service.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "daemon-client/ws_message.hpp"

namespace tavrin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct OutFrame {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Close } kind = Kind::Text;
  std::string data;
};

struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void enqueue(OutFrame frame) = 0;
  virtual void drop() = 0;
  virtual void wake() = 0;
};

json::Value ws_body_of(const std::string& text) {
  if (text.empty()) return json::Value();
  if (auto v = json::parse(text)) return std::move(*v);
  return json::Value::object({{"raw", text}});
}

std::string path_only(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

struct FakeService::Impl {
  Options options;
  std::string dir;
  std::string socket_path;
  std::uint16_t port = 0;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::optional<asio::local::stream_protocol::acceptor> unix_acceptor;
  std::optional<asio::ip::tcp::acceptor> tcp_acceptor;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<LoggedRequest> log;
  std::map<std::pair<std::string, std::string>, FakeRoute> routes;
  std::size_t open = 0;
  std::size_t handshakes = 0;
  std::size_t pings = 0;
  std::size_t pongs = 0;
  std::atomic<bool> silent{false};
  std::atomic<bool> refuse_ws{false};

  // The io thread's own list.
  std::vector<std::weak_ptr<SessionBase>> sessions;
  // Held answers, by gate: released gates, and the timers answers wait on;
  // the gate WebSocket upgrades wait on. The io thread's own as well.
  std::set<std::string> released;
  std::map<std::string, std::vector<asio::steady_timer*>> held;
  std::string ws_gate;

  template <class F>
  void bump(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  void record(LoggedRequest entry) {
    bump([&] { log.push_back(std::move(entry)); });
  }

  bool authorized(const std::optional<std::string>& auth) const {
    if (!options.token) return true;
    return auth && *auth == "Bearer " + *options.token;
  }

  FakeRoute find(const std::string& method, std::string_view target) const {
    {
      std::lock_guard lock(mutex);
      if (auto it = routes.find({method, std::string(target)}); it != routes.end())
        return it->second;
      if (auto it = routes.find({method, path_only(target)}); it != routes.end()) return it->second;
    }
    const std::string path = path_only(target);
    if (method == "GET" && path == "/connectivity/status") return {200, R"({"status":"ok"})"};
    if (method == "GET" && path == "/version")
      return {200,
              json::to_text(json::Value::object(
                  {{"version", options.version}, {"pid", static_cast<long long>(::getpid())}}))};
    return {404, ""};
  }

  // Runs `f` on the io thread and waits until it has run.
  template <class F>
  void on_io(F f) {
    std::promise<void> done;
    auto result = done.get_future();
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    result.wait();
  }

  void each_session(const std::function<void(SessionBase&)>& f) {
    on_io([&] {
      std::erase_if(sessions, [](const auto& w) { return w.expired(); });
      for (auto& weak : sessions)
        if (auto s = weak.lock()) f(*s);
    });
  }

  asio::awaitable<void> forever() {
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    co_await timer.async_wait(use_tuple);
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(io, d);
    co_await timer.async_wait(use_tuple);
  }

  // Until `gate` is released; an empty gate holds nothing.
  asio::awaitable<void> wait_released(std::string gate) {
    if (gate.empty() || released.contains(gate)) co_return;
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    held[gate].push_back(&timer);
    co_await timer.async_wait(use_tuple);
  }

  void release(const std::string& gate) {
    released.insert(gate);
    auto waiting = held.find(gate);
    if (waiting == held.end()) return;
    for (asio::steady_timer* timer : waiting->second) timer->cancel();
    held.erase(waiting);
  }
};

namespace {

template <class Socket>
class WsSession final : public SessionBase, public std::enable_shared_from_this<WsSession<Socket>> {
 public:
  WsSession(FakeService::Impl& impl, Socket socket, std::optional<std::string> auth)
      : impl_(impl), ws_(std::move(socket)), wake_(impl.io), auth_(std::move(auth)) {}

  asio::awaitable<void> run(http::request<http::string_body> request) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(30);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) impl_.bump([&] { ++impl_.pings; });
      if (kind == websocket::frame_type::pong) impl_.bump([&] { ++impl_.pongs; });
    });
    auto [ec] = co_await ws_.async_accept(request, use_tuple);
    if (ec) co_return;
    impl_.sessions.push_back(this->weak_from_this());
    impl_.bump([&] {
      ++impl_.open;
      ++impl_.handshakes;
    });
    co_await read_loop();
    closed_ = true;
    impl_.bump([&] { --impl_.open; });
  }

  void enqueue(OutFrame frame) override {
    if (closed_) return;
    queue_.push_back(std::move(frame));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(impl_.io, write_loop(this->shared_from_this()), asio::detached);
  }

  void drop() override {
    closed_ = true;
    error_code ignored;
    ws_.next_layer().close(ignored);
    wake_.cancel();
  }

  void wake() override { wake_.cancel(); }

 private:
  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    while (true) {
      while (impl_.silent && !closed_) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
      }
      if (closed_) co_return;
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) co_return;
      if (impl_.silent || !ws_.got_text()) continue;
      handle(beast::buffers_to_string(buffer.data()));
    }
  }

  void handle(const std::string& text) {
    auto message = daemon::read_ws_message(text);
    if (!message) return;
    auto* request = std::get_if<daemon::WsRequest>(&message->kind);
    if (!request) return;
    // The answer is chosen before the request shows in the log, so a test
    // that waits for the log and then changes a route never races with it.
    FakeRoute answer = impl_.find(request->method, request->path);
    impl_.record(LoggedRequest{"ws", request->method, request->path,
                               request->body ? json::to_text(*request->body) : "null", auth_, ""});
    if (!impl_.authorized(auth_)) answer = FakeRoute{401, ""};
    if (answer.drop) {
      drop();
      return;
    }
    if (answer.never_answer) return;
    std::string frame = daemon::write_ws_message(
        daemon::WsMessage{daemon::WsResponse{request->id, answer.status, ws_body_of(answer.body)}});
    if (answer.delay.count() == 0 && answer.hold.empty()) {
      enqueue(OutFrame{OutFrame::Kind::Text, std::move(frame)});
      return;
    }
    asio::co_spawn(
        impl_.io,
        [](std::shared_ptr<WsSession> self, std::string frame, std::chrono::milliseconds delay,
           std::string hold) -> asio::awaitable<void> {
          co_await self->impl_.wait_released(std::move(hold));
          if (delay.count() > 0) co_await self->impl_.sleep(delay);
          self->enqueue(OutFrame{OutFrame::Kind::Text, std::move(frame)});
        }(this->shared_from_this(), std::move(frame), answer.delay, answer.hold),
        asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
    while (!self->queue_.empty()) {
      OutFrame frame = std::move(self->queue_.front());
      self->queue_.pop_front();
      error_code ec;
      switch (frame.kind) {
        case OutFrame::Kind::Text:
        case OutFrame::Kind::Binary: {
          self->ws_.text(frame.kind == OutFrame::Kind::Text);
          auto [wec, n] = co_await self->ws_.async_write(asio::buffer(frame.data), use_tuple);
          ec = wec;
          break;
        }
        case OutFrame::Kind::Ping: {
          auto [pec] = co_await self->ws_.async_ping({}, use_tuple);
          ec = pec;
          break;
        }
        case OutFrame::Kind::Close: {
          auto [cec] = co_await self->ws_.async_close(websocket::close_code::normal, use_tuple);
          ec = cec;
          break;
        }
      }
      if (ec) {
        self->queue_.clear();
        break;
      }
    }
    self->writing_ = false;
  }

  FakeService::Impl& impl_;
  websocket::stream<Socket> ws_;
  asio::steady_timer wake_;
  std::optional<std::string> auth_;
  std::deque<OutFrame> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

template <class Socket>
asio::awaitable<void> serve(FakeService::Impl& impl, Socket socket) {
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
    if (ec) co_return;
    http::request<http::string_body> request = parser.release();
    std::optional<std::string> auth;
    if (auto it = request.find(http::field::authorization); it != request.end())
      auth = std::string(it->value());

    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    if (websocket::is_upgrade(request) && request.target() == "/ws" && impl.authorized(auth) &&
        !impl.refuse_ws) {
      co_await impl.wait_released(impl.ws_gate);
      auto session = std::make_shared<WsSession<Socket>>(impl, std::move(socket), auth);
      co_await session->run(std::move(request));
      co_return;
    }
    if (websocket::is_upgrade(request)) {
      response.result(impl.authorized(auth) ? 503 : 401);
      response.keep_alive(false);
    } else {
      const std::string method(request.method_string());
      const std::string target(request.target());
      std::string content_type;
      if (auto it = request.find(http::field::content_type); it != request.end())
        content_type = std::string(it->value());
      FakeRoute answer = impl.find(method, target);
      impl.record(LoggedRequest{"http", method, target, request.body(), auth, content_type});
      if (!impl.authorized(auth)) {
        response.result(401);
        response.body() = R"({"code":"forbidden","error":"missing or wrong bearer token"})";
      } else {
        if (answer.drop) co_return;
        if (answer.cut_after) {
          response.result(answer.status);
          response.body() = answer.body;
          response.prepare_payload();
          http::response_serializer<http::string_body> head(response);
          auto [hec, hn] = co_await http::async_write_header(socket, head, use_tuple);
          const std::size_t cut = std::min(*answer.cut_after, answer.body.size());
          if (!hec)
            co_await asio::async_write(socket, asio::buffer(answer.body.data(), cut), use_tuple);
          if (answer.never_answer) co_await impl.forever();
          co_return;
        }
        if (answer.never_answer) {
          co_await impl.forever();
          co_return;
        }
        co_await impl.wait_released(answer.hold);
        if (answer.delay.count() > 0) co_await impl.sleep(answer.delay);
        response.result(answer.status);
        response.body() = answer.body;
      }
    }
    if (!response.body().empty()) response.set(http::field::content_type, "application/json");
    response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, response, use_tuple);
    if (wec || !response.keep_alive()) co_return;
  }
}

template <class Acceptor>
asio::awaitable<void> accept_loop(FakeService::Impl& impl, Acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(impl.io, serve(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->silent = impl_->options.silent;
  char templ[] = "/tmp/tavrin-fake-XXXXXX";
  if (!::mkdtemp(templ)) throw std::runtime_error("fake service: mkdtemp failed");
  impl_->dir = templ;
  impl_->socket_path = impl_->options.socket_path.empty() ? impl_->dir + "/serviced.sock"
                                                          : impl_->options.socket_path;
  std::error_code ignored;
  std::filesystem::remove(impl_->socket_path, ignored);

  impl_->unix_acceptor.emplace(impl_->io,
                               asio::local::stream_protocol::endpoint(impl_->socket_path));
  asio::co_spawn(impl_->io, accept_loop(*impl_, *impl_->unix_acceptor), asio::detached);
  if (impl_->options.tcp) {
    impl_->tcp_acceptor.emplace(impl_->io,
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    impl_->port = impl_->tcp_acceptor->local_endpoint().port();
    asio::co_spawn(impl_->io, accept_loop(*impl_, *impl_->tcp_acceptor), asio::detached);
  }
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeService::~FakeService() {
  impl_->guard.reset();
  impl_->io.stop();
  impl_->thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(impl_->dir, ignored);
  if (!impl_->options.socket_path.empty())
    std::filesystem::remove(impl_->options.socket_path, ignored);
}

const std::string& FakeService::dir() const {
  return impl_->dir;
}
const std::string& FakeService::socket_path() const {
  return impl_->socket_path;
}
std::uint16_t FakeService::tcp_port() const {
  return impl_->port;
}
std::string FakeService::http_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeService::route(std::string method, std::string path, FakeRoute answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(answer);
}

void FakeService::write_endpoint_file(const std::string& path, const std::string& url,
                                      const std::optional<std::string>& token) {
  json::Value record =
      json::Value::object({{"url", url}, {"token", token ? json::Value(*token) : json::Value()}});
  std::ofstream(path, std::ios::binary | std::ios::trunc) << json::to_text(record);
}

std::vector<LoggedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t FakeService::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const LoggedRequest& r : impl_->log)
    if (r.method == method && r.path == path) ++n;
  return n;
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

namespace {

template <class Pred>
bool wait_until(const FakeService::Impl& impl, std::chrono::milliseconds limit, Pred pred) {
  std::unique_lock lock(impl.mutex);
  return impl.changed.wait_for(lock, limit, pred);
}

}  // namespace

bool FakeService::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_until(*impl_, limit, [&] { return impl_->log.size() >= n; });
}

bool FakeService::wait_for_count(std::string_view method, std::string_view path, std::size_t n,
                                 std::chrono::milliseconds limit) const {
  return wait_until(*impl_, limit, [&] {
    std::size_t seen = 0;
    for (const LoggedRequest& r : impl_->log)
      if (r.method == method && r.path == path) ++seen;
    return seen >= n;
  });
}

void FakeService::release(const std::string& gate) {
  impl_->on_io([&] { impl_->release(gate); });
}

std::size_t FakeService::ws_open() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

std::size_t FakeService::ws_handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

std::size_t FakeService::pings_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

std::size_t FakeService::pongs_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}

bool FakeService::wait_for_ws_open(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_until(*impl_, limit, [&] { return impl_->open == n; });
}

bool FakeService::wait_for_handshakes(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_until(*impl_, limit, [&] { return impl_->handshakes >= n; });
}

bool FakeService::wait_for_pings(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_until(*impl_, limit, [&] { return impl_->pings >= n; });
}

void FakeService::push_event(const std::string& name, const std::string& data_json) {
  auto data = json::parse(data_json);
  std::string frame = daemon::write_ws_message(
      daemon::WsMessage{daemon::WsEvent{name, data ? std::move(*data) : json::Value(data_json)}});
  send_text(frame);
}

void FakeService::send_text(const std::string& text) {
  impl_->each_session([&](SessionBase& s) { s.enqueue(OutFrame{OutFrame::Kind::Text, text}); });
}

void FakeService::send_binary(const std::string& bytes) {
  impl_->each_session([&](SessionBase& s) { s.enqueue(OutFrame{OutFrame::Kind::Binary, bytes}); });
}

void FakeService::send_ping() {
  impl_->each_session([](SessionBase& s) { s.enqueue(OutFrame{OutFrame::Kind::Ping, {}}); });
}

void FakeService::send_close() {
  impl_->each_session([](SessionBase& s) { s.enqueue(OutFrame{OutFrame::Kind::Close, {}}); });
}

void FakeService::drop_ws() {
  impl_->each_session([](SessionBase& s) { s.drop(); });
}

void FakeService::set_silent(bool silent) {
  impl_->silent = silent;
  if (!silent) impl_->each_session([](SessionBase& s) { s.wake(); });
}

void FakeService::set_refuse_ws(bool refuse) {
  impl_->refuse_ws = refuse;
}

void FakeService::hold_ws(const std::string& gate) {
  impl_->on_io([&] { impl_->ws_gate = gate; });
}

}  // namespace tavrin::test
