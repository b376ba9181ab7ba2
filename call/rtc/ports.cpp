#include "call/rtc/ports.hpp"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tavrin::call::rtc {

using stun::Endpoint;
using namespace std::chrono_literals;

namespace {

constexpr const auto& kPortRetransmitGaps = kServerRetransmitGaps;
// Over TCP and TLS a request is sent once and answered within this time.
constexpr auto kStreamAnswerWait = 10s;
// Bounds on what outside input can make us keep.
constexpr std::size_t kMaxStreamInput = 2 * 65536 + 8;
constexpr std::size_t kMaxStreamOutput = 4 << 20;
constexpr std::size_t kMaxPermissions = 64;
constexpr std::size_t kMaxQueuedPerPeer = 16;
constexpr std::uint32_t kRequestedLifetime = 600;
constexpr std::uint16_t kLastChannel = 0x7FFE;

std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// ChannelData: channel number, length, data, padded to 4 bytes on streams.
std::vector<std::uint8_t> channel_data(std::uint16_t channel, std::span<const std::uint8_t> data,
                                       bool pad) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + data.size() + 3);
  out.push_back(static_cast<std::uint8_t>(channel >> 8));
  out.push_back(static_cast<std::uint8_t>(channel));
  out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (pad) {
    while (out.size() % 4 != 0) out.push_back(0);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// UdpPort

UdpPort::UdpPort(EventLoop& loop, net::Fd fd, Endpoint base, bool wildcard)
    : loop_(loop), fd_(std::move(fd)), base_(base), wildcard_(wildcard) {}

UdpPort::~UdpPort() {
  close();
}

void UdpPort::start(PacketHandler handler) {
  handler_ = std::move(handler);
  if (!fd_) return;
  std::weak_ptr<UdpPort> weak = shared_from_this();
  loop_.watch(fd_.get(), POLLIN, [weak](short) {
    if (auto self = weak.lock()) self->on_readable();
  });
}

void UdpPort::close() {
  if (!fd_) return;
  loop_.unwatch(fd_.get());
  fd_.reset();
  answers_.clear();
  servers_.clear();
}

bool UdpPort::send_to(const Endpoint& to, std::span<const std::uint8_t> bytes) {
  if (!fd_ || to.family != base_.family) return false;
  sockaddr_storage sa{};
  const socklen_t length = to.to_sockaddr(sa);
  const ssize_t r =
      ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), length);
  return r == static_cast<ssize_t>(bytes.size());
}

void UdpPort::add_server(const Endpoint& server, std::weak_ptr<TurnClient> client) {
  servers_.emplace_back(server, std::move(client));
}

void UdpPort::expect_answer(const stun::TransactionId& id,
                            std::function<void(const stun::Message&)> handler) {
  answers_[id] = std::move(handler);
}

void UdpPort::forget_answer(const stun::TransactionId& id) {
  answers_.erase(id);
}

void UdpPort::on_readable() {
  // Bounded per wake-up so that one busy socket cannot starve the others.
  for (int i = 0; i < 256 && fd_; ++i) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t r = ::recvfrom(fd_.get(), buffer_.data(), buffer_.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (r < 0) return;
    const auto sender = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&from), length);
    if (!sender) continue;
    const std::span<const std::uint8_t> bytes(buffer_.data(), static_cast<std::size_t>(r));
    bool taken = false;
    for (auto& [server, client] : servers_) {
      if (server != *sender) continue;
      if (auto c = client.lock()) {
        c->on_server_datagram(bytes);
        taken = true;
      }
      break;
    }
    if (taken) continue;
    if (!answers_.empty() && bytes.size() >= stun::kHeaderSize && (bytes[0] & 0xC0) == 0) {
      stun::TransactionId id{};
      std::copy(bytes.begin() + 8, bytes.begin() + 20, id.begin());
      auto found = answers_.find(id);
      if (found != answers_.end()) {
        if (auto m = stun::parse(bytes); m && (m->type & stun::method::kClassMask) != 0) {
          auto handler = std::move(found->second);
          answers_.erase(found);
          handler(*m);
          continue;
        }
      }
    }
    if (handler_) handler_(*this, *sender, bytes);
  }
}

