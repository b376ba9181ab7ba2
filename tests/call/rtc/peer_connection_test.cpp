#include "call/rtc/peer_connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "call/rtc/ice_gather.hpp"
#include "call/rtc/net.hpp"
#include "call/rtc/stun.hpp"
#include "tests/call/rtc/support/sockets.hpp"
#include "tests/call/test_util.hpp"

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using call::test::from_hex;
using stun::Endpoint;

Endpoint endpoint(const char* address, std::uint16_t port) {
  Endpoint e;
  e.family = std::string(address).find(':') == std::string::npos ? AF_INET : AF_INET6;
  inet_pton(e.family, address, e.address.data());
  e.port = port;
  return e;
}

// ---------------------------------------------------------------------------
// Message coding against hand-written bytes

TEST(StunCoding, SampleRequestPassesFingerprintAndIntegrity) {
  // A published sample request signed with a short-term password.
  const auto raw = from_hex(
      "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
      "002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
      "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf");
  const auto message = stun::parse(raw);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->type, stun::method::kBindingRequest);
  EXPECT_EQ(message->text(stun::attr::kUsername), "evtj:h6vY");
  const auto password = call::test::bytes_of("VOkJxbRl1RmTxUk/WvJxBt");
  EXPECT_TRUE(stun::integrity_matches(raw, *message, password));
  EXPECT_FALSE(
      stun::integrity_matches(raw, *message, call::test::bytes_of("VOkJxbRl1RmTxUk/WvJxBu")));

  auto flipped = raw;
  flipped[30] ^= 1;  // inside SOFTWARE: the fingerprint no longer matches
  EXPECT_FALSE(stun::parse(flipped).has_value());
}

TEST(StunCoding, BuilderSignsAndFingerprintsLikeTheSample) {
  // Rebuilding the sample from its parts must give the same bytes.
  const auto sample = from_hex(
      "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
      "002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
      "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf");
  stun::TransactionId id{};
  std::copy(sample.begin() + 8, sample.begin() + 20, id.begin());
  stun::MessageBuilder b(stun::method::kBindingRequest, id);
  b.add_text(stun::attr::kSoftware, "STUN test client");
  b.add(0x0024, from_hex("6e0001ff"));
  b.add(0x8029, from_hex("932ff9b151263b36"));
  b.add_text(stun::attr::kUsername, "evtj:h6vY");
  auto built = b.finish(call::test::bytes_of("VOkJxbRl1RmTxUk/WvJxBt"), true);
  ASSERT_EQ(built.size(), sample.size());
  // Up to MESSAGE-INTEGRITY the bytes agree, except that the sample pads
  // USERNAME with spaces where the builder pads with zeros.
  auto expected = std::vector<std::uint8_t>(sample.begin(), sample.begin() + 76);
  std::fill(expected.begin() + 73, expected.end(), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(built.begin(), built.begin() + 76), expected);
  const auto reparsed = stun::parse(built);
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(reparsed->integrity_offset, 76u);
  EXPECT_TRUE(
      stun::integrity_matches(built, *reparsed, call::test::bytes_of("VOkJxbRl1RmTxUk/WvJxBt")));
}

TEST(StunCoding, AddressAttributes) {
  stun::TransactionId id{};
  const auto sample_id = from_hex("b7e7a701bc34d686fa87dfae");
  std::copy(sample_id.begin(), sample_id.end(), id.begin());
  struct Case {
    const char* name;
    std::uint16_t type;
    const char* value_hex;
    bool xored;
    const char* address;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"xor v4", stun::attr::kXorMappedAddress, "0001a1475e12a443", true, "127.0.0.1", 32853},
      {"xor v6", stun::attr::kXorMappedAddress, "0002a1472112a442b7e7a701bc34d686fa87dfaf", true,
       "::1", 32853},
      {"plain v4", stun::attr::kMappedAddress, "000100507f000001", false, "127.0.0.1", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stun::Attribute a{c.type, from_hex(c.value_hex)};
    const auto decoded = c.xored ? stun::xor_address(a, id) : stun::plain_address(a);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->address_text(), c.address);
    EXPECT_EQ(decoded->port, c.port);
    if (c.xored) {
      // And the builder writes the same bytes back.
      const auto built = stun::MessageBuilder(stun::method::kBindingSuccess, id)
                             .add_xor_address(c.type, *decoded)
                             .finish({}, false);
      EXPECT_EQ(std::vector<std::uint8_t>(built.begin() + 24, built.end()), a.value);
    }
  }
  EXPECT_FALSE(stun::xor_address(stun::Attribute{0x20, from_hex("0001a147e112")}, id));
  EXPECT_FALSE(stun::plain_address(stun::Attribute{0x01, from_hex("00030050c0000201")}));
}

