// The narrow WebRTC binding the call code is written against, and the
// in-process implementation behind `create_peer_connection_factory`.
// Only what is in use today is here; the interface grows with its users.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tavrin::call::rtc {

// One STUN or TURN server of the call configuration.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct RtcConfiguration {
  std::vector<IceServer> servers;
  bool relay_only = false;  // gather and use relay candidates only
};

struct IceCandidate {
  std::string sdp_mid;    // media id
  std::string candidate;  // "candidate:..." line without "a="
  int sdp_mline_index = 0;
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

enum class IceGatheringState { New, Gathering, Complete };

// Callbacks arrive on the implementation's own threads.
class PeerConnectionObserver {
 public:
  virtual ~PeerConnectionObserver() = default;
  virtual void on_ice_candidate(const IceCandidate& candidate) = 0;
  virtual void on_ice_gathering_change(IceGatheringState state) = 0;
};

// Checks the certificate chain a TURN-over-TLS server presents. None means
// the system's trust store and host-name check.
class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  // DER certificates, leaf first; true to accept.
  virtual bool verify(const std::string& host,
                      const std::vector<std::vector<std::uint8_t>>& chain) = 0;
};

struct OfferOptions {
  int offer_to_receive_audio = -1;  // -1: WebRTC's default
  int offer_to_receive_video = -1;
  bool ice_restart = false;
};

enum class SdpType { Offer, Answer };

// Answered once, on an implementation thread: the SDP text or an error text.
using DescriptionCallback = std::function<void(std::expected<std::string, std::string>)>;

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual void create_offer(const OfferOptions& options, DescriptionCallback done) = 0;
  // Setting a local offer starts ICE gathering. An error text on failure.
  virtual std::expected<void, std::string> set_local_description(SdpType type,
                                                                 const std::string& sdp) = 0;
  // Stops gathering and releases sockets; no callback follows.
  virtual void close() = 0;
};

struct PeerConnectionDependencies {
  std::shared_ptr<PeerConnectionObserver> observer;
  std::shared_ptr<CertificateVerifier> verifier;  // optional
};

class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  // An error text describing why the connection could not be made.
  virtual std::expected<std::shared_ptr<PeerConnection>, std::string> create_peer_connection(
      const RtcConfiguration& configuration, PeerConnectionDependencies dependencies) = 0;
};

// The factory with its threads; `dummy_audio` uses a silent audio device.
std::expected<std::shared_ptr<PeerConnectionFactory>, std::string> create_peer_connection_factory(
    bool dummy_audio);

}  // namespace tavrin::call::rtc
