// Our own decision on the certificate a TURN relay presents over TLS
// ("turns:" servers): the chain must lead to the public TLS roots built into
// the library, be valid now for server authentication, and name the relay
// host being contacted, which must itself be one of the call's "turns:"
// hosts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "call/rtc/peer_connection.hpp"

namespace tavrin::call {

// The certificates a relay's chain must lead to. Copies share one store,
// which never changes once made; checks may use it from any thread.
class RelayTrustAnchors {
 public:
  // Every certificate of a PEM text; an error when none can be read.
  static std::expected<RelayTrustAnchors, std::string> from_pem(std::string_view pem);
  // The public TLS roots embedded at build time, read on first use.
  static const RelayTrustAnchors& built_in();

  std::size_t size() const { return count_; }

  struct Store;
  const Store* store() const { return store_.get(); }

 private:
  std::shared_ptr<const Store> store_;
  std::size_t count_ = 0;
};

// End-entity keys (SubjectPublicKeyInfo DER) refused whatever their chain.
// None are known to us today, so the list is empty.
std::span<const std::vector<std::uint8_t>> distrusted_relay_keys();

// The hosts of every "turns:" URL, in order, each once.
std::vector<std::string> turns_relay_hosts(const std::vector<rtc::IceServer>& servers);

// A verifier for the relays of these servers; null when none is reached
// over TLS, so that the peer connection keeps its own default.
std::shared_ptr<rtc::CertificateVerifier> build_relay_certificate_verifier(
    const std::vector<rtc::IceServer>& servers,
    const RelayTrustAnchors& anchors = RelayTrustAnchors::built_in());

// The verifier's answer for `host`, the relay being contacted, presenting
// `chain` (DER, leaf first; empty entries stand for certificates that could
// not be encoded). Logs a warning when it refuses.
bool verify_relay_certificate(const std::vector<std::string>& relay_hosts, const std::string& host,
                              const std::vector<std::vector<std::uint8_t>>& chain,
                              const RelayTrustAnchors& anchors = RelayTrustAnchors::built_in());

// Whether `der_chain` (leaf first, then intermediates) leads to one of
// `anchors` at `now`, for a TLS server, and names `host` (a DNS name or an
// IP address).
bool verify_relay_chain(
    const std::vector<std::vector<std::uint8_t>>& der_chain, const std::string& host,
    std::chrono::system_clock::time_point now,
    const RelayTrustAnchors& anchors = RelayTrustAnchors::built_in(),
    std::span<const std::vector<std::uint8_t>> distrusted_keys = distrusted_relay_keys());

}  // namespace tavrin::call