// ---------------------------------------------------------------------------
// StreamConnection

struct StreamConnection::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  CertificateVerifier* verifier = nullptr;
  std::string host;
  ~Tls() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

namespace {

// Hands the whole chain decision to the caller's verifier.
int verify_with_callback(X509_STORE_CTX* store, void* arg) {
  auto* tls = static_cast<StreamConnection::Tls*>(arg);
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
  const bool accepted = !chain.empty() && tls->verifier->verify(tls->host, chain);
  if (!accepted) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return accepted ? 1 : 0;
}

}  // namespace

StreamConnection::StreamConnection(EventLoop& loop, Endpoint target, std::optional<Endpoint> local,
                                   bool tls, std::string host,
                                   std::shared_ptr<CertificateVerifier> verifier, Events events)
    : loop_(loop),
      target_(target),
      local_(local),
      tls_wanted_(tls),
      host_(std::move(host)),
      verifier_(std::move(verifier)),
      events_(std::move(events)) {}

StreamConnection::~StreamConnection() {
  if (fd_) loop_.unwatch(fd_.get());
}

void StreamConnection::start() {
  Endpoint bind_to = local_.value_or(net::wildcard(target_.family));
  bind_to.port = 0;
  fd_ = net::bound_socket(SOCK_STREAM, bind_to);
  if (!fd_) return fail();
  state_ = State::Connecting;
  sockaddr_storage sa{};
  const socklen_t length = target_.to_sockaddr(sa);
  std::weak_ptr<StreamConnection> weak = shared_from_this();
  loop_.watch(fd_.get(), POLLOUT, [weak](short revents) {
    if (auto self = weak.lock()) self->on_ready(revents);
  });
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), length) != 0 && errno != EINPROGRESS) {
    return fail();
  }
}

void StreamConnection::on_ready(short revents) {
  switch (state_) {
    case State::Connecting:
      return finish_connect();
    case State::Handshaking:
      return handshake();
    case State::Open:
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_all();
      if (state_ == State::Open && (revents & POLLOUT) != 0) flush();
      return;
    default:
      return;
  }
}

void StreamConnection::finish_connect() {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return fail();
  if (!tls_wanted_) {
    state_ = State::Open;
    update_events();
    sockaddr_storage mine{};
    socklen_t length = sizeof mine;
    Endpoint local = local_.value_or(Endpoint{});
    if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&mine), &length) == 0) {
      if (auto e = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&mine), length)) local = *e;
    }
    if (events_.connected) events_.connected(local);
    return;
  }
  tls_ = std::make_unique<Tls>();
  tls_->ctx = SSL_CTX_new(TLS_client_method());
  if (tls_->ctx == nullptr) return fail();
  SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(tls_->ctx, SSL_VERIFY_PEER, nullptr);
  tls_->host = host_;
  tls_->verifier = verifier_.get();
  if (verifier_) {
    SSL_CTX_set_cert_verify_callback(tls_->ctx, verify_with_callback, tls_.get());
  } else if (SSL_CTX_set_default_verify_paths(tls_->ctx) != 1) {
    return fail();
  }
  tls_->ssl = SSL_new(tls_->ctx);
  if (tls_->ssl == nullptr || SSL_set_fd(tls_->ssl, fd_.get()) != 1) return fail();
  SSL_set_mode(tls_->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const bool literal = net::is_ip_literal(host_);
  if (!literal) SSL_set_tlsext_host_name(tls_->ssl, host_.c_str());
  if (!verifier_) {
    const int named = literal
                          ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_->ssl), host_.c_str())
                          : SSL_set1_host(tls_->ssl, host_.c_str());
    if (named != 1) return fail();
  }
  SSL_set_connect_state(tls_->ssl);
  state_ = State::Handshaking;
  handshake();
}