TEST(StunCoding, RejectsMalformedFrames) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case cases[] = {
      {"short header", "000100002112a442b7e7a701bc34d686fa87df"},
      {"channel data bits", "400100002112a442b7e7a701bc34d686fa87dfae"},
      {"wrong cookie", "000100002112a443b7e7a701bc34d686fa87dfae"},
      {"length not a multiple of 4", "000100022112a442b7e7a701bc34d686fa87dfae0000"},
      {"attribute past the end", "000100082112a442b7e7a701bc34d686fa87dfae0006000800000000"},
      {"integrity of wrong size", "000100082112a442b7e7a701bc34d686fa87dfae0008000400000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(stun::parse(from_hex(c.hex)).has_value());
  }
  EXPECT_EQ(stun::framed_size(from_hex("000100582112a442b7e7a701bc34d686fa87dfae")), 108u);
}

TEST(StunCoding, LongTermKeyHashesUserRealmAndPassword) {
  // MD5("user:realm:pass")
  EXPECT_EQ(stun::long_term_key("user", "realm", "pass"),
            from_hex("8493fbc53ba582fb4c044c456bdc40eb"));
}

// ---------------------------------------------------------------------------
// Server URLs

TEST(ServerUrls, ParsesTheUsableFormsAndRefusesTheRest) {
  struct Case {
    const char* url;
    bool usable;
    ServerScheme scheme;
    ServerTransport transport;
    const char* host;
    std::uint16_t port;
  };
  using S = ServerScheme;
  using T = ServerTransport;
  const Case cases[] = {
      {"stun:stun.example.org", true, S::Stun, T::Udp, "stun.example.org", 3478},
      {"STUN:stun.example.org:19302", true, S::Stun, T::Udp, "stun.example.org", 19302},
      {"stuns:stun.example.org", true, S::Stuns, T::Tls, "stun.example.org", 5349},
      {"turn:127.0.0.4", true, S::Turn, T::Udp, "127.0.0.4", 3478},
      {"turn:relay.example.org:80?transport=tcp", true, S::Turn, T::Tcp, "relay.example.org", 80},
      {"turn:relay.example.org?transport=udp", true, S::Turn, T::Udp, "relay.example.org", 3478},
      {"turn:relay.example.org?x=1&Transport=TCP", true, S::Turn, T::Tcp, "relay.example.org",
       3478},
      {"turns:relay.example.org:443?transport=tcp", true, S::Turns, T::Tls, "relay.example.org",
       443},
      {"turn:[::1]:3479", true, S::Turn, T::Udp, "::1", 3479},
      {"turn:[::1]", true, S::Turn, T::Udp, "::1", 3478},
      {"turn:relay.example.org?transport=sctp", false, {}, {}, "", 0},
      {"http://example.org", false, {}, {}, "", 0},
      {"stun.example.org", false, {}, {}, "", 0},
      {"stun:", false, {}, {}, "", 0},
      {"stun:host:0", false, {}, {}, "", 0},
      {"stun:host:65536", false, {}, {}, "", 0},
      {"stun:host:", false, {}, {}, "", 0},
      {"stun:host:12ab", false, {}, {}, "", 0},
      {"turn:user@host", false, {}, {}, "", 0},
      {"turn:[::1", false, {}, {}, "", 0},
      {"turn:[not-v6]:3478", false, {}, {}, "", 0},
      {"turn:[::1]3478", false, {}, {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_server_url(c.url);
    ASSERT_EQ(parsed.has_value(), c.usable);
    if (!c.usable) continue;
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->transport, c.transport);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

// ---------------------------------------------------------------------------
// An in-test STUN/TURN server on 127.0.0.1 over UDP, TCP and TLS

struct ServerOptions {
  Endpoint mapped = endpoint("127.0.0.7", 40000);  // what the server claims to see
  Endpoint relayed = endpoint("127.0.0.9", 50000);
  std::string username = "alice";
  std::string password = "wonderland";
  std::string realm = "tavrin.test";
  std::string nonce = "c2VydmVyLW5vbmNl";
  bool silent = false;       // reads requests, answers none
  bool stale_nonce = false;  // the first signed Allocate meets a new nonce
};

using call::test::open_loopback;
using call::test::TlsIdentity;

class FakeTurnServer {
 public:
  explicit FakeTurnServer(ServerOptions options = {}) : options_(std::move(options)) {
    udp_ = open_loopback(SOCK_DGRAM, udp_port_);
    tcp_ = open_loopback(SOCK_STREAM, tcp_port_);
    tls_ = open_loopback(SOCK_STREAM, tls_port_);
    listen(tcp_, 8);
    listen(tls_, 8);
    tls_ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_ctx_, identity_.cert);
    SSL_CTX_use_PrivateKey(tls_ctx_, identity_.key);
    threads_.emplace_back([this] { serve_udp(); });
    threads_.emplace_back([this] { accept_loop(tcp_, false); });
    threads_.emplace_back([this] { accept_loop(tls_, true); });
  }

  ~FakeTurnServer() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
    ::close(udp_);
    ::close(tcp_);
    ::close(tls_);
    SSL_CTX_free(tls_ctx_);
  }

  std::string url(const char* scheme, const char* suffix = "") const {
    const std::uint16_t port = std::string(scheme) == "turns"                         ? tls_port_
                               : std::string(suffix).find("tcp") != std::string::npos ? tcp_port_
                                                                                      : udp_port_;
    return std::string(scheme) + ":127.0.0.1:" + std::to_string(port) + suffix;
  }
  std::uint16_t udp_port() const { return udp_port_; }
  int requests() const { return requests_.load(); }
  int signed_allocates() const { return signed_allocates_.load(); }
  int releases() const { return releases_.load(); }
  const std::vector<std::uint8_t>& certificate_der() const { return identity_.der; }

 private:
  bool readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }

  std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> raw,
                                                  const Endpoint& source) {
    const auto m = stun::parse(raw);
    if (!m) return std::nullopt;
    ++requests_;
    if (options_.silent) return std::nullopt;
    const Endpoint mapped = options_.mapped.family != 0 ? options_.mapped : source;
    if (m->type == stun::method::kBindingRequest) {
      return stun::MessageBuilder(stun::method::kBindingSuccess, m->transaction)
          .add_xor_address(stun::attr::kXorMappedAddress, mapped)
          .finish({}, true);
    }
    if (m->type == stun::method::kRefreshRequest) {
      ++releases_;
      return std::nullopt;
    }
    if (m->type != stun::method::kAllocateRequest) return std::nullopt;
    const auto error = [&](int code, const char* reason) {
      return stun::MessageBuilder(stun::method::kAllocateError, m->transaction)
          .add_error(code, reason)
          .add_text(stun::attr::kRealm, options_.realm)
          .add_text(stun::attr::kNonce, options_.nonce)
          .finish({}, true);
    };
    const auto* transport = m->find(stun::attr::kRequestedTransport);
    if (transport == nullptr || transport->value != std::vector<std::uint8_t>{17, 0, 0, 0}) {
      return error(400, "Bad Request");
    }
    if (!m->integrity_offset) return error(401, "Unauthorized");
    ++signed_allocates_;
    const auto key = stun::long_term_key(options_.username, options_.realm, options_.password);
    if (m->text(stun::attr::kUsername) != options_.username ||
        m->text(stun::attr::kRealm) != options_.realm || !stun::integrity_matches(raw, *m, key)) {
      return error(401, "Unauthorized");
    }
    if (options_.stale_nonce && signed_allocates_ == 1) options_.nonce = "bmV4dC1ub25jZQ";
    if (m->text(stun::attr::kNonce) != options_.nonce) return error(438, "Stale Nonce");
    return stun::MessageBuilder(stun::method::kAllocateSuccess, m->transaction)
        .add_xor_address(stun::attr::kXorRelayedAddress, options_.relayed)
        .add_xor_address(stun::attr::kXorMappedAddress, mapped)
        .add_u32(stun::attr::kLifetime, 600)
        .finish(key, true);
  }

  void serve_udp() {
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_) {
      if (!readable(udp_)) continue;
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(udp_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      const auto source = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&from), length);
      const auto reply =
          answer(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                 source.value_or(Endpoint{}));
      if (reply) {
        ::sendto(udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  }

  void accept_loop(int listener, bool tls) {
    while (!stop_) {
      if (!readable(listener)) continue;
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
      if (fd < 0) continue;
      const auto source = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&from), length);
      std::lock_guard lock(mutex_);
      connections_.emplace_back(
          [this, fd, tls, source] { serve_stream(fd, tls, source.value_or(Endpoint{})); });
    }
  }

  void serve_stream(int fd, bool tls, Endpoint source) {
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = nullptr;
    if (tls) {
      ssl = SSL_new(tls_ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    std::vector<std::uint8_t> buffer;
    while (!stop_) {
      if (!readable(fd)) continue;
      std::uint8_t chunk[4096];
      const int n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk)
                                   : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
      if (n <= 0) break;
      buffer.insert(buffer.end(), chunk, chunk + n);
      while (buffer.size() >= stun::kHeaderSize) {
        const auto size = stun::framed_size(buffer);
        if (!size || buffer.size() < *size) break;
        const std::vector<std::uint8_t> message(buffer.begin(),
                                                buffer.begin() + static_cast<long>(*size));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(*size));
        if (const auto reply = answer(message, source)) {
          if (ssl != nullptr) {
            SSL_write(ssl, reply->data(), static_cast<int>(reply->size()));
          } else {
            ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
          }
        }
      }
    }
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
  }

  ServerOptions options_;
  TlsIdentity identity_;
  int udp_ = -1;
  int tcp_ = -1;
  int tls_ = -1;
  std::uint16_t udp_port_ = 0;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t tls_port_ = 0;
  SSL_CTX* tls_ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> signed_allocates_{0};
  std::atomic<int> releases_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> connections_;
};

