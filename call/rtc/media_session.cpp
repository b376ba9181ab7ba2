#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/log/log.hpp"
#include "call/frame_transform.hpp"
#include "call/media/jitter_buffer.hpp"
#include "call/media/opus_codec.hpp"
#include "call/media/vp8_encoder.hpp"
#include "call/rtc/dependency_descriptor.hpp"
#include "call/rtc/frame_order.hpp"
#include "call/rtc/media_engine.hpp"

namespace tavrin::call::rtc {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tavrin_call";
// Room left in a 1200-byte datagram for RTP and SRTP headers, extensions
// and a TURN channel header.
constexpr std::size_t kMaxPayload = 1080;
constexpr std::size_t kRtxHistory = 1500;
constexpr std::int64_t kRtxHistoryUs = 2'000'000;
constexpr std::size_t kMaxPacketBuffer = 2048;
constexpr std::size_t kMaxNackList = 1000;
constexpr int kMaxNackRetries = 10;
constexpr std::int64_t kNackMaxAgeUs = 1'000'000;
constexpr std::int64_t kKeyRequestIntervalUs = 200'000;
constexpr auto kRtcpInterval = 500ms;
constexpr auto kFeedbackInterval = 50ms;
constexpr auto kPacerTick = 5ms;
constexpr double kPacingFactor = 2.5;
constexpr std::int64_t kMaxPacerQueueUs = 1'000'000;
// Retransmissions may take at most this share of the estimate.
constexpr double kRetransmitShare = 0.5;
constexpr std::size_t kMaxBoundSsrcs = 64;
constexpr int kAudioBitrate = 32'000;
constexpr std::size_t kMaxFrameBytes = 8 << 20;

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// A frame as the transformers see it.
class Frame final : public TransformableFrame {
 public:
  Bytes data;
  bool video = false;
  bool key = false;
  std::optional<std::int64_t> id;
  std::vector<std::int64_t> deps;

  ByteView payload() const override { return data; }
  void set_payload(Bytes d) override { data = std::move(d); }
  bool is_video() const override { return video; }
  bool is_key_frame() const override { return key; }
  std::optional<std::int64_t> frame_id() const override { return id; }
  std::vector<std::int64_t> dependencies() const override { return deps; }
};

// The length of a VP8 payload descriptor (RFC 7741 4.2) at the start of a
// packet's payload; the whole payload when it is malformed.
std::size_t vp8_descriptor_size(const std::vector<std::uint8_t>& p) {
  if (p.empty()) return 0;
  std::size_t size = 1;
  if ((p[0] & 0x80) != 0) {  // X: extension bits follow
    if (p.size() < 2) return p.size();
    const std::uint8_t x = p[1];
    size = 2;
    if ((x & 0x80) != 0) {  // I: picture id, 7 or 15 bits
      if (p.size() < size + 1) return p.size();
      size += (p[size] & 0x80) != 0 ? 2 : 1;
    }
    if ((x & 0x40) != 0) ++size;  // L: TL0PICIDX
    if ((x & 0x30) != 0) ++size;  // T or K: TID/Y/KEYIDX
  }
  return std::min(size, p.size());
}

// What a send stream hands the session: packets without sequence numbers.
struct Outgoing {
  rtp::Packet packet;
  bool video = false;
  std::int64_t capture_ms = 0;
};

class SessionImpl;

// ---------------------------------------------------------------------------
// Audio send: 20 ms Opus frames from the microphone track.

class AudioSendStream final : public AudioSink {
 public:
  AudioSendStream(std::function<void(std::vector<Outgoing>)> out, const SendConfig& config)
      : out_(std::move(out)), config_(config) {
    settings_ = media::opus_settings_from_parameters(config.parameters);
    settings_.channels = 1;  // the microphone is mono
    encoder_ = media::OpusEncoder::create(settings_);
    timestamp_ = random_u32();
  }

  void on_audio(const std::int16_t* samples, int frames, std::int64_t capture_ms) override {
    std::lock_guard lock(mutex_);
    if (!encoder_) return;
    pending_.insert(pending_.end(), samples, samples + frames);
    if (pending_.size() < 960) return;
    if (const int bitrate = bitrate_.exchange(0); bitrate > 0) encoder_->set_bitrate(bitrate);
    auto encoded = encoder_->encode(pending_.data(), 960);
    pending_.erase(pending_.begin(), pending_.begin() + 960);
    const std::uint32_t timestamp = timestamp_;
    timestamp_ += 960;
    if (encoded.empty() || !active_.load()) return;
    ++frames_encoded_;
    Frame frame;
    frame.data = std::move(encoded);
    if (auto transformer = config_.sender->transformer()) {
      if (transformer->transform(frame) == FrameFate::Drop) return;
    }
    if (frame.data.empty()) return;
    Outgoing o;
    o.packet.payload_type = static_cast<std::uint8_t>(config_.payload_type);
    o.packet.timestamp = timestamp;
    o.packet.payload = std::move(frame.data);
    o.capture_ms = capture_ms;
    std::vector<Outgoing> batch;
    batch.push_back(std::move(o));
    out_(std::move(batch));
  }

  void set_active(bool active) { active_.store(active); }
  void set_bitrate(int bps) { bitrate_.store(std::min(bps, settings_.bitrate_bps)); }
  int bitrate() const { return settings_.bitrate_bps; }
  std::uint64_t frames_encoded() const { return frames_encoded_.load(); }

 private:
  std::function<void(std::vector<Outgoing>)> out_;
  SendConfig config_;
  media::OpusSettings settings_;
  std::mutex mutex_;
  std::unique_ptr<media::OpusEncoder> encoder_;
  std::vector<std::int16_t> pending_;
  std::uint32_t timestamp_ = 0;
  std::atomic<bool> active_{true};
  std::atomic<int> bitrate_{0};
  std::atomic<std::uint64_t> frames_encoded_{0};
};

// ---------------------------------------------------------------------------
// Video send: VP8 on an encoder thread of its own, the latest picture wins.

struct VideoSendStats {
  std::uint64_t frames_encoded = 0;
  std::uint64_t key_frames = 0;
  int width = 0;
  int height = 0;
  double fps = 0;
  int target_bps = 0;
  bool limited = false;
};

class VideoSendStream final : public VideoSink {
 public:
  VideoSendStream(std::function<void(std::vector<Outgoing>)> out, const SendConfig& config,
                  bool screencast, bool dependency_descriptor)
      : out_(std::move(out)),
        config_(config),
        screencast_(screencast),
        dependency_descriptor_(dependency_descriptor) {
    timestamp_offset_ = random_u32();
    thread_ = std::thread([this] { run(); });
  }
  ~VideoSendStream() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void on_frame(const VideoFrame& frame) override {
    if (!active_.load() || !frame.buffer) return;
    {
      std::lock_guard lock(mutex_);
      pending_ = frame;
    }
    wake_.notify_one();
  }

  void request_key_frame() { key_requested_.store(true); }
  void set_active(bool active) {
    if (active && !active_.load()) key_requested_.store(true);
    active_.store(active);
  }
  // The bit rate the estimate allots and the most the sender allows.
  void set_target(int bps, int preferred_bps) {
    target_.store(bps);
    limited_.store(bps < preferred_bps);
  }
  void set_limits(std::optional<int> max_pixels, std::optional<double> max_framerate) {
    std::lock_guard lock(mutex_);
    max_pixels_ = max_pixels;
    max_framerate_ = max_framerate;
  }
  VideoSendStats stats() const {
    std::lock_guard lock(stats_mutex_);
    VideoSendStats s = stats_;
    const std::int64_t now = steady_millis();
    s.fps = static_cast<double>(std::count_if(recent_.begin(), recent_.end(),
                                              [&](std::int64_t t) { return t > now - 1000; }));
    s.target_bps = target_.load();
    s.limited = limited_.load();
    return s;
  }
  // The most this stream puts to use at the picture size it sends.
  int preferred_bitrate() const {
    std::lock_guard lock(stats_mutex_);
    const int pixels = stats_.width * stats_.height;
    return pixels >= 1280 * 720  ? 2'500'000
           : pixels >= 960 * 540 ? 1'700'000
           : pixels >= 640 * 360 ? 1'000'000
           : pixels >= 480 * 270 ? 600'000
                                 : 300'000;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
      if (stopping_) return;
      VideoFrame frame = std::move(*pending_);
      pending_.reset();
      const auto max_pixels = max_pixels_;
      lock.unlock();
      encode(frame, max_pixels);
      lock.lock();
    }
  }

