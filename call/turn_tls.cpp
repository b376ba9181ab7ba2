#include "call/turn_tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "base/log/log.hpp"
#include "call/turn_tls_roots.hpp"

namespace tavrin::call {

struct RelayTrustAnchors::Store {
  X509_STORE* store = nullptr;
  explicit Store(X509_STORE* s) : store(s) {}
  ~Store() { X509_STORE_free(store); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
};

namespace {

constexpr std::string_view kTurnTlsLogTarget = "tavrin_call::turn_tls";

// OpenSSL builds one path, trusted issuers first, without the exhaustive
// search that calls for step and signature budgets; its depth limit bounds
// the work instead (name-constraint checks carry OpenSSL's own cap).
constexpr int kRelayChainMaxDepth = 8;

constexpr int kRelayRsaMinBits = 2048;
constexpr int kRelayRsaMaxBits = 8192;

struct RelayX509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using RelayX509Ptr = std::unique_ptr<X509, RelayX509Free>;

struct RelayX509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using RelayX509StackPtr = std::unique_ptr<STACK_OF(X509), RelayX509StackFree>;

struct RelayStoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
using RelayStoreCtxPtr = std::unique_ptr<X509_STORE_CTX, RelayStoreCtxFree>;

// Exactly one DER certificate, nothing after it.
RelayX509Ptr parse_relay_der(const std::vector<std::uint8_t>& der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  RelayX509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) return nullptr;
  return cert;
}

std::vector<std::uint8_t> relay_spki_der(X509* cert) {
  X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  if (key == nullptr) return {};
  unsigned char* out = nullptr;
  const int length = i2d_X509_PUBKEY(key, &out);
  if (length <= 0) return {};
  std::vector<std::uint8_t> der(out, out + length);
  OPENSSL_free(out);
  return der;
}

int relay_curve_nid(EVP_PKEY* key) {
  char name[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return NID_undef;
  const int nid = OBJ_sn2nid(name);
  return nid != NID_undef ? nid : EC_curve_nist2nid(name);
}

// Whether `cert`'s signature, made by `issuer`'s key, uses one of the
// algorithms we accept: ECDSA on P-256 or P-384 with SHA-256 or SHA-384,
// Ed25519, and RSA (PKCS#1 v1.5 or PSS) with SHA-256, -384 or -512.
bool relay_signature_accepted(X509* cert, X509* issuer) {
  int md = NID_undef;
  int pk = NID_undef;
  std::uint32_t flags = 0;
  if (X509_get_signature_info(cert, &md, &pk, nullptr, &flags) != 1) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (key == nullptr) return false;
  const int key_type = EVP_PKEY_get_base_id(key);
  const bool sha2 = md == NID_sha256 || md == NID_sha384 || md == NID_sha512;
  switch (pk) {
    case NID_X9_62_id_ecPublicKey: {
      if (key_type != EVP_PKEY_EC || (md != NID_sha256 && md != NID_sha384)) return false;
      const int curve = relay_curve_nid(key);
      return curve == NID_X9_62_prime256v1 || curve == NID_secp384r1;
    }
    case NID_ED25519:
      return key_type == EVP_PKEY_ED25519;
    case NID_rsaEncryption:
    case NID_rsassaPss: {
      if (key_type != EVP_PKEY_RSA && key_type != EVP_PKEY_RSA_PSS) return false;
      const int bits = EVP_PKEY_get_bits(key);
      if (!sha2 || bits < kRelayRsaMinBits || bits > kRelayRsaMaxBits) return false;
      // PSS: MGF1 with the same hash and a salt as long as the hash.
      return pk == NID_rsaEncryption || (flags & X509_SIG_INFO_TLS) != 0;
    }
    default:
      return false;
  }
}

bool relay_ip_literal(const std::string& host) {
  in6_addr buffer{};
  return inet_pton(AF_INET, host.c_str(), &buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

// Letters, digits, '-' and '_' in dot-separated labels of 1 to 63 bytes,
// 253 bytes at most; one final dot is allowed.
bool relay_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label != 0;
}

bool relay_host_equal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string join_relay_hosts(const std::vector<std::string>& hosts) {
  std::string out;
  for (const auto& h : hosts) {
    if (!out.empty()) out += ',';
    out += h;
  }
  return out;
}

class RelayCertificateVerifier : public rtc::CertificateVerifier {
 public:
  RelayCertificateVerifier(std::vector<std::string> hosts, RelayTrustAnchors anchors)
      : hosts_(std::move(hosts)), anchors_(std::move(anchors)) {}
  bool verify(const std::string& host,
              const std::vector<std::vector<std::uint8_t>>& chain) override {
    return verify_relay_certificate(hosts_, host, chain, anchors_);
  }

 private:
  const std::vector<std::string> hosts_;
  const RelayTrustAnchors anchors_;
};

}  // namespace

std::expected<RelayTrustAnchors, std::string> RelayTrustAnchors::from_pem(std::string_view pem) {
  X509_STORE* raw = X509_STORE_new();
  if (raw == nullptr) return std::unexpected(std::string("trust anchors: out of memory"));
  auto store = std::make_shared<const Store>(raw);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected(std::string("trust anchors: out of memory"));
  ERR_set_mark();
  std::size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(raw, cert) == 1) ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_pop_to_mark();  // the end of the text reads as a failed certificate
  if (count == 0) return std::unexpected(std::string("trust anchors: no certificate"));
  RelayTrustAnchors anchors;
  anchors.store_ = std::move(store);
  anchors.count_ = count;
  return anchors;
}

const RelayTrustAnchors& RelayTrustAnchors::built_in() {
  // An empty set if the blob were unreadable: every relay is then refused.
  static const RelayTrustAnchors anchors =
      from_pem(embedded_tls_roots_pem()).value_or(RelayTrustAnchors{});
  return anchors;
}

std::span<const std::vector<std::uint8_t>> distrusted_relay_keys() {
  return {};
}

std::vector<std::string> turns_relay_hosts(const std::vector<rtc::IceServer>& servers) {
  constexpr std::string_view scheme = "turns:";
  std::vector<std::string> hosts;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (!url.starts_with(scheme)) continue;
      std::string_view rest = std::string_view(url).substr(scheme.size());
      std::string_view host;
      if (rest.starts_with('[')) {
        // An IPv6 literal: the address between the brackets.
        const auto close = rest.find(']');
        if (close == std::string_view::npos) continue;
        host = rest.substr(1, close - 1);
      } else {
        host = rest.substr(0, rest.find_first_of(":?"));
      }
      if (host.empty()) continue;
      if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.emplace_back(host);
    }
  }
  return hosts;
}