void StreamConnection::handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(tls_->ssl);
  if (r == 1) {
    if (!verifier_ && SSL_get_verify_result(tls_->ssl) != X509_V_OK) return fail();
    state_ = State::Open;
    update_events();
    Endpoint local = local_.value_or(Endpoint{});
    sockaddr_storage mine{};
    socklen_t length = sizeof mine;
    if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&mine), &length) == 0) {
      if (auto e = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&mine), length)) local = *e;
    }
    if (events_.connected) events_.connected(local);
    return;
  }
  const int error = SSL_get_error(tls_->ssl, r);
  if (error == SSL_ERROR_WANT_READ) {
    loop_.set_events(fd_.get(), POLLIN);
  } else if (error == SSL_ERROR_WANT_WRITE) {
    loop_.set_events(fd_.get(), POLLOUT);
  } else {
    fail();
  }
}

void StreamConnection::update_events() {
  if (!fd_) return;
  loop_.set_events(fd_.get(),
                   static_cast<short>(POLLIN | (out_.empty() && !want_write_ ? 0 : POLLOUT)));
}

bool StreamConnection::write(std::span<const std::uint8_t> bytes) {
  if (state_ != State::Open) return false;
  if (out_.size() + bytes.size() > kMaxStreamOutput) return false;
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  flush();
  return true;
}

void StreamConnection::flush() {
  while (!out_.empty() && state_ == State::Open) {
    std::size_t written = 0;
    if (tls_) {
      ERR_clear_error();
      const int r = SSL_write(tls_->ssl, out_.data(),
                              static_cast<int>(std::min<std::size_t>(out_.size(), 1 << 20)));
      if (r <= 0) {
        const int error = SSL_get_error(tls_->ssl, r);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
          want_write_ = true;
          break;
        }
        return fail();
      }
      written = static_cast<std::size_t>(r);
    } else {
      const ssize_t r = ::send(fd_.get(), out_.data(), out_.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        return fail();
      }
      written = static_cast<std::size_t>(r);
    }
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(written));
    want_write_ = false;
  }
  update_events();
}

void StreamConnection::read_all() {
  std::uint8_t chunk[16384];
  for (int i = 0; i < 64 && state_ == State::Open; ++i) {
    int n = 0;
    if (tls_) {
      ERR_clear_error();
      n = SSL_read(tls_->ssl, chunk, sizeof chunk);
      if (n <= 0) {
        const int error = SSL_get_error(tls_->ssl, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
        return fail();
      }
    } else {
      const ssize_t r = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (r == 0) return fail();
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        return fail();
      }
      n = static_cast<int>(r);
    }
    in_.insert(in_.end(), chunk, chunk + n);
    extract_messages();
    if (in_.size() > kMaxStreamInput) return fail();
  }
  // A write that waited for a read can go on now.
  if (state_ == State::Open && want_write_) flush();
}

void StreamConnection::extract_messages() {
  std::size_t at = 0;
  while (state_ == State::Open && in_.size() - at >= 4) {
    const std::uint8_t* p = in_.data() + at;
    std::size_t size = 0;
    if ((p[0] & 0xC0) == 0x40) {
      size = (4 + static_cast<std::size_t>(read_u16(p + 2)) + 3) & ~std::size_t{3};
    } else if ((p[0] & 0xC0) == 0) {
      if (in_.size() - at < stun::kHeaderSize) break;
      const auto framed = stun::framed_size(std::span(p, stun::kHeaderSize));
      if (!framed) return fail();
      size = *framed;
    } else {
      return fail();
    }
    if (in_.size() - at < size) break;
    const std::span<const std::uint8_t> message(p, size);
    // The handler may close us; the buffer stays valid until we return.
    auto self = shared_from_this();
    if (events_.message) events_.message(message);
    at += size;
  }
  if (state_ == State::Open) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

void StreamConnection::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  if (fd_) loop_.unwatch(fd_.get());
  tls_.reset();
  fd_.reset();
  in_.clear();
  out_.clear();
}

