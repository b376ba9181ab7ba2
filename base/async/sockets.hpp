// Sockets opened and accepted close-on-exec in the same call. Asio's own
// open and accept leave the descriptor inheritable until someone marks it,
// and the web engine starts its processes with whatever is inheritable.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>

#include "base/async/task.hpp"

namespace tavrin {

// Opens `socket` (a socket or an acceptor) for `protocol`. `nonblocking`
// for an acceptor taken from with accept_close_on_exec.
template <class Socket>
boost::system::error_code open_close_on_exec(Socket& socket,
                                             const typename Socket::protocol_type& protocol,
                                             bool nonblocking = false) {
  const int type = protocol.type() | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  const int fd = ::socket(protocol.family(), type, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// The next connection on `acceptor` (opened non-blocking by
// open_close_on_exec) into `peer`. An error of that connection alone comes
// back as the system's, as Asio's accept gives it. One already queued is
// taken at once: a wait would cost each a turn of the scheduler, which under
// load is long, and those queued behind it would wait for every one.
template <class Acceptor, class Socket>
Task<boost::system::error_code> accept_close_on_exec(Acceptor& acceptor, Socket& peer) {
  while (true) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        co_return boost::system::error_code(errno, boost::system::system_category());
      auto [ec] = co_await acceptor.async_wait(boost::asio::socket_base::wait_read,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return ec;
      continue;
    }
    boost::system::error_code assigned;
    const auto local = acceptor.local_endpoint(assigned);
    if (!assigned) peer.assign(local.protocol(), fd, assigned);
    if (assigned) ::close(fd);
    co_return assigned;
  }
}

}  // namespace tavrin
