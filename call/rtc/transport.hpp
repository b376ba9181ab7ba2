// One connection's bundled transport on the network loop: candidate
// gathering per ICE generation, the ICE agent, DTLS on the selected pair and
// SRTP for RTP and RTCP multiplexed on it (RFC 7983 demultiplexing).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "call/rtc/dtls.hpp"
#include "call/rtc/gatherer.hpp"
#include "call/rtc/ice_agent.hpp"

namespace tavrin::call::rtc {

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  struct Events {
    std::function<void(const Candidate&)> candidate;
    std::function<void(IceGatheringState)> gathering;
    std::function<void(IceConnectionState)> ice_state;
    std::function<void(DtlsState)> dtls_state;
    // SRTP is keyed: media may flow.
    std::function<void()> secure;
    // Plain packets after SRTP.
    std::function<void(std::vector<std::uint8_t>& packet)> rtp;
    std::function<void(std::vector<std::uint8_t>& packet)> rtcp;
  };
  static std::shared_ptr<Transport> create(EventLoop& loop, GatherPlan plan,
                                           std::shared_ptr<CertificateVerifier> verifier,
                                           TransportTimings timings,
                                           std::shared_ptr<DtlsIdentity> identity, bool controlling,
                                           Events events);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // A new local ICE generation with its own gathering.
  void gather(const std::string& ufrag, const std::string& password);
  void set_remote(const std::string& ufrag, const std::string& password,
                  std::vector<sdp::Fingerprint> fingerprints, DtlsRole role);
  bool add_remote_candidate(const Candidate& candidate);
  void set_controlling(bool controlling);

  // Plain packets in; false when they could not be protected or sent.
  bool send_rtp(std::vector<std::uint8_t>& packet);
  bool send_rtcp(std::vector<std::uint8_t>& packet);
  bool secure() const { return srtp_ != nullptr; }

  IceConnectionState ice_state() const;
  DtlsState dtls_state() const;
  std::vector<IcePairInfo> pairs() const;
  std::string dtls_cipher() const;
  std::string srtp_cipher() const;
  std::vector<std::shared_ptr<TurnClient>> relays() const;
  void close();

 private:
  Transport(EventLoop& loop, GatherPlan plan, std::shared_ptr<CertificateVerifier> verifier,
            TransportTimings timings, Events events);
  void on_data(IcePort& port, const stun::Endpoint& from, std::span<const std::uint8_t> bytes);
  void maybe_start_dtls();

  EventLoop& loop_;
  GatherPlan plan_;
  std::shared_ptr<CertificateVerifier> verifier_;
  TransportTimings timings_;
  Events events_;
  std::shared_ptr<IceAgent> ice_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SrtpSession> srtp_;
  struct Generation {
    int number = 0;
    std::shared_ptr<Gatherer> gatherer;
  };
  std::vector<Generation> generations_;
  std::optional<DtlsRole> dtls_role_;
  bool closed_ = false;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace tavrin::call::rtc
