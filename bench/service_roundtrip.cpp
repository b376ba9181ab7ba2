// Small GET requests through the request family to the fake service, over
// the WebSocket and over HTTP, sequential and 64 in flight, against a bare
// Beast client doing the same exchanges on the same socket (the floor).
//
// Fair to both: each side is warmed up before its row; within a row the two
// alternate in rounds (taking turns at going first), and the row's ratio is
// the median of the rounds' own ratios. With 64 in flight both keep 64
// requests waiting at all times, and the floor writes whatever frames are
// waiting in one socket write, as our write loop does.
//
// Prints nanoseconds per request and the ratio to the floor, and the growth
// of the per-request cost from 1,000 to 20,000 requests. Target: a ratio of
// at most 1.5 on every row (stretch: 1.1); exits with 1 when a row misses it.
// Arguments: [requests per round] [rounds] [worker threads] [only], where
// `only` "ws64" or "http64" runs just that road of ours with 64 in flight,
// and "floor-ws64" or "floor-http64" just its floor, for a profiler.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/process_settings.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/endpoint.hpp"
#include "daemon-client/request.hpp"
#include "daemon-client/ws.hpp"
#include "tests/support/fake_service.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace tavrin;
using Socket = asio::local::stream_protocol::socket;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kPath = "/bench/item";
constexpr const char* kBody = R"({"id":"item-1","name":"small","count":3})";
constexpr double kRatioGoal = 1.5;
constexpr double kRatioStretch = 1.1;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Our road

double ours(Runtime& rt, daemon::DaemonClient& client, int n, int in_flight) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<TaskHandle> workers;
  for (int w = 0; w < in_flight; ++w) {
    const int share = n / in_flight + (w < n % in_flight ? 1 : 0);
    workers.push_back(rt.spawn([](daemon::DaemonClient c, int share) -> Task<void> {
      for (int i = 0; i < share; ++i) {
        auto r = co_await c.get<json::Value>(kPath);
        if (!r) {
          std::fprintf(stderr, "request failed: %s\n", r.error().chain_text().c_str());
          std::abort();
        }
      }
    }(client, share)));
  }
  for (auto& w : workers) rt.block_on(w.join());
  return seconds_since(start) * 1e9 / n;
}

// ---------------------------------------------------------------------------
// The floor: bare Beast on one thread

// A request envelope with an id of a UUID's length: unique ids are all the
// service needs, so the floor spends nothing on randomness.
std::string request_frame_text(std::uint64_t serial) {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(serial));
  return std::string(R"({"type":"request","id":")") + id + R"(","method":"GET","path":")" + kPath +
         R"(","body":null})";
}

// Appends one masked client text frame (payloads here are under 126 bytes
// or under 64 KiB).
void append_client_frame(std::string& out, const std::string& payload, std::uint32_t mask) {
  out += static_cast<char>(0x81);  // FIN, text
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  unsigned char key[4];
  std::memcpy(key, &mask, 4);
  out.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t at = out.size();
  out += payload;
  for (std::size_t i = 0; i < payload.size(); ++i) out[at + i] ^= static_cast<char>(key[i % 4]);
}

struct FloorWs {
  websocket::stream<Socket> ws;
  int n = 0;
  int window = 1;
  int sent = 0;
  int answered = 0;
  std::uint64_t serial = 0;
  std::uint32_t mask = 0x9E3779B9u;
  asio::steady_timer room;

  FloorWs(asio::any_io_executor ex, int requests, int in_flight)
      : ws(ex), n(requests), window(in_flight), room(ex, asio::steady_timer::time_point::max()) {}