std::shared_ptr<rtc::CertificateVerifier> build_relay_certificate_verifier(
    const std::vector<rtc::IceServer>& servers, const RelayTrustAnchors& anchors) {
  auto hosts = turns_relay_hosts(servers);
  if (hosts.empty()) return nullptr;
  return std::make_shared<RelayCertificateVerifier>(std::move(hosts), anchors);
}

bool verify_relay_certificate(const std::vector<std::string>& relay_hosts, const std::string& host,
                              const std::vector<std::vector<std::uint8_t>>& chain,
                              const RelayTrustAnchors& anchors) {
  // Entries that could not be encoded are empty: those before the first
  // certificate are skipped, the first one after it ends the chain.
  std::vector<std::vector<std::uint8_t>> ders;
  auto it = std::find_if(chain.begin(), chain.end(), [](const auto& c) { return !c.empty(); });
  for (; it != chain.end() && !it->empty(); ++it) ders.push_back(*it);

  // The certificate must name the relay being contacted, and that relay
  // must be one of ours: a certificate valid for another of the call's
  // relays proves nothing about this one.
  const bool ours = std::any_of(relay_hosts.begin(), relay_hosts.end(),
                                [&](const std::string& h) { return relay_host_equal(h, host); });
  const bool trusted =
      ours && verify_relay_chain(ders, host, std::chrono::system_clock::now(), anchors);
  if (!trusted) {
    log::event(
        log::Level::Warn, kTurnTlsLogTarget,
        "call media: the relay's TLS certificate is not trusted",
        {{"hosts", join_relay_hosts(relay_hosts)}, {"certificates", std::to_string(ders.size())}});
  }
  return trusted;
}

namespace {

bool check_relay_chain(const std::vector<std::vector<std::uint8_t>>& der_chain,
                       const std::string& host, std::chrono::system_clock::time_point now,
                       const RelayTrustAnchors& anchors,
                       std::span<const std::vector<std::uint8_t>> distrusted_keys) {
  if (der_chain.empty() || anchors.store() == nullptr) return false;
  RelayX509Ptr leaf = parse_relay_der(der_chain.front());
  if (!leaf) return false;

  const auto spki = relay_spki_der(leaf.get());
  if (spki.empty()) return false;
  if (std::find(distrusted_keys.begin(), distrusted_keys.end(), spki) != distrusted_keys.end()) {
    return false;
  }

  RelayX509StackPtr intermediates(sk_X509_new_null());
  if (!intermediates) return false;
  for (std::size_t i = 1; i < der_chain.size(); ++i) {
    // Unreadable intermediates are left out; the path may not need them.
    if (RelayX509Ptr cert = parse_relay_der(der_chain[i])) {
      if (sk_X509_push(intermediates.get(), cert.get()) > 0) cert.release();
    }
  }

  RelayStoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors.store()->store, leaf.get(),
                                  intermediates.get()) != 1) {
    return false;
  }
  // A TLS server certificate (server-authentication usage all along the
  // path), at the given time, with no revocation lists.
  if (X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  X509_VERIFY_PARAM_set_depth(param, kRelayChainMaxDepth);
  if (X509_verify_cert(ctx.get()) != 1) return false;

  // Every signature on the path except the anchor's own.
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
  const int length = path == nullptr ? 0 : sk_X509_num(path);
  if (length < 2) return false;
  for (int i = 0; i + 1 < length; ++i) {
    if (!relay_signature_accepted(sk_X509_value(path, i), sk_X509_value(path, i + 1))) {
      return false;
    }
  }

  if (relay_ip_literal(host)) return X509_check_ip_asc(leaf.get(), host.c_str(), 0) == 1;
  if (!relay_dns_name(host)) return false;
  // Names come from the subject alternative names only; a wildcard covers
  // one whole label.
  return X509_check_host(leaf.get(), host.data(), host.size(),
                         X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                         nullptr) == 1;
}

}  // namespace

bool verify_relay_chain(const std::vector<std::vector<std::uint8_t>>& der_chain,
                        const std::string& host, std::chrono::system_clock::time_point now,
                        const RelayTrustAnchors& anchors,
                        std::span<const std::vector<std::uint8_t>> distrusted_keys) {
  // The check runs inside the binding's handshake, which reads OpenSSL's
  // error queue: what fails here must not be left there.
  ERR_set_mark();
  const bool trusted = check_relay_chain(der_chain, host, now, anchors, distrusted_keys);
  ERR_pop_to_mark();
  return trusted;
}

}  // namespace tavrin::call
