// ICE server URLs and the TURN Allocate exchange that candidate gathering
// builds on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    std::uint32_t lifetime = 600;  // seconds the server granted
  };

  std::vector<std::uint8_t> first_request();
  // The server's answer to the request of `transaction()`.
  Step on_response(std::span<const std::uint8_t> raw, const stun::Message& message);
  const stun::TransactionId& transaction() const { return transaction_; }
  // A signed Refresh with lifetime 0 that gives the allocation back.
  std::vector<std::uint8_t> release_request() const;

  // The credential the allocation's later requests are signed with.
  const std::string& realm() const { return realm_; }
  const std::string& nonce() const { return nonce_; }
  const std::vector<std::uint8_t>& key() const { return key_; }
  void set_nonce(std::string nonce) { nonce_ = std::move(nonce); }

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

}  // namespace tavrin::call::rtc
