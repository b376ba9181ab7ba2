#include "daemon-client/transport_net.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/http/error.hpp>

#include <openssl/ssl.h>

#include <tuple>

#include "base/async/sockets.hpp"
#include "daemon-client/endpoint.hpp"

namespace tavrin::daemon::net {

Executor io_executor_of(const Executor& ex) {
  Executor inner = ex;
  while (auto* strand = inner.target<asio::strand<Executor>>()) {
    Executor next = strand->get_inner_executor();
    inner = std::move(next);
  }
  return inner;
}

std::shared_ptr<ssl::context> make_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ignored;
  ctx->set_default_verify_paths(ignored);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

std::string describe(const error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category())
    text += " (" + std::string(kHttpLayerMarker) + ":" + std::to_string(ec.value()) + ")";
  return text;
}

Error io_error_of(const error_code& ec) {
  return io_error(std::error_code(ec), describe(ec));
}

Task<Result<void>> connect_unix(UnixStream& stream, const std::string& socket_path) {
  // Asio would throw building the address: the error names the path instead.
  if (auto too_long = socket_path_too_long(socket_path))
    co_return std::unexpected(
        io_error(std::make_error_code(std::errc::filename_too_long), std::move(*too_long)));
  error_code closed;
  stream.socket().close(closed);
  if (const error_code opened = open_close_on_exec(stream.socket(), asio::local::stream_protocol()))
    co_return std::unexpected(io_error_of(opened));
  auto [ec] =
      co_await stream.async_connect(asio::local::stream_protocol::endpoint(socket_path), use_tuple);
  if (ec) co_return std::unexpected(io_error_of(ec));
  co_return Result<void>{};
}

Task<Result<void>> connect_tcp(TcpStream& stream, const ParsedUrl& url) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] =
      co_await resolver.async_resolve(url.host, std::to_string(url.port), use_tuple);
  if (rec) co_return std::unexpected(io_error_of(rec).context("failed to lookup address"));
  // Each address in turn, as Asio's connect over a range would, but on a
  // socket opened close-on-exec (Asio's reopens it for each).
  error_code cec = asio::error::not_found;
  for (const auto& entry : results) {
    error_code closed;
    stream.socket().close(closed);
    cec = open_close_on_exec(stream.socket(), entry.endpoint().protocol());
    if (cec) continue;
    std::tie(cec) = co_await stream.async_connect(entry.endpoint(), use_tuple);
    if (!cec) break;
  }
  if (cec) co_return std::unexpected(io_error_of(cec));
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  co_return Result<void>{};
}

Task<Result<void>> tls_handshake(TlsStream& stream, const ParsedUrl& url) {
  // SNI names hosts only, never addresses.
  error_code parse_ec;
  asio::ip::make_address(url.host, parse_ec);
  if (parse_ec && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
    co_return std::unexpected(Error("could not set the TLS server name"));
  stream.set_verify_callback(ssl::host_name_verification(url.host));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (ec) co_return std::unexpected(io_error_of(ec).context("TLS handshake with " + url.host));
  co_return Result<void>{};
}

}  // namespace tavrin::daemon::net
