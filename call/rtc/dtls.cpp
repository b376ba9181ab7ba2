#include "call/rtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/dtls1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <initializer_list>
#include <mutex>

namespace tavrin::call::rtc {
namespace {

constexpr int kLinkMtu = 1200;
constexpr std::size_t kMaxEarlyRecords = 16;
constexpr char kSrtpProfiles[] = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

const EVP_MD* digest_named(const std::string& algorithm) {
  if (algorithm == "sha-1") return EVP_sha1();
  if (algorithm == "sha-224") return EVP_sha224();
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

std::vector<std::uint8_t> digest_of(X509* cert, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, md, digest, &length) != 1) return {};
  return {digest, digest + length};
}

// The write side of the session: every record flight OpenSSL writes leaves
// as one datagram through the transport's send event.
struct DatagramSink {
  std::function<void(std::span<const std::uint8_t>)> send;
};

int sink_write(BIO* bio, const char* data, int length) {
  auto* sink = static_cast<DatagramSink*>(BIO_get_data(bio));
  if (sink != nullptr && sink->send && length > 0) {
    sink->send(
        std::span(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)));
  }
  return length;
}

long sink_ctrl(BIO* /*bio*/, int command, long /*num*/, void* /*ptr*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DGRAM_SET_CONNECTED:
    case BIO_CTRL_DGRAM_SET_PEER:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kLinkMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int sink_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* sink_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrin datagram");
    BIO_meth_set_write(m, sink_write);
    BIO_meth_set_ctrl(m, sink_ctrl);
    BIO_meth_set_create(m, sink_create);
    return m;
  }();
  return method;
}

int transport_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool matches_any(X509* cert, const std::vector<sdp::Fingerprint>& fingerprints) {
  for (const auto& f : fingerprints) {
    const EVP_MD* md = digest_named(f.algorithm);
    if (md == nullptr) continue;
    const auto digest = digest_of(cert, md);
    if (!digest.empty() && digest.size() == f.digest.size() &&
        CRYPTO_memcmp(digest.data(), f.digest.data(), digest.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Peers are self-signed: the fingerprint their description names decides.
// Known fingerprints are checked here, so that a wrong peer never finishes
// the handshake; otherwise the check waits for the description.
int DtlsTransport::verify_peer(int /*ok*/, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  auto* self = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, transport_index()));
  if (self == nullptr) return 0;
  if (self->remote_fingerprints_.empty()) return 1;
  return matches_any(X509_STORE_CTX_get_current_cert(store), self->remote_fingerprints_) ? 1 : 0;
}

static_assert(kDtlsResends == DTLS1_TMO_ALERT_COUNT);
namespace {
// Whatever a transport's timings, its handshake outlasts ICE's own wait for a
// failed path: consent checks run out after `failed_after`, a pair's checks
// far sooner. A call's timings, a longer consent limit, and OpenSSL's own
// gaps under a limit longer than their sum: each fails if the schedule takes
// its floor from anything but the timings it is made of.
constexpr bool dtls_outlasts_consent(std::initializer_list<TransportTimings> timings) {
  return std::ranges::all_of(timings, [](const TransportTimings& t) {
    return dtls_give_up_time(dtls_retransmission(t)) >= t.failed_after;
  });
}
static_assert(dtls_outlasts_consent({
    {},
    {.failed_after = std::chrono::seconds(60)},
    {.dtls_rto = std::chrono::seconds(1),
     .dtls_max_rto = std::chrono::seconds(60),
     .failed_after = std::chrono::minutes(10)},
}));
}  // namespace

// OpenSSL asks with 0 as a flight first leaves, then once before each
// resend; its count of resends starts afresh with each flight, as ours does.
unsigned int DtlsTransport::next_timeout(SSL* ssl, unsigned int previous_us) {
  auto* self = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, transport_index()));
  if (self == nullptr) return previous_us == 0 ? 1'000'000 : 2 * previous_us;
  self->resends_ = previous_us == 0 ? 0 : self->resends_ + 1;
  const auto wait = dtls_wait(self->retransmission_, self->resends_).count();
  return static_cast<unsigned int>(std::min<long long>(wait, UINT_MAX));
}

struct DtlsIdentity::Handles {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
};

DtlsIdentity::~DtlsIdentity() = default;

