#include "call/rtc/ice_gather.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace tavrin::call::rtc {

namespace {

constexpr std::uint16_t kDefaultPort = 3478;
constexpr std::uint16_t kDefaultSecurePort = 5349;
// Long enough texts for realm and nonce end the exchange as malformed.
constexpr std::size_t kMaxRealmOrNonce = 763;

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_url_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<ServerUrl> parse_server_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower_url_text(url.substr(0, colon));
  ServerUrl out;
  if (scheme == "stun") {
    out.scheme = ServerScheme::Stun;
  } else if (scheme == "stuns") {
    out.scheme = ServerScheme::Stuns;
  } else if (scheme == "turn") {
    out.scheme = ServerScheme::Turn;
  } else if (scheme == "turns") {
    out.scheme = ServerScheme::Turns;
  } else {
    return std::nullopt;
  }
  const bool secure = out.scheme == ServerScheme::Stuns || out.scheme == ServerScheme::Turns;
  out.transport = secure ? ServerTransport::Tls : ServerTransport::Udp;

  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      has_port = true;
    }
    in6_addr buffer{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &buffer) != 1) return std::nullopt;
  } else {
    const auto c = rest.find(':');
    host = rest.substr(0, c);
    if (c != std::string_view::npos) {
      port_text = rest.substr(c + 1);
      has_port = true;
    }
    if (!std::all_of(host.begin(), host.end(), is_host_name_char)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  out.host = std::string(host);
  if (has_port) {
    const auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    out.port = *port;
  } else {
    out.port = secure ? kDefaultSecurePort : kDefaultPort;
  }

  // Only plain TURN chooses its transport; TURN over TLS always runs on TCP.
  if (out.scheme == ServerScheme::Turn) {
    std::string_view pieces = query;
    while (!pieces.empty()) {
      const auto amp = pieces.find('&');
      const std::string piece = lower_url_text(pieces.substr(0, amp));
      pieces = amp == std::string_view::npos ? std::string_view() : pieces.substr(amp + 1);
      if (piece.rfind("transport=", 0) != 0) continue;
      if (piece == "transport=udp") {
        out.transport = ServerTransport::Udp;
      } else if (piece == "transport=tcp") {
        out.transport = ServerTransport::Tcp;
      } else {
        return std::nullopt;
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// AllocateExchange

AllocateExchange::AllocateExchange(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)) {}

std::vector<std::uint8_t> AllocateExchange::first_request() {
  transaction_ = stun::random_transaction();
  stun::MessageBuilder b(stun::method::kAllocateRequest, transaction_);
  b.add_u32(stun::attr::kRequestedTransport, std::uint32_t{IPPROTO_UDP} << 24);
  return b.finish({}, true);
}

std::vector<std::uint8_t> AllocateExchange::signed_request() {
  transaction_ = stun::random_transaction();
  stun::MessageBuilder b(stun::method::kAllocateRequest, transaction_);
  b.add_u32(stun::attr::kRequestedTransport, std::uint32_t{IPPROTO_UDP} << 24);
  b.add_text(stun::attr::kUsername, username_);
  b.add_text(stun::attr::kRealm, realm_);
  b.add_text(stun::attr::kNonce, nonce_);
  return b.finish(key_, true);
}

std::vector<std::uint8_t> AllocateExchange::release_request() const {
  if (key_.empty()) return {};
  stun::MessageBuilder b(stun::method::kRefreshRequest, stun::random_transaction());
  b.add_u32(stun::attr::kLifetime, 0);
  b.add_text(stun::attr::kUsername, username_);
  b.add_text(stun::attr::kRealm, realm_);
  b.add_text(stun::attr::kNonce, nonce_);
  return b.finish(key_, true);
}

AllocateExchange::Step AllocateExchange::on_response(std::span<const std::uint8_t> raw,
                                                     const stun::Message& message) {
  using Kind = Step::Kind;
  const auto make = [](Kind kind, std::vector<std::uint8_t> request = {}) {
    Step step;
    step.kind = kind;
    step.request = std::move(request);
    return step;
  };
  if (message.transaction != transaction_) return {};
  if (message.type == stun::method::kAllocateSuccess) {
    // A signed request wants a signed answer; anything else is not the server's.
    if (!key_.empty() && !stun::integrity_matches(raw, message, key_)) return {};
    const auto* relayed = message.find(stun::attr::kXorRelayedAddress);
    const auto relayed_address =
        relayed != nullptr ? stun::xor_address(*relayed, message.transaction) : std::nullopt;
    if (!relayed_address) return make(Kind::Fail);
    Step step = make(Kind::Relay);
    step.relayed = *relayed_address;
    if (const auto* lifetime = message.find(stun::attr::kLifetime)) {
      step.lifetime = stun::u32_of(*lifetime).value_or(step.lifetime);
    }
    if (const auto* mapped = message.find(stun::attr::kXorMappedAddress)) {
      step.mapped = stun::xor_address(*mapped, message.transaction);
    }
    return step;
  }
  if (message.type != stun::method::kAllocateError) return {};
  const auto* error = message.find(stun::attr::kErrorCode);
  std::optional<int> code;
  if (error != nullptr) code = stun::error_code(*error);
  const auto realm = message.text(stun::attr::kRealm);
  const auto nonce = message.text(stun::attr::kNonce);
  const auto fits = [](const std::optional<std::string>& s) {
    return s && !s->empty() && s->size() <= kMaxRealmOrNonce;
  };
  if (code == 401 && key_.empty() && fits(realm) && fits(nonce)) {
    realm_ = *realm;
    nonce_ = *nonce;
    key_ = stun::long_term_key(username_, realm_, password_);
    return make(Kind::Send, signed_request());
  }
  if (code == 438 && !key_.empty() && fits(nonce) && stale_nonce_retries_ < 2) {
    ++stale_nonce_retries_;
    nonce_ = *nonce;
    if (fits(realm) && *realm != realm_) {
      realm_ = *realm;
      key_ = stun::long_term_key(username_, realm_, password_);
    }
    return make(Kind::Send, signed_request());
  }
  return make(Kind::Fail);
}

}  // namespace tavrin::call::rtc
