// Answers through the extension proxy to a client on loopback, against the
// floor: a bare Asio server that reads the same request and writes the same
// answer bytes to the same kind of socket.
//
// Rows: one 100 MB answer read as fast as the client goes (MB/s), and 2,000
// small paired requests on one keep-alive connection (microseconds each).
// Both sides build their answer from the same bytes held in memory, copying
// them once per request as the service's answer is copied into the proxy's;
// the floor skips the proxy's parsing, checks and table. Each row alternates
// the two in rounds, ours first in odd rounds, and gives the median of each
// side and of the rounds' own ratios.
//
// Target: at least 0.5 of the floor's MB/s, at most 3 times its time per
// small request; exits with 1 when a row misses it. Arguments: [rounds]
// [megabytes].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/process_settings.hpp"
#include "proxy/pairing.hpp"
#include "proxy/server.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavrin;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr double kBigGoal = 0.5;
constexpr double kSmallGoal = 3.0;
constexpr int kSmall = 2000;

// The service as the proxy sees it: plugin pages over HTTP get the big
// answer, everything else a small one over the WebSocket road.
class Service final : public proxy::ServiceForwarder {
 public:
  explicit Service(const std::string& big) : big_(big) {}
  Task<proxy::WsForward> over_ws(std::string, std::string, json::Value, Duration) override {
    co_return proxy::WsForward{proxy::WsForward::Kind::Answered, 200, json::Value(true)};
  }
  Task<Result<daemon::HttpResponse>> over_http(daemon::HttpRequest) override {
    daemon::HttpResponse answer;
    answer.status = 200;
    answer.headers.push_back({"content-type", "application/octet-stream"});
    answer.body = big_;
    co_return answer;
  }

 private:
  const std::string& big_;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "connect failed\n");
    std::exit(2);
  }
  return fd;
}

// Sends `request` and reads one answer whole (head and Content-Length body);
// `buffer` carries what came past it.
void exchange(int fd, const std::string& request, std::vector<char>& scratch) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    std::fprintf(stderr, "send failed\n");
    std::exit(2);
  }
  std::string head;
  std::size_t body = 0;
  std::size_t length = 0;
  bool headed = false;
  while (!headed || body < length) {
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
    if (n <= 0) {
      std::fprintf(stderr, "answer cut after %zu of %zu\n", body, length);
      std::exit(2);
    }
    if (headed) {
      body += static_cast<std::size_t>(n);
      continue;
    }
    head.append(scratch.data(), static_cast<std::size_t>(n));
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    headed = true;
    std::string lower = head.substr(0, end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t field = lower.find("\r\ncontent-length:");
    length =
        field == std::string::npos ? 0 : std::strtoull(lower.c_str() + field + 17, nullptr, 10);
    body = head.size() - end - 4;
  }
}

// The floor: reads a request head, answers the big body or a small one.
asio::awaitable<void> floor_connection(tcp::socket socket, const std::string& big) {
  std::string in;
  std::vector<char> scratch(64 * 1024);
  while (true) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
      if (ec) co_return;
      in.append(scratch.data(), n);
    }
    const bool wants_big = in.starts_with("GET /plugins/");
    in.erase(0, end + 4);
    std::string body = wants_big ? big : std::string("true");
    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: " +
                       std::string(wants_big ? "application/octet-stream" : "application/json") +
                       "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::vector<asio::const_buffer> out{asio::buffer(head), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(socket, out, use_tuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> floor_accept(tcp::acceptor& acceptor, const std::string& big) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), floor_connection(std::move(socket), big),
                   asio::detached);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string request(std::uint16_t port, std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer bench-token\r\n\r\n";
}

// Seconds for one big answer on a new connection.
double big_round(std::uint16_t port, std::vector<char>& scratch) {
  const int fd = connect_to(port);
  const auto start = std::chrono::steady_clock::now();
  exchange(fd, request(port, "/plugins/bench/ui/big"), scratch);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return took;
}

// Microseconds per small request, one after another on one connection.
double small_round(std::uint16_t port, std::vector<char>& scratch) {
  const int fd = connect_to(port);
  const std::string one = request(port, "/verify-cert");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSmall; ++i) exchange(fd, one, scratch);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return took * 1e6 / kSmall;
}

}  // namespace

int main(int argc, char** argv) {
  apply_process_settings();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const std::size_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const std::string big(megabytes * 1000 * 1000, 'x');

  Runtime rt{Runtime::Options{2, 1}};
  auto state = std::make_shared<proxy::ProxyState>();
  state->service = std::make_shared<Service>(big);
  state->token = std::make_shared<const std::string>("bench-token");
  state->pairing = proxy::new_pairing_manager();
  auto bound = proxy::ProxyServer::bind(rt, state, 0);
  if (!bound) {
    std::fprintf(stderr, "bind: %s\n", bound.error().chain_text().c_str());
    return 2;
  }
  std::shared_ptr<proxy::ProxyServer> server = *bound;
  TaskHandle serving = rt.spawn([](std::shared_ptr<proxy::ProxyServer> s) -> Task<void> {
    (void)co_await s->serve();
  }(server));

  // The floor on two threads of its own, as the proxy has.
  asio::io_context floor_io;
  tcp::acceptor acceptor(floor_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t floor_port = acceptor.local_endpoint().port();
  asio::co_spawn(floor_io, floor_accept(acceptor, big), asio::detached);
  std::vector<std::thread> floor_threads;
  for (int i = 0; i < 2; ++i) floor_threads.emplace_back([&] { floor_io.run(); });

  std::vector<char> scratch(1 << 20);
  // Warm both.
  big_round(server->port(), scratch);
  big_round(floor_port, scratch);
  small_round(server->port(), scratch);
  small_round(floor_port, scratch);

  std::vector<double> big_ours, big_floor, big_ratio, small_ours, small_floor, small_ratio;
  const double mb = static_cast<double>(big.size()) / 1e6;
  for (int r = 0; r < rounds; ++r) {
    double o = 0, f = 0;
    if (r % 2 == 0) {
      o = big_round(server->port(), scratch);
      f = big_round(floor_port, scratch);
    } else {
      f = big_round(floor_port, scratch);
      o = big_round(server->port(), scratch);
    }
    big_ours.push_back(mb / o);
    big_floor.push_back(mb / f);
    big_ratio.push_back(f / o);
    if (r % 2 == 0) {
      o = small_round(server->port(), scratch);
      f = small_round(floor_port, scratch);
    } else {
      f = small_round(floor_port, scratch);
      o = small_round(server->port(), scratch);
    }
    small_ours.push_back(o);
    small_floor.push_back(f);
    small_ratio.push_back(o / f);
  }
  std::printf("%zu MB answer: ours %.0f MB/s, floor %.0f MB/s, ratio %.2f (goal >= %.1f)\n",
              megabytes, median(big_ours), median(big_floor), median(big_ratio), kBigGoal);
  std::printf("small paired requests: ours %.1f us, floor %.1f us, ratio %.2f (goal <= %.1f)\n",
              median(small_ours), median(small_floor), median(small_ratio), kSmallGoal);

  server->stop();
  rt.block_on(serving.join());
  floor_io.stop();
  for (auto& t : floor_threads) t.join();
  return median(big_ratio) >= kBigGoal && median(small_ratio) <= kSmallGoal ? 0 : 1;
}