// ---------------------------------------------------------------------------
// Observer and verifier doubles

class Recorder : public PeerConnectionObserver {
 public:
  void on_ice_candidate(const IceCandidate& candidate) override {
    if (closed_.load()) ++after_close_;
    std::lock_guard lock(mutex_);
    if (candidate.sdp_mid != "0" || candidate.sdp_mline_index != 0) {
      events_.push_back("bad media id");
    }
    events_.push_back(candidate.candidate);
  }
  void on_ice_gathering_change(IceGatheringState state) override {
    if (closed_.load()) ++after_close_;
    if (on_gathering_) on_gathering_();
    std::lock_guard lock(mutex_);
    events_.push_back(state == IceGatheringState::Gathering  ? "gathering"
                      : state == IceGatheringState::Complete ? "complete"
                                                             : "new");
    changed_.notify_all();
  }

  // A generous bound, only so that a fault fails instead of hanging.
  bool wait_complete() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [this] {
      return std::find(events_.begin(), events_.end(), "complete") != events_.end();
    });
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> candidates(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.find(" typ " + type) != std::string::npos) out.push_back(e);
    }
    return out;
  }
  void mark_closed() { closed_ = true; }
  int after_close() const { return after_close_.load(); }
  std::function<void()> on_gathering_;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::atomic<bool> closed_{false};
  std::atomic<int> after_close_{0};
};

