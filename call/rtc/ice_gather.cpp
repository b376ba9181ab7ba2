#include "call/rtc/ice_gather.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

namespace tavrin::call::rtc {

using Clock = std::chrono::steady_clock;
using stun::Endpoint;
using namespace std::chrono_literals;

namespace {

// Gaps after each send of a request over UDP; after the last one the
// server counts as unreachable (3.75 s in all).
constexpr std::array<std::chrono::milliseconds, 5> kRetransmitGaps{250ms, 500ms, 1000ms, 1000ms,
                                                                   1000ms};
// Bound of one whole gathering, name resolution and TCP/TLS set-up included.
constexpr auto kGatherBudget = 10s;
constexpr std::uint16_t kDefaultPort = 3478;
constexpr std::uint16_t kDefaultSecurePort = 5349;
// Long enough texts for realm and nonce end the exchange as malformed.
constexpr std::size_t kMaxRealmOrNonce = 763;

constexpr int kHostPreference = 126;
constexpr int kSrflxPreference = 100;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_ip_literal(const std::string& host) {
  in6_addr buffer{};
  return inet_pton(AF_INET, host.c_str(), &buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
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

std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  std::vector<Endpoint> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* p = found; p != nullptr; p = p->ai_next) {
    auto e = Endpoint::from_sockaddr(p->ai_addr, p->ai_addrlen);
    if (!e) continue;
    e->port = port;
    if (std::find(out.begin(), out.end(), *e) == out.end()) out.push_back(*e);
  }
  freeaddrinfo(found);
  return out;
}

bool usable_local_address(const Endpoint& e) {
  const auto& a = e.address;
  if (e.is_wildcard()) return false;
  if (e.family == AF_INET) return a[0] != 127;
  const bool loopback =
      std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; }) && a[15] == 1;
  const bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  const bool v4_mapped =
      std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
      a[10] == 0xff && a[11] == 0xff;
  return !loopback && !link_local && !v4_mapped;
}

std::vector<Endpoint> local_addresses() {
  std::vector<Endpoint> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || (p->ifa_flags & IFF_UP) == 0 ||
        (p->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    const int family = p->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto e = Endpoint::from_sockaddr(p->ifa_addr, length);
    if (!e || !usable_local_address(*e)) continue;
    e->port = 0;
    if (std::find(out.begin(), out.end(), *e) == out.end()) out.push_back(*e);
  }
  freeifaddrs(list);
  return out;
}

Endpoint wildcard(int family) {
  Endpoint e;
  e.family = family;
  return e;
}

// A non-blocking socket bound to `local`; the port the system chose is
// written back. IPv6 sockets carry IPv6 only.
Fd bound_socket(int type, Endpoint& local) {
  Fd fd(::socket(local.family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (local.family == AF_INET6) {
    int one = 1;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  sockaddr_storage sa{};
  socklen_t length = local.to_sockaddr(sa);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), length) != 0) return Fd();
  length = sizeof sa;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &length) == 0) {
    if (auto bound = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&sa), length)) {
      local.port = bound->port;
    }
  }
  return fd;
}

std::uint32_t candidate_priority(int type_preference, int local_preference) {
  return static_cast<std::uint32_t>(type_preference) << 24 |
         static_cast<std::uint32_t>(local_preference) << 8 | 255u;
}

int relay_preference(ServerTransport transport) {
  switch (transport) {
    case ServerTransport::Udp:
      return 2;
    case ServerTransport::Tcp:
      return 1;
    case ServerTransport::Tls:
      return 0;
  }
  return 0;
}

// Same type, base and server give the same foundation.
std::uint32_t foundation_of(std::string_view type, const Endpoint& base,
                            const GatherServer* server) {
  std::string key(type);
  key += '|' + base.address_text();
  if (server != nullptr) {
    key += '|' + server->url.host + '|' + std::to_string(static_cast<int>(server->url.transport));
  }
  return stun::crc32(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

std::string candidate_text(std::uint32_t foundation, std::uint32_t priority,
                           const Endpoint& address, std::string_view type,
                           const std::optional<Endpoint>& related) {
  std::string text = "candidate:" + std::to_string(foundation) + " 1 udp " +
                     std::to_string(priority) + " " + address.address_text() + " " +
                     std::to_string(address.port) + " typ " + std::string(type);
  if (related) {
    text += " raddr " + related->address_text() + " rport " + std::to_string(related->port);
  }
  return text;
}

}  // namespace

std::optional<ServerUrl> parse_server_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, colon));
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
      const std::string piece = lower(pieces.substr(0, amp));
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
    if (const auto* mapped = message.find(stun::attr::kXorMappedAddress)) {
      step.mapped = stun::xor_address(*mapped, message.transaction);
    }
    return step;
  }
  if (message.type != stun::method::kAllocateError) return {};
  const auto* error = message.find(stun::attr::kErrorCode);
  const auto code = error != nullptr ? stun::error_code(*error) : std::nullopt;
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

