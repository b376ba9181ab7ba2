#include "http_client.hpp"

#include <poll.h>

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

}  // namespace tavrin::proxy::testing