class AcceptCertificate : public CertificateVerifier {
 public:
  explicit AcceptCertificate(std::vector<std::uint8_t> expected) : expected_(std::move(expected)) {}
  bool verify(const std::string& host,
              const std::vector<std::vector<std::uint8_t>>& chain) override {
    std::lock_guard lock(mutex_);
    hosts_.push_back(host);
    return !chain.empty() && chain.front() == expected_;
  }
  std::vector<std::string> hosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> expected_;
  std::vector<std::string> hosts_;
};

std::shared_ptr<PeerConnectionFactory> make_factory() {
  auto factory = create_peer_connection_factory(true);
  EXPECT_TRUE(factory.has_value());
  return factory.value_or(nullptr);
}

std::expected<std::string, std::string> offer_of(PeerConnection& pc) {
  auto reply = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto answered = reply->get_future();
  OfferOptions options;
  options.offer_to_receive_audio = 1;
  pc.create_offer(options, [reply](std::expected<std::string, std::string> sdp) {
    reply->set_value(std::move(sdp));
  });
  if (answered.wait_for(30s) != std::future_status::ready) return std::unexpected("no answer");
  return answered.get();
}

struct Gathering {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<PeerConnection> pc;
};

Gathering start_gathering(PeerConnectionFactory& factory, RtcConfiguration config,
                          std::shared_ptr<CertificateVerifier> verifier = nullptr) {
  Gathering g;
  auto pc = factory.create_peer_connection(config, {g.recorder, std::move(verifier)});
  EXPECT_TRUE(pc.has_value());
  if (!pc) return g;
  g.pc = *pc;
  const auto sdp = offer_of(*g.pc);
  EXPECT_TRUE(sdp.has_value());
  EXPECT_TRUE(g.pc->set_local_description(SdpType::Offer, sdp.value_or("")).has_value());
  return g;
}

