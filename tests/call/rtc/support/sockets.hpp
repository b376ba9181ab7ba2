// Small pieces the binding's test servers share: a loopback socket on a
// port the system chooses, and a self-signed certificate for 127.0.0.1.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

namespace tavrin::call::test {

// A blocking socket of `type` bound to 127.0.0.1; `port` gets its port.
int open_loopback(int type, std::uint16_t& port);

struct TlsIdentity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::vector<std::uint8_t> der;
  TlsIdentity();
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
};

}  // namespace tavrin::call::test