void StreamConnection::fail() {
  const bool was_closed = state_ == State::Closed;
  close();
  if (!was_closed && events_.closed) {
    auto closed = std::move(events_.closed);
    events_ = {};
    closed();
  }
}

// ---------------------------------------------------------------------------
// TurnClient

TurnClient::TurnClient(EventLoop& loop, GatherServer server, Endpoint server_address,
                       std::shared_ptr<UdpPort> udp, std::shared_ptr<CertificateVerifier> verifier,
                       TurnTimings timings, Events events)
    : loop_(loop),
      server_(std::move(server)),
      server_address_(server_address),
      udp_(std::move(udp)),
      verifier_(std::move(verifier)),
      timings_(timings),
      events_(std::move(events)),
      allocate_(server_.username.value_or(""), server_.credential.value_or("")) {}

TurnClient::~TurnClient() {
  close();
}

std::string_view TurnClient::relay_protocol() const {
  switch (server_.url.transport) {
    case ServerTransport::Udp:
      return "udp";
    case ServerTransport::Tcp:
      return "tcp";
    case ServerTransport::Tls:
      return "tls";
  }
  return "udp";
}

std::size_t TurnClient::channels() const {
  return static_cast<std::size_t>(std::count_if(channels_.begin(), channels_.end(),
                                                [](const auto& c) { return c.second.bound; }));
}

void TurnClient::start() {
  std::weak_ptr<TurnClient> weak = shared_from_this();
  if (server_.url.transport == ServerTransport::Udp) {
    if (!udp_ || udp_->closed()) return fail();
    local_ = udp_->base();
    udp_->add_server(server_address_, weak);
    state_ = State::Allocating;
    allocate_request_ = allocate_.first_request();
    send_allocate();
    return;
  }
  std::optional<Endpoint> local;
  if (udp_ && !udp_->wildcard()) local = udp_->base();
  state_ = State::Connecting;
  stream_ = std::make_shared<StreamConnection>(
      loop_, server_address_, local, server_.url.transport == ServerTransport::Tls,
      server_.url.host, verifier_,
      StreamConnection::Events{
          .connected =
              [weak](const Endpoint& base) {
                auto self = weak.lock();
                if (!self || self->state_ != State::Connecting) return;
                self->local_ = base;
                self->state_ = State::Allocating;
                self->allocate_request_ = self->allocate_.first_request();
                self->send_raw(self->allocate_request_);
                self->allocate_timer_ = self->loop_.call_after(kStreamAnswerWait, [weak] {
                  if (auto s = weak.lock(); s && s->state_ == State::Allocating) s->fail();
                });
              },
          .message =
              [weak](std::span<const std::uint8_t> bytes) {
                if (auto self = weak.lock()) self->on_message(bytes);
              },
          .closed =
              [weak] {
                if (auto self = weak.lock()) self->fail();
              },
      });
  stream_->start();
}

void TurnClient::close() {
  if (state_ == State::Closed) return;
  const bool was_allocated = state_ == State::Allocated;
  state_ = State::Closed;
  loop_.cancel(allocate_timer_);
  loop_.cancel(refresh_timer_);
  for (auto& [id, t] : transactions_) loop_.cancel(t.timer);
  transactions_.clear();
  for (auto& [key, p] : permissions_) loop_.cancel(p.refresh);
  for (auto& [peer, c] : channels_) loop_.cancel(c.refresh);
  permissions_.clear();
  channels_.clear();
  channel_peers_.clear();
  // Give UDP allocations back rather than leave them to expire on the
  // server; a stream allocation ends with its connection.
  if (was_allocated && udp_ && server_.url.transport == ServerTransport::Udp) {
    const auto release = allocate_.release_request();
    if (!release.empty()) udp_->send_to(server_address_, release);
  }
  if (stream_) stream_->close();
  stream_.reset();
  events_ = {};
}