// ---------------------------------------------------------------------------
// Shared state of one gathering

namespace {

struct Resolved {
  std::size_t server = 0;
  std::vector<Endpoint> addresses;
};

struct RelayFound {
  std::size_t server = 0;
  Endpoint relayed;
  Endpoint related;
  Endpoint base;
  int local_preference = 0;
};

struct WorkerDone {};

using Post = std::variant<Resolved, RelayFound, WorkerDone>;

}  // namespace

struct IceGatherer::State {
  GatherPlan plan;
  std::shared_ptr<PeerConnectionObserver> observer;
  std::shared_ptr<CertificateVerifier> verifier;

  std::atomic<bool> stopping{false};
  Fd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};    // readable for good once stopping
  Fd notify{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};  // readable while posts wait

  std::mutex posts_mutex;
  std::deque<Post> posts;

  // Held while the observer runs, so that stopping waits for a call under way.
  std::mutex emit_mutex;
  std::atomic<bool> closed{false};
  std::atomic<std::thread::id> emitting{};

  void post(Post p) {
    {
      std::lock_guard lock(posts_mutex);
      posts.push_back(std::move(p));
    }
    eventfd_write(notify.get(), 1);
  }

  template <class F>
  void emit(F&& call) {
    std::lock_guard lock(emit_mutex);
    if (closed.load()) return;
    emitting.store(std::this_thread::get_id());
    call(*observer);
    emitting.store(std::thread::id{});
  }
};

namespace {

using State = IceGatherer::State;

// Waits until `fd` is ready for `events`; false on stop or past the deadline.
bool wait_ready(const State& state, int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (state.stopping.load()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {state.wake.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 60'000)));
    if (n < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
    if (n > 0 && fds[0].revents != 0) return true;
  }
}

struct TlsCheck {
  CertificateVerifier* verifier = nullptr;
  std::string host;
};

// Hands the whole chain decision to the caller's verifier.
int verify_with_callback(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<TlsCheck*>(arg);
  std::vector<std::vector<std::uint8_t>> chain;
  const auto add = [&chain](X509* cert) {
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return;
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (i2d_X509(cert, &out) == length) chain.push_back(std::move(der));
  };
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr) add(leaf);
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* cert = sk_X509_value(rest, i);
      if (cert != leaf) add(cert);
    }
  }
  const bool accepted = !chain.empty() && check->verifier->verify(check->host, chain);
  if (!accepted) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return accepted ? 1 : 0;
}

