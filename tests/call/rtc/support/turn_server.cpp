#include "tests/call/rtc/support/turn_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <random>

#include "call/rtc/stun.hpp"
#include "tests/call/rtc/support/sockets.hpp"

namespace tavrin::call::rtc::test {
namespace {

using stun::Endpoint;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kNonce[] = "dGVzdC1ub25jZQ";
constexpr auto kPermissionLifetime = 300s;

// Non-blocking, with room for bursts of relayed media.
int open_server_socket(int type, std::uint16_t& port) {
  const int fd = call::test::open_loopback(type, port);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (type == SOCK_DGRAM) {
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  return fd;
}

std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::string ip_key(const Endpoint& e) {
  return std::to_string(e.family) + "/" + e.address_text();
}

}  // namespace

// A TCP or TLS client connection, read on its own thread.
struct StreamClient {
  int fd = -1;
  SSL* ssl = nullptr;
  Endpoint source;
  std::mutex io;
  std::atomic<bool> alive{true};

  ~StreamClient() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  bool write(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(io);
    while (!bytes.empty() && alive) {
      int n = 0;
      if (ssl != nullptr) {
        ERR_clear_error();
        n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) {
          const int e = SSL_get_error(ssl, n);
          if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 20);
          continue;
        }
      } else {
        const ssize_t r = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (r < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 20);
          continue;
        }
        n = static_cast<int>(r);
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }
};

struct Allocation {
  Endpoint client;                       // over UDP
  std::shared_ptr<StreamClient> stream;  // over TCP or TLS
  int relay = -1;
  Endpoint relayed;
  Clock::time_point expires;
  std::map<std::string, Clock::time_point> permissions;
  std::map<std::uint16_t, Endpoint> channels;
  std::map<Endpoint, std::uint16_t> by_peer;
};

struct Departure {
  Clock::time_point at;
  int fd = -1;
  Endpoint to;
  std::vector<std::uint8_t> bytes;
};

struct TurnServer::State {
  TurnServerOptions options;
  call::test::TlsIdentity identity;
  SSL_CTX* tls = nullptr;
  int udp = -1;
  int tcp = -1;
  int tls_listener = -1;
  std::uint16_t udp_port = 0;
  std::uint16_t tcp_port = 0;
  std::uint16_t tls_port = 0;
  std::atomic<bool> stop{false};
  std::thread reactor;
  mutable std::mutex mutex;
  std::vector<std::thread> client_threads;
  std::vector<std::shared_ptr<StreamClient>> clients;
  std::vector<std::unique_ptr<Allocation>> allocations;
  Counters counters;
  std::deque<Departure> queue;
  Clock::time_point link_free = Clock::now();
  std::mt19937 random{12345};
  int rtp_seen = 0;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> leaf_der;

  void use_chain();
  void run();
  void serve_stream(std::shared_ptr<StreamClient> client, bool tls_wanted);
  void handle(std::span<const std::uint8_t> bytes, const Endpoint& udp_source,
              const std::shared_ptr<StreamClient>& stream);
  Allocation* find(const Endpoint& udp_source, const std::shared_ptr<StreamClient>& stream);
  void reply(const std::vector<std::uint8_t>& bytes, const Endpoint& udp_source,
             const std::shared_ptr<StreamClient>& stream);
  void to_peer(Allocation& a, const Endpoint& peer, std::span<const std::uint8_t> data);
  void from_peer(Allocation& a);
  void send_due();
  void drop_allocation(Allocation* a);
};

TurnServer::TurnServer(TurnServerOptions options) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.options = std::move(options);
  s.key = stun::long_term_key(s.options.username, s.options.realm, s.options.password);
  s.udp = open_server_socket(SOCK_DGRAM, s.udp_port);
  s.tcp = open_server_socket(SOCK_STREAM, s.tcp_port);
  s.tls_listener = open_server_socket(SOCK_STREAM, s.tls_port);
  ::listen(s.tcp, 16);
  ::listen(s.tls_listener, 16);
  s.tls = SSL_CTX_new(TLS_server_method());
  if (s.options.tls_chain_pem.empty()) {
    SSL_CTX_use_certificate(s.tls, s.identity.cert);
    SSL_CTX_use_PrivateKey(s.tls, s.identity.key);
    s.leaf_der = s.identity.der;
  } else {
    s.use_chain();
  }
  s.reactor = std::thread([state = state_] { state->run(); });
}