IceServer server(std::string url, std::optional<std::string> user = std::nullopt,
                 std::optional<std::string> password = std::nullopt) {
  return IceServer{{std::move(url)}, std::move(user), std::move(password)};
}

bool is_local_only(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("fe80:", 0) == 0;
}

// ---------------------------------------------------------------------------
// The offer

TEST(PeerConnection, OfferCarriesOneAudioSectionWithFreshIceCredentials) {
  auto factory = make_factory();
  ASSERT_TRUE(factory);
  auto recorder = std::make_shared<Recorder>();
  auto first = factory->create_peer_connection({}, {recorder, nullptr});
  auto second = factory->create_peer_connection({}, {recorder, nullptr});
  ASSERT_TRUE(first && second);
  const auto sdp = offer_of(**first);
  ASSERT_TRUE(sdp.has_value()) << sdp.error();

  const std::regex must_have[] = {
      std::regex(R"(^v=0\r$)"),
      std::regex(R"(^o=- \d+ \d+ IN IP4 [0-9.]+\r$)"),
      std::regex(R"(^s=-\r$)"),
      std::regex(R"(^t=0 0\r$)"),
      std::regex(R"(^a=group:BUNDLE 0\r$)"),
      std::regex(R"(^m=audio 9 UDP/TLS/RTP/SAVPF 111\r$)"),
      std::regex(R"(^a=mid:0\r$)"),
      std::regex(R"(^a=ice-ufrag:[A-Za-z0-9+/]{4,256}\r$)"),
      std::regex(R"(^a=ice-pwd:[A-Za-z0-9+/]{22,256}\r$)"),
      std::regex(R"(^a=fingerprint:sha-256 [0-9A-F]{2}(:[0-9A-F]{2}){31}\r$)"),
      std::regex(R"(^a=setup:actpass\r$)"),
      std::regex(R"(^a=rtcp-mux\r$)"),
      std::regex(R"(^a=rtpmap:111 opus/48000/2\r$)"),
      // Asked only to receive, with no track to send.
      std::regex(R"(^a=recvonly\r$)"),
  };
  std::vector<std::string> lines;
  std::istringstream in(*sdp);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "v=0\r");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("m=", 0) == 0; }),
            1);
  for (const auto& pattern : must_have) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, pattern); }))
        << "a line is missing; offer:\n"
        << *sdp;
  }

  // Credentials belong to the connection: the same for its next offer,
  // different for another connection.
  const auto field = [](const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\r', at) - at);
  };
  const auto again = offer_of(**first);
  const auto other = offer_of(**second);
  ASSERT_TRUE(again && other);
  for (const char* key : {"a=ice-ufrag:", "a=ice-pwd:", "a=fingerprint:"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(field(*sdp, key), field(*again, key));
    EXPECT_NE(field(*sdp, key), field(*other, key));
  }
}

