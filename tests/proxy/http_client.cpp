#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tavrin::proxy::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> TestResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return std::nullopt;
}

namespace {
namespace TAVRIN_UNITY_ID {

TestResponse to_test_response(http::response<http::string_body>& res) {
  TestResponse out;
  out.status = res.result_int();
  for (const auto& f : res)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  out.keep_alive = res.keep_alive();
  return out;
}

bool readable(tcp::socket& socket, std::chrono::milliseconds wait) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace

struct TestClient::Impl {
  explicit Impl(std::uint16_t p) : port(p) {}
  std::uint16_t port;
  asio::io_context io;
  std::optional<tcp::socket> socket;
  beast::flat_buffer buffer;

  void connect() {
    socket.emplace(io);
    socket->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    buffer.clear();
  }
};

TestClient::TestClient(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
TestClient::~TestClient() = default;

TestResponse TestClient::send(const TestRequest& request) {
  if (!impl_->socket) impl_->connect();
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(request.target);
  req.version(11);
  req.set(http::field::host,
          request.host ? *request.host : "127.0.0.1:" + std::to_string(impl_->port));
  for (const auto& [k, v] : request.headers) req.insert(k, v);
  if (request.body) {
    req.body() = *request.body;
    req.prepare_payload();
  }
  req.keep_alive(true);
  http::write(*impl_->socket, req);

  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (request.method == "HEAD") parser.skip(true);
  http::read(*impl_->socket, impl_->buffer, parser);
  TestResponse out = to_test_response(parser.get());
  if (!out.keep_alive) impl_->socket.reset();
  return out;
}

struct RawConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
};

RawConnection::RawConnection(std::uint16_t port, std::string_view address)
    : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address(std::string(address)), port));
}

RawConnection::~RawConnection() = default;

void RawConnection::send(std::string_view bytes) {
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()));
}

void RawConnection::finish_sending() {
  impl_->socket.shutdown(tcp::socket::shutdown_send);
}

std::optional<TestResponse> RawConnection::read(std::chrono::milliseconds wait) {
  if (impl_->buffer.size() == 0 && !readable(impl_->socket, wait)) return std::nullopt;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  beast::error_code ec;
  http::read(impl_->socket, impl_->buffer, parser, ec);
  if (ec) return std::nullopt;
  return to_test_response(parser.get());
}

bool RawConnection::closed_by_server(std::chrono::milliseconds wait) {
  if (impl_->buffer.size() != 0 || !readable(impl_->socket, wait)) return false;
  char byte = 0;
  beast::error_code ec;
  const std::size_t n = impl_->socket.read_some(asio::buffer(&byte, 1), ec);
  return n == 0 && ec;
}

void RawConnection::close() {
  beast::error_code ignored;
  impl_->socket.close(ignored);
}

const char* end_name(PacedAnswer::End end) {
  switch (end) {
    case PacedAnswer::End::Whole:
      return "whole";
    case PacedAnswer::End::Reset:
      return "reset";
    case PacedAnswer::End::Closed:
      return "closed cleanly";
    case PacedAnswer::End::Unheaded:
      return "ended before a head";
    case PacedAnswer::End::TimedOut:
      return "nothing came for 30 s";
  }
  return "?";
}

PacedAnswer paced_read(std::uint16_t port, std::string_view request, Pace pace) {
  using Clock = std::chrono::steady_clock;
  PacedAnswer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  if (pace.receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &pace.receive_buffer, sizeof pace.receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto sent = Clock::now();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return out;
  }
  std::string head;
  bool headed = false;
  bool paused = false;
  std::vector<char> buffer(64 * 1024);
  // A bucket of `piece` bytes a tick, counted from `start`.
  auto start = Clock::now();
  std::size_t counted = 0;  // bytes taken since `start`
  while (!headed || out.received < out.length) {
    if (headed && pace.stop_after && !paused && out.received >= *pace.stop_after) {
      paused = true;
      std::this_thread::sleep_for(pace.pause);
      start = Clock::now();
      counted = 0;
    }
    const auto ticks = static_cast<std::size_t>((Clock::now() - start) / pace.every) + 1;
    const std::size_t allowed = ticks * pace.piece;
    if (counted >= allowed) {
      std::this_thread::sleep_until(start + pace.every * (counted / pace.piece));
      continue;
    }
    std::size_t want = std::min(allowed - counted, buffer.size());
    if (headed && pace.stop_after && !paused)
      want = std::min(want, std::max<std::size_t>(*pace.stop_after - out.received, 1));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) {
      out.end = PacedAnswer::End::TimedOut;
      break;
    }
    const ssize_t n = ::recv(fd, buffer.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (headed)
        out.end = n < 0 && errno == ECONNRESET ? PacedAnswer::End::Reset : PacedAnswer::End::Closed;
      break;
    }
    counted += static_cast<std::size_t>(n);
    if (headed) {
      out.received += static_cast<std::size_t>(n);
      continue;
    }
    head.append(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    headed = true;
    out.status = static_cast<unsigned>(std::atoi(head.c_str() + head.find(' ') + 1));
    std::string lower = head.substr(0, end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t field = lower.find("\r\ncontent-length:");
    if (field != std::string::npos)
      out.length = std::strtoull(lower.c_str() + field + 17, nullptr, 10);
    out.received = head.size() - end - 4;
  }
  if (headed && out.received >= out.length && out.end != PacedAnswer::End::TimedOut)
    out.end = PacedAnswer::End::Whole;
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  ::close(fd);
  return out;
}

struct Probes::Impl {
  std::uint16_t port;
  std::string request;
  unsigned status;
  std::chrono::milliseconds wait;
  std::atomic<bool> going{false};
  std::thread thread;
  std::vector<double> took_ms;
  int sent = 0;

  void run() {
    while (going.load()) {
      ++sent;
      const auto start = std::chrono::steady_clock::now();
      try {
        RawConnection connection(port);
        connection.send(request);
        std::optional<TestResponse> res = connection.read(wait);
        if (res && res->status == status)
          took_ms.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
      } catch (const std::exception&) {
        // Not answered.
      }
      // Spaced a little, so the probes themselves press on nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

Probes::Probes(std::uint16_t port, std::string request, unsigned status,
               std::chrono::milliseconds wait)
    : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->request = std::move(request);
  impl_->status = status;
  impl_->wait = wait;
}

Probes::~Probes() {
  (void)stop();
}

void Probes::start() {
  impl_->going = true;
  impl_->thread = std::thread([this] { impl_->run(); });
}

ProbeFigures Probes::stop() {
  impl_->going = false;
  if (impl_->thread.joinable()) impl_->thread.join();
  ProbeFigures out;
  out.sent = impl_->sent;
  std::vector<double> took = impl_->took_ms;
  out.answered = static_cast<int>(took.size());
  if (!took.empty()) {
    std::sort(took.begin(), took.end());
    out.median_ms = took[took.size() / 2];
    out.max_ms = took.back();
  }
  return out;
}

}  // namespace tavrin::proxy::testing