  void encode(const VideoFrame& frame, std::optional<int> max_pixels) {
    std::shared_ptr<const I420Buffer> buffer = frame.buffer;
    // A sender that needs less than its source gives scales further itself.
    if (max_pixels && buffer->width() * buffer->height() > *max_pixels) {
      const double f =
          std::sqrt(static_cast<double>(*max_pixels) / (buffer->width() * buffer->height()));
      const int w = std::max(2, static_cast<int>(buffer->width() * f) & ~1);
      const int h = std::max(2, static_cast<int>(buffer->height() * f) & ~1);
      buffer = buffer->scaled(w, h);
      if (!buffer) return;
    }
    const int target = std::max(target_.load(), 30'000);
    if (!encoder_ || encoder_->width() != buffer->width() ||
        encoder_->height() != buffer->height()) {
      media::Vp8Settings s;
      s.width = buffer->width();
      s.height = buffer->height();
      s.bitrate_bps = target;
      s.screen = screencast_;
      encoder_ = media::Vp8Encoder::create(s);
      if (!encoder_) return;
      key_requested_.store(true);
      last_target_ = target;
    } else if (target != last_target_) {
      encoder_->set_rates(target, 30);
      last_target_ = target;
    }
    const bool key = key_requested_.exchange(false) || config_.sender->take_key_frame_request();
    const std::int64_t pts = frame.timestamp_us * 9 / 100;
    auto encoded = encoder_->encode(buffer->y(), buffer->stride_y(), buffer->u(),
                                    buffer->stride_u(), buffer->v(), buffer->stride_v(), pts, key);
    if (!encoded || encoded->data.empty()) return;
    const std::int64_t id = next_frame_id_++;
    Frame f;
    f.video = true;
    f.key = encoded->key;
    f.id = id;
    if (!encoded->key) f.deps = {id - 1};
    f.data = std::move(encoded->data);
    {
      std::lock_guard lock(stats_mutex_);
      ++stats_.frames_encoded;
      if (encoded->key) ++stats_.key_frames;
      stats_.width = encoded->width;
      stats_.height = encoded->height;
      recent_.push_back(steady_millis());
      while (recent_.size() > 120) recent_.pop_front();
    }
    if (auto transformer = config_.sender->transformer()) {
      if (transformer->transform(f) == FrameFate::Drop) {
        // The next frame would depend on one nobody got.
        key_requested_.store(true);
        return;
      }
    }
    if (f.data.empty() || f.data.size() > kMaxFrameBytes) return;
    packetize(f, encoded->width, encoded->height,
              static_cast<std::uint32_t>(pts) + timestamp_offset_, frame.timestamp_us / 1000);
  }

  void packetize(const Frame& f, int width, int height, std::uint32_t timestamp,
                 std::int64_t capture_ms) {
    std::vector<Outgoing> packets;
    const std::size_t descriptor = config_.raw ? 0 : 1;  // VP8 payload descriptor
    const std::size_t room = kMaxPayload - descriptor;
    const std::size_t count = std::max<std::size_t>(1, (f.data.size() + room - 1) / room);
    // Even shares, so that no packet is a runt.
    const std::size_t share = (f.data.size() + count - 1) / count;
    std::optional<dd::Structure> structure;
    if (f.key) structure = dd::single_layer_structure(width, height);
    for (std::size_t i = 0; i < count; ++i) {
      Outgoing o;
      o.video = true;
      o.capture_ms = capture_ms;
      o.packet.payload_type = static_cast<std::uint8_t>(config_.payload_type);
      o.packet.timestamp = timestamp;
      o.packet.marker = i + 1 == count;
      const std::size_t begin = i * share;
      const std::size_t end = std::min(f.data.size(), begin + share);
      if (!config_.raw) o.packet.payload.push_back(i == 0 ? 0x10 : 0x00);
      o.packet.payload.insert(o.packet.payload.end(),
                              f.data.begin() + static_cast<std::ptrdiff_t>(begin),
                              f.data.begin() + static_cast<std::ptrdiff_t>(end));
      if (dependency_descriptor_) {
        dd::Descriptor d;
        d.start_of_frame = i == 0;
        d.end_of_frame = i + 1 == count;
        d.template_id = f.key ? 0 : 1;
        d.frame_number = static_cast<std::uint16_t>(*f.id & 0xFFFF);
        if (i == 0 && structure) d.structure = structure;
        o.packet.dependency_descriptor = dd::write(d);
      }
      packets.push_back(std::move(o));
    }
    out_(std::move(packets));
  }

  std::function<void(std::vector<Outgoing>)> out_;
  SendConfig config_;
  const bool screencast_;
  const bool dependency_descriptor_;
  std::uint32_t timestamp_offset_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<VideoFrame> pending_;
  std::optional<int> max_pixels_;
  std::optional<double> max_framerate_;
  std::thread thread_;
  std::unique_ptr<media::Vp8Encoder> encoder_;
  int last_target_ = 0;
  std::int64_t next_frame_id_ = 1;
  std::atomic<bool> key_requested_{true};
  std::atomic<bool> active_{true};
  std::atomic<int> target_{300'000};
  std::atomic<bool> limited_{false};
  mutable std::mutex stats_mutex_;
  VideoSendStats stats_;
  std::deque<std::int64_t> recent_;
};

// ---------------------------------------------------------------------------
// Receive statistics shared by audio and video (RFC 3550 A.1, A.8).

struct ReceiveCounters {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;  // payload bytes
  std::uint64_t header_bytes = 0;
  rtp::SequenceUnwrapper unwrapper;
  std::optional<std::int64_t> base;
  std::int64_t highest = 0;
  double jitter = 0;  // in clock units
  std::optional<std::int64_t> last_transit;
  std::int64_t expected_prior = 0;
  std::uint64_t received_prior = 0;
  std::optional<std::uint32_t> last_sr;  // compact NTP of the last SR
  std::int64_t last_sr_received_us = 0;
  std::int64_t last_packet_wall_ms = 0;

  std::int64_t on_packet(const rtp::Packet& p, std::size_t size, int clock_rate) {
    const std::int64_t u = unwrapper.unwrap(p.sequence);
    ++packets;
    bytes += p.payload.size();
    header_bytes += size - p.payload.size();
    if (!base) {
      base = u;
      highest = u;
    }
    highest = std::max(highest, u);
    const std::int64_t arrival = now_us() * clock_rate / 1'000'000;
    const std::int64_t transit = arrival - static_cast<std::int64_t>(p.timestamp);
    if (last_transit) {
      const double d = std::abs(static_cast<double>(
          static_cast<std::int32_t>(static_cast<std::uint32_t>(transit - *last_transit))));
      jitter += (d - jitter) / 16.0;
    }
    last_transit = transit;
    last_packet_wall_ms = wall_us() / 1000;
    return u;
  }
  std::int64_t expected() const { return base ? highest - *base + 1 : 0; }
  std::int64_t lost() const {
    return std::max<std::int64_t>(0, expected() - static_cast<std::int64_t>(packets));
  }
};

// ---------------------------------------------------------------------------
// Audio receive: into the jitter buffer, out into the mix.

class AudioReceiver final : public PlayoutSource {
 public:
  void pull(std::int16_t* out, int frames, std::int64_t now_ms) override {
    buffer.pull(out, frames, now_ms);
  }
  media::AudioJitterBuffer buffer;
};

// ---------------------------------------------------------------------------
// Video receive: packets into frames, frames through the transformer.

struct VideoReceiveShared {
  std::mutex mutex;
  std::uint64_t frames_received = 0;
  std::uint64_t frames_decoded = 0;  // passed on whole; we do not decode
  std::uint64_t frames_dropped = 0;
  std::uint64_t freeze_count = 0;
  double jitter_buffer_delay = 0;
  std::uint64_t emitted = 0;
  int width = 0;
  int height = 0;
  std::deque<std::int64_t> recent_ms;
  std::optional<std::int64_t> last_delivered_ms;
  double average_interval_ms = 0;
};

// ---------------------------------------------------------------------------

class SessionImpl final : public MediaSession, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::shared_ptr<EventLoop> network, std::shared_ptr<MediaEngine> engine, Send rtp,
              Send rtcp)
      : network_(std::move(network)),
        engine_(std::move(engine)),
        send_rtp_(std::move(rtp)),
        send_rtcp_(std::move(rtcp)),
        receive_only_ssrc_(random_ssrc()) {}