TEST(PeerConnection, RefusesWhatCannotStartGathering) {
  auto factory = make_factory();
  ASSERT_TRUE(factory);
  EXPECT_FALSE(factory->create_peer_connection({}, {nullptr, nullptr}).has_value());

  auto recorder = std::make_shared<Recorder>();
  auto pc = factory->create_peer_connection({}, {recorder, nullptr});
  ASSERT_TRUE(pc);
  const auto sdp = offer_of(**pc);
  ASSERT_TRUE(sdp);
  EXPECT_FALSE((*pc)->set_local_description(SdpType::Answer, *sdp).has_value());
  EXPECT_FALSE((*pc)->set_local_description(SdpType::Offer, "not an offer").has_value());
  (*pc)->close();
  EXPECT_FALSE((*pc)->set_local_description(SdpType::Offer, *sdp).has_value());
  EXPECT_FALSE(offer_of(**pc).has_value());
  EXPECT_TRUE(recorder->events().empty());
}

// ---------------------------------------------------------------------------
// Gathering

TEST(PeerConnection, GatheringReportsStartThenCandidatesThenCompleteOnce) {
  FakeTurnServer stun_server;
  auto factory = make_factory();
  ASSERT_TRUE(factory);
  auto g = start_gathering(*factory, {{server(stun_server.url("stun"))}, false});
  ASSERT_TRUE(g.recorder->wait_complete());
  g.pc->close();

  const auto events = g.recorder->events();
  ASSERT_GE(events.size(), 3u);  // at least the srflx candidate
  EXPECT_EQ(events.front(), "gathering");
  EXPECT_EQ(events.back(), "complete");
  EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "gathering"), 1);
  const std::regex candidate(
      R"(^candidate:\d+ 1 udp \d+ [0-9a-f.:]+ \d+ typ (host|srflx raddr [0-9a-f.:]+ rport \d+)$)");
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(events[i]);
    EXPECT_TRUE(std::regex_match(events[i], candidate));
  }
  // One host candidate on each of the machine's usable addresses: loopback
  // ones only where it has no other (a sandbox without a network).
  std::vector<std::string> expected;
  bool networked = false;
  for (const auto& local : net::local_addresses()) {
    expected.push_back(local.address_text());
    networked = networked || !net::is_loopback(local);
  }
  std::vector<std::string> hosts;
  for (const auto& host : g.recorder->candidates("host")) {
    std::istringstream fields(host);
    std::string skip, address;
    fields >> skip >> skip >> skip >> skip >> address;
    if (networked) EXPECT_FALSE(is_local_only(address)) << host;
    hosts.push_back(address);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, expected);
}