// A TCP connection to a TURN server, plain or inside TLS, with every wait
// bounded by the deadline and cut short by stopping.
class Stream {
 public:
  Stream(const State& state, Clock::time_point deadline) : state_(state), deadline_(deadline) {}
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool connect(std::optional<Endpoint> local, const Endpoint& target) {
    Endpoint bind_to = local.value_or(wildcard(target.family));
    bind_to.port = 0;
    fd_ = bound_socket(SOCK_STREAM, bind_to);
    if (!fd_) return false;
    base_ = bind_to;
    sockaddr_storage sa{};
    const socklen_t length = target.to_sockaddr(sa);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), length) != 0) {
      if (errno != EINPROGRESS) return false;
      if (!wait_ready(state_, fd_.get(), POLLOUT, deadline_)) return false;
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        return false;
      }
    }
    sockaddr_storage mine{};
    socklen_t mine_length = sizeof mine;
    if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&mine), &mine_length) == 0) {
      if (auto e = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&mine), mine_length)) {
        base_ = *e;
      }
    }
    return true;
  }

  bool start_tls(const std::string& host, CertificateVerifier* verifier) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return false;
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    check_.host = host;
    check_.verifier = verifier;
    if (verifier != nullptr) {
      SSL_CTX_set_cert_verify_callback(ctx_, verify_with_callback, &check_);
    } else if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
      return false;
    }
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_.get()) != 1) return false;
    const bool literal = is_ip_literal(host);
    if (!literal) SSL_set_tlsext_host_name(ssl_, host.c_str());
    if (verifier == nullptr) {
      const int named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str())
                                : SSL_set1_host(ssl_, host.c_str());
      if (named != 1) return false;
    }
    SSL_set_connect_state(ssl_);
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_);
      if (r == 1) break;
      if (!wait_for(SSL_get_error(ssl_, r))) return false;
    }
    return verifier != nullptr || SSL_get_verify_result(ssl_) == X509_V_OK;
  }

  bool write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int r = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (r > 0) {
          bytes = bytes.subspan(static_cast<std::size_t>(r));
        } else if (!wait_for(SSL_get_error(ssl_, r))) {
          return false;
        }
        continue;
      }
      const ssize_t r = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (r > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(r));
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!wait_ready(state_, fd_.get(), POLLOUT, deadline_)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // One whole STUN message, framed by its own length field.
  std::optional<std::vector<std::uint8_t>> read_message() {
    for (;;) {
      if (buffer_.size() >= stun::kHeaderSize) {
        const auto size = stun::framed_size(buffer_);
        if (!size) return std::nullopt;
        if (buffer_.size() >= *size) {
          std::vector<std::uint8_t> message(buffer_.begin(),
                                            buffer_.begin() + static_cast<long>(*size));
          buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(*size));
          return message;
        }
      }
      if (!read_some()) return std::nullopt;
    }
  }

  const Endpoint& base() const { return base_; }

 private:
  bool wait_for(int ssl_error) {
    if (ssl_error == SSL_ERROR_WANT_READ) return wait_ready(state_, fd_.get(), POLLIN, deadline_);
    if (ssl_error == SSL_ERROR_WANT_WRITE) {
      return wait_ready(state_, fd_.get(), POLLOUT, deadline_);
    }
    return false;
  }

  bool read_some() {
    std::uint8_t chunk[4096];
    for (;;) {
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int r = SSL_read(ssl_, chunk, sizeof chunk);
        if (r > 0) {
          buffer_.insert(buffer_.end(), chunk, chunk + r);
          return true;
        }
        if (!wait_for(SSL_get_error(ssl_, r))) return false;
        continue;
      }
      const ssize_t r = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (r > 0) {
        buffer_.insert(buffer_.end(), chunk, chunk + r);
        return true;
      }
      if (r == 0) return false;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (!wait_ready(state_, fd_.get(), POLLIN, deadline_)) return false;
    }
  }

  const State& state_;
  Clock::time_point deadline_;
  Fd fd_;
  Endpoint base_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  TlsCheck check_;
  std::vector<std::uint8_t> buffer_;
};

// Allocates a relay over TCP or TLS and keeps the connection, and with it
// the allocation, until the gathering stops.
void relay_over_stream(std::shared_ptr<State> state, std::size_t server_index, Endpoint target,
                       std::optional<Endpoint> local, int local_preference,
                       Clock::time_point deadline) {
  // A write to a connection the server dropped must fail, not end the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  const GatherServer& server = state->plan.servers[server_index];
  std::optional<RelayFound> found;
  {
    Stream stream(*state, deadline);
    bool ok = stream.connect(local, target);
    if (ok && server.url.transport == ServerTransport::Tls) {
      ok = stream.start_tls(server.url.host, state->verifier.get());
    }
    AllocateExchange exchange(server.username.value_or(""), server.credential.value_or(""));
    ok = ok && stream.write_all(exchange.first_request());
    while (ok && !found) {
      const auto raw = stream.read_message();
      if (!raw) break;
      const auto message = stun::parse(*raw);
      if (!message) continue;
      const auto step = exchange.on_response(*raw, *message);
      switch (step.kind) {
        case AllocateExchange::Step::Kind::Ignore:
          break;
        case AllocateExchange::Step::Kind::Send:
          ok = stream.write_all(step.request);
          break;
        case AllocateExchange::Step::Kind::Relay:
          found = RelayFound{.server = server_index,
                             .relayed = step.relayed,
                             .related = step.mapped.value_or(stream.base()),
                             .base = stream.base(),
                             .local_preference = local_preference};
          break;
        case AllocateExchange::Step::Kind::Fail:
          ok = false;
          break;
      }
    }
    if (found) state->post(*found);
    state->post(WorkerDone{});
    if (found) {
      // The allocation lives as long as its connection.
      while (wait_ready(*state, state->wake.get(), POLLIN, Clock::now() + 1h)) {
      }
    }
  }
}

struct UdpSocket {
  Fd fd;
  Endpoint base;
  bool wildcard = false;
  int local_preference = 0;
};