  ~SessionImpl() override { close(); }

  void configure(SessionConfig config) override;
  void set_bitrate(const BitrateSettings& settings) override;
  void set_writable(bool writable) override;
  void on_rtp(std::vector<std::uint8_t>& packet) override;
  void on_rtcp(std::vector<std::uint8_t>& packet) override;
  std::vector<json::Value> stats(std::int64_t now) override;
  std::optional<int> available_outgoing_bitrate() const override {
    if (!config_.transport_cc) return std::nullopt;
    return estimator_.target_bps();
  }
  void close() override;

  void on_outgoing(std::uint32_t ssrc, std::vector<Outgoing> packets);
  void request_key_frame(std::size_t receive_index);
  void on_sender_changed(const std::shared_ptr<SenderImpl>& sender);

 private:
  struct SendState {
    SendConfig config;
    std::uint32_t ssrc = 0;
    std::uint32_t rtx_ssrc = 0;
    std::uint16_t sequence = static_cast<std::uint16_t>(random_u32());
    std::uint16_t rtx_sequence = static_cast<std::uint16_t>(random_u32());
    std::uint32_t last_timestamp = 0;
    std::int64_t last_capture_ms = 0;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t header_bytes = 0;
    std::uint64_t retransmitted_packets = 0;
    std::uint64_t retransmitted_bytes = 0;
    std::uint64_t nacks = 0;
    std::uint64_t plis = 0;
    std::uint64_t firs = 0;
    std::map<std::uint16_t, std::pair<std::int64_t, rtp::Packet>> history;  // by sequence
    std::deque<std::uint16_t> history_order;
    std::map<std::uint16_t, std::int64_t> resent_at;
    std::optional<rtcp::ReportBlock> remote_report;
    std::optional<double> rtt_ms;
    std::shared_ptr<AudioSendStream> audio;
    std::shared_ptr<VideoSendStream> video;
    std::shared_ptr<MediaStreamTrack> attached;  // the track its stream is a sink of
    bool screencast = false;
    bool started = false;
  };
  struct NackEntry {
    std::int64_t first_us = 0;
    std::int64_t sent_us = 0;
    int retries = 0;
  };
  struct StoredPacket {
    rtp::Packet packet;
    std::int64_t arrival_us = 0;
    std::optional<dd::Descriptor> descriptor;
    // Sent with a descriptor that could not be read: its structure was lost.
    bool unreadable_descriptor = false;
  };
  struct ReceiveState {
    ReceiveConfig config;
    std::set<std::uint32_t> ssrcs;
    std::optional<std::uint32_t> rtx_ssrc;
    ReceiveCounters counters;
    std::uint64_t nacks_sent = 0;
    std::uint64_t plis_sent = 0;
    std::uint64_t firs_sent = 0;
    std::uint8_t fir_sequence = 0;
    std::int64_t last_key_request_us = 0;
    // Audio
    std::shared_ptr<AudioReceiver> audio;
    bool playing = false;
    // Video
    std::map<std::int64_t, StoredPacket> packets;
    std::map<std::int64_t, NackEntry> nacks;
    std::optional<std::int64_t> highest_seen;
    std::optional<dd::Structure> structure;
    rtp::SequenceUnwrapper frame_numbers;
    FrameOrder frames;
    std::shared_ptr<VideoReceiveShared> video;
    std::shared_ptr<std::mutex> order;  // one transformer call at a time
  };

  void attach(SendState& s);
  void detach(SendState& s);
  void apply_sender(SendState& s);
  void allocate();
  void send_now(SendState& s, rtp::Packet packet, bool video);
  void pace();
  ReceiveState* route(rtp::Packet& packet);
  void on_video_packet(std::size_t index, rtp::Packet packet, std::int64_t useq);
  void try_assemble(std::size_t index, std::int64_t useq);
  void deliver_frame(std::size_t index, AssembledFrame frame);
  void on_nack_timer();
  void send_report();
  void send_feedback();
  void handle(const rtcp::Message& m);
  void on_report_blocks(const std::vector<rtcp::ReportBlock>& blocks);
  bool take_retransmit_budget(std::size_t bytes, std::int64_t now);
  void send_key_request(ReceiveState& r);
  std::uint32_t local_ssrc() const;
  void arm_timers();

  std::shared_ptr<EventLoop> network_;
  std::shared_ptr<MediaEngine> engine_;
  Send send_rtp_;
  Send send_rtcp_;
  const std::uint32_t receive_only_ssrc_;
  SessionConfig config_;
  std::vector<std::unique_ptr<SendState>> sends_;
  std::vector<std::unique_ptr<ReceiveState>> receives_;
  std::unordered_map<std::uint32_t, std::size_t> by_ssrc_;
  bool writable_ = false;
  bool closed_ = false;
  std::uint16_t transport_sequence_ = static_cast<std::uint16_t>(random_u32() & 0x7FFF);
  SendSideEstimator estimator_;
  FeedbackRecorder recorder_;
  BitrateSettings bitrate_;
  std::deque<std::pair<std::uint32_t, Outgoing>> pacer_queue_;
  double pacer_budget_ = 0;
  std::int64_t pacer_last_us_ = 0;
  double retransmit_budget_ = 0;
  std::int64_t retransmit_last_us_ = 0;
  EventLoop::TimerId rtcp_timer_ = 0;
  EventLoop::TimerId feedback_timer_ = 0;
  EventLoop::TimerId pacer_timer_ = 0;
  EventLoop::TimerId nack_timer_ = 0;
  bool timers_armed_ = false;
  std::vector<std::shared_ptr<std::function<void()>>> ticks_;
  std::optional<double> rtt_ms_;
};

std::uint32_t SessionImpl::local_ssrc() const {
  return sends_.empty() ? receive_only_ssrc_ : sends_.front()->ssrc;
}

void SessionImpl::configure(SessionConfig config) {
  if (closed_) return;
  config_.extensions = config.extensions;
  config_.transport_cc = config.transport_cc;
  config_.cname = config.cname;
  std::weak_ptr<SessionImpl> weak = weak_from_this();

  // Send streams: keep those whose sender stays, drop the rest.
  std::vector<std::unique_ptr<SendState>> kept;
  for (auto& wanted : config.sends) {
    auto found = std::find_if(sends_.begin(), sends_.end(), [&](const auto& s) {
      return s && s->config.sender == wanted.sender;
    });
    std::unique_ptr<SendState> s;
    if (found != sends_.end()) {
      s = std::move(*found);
      const bool changed = s->config.payload_type != wanted.payload_type ||
                           s->config.raw != wanted.raw || s->config.parameters != wanted.parameters;
      s->config = wanted;
      if (changed) {
        detach(*s);
        s->audio.reset();
        s->video.reset();
      }
    } else {
      s = std::make_unique<SendState>();
      s->config = wanted;
      s->ssrc = wanted.sender->ssrc;
      s->rtx_ssrc = wanted.sender->rtx_ssrc;
      std::weak_ptr<SenderImpl> sender = wanted.sender;
      wanted.sender->set_listener([weak, sender, network = network_] {
        network->post([weak, sender] {
          auto self = weak.lock();
          auto s = sender.lock();
          if (self && s) self->on_sender_changed(s);
        });
      });
    }
    kept.push_back(std::move(s));
  }
  for (auto& old : sends_) {
    if (!old) continue;
    old->config.sender->set_listener(nullptr);
    detach(*old);
  }
  sends_ = std::move(kept);
  for (auto& s : sends_) apply_sender(*s);

  // Receive streams by receiver.
  std::vector<std::unique_ptr<ReceiveState>> receives;
  for (auto& wanted : config.receives) {
    auto found = std::find_if(receives_.begin(), receives_.end(), [&](const auto& r) {
      return r && r->config.receiver == wanted.receiver;
    });
    std::unique_ptr<ReceiveState> r;
    if (found != receives_.end()) {
      r = std::move(*found);
    } else {
      r = std::make_unique<ReceiveState>();
      if (wanted.kind == MediaKind::Audio) {
        r->audio = std::make_shared<AudioReceiver>();
      } else {
        r->video = std::make_shared<VideoReceiveShared>();
        r->order = std::make_shared<std::mutex>();
      }
    }
    r->config = wanted;
    for (auto ssrc : wanted.ssrcs) r->ssrcs.insert(ssrc);
    if (wanted.rtx_ssrc) r->rtx_ssrc = wanted.rtx_ssrc;
    if (r->audio && !r->playing) {
      engine_->add_playout(r->audio.get());
      r->playing = true;
    }
    receives.push_back(std::move(r));
  }
  for (auto& old : receives_) {
    if (old && old->playing) engine_->remove_playout(old->audio.get());
  }
  receives_ = std::move(receives);
  by_ssrc_.clear();
  for (std::size_t i = 0; i < receives_.size(); ++i) {
    for (auto ssrc : receives_[i]->ssrcs) by_ssrc_[ssrc] = i;
    if (receives_[i]->rtx_ssrc) by_ssrc_[*receives_[i]->rtx_ssrc] = i;
  }
  config_.sends = std::move(config.sends);
  config_.receives = std::move(config.receives);
  allocate();
  if (writable_) arm_timers();
}