TurnServer::~TurnServer() {
  auto& s = *state_;
  s.stop = true;
  s.reactor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    for (auto& c : s.clients) c->alive = false;
    threads.swap(s.client_threads);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(s.mutex);
  for (auto& a : s.allocations) ::close(a->relay);
  s.allocations.clear();
  s.clients.clear();
  ::close(s.udp);
  ::close(s.tcp);
  ::close(s.tls_listener);
  SSL_CTX_free(s.tls);
}

std::string TurnServer::url(Transport transport) const {
  switch (transport) {
    case Transport::Udp:
      return "turn:127.0.0.1:" + std::to_string(state_->udp_port);
    case Transport::Tcp:
      return "turn:127.0.0.1:" + std::to_string(state_->tcp_port) + "?transport=tcp";
    case Transport::Tls:
      return "turns:127.0.0.1:" + std::to_string(state_->tls_port) + "?transport=tcp";
  }
  return {};
}

IceServer TurnServer::ice_server(Transport transport) const {
  return IceServer{{url(transport)}, state_->options.username, state_->options.password};
}

std::vector<std::uint8_t> TurnServer::certificate_der() const {
  return state_->leaf_der;
}

void TurnServer::State::use_chain() {
  BIO* chain = BIO_new_mem_buf(options.tls_chain_pem.data(), int(options.tls_chain_pem.size()));
  bool first = true;
  while (X509* cert = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
    if (first) {
      SSL_CTX_use_certificate(tls, cert);
      const int length = i2d_X509(cert, nullptr);
      leaf_der.resize(std::size_t(length));
      unsigned char* out = leaf_der.data();
      i2d_X509(cert, &out);
      X509_free(cert);
    } else {
      SSL_CTX_add0_chain_cert(tls, cert);
    }
    first = false;
  }
  BIO_free(chain);
  BIO* key_text = BIO_new_mem_buf(options.tls_key_pem.data(), int(options.tls_key_pem.size()));
  if (EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key_text, nullptr, nullptr, nullptr)) {
    SSL_CTX_use_PrivateKey(tls, pkey);
    EVP_PKEY_free(pkey);
  }
  BIO_free(key_text);
  ERR_clear_error();
}

TurnServer::Counters TurnServer::counters() const {
  std::lock_guard lock(state_->mutex);
  return state_->counters;
}

void TurnServer::State::run() {
  std::vector<std::uint8_t> buffer(65536);
  while (!stop) {
    std::vector<pollfd> fds{{udp, POLLIN, 0}, {tcp, POLLIN, 0}, {tls_listener, POLLIN, 0}};
    std::vector<Allocation*> order;
    int timeout = 20;
    {
      std::lock_guard lock(mutex);
      for (auto& a : allocations) {
        fds.push_back({a->relay, POLLIN, 0});
        order.push_back(a.get());
      }
      if (!queue.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(queue.front().at - Clock::now());
        timeout = static_cast<int>(std::clamp<long>(left.count(), 0, 20));
      }
    }
    ::poll(fds.data(), fds.size(), timeout);
    if (fds[0].revents != 0) {
      for (int i = 0; i < 256; ++i) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(udp, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) break;
        const auto source = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&from), length);
        if (!source) continue;
        std::lock_guard lock(mutex);
        handle(std::span(buffer.data(), static_cast<std::size_t>(n)), *source, nullptr);
      }
    }
    for (int which : {1, 2}) {
      if (fds[which].revents == 0) continue;
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const int fd = ::accept4(fds[which].fd, reinterpret_cast<sockaddr*>(&from), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto client = std::make_shared<StreamClient>();
      client->fd = fd;
      client->source =
          Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&from), length).value_or(Endpoint{});
      std::lock_guard lock(mutex);
      clients.push_back(client);
      client_threads.emplace_back(
          [this, client, tls_wanted = which == 2] { serve_stream(client, tls_wanted); });
    }
    {
      std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (fds[i + 3].revents == 0) continue;
        // The allocation may be gone since the poll.
        auto it = std::find_if(allocations.begin(), allocations.end(),
                               [&](const auto& a) { return a.get() == order[i]; });
        if (it != allocations.end()) from_peer(**it);
      }
      send_due();
      const auto now = Clock::now();
      std::vector<Allocation*> expired;
      for (auto& a : allocations) {
        if (a->expires < now) expired.push_back(a.get());
      }
      for (auto* a : expired) drop_allocation(a);
    }
  }
}

