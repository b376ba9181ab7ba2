// A TURN server for tests (RFC 8656 over UDP, TCP and TLS on 127.0.0.1)
// that really relays: allocations with relay sockets, refreshes,
// permissions, channels, Send and Data indications and ChannelData. It can
// drop a share of what clients send to peers and hold it to a bit rate
// behind a short queue, as a bottleneck link would.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call/rtc/peer_connection.hpp"

namespace tavrin::call::rtc::test {

struct TurnServerOptions {
  std::string username = "alice";
  std::string password = "wonderland";
  std::string realm = "tavrin.test";
  std::uint32_t lifetime = 600;          // seconds granted per allocation and refresh
  double loss = 0;                       // share of client-to-peer datagrams dropped
  int drop_first_rtp = 0;                // client-to-peer RTP packets dropped at the start
  std::optional<int> rate_bps;           // cap on client-to-peer relayed bits
  std::chrono::milliseconds queue{100};  // what the capped link holds before dropping
  // What the TLS listener presents instead of its self-signed certificate
  // for 127.0.0.1: a PEM chain, leaf first, and the leaf's PEM key.
  std::string tls_chain_pem;
  std::string tls_key_pem;
};

class TurnServer {
 public:
  enum class Transport { Udp, Tcp, Tls };

  explicit TurnServer(TurnServerOptions options = {});
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  std::string url(Transport transport) const;
  IceServer ice_server(Transport transport) const;
  // The DER certificate (the leaf) the TLS listener presents.
  std::vector<std::uint8_t> certificate_der() const;

  struct Counters {
    int allocations = 0;
    int refreshes = 0;
    int permissions = 0;
    int channel_binds = 0;
    int send_indications = 0;
    int channel_data = 0;  // from clients
    int relayed_to_peer = 0;
    int relayed_to_client = 0;
    int dropped = 0;  // by loss or the cap
    int refused = 0;  // from peers without permission
  };
  Counters counters() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Accepts a TURN server's certificate when it is exactly the expected one.
class ExactCertificate : public CertificateVerifier {
 public:
  explicit ExactCertificate(std::vector<std::uint8_t> der) : der_(std::move(der)) {}
  bool verify(const std::string& /*host*/,
              const std::vector<std::vector<std::uint8_t>>& chain) override {
    return !chain.empty() && chain.front() == der_;
  }

 private:
  std::vector<std::uint8_t> der_;
};

}  // namespace tavrin::call::rtc::test