TEST(PeerConnection, ServerCandidatesFromStunAndTurn) {
  struct Case {
    const char* name;
    const char* scheme;
    const char* suffix;
    bool credentials;
    const char* expected;  // the candidate's tail
    bool stale_nonce = false;
    int signed_allocates = 1;
  };
  const Case cases[] = {
      {"stun by address", "stun", "", false, "127.0.0.7 40000 typ srflx raddr "},
      {"stun by name", "stun-by-name", "", false, "127.0.0.7 40000 typ srflx raddr "},
      {"turn over udp", "turn", "", true, "127.0.0.9 50000 typ relay raddr 127.0.0.7 rport 40000"},
      {"turn over tcp", "turn", "?transport=tcp", true,
       "127.0.0.9 50000 typ relay raddr 127.0.0.7 rport 40000"},
      {"turn with a stale nonce", "turn", "", true,
       "127.0.0.9 50000 typ relay raddr 127.0.0.7 rport 40000", true, 2},
      {"turn over tcp with a stale nonce", "turn", "?transport=tcp", true,
       "127.0.0.9 50000 typ relay raddr 127.0.0.7 rport 40000", true, 2},
  };
  auto factory = make_factory();
  ASSERT_TRUE(factory);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.stale_nonce = c.stale_nonce;
    FakeTurnServer turn(options);
    std::string url =
        turn.url(c.scheme == std::string("stun-by-name") ? "stun" : c.scheme, c.suffix);
    if (c.scheme == std::string("stun-by-name")) {
      url = "stun:localhost:" + std::to_string(turn.udp_port());
    }
    auto g = start_gathering(
        *factory, {{c.credentials ? server(url, "alice", "wonderland") : server(url)}, false});
    ASSERT_TRUE(g.recorder->wait_complete());
    const auto found = g.recorder->candidates(c.credentials ? "relay" : "srflx");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found.front().find(c.expected), std::string::npos) << found.front();
    if (c.credentials) {
      EXPECT_TRUE(g.recorder->candidates("srflx").empty());
      EXPECT_EQ(turn.signed_allocates(), c.signed_allocates);
    }
  }
}

TEST(PeerConnection, RelayIsRefusedOnBadCredentialsAndGatheringStillCompletes) {
  struct Case {
    const char* name;
    const char* suffix;
    std::optional<std::string> user;
    std::optional<std::string> password;
    int signed_allocates;
  };
  const Case cases[] = {
      {"wrong password over udp", "", "alice", "looking-glass", 1},
      {"wrong password over tcp", "?transport=tcp", "alice", "looking-glass", 1},
      {"wrong user", "", "bob", "wonderland", 1},
      {"no credentials", "", std::nullopt, std::nullopt, 0},
  };
  auto factory = make_factory();
  ASSERT_TRUE(factory);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTurnServer turn;
    auto g = start_gathering(*factory,
                             {{server(turn.url("turn", c.suffix), c.user, c.password)}, false});
    ASSERT_TRUE(g.recorder->wait_complete());
    EXPECT_TRUE(g.recorder->candidates("relay").empty());
    EXPECT_EQ(turn.signed_allocates(), c.signed_allocates);
  }
}

TEST(PeerConnection, TurnOverTlsNeedsTheVerifiersConsent) {
  auto factory = make_factory();
  ASSERT_TRUE(factory);
  FakeTurnServer turn;
  {
    auto verifier = std::make_shared<AcceptCertificate>(turn.certificate_der());
    auto g = start_gathering(*factory, {{server(turn.url("turns"), "alice", "wonderland")}, false},
                             verifier);
    ASSERT_TRUE(g.recorder->wait_complete());
    const auto relays = g.recorder->candidates("relay");
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_NE(relays.front().find("127.0.0.9 50000 typ relay"), std::string::npos);
    EXPECT_EQ(verifier->hosts(), std::vector<std::string>{"127.0.0.1"});
  }
  const int allocates_before = turn.signed_allocates();
  {
    // A verifier that wants another certificate, and no verifier at all
    // (the system's roots do not know the test's certificate).
    auto other = std::make_shared<AcceptCertificate>(std::vector<std::uint8_t>{1, 2, 3});
    for (auto verifier :
         {std::shared_ptr<CertificateVerifier>(other), std::shared_ptr<CertificateVerifier>()}) {
      auto g = start_gathering(
          *factory, {{server(turn.url("turns"), "alice", "wonderland")}, false}, verifier);
      ASSERT_TRUE(g.recorder->wait_complete());
      EXPECT_TRUE(g.recorder->candidates("relay").empty());
    }
  }
  EXPECT_EQ(turn.signed_allocates(), allocates_before);
}