void SessionImpl::on_sender_changed(const std::shared_ptr<SenderImpl>& sender) {
  for (auto& s : sends_) {
    if (s->config.sender == sender) apply_sender(*s);
  }
  allocate();
}

// Matches the stream to its sender's track and parameters.
void SessionImpl::apply_sender(SendState& s) {
  auto track = s.config.sender->track();
  if (track != s.attached) detach(s);
  const RtpParameters parameters = s.config.sender->get_parameters();
  const bool active = parameters.encodings.empty() || parameters.encodings.front().active;
  if (track && !s.attached && writable_) {
    s.attached = track;
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    const std::uint32_t ssrc = s.ssrc;
    auto out = [weak, network = network_, ssrc](std::vector<Outgoing> packets) {
      network->post([weak, ssrc, packets = std::move(packets)]() mutable {
        if (auto self = weak.lock()) self->on_outgoing(ssrc, std::move(packets));
      });
    };
    if (s.config.kind == MediaKind::Audio) {
      if (auto* audio = dynamic_cast<LocalAudioTrack*>(track.get())) {
        s.audio = std::make_shared<AudioSendStream>(out, s.config);
        audio->add_sink(s.audio.get());
        engine_->add_sender();
      }
    } else if (auto* video = dynamic_cast<LocalVideoTrack*>(track.get())) {
      s.screencast = video->source()->screencast();
      s.video = std::make_shared<VideoSendStream>(out, s.config, s.screencast,
                                                  config_.extensions.dependency_descriptor != 0);
      video->add_sink(s.video.get(), VideoWants{});
    }
  }
  if (s.audio) s.audio->set_active(active);
  if (s.video) {
    s.video->set_active(active);
    if (s.config.sender->take_key_frame_request()) s.video->request_key_frame();
  }
}

void SessionImpl::detach(SendState& s) {
  if (!s.attached) return;
  if (s.audio) {
    if (auto* audio = dynamic_cast<LocalAudioTrack*>(s.attached.get()))
      audio->remove_sink(s.audio.get());
    engine_->remove_sender();
  }
  if (s.video) {
    if (auto* video = dynamic_cast<LocalVideoTrack*>(s.attached.get()))
      video->remove_sink(s.video.get());
  }
  s.audio.reset();
  s.video.reset();
  s.attached.reset();
}

void SessionImpl::set_bitrate(const BitrateSettings& settings) {
  bitrate_ = settings;
  BitrateBounds bounds;
  if (settings.min_bitrate_bps) bounds.min_bps = *settings.min_bitrate_bps;
  if (settings.max_bitrate_bps) bounds.max_bps = *settings.max_bitrate_bps;
  if (settings.start_bitrate_bps) bounds.start_bps = *settings.start_bitrate_bps;
  if (settings.start_bitrate_bps) {
    estimator_ = SendSideEstimator(bounds);
  } else {
    estimator_.set_bounds(bounds);
  }
  allocate();
}

void SessionImpl::set_writable(bool writable) {
  if (closed_) return;
  writable_ = writable;
  if (!writable) {
    for (auto& s : sends_) detach(*s);
    return;
  }
  for (auto& s : sends_) apply_sender(*s);
  allocate();
  arm_timers();
}

void SessionImpl::arm_timers() {
  if (timers_armed_ || closed_) return;
  timers_armed_ = true;
  std::weak_ptr<SessionImpl> weak = weak_from_this();
  // Each timer re-arms itself while the session lives.
  const auto schedule = [this, weak](EventLoop::TimerId& slot, EventLoop::Clock::duration every,
                                     void (SessionImpl::*what)()) {
    auto tick = std::make_shared<std::function<void()>>();
    EventLoop::TimerId* where = &slot;
    *tick = [weak, every, what, where, tick_ref = std::weak_ptr(tick)] {
      auto self = weak.lock();
      auto again = tick_ref.lock();
      if (!self || !again || self->closed_) return;
      (self.get()->*what)();
      // Reports go out at random spacing around their interval.
      const auto jitter = every * (0.75 + 0.5 * (random_u32() % 1000) / 1000.0);
      *where = self->network_->call_after(
          std::chrono::duration_cast<EventLoop::Clock::duration>(jitter), *again);
    };
    ticks_.push_back(tick);
    slot = network_->call_after(every, *tick);
  };
  schedule(rtcp_timer_, kRtcpInterval, &SessionImpl::send_report);
  schedule(feedback_timer_, kFeedbackInterval, &SessionImpl::send_feedback);
  schedule(nack_timer_, 20ms, &SessionImpl::on_nack_timer);
  schedule(pacer_timer_, kPacerTick, &SessionImpl::pace);
}

void SessionImpl::close() {
  if (closed_) return;
  closed_ = true;
  network_->cancel(rtcp_timer_);
  network_->cancel(feedback_timer_);
  network_->cancel(pacer_timer_);
  network_->cancel(nack_timer_);
  ticks_.clear();
  // A last report says goodbye.
  if (writable_ && send_rtcp_) {
    rtcp::Bye bye;
    for (auto& s : sends_) bye.ssrcs.push_back(s->ssrc);
    if (!bye.ssrcs.empty()) {
      std::vector<std::uint8_t> out;
      rtcp::ReceiverReport rr;
      rr.ssrc = local_ssrc();
      rtcp::write(rr, out);
      rtcp::write(bye, out);
      send_rtcp_(out);
    }
  }
  for (auto& s : sends_) {
    s->config.sender->set_listener(nullptr);
    detach(*s);
  }
  for (auto& r : receives_) {
    if (r->playing) engine_->remove_playout(r->audio.get());
    r->playing = false;
  }
  sends_.clear();
  receives_.clear();
  pacer_queue_.clear();
}

// ---------------------------------------------------------------------------
// Sending