// Sends the current Allocate request over UDP and again after each gap
// until it is answered.
void TurnClient::send_allocate() {
  loop_.cancel(allocate_timer_);
  allocate_sends_ = 0;
  send_raw(allocate_request_);
  ++allocate_sends_;
  std::weak_ptr<TurnClient> weak = shared_from_this();
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [weak, tick_ref = std::weak_ptr(tick)] {
    auto self = weak.lock();
    auto again = tick_ref.lock();
    if (!self || !again || self->state_ != State::Allocating) return;
    if (self->allocate_sends_ >= kPortRetransmitGaps.size()) return self->fail();
    self->send_raw(self->allocate_request_);
    self->allocate_timer_ =
        self->loop_.call_after(kPortRetransmitGaps[self->allocate_sends_], *again);
    ++self->allocate_sends_;
  };
  allocate_tick_ = tick;
  allocate_timer_ = loop_.call_after(kPortRetransmitGaps[0], *tick);
}

void TurnClient::fail() {
  if (state_ == State::Closed || state_ == State::Failed) return;
  auto failed = std::move(events_.failed);
  close();
  state_ = State::Failed;
  if (failed) failed();
}

void TurnClient::send_raw(std::span<const std::uint8_t> bytes) {
  if (stream_) {
    stream_->write(bytes);
  } else if (udp_) {
    udp_->send_to(server_address_, bytes);
  }
}

void TurnClient::on_server_datagram(std::span<const std::uint8_t> bytes) {
  on_message(bytes);
}

void TurnClient::on_message(std::span<const std::uint8_t> bytes) {
  if (state_ == State::Closed || state_ == State::Failed || bytes.size() < 4) return;
  if ((bytes[0] & 0xC0) == 0x40) {
    // ChannelData from a peer we bound.
    const std::uint16_t channel = read_u16(bytes.data());
    const std::size_t length = read_u16(bytes.data() + 2);
    if (length > bytes.size() - 4) return;
    auto found = channel_peers_.find(channel);
    if (found == channel_peers_.end()) return;
    deliver(found->second, bytes.subspan(4, length));
    return;
  }
  const auto message = stun::parse(bytes);
  if (!message) return;
  if (state_ == State::Allocating) {
    on_allocate_answer(bytes, *message);
    return;
  }
  if (message->type == stun::method::kDataIndication) {
    const auto* peer = message->find(stun::attr::kXorPeerAddress);
    const auto* data = message->find(stun::attr::kData);
    if (peer == nullptr || data == nullptr) return;
    const auto from = stun::xor_address(*peer, message->transaction);
    // Only peers we asked the server to let in.
    if (!from || !permissions_.contains(address_key(*from))) return;
    deliver(*from, data->value);
    return;
  }
  auto found = transactions_.find(message->transaction);
  if (found == transactions_.end()) return;
  const auto kind = message->type & stun::method::kClassMask;
  if (kind != stun::method::kClassSuccess && kind != stun::method::kClassError) return;
  // Answers to signed requests must be signed by the server too.
  if (!stun::integrity_matches(bytes, *message, allocate_.key())) return;
  Transaction t = std::move(found->second);
  transactions_.erase(found);
  loop_.cancel(t.timer);
  if (kind == stun::method::kClassError) {
    const auto* error = message->find(stun::attr::kErrorCode);
    const auto code = error != nullptr ? stun::error_code(*error) : std::nullopt;
    const auto nonce = message->text(stun::attr::kNonce);
    if (code == 438 && nonce && !nonce->empty() && nonce->size() <= 763 && t.stale_retries < 2) {
      allocate_.set_nonce(*nonce);
      request(std::move(t.build), std::move(t.done), t.stale_retries + 1);
      return;
    }
  }
  t.done(*message, bytes);
}

void TurnClient::on_allocate_answer(std::span<const std::uint8_t> raw, const stun::Message& m) {
  const auto step = allocate_.on_response(raw, m);
  switch (step.kind) {
    case AllocateExchange::Step::Kind::Ignore:
      return;
    case AllocateExchange::Step::Kind::Send:
      allocate_request_ = step.request;
      if (stream_) {
        send_raw(allocate_request_);
      } else {
        send_allocate();
      }
      return;
    case AllocateExchange::Step::Kind::Relay: {
      loop_.cancel(allocate_timer_);
      state_ = State::Allocated;
      relayed_ = step.relayed;
      schedule_refresh(step.lifetime);
      if (events_.allocated) events_.allocated(relayed_, step.mapped, local_);
      return;
    }
    case AllocateExchange::Step::Kind::Fail:
      return fail();
  }
}

