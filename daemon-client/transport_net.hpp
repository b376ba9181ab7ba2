// Socket, TLS and error helpers shared by the HTTP client and the WebSocket.
// Beast and OpenSSL headers: include from .cpp files only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <string>

#include "base/error_chain.hpp"
#include "base/result.hpp"
#include "daemon-client/http.hpp"

namespace tavrin::daemon::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using UnixStream = beast::basic_stream<asio::local::stream_protocol>;
using TcpStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;

// The executor beneath any strands, so pooled sockets do not stay tied to
// the strand of the task that opened them.
Executor io_executor_of(const Executor& ex);

// Verifies the peer against the system roots (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured).
std::shared_ptr<ssl::context> make_tls_context();

// An error's text as the chain shows it; Beast's HTTP protocol errors carry
// their category so that classification can tell them apart.
std::string describe(const error_code& ec);
Error io_error_of(const error_code& ec);

// Each fails with the system error of the step that failed; a socket path
// longer than a socket address holds fails with ENAMETOOLONG, in the words
// of socket_path_too_long.
Task<Result<void>> connect_unix(UnixStream& stream, const std::string& socket_path);
Task<Result<void>> connect_tcp(TcpStream& stream, const ParsedUrl& url);
Task<Result<void>> tls_handshake(TlsStream& stream, const ParsedUrl& url);

}  // namespace tavrin::daemon::net