struct UdpTransaction {
  std::size_t socket = 0;
  std::size_t server = 0;
  Endpoint target;
  std::optional<AllocateExchange> exchange;  // none for a Binding request
  stun::TransactionId id{};
  std::vector<std::uint8_t> request;
  std::size_t sends = 0;
  Clock::time_point next{};
  bool finished = false;
};

struct Allocation {
  std::size_t socket = 0;
  Endpoint server;
  std::vector<std::uint8_t> release;
};

class GatherLoop {
 public:
  explicit GatherLoop(std::shared_ptr<State> state)
      : state_(std::move(state)), deadline_(Clock::now() + kGatherBudget) {}

  void run() {
    state_->emit(
        [](PeerConnectionObserver& o) { o.on_ice_gathering_change(IceGatheringState::Gathering); });
    open_sockets();
    if (!state_->plan.relay_only) emit_host_candidates();
    begin_servers();
    while (!state_->stopping.load()) {
      if (!complete_ && (!busy() || Clock::now() >= deadline_)) {
        complete_ = true;
        state_->emit([](PeerConnectionObserver& o) {
          o.on_ice_gathering_change(IceGatheringState::Complete);
        });
        continue;
      }
      wait_and_handle();
    }
    finish();
  }

 private:
  void open_sockets() {
    int preference = 65535;
    for (Endpoint local : local_addresses()) {
      Fd fd = bound_socket(SOCK_DGRAM, local);
      if (!fd) continue;
      sockets_.push_back(UdpSocket{std::move(fd), local, false, preference});
      if (preference > 1) --preference;
    }
    if (!sockets_.empty()) return;
    // No usable address (only loopback, say): servers are still asked from
    // wildcard sockets; these give no host candidate of their own.
    for (int family : {AF_INET, AF_INET6}) {
      Endpoint local = wildcard(family);
      Fd fd = bound_socket(SOCK_DGRAM, local);
      if (fd) sockets_.push_back(UdpSocket{std::move(fd), local, true, preference--});
    }
  }

  void emit_host_candidates() {
    for (const auto& s : sockets_) {
      if (s.wildcard) continue;
      add_candidate("host", s.base, std::nullopt, kHostPreference, s.local_preference,
                    foundation_of("host", s.base, nullptr));
    }
  }

  void begin_servers() {
    const auto& plan = state_->plan;
    for (std::size_t i = 0; i < plan.servers.size(); ++i) {
      const auto& server = plan.servers[i];
      const bool turn =
          server.url.scheme == ServerScheme::Turn || server.url.scheme == ServerScheme::Turns;
      // Reflexive addresses over TLS would be TCP mappings, useless for UDP media.
      if (server.url.scheme == ServerScheme::Stuns) continue;
      if (!turn && plan.relay_only) continue;
      if (turn && (!server.username || server.username->empty() || !server.credential)) continue;
      auto numeric = resolve(server.url.host, server.url.port, AI_NUMERICHOST);
      if (!numeric.empty()) {
        start_server(i, numeric);
        continue;
      }
      // Names resolve on a thread of their own, so stopping never waits for DNS.
      ++pending_resolves_;
      try {
        std::thread([state = state_, i, host = server.url.host, port = server.url.port] {
          auto addresses = resolve(host, port, 0);
          state->post(Resolved{i, std::move(addresses)});
        }).detach();
      } catch (const std::system_error&) {
        --pending_resolves_;
      }
    }
  }

  void start_server(std::size_t index, const std::vector<Endpoint>& addresses) {
    const auto& server = state_->plan.servers[index];
    for (std::size_t s = 0; s < sockets_.size(); ++s) {
      const auto target = std::find_if(addresses.begin(), addresses.end(), [&](const Endpoint& e) {
        return e.family == sockets_[s].base.family;
      });
      if (target == addresses.end()) continue;
      if (server.url.transport != ServerTransport::Udp) {
        start_worker(index, *target, s);
        continue;
      }
      UdpTransaction t;
      t.socket = s;
      t.server = index;
      t.target = *target;
      if (server.url.scheme == ServerScheme::Turn) {
        t.exchange.emplace(server.username.value_or(""), server.credential.value_or(""));
        t.request = t.exchange->first_request();
        t.id = t.exchange->transaction();
      } else {
        t.id = stun::random_transaction();
        t.request = stun::MessageBuilder(stun::method::kBindingRequest, t.id).finish({}, true);
      }
      transactions_.push_back(std::move(t));
      send(transactions_.back());
    }
  }

