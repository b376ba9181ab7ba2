#include "call/rtc/peer_connection.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "call/rtc/ice_gather.hpp"

namespace tavrin::call::rtc {
namespace {

// One thread running posted tasks in order; the factory's signalling thread.
class TaskThread {
 public:
  TaskThread() = default;
  ~TaskThread() {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->stopping = true;
    }
    queue_->wake.notify_all();
    if (!thread_.joinable()) return;
    // The last holder may be a task on this very thread.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  std::expected<void, std::string> start() {
    try {
      thread_ = std::thread([queue = queue_] { run(*queue); });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->tasks.push_back(std::move(task));
    }
    queue_->wake.notify_one();
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };

  // Tasks posted before the stop still run, so every answer is given.
  static void run(Queue& queue) {
    std::unique_lock lock(queue.mutex);
    for (;;) {
      queue.wake.wait(lock, [&] { return queue.stopping || !queue.tasks.empty(); });
      if (queue.tasks.empty()) return;
      auto task = std::move(queue.tasks.front());
      queue.tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::thread thread_;
};

// Characters ICE allows in user fragments and passwords.
std::string random_ice_text(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes(length);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  std::string out;
  for (std::uint8_t b : bytes) out.push_back(kAlphabet[b % 64]);
  return out;
}

std::uint64_t random_session_id() {
  std::uint64_t value = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return value & 0x7FFFFFFFFFFFFFFFull;  // a positive 63-bit number
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The connection's own certificate: the identity a DTLS handshake would
// present, and what the offer's fingerprint names.
struct Certificate {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
  std::string fingerprint;  // "sha-256 AB:CD:..."
};

std::expected<Certificate, std::string> make_certificate() {
  Certificate c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  if (!c.key || !c.cert) return std::unexpected(std::string("certificate: key generation failed"));
  X509* x = c.cert.get();
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  bool ok = X509_set_version(x, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), serial & 0x7FFFFFFF) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -86400) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) != nullptr &&
            X509_set_pubkey(x, c.key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("tavrin"), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(x, name) == 1 && X509_sign(x, c.key.get(), EVP_sha256()) > 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && X509_digest(x, EVP_sha256(), digest, &length) == 1;
  if (!ok) return std::unexpected(std::string("certificate: signing failed"));
  c.fingerprint = "sha-256 ";
  for (unsigned int i = 0; i < length; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
    c.fingerprint += hex;
  }
  return c;
}

// What every offer of one connection shares.
struct OfferIdentity {
  std::mutex mutex;
  std::optional<Certificate> certificate;
  std::string ufrag = random_ice_text(4);
  std::string password = random_ice_text(24);
  std::uint64_t session_id = random_session_id();
  int version = 1;
};

std::expected<std::string, std::string> build_offer(OfferIdentity& identity) {
  std::lock_guard lock(identity.mutex);
  if (!identity.certificate) {
    auto made = make_certificate();
    if (!made) return std::unexpected(made.error());
    identity.certificate = std::move(*made);
  }
  if (identity.ufrag.empty() || identity.password.empty()) {
    return std::unexpected(std::string("no random source for the ICE credentials"));
  }
  ++identity.version;
  std::string sdp;
  const auto line = [&sdp](const std::string& text) { sdp += text + "\r\n"; };
  line("v=0");
  line("o=- " + std::to_string(identity.session_id) + " " + std::to_string(identity.version) +
       " IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE 0");
  line("m=audio 9 UDP/TLS/RTP/SAVPF 111");
  line("c=IN IP4 0.0.0.0");
  line("a=rtcp:9 IN IP4 0.0.0.0");
  line("a=ice-ufrag:" + identity.ufrag);
  line("a=ice-pwd:" + identity.password);
  line("a=ice-options:trickle");
  line("a=fingerprint:" + identity.certificate->fingerprint);
  line("a=setup:actpass");
  line("a=mid:0");
  line("a=sendrecv");
  line("a=rtcp-mux");
  line("a=rtpmap:111 opus/48000/2");
  line("a=fmtp:111 minptime=10;useinbandfec=1");
  return sdp;
}

// The offer text must at least look like one: a session description with a
// media section and ICE credentials.
bool looks_like_offer(const std::string& sdp) {
  return sdp.rfind("v=0", 0) == 0 && sdp.find("\nm=") != std::string::npos &&
         sdp.find("\na=ice-ufrag:") != std::string::npos &&
         sdp.find("\na=ice-pwd:") != std::string::npos;
}

class Connection final : public PeerConnection {
 public:
  Connection(GatherPlan plan, PeerConnectionDependencies dependencies,
             std::shared_ptr<TaskThread> signalling)
      : plan_(std::move(plan)),
        dependencies_(std::move(dependencies)),
        signalling_(std::move(signalling)) {}