void TurnServer::State::serve_stream(std::shared_ptr<StreamClient> client, bool tls_wanted) {
  if (tls_wanted) {
    client->ssl = SSL_new(tls);
    SSL_set_fd(client->ssl, client->fd);
    SSL_set_accept_state(client->ssl);
    while (client->alive && !stop) {
      ERR_clear_error();
      const int r = SSL_do_handshake(client->ssl);
      if (r == 1) break;
      const int e = SSL_get_error(client->ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        client->alive = false;
        break;
      }
      pollfd p{client->fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      ::poll(&p, 1, 20);
    }
  }
  std::vector<std::uint8_t> in;
  std::uint8_t chunk[16384];
  while (client->alive && !stop) {
    pollfd p{client->fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int n = 0;
    {
      std::lock_guard lock(client->io);
      if (client->ssl != nullptr) {
        ERR_clear_error();
        n = SSL_read(client->ssl, chunk, sizeof chunk);
        if (n <= 0) {
          const int e = SSL_get_error(client->ssl, n);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
          break;
        }
      } else {
        const ssize_t r = ::recv(client->fd, chunk, sizeof chunk, 0);
        if (r == 0) break;
        if (r < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
          break;
        }
        n = static_cast<int>(r);
      }
    }
    in.insert(in.end(), chunk, chunk + n);
    while (in.size() >= 4) {
      std::size_t size = 0;
      if ((in[0] & 0xC0) == 0x40) {
        size = (4 + static_cast<std::size_t>(read_u16(in.data() + 2)) + 3) & ~std::size_t{3};
      } else {
        if (in.size() < stun::kHeaderSize) break;
        const auto framed = stun::framed_size(std::span(in.data(), stun::kHeaderSize));
        if (!framed) {
          client->alive = false;
          break;
        }
        size = *framed;
      }
      if (in.size() < size) break;
      const std::vector<std::uint8_t> message(in.begin(),
                                              in.begin() + static_cast<std::ptrdiff_t>(size));
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
      std::lock_guard lock(mutex);
      handle(message, Endpoint{}, client);
    }
  }
  client->alive = false;
  // The allocation ends with its connection.
  std::lock_guard lock(mutex);
  if (Allocation* a = find(Endpoint{}, client)) drop_allocation(a);
}

Allocation* TurnServer::State::find(const Endpoint& udp_source,
                                    const std::shared_ptr<StreamClient>& stream) {
  for (auto& a : allocations) {
    if (stream ? a->stream == stream : (!a->stream && a->client == udp_source)) return a.get();
  }
  return nullptr;
}

void TurnServer::State::drop_allocation(Allocation* a) {
  auto it = std::find_if(allocations.begin(), allocations.end(),
                         [&](const auto& x) { return x.get() == a; });
  if (it == allocations.end()) return;
  ::close((*it)->relay);
  std::erase_if(queue, [&](const Departure& d) { return d.fd == (*it)->relay; });
  allocations.erase(it);
}

void TurnServer::State::reply(const std::vector<std::uint8_t>& bytes, const Endpoint& udp_source,
                              const std::shared_ptr<StreamClient>& stream) {
  if (stream) {
    stream->write(bytes);
    return;
  }
  sockaddr_storage sa{};
  const socklen_t length = udp_source.to_sockaddr(sa);
  ::sendto(udp, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), length);
}

// Called with the mutex held.
void TurnServer::State::handle(std::span<const std::uint8_t> bytes, const Endpoint& udp_source,
                               const std::shared_ptr<StreamClient>& stream) {
  if (bytes.size() < 4) return;
  if ((bytes[0] & 0xC0) == 0x40) {
    Allocation* a = find(udp_source, stream);
    if (a == nullptr) return;
    const std::uint16_t channel = read_u16(bytes.data());
    const std::size_t length = read_u16(bytes.data() + 2);
    if (length > bytes.size() - 4) return;
    auto peer = a->channels.find(channel);
    if (peer == a->channels.end()) return;
    ++counters.channel_data;
    to_peer(*a, peer->second, bytes.subspan(4, length));
    return;
  }
  const auto m = stun::parse(bytes);
  if (!m) return;
  const Endpoint source = stream ? stream->source : udp_source;
  const auto error = [&](std::uint16_t type, int code, const char* reason) {
    stun::MessageBuilder b(type, m->transaction);
    b.add_error(code, reason);
    b.add_text(stun::attr::kRealm, options.realm);
    b.add_text(stun::attr::kNonce, kNonce);
    reply(b.finish({}, true), udp_source, stream);
  };
  if (m->type == stun::method::kSendIndication) {
    Allocation* a = find(udp_source, stream);
    const auto* peer_attr = m->find(stun::attr::kXorPeerAddress);
    const auto* data = m->find(stun::attr::kData);
    if (a == nullptr || peer_attr == nullptr || data == nullptr) return;
    const auto peer = stun::xor_address(*peer_attr, m->transaction);
    if (!peer) return;
    ++counters.send_indications;
    auto permission = a->permissions.find(ip_key(*peer));
    if (permission == a->permissions.end() || permission->second < Clock::now()) return;
    to_peer(*a, *peer, data->value);
    return;
  }
  if ((m->type & stun::method::kClassMask) != stun::method::kClassRequest) return;
  const std::uint16_t error_type = m->type | stun::method::kClassError;
  // Every request needs the long-term credential.
  if (!m->integrity_offset) return error(error_type, 401, "Unauthorized");
  if (m->text(stun::attr::kUsername) != options.username ||
      m->text(stun::attr::kRealm) != options.realm || !stun::integrity_matches(bytes, *m, key)) {
    return error(error_type, 401, "Unauthorized");
  }
  if (m->text(stun::attr::kNonce) != std::string(kNonce)) {
    return error(error_type, 438, "Stale Nonce");
  }
  const std::uint16_t success_type = m->type | stun::method::kClassSuccess;
  stun::MessageBuilder ok(success_type, m->transaction);
  Allocation* a = find(udp_source, stream);
  switch (m->type) {
    case stun::method::kAllocateRequest: {
      const auto* transport = m->find(stun::attr::kRequestedTransport);
      if (transport == nullptr || transport->value != std::vector<std::uint8_t>{17, 0, 0, 0}) {
        return error(error_type, 442, "Unsupported Transport Protocol");
      }
      if (a == nullptr) {
        auto created = std::make_unique<Allocation>();
        created->client = udp_source;
        created->stream = stream;
        std::uint16_t port = 0;
        created->relay = open_server_socket(SOCK_DGRAM, port);
        created->relayed.family = AF_INET;
        created->relayed.address[0] = 127;
        created->relayed.address[3] = 1;
        created->relayed.port = port;
        created->expires = Clock::now() + std::chrono::seconds(options.lifetime);
        a = created.get();
        allocations.push_back(std::move(created));
        ++counters.allocations;
      }
      ok.add_xor_address(stun::attr::kXorRelayedAddress, a->relayed);
      ok.add_xor_address(stun::attr::kXorMappedAddress, source);
      ok.add_u32(stun::attr::kLifetime, options.lifetime);
      break;
    }
    case stun::method::kRefreshRequest: {
      if (a == nullptr) return error(error_type, 437, "Allocation Mismatch");
      std::uint32_t lifetime = options.lifetime;
      if (const auto* l = m->find(stun::attr::kLifetime)) {
        lifetime = std::min(stun::u32_of(*l).value_or(lifetime), options.lifetime);
      }
      if (lifetime == 0) {
        drop_allocation(a);
      } else {
        a->expires = Clock::now() + std::chrono::seconds(lifetime);
        ++counters.refreshes;
      }
      ok.add_u32(stun::attr::kLifetime, lifetime);
      break;
    }
    case stun::method::kCreatePermissionRequest: {
      if (a == nullptr) return error(error_type, 437, "Allocation Mismatch");
      bool any = false;
      for (const auto& attribute : m->attributes) {
        if (attribute.type != stun::attr::kXorPeerAddress) continue;
        if (auto peer = stun::xor_address(attribute, m->transaction)) {
          a->permissions[ip_key(*peer)] = Clock::now() + kPermissionLifetime;
          any = true;
        }
      }
      if (!any) return error(error_type, 400, "Bad Request");
      ++counters.permissions;
      break;
    }
    case stun::method::kChannelBindRequest: {
      if (a == nullptr) return error(error_type, 437, "Allocation Mismatch");
      const auto* number = m->find(stun::attr::kChannelNumber);
      const auto* peer_attr = m->find(stun::attr::kXorPeerAddress);
      const auto value = number != nullptr ? stun::u32_of(*number) : std::nullopt;
      const auto peer =
          peer_attr != nullptr ? stun::xor_address(*peer_attr, m->transaction) : std::nullopt;
      const std::uint16_t channel = value ? static_cast<std::uint16_t>(*value >> 16) : 0;
      if (!peer || channel < 0x4000 || channel > 0x7FFE) {
        return error(error_type, 400, "Bad Request");
      }
      a->channels[channel] = *peer;
      a->by_peer[*peer] = channel;
      a->permissions[ip_key(*peer)] = Clock::now() + kPermissionLifetime;
      ++counters.channel_binds;
      break;
    }
    default:
      return error(error_type, 400, "Bad Request");
  }
  reply(ok.finish(key, true), udp_source, stream);
}

void TurnServer::State::to_peer(Allocation& a, const Endpoint& peer,
                                std::span<const std::uint8_t> data) {
  // RTP: version 2 in the first byte, and a second byte that is no RTCP
  // packet type (192..223).
  const bool rtp = data.size() >= 2 && (data[0] >> 6) == 2 && (data[1] < 192 || data[1] > 223);
  if (rtp && rtp_seen++ < options.drop_first_rtp) {
    ++counters.dropped;
    return;
  }
  if (options.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random) < options.loss) {
    ++counters.dropped;
    return;
  }
  const auto now = Clock::now();
  Departure d{now, a.relay, peer, std::vector<std::uint8_t>(data.begin(), data.end())};
  if (options.rate_bps) {
    // Each datagram leaves once the link has sent the ones before it.
    const auto start = std::max(now, link_free);
    if (start - now > options.queue) {
      ++counters.dropped;
      return;
    }
    link_free = start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                            (data.size() + 28) * 8 * 1e9 / *options.rate_bps));
    d.at = link_free;
  }
  queue.push_back(std::move(d));
  send_due();
}