TEST(PeerConnection, RelayOnlyGathersRelayCandidatesOnly) {
  FakeTurnServer turn;
  auto factory = make_factory();
  ASSERT_TRUE(factory);
  auto g = start_gathering(
      *factory,
      {{server(turn.url("stun")), server(turn.url("turn"), "alice", "wonderland")}, true});
  ASSERT_TRUE(g.recorder->wait_complete());
  const auto events = g.recorder->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[1].find(" typ relay "), std::string::npos) << events[1];
}

TEST(PeerConnection, UnreachableServersStillLetGatheringComplete) {
  ServerOptions silent;
  silent.silent = true;
  FakeTurnServer quiet(silent);
  // A TCP port nobody listens on.
  std::uint16_t closed_port = 0;
  ::close(open_loopback(SOCK_STREAM, closed_port));
  const std::string closed_tcp = "turn:127.0.0.1:" + std::to_string(closed_port) + "?transport=tcp";

  auto factory = make_factory();
  ASSERT_TRUE(factory);
  auto g = start_gathering(
      *factory, {{server(quiet.url("stun")), server(quiet.url("turn"), "alice", "wonderland"),
                  server(closed_tcp, "alice", "wonderland"), server("stun:no-such-host.invalid")},
                 false});
  ASSERT_TRUE(g.recorder->wait_complete());
  EXPECT_TRUE(g.recorder->candidates("srflx").empty());
  EXPECT_TRUE(g.recorder->candidates("relay").empty());
  EXPECT_GT(quiet.requests(), 2);  // requests were sent again before giving up
}

TEST(PeerConnection, CloseOrDropDuringGatheringEndsCallbacksAndTraffic) {
  auto factory = make_factory();
  ASSERT_TRUE(factory);
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    ServerOptions silent;
    silent.silent = true;
    FakeTurnServer quiet(silent);
    auto g = start_gathering(*factory, {{server(quiet.url("stun"))}, false});
    for (int i = 0; i < 500 && quiet.requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(quiet.requests(), 0);
    if (drop) {
      g.pc.reset();
    } else {
      g.pc->close();
    }
    g.recorder->mark_closed();
    std::this_thread::sleep_for(200ms);
    const int requests = quiet.requests();
    // Longer than the next retransmission gaps: nothing more may happen.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(quiet.requests(), requests);
    EXPECT_EQ(g.recorder->after_close(), 0);
    const auto events = g.recorder->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 0);
  }
}

TEST(PeerConnection, CloseFromInsideTheObserverDoesNotDeadlock) {
  auto factory = make_factory();
  ASSERT_TRUE(factory);
  FakeTurnServer stun_server;
  auto recorder = std::make_shared<Recorder>();
  auto pc = factory->create_peer_connection({{server(stun_server.url("stun"))}, false},
                                            {recorder, nullptr});
  ASSERT_TRUE(pc);
  std::weak_ptr<PeerConnection> weak = *pc;
  recorder->on_gathering_ = [weak] {
    if (auto strong = weak.lock()) strong->close();
  };
  const auto sdp = offer_of(**pc);
  ASSERT_TRUE(sdp);
  ASSERT_TRUE((*pc)->set_local_description(SdpType::Offer, *sdp));
  for (int i = 0; i < 500 && recorder->events().empty(); ++i) std::this_thread::sleep_for(10ms);
  (*pc)->close();
  recorder->mark_closed();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder->events(), std::vector<std::string>{"gathering"});
  EXPECT_EQ(recorder->after_close(), 0);
}

TEST(PeerConnection, UdpAllocationIsGivenBackOnClose) {
  FakeTurnServer turn;
  auto factory = make_factory();
  ASSERT_TRUE(factory);
  auto g = start_gathering(*factory, {{server(turn.url("turn"), "alice", "wonderland")}, false});
  ASSERT_TRUE(g.recorder->wait_complete());
  ASSERT_EQ(g.recorder->candidates("relay").size(), 1u);
  g.pc->close();
  for (int i = 0; i < 500 && turn.releases() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(turn.releases(), 1);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