void SessionImpl::allocate() {
  const int estimate = config_.transport_cc ? estimator_.target_bps()
                                            : bitrate_.start_bitrate_bps.value_or(1'000'000);
  int left = estimate;
  for (auto& s : sends_) {
    if (s->audio) {
      s->audio->set_bitrate(kAudioBitrate);
      left -= kAudioBitrate;
    }
  }
  left = std::max(left, 30'000);
  // Video streams share what is left; each takes no more than its own cap
  // and what its picture size can use.
  std::vector<SendState*> video;
  for (auto& s : sends_) {
    if (!s->video) continue;
    const auto p = s->config.sender->get_parameters();
    if (!p.encodings.empty() && !p.encodings.front().active) continue;
    video.push_back(s.get());
  }
  std::vector<int> caps;
  std::vector<int> preferred;
  for (auto* s : video) {
    const auto p = s->config.sender->get_parameters();
    int cap = s->video->preferred_bitrate();
    preferred.push_back(cap);
    if (!p.encodings.empty() && p.encodings.front().max_bitrate_bps) {
      cap = std::min(cap, *p.encodings.front().max_bitrate_bps);
    }
    caps.push_back(cap);
  }
  std::vector<int> share(video.size(), 0);
  std::vector<bool> done(video.size(), false);
  int remaining = left;
  for (std::size_t round = 0; round < video.size(); ++round) {
    const std::size_t open = static_cast<std::size_t>(std::count(done.begin(), done.end(), false));
    if (open == 0) break;
    const int each = remaining / static_cast<int>(open);
    bool capped = false;
    for (std::size_t i = 0; i < video.size(); ++i) {
      if (done[i] || caps[i] > each) continue;
      share[i] = caps[i];
      remaining -= caps[i];
      done[i] = true;
      capped = true;
    }
    if (!capped) {
      for (std::size_t i = 0; i < video.size(); ++i) {
        if (!done[i]) share[i] = each;
      }
      break;
    }
  }
  for (std::size_t i = 0; i < video.size(); ++i) {
    SendState& s = *video[i];
    const int target = std::max(share[i], 30'000);
    s.video->set_target(target, preferred[i]);
    // Adapt the picture to the rate: cameras give up size, screens frames.
    const auto p = s.config.sender->get_parameters();
    const auto preference = p.degradation_preference.value_or(
        s.screencast ? DegradationPreference::MaintainResolution : DegradationPreference::Balanced);
    VideoWants wants;
    if (!p.encodings.empty() && p.encodings.front().max_framerate) {
      wants.max_framerate = *p.encodings.front().max_framerate;
    }
    if (preference == DegradationPreference::MaintainResolution) {
      const double fps = target >= 1'000'000 ? 30
                         : target >= 500'000 ? 15
                         : target >= 200'000 ? 10
                                             : 5;
      wants.max_framerate = std::min(wants.max_framerate.value_or(fps), fps);
    } else if (preference != DegradationPreference::Disabled) {
      wants.max_pixels = target >= 1'200'000 ? 1280 * 720
                         : target >= 700'000 ? 960 * 540
                         : target >= 300'000 ? 640 * 360
                         : target >= 180'000 ? 480 * 270
                         : target >= 100'000 ? 320 * 180
                                             : 240 * 135;
    }
    s.video->set_limits(wants.max_pixels, wants.max_framerate);
    if (auto* track = dynamic_cast<LocalVideoTrack*>(s.attached.get())) {
      track->update_sink(s.video.get(), wants);
    }
  }
}

void SessionImpl::on_outgoing(std::uint32_t ssrc, std::vector<Outgoing> packets) {
  if (closed_ || !writable_) return;
  auto s =
      std::find_if(sends_.begin(), sends_.end(), [&](const auto& x) { return x->ssrc == ssrc; });
  if (s == sends_.end()) return;
  for (auto& o : packets) {
    if (!o.video) {
      send_now(**s, std::move(o.packet), false);
      continue;
    }
    pacer_queue_.emplace_back(ssrc, std::move(o));
  }
  // Bounded: what waits longer than the bound is no use any more.
  const std::int64_t now = now_us();
  while (!pacer_queue_.empty() &&
         pacer_queue_.front().second.capture_ms * 1000 < now - kMaxPacerQueueUs) {
    pacer_queue_.pop_front();
  }
  pace();
}

void SessionImpl::pace() {
  const std::int64_t now = now_us();
  const double rate = std::max(kPacingFactor * estimator_.target_bps(), 100'000.0);
  if (pacer_last_us_ != 0) {
    pacer_budget_ += rate / 8 * static_cast<double>(now - pacer_last_us_) / 1e6;
  }
  pacer_last_us_ = now;
  // A short burst is fine; a long idle time does not bank a big one.
  pacer_budget_ = std::min(pacer_budget_, rate / 8 * 0.010);
  while (!pacer_queue_.empty() && pacer_budget_ > 0) {
    auto [ssrc, o] = std::move(pacer_queue_.front());
    pacer_queue_.pop_front();
    auto s =
        std::find_if(sends_.begin(), sends_.end(), [&](const auto& x) { return x->ssrc == ssrc; });
    if (s == sends_.end()) continue;
    const std::size_t size = o.packet.payload.size() + 40;
    send_now(**s, std::move(o.packet), true);
    pacer_budget_ -= static_cast<double>(size);
  }
}

void SessionImpl::send_now(SendState& s, rtp::Packet packet, bool video) {
  packet.ssrc = s.ssrc;
  packet.sequence = s.sequence++;
  packet.mid = s.config.mid;
  if (config_.transport_cc) packet.transport_sequence = transport_sequence_++;
  auto bytes = rtp::write(packet, config_.extensions);
  const std::size_t size = bytes.size();
  if (!send_rtp_(bytes)) return;
  if (packet.transport_sequence) {
    estimator_.on_packet_sent(*packet.transport_sequence, size, now_us());
  }
  ++s.packets;
  s.bytes += packet.payload.size();
  s.header_bytes += size - packet.payload.size();
  s.last_timestamp = packet.timestamp;
  s.last_capture_ms = steady_millis();
  if (video && s.config.rtx_payload_type >= 0) {
    const std::uint16_t sequence = packet.sequence;
    s.history[sequence] = {now_us(), std::move(packet)};
    s.history_order.push_back(sequence);
    while (s.history_order.size() > kRtxHistory ||
           (!s.history_order.empty() &&
            s.history[s.history_order.front()].first < now_us() - kRtxHistoryUs)) {
      s.history.erase(s.history_order.front());
      s.resent_at.erase(s.history_order.front());
      s.history_order.pop_front();
    }
  }
}

// ---------------------------------------------------------------------------
// Receiving

SessionImpl::ReceiveState* SessionImpl::route(rtp::Packet& packet) {
  auto found = by_ssrc_.find(packet.ssrc);
  if (found != by_ssrc_.end()) return receives_[found->second].get();
  // An unannounced source: its mid says where it belongs.
  std::optional<std::size_t> index;
  if (!packet.mid.empty()) {
    for (std::size_t i = 0; i < receives_.size(); ++i) {
      if (receives_[i]->config.mid == packet.mid) index = i;
    }
  } else {
    for (std::size_t i = 0; i < receives_.size(); ++i) {
      const auto& c = receives_[i]->config;
      if (c.payload_type == packet.payload_type || c.rtx_payload_type == packet.payload_type) {
        if (index) return nullptr;  // ambiguous
        index = i;
      }
    }
  }
  if (!index || by_ssrc_.size() >= kMaxBoundSsrcs) return nullptr;
  ReceiveState& r = *receives_[*index];
  if (packet.payload_type == r.config.rtx_payload_type && r.config.rtx_payload_type >= 0) {
    r.rtx_ssrc = packet.ssrc;
  } else {
    r.ssrcs.insert(packet.ssrc);
  }
  by_ssrc_[packet.ssrc] = *index;
  return &r;
}

void SessionImpl::on_rtp(std::vector<std::uint8_t>& bytes) {
  if (closed_) return;
  auto parsed = rtp::parse(bytes, config_.extensions);
  if (!parsed) return;
  rtp::Packet& packet = *parsed;
  if (packet.transport_sequence) recorder_.on_packet(*packet.transport_sequence, now_us());
  ReceiveState* r = route(packet);
  if (r == nullptr) return;
  std::size_t at = 0;
  for (; at < receives_.size(); ++at) {
    if (receives_[at].get() == r) break;
  }
  // Retransmissions carry the original sequence number first.
  const bool rtx =
      r->config.rtx_payload_type >= 0 && packet.payload_type == r->config.rtx_payload_type;
  if (rtx) {
    if (packet.payload.size() < 2) return;
    packet.sequence = static_cast<std::uint16_t>(packet.payload[0] << 8 | packet.payload[1]);
    packet.payload.erase(packet.payload.begin(), packet.payload.begin() + 2);
    packet.payload_type = static_cast<std::uint8_t>(r->config.payload_type);
    if (!r->ssrcs.empty()) packet.ssrc = *r->ssrcs.begin();
  } else if (packet.payload_type != r->config.payload_type) {
    return;
  }
  const int clock = r->config.kind == MediaKind::Audio ? 48000 : 90000;
  std::int64_t useq = 0;
  if (rtx) {
    // Counted apart; the original's place in the sequence is what matters.
    useq =
        r->counters.unwrapper.last().value_or(0) -
        static_cast<std::uint16_t>(
            static_cast<std::uint16_t>(r->counters.unwrapper.last().value_or(0)) - packet.sequence);
  } else {
    useq = r->counters.on_packet(packet, bytes.size(), clock);
  }
  if (r->config.kind == MediaKind::Audio) {
    Frame frame;
    frame.data = std::move(packet.payload);
    if (auto transformer = r->config.receiver->transformer()) {
      if (transformer->transform(frame) == FrameFate::Drop) return;
    }
    r->audio->buffer.insert(packet.sequence, packet.timestamp, frame.data, steady_millis());
    return;
  }
  on_video_packet(at, std::move(packet), useq);
}

void SessionImpl::on_video_packet(std::size_t index, rtp::Packet packet, std::int64_t useq) {
  ReceiveState& r = *receives_[index];
  const std::int64_t now = now_us();
  // Losses: what lies between the highest seen and this one is missing.
  const std::int64_t highest = r.highest_seen.value_or(useq);
  if (!r.highest_seen || useq > *r.highest_seen) r.highest_seen = useq;
  if (r.config.nack) {
    r.nacks.erase(useq);
    if (useq > highest + 1) {
      if (useq - highest - 1 > static_cast<std::int64_t>(kMaxNackList)) {
        r.nacks.clear();
        send_key_request(r);
      } else {
        for (std::int64_t s = highest + 1; s < useq; ++s) {
          if (!r.packets.contains(s)) r.nacks.emplace(s, NackEntry{now, 0, 0});
        }
      }
      while (r.nacks.size() > kMaxNackList) r.nacks.erase(r.nacks.begin());
    }
  }
  if (r.packets.contains(useq)) return;  // a duplicate
  StoredPacket stored;
  stored.arrival_us = now;
  if (config_.extensions.dependency_descriptor != 0 && !packet.dependency_descriptor.empty()) {
    stored.descriptor =
        dd::read(packet.dependency_descriptor, r.structure ? &*r.structure : nullptr);
    stored.unreadable_descriptor = !stored.descriptor;
    if (stored.descriptor && stored.descriptor->structure)
      r.structure = stored.descriptor->structure;
  }
  stored.packet = std::move(packet);
  r.packets.emplace(useq, std::move(stored));
  while (r.packets.size() > kMaxPacketBuffer) {
    r.packets.erase(r.packets.begin());
    send_key_request(r);
  }
  try_assemble(index, useq);
}

void SessionImpl::try_assemble(std::size_t index, std::int64_t useq) {
  ReceiveState& r = *receives_[index];
  auto at = r.packets.find(useq);
  if (at == r.packets.end()) return;
  const std::uint32_t timestamp = at->second.packet.timestamp;
  const bool raw = r.config.raw;
  const auto starts = [&](const StoredPacket& p, std::int64_t seq) {
    if (p.descriptor) return p.descriptor->start_of_frame;
    if (!raw) return !p.packet.payload.empty() && (p.packet.payload[0] & 0x10) != 0;
    auto previous = r.packets.find(seq - 1);
    return previous != r.packets.end() &&
           (previous->second.packet.marker || previous->second.packet.timestamp != timestamp);
  };
  const auto ends = [&](const StoredPacket& p) {
    if (p.descriptor) return p.descriptor->end_of_frame;
    return p.packet.marker;
  };
  // Back to the frame's first packet, then on to its last, without gaps.
  std::int64_t first = useq;
  while (!starts(r.packets.at(first), first)) {
    auto previous = r.packets.find(first - 1);
    if (previous == r.packets.end() || previous->second.packet.timestamp != timestamp) return;
    first -= 1;
  }
  std::int64_t last = useq;
  while (!ends(r.packets.at(last))) {
    auto next = r.packets.find(last + 1);
    if (next == r.packets.end() || next->second.packet.timestamp != timestamp) return;
    last += 1;
  }
  const StoredPacket& head = r.packets.at(first);
  if (head.unreadable_descriptor || (head.descriptor && !r.structure)) {
    // The sender numbers its frames, but this one's number could not be read
    // or placed (the key frame carrying the structure was lost): it cannot go
    // among the others, so it is dropped and a key frame asked for.
    r.packets.erase(r.packets.find(first), r.packets.upper_bound(last));
    send_key_request(r);
    return;
  }
  AssembledFrame frame;
  frame.timestamp = timestamp;
  frame.first_arrival_us = head.arrival_us;
  std::size_t total = 0;
  for (std::int64_t s = first; s <= last; ++s) total += r.packets.at(s).packet.payload.size();
  if (total > kMaxFrameBytes) {
    r.packets.erase(r.packets.find(first), r.packets.upper_bound(last));
    send_key_request(r);
    return;
  }
  frame.data.reserve(total);
  for (std::int64_t s = first; s <= last; ++s) {
    const auto& payload = r.packets.at(s).packet.payload;
    const std::size_t skip = raw ? 0 : vp8_descriptor_size(payload);
    frame.data.insert(frame.data.end(), payload.begin() + static_cast<std::ptrdiff_t>(skip),
                      payload.end());
  }
  if (head.descriptor && r.structure) {
    const std::int64_t id = r.frame_numbers.unwrap(head.descriptor->frame_number);
    frame.id = id;
    for (int fdiff : dd::fdiffs_of(*head.descriptor, *r.structure))
      frame.deps.push_back(id - fdiff);
    frame.key = frame.deps.empty();
  } else if (!raw && !frame.data.empty()) {
    frame.key = (frame.data[0] & 0x01) == 0;
  } else {
    frame.key = media::vp8_key_frame_size(frame.data).has_value();
  }
  r.packets.erase(r.packets.find(first), r.packets.upper_bound(last));
  // Packets of frames older than a key frame that is whole are of no use.
  if (frame.key) r.packets.erase(r.packets.begin(), r.packets.lower_bound(first));
  if (!frame.id) {
    deliver_frame(index, std::move(frame));
    return;
  }
  FrameOrder::Result ordered = r.frames.add(std::move(frame));
  for (AssembledFrame& next : ordered.ready) deliver_frame(index, std::move(next));
  if (ordered.want_key) send_key_request(r);
}

void SessionImpl::deliver_frame(std::size_t index, AssembledFrame frame) {
  ReceiveState& r = *receives_[index];
  {
    std::lock_guard lock(r.video->mutex);
    ++r.video->frames_received;
  }
  // The transformer and the app's sink run on the worker, in order.
  std::weak_ptr<SessionImpl> weak = weak_from_this();
  auto receiver = r.config.receiver;
  auto shared = r.video;
  auto order = r.order;
  auto network = network_;
  engine_->worker()->post([weak, receiver, shared, order, network, index,
                           frame = std::move(frame)]() mutable {
    Frame f;
    f.video = true;
    f.key = frame.key;
    f.id = frame.id;
    f.deps = std::move(frame.deps);
    f.data = std::move(frame.data);
    bool dropped = false;
    {
      std::lock_guard lock(*order);
      if (auto transformer = receiver->transformer()) {
        dropped = transformer->transform(f) == FrameFate::Drop;
      }
    }
    const std::int64_t now_ms = steady_millis();
    {
      std::lock_guard lock(shared->mutex);
      if (dropped) {
        ++shared->frames_dropped;
      } else {
        ++shared->frames_decoded;
        shared->jitter_buffer_delay += static_cast<double>(now_us() - frame.first_arrival_us) / 1e6;
        ++shared->emitted;
        if (f.key) {
          if (auto size = media::vp8_key_frame_size(f.data)) {
            shared->width = size->first;
            shared->height = size->second;
          }
        }
        shared->recent_ms.push_back(now_ms);
        while (!shared->recent_ms.empty() && shared->recent_ms.front() < now_ms - 1000) {
          shared->recent_ms.pop_front();
        }
        if (shared->last_delivered_ms) {
          const double interval = static_cast<double>(now_ms - *shared->last_delivered_ms);
          const double average = shared->average_interval_ms;
          if (average > 0 && interval > std::max(3 * average, average + 150))
            ++shared->freeze_count;
          shared->average_interval_ms = average == 0 ? interval : 0.9 * average + 0.1 * interval;
        }
        shared->last_delivered_ms = now_ms;
      }
    }
    if (dropped) {
      // The app could not use it: ask the sender for a fresh start.
      network->post([weak, index] {
        auto self = weak.lock();
        if (self && index < self->receives_.size()) self->send_key_request(*self->receives_[index]);
      });
    }
  });
}

void SessionImpl::send_key_request(ReceiveState& r) {
  const std::int64_t now = now_us();
  if (now - r.last_key_request_us < kKeyRequestIntervalUs || !writable_) return;
  r.last_key_request_us = now;
  if (r.ssrcs.empty()) return;
  std::vector<std::uint8_t> out;
  if (r.config.pli || !r.config.fir) {
    rtcp::write(rtcp::Pli{local_ssrc(), *r.ssrcs.begin()}, out);
    ++r.plis_sent;
  } else {
    rtcp::Fir fir;
    fir.sender_ssrc = local_ssrc();
    fir.entries.push_back({*r.ssrcs.begin(), r.fir_sequence++});
    rtcp::write(fir, out);
    ++r.firs_sent;
  }
  send_rtcp_(out);
}

void SessionImpl::on_nack_timer() {
  const std::int64_t now = now_us();
  const std::int64_t wait = static_cast<std::int64_t>(std::max(20.0, rtt_ms_.value_or(100)) * 1000);
  for (auto& r : receives_) {
    if (!r->config.nack || r->nacks.empty() || r->ssrcs.empty()) continue;
    rtcp::Nack nack;
    nack.sender_ssrc = local_ssrc();
    nack.media_ssrc = *r->ssrcs.begin();
    bool gave_up = false;
    for (auto it = r->nacks.begin(); it != r->nacks.end();) {
      NackEntry& e = it->second;
      if (e.retries >= kMaxNackRetries || now - e.first_us > kNackMaxAgeUs) {
        it = r->nacks.erase(it);
        gave_up = true;
        continue;
      }
      if (e.sent_us == 0 || now - e.sent_us >= wait) {
        nack.sequences.push_back(static_cast<std::uint16_t>(it->first & 0xFFFF));
        e.sent_us = now;
        ++e.retries;
      }
      ++it;
    }
    if (!nack.sequences.empty() && writable_) {
      std::vector<std::uint8_t> out;
      rtcp::write(nack, out);
      send_rtcp_(out);
      ++r->nacks_sent;
    }
    // What retransmission could not repair needs a key frame.
    if (gave_up) send_key_request(*r);
  }
}

// ---------------------------------------------------------------------------
// RTCP

void SessionImpl::send_report() {
  if (!writable_) return;
  const std::int64_t now = now_us();
  std::vector<rtcp::ReportBlock> blocks;
  for (auto& r : receives_) {
    if (r->ssrcs.empty() || !r->counters.base) continue;
    ReceiveCounters& c = r->counters;
    rtcp::ReportBlock b;
    b.ssrc = *r->ssrcs.begin();
    const std::int64_t expected = c.expected();
    const std::int64_t expected_interval = expected - c.expected_prior;
    const std::int64_t received_interval =
        static_cast<std::int64_t>(c.packets) - static_cast<std::int64_t>(c.received_prior);
    c.expected_prior = expected;
    c.received_prior = c.packets;
    const std::int64_t lost_interval = expected_interval - received_interval;
    b.fraction_lost = expected_interval <= 0 || lost_interval <= 0
                          ? 0
                          : static_cast<std::uint8_t>(std::min<std::int64_t>(
                                255, (lost_interval << 8) / expected_interval));
    b.cumulative_lost = static_cast<std::int32_t>(std::min<std::int64_t>(c.lost(), 0x7FFFFF));
    b.extended_highest_sequence = static_cast<std::uint32_t>(c.highest);
    b.jitter = static_cast<std::uint32_t>(c.jitter);
    if (c.last_sr) {
      b.last_sender_report = *c.last_sr;
      b.delay_since_last_sender_report =
          static_cast<std::uint32_t>((now - c.last_sr_received_us) * 65536 / 1'000'000);
    }
    blocks.push_back(b);
    if (blocks.size() == 31) break;
  }
  std::vector<std::uint8_t> out;
  bool first = true;
  const std::uint64_t ntp = rtcp::ntp_from_unix_us(wall_us());
  for (auto& s : sends_) {
    if (s->packets == 0) continue;
    rtcp::SenderReport sr;
    sr.ssrc = s->ssrc;
    sr.ntp = ntp;
    // The RTP time now, from the last packet's time and the time since.
    const int clock = s->config.kind == MediaKind::Audio ? 48000 : 90000;
    sr.rtp_timestamp =
        s->last_timestamp +
        static_cast<std::uint32_t>((steady_millis() - s->last_capture_ms) * clock / 1000);
    sr.packet_count = static_cast<std::uint32_t>(s->packets);
    sr.octet_count = static_cast<std::uint32_t>(s->bytes);
    if (first) sr.blocks = blocks;
    first = false;
    rtcp::write(sr, out);
  }
  if (first) {
    rtcp::ReceiverReport rr;
    rr.ssrc = local_ssrc();
    rr.blocks = blocks;
    rtcp::write(rr, out);
  }
  rtcp::write(rtcp::Sdes{local_ssrc(), config_.cname}, out);
  send_rtcp_(out);
}

void SessionImpl::send_feedback() {
  if (!writable_ || !config_.transport_cc) return;
  for (auto& f : recorder_.take_feedback(local_ssrc(), 0)) {
    std::vector<std::uint8_t> out;
    rtcp::write(f, out);
    send_rtcp_(out);
  }
}

void SessionImpl::on_rtcp(std::vector<std::uint8_t>& bytes) {
  if (closed_) return;
  for (const auto& m : rtcp::parse(bytes)) handle(m);
}

void SessionImpl::on_report_blocks(const std::vector<rtcp::ReportBlock>& blocks) {
  const std::uint32_t now_compact = rtcp::compact_ntp(rtcp::ntp_from_unix_us(wall_us()));
  for (const auto& b : blocks) {
    for (auto& s : sends_) {
      if (s->ssrc != b.ssrc) continue;
      s->remote_report = b;
      if (b.last_sender_report != 0) {
        const std::uint32_t rtt =
            now_compact - b.last_sender_report - b.delay_since_last_sender_report;
        const double ms = rtt * 1000.0 / 65536.0;
        if (ms >= 0 && ms < 10'000) {
          s->rtt_ms = ms;
          rtt_ms_ = ms;
          estimator_.on_rtt(ms);
        }
      }
    }
  }
}

bool SessionImpl::take_retransmit_budget(std::size_t bytes, std::int64_t now) {
  const double rate = kRetransmitShare * estimator_.target_bps() / 8;
  if (retransmit_last_us_ != 0) {
    retransmit_budget_ += rate * static_cast<double>(now - retransmit_last_us_) / 1e6;
  }
  retransmit_last_us_ = now;
  // Up to a tenth of a second banked, enough for one lost burst.
  retransmit_budget_ = std::min(retransmit_budget_, rate * 0.1);
  if (retransmit_budget_ < static_cast<double>(bytes)) return false;
  retransmit_budget_ -= static_cast<double>(bytes);
  return true;
}

void SessionImpl::handle(const rtcp::Message& message) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, rtcp::SenderReport>) {
          auto found = by_ssrc_.find(m.ssrc);
          if (found != by_ssrc_.end()) {
            auto& c = receives_[found->second]->counters;
            c.last_sr = rtcp::compact_ntp(m.ntp);
            c.last_sr_received_us = now_us();
          }
          on_report_blocks(m.blocks);
        } else if constexpr (std::is_same_v<T, rtcp::ReceiverReport>) {
          on_report_blocks(m.blocks);
        } else if constexpr (std::is_same_v<T, rtcp::Nack>) {
          for (auto& s : sends_) {
            if (s->ssrc != m.media_ssrc) continue;
            ++s->nacks;
            if (s->config.rtx_payload_type < 0) continue;
            const std::int64_t now = now_us();
            const std::int64_t guard =
                static_cast<std::int64_t>(std::max(5.0, rtt_ms_.value_or(20) * 0.8) * 1000);
            for (std::uint16_t sequence : m.sequences) {
              auto found = s->history.find(sequence);
              if (found == s->history.end()) continue;
              auto& resent = s->resent_at[sequence];
              if (resent != 0 && now - resent < guard) continue;  // already on its way
              resent = now;
              const rtp::Packet& original = found->second.second;
              // A lossy path must not drown in its own repairs.
              if (!take_retransmit_budget(original.payload.size() + 40, now)) break;
              rtp::Packet rtx = original;
              rtx.payload_type = static_cast<std::uint8_t>(s->config.rtx_payload_type);
              rtx.ssrc = s->rtx_ssrc;
              rtx.sequence = s->rtx_sequence++;
              rtx.payload.clear();
              rtx.payload.push_back(static_cast<std::uint8_t>(sequence >> 8));
              rtx.payload.push_back(static_cast<std::uint8_t>(sequence));
              rtx.payload.insert(rtx.payload.end(), original.payload.begin(),
                                 original.payload.end());
              if (config_.transport_cc) rtx.transport_sequence = transport_sequence_++;
              auto bytes = rtp::write(rtx, config_.extensions);
              const std::size_t size = bytes.size();
              if (send_rtp_(bytes)) {
                if (rtx.transport_sequence) {
                  estimator_.on_packet_sent(*rtx.transport_sequence, size, now);
                }
                ++s->retransmitted_packets;
                s->retransmitted_bytes += original.payload.size();
              }
            }
          }
        } else if constexpr (std::is_same_v<T, rtcp::Pli>) {
          for (auto& s : sends_) {
            if (s->ssrc != m.media_ssrc) continue;
            ++s->plis;
            if (s->video) s->video->request_key_frame();
          }
        } else if constexpr (std::is_same_v<T, rtcp::Fir>) {
          for (const auto& e : m.entries) {
            for (auto& s : sends_) {
              if (s->ssrc != e.ssrc) continue;
              ++s->firs;
              if (s->video) s->video->request_key_frame();
            }
          }
        } else if constexpr (std::is_same_v<T, rtcp::TransportFeedback>) {
          if (!config_.transport_cc) return;
          estimator_.on_feedback(m, now_us());
          allocate();
        } else if constexpr (std::is_same_v<T, rtcp::Bye>) {
          // The peer's stream ended; its statistics stay.
        }
      },
      message);
}