std::vector<std::uint8_t> TurnClient::sign(stun::MessageBuilder builder) const {
  builder.add_text(stun::attr::kUsername, server_.username.value_or(""));
  builder.add_text(stun::attr::kRealm, allocate_.realm());
  builder.add_text(stun::attr::kNonce, allocate_.nonce());
  return builder.finish(allocate_.key(), true);
}

void TurnClient::request(
    std::function<stun::MessageBuilder()> build,
    std::function<void(const stun::Message&, std::span<const std::uint8_t>)> done,
    int stale_retries) {
  if (state_ != State::Allocated) return;
  auto builder = build();
  const auto bytes = sign(builder);
  stun::TransactionId id{};
  std::copy(bytes.begin() + 8, bytes.begin() + 20, id.begin());
  Transaction t;
  t.bytes = bytes;
  t.build = std::move(build);
  t.done = std::move(done);
  t.stale_retries = stale_retries;
  transactions_[id] = std::move(t);
  send_transaction(id);
}

void TurnClient::send_transaction(const stun::TransactionId& id) {
  auto found = transactions_.find(id);
  if (found == transactions_.end()) return;
  Transaction& t = found->second;
  std::weak_ptr<TurnClient> weak = shared_from_this();
  const auto give_up = [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->transactions_.find(id);
    if (it == self->transactions_.end()) return;
    auto done = std::move(it->second.done);
    self->transactions_.erase(it);
    // No answer: report it as an error answer without a code.
    stun::Message timeout;
    timeout.type = stun::method::kClassError;
    done(timeout, {});
  };
  if (stream_) {
    send_raw(t.bytes);
    ++t.sends;
    t.timer = loop_.call_after(kStreamAnswerWait, give_up);
    return;
  }
  if (t.sends >= kPortRetransmitGaps.size()) return give_up();
  send_raw(t.bytes);
  t.timer = loop_.call_after(kPortRetransmitGaps[t.sends], [weak, id] {
    if (auto self = weak.lock()) self->send_transaction(id);
  });
  ++t.sends;
}

void TurnClient::schedule_refresh(std::uint32_t lifetime) {
  loop_.cancel(refresh_timer_);
  // A minute ahead of expiry, or half way for short lifetimes.
  const auto seconds = lifetime > 120 ? lifetime - 60 : std::max<std::uint32_t>(lifetime / 2, 1);
  std::weak_ptr<TurnClient> weak = shared_from_this();
  refresh_timer_ = loop_.call_after(std::chrono::seconds(seconds), [weak] {
    if (auto self = weak.lock()) self->refresh();
  });
}

void TurnClient::refresh() {
  std::weak_ptr<TurnClient> weak = shared_from_this();
  request(
      [] {
        stun::MessageBuilder b(stun::method::kRefreshRequest, stun::random_transaction());
        b.add_u32(stun::attr::kLifetime, kRequestedLifetime);
        return b;
      },
      [weak](const stun::Message& answer, std::span<const std::uint8_t>) {
        auto self = weak.lock();
        if (!self) return;
        if (answer.type != stun::method::kRefreshSuccess) return self->fail();
        std::uint32_t lifetime = kRequestedLifetime;
        if (const auto* a = answer.find(stun::attr::kLifetime)) {
          lifetime = stun::u32_of(*a).value_or(lifetime);
        }
        if (lifetime == 0) return self->fail();
        self->schedule_refresh(lifetime);
      });
}

std::string TurnClient::address_key(const Endpoint& e) {
  return std::to_string(e.family) + "/" + e.address_text();
}