  void start_worker(std::size_t index, const Endpoint& target, std::size_t socket) {
    const auto& s = sockets_[socket];
    std::optional<Endpoint> local;
    if (!s.wildcard) local = s.base;
    try {
      workers_.emplace_back(relay_over_stream, state_, index, target, local, s.local_preference,
                            deadline_);
      ++active_workers_;
    } catch (const std::system_error&) {
    }
  }

  void send(UdpTransaction& t) {
    sockaddr_storage sa{};
    const socklen_t length = t.target.to_sockaddr(sa);
    const ssize_t r = ::sendto(sockets_[t.socket].fd.get(), t.request.data(), t.request.size(), 0,
                               reinterpret_cast<sockaddr*>(&sa), length);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS) {
      t.finished = true;  // no route from this address
      return;
    }
    t.next = Clock::now() + kRetransmitGaps[std::min(t.sends, kRetransmitGaps.size() - 1)];
    ++t.sends;
  }

  bool busy() const {
    return pending_resolves_ > 0 || active_workers_ > 0 ||
           std::any_of(transactions_.begin(), transactions_.end(),
                       [](const UdpTransaction& t) { return !t.finished; });
  }

  void wait_and_handle() {
    std::vector<pollfd> fds;
    fds.push_back({state_->wake.get(), POLLIN, 0});
    fds.push_back({state_->notify.get(), POLLIN, 0});
    for (const auto& s : sockets_) fds.push_back({s.fd.get(), POLLIN, 0});
    int timeout = -1;
    if (!complete_) {
      auto until = deadline_;
      for (const auto& t : transactions_) {
        if (!t.finished) until = std::min(until, t.next);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      timeout = static_cast<int>(std::max<long>(0, left.count()));
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return;
    if (state_->stopping.load()) return;
    if (n > 0) {
      if (fds[1].revents != 0) {
        eventfd_t ignored = 0;
        eventfd_read(state_->notify.get(), &ignored);
        drain_posts();
      }
      for (std::size_t s = 0; s < sockets_.size(); ++s) {
        if (fds[s + 2].revents != 0) read_socket(s);
      }
    }
    on_timers();
  }

  void drain_posts() {
    std::deque<Post> posts;
    {
      std::lock_guard lock(state_->posts_mutex);
      posts.swap(state_->posts);
    }
    for (auto& p : posts) {
      if (auto* r = std::get_if<Resolved>(&p)) {
        --pending_resolves_;
        if (!complete_) start_server(r->server, r->addresses);
      } else if (auto* f = std::get_if<RelayFound>(&p)) {
        const auto& server = state_->plan.servers[f->server];
        add_candidate("relay", f->relayed, f->related, relay_preference(server.url.transport),
                      f->local_preference, foundation_of("relay", f->base, &server));
      } else {
        --active_workers_;
      }
    }
  }

  void read_socket(std::size_t socket) {
    auto& buffer = receive_buffer_;
    for (;;) {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t r = ::recvfrom(sockets_[socket].fd.get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (r < 0) return;
      const auto sender = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&from), length);
      if (!sender || complete_) continue;
      on_datagram(socket, *sender,
                  std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(r)));
    }
  }

  void on_datagram(std::size_t socket, const Endpoint& sender, std::span<const std::uint8_t> raw) {
    const auto message = stun::parse(raw);
    if (!message) return;
    for (auto& t : transactions_) {
      if (t.finished || t.socket != socket || t.target != sender || t.id != message->transaction) {
        continue;
      }
      if (t.exchange) {
        on_allocate_answer(t, raw, *message);
      } else {
        on_binding_answer(t, *message);
      }
      return;
    }
  }

  void on_binding_answer(UdpTransaction& t, const stun::Message& message) {
    if (message.type == stun::method::kBindingError) {
      t.finished = true;
      return;
    }
    if (message.type != stun::method::kBindingSuccess) return;
    t.finished = true;
    std::optional<Endpoint> mapped;
    if (const auto* a = message.find(stun::attr::kXorMappedAddress)) {
      mapped = stun::xor_address(*a, message.transaction);
    } else if (const auto* plain = message.find(stun::attr::kMappedAddress)) {
      mapped = stun::plain_address(*plain);
    }
    const auto& s = sockets_[t.socket];
    // A mapping equal to the base says nothing a host candidate does not.
    if (!mapped || *mapped == s.base) return;
    add_candidate("srflx", *mapped, s.base, kSrflxPreference, s.local_preference,
                  foundation_of("srflx", s.base, &state_->plan.servers[t.server]));
  }

  void on_allocate_answer(UdpTransaction& t, std::span<const std::uint8_t> raw,
                          const stun::Message& message) {
    const auto step = t.exchange->on_response(raw, message);
    switch (step.kind) {
      case AllocateExchange::Step::Kind::Ignore:
        return;
      case AllocateExchange::Step::Kind::Send:
        t.id = t.exchange->transaction();
        t.request = step.request;
        t.sends = 0;
        send(t);
        return;
      case AllocateExchange::Step::Kind::Relay: {
        t.finished = true;
        const auto& s = sockets_[t.socket];
        const auto& server = state_->plan.servers[t.server];
        allocations_.push_back(Allocation{t.socket, t.target, t.exchange->release_request()});
        add_candidate("relay", step.relayed, step.mapped.value_or(s.base),
                      relay_preference(server.url.transport), s.local_preference,
                      foundation_of("relay", s.base, &server));
        return;
      }
      case AllocateExchange::Step::Kind::Fail:
        t.finished = true;
        return;
    }
  }

  void on_timers() {
    const auto now = Clock::now();
    for (auto& t : transactions_) {
      if (t.finished || now < t.next) continue;
      if (t.sends >= kRetransmitGaps.size() || now >= deadline_) {
        t.finished = true;
      } else {
        send(t);
      }
    }
  }

  void add_candidate(std::string_view type, const Endpoint& address,
                     const std::optional<Endpoint>& related, int type_preference,
                     int local_preference, std::uint32_t foundation) {
    if (complete_) return;
    const std::string key =
        std::string(type) + " " + address.address_text() + " " + std::to_string(address.port);
    if (!emitted_.insert(key).second) return;
    IceCandidate candidate{.sdp_mid = "0",
                           .candidate = candidate_text(
                               foundation, candidate_priority(type_preference, local_preference),
                               address, type, related),
                           .sdp_mline_index = 0};
    state_->emit([&candidate](PeerConnectionObserver& o) { o.on_ice_candidate(candidate); });
  }

  void finish() {
    for (auto& w : workers_) w.join();
    // Give UDP allocations back rather than leave them to expire on the server.
    for (const auto& a : allocations_) {
      if (a.release.empty()) continue;
      sockaddr_storage sa{};
      const socklen_t length = a.server.to_sockaddr(sa);
      ::sendto(sockets_[a.socket].fd.get(), a.release.data(), a.release.size(), 0,
               reinterpret_cast<sockaddr*>(&sa), length);
    }
    sockets_.clear();
  }

  std::shared_ptr<State> state_;
  Clock::time_point deadline_;
  std::vector<UdpSocket> sockets_;
  std::vector<UdpTransaction> transactions_;
  std::vector<Allocation> allocations_;
  std::vector<std::thread> workers_;
  int pending_resolves_ = 0;
  int active_workers_ = 0;
  bool complete_ = false;
  std::set<std::string> emitted_;
  std::vector<std::uint8_t> receive_buffer_ = std::vector<std::uint8_t>(65536);
};

}  // namespace

