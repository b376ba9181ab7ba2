// Small GET requests through the request family to the fake service, over
// the WebSocket and over HTTP, sequential and 64 in flight, against a bare
// Beast client doing the same exchanges on the same socket (the floor).
// Prints nanoseconds per request and the ratio to the floor, and the growth
// of the per-request cost from 1,000 to 20,000 requests.
// Arguments: [requests] [worker threads] [only], where `only` "ws64" runs just
// our WebSocket road with 64 in flight, and "floor-ws64" just its floor, for a
// profiler.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/uuid.hpp"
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

asio::awaitable<void> floor_ws_worker(const std::string& socket_path, int share, int window) {
  websocket::stream<Socket> ws(co_await asio::this_coro::executor);
  co_await ws.next_layer().async_connect(asio::local::stream_protocol::endpoint(socket_path),
                                         asio::use_awaitable);
  co_await ws.async_handshake("localhost", "/ws", asio::use_awaitable);
  ws.text(true);
  beast::flat_buffer buffer;
  int done = 0;
  while (done < share) {
    const int batch = std::min(window, share - done);
    for (int i = 0; i < batch; ++i) {
      std::string frame = std::string(R"({"type":"request","id":")") + new_uuid_v4() +
                          R"(","method":"GET","path":")" + kPath + R"(","body":null})";
      co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
    }
    for (int i = 0; i < batch; ++i) {
      buffer.clear();
      co_await ws.async_read(buffer, asio::use_awaitable);
    }
    done += batch;
  }
  co_await ws.async_close(websocket::close_code::normal, use_tuple);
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
  // One connection, as our road uses; the window stands for the requests in flight.
  asio::co_spawn(io, floor_ws_worker(socket_path, n, in_flight), asio::detached);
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

}  // namespace

int main(int argc, char** argv) {
  int n = 20000;
  unsigned workers = 2;
  if (argc > 1) n = std::max(1000, std::atoi(argv[1]));
  if (argc > 2) workers = static_cast<unsigned>(std::max(1, std::atoi(argv[2])));
  const std::string only = argc > 3 ? argv[3] : "";
  log::set_min_level(log::Level::Error);

  test::FakeService service;
  service.route("GET", kPath, {200, kBody});
  // The connect re-reads where the service is; point the environment at it.
  ::unsetenv("TAVRIN_HTTP");
  ::setenv("TAVRIN_SOCKET", service.socket_path().c_str(), 1);
  // The runtime outlives the client: pooled sockets belong to its context.
  Runtime rt(Runtime::Options{workers, 2});
  auto built = daemon::DaemonClient::for_connectivity(
      daemon::ConnectivityConfig{daemon::UnixConnectivity{service.socket_path(), std::nullopt}});
  if (!built) return 1;
  daemon::DaemonClient client = std::move(*built);

  struct Row {
    const char* name;
    double ours;
    double floor;
  };
  std::vector<Row> rows;

  if (only == "floor-ws64") {
    floor_ws(service.socket_path(), 1000, 64);  // warm-up
    std::printf("floor, ws, 64 in flight: %.0f ns/req\n", floor_ws(service.socket_path(), n, 64));
    return 0;
  }
  if (only == "ws64") {
    if (!rt.block_on(daemon::connect_service_ws(client))) return 1;
    ours(rt, client, 1000, 64);  // warm-up
    std::printf("ws, 64 in flight: %.0f ns/req\n", ours(rt, client, n, 64));
    daemon::stop_ws_tasks(client);
    return 0;
  }

  // HTTP first, with no WebSocket installed.
  ours(rt, client, 1000, 1);  // warm-up
  rows.push_back(
      {"http, sequential", ours(rt, client, n, 1), floor_http(service.socket_path(), n, 1)});
  rows.push_back(
      {"http, 64 in flight", ours(rt, client, n, 64), floor_http(service.socket_path(), n, 64)});

  if (!rt.block_on(daemon::connect_service_ws(client))) {
    std::fprintf(stderr, "could not open the WebSocket\n");
    return 1;
  }
  ours(rt, client, 1000, 1);  // warm-up
  const double ws_1k = ours(rt, client, 1000, 1);
  rows.push_back({"ws, sequential", ours(rt, client, n, 1), floor_ws(service.socket_path(), n, 1)});
  rows.push_back(
      {"ws, 64 in flight", ours(rt, client, n, 64), floor_ws(service.socket_path(), n, 64)});
  daemon::stop_ws_tasks(client);

  std::printf("%d small GET requests per row, fake service on a Unix socket, %u worker threads\n",
              n, workers);
  std::printf("%-22s %14s %14s %8s\n", "road", "ours ns/req", "floor ns/req", "ratio");
  for (const Row& r : rows)
    std::printf("%-22s %14.0f %14.0f %8.2f\n", r.name, r.ours, r.floor, r.ours / r.floor);
  std::printf("ws sequential per-request cost, %d vs 1000 requests: %.2fx\n", n,
              rows[2].ours / ws_1k);
  return 0;
}
