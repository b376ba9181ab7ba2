// The narrow WebRTC binding the call code is written against, and the
// in-process implementation behind `create_peer_connection_factory`: ICE over
// the gathered sockets, DTLS-SRTP, RTP with Opus audio and VP8 video, and the
// audio device module.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "call/frame_transform.hpp"

namespace tavrin::call::rtc {

// One STUN or TURN server of the call configuration.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// Durations of the ICE and TURN machinery. Tests shrink them; calls keep the
// defaults.
struct TransportTimings {
  std::chrono::milliseconds check_pacing{50};  // one new check per tick
  std::chrono::milliseconds check_rto{100};    // first retransmission gap, doubling
  int check_attempts = 7;                      // sends of one check before it fails
  // A DTLS flight left unanswered is sent again after `dtls_rto`, then at
  // doubling gaps up to `dtls_max_rto`. OpenSSL's own first second would
  // make every lost flight cost a second of call set-up.
  std::chrono::milliseconds dtls_rto{100};
  std::chrono::milliseconds dtls_max_rto{3000};
  // Consent checks on the pair in use, randomised by +-20 %. Both ends send
  // them, so an idle pair still hears from its peer well within
  // `disconnected_after`.
  std::chrono::milliseconds consent_interval{2000};
  std::chrono::milliseconds disconnected_after{5000};  // nothing heard on the pair in use
  std::chrono::milliseconds failed_after{30000};       // consent expired
  std::chrono::milliseconds permission_refresh{240'000};
  std::chrono::milliseconds channel_refresh{300'000};
};

struct RtcConfiguration {
  std::vector<IceServer> servers;
  bool relay_only = false;  // gather and use relay candidates only
  TransportTimings timings = {};
};

struct IceCandidate {
  std::string sdp_mid;    // media id
  std::string candidate;  // "candidate:..." line without "a="
  int sdp_mline_index = 0;
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

enum class IceGatheringState { New, Gathering, Complete };
enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class SignalingState { Stable, HaveLocalOffer, HaveRemoteOffer, Closed };
enum class MediaKind { Audio, Video };

// ---------------------------------------------------------------------------
// Media: tracks, sources and frames

// A picture in I420: full-size luma, then the two quarter-size chroma planes,
// each row `stride` bytes apart.
class I420Buffer {
 public:
  static std::shared_ptr<I420Buffer> create(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  int stride_y() const { return width_; }
  int stride_u() const { return (width_ + 1) / 2; }
  int stride_v() const { return (width_ + 1) / 2; }
  int chroma_height() const { return (height_ + 1) / 2; }
  std::uint8_t* y() { return data_.data(); }
  std::uint8_t* u() { return data_.data() + std::size_t(width_) * height_; }
  std::uint8_t* v() { return u() + std::size_t(stride_u()) * chroma_height(); }
  const std::uint8_t* y() const { return data_.data(); }
  const std::uint8_t* u() const { return data_.data() + std::size_t(width_) * height_; }
  const std::uint8_t* v() const { return u() + std::size_t(stride_u()) * chroma_height(); }
  // A copy scaled to another size (box filter; crops nothing).
  std::shared_ptr<I420Buffer> scaled(int width, int height) const;

  // Sides of 1 to 16384.
  static bool valid_size(int width, int height);
  // The three planes of a buffer of that size.
  static std::size_t byte_size(int width, int height);

 private:
  friend class I420BufferPool;
  I420Buffer(int width, int height, std::vector<std::uint8_t> data);
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> data_;
};

struct VideoFrame {
  std::shared_ptr<const I420Buffer> buffer;
  std::int64_t timestamp_us = 0;
  int rotation = 0;
};

class MediaStreamTrack {
 public:
  virtual ~MediaStreamTrack() = default;
  virtual std::string id() const = 0;
  virtual MediaKind kind() const = 0;
  virtual bool enabled() const = 0;
  // A disabled audio track sends silence, a disabled video track black.
  virtual void set_enabled(bool enabled) = 0;
};

// WebRTC's defaults: the platform audio layer cancels echo, suppresses
// noise and controls gain on the microphone path.
struct AudioOptions {};

// The local microphone as the audio device module records it.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
};

// A video source fed with I420 frames by capture code, adapting what it
// passes on to what its senders can carry.
class VideoTrackSource {
 public:
  virtual ~VideoTrackSource() = default;
  struct Adaptation {
    int width = 0;  // the size to deliver
    int height = 0;
  };
  // Whether a frame of this size taken at `time_us` is wanted, and at which
  // size; none to drop it.
  virtual std::optional<Adaptation> adapt_frame(int width, int height, std::int64_t time_us) = 0;
  virtual void on_frame(const VideoFrame& frame) = 0;
};

class AudioTrack : public MediaStreamTrack {};
class VideoTrack : public MediaStreamTrack {};

// ---------------------------------------------------------------------------
// Senders, receivers and their transformers

// Runs on every encoded frame before it is packetised (senders) or after it
// is reassembled (receivers); Drop discards the frame.
class FrameTransformer {
 public:
  virtual ~FrameTransformer() = default;
  virtual FrameFate transform(TransformableFrame& frame) = 0;
};

enum class DegradationPreference { Disabled, MaintainFramerate, MaintainResolution, Balanced };

struct RtpEncodingParameters {
  bool active = true;
  std::optional<int> max_bitrate_bps;
  std::optional<double> max_framerate;
  // One-shot: the next frame of this encoding is a key frame.
  bool request_key_frame = false;
};

struct RtpParameters {
  std::vector<RtpEncodingParameters> encodings;
  std::optional<DegradationPreference> degradation_preference;
};

class RtpSender {
 public:
  virtual ~RtpSender() = default;
  virtual std::shared_ptr<MediaStreamTrack> track() const = 0;
  virtual MediaKind media_type() const = 0;
  virtual std::vector<std::string> stream_ids() const = 0;
  virtual RtpParameters get_parameters() const = 0;
  // An error text when the parameters cannot be applied; nothing changes then.
  virtual std::expected<void, std::string> set_parameters(const RtpParameters& parameters) = 0;
  // The next frame of an active encoding is a key frame. Unlike a request
  // through the parameters it writes none of them, so it cannot undo a
  // change made on another thread in between.
  virtual void generate_key_frame() = 0;
  virtual void set_frame_transformer(std::shared_ptr<FrameTransformer> transformer) = 0;
};

class RtpReceiver {
 public:
  virtual ~RtpReceiver() = default;
  virtual std::shared_ptr<MediaStreamTrack> track() const = 0;
  virtual MediaKind media_type() const = 0;
  virtual std::vector<std::string> stream_ids() const = 0;
  virtual void set_frame_transformer(std::shared_ptr<FrameTransformer> transformer) = 0;
};

class RtpTransceiver {
 public:
  virtual ~RtpTransceiver() = default;
  virtual std::optional<std::string> mid() const = 0;
  virtual MediaKind media_type() const = 0;
  virtual std::shared_ptr<RtpSender> sender() const = 0;
  virtual std::shared_ptr<RtpReceiver> receiver() const = 0;
};

// ---------------------------------------------------------------------------
// Peer connections

// Callbacks arrive on the implementation's signalling thread, in order.
class PeerConnectionObserver {
 public:
  virtual ~PeerConnectionObserver() = default;
  virtual void on_ice_candidate(const IceCandidate& candidate) = 0;
  virtual void on_ice_gathering_change(IceGatheringState state) = 0;
  virtual void on_signaling_change(SignalingState /*state*/) {}
  virtual void on_ice_connection_change(IceConnectionState /*state*/) {}
  virtual void on_connection_change(PeerConnectionState /*state*/) {}
  // A remote track arrived with its transceiver.
  virtual void on_track(std::shared_ptr<RtpTransceiver> /*transceiver*/) {}
  virtual void on_remove_track(std::shared_ptr<RtpReceiver> /*receiver*/) {}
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
  // Video payloads travel as opaque frames ("a=packetization:<pt> raw").
  bool raw_packetization = false;
};

enum class SdpType { Offer, Answer };

// Answered once, on an implementation thread: the SDP text or an error text.
using DescriptionCallback = std::function<void(std::expected<std::string, std::string>)>;
// The statistics report: a JSON array of statistics objects.
using StatsCallback = std::function<void(std::string json)>;

// Bitrates the send-side estimate starts from and stays within.
struct BitrateSettings {
  std::optional<int> min_bitrate_bps;
  std::optional<int> start_bitrate_bps;
  std::optional<int> max_bitrate_bps;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual void create_offer(const OfferOptions& options, DescriptionCallback done) = 0;
  virtual void create_answer(const OfferOptions& /*options*/, DescriptionCallback done) {
    done(std::unexpected(std::string("answers are not supported by this connection")));
  }
  // Setting a local offer or answer starts ICE gathering. An error text on
  // failure.
  virtual std::expected<void, std::string> set_local_description(SdpType type,
                                                                 const std::string& sdp) = 0;
  virtual std::expected<void, std::string> set_remote_description(SdpType /*type*/,
                                                                  const std::string& /*sdp*/) {
    return std::unexpected(std::string("remote descriptions are not supported"));
  }
  virtual std::expected<void, std::string> add_ice_candidate(const IceCandidate& /*candidate*/) {
    return std::unexpected(std::string("remote candidates are not supported"));
  }
  virtual std::expected<std::shared_ptr<RtpSender>, std::string> add_track(
      std::shared_ptr<MediaStreamTrack> /*track*/, const std::vector<std::string>& /*stream_ids*/) {
    return std::unexpected(std::string("tracks are not supported"));
  }
  virtual std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const { return {}; }
  virtual void get_stats(StatsCallback done) { done("[]"); }
  virtual std::expected<void, std::string> set_bitrate(const BitrateSettings& /*settings*/) {
    return std::unexpected(std::string("bitrate settings are not supported"));
  }
  virtual PeerConnectionState connection_state() const { return PeerConnectionState::New; }
  // Stops gathering and releases sockets; no callback follows.
  virtual void close() = 0;
};

struct PeerConnectionDependencies {
  std::shared_ptr<PeerConnectionObserver> observer;
  std::shared_ptr<CertificateVerifier> verifier;  // optional
};

// Parses a description the way set_*_description does, for callers that
// report parse failures apart from refusals.
std::expected<void, std::string> check_session_description(SdpType type, const std::string& sdp);
// Parses a candidate the way add_ice_candidate does.
std::expected<void, std::string> check_ice_candidate(const IceCandidate& candidate);

// ---------------------------------------------------------------------------
// Audio device module

// The sound devices a factory records from and plays to. Return codes are
// 0 on success; every call is made on the factory's network thread.
class AudioDeviceModule {
 public:
  static constexpr int kPlatformDefaultAudio = 0;
  static constexpr int kDummyAudio = 10;
  static constexpr std::size_t kNameSize = 128;

  virtual ~AudioDeviceModule() = default;
  virtual std::int32_t active_audio_layer(int* layer) const = 0;

  virtual std::int16_t playout_devices() = 0;
  virtual std::int16_t recording_devices() = 0;
  virtual std::int32_t playout_device_name(std::uint16_t index, char name[kNameSize],
                                           char guid[kNameSize]) = 0;
  virtual std::int32_t recording_device_name(std::uint16_t index, char name[kNameSize],
                                             char guid[kNameSize]) = 0;
  virtual std::int32_t set_playout_device(std::uint16_t index) = 0;
  virtual std::int32_t set_recording_device(std::uint16_t index) = 0;

  virtual std::int32_t init_playout() = 0;
  virtual std::int32_t start_playout() = 0;
  virtual std::int32_t stop_playout() = 0;
  virtual bool playing() const = 0;
  virtual std::int32_t init_recording() = 0;
  virtual std::int32_t start_recording() = 0;
  virtual std::int32_t stop_recording() = 0;
  virtual bool recording() const = 0;

  virtual std::int32_t microphone_volume_is_available(bool* available) = 0;
  virtual std::int32_t set_microphone_volume(std::uint32_t volume) = 0;
  virtual std::int32_t microphone_volume(std::uint32_t* volume) const = 0;
  virtual std::int32_t min_microphone_volume(std::uint32_t* volume) const = 0;
  virtual std::int32_t max_microphone_volume(std::uint32_t* volume) const = 0;
  virtual std::int32_t microphone_mute_is_available(bool* available) = 0;
  virtual std::int32_t set_microphone_mute(bool mute) = 0;
  virtual std::int32_t microphone_mute(bool* muted) const = 0;
};

// A thread of the factory that runs closures one at a time.
class RtcThread {
 public:
  virtual ~RtcThread() = default;
  virtual bool running() const = 0;
  // Runs `task` there and returns once it has run; false when the thread
  // has stopped and the task was not run.
  virtual bool blocking_call(const std::function<void()>& task) = 0;
};

class AudioTransport;
using AudioDeviceMaker =
    std::function<std::shared_ptr<AudioDeviceModule>(std::weak_ptr<AudioTransport>)>;

struct FactoryOptions {
  bool dummy_audio = false;
  // "Name/Value/" pairs; "WebRTC-DependencyDescriptorAdvertised/Enabled/"
  // offers the dependency descriptor header extension.
  std::string field_trials;
  // GStreamer descriptions replacing the default microphone source and
  // speaker sink of the platform audio layer ("" keeps the devices).
  std::string audio_capture_source;
  std::string audio_playout_sink;
  // Makes the audio device module in place of the silent or platform one;
  // the module records into and plays from the transport it is given.
  AudioDeviceMaker audio_device;
};

class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  // An error text describing why the connection could not be made.
  virtual std::expected<std::shared_ptr<PeerConnection>, std::string> create_peer_connection(
      const RtcConfiguration& configuration, PeerConnectionDependencies dependencies) = 0;
  virtual std::expected<std::shared_ptr<AudioSource>, std::string> create_audio_source(
      const AudioOptions& /*options*/) {
    return std::unexpected(std::string("audio is not supported"));
  }
  virtual std::expected<std::shared_ptr<AudioTrack>, std::string> create_audio_track(
      const std::string& /*id*/, std::shared_ptr<AudioSource> /*source*/) {
    return std::unexpected(std::string("audio is not supported"));
  }
  // `screencast` sources keep their resolution and give up frame rate.
  virtual std::shared_ptr<VideoTrackSource> create_video_source(bool /*screencast*/) {
    return nullptr;
  }
  virtual std::expected<std::shared_ptr<VideoTrack>, std::string> create_video_track(
      const std::string& /*id*/, std::shared_ptr<VideoTrackSource> /*source*/) {
    return std::unexpected(std::string("video is not supported"));
  }
  virtual std::shared_ptr<AudioDeviceModule> audio_device_module() { return nullptr; }
  // The thread the audio device module is bound to.
  virtual std::shared_ptr<RtcThread> network_thread() { return nullptr; }
  virtual std::shared_ptr<RtcThread> signalling_thread() { return nullptr; }
};

// The factory with its threads; `dummy_audio` uses a silent audio device.
std::expected<std::shared_ptr<PeerConnectionFactory>, std::string> create_peer_connection_factory(
    bool dummy_audio);
std::expected<std::shared_ptr<PeerConnectionFactory>, std::string> create_peer_connection_factory(
    const FactoryOptions& options);

// WebRTC's monotonic millisecond clock.
std::int64_t time_millis();

}  // namespace tavrin::call::rtc
