// ICE candidate gathering for the in-process peer connection: host
// candidates from the local addresses, server-reflexive ones from STUN
// servers and relayed ones from TURN servers over UDP, TCP or TLS.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "call/rtc/peer_connection.hpp"
#include "call/rtc/stun.hpp"

namespace tavrin::call::rtc {

enum class ServerScheme { Stun, Stuns, Turn, Turns };
enum class ServerTransport { Udp, Tcp, Tls };

struct ServerUrl {
  ServerScheme scheme = ServerScheme::Stun;
  ServerTransport transport = ServerTransport::Udp;
  std::string host;  // IPv6 literals without brackets
  std::uint16_t port = 0;
  friend bool operator==(const ServerUrl&, const ServerUrl&) = default;
};

// "stun:", "stuns:", "turn:" or "turns:" with a host, an optional port and,
// for TURN, an optional "?transport=udp|tcp". None when it cannot be used.
std::optional<ServerUrl> parse_server_url(std::string_view url);

struct GatherServer {
  ServerUrl url;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

struct GatherPlan {
  std::vector<GatherServer> servers;
  bool relay_only = false;
};

// One TURN Allocate exchange with the long-term credential: the first
// request goes without credentials, the server's 401 names the realm and
// nonce, the second request is signed with them.
class AllocateExchange {
 public:
  AllocateExchange(std::string username, std::string password);

  struct Step {
    enum class Kind { Ignore, Send, Relay, Fail } kind = Kind::Ignore;
    std::vector<std::uint8_t> request;  // Send: the next request
    stun::Endpoint relayed;             // Relay
    std::optional<stun::Endpoint> mapped;
  };

  std::vector<std::uint8_t> first_request();
  // The server's answer to the request of `transaction()`.
  Step on_response(std::span<const std::uint8_t> raw, const stun::Message& message);
  const stun::TransactionId& transaction() const { return transaction_; }
  // A signed Refresh with lifetime 0 that gives the allocation back.
  std::vector<std::uint8_t> release_request() const;

 private:
  std::vector<std::uint8_t> signed_request();

  std::string username_;
  std::string password_;
  std::string realm_;
  std::string nonce_;
  std::vector<std::uint8_t> key_;
  stun::TransactionId transaction_{};
  int stale_nonce_retries_ = 0;
};

// Runs one gathering on threads of its own. Events go to the observer in
// order: Gathering, candidates, Complete.
class IceGatherer {
 public:
  IceGatherer(GatherPlan plan, std::shared_ptr<PeerConnectionObserver> observer,
              std::shared_ptr<CertificateVerifier> verifier);
  ~IceGatherer();
  IceGatherer(const IceGatherer&) = delete;
  IceGatherer& operator=(const IceGatherer&) = delete;

  // An error text when the gathering thread cannot start.
  std::expected<void, std::string> start();
  // No observer call follows its return (unless called from inside one,
  // where the call under way is the last).
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tavrin::call::rtc