std::vector<json::Value> SessionImpl::stats(std::int64_t /*now*/) {
  const double timestamp = static_cast<double>(wall_us()) / 1000.0;
  std::vector<json::Value> out;
  const auto base = [&](json::Object& o, const std::string& id, const char* type,
                        const std::string& kind) {
    o.insert("id", id);
    o.insert("type", type);
    o.insert("timestamp", timestamp);
    o.insert("kind", kind);
    o.insert("mediaType", kind);
    o.insert("transportId", "T01");
  };
  for (const auto& s : sends_) {
    const bool video = s->config.kind == MediaKind::Video;
    const std::string kind = video ? "video" : "audio";
    const std::string id = std::string(video ? "OTV" : "OTA") + std::to_string(s->ssrc);
    const std::string remote_id = std::string(video ? "RIV" : "RIA") + std::to_string(s->ssrc);
    json::Object o;
    base(o, id, "outbound-rtp", kind);
    o.insert("ssrc", static_cast<std::uint64_t>(s->ssrc));
    o.insert("mid", s->config.mid);
    o.insert("packetsSent", s->packets);
    o.insert("bytesSent", s->bytes);
    o.insert("headerBytesSent", s->header_bytes);
    o.insert("retransmittedPacketsSent", s->retransmitted_packets);
    o.insert("retransmittedBytesSent", s->retransmitted_bytes);
    o.insert("nackCount", s->nacks);
    o.insert("active", s->config.sender->get_parameters().encodings.front().active);
    if (video) {
      o.insert("pliCount", s->plis);
      o.insert("firCount", s->firs);
      o.insert("rtxSsrc", static_cast<std::uint64_t>(s->rtx_ssrc));
      const VideoSendStats v = s->video ? s->video->stats() : VideoSendStats{};
      o.insert("framesEncoded", v.frames_encoded);
      o.insert("keyFramesEncoded", v.key_frames);
      o.insert("framesPerSecond", v.fps);
      o.insert("frameWidth", v.width);
      o.insert("frameHeight", v.height);
      o.insert("targetBitrate", v.target_bps);
      o.insert("qualityLimitationReason", v.limited ? "bandwidth" : "none");
    } else if (s->audio) {
      o.insert("targetBitrate", s->audio->bitrate());
    }
    if (s->remote_report) o.insert("remoteId", remote_id);
    out.emplace_back(std::move(o));
    if (s->remote_report) {
      const auto& b = *s->remote_report;
      json::Object r;
      base(r, remote_id, "remote-inbound-rtp", kind);
      r.insert("ssrc", static_cast<std::uint64_t>(s->ssrc));
      r.insert("localId", id);
      r.insert("packetsLost", static_cast<std::int64_t>(b.cumulative_lost));
      r.insert("fractionLost", b.fraction_lost / 256.0);
      r.insert("jitter", b.jitter / (video ? 90000.0 : 48000.0));
      if (s->rtt_ms) r.insert("roundTripTime", *s->rtt_ms / 1000.0);
      out.emplace_back(std::move(r));
    }
    if (s->attached) {
      json::Object m;
      base(m, std::string("SO") + kind + std::to_string(s->ssrc), "media-source", kind);
      m.insert("trackIdentifier", s->attached->id());
      if (auto* audio = dynamic_cast<LocalAudioTrack*>(s->attached.get())) {
        const AudioLevel level = audio->level();
        m.insert("audioLevel", level.audio_level);
        m.insert("totalAudioEnergy", level.total_audio_energy);
        m.insert("totalSamplesDuration", level.total_samples_duration);
      } else if (auto* v = dynamic_cast<LocalVideoTrack*>(s->attached.get())) {
        if (auto size = v->source()->last_size()) {
          m.insert("width", size->first);
          m.insert("height", size->second);
        }
        m.insert("framesPerSecond", v->source()->framerate());
      }
      out.emplace_back(std::move(m));
    }
  }
  for (const auto& r : receives_) {
    if (r->ssrcs.empty()) continue;
    const bool video = r->config.kind == MediaKind::Video;
    const std::string kind = video ? "video" : "audio";
    const std::uint32_t ssrc = *r->ssrcs.begin();
    json::Object o;
    base(o, std::string(video ? "ITV" : "ITA") + std::to_string(ssrc), "inbound-rtp", kind);
    const ReceiveCounters& c = r->counters;
    o.insert("ssrc", static_cast<std::uint64_t>(ssrc));
    o.insert("mid", r->config.mid);
    o.insert("trackIdentifier", r->config.receiver->track()->id());
    o.insert("packetsReceived", c.packets);
    o.insert("packetsLost", c.lost());
    o.insert("bytesReceived", c.bytes);
    o.insert("headerBytesReceived", c.header_bytes);
    o.insert("jitter", c.jitter / (video ? 90000.0 : 48000.0));
    o.insert("lastPacketReceivedTimestamp", static_cast<double>(c.last_packet_wall_ms));
    o.insert("nackCount", r->nacks_sent);
    if (video) {
      std::lock_guard lock(r->video->mutex);
      const auto& v = *r->video;
      o.insert("framesReceived", v.frames_received);
      o.insert("framesDecoded", v.frames_decoded);
      o.insert("framesDropped", v.frames_dropped);
      o.insert("framesPerSecond", static_cast<double>(v.recent_ms.size()));
      o.insert("freezeCount", v.freeze_count);
      o.insert("frameWidth", v.width);
      o.insert("frameHeight", v.height);
      o.insert("jitterBufferDelay", v.jitter_buffer_delay);
      o.insert("jitterBufferEmittedCount", v.emitted);
      o.insert("pliCount", r->plis_sent);
      o.insert("firCount", r->firs_sent);
    } else {
      const media::JitterStats a = r->audio->buffer.stats();
      o.insert("totalSamplesReceived", a.total_samples_received);
      o.insert("concealedSamples", a.concealed_samples);
      o.insert("concealmentEvents", a.concealment_events);
      o.insert("jitterBufferDelay", a.jitter_buffer_delay);
      o.insert("jitterBufferEmittedCount", a.jitter_buffer_emitted_count);
      o.insert("fecPacketsReceived", a.fec_recovered);
      o.insert("packetsDiscarded", a.packets_discarded);
      o.insert("audioLevel", a.audio_level);
      o.insert("totalAudioEnergy", a.total_audio_energy);
      o.insert("totalSamplesDuration", a.total_samples_duration);
    }
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace

std::shared_ptr<MediaSession> MediaSession::create(std::shared_ptr<EventLoop> network,
                                                   std::shared_ptr<MediaEngine> engine, Send rtp,
                                                   Send rtcp) {
  return std::make_shared<SessionImpl>(std::move(network), std::move(engine), std::move(rtp),
                                       std::move(rtcp));
}

}  // namespace tavrin::call::rtc
