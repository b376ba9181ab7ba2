// DTLS 1.2 over the ICE pair (RFC 5764): the handshake that proves the peer
// holds the certificate its description names, and the SRTP keys exported
// from it. Media keys are handed out only once the fingerprint matched.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "call/rtc/event_loop.hpp"
#include "call/rtc/peer_connection.hpp"
#include "call/rtc/sdp.hpp"

// OpenSSL's session and certificate check context, kept out of this header.
struct ssl_st;
struct x509_store_ctx_st;

namespace tavrin::call::rtc {

// A connection's own key and self-signed certificate.
class DtlsIdentity {
 public:
  static std::expected<std::shared_ptr<DtlsIdentity>, std::string> generate();
  ~DtlsIdentity();
  const sdp::Fingerprint& fingerprint() const { return fingerprint_; }

  struct Handles;
  const Handles& handles() const { return *handles_; }

 private:
  DtlsIdentity() = default;
  std::unique_ptr<Handles> handles_;
  sdp::Fingerprint fingerprint_;
};

enum class DtlsRole { Client, Server };
enum class DtlsState { New, Connecting, Connected, Failed, Closed };

// What both SRTP directions are keyed with.
struct SrtpKeys {
  int profile = 0;                    // 0x0001 AES128_CM_SHA1_80, 0x0007 AEAD_AES_128_GCM
  std::vector<std::uint8_t> send;     // master key || master salt
  std::vector<std::uint8_t> receive;  // the same for the other direction
};

// OpenSSL sends an unanswered flight again this many times (its alert
// count), then gives the handshake up once the wait after the last one ends.
inline constexpr int kDtlsResends = 12;

// Gaps before an unanswered flight is sent again: the first, then doubling
// up to the longest. The wait after the last resend lasts at least what is
// left of `give_up_after` (none by default), so that a transport's DTLS
// never gives up a path its ICE still calls alive: ICE's consent limit is
// its longest wait before a path fails. With a call's timings (100 ms, 3 s,
// 30 s) the resends go out over the first 24.1 s and the handshake waits
// 30 s in all before it gives up; with a last wait like the others it
// would be 27.1 s.
struct DtlsRetransmission {
  std::chrono::milliseconds first;
  std::chrono::milliseconds longest;
  std::chrono::milliseconds give_up_after{0};
};

// A transport's schedule: its own gaps, given up no sooner than its own
// consent limit.
constexpr DtlsRetransmission dtls_retransmission(const TransportTimings& t) {
  return {t.dtls_rto, t.dtls_max_rto, t.failed_after};
}

// How long a flight waits after its send `resends` (0: the first send,
// kDtlsResends: the last resend) before it is sent again or given up.
constexpr std::chrono::microseconds dtls_wait(const DtlsRetransmission& r, int resends) {
  using std::chrono::microseconds;
  const microseconds longest = std::max<microseconds>(r.longest, microseconds(1));
  const auto gap = [&](int n) {
    microseconds g = std::clamp<microseconds>(r.first, microseconds(1), longest);
    for (int i = 0; i < n && g < longest; ++i) g = std::min(2 * g, longest);
    return g;
  };
  if (resends != kDtlsResends) return gap(resends);
  microseconds spent(0);
  for (int n = 0; n < kDtlsResends; ++n) spent += gap(n);
  return std::max(gap(resends), microseconds(r.give_up_after) - spent);
}

// From a flight's first send to the handshake's giving up, unanswered.
constexpr std::chrono::microseconds dtls_give_up_time(const DtlsRetransmission& r) {
  std::chrono::microseconds total(0);
  for (int n = 0; n <= kDtlsResends; ++n) total += dtls_wait(r, n);
  return total;
}

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
 public:
  struct Events {
    std::function<void(std::span<const std::uint8_t>)> send;  // one datagram
    std::function<void(DtlsState)> state;
    std::function<void(const SrtpKeys&)> keys;
  };
  DtlsTransport(EventLoop& loop, std::shared_ptr<DtlsIdentity> identity, Events events,
                DtlsRetransmission retransmission);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // The peer's certificate must match one of these; they may arrive after
  // the handshake, which then waits for them before keys are handed out.
  void set_remote_fingerprints(std::vector<sdp::Fingerprint> fingerprints);
  // Starts the handshake once ICE can carry it; the client speaks first.
  void start(DtlsRole role);
  void on_packet(std::span<const std::uint8_t> bytes);
  void close();
  DtlsState state() const { return state_; }
  bool started() const { return started_; }
  std::string cipher() const;
  std::string srtp_profile_name() const;
  // How long the flight in the air waits for its answer before it is sent
  // again; none when nothing waits.
  std::optional<std::chrono::microseconds> retransmission_wait() const;

  struct Session;
  static int verify_peer(int ok, ::x509_store_ctx_st* store);
  static unsigned int next_timeout(::ssl_st* ssl, unsigned int previous_us);

 private:
  void drive();
  void arm_timer();
  void finish_handshake();
  void verify_and_export();
  void fail();
  void set_state(DtlsState s);

  EventLoop& loop_;
  std::shared_ptr<DtlsIdentity> identity_;
  Events events_;
  DtlsRetransmission retransmission_;
  std::unique_ptr<Session> session_;
  std::vector<sdp::Fingerprint> remote_fingerprints_;
  DtlsState state_ = DtlsState::New;
  bool started_ = false;
  bool handshake_done_ = false;
  bool keys_given_ = false;
  int resends_ = 0;  // of the flight in the air, as OpenSSL counts them
  EventLoop::TimerId timer_ = 0;
  std::vector<std::vector<std::uint8_t>> early_;  // records before start()
};

// SRTP protection of one connection's packets (libsrtp2).
class SrtpSession {
 public:
  static std::expected<std::unique_ptr<SrtpSession>, std::string> create(const SrtpKeys& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place: the vector grows by the authentication tag. False on failure.
  bool protect_rtp(std::vector<std::uint8_t>& packet);
  bool protect_rtcp(std::vector<std::uint8_t>& packet);
  // In place: the vector shrinks to the plain packet. False when the packet
  // is not authentic, replayed or malformed.
  bool unprotect_rtp(std::vector<std::uint8_t>& packet);
  bool unprotect_rtcp(std::vector<std::uint8_t>& packet);

  struct Contexts;

 private:
  SrtpSession() = default;
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace tavrin::call::rtc
