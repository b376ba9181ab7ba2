// The compiled parts of Asio's TLS support (see base/async/asio_impl.cpp),
// here rather than in tavrin_async as they need OpenSSL's libssl.
#include <boost/asio/ssl/impl/src.hpp>
