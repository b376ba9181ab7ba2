#include "call/turn_tls_roots.hpp"

#include <cstddef>

// The blob between two symbols; the build passes TAVRIN_TLS_ROOTS_PEM and
// makes this object depend on the file.
asm(".pushsection .rodata.tavrin_tls_roots, \"a\", @progbits\n"
    ".balign 16\n"
    ".global tavrin_tls_roots_begin\n.hidden tavrin_tls_roots_begin\n"
    "tavrin_tls_roots_begin:\n"
    ".incbin \"" TAVRIN_TLS_ROOTS_PEM
    "\"\n"
    ".global tavrin_tls_roots_end\n.hidden tavrin_tls_roots_end\n"
    "tavrin_tls_roots_end:\n"
    ".popsection\n");
extern "C" const char tavrin_tls_roots_begin[];
extern "C" const char tavrin_tls_roots_end[];

namespace tavrin::call {

std::string_view embedded_tls_roots_pem() {
  return {tavrin_tls_roots_begin,
          static_cast<std::size_t>(tavrin_tls_roots_end - tavrin_tls_roots_begin)};
}

}  // namespace tavrin::call
