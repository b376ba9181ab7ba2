// The public TLS roots embedded at build time, as one PEM text.
#pragma once

#include <string_view>

namespace tavrin::call {

std::string_view embedded_tls_roots_pem();

}  // namespace tavrin::call
