// The peer connection behind the binding: transceivers, offers and answers
// (JSEP over one bundled transport), and the wiring of the negotiated media
// to the transport on the factory's network loop.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "call/rtc/dtls.hpp"
#include "call/rtc/event_loop.hpp"
#include "call/rtc/ice_gather.hpp"
#include "call/rtc/media_engine.hpp"
#include "call/rtc/peer_connection.hpp"
#include "call/rtc/sdp.hpp"
#include "call/rtc/transport.hpp"

namespace tavrin::call::rtc {

// What a factory shares with its connections.
struct FactoryContext {
  std::shared_ptr<EventLoop> network;
  std::shared_ptr<EventLoop> signalling;
  std::shared_ptr<MediaEngine> media;
  bool dependency_descriptor = false;  // advertise the header extension
};

class Connection final : public PeerConnection, public std::enable_shared_from_this<Connection> {
 public:
  static std::shared_ptr<Connection> create(std::shared_ptr<FactoryContext> context,
                                            GatherPlan plan, TransportTimings timings,
                                            PeerConnectionDependencies dependencies);
  ~Connection() override;

  void create_offer(const OfferOptions& options, DescriptionCallback done) override;
  void create_answer(const OfferOptions& options, DescriptionCallback done) override;
  std::expected<void, std::string> set_local_description(SdpType type,
                                                         const std::string& sdp) override;
  std::expected<void, std::string> set_remote_description(SdpType type,
                                                          const std::string& sdp) override;
  std::expected<void, std::string> add_ice_candidate(const IceCandidate& candidate) override;
  std::expected<std::shared_ptr<RtpSender>, std::string> add_track(
      std::shared_ptr<MediaStreamTrack> track, const std::vector<std::string>& stream_ids) override;
  std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const override;
  void get_stats(StatsCallback done) override;
  std::expected<void, std::string> set_bitrate(const BitrateSettings& settings) override;
  PeerConnectionState connection_state() const override;
  void close() override;

  class TransceiverImpl;

 private:
  Connection(std::shared_ptr<FactoryContext> context, GatherPlan plan, TransportTimings timings,
             PeerConnectionDependencies dependencies);

  struct IceCredentials {
    std::string ufrag;
    std::string password;
  };

  std::expected<std::string, std::string> build_offer(const OfferOptions& options);
  std::expected<std::string, std::string> build_answer(const OfferOptions& options);
  std::expected<void, std::string> ensure_identity();
  sdp::MediaSection local_section(TransceiverImpl& t, const IceCredentials& ice,
                                  const std::string& setup, bool raw_packetization,
                                  const sdp::MediaSection* offered);
  std::expected<void, std::string> apply_local(SdpType type, sdp::SessionDescription d);
  std::expected<void, std::string> apply_remote(SdpType type, sdp::SessionDescription d);
  void negotiate();
  void start_transport(bool controlling);
  void push_remote_to_transport();
  void apply_media();
  SessionConfig media_config() const;
  void announce_tracks(std::vector<std::shared_ptr<TransceiverImpl>> added);

  // What the network loop's callbacks reach without holding the connection:
  // observer calls go through the signalling loop, in order, and stop at close.
  struct Shared;
  std::shared_ptr<Shared> shared_;

  std::shared_ptr<FactoryContext> context_;
  GatherPlan plan_;
  TransportTimings timings_;
  PeerConnectionDependencies dependencies_;

  mutable std::mutex mutex_;

  std::shared_ptr<DtlsIdentity> identity_;
  IceCredentials ice_;
  std::optional<IceCredentials> pending_ice_;  // an ICE restart offered or answered
  bool remote_restarted_ = false;
  std::uint64_t session_id_ = 0;
  int session_version_ = 1;
  int next_mid_ = 0;
  std::vector<std::shared_ptr<TransceiverImpl>> transceivers_;
  SignalingState signaling_ = SignalingState::Stable;
  std::optional<sdp::SessionDescription> local_;
  std::optional<sdp::SessionDescription> remote_;
  std::optional<sdp::SessionDescription> pending_local_;
  std::optional<sdp::SessionDescription> pending_remote_;
  std::string remote_ufrag_;
  std::optional<bool> controlling_;
  std::vector<Candidate> early_candidates_;  // before the transport exists
  std::shared_ptr<Transport> transport_;     // network loop only after creation
  std::shared_ptr<MediaSession> media_;      // network loop only
  std::optional<BitrateSettings> bitrate_;
  const std::string cname_;
};

}  // namespace tavrin::call::rtc
