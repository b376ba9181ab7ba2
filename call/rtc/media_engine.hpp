// The media side of the binding. Per factory, the engine: the audio device,
// the microphone's fan-out to local tracks and the mixing of every remote
// audio stream for playout. Per connection, the session: the negotiated
// RTP streams over the connection's transport, with RTCP reports, NACK and
// retransmission, key-frame requests, transport-wide feedback, the
// send-side estimate and pacing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "call/rtc/audio_device.hpp"
#include "call/rtc/congestion.hpp"
#include "call/rtc/event_loop.hpp"
#include "call/rtc/peer_connection.hpp"
#include "call/rtc/rtp.hpp"
#include "call/rtc/rtp_objects.hpp"
#include "call/rtc/tracks.hpp"

namespace tavrin::call::rtc {

// Something that plays into the mix: 10 ms of 48 kHz mono per pull.
class PlayoutSource {
 public:
  virtual ~PlayoutSource() = default;
  virtual void pull(std::int16_t* out, int frames, std::int64_t now_ms) = 0;
};

class MediaEngine : public AudioTransport, public std::enable_shared_from_this<MediaEngine> {
 public:
  static std::expected<std::shared_ptr<MediaEngine>, std::string> create(
      const FactoryOptions& options, std::shared_ptr<EventLoop> network);
  ~MediaEngine() override;

  std::shared_ptr<AudioDeviceModule> device() const { return device_; }
  std::shared_ptr<LocalAudioSource> create_audio_source();
  const std::shared_ptr<EventLoop>& worker() const { return worker_; }

  // Streams that send audio make the device record; those that receive
  // make it play. Counted, so the last one out stops it.
  void add_sender();
  void remove_sender();
  void add_playout(PlayoutSource* source);
  void remove_playout(PlayoutSource* source);

  void recorded(const std::int16_t* samples, int frames) override;
  void playout(std::int16_t* samples, int frames) override;

 private:
  MediaEngine() = default;

  std::shared_ptr<EventLoop> network_;
  std::shared_ptr<EventLoop> worker_;
  std::shared_ptr<AudioDeviceModule> device_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<LocalAudioSource>> sources_;
  std::vector<PlayoutSource*> playout_;
  int senders_ = 0;
  std::vector<std::int16_t> mix_;
  std::vector<std::int32_t> sum_;
};

// What the connection negotiated for one direction of one transceiver.
struct SendConfig {
  MediaKind kind = MediaKind::Audio;
  std::string mid;
  std::shared_ptr<SenderImpl> sender;
  int payload_type = 0;
  int rtx_payload_type = -1;
  bool raw = false;
  std::string parameters;  // the remote fmtp of the codec
  bool nack = false;
};

struct ReceiveConfig {
  MediaKind kind = MediaKind::Audio;
  std::string mid;
  std::shared_ptr<ReceiverImpl> receiver;
  std::vector<std::uint32_t> ssrcs;  // announced; may be empty
  std::optional<std::uint32_t> rtx_ssrc;
  int payload_type = 0;
  int rtx_payload_type = -1;
  bool raw = false;
  bool nack = false;
  bool pli = false;
  bool fir = false;
};

struct SessionConfig {
  rtp::ExtensionMap extensions;
  bool transport_cc = false;
  std::string cname;
  std::vector<SendConfig> sends;
  std::vector<ReceiveConfig> receives;
};

// One connection's streams; lives on the network loop.
class MediaSession {
 public:
  using Send = std::function<bool(std::vector<std::uint8_t>& packet)>;
  static std::shared_ptr<MediaSession> create(std::shared_ptr<EventLoop> network,
                                              std::shared_ptr<MediaEngine> engine, Send rtp,
                                              Send rtcp);
  virtual ~MediaSession() = default;

  virtual void configure(SessionConfig config) = 0;
  virtual void set_bitrate(const BitrateSettings& settings) = 0;
  // The transport can carry media (DTLS done and keyed), or not any more.
  virtual void set_writable(bool writable) = 0;
  virtual void on_rtp(std::vector<std::uint8_t>& packet) = 0;
  virtual void on_rtcp(std::vector<std::uint8_t>& packet) = 0;
  // Statistics objects of the streams, in report order.
  virtual std::vector<json::Value> stats(std::int64_t now_us) = 0;
  virtual std::optional<int> available_outgoing_bitrate() const = 0;
  virtual void close() = 0;
};

}  // namespace tavrin::call::rtc
