// The compiled parts of Asio and Beast, built once here. Every target is
// compiled with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (top-level CMakeLists.txt), so their
// headers declare these functions without defining them; whatever uses Asio
// or Beast links tavrin_async. Asio's TLS parts need OpenSSL's libssl and are
// compiled in daemon-client, their only user.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