  // Whatever the window has room for goes out in one write: one frame
  // through Beast when alone, several framed here into one buffer.
  asio::awaitable<void> write_loop() {
    std::string out;
    while (sent < n) {
      const int free = window - (sent - answered);
      if (free <= 0) {
        co_await room.async_wait(use_tuple);
        continue;
      }
      const int batch = std::min(free, n - sent);
      if (batch == 1) {
        std::string frame = request_frame_text(serial++);
        co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
      } else {
        out.clear();
        for (int i = 0; i < batch; ++i) {
          mask = mask * 1664525u + 1013904223u;
          append_client_frame(out, request_frame_text(serial++), mask);
        }
        co_await asio::async_write(ws.next_layer(), asio::buffer(out), asio::use_awaitable);
      }
      sent += batch;
    }
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    while (answered < n) {
      buffer.clear();
      co_await ws.async_read(buffer, asio::use_awaitable);
      ++answered;
      room.cancel_one();
    }
  }
};

asio::awaitable<void> floor_ws_run(const std::string& socket_path, int n, int window) {
  FloorWs floor(co_await asio::this_coro::executor, n, window);
  co_await floor.ws.next_layer().async_connect(asio::local::stream_protocol::endpoint(socket_path),
                                               asio::use_awaitable);
  co_await floor.ws.async_handshake("localhost", "/ws", asio::use_awaitable);
  floor.ws.text(true);
  asio::co_spawn(co_await asio::this_coro::executor, floor.read_loop(), asio::detached);
  co_await floor.write_loop();
  while (floor.answered < n) co_await floor.room.async_wait(use_tuple);
  co_await floor.ws.async_close(websocket::close_code::normal, use_tuple);
}

asio::awaitable<void> floor_http_worker(const std::string& socket_path, int share) {
  Socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(socket_path),
                                asio::use_awaitable);
  beast::flat_buffer buffer;
  for (int i = 0; i < share; ++i) {
    http::request<http::empty_body> request(http::verb::get, kPath, 11);
    request.set(http::field::host, "localhost");
    request.keep_alive(true);
    co_await http::async_write(socket, request, asio::use_awaitable);
    http::response<http::string_body> response;
    co_await http::async_read(socket, buffer, response, asio::use_awaitable);
  }
}

double floor_ws(const std::string& socket_path, int n, int in_flight) {
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  // One connection, as our road uses, with `in_flight` requests waiting.
  asio::co_spawn(io, floor_ws_run(socket_path, n, in_flight), asio::detached);
  io.run();
  return seconds_since(start) * 1e9 / n;
}

double floor_http(const std::string& socket_path, int n, int in_flight) {
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < in_flight; ++w) {
    const int share = n / in_flight + (w < n % in_flight ? 1 : 0);
    asio::co_spawn(io, floor_http_worker(socket_path, share), asio::detached);
  }
  io.run();
  return seconds_since(start) * 1e9 / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  const char* name;
  double ours;
  double floor;
  double ratio;
};

// Both sides warmed up, then `rounds` rounds of `n` requests each way.
template <class Ours, class Floor>
Row measure(const char* name, int n, int rounds, Ours&& run_ours, Floor&& run_floor) {
  run_ours(1000);
  run_floor(1000);
  std::vector<double> o, f, ratio;
  for (int r = 0; r < rounds; ++r) {
    double a, b;
    if (r % 2 == 0) {
      a = run_ours(n);
      b = run_floor(n);
    } else {
      b = run_floor(n);
      a = run_ours(n);
    }
    o.push_back(a);
    f.push_back(b);
    ratio.push_back(a / b);
  }
  return Row{name, median(o), median(f), median(ratio)};
}

}  // namespace

