// A call leg: one peer connection of an engine toward one remote peer, the
// tracks it sends (shared with the engine's other legs), the SFrame
// transformers on each of its senders and receivers, and the slots through
// which the application taps outgoing video and receives the peer's screen.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "call/engine.hpp"
#include "call/frame_transform.hpp"
#include "call/rtc/peer_connection.hpp"

namespace tavrin::call {

// The local candidates gathered so far; waiters are woken when gathering
// completes, not per candidate.
struct GatheredCandidates {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<rtc::IceCandidate> candidates;  // in gathering order
  bool gathering_complete = false;
};

enum class LegConnectionState : std::uint8_t {
  Connecting = 0,
  Connected = 1,
  Disconnected = 2,
  Failed = 3,
  Closed = 4,
};

LegConnectionState leg_connection_state(rtc::PeerConnectionState state);

// A locally gathered candidate, or a change of the connection state.
using LegEvent = std::variant<rtc::IceCandidate, LegConnectionState>;
using LegEventCallback = std::function<void(const LegEvent&)>;

// The observer of legs (and of the connectivity probe): fills the gathered
// candidates, reports events and hands remote tracks to a handler. Runs on
// the binding's signalling thread.
class LegObserver final : public rtc::PeerConnectionObserver {
 public:
  using TrackHandler = std::function<void(const std::shared_ptr<rtc::RtpTransceiver>&)>;
  LegObserver(std::shared_ptr<GatheredCandidates> gathered, LegEventCallback events,
              TrackHandler tracks);

  void on_ice_candidate(const rtc::IceCandidate& candidate) override;
  void on_ice_gathering_change(rtc::IceGatheringState state) override;
  void on_connection_change(rtc::PeerConnectionState state) override;
  void on_track(std::shared_ptr<rtc::RtpTransceiver> transceiver) override;

 private:
  std::shared_ptr<GatheredCandidates> gathered_;
  LegEventCallback events_;
  TrackHandler tracks_;
};

// Every transformer installed on a leg's senders and receivers.
struct LegTransformers {
  std::mutex mutex;
  std::vector<std::shared_ptr<rtc::FrameTransformer>> list;
};

// Dropping the last reference closes the leg.
struct LegMedia {
  LegMedia() = default;
  LegMedia(const LegMedia&) = delete;
  LegMedia& operator=(const LegMedia&) = delete;
  ~LegMedia();

  std::uint64_t serial = 0;  // the engine's number for this leg, from 0
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  std::shared_ptr<LegObserver> observer;
  std::shared_ptr<LegTransformers> transformers = std::make_shared<LegTransformers>();
  // Own video (audio and camera senders) and own screen, as sent.
  std::shared_ptr<TapSlot<LocalVideoTap>> camera_tap = std::make_shared<TapSlot<LocalVideoTap>>();
  std::shared_ptr<TapSlot<LocalVideoTap>> screen_tap = std::make_shared<TapSlot<LocalVideoTap>>();
  // The peer's screen video.
  std::shared_ptr<TapSlot<EncodedVideoSink>> screen_sink =
      std::make_shared<TapSlot<EncodedVideoSink>>();
  std::shared_ptr<GatheredCandidates> gathered = std::make_shared<GatheredCandidates>();
  std::shared_ptr<CallEngine> engine;
  std::atomic<bool> tracks_added{false};
  std::atomic<bool> closed{false};
  bool relay = false;  // relay candidates only, local addresses masked
};

// `camera_sink` takes every received video track that is not the peer's
// screen. Error: "peer connection: ...".
std::expected<std::shared_ptr<LegMedia>, std::string> create_call_peer_connection(
    const std::shared_ptr<CallEngine>& engine, LegEventCallback events,
    std::optional<EncodedVideoSink> camera_sink, bool relay);

// Adds the microphone, camera and screen senders once; later calls answer
// success and add nothing, even after a failure.
std::expected<void, std::string> add_call_tracks(LegMedia& leg);

void set_leg_camera_tap(LegMedia& leg, std::optional<LocalVideoTap> tap);
void set_leg_screen_sink(LegMedia& leg, std::optional<EncodedVideoSink> sink);

// Closes the connection and takes the leg's senders out of the engine; the
// last leg of an engine stops its captures. A second close does nothing.
void close_call_leg(LegMedia& leg);

}  // namespace tavrin::call