void TurnServer::State::send_due() {
  const auto now = Clock::now();
  while (!queue.empty() && queue.front().at <= now) {
    Departure& d = queue.front();
    sockaddr_storage sa{};
    const socklen_t length = d.to.to_sockaddr(sa);
    ::sendto(d.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), length);
    ++counters.relayed_to_peer;
    queue.pop_front();
  }
}

void TurnServer::State::from_peer(Allocation& a) {
  std::vector<std::uint8_t> buffer(65536);
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(a.relay, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) return;
    const auto peer = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&from), length);
    if (!peer) continue;
    auto permission = a.permissions.find(ip_key(*peer));
    if (permission == a.permissions.end() || permission->second < Clock::now()) {
      ++counters.refused;
      continue;
    }
    const std::span<const std::uint8_t> data(buffer.data(), static_cast<std::size_t>(n));
    std::vector<std::uint8_t> out;
    auto channel = a.by_peer.find(*peer);
    if (channel != a.by_peer.end()) {
      out = {static_cast<std::uint8_t>(channel->second >> 8),
             static_cast<std::uint8_t>(channel->second),
             static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
      out.insert(out.end(), data.begin(), data.end());
      if (a.stream) {
        while (out.size() % 4 != 0) out.push_back(0);
      }
    } else {
      stun::MessageBuilder b(stun::method::kDataIndication, stun::random_transaction());
      b.add_xor_address(stun::attr::kXorPeerAddress, *peer);
      b.add(stun::attr::kData, data);
      out = b.finish({}, false);
    }
    ++counters.relayed_to_client;
    reply(out, a.client, a.stream);
  }
}

}  // namespace tavrin::call::rtc::test