int main(int argc, char** argv) {
  // What the app runs under: every road it measures runs there too.
  tavrin::apply_process_settings();
  int n = 4000;
  // Single rounds swing by a fifth even on a quiet machine; the median of
  // 21 holds steadier than that of 9.
  int rounds = 21;
  unsigned workers = 2;
  if (argc > 1) n = std::max(1000, std::atoi(argv[1]));
  if (argc > 2) rounds = std::max(1, std::atoi(argv[2]));
  if (argc > 3) workers = static_cast<unsigned>(std::max(1, std::atoi(argv[3])));
  const std::string only = argc > 4 ? argv[4] : "";
  log::set_min_level(log::Level::Error);

  test::FakeService service;
  service.route("GET", kPath, {200, kBody});
  const std::string& socket = service.socket_path();
  // The connect re-reads where the service is; point the environment at it.
  ::unsetenv("TAVRIN_HTTP");
  ::setenv("TAVRIN_SOCKET", socket.c_str(), 1);
  // The runtime outlives the client: pooled sockets belong to its context.
  Runtime rt(Runtime::Options{workers, 2});
  auto built = daemon::DaemonClient::for_connectivity(
      daemon::ConnectivityConfig{daemon::UnixConnectivity{socket, std::nullopt}});
  if (!built) return 1;
  daemon::DaemonClient client = std::move(*built);

  if (only == "floor-ws64") {
    floor_ws(socket, 1000, 64);  // warm-up
    std::printf("floor, ws, 64 in flight: %.0f ns/req\n", floor_ws(socket, n * rounds, 64));
    return 0;
  }
  if (only == "floor-http64") {
    floor_http(socket, 1000, 64);  // warm-up
    std::printf("floor, http, 64 in flight: %.0f ns/req\n", floor_http(socket, n * rounds, 64));
    return 0;
  }
  if (only == "http64") {
    ours(rt, client, 1000, 64);  // warm-up
    std::printf("http, 64 in flight: %.0f ns/req\n", ours(rt, client, n * rounds, 64));
    return 0;
  }
  if (only == "ws64") {
    if (!rt.block_on(daemon::connect_service_ws(client))) return 1;
    ours(rt, client, 1000, 64);  // warm-up
    std::printf("ws, 64 in flight: %.0f ns/req\n", ours(rt, client, n * rounds, 64));
    daemon::stop_ws_tasks(client);
    return 0;
  }

  std::vector<Row> rows;
  // HTTP first, with no WebSocket installed.
  for (int in_flight : {1, 64}) {
    rows.push_back(measure(
        in_flight == 1 ? "http, sequential" : "http, 64 in flight", n, rounds,
        [&](int k) { return ours(rt, client, k, in_flight); },
        [&](int k) { return floor_http(socket, k, in_flight); }));
  }
  if (!rt.block_on(daemon::connect_service_ws(client))) {
    std::fprintf(stderr, "could not open the WebSocket\n");
    return 1;
  }
  ours(rt, client, 1000, 1);  // warm-up
  const double ws_1k = ours(rt, client, 1000, 1);
  const double ws_20k = ours(rt, client, 20000, 1);
  for (int in_flight : {1, 64}) {
    rows.push_back(measure(
        in_flight == 1 ? "ws, sequential" : "ws, 64 in flight", n, rounds,
        [&](int k) { return ours(rt, client, k, in_flight); },
        [&](int k) { return floor_ws(socket, k, in_flight); }));
  }
  daemon::stop_ws_tasks(client);

  std::printf(
      "%d rounds of %d small GET requests each way per row, fake service on a Unix socket, "
      "%u worker threads (medians)\n",
      rounds, n, workers);
  std::printf("%-22s %14s %14s %8s\n", "road", "ours ns/req", "floor ns/req", "ratio");
  double worst = 0;
  for (const Row& r : rows) {
    std::printf("%-22s %14.0f %14.0f %8.2f (target <= %.1f)\n", r.name, r.ours, r.floor, r.ratio,
                kRatioGoal);
    worst = std::max(worst, r.ratio);
  }
  std::printf("ws sequential per-request cost, 20000 vs 1000 requests: %.2fx\n", ws_20k / ws_1k);
  const bool ok = worst <= kRatioGoal;
  std::printf("largest ratio %.2f: target <= %.1f %s, stretch <= %.1f %s\n", worst, kRatioGoal,
              ok ? "met" : "MISSED", kRatioStretch, worst <= kRatioStretch ? "met" : "not met");
  std::printf("%s\n", ok ? "all targets met" : "a target was missed");
  return ok ? 0 : 1;
}