  ~Connection() override { close(); }

  void create_offer(const OfferOptions& /*options*/, DescriptionCallback done) override {
    // One audio section whatever the options ask: it is all this
    // implementation carries, and gathering needs a section to run for.
    signalling_->post([identity = identity_, closed = closed_, done = std::move(done)] {
      if (closed->load()) {
        done(std::unexpected(std::string("the peer connection is closed")));
        return;
      }
      done(build_offer(*identity));
    });
  }

  std::expected<void, std::string> set_local_description(SdpType type,
                                                         const std::string& sdp) override {
    std::lock_guard lock(mutex_);
    if (closed_->load()) return std::unexpected(std::string("the peer connection is closed"));
    if (type != SdpType::Offer) {
      return std::unexpected(std::string("a local answer needs a remote offer first"));
    }
    if (!looks_like_offer(sdp)) {
      return std::unexpected(std::string("the local offer is not a usable session description"));
    }
    if (gatherer_) return {};  // gathering runs once per connection
    auto gatherer =
        std::make_unique<IceGatherer>(plan_, dependencies_.observer, dependencies_.verifier);
    if (auto started = gatherer->start(); !started) return std::unexpected(started.error());
    gatherer_ = std::move(gatherer);
    return {};
  }

  void close() override {
    std::unique_ptr<IceGatherer> gatherer;
    {
      std::lock_guard lock(mutex_);
      closed_->store(true);
      gatherer = std::move(gatherer_);
    }
    // Stopped outside the lock: an observer call under way may itself close.
    if (gatherer) gatherer->stop();
  }

 private:
  GatherPlan plan_;
  PeerConnectionDependencies dependencies_;
  std::shared_ptr<TaskThread> signalling_;
  std::shared_ptr<OfferIdentity> identity_ = std::make_shared<OfferIdentity>();
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::unique_ptr<IceGatherer> gatherer_;
};

class Factory final : public PeerConnectionFactory {
 public:
  explicit Factory(std::shared_ptr<TaskThread> signalling) : signalling_(std::move(signalling)) {}

  std::expected<std::shared_ptr<PeerConnection>, std::string> create_peer_connection(
      const RtcConfiguration& configuration, PeerConnectionDependencies dependencies) override {
    if (!dependencies.observer) return std::unexpected(std::string("no observer given"));
    GatherPlan plan;
    plan.relay_only = configuration.relay_only;
    for (const auto& server : configuration.servers) {
      for (const auto& url : server.urls) {
        // An unusable URL is left out; the others still serve.
        auto parsed = parse_server_url(url);
        if (!parsed) continue;
        plan.servers.push_back(
            GatherServer{std::move(*parsed), server.username, server.credential});
      }
    }
    return std::make_shared<Connection>(std::move(plan), std::move(dependencies), signalling_);
  }

 private:
  std::shared_ptr<TaskThread> signalling_;
};

}  // namespace

std::expected<std::shared_ptr<PeerConnectionFactory>, std::string> create_peer_connection_factory(
    bool /*dummy_audio*/) {
  // Audio devices are not driven by this implementation, dummy or not.
  auto signalling = std::make_shared<TaskThread>();
  if (auto started = signalling->start(); !started) {
    return std::unexpected("peer connection factory: " + started.error());
  }
  return std::make_shared<Factory>(std::move(signalling));
}

}  // namespace tavrin::call::rtc