void TurnClient::prepare_peer(const Endpoint& peer) {
  if (state_ != State::Allocated || peer.family != relayed_.family) return;
  const std::string key = address_key(peer);
  if (permissions_.contains(key)) return;
  if (permissions_.size() >= kMaxPermissions) return;
  permissions_[key];
  create_permission(key, peer);
}

void TurnClient::create_permission(const std::string& key, const Endpoint& peer) {
  auto found = permissions_.find(key);
  if (found == permissions_.end()) return;
  found->second.pending = true;
  std::weak_ptr<TurnClient> weak = shared_from_this();
  request(
      [peer] {
        stun::MessageBuilder b(stun::method::kCreatePermissionRequest, stun::random_transaction());
        b.add_xor_address(stun::attr::kXorPeerAddress, peer);
        return b;
      },
      [weak, key, peer](const stun::Message& answer, std::span<const std::uint8_t>) {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->permissions_.find(key);
        if (it == self->permissions_.end()) return;
        Permission& p = it->second;
        p.pending = false;
        if (answer.type != stun::method::kCreatePermissionSuccess) {
          // The peer stays unreachable through this relay; ICE will notice.
          p.queued.clear();
          return;
        }
        p.installed = true;
        auto queued = std::move(p.queued);
        p.queued.clear();
        p.refresh = self->loop_.call_after(self->timings_.permission_refresh, [weak, key, peer] {
          if (auto s = weak.lock()) s->create_permission(key, peer);
        });
        for (auto& [to, bytes] : queued) self->send_to(to, bytes);
      });
}

void TurnClient::bind_channel(const Endpoint& peer) {
  Channel& c = channels_[peer];
  if (c.number == 0) {
    if (next_channel_ > kLastChannel) return;
    c.number = next_channel_++;
  }
  c.pending = true;
  const std::uint16_t number = c.number;
  std::weak_ptr<TurnClient> weak = shared_from_this();
  request(
      [peer, number] {
        stun::MessageBuilder b(stun::method::kChannelBindRequest, stun::random_transaction());
        b.add_u32(stun::attr::kChannelNumber, static_cast<std::uint32_t>(number) << 16);
        b.add_xor_address(stun::attr::kXorPeerAddress, peer);
        return b;
      },
      [weak, peer, number](const stun::Message& answer, std::span<const std::uint8_t>) {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->channels_.find(peer);
        if (it == self->channels_.end()) return;
        Channel& ch = it->second;
        ch.pending = false;
        if (answer.type != stun::method::kChannelBindSuccess) return;
        ch.bound = true;
        self->channel_peers_[number] = peer;
        ch.refresh = self->loop_.call_after(self->timings_.channel_refresh, [weak, peer] {
          if (auto s = weak.lock()) s->bind_channel(peer);
        });
      });
}

bool TurnClient::send_to(const Endpoint& peer, std::span<const std::uint8_t> bytes) {
  if (state_ != State::Allocated || peer.family != relayed_.family || bytes.size() > 65535) {
    return false;
  }
  const std::string key = address_key(peer);
  auto permission = permissions_.find(key);
  if (permission == permissions_.end()) {
    prepare_peer(peer);
    permission = permissions_.find(key);
    if (permission == permissions_.end()) return false;
  }
  Permission& p = permission->second;
  if (!p.installed) {
    if (p.queued.size() >= kMaxQueuedPerPeer) return false;
    p.queued.emplace_back(peer, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return true;
  }
  auto channel = channels_.find(peer);
  if (channel != channels_.end() && channel->second.bound) {
    send_raw(channel_data(channel->second.number, bytes, stream_ != nullptr));
    return true;
  }
  if (channel == channels_.end()) bind_channel(peer);
  stun::MessageBuilder b(stun::method::kSendIndication, stun::random_transaction());
  b.add_xor_address(stun::attr::kXorPeerAddress, peer);
  b.add(stun::attr::kData, bytes);
  send_raw(b.finish({}, false));
  return true;
}

void TurnClient::deliver(const Endpoint& peer, std::span<const std::uint8_t> data) {
  if (events_.data) events_.data(*this, peer, data);
}

}  // namespace tavrin::call::rtc