std::expected<std::shared_ptr<DtlsIdentity>, std::string> DtlsIdentity::generate() {
  std::shared_ptr<DtlsIdentity> identity(new DtlsIdentity());
  identity->handles_ = std::make_unique<Handles>();
  auto& h = *identity->handles_;
  h.key.reset(EVP_EC_gen("P-256"));
  h.cert.reset(X509_new());
  if (!h.key || !h.cert) return std::unexpected(std::string("certificate: key generation failed"));
  X509* x = h.cert.get();
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  bool ok = X509_set_version(x, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), serial & 0x7FFFFFFF) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -86400) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) != nullptr &&
            X509_set_pubkey(x, h.key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("tavrin"), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(x, name) == 1 && X509_sign(x, h.key.get(), EVP_sha256()) > 0;
  if (!ok) return std::unexpected(std::string("certificate: signing failed"));
  identity->fingerprint_.algorithm = "sha-256";
  identity->fingerprint_.digest = digest_of(x, EVP_sha256());
  if (identity->fingerprint_.digest.empty()) {
    return std::unexpected(std::string("certificate: digest failed"));
  }
  return identity;
}

struct DtlsTransport::Session {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;  // owned by ssl once set
  DatagramSink sink;
  ~Session() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

DtlsTransport::DtlsTransport(EventLoop& loop, std::shared_ptr<DtlsIdentity> identity, Events events,
                             DtlsRetransmission retransmission)
    : loop_(loop),
      identity_(std::move(identity)),
      events_(std::move(events)),
      retransmission_(retransmission) {}

DtlsTransport::~DtlsTransport() {
  close();
}

void DtlsTransport::set_remote_fingerprints(std::vector<sdp::Fingerprint> fingerprints) {
  remote_fingerprints_ = std::move(fingerprints);
  if (handshake_done_ && !keys_given_ && state_ != DtlsState::Failed) verify_and_export();
}

void DtlsTransport::start(DtlsRole role) {
  if (started_ || state_ == DtlsState::Closed) return;
  started_ = true;
  session_ = std::make_unique<Session>();
  Session& s = *session_;
  s.ctx = SSL_CTX_new(DTLS_method());
  if (s.ctx == nullptr) return fail();
  SSL_CTX_set_min_proto_version(s.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(s.ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(s.ctx, identity_->handles().cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(s.ctx, identity_->handles().key.get()) != 1) {
    return fail();
  }
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
  SSL_CTX_set_cipher_list(s.ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  // Returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(s.ctx, kSrtpProfiles) != 0) return fail();
  SSL_CTX_set_read_ahead(s.ctx, 1);
  s.ssl = SSL_new(s.ctx);
  if (s.ssl == nullptr) return fail();
  SSL_set_ex_data(s.ssl, transport_index(), this);
  s.in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(sink_method());
  if (s.in == nullptr || out == nullptr) {
    BIO_free(s.in);
    BIO_free(out);
    s.in = nullptr;
    return fail();
  }
  BIO_set_mem_eof_return(s.in, -1);
  std::weak_ptr<DtlsTransport> weak = weak_from_this();
  s.sink.send = [weak](std::span<const std::uint8_t> datagram) {
    auto self = weak.lock();
    if (self && self->events_.send) self->events_.send(datagram);
  };
  BIO_set_data(out, &s.sink);
  SSL_set_bio(s.ssl, s.in, out);
  SSL_set_options(s.ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(s.ssl, kLinkMtu);
  DTLS_set_timer_cb(s.ssl, next_timeout);
  if (role == DtlsRole::Client) {
    SSL_set_connect_state(s.ssl);
  } else {
    SSL_set_accept_state(s.ssl);
  }
  set_state(DtlsState::Connecting);
  drive();
  // Records that came before we were ready.
  auto early = std::move(early_);
  early_.clear();
  for (const auto& record : early) on_packet(record);
}

void DtlsTransport::on_packet(std::span<const std::uint8_t> bytes) {
  if (state_ == DtlsState::Closed || state_ == DtlsState::Failed) return;
  if (!session_) {
    // The peer may speak first, before ICE has told us it works.
    if (early_.size() < kMaxEarlyRecords) early_.emplace_back(bytes.begin(), bytes.end());
    return;
  }
  BIO_write(session_->in, bytes.data(), static_cast<int>(bytes.size()));
  drive();
}

void DtlsTransport::drive() {
  if (!session_ || session_->ssl == nullptr) return;
  SSL* ssl = session_->ssl;
  if (!handshake_done_) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    if (r == 1) {
      handshake_done_ = true;
      loop_.cancel(timer_);
      finish_handshake();
      return;
    }
    const int error = SSL_get_error(ssl, r);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return fail();
    arm_timer();
    return;
  }
  // After the handshake only alerts and retransmitted flights arrive.
  char buffer[2048];
  for (;;) {
    ERR_clear_error();
    const int r = SSL_read(ssl, buffer, sizeof buffer);
    if (r > 0) continue;  // no application data is used over DTLS here
    const int error = SSL_get_error(ssl, r);
    if (error == SSL_ERROR_ZERO_RETURN) {
      // The peer ended the session: no more media either way.
      loop_.cancel(timer_);
      set_state(DtlsState::Closed);
      return;
    }
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return fail();
    return;
  }
}

void DtlsTransport::arm_timer() {
  loop_.cancel(timer_);
  timer_ = 0;
  timeval tv{};
  if (DTLSv1_get_timeout(session_->ssl, &tv) != 1) return;
  const auto delay = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  std::weak_ptr<DtlsTransport> weak = weak_from_this();
  timer_ = loop_.call_after(delay, [weak] {
    auto self = weak.lock();
    if (!self || !self->session_ || self->handshake_done_) return;
    self->timer_ = 0;
    if (DTLSv1_handle_timeout(self->session_->ssl) < 0) return self->fail();
    self->drive();
  });
}

void DtlsTransport::finish_handshake() {
  verify_and_export();
}

void DtlsTransport::verify_and_export() {
  if (remote_fingerprints_.empty()) return;  // wait for the description
  SSL* ssl = session_->ssl;
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return fail();
  std::unique_ptr<X509, X509Free> owned(peer);
  // A certificate the description does not name is not our peer.
  if (!matches_any(peer, remote_fingerprints_)) return fail();
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
  if (profile == nullptr) return fail();
  std::size_t key_length = 16;
  std::size_t salt_length = 0;
  if (profile->id == SRTP_AES128_CM_SHA1_80) {
    salt_length = 14;
  } else if (profile->id == SRTP_AEAD_AES_128_GCM) {
    salt_length = 12;
  } else {
    return fail();
  }
  std::vector<std::uint8_t> material(2 * (key_length + salt_length));
  if (SSL_export_keying_material(ssl, material.data(), material.size(), kExporterLabel,
                                 sizeof kExporterLabel - 1, nullptr, 0, 0) != 1) {
    return fail();
  }
  // client key, server key, client salt, server salt.
  const auto at = [&](std::size_t offset, std::size_t length) {
    return std::vector<std::uint8_t>(
        material.begin() + static_cast<std::ptrdiff_t>(offset),
        material.begin() + static_cast<std::ptrdiff_t>(offset + length));
  };
  auto client = at(0, key_length);
  auto server = at(key_length, key_length);
  const auto client_salt = at(2 * key_length, salt_length);
  const auto server_salt = at(2 * key_length + salt_length, salt_length);
  client.insert(client.end(), client_salt.begin(), client_salt.end());
  server.insert(server.end(), server_salt.begin(), server_salt.end());
  OPENSSL_cleanse(material.data(), material.size());
  const bool is_server = SSL_is_server(ssl) == 1;
  SrtpKeys keys;
  keys.profile = static_cast<int>(profile->id);
  keys.send = is_server ? server : client;
  keys.receive = is_server ? client : server;
  keys_given_ = true;
  // The media are protected before the session is called connected.
  if (events_.keys) events_.keys(keys);
  set_state(DtlsState::Connected);
  OPENSSL_cleanse(keys.send.data(), keys.send.size());
  OPENSSL_cleanse(keys.receive.data(), keys.receive.size());
  OPENSSL_cleanse(client.data(), client.size());
  OPENSSL_cleanse(server.data(), server.size());
}

std::string DtlsTransport::cipher() const {
  if (!session_ || session_->ssl == nullptr) return {};
  const char* name = SSL_get_cipher_name(session_->ssl);
  return name != nullptr ? name : "";
}

std::optional<std::chrono::microseconds> DtlsTransport::retransmission_wait() const {
  if (!session_ || session_->ssl == nullptr || handshake_done_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(session_->ssl, &tv) != 1) return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

std::string DtlsTransport::srtp_profile_name() const {
  if (!session_ || session_->ssl == nullptr) return {};
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(session_->ssl);
  return p != nullptr && p->name != nullptr ? p->name : "";
}

void DtlsTransport::fail() {
  if (state_ == DtlsState::Failed || state_ == DtlsState::Closed) return;
  loop_.cancel(timer_);
  // A peer that finished its side hears that we will not go on.
  if (session_ && session_->ssl != nullptr && handshake_done_) SSL_shutdown(session_->ssl);
  keys_given_ = false;
  set_state(DtlsState::Failed);
}

void DtlsTransport::close() {
  if (state_ == DtlsState::Closed) return;
  loop_.cancel(timer_);
  if (session_ && session_->ssl != nullptr && handshake_done_ && state_ == DtlsState::Connected) {
    SSL_shutdown(session_->ssl);  // close_notify, best effort
  }
  state_ = DtlsState::Closed;
  session_.reset();
  events_ = {};
  early_.clear();
}

void DtlsTransport::set_state(DtlsState s) {
  if (state_ == s) return;
  state_ = s;
  if (events_.state) events_.state(s);
}

// ---------------------------------------------------------------------------
// SrtpSession

struct SrtpSession::Contexts {
  srtp_t send = nullptr;
  srtp_t receive = nullptr;
  ~Contexts() {
    if (send != nullptr) srtp_dealloc(send);
    if (receive != nullptr) srtp_dealloc(receive);
  }
};

namespace {

// Started once; whether it worked shows when a context is made.
void start_srtp() {
  static const bool started = [] {
    srtp_init();
    return true;
  }();
  (void)started;
}

srtp_t make_context(const SrtpKeys& keys, const std::vector<std::uint8_t>& material,
                    bool outbound) {
  srtp_policy_t policy{};
  if (keys.profile == SRTP_AEAD_AES_128_GCM) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = const_cast<unsigned char*>(material.data());
  // Retransmissions travel on their own stream, so a wide window is enough.
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  srtp_t context = nullptr;
  if (srtp_create(&context, &policy) != srtp_err_status_ok) return nullptr;
  return context;
}

}  // namespace

std::expected<std::unique_ptr<SrtpSession>, std::string> SrtpSession::create(const SrtpKeys& keys) {
  start_srtp();
  const std::size_t expected_size = keys.profile == SRTP_AEAD_AES_128_GCM ? 28 : 30;
  if (keys.send.size() != expected_size || keys.receive.size() != expected_size) {
    return std::unexpected(std::string("srtp: key material of the wrong size"));
  }
  std::unique_ptr<SrtpSession> session(new SrtpSession());
  for (int attempt = 0; attempt < 2; ++attempt) {
    session->contexts_ = std::make_unique<Contexts>();
    session->contexts_->send = make_context(keys, keys.send, true);
    session->contexts_->receive = make_context(keys, keys.receive, false);
    if (session->contexts_->send != nullptr && session->contexts_->receive != nullptr) {
      return session;
    }
    // Another user of the library in this process (GStreamer's SRTP
    // elements) may have shut it down under us; start it afresh.
    srtp_shutdown();
    srtp_init();
  }
  return std::unexpected(std::string("srtp: context creation failed"));
}

SrtpSession::~SrtpSession() = default;

bool SrtpSession::protect_rtp(std::vector<std::uint8_t>& packet) {
  if (packet.size() < 12) return false;
  int length = static_cast<int>(packet.size());
  packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
  if (srtp_protect(contexts_->send, packet.data(), &length) != srtp_err_status_ok) {
    packet.resize(static_cast<std::size_t>(length));
    return false;
  }
  packet.resize(static_cast<std::size_t>(length));
  return true;
}

bool SrtpSession::protect_rtcp(std::vector<std::uint8_t>& packet) {
  if (packet.size() < 8) return false;
  int length = static_cast<int>(packet.size());
  packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + 4);
  if (srtp_protect_rtcp(contexts_->send, packet.data(), &length) != srtp_err_status_ok) {
    return false;
  }
  packet.resize(static_cast<std::size_t>(length));
  return true;
}

bool SrtpSession::unprotect_rtp(std::vector<std::uint8_t>& packet) {
  if (packet.size() < 12) return false;
  int length = static_cast<int>(packet.size());
  if (srtp_unprotect(contexts_->receive, packet.data(), &length) != srtp_err_status_ok) {
    return false;
  }
  packet.resize(static_cast<std::size_t>(length));
  return true;
}

bool SrtpSession::unprotect_rtcp(std::vector<std::uint8_t>& packet) {
  if (packet.size() < 8) return false;
  int length = static_cast<int>(packet.size());
  if (srtp_unprotect_rtcp(contexts_->receive, packet.data(), &length) != srtp_err_status_ok) {
    return false;
  }
  packet.resize(static_cast<std::size_t>(length));
  return true;
}

}  // namespace tavrin::call::rtc