// ---------------------------------------------------------------------------
// IceGatherer

IceGatherer::IceGatherer(GatherPlan plan, std::shared_ptr<PeerConnectionObserver> observer,
                         std::shared_ptr<CertificateVerifier> verifier)
    : state_(std::make_shared<State>()) {
  state_->plan = std::move(plan);
  state_->observer = std::move(observer);
  state_->verifier = std::move(verifier);
}

IceGatherer::~IceGatherer() {
  stop();
}

std::expected<void, std::string> IceGatherer::start() {
  if (!state_->wake || !state_->notify || !state_->observer) {
    return std::unexpected(std::string("gathering could not be set up"));
  }
  if (thread_.joinable()) return {};
  try {
    thread_ = std::thread([state = state_] { GatherLoop(state).run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("gathering thread: ") + e.what());
  }
  return {};
}

void IceGatherer::stop() {
  const auto self = std::this_thread::get_id();
  if (state_->emitting.load() == self) {
    // Called from inside an observer call on the gathering thread.
    state_->closed.store(true);
  } else {
    std::lock_guard lock(state_->emit_mutex);
    state_->closed.store(true);
  }
  if (!state_->stopping.exchange(true)) eventfd_write(state_->wake.get(), 1);
  if (thread_.joinable()) {
    if (thread_.get_id() == self) {
      thread_.detach();  // the loop holds its own share of the state
    } else {
      thread_.join();
    }
  }
}

}  // namespace tavrin::call::rtc
