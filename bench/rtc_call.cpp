// A call between two of our peer connections on loopback, 720p30 VP8 and
// Opus, against the floor: GStreamer doing both peers' work on the same
// pictures and sound. Its sender encodes with the same settings (vp8enc,
// opusenc), payloads, protects (srtpenc) and sends over UDP; its receiver
// takes the packets, unprotects them (srtpdec), depayloads the video into
// whole frames and decodes the sound (opusdec) into fakesinks. Our receiving
// peer passes video frames on whole, undecoded, so the floor decodes none
// either.
//
//   rtc_call [seconds] [rounds] [busy]   (default 10 s per side, 3 rounds)
//
// "busy" runs what else the app does beside both sides: a 30 MiB calendar
// file's road (read, checked, its payload and JSON text, the engine's
// arguments, their pages given back as they die) over and over on a thread
// of its own, and a stream of 2000 events a second parsed and written as
// JSON on one thread and freed on another; their threads' CPU time is left
// out of each side's. TAVRIN_BENCH_DEFAULT_ARENAS=1 runs it all with the
// allocator's default arenas instead of the app's one, to compare.
//
// Each round measures the floor and our call, after a warm-up each, the
// floor first in every other round, under the app's process settings.
// Prints the median CPU time per second of each and the ratio of the
// medians (target: at most 1.0, no more CPU than GStreamer doing the same
// work), the minor page faults per second of each beside it, and the
// latency from capture to the
// receiving transformer (video, p95 under 60 ms) and from capture to
// playout (audio, p95 under 100 ms), over all rounds, and the process's
// largest resident set. Exits with 1 when a target is missed.
#include <fcntl.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/paths.hpp"
#include "base/process_settings.hpp"
#include "bench/calendar_file.hpp"
#include "call/rtc/buffer_pool.hpp"
#include "call/rtc/peer_connection.hpp"

namespace {

using namespace tavrin::call;
using namespace tavrin::call::rtc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
constexpr int kBitrate = 2'500'000;
constexpr int kCounterBits = 24;
constexpr int kCounterBlock = 32;
constexpr int kMarkerEveryMs = 400;

// ---------------------------------------------------------------------------
// What else the app does meanwhile, when busy

// A calendar file's road as the app's, over and over, and a stream of
// events; the CPU time of its threads so far.
class SideLoad {
 public:
  explicit SideLoad(std::string calendar) : calendar_(std::move(calendar)) {
    start([this] { calendar_roads(); });
    start([this] { produce_events(); });
    start([this] { free_events(); });
  }
  ~SideLoad() {
    stop_ = true;
    queue_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  double cpu_seconds() const {
    double total = 0;
    for (clockid_t clock : clocks_) {
      timespec t{};
      clock_gettime(clock, &t);
      total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    return total;
  }
  int roads() const { return roads_.load(); }
  long events() const { return events_.load(); }

 private:
  void start(std::function<void()> fn) {
    threads_.emplace_back(std::move(fn));
    clockid_t clock;
    pthread_getcpuclockid(threads_.back().native_handle(), &clock);
    clocks_.push_back(clock);
  }
  // Read into room made once, checked, its payload and that payload's JSON
  // text, then the engine's arguments written from it; each large block's
  // pages go back as it dies, as in the app.
  void calendar_roads() {
    while (!stop_) {
      {
        const int fd = ::open(calendar_.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        tavrin::LargeText bytes;
        bytes.reserve(static_cast<std::size_t>(st.st_size));
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
          bytes.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        if (!tavrin::is_valid_utf8(bytes)) std::exit(2);
        tavrin::json::Object members;
        members.insert("name", "bench.ics");
        members.insert("text", std::move(bytes));
        tavrin::json::Value payload(std::move(members));
        if (tavrin::json::text_size(payload) == 0) std::exit(2);
        tavrin::LargeText text = tavrin::json::to_text(payload);
        tavrin::free_giving_back(payload);
        tavrin::LargeText arguments(text.size() + 48, '\0');
        std::memcpy(arguments.data() + 24, text.data(), text.size());
      }
      ++roads_;
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(20ms);
    }
  }
  // 2000 events a second of 100 B to 4 KiB, parsed from the service's text
  // and written again for the page, then freed on another thread.
  void produce_events() {
    std::uint32_t state = 12345;
    auto next = Clock::now();
    long n = 0;
    while (!stop_) {
      next += 5ms;
      std::this_thread::sleep_until(next);
      for (int i = 0; i < 10; ++i, ++n) {
        state = state * 1664525u + 1013904223u;
        const std::string wire = R"({"type":"message","room":"room-)" + std::to_string(n % 37) +
                                 R"(","id":)" + std::to_string(n) + R"(,"text":")" +
                                 std::string(100 + state % 4000, 'm') +
                                 R"(","at":"2027-01-04T10:00:00Z","seen":[1,2,3]})";
        auto event = tavrin::json::parse(wire);
        if (!event) std::exit(2);
        tavrin::LargeText text = tavrin::json::to_text(*event);
        std::lock_guard lock(queue_mu_);
        queue_.push_back(std::move(text));
      }
      queue_cv_.notify_one();
    }
  }
  void free_events() {
    std::deque<tavrin::LargeText> taken;
    while (true) {
      {
        std::unique_lock lock(queue_mu_);
        queue_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_ && queue_.empty()) return;
        taken.swap(queue_);
      }
      events_ += static_cast<long>(taken.size());
      taken.clear();
    }
  }

  const std::string calendar_;
  std::atomic<bool> stop_{false};
  std::atomic<int> roads_{0};
  std::atomic<long> events_{0};
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<tavrin::LargeText> queue_;
  std::vector<clockid_t> clocks_;
  std::vector<std::thread> threads_;
};

const SideLoad* side_load = nullptr;

// CPU time and minor page faults of this process so far: of the side
// load's threads, the CPU time is left out, and the faults are in.
struct Usage {
  double cpu_seconds = 0;
  long minor_faults = 0;
};

Usage usage() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return {static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
              static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6 -
              (side_load ? side_load->cpu_seconds() : 0),
          r.ru_minflt};
}

// What a side used per second of its measured window.
struct Rates {
  double cpu = 0;     // CPU s/s
  double faults = 0;  // minor page faults per second
};

Rates rates_since(const Usage& before, int seconds) {
  const Usage now = usage();
  return {(now.cpu_seconds - before.cpu_seconds) / seconds,
          static_cast<double>(now.minor_faults - before.minor_faults) / seconds};
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---------------------------------------------------------------------------
// The pictures and the sound both sides get

// A moving picture with fine detail, so that the encoder has real work; a
// frame counter drawn as big blocks in the top row survives encoding and
// tells, once decoded, which capture a received frame was.
class Pictures {
 public:
  Pictures() {
    std::uint32_t state = 2463534242u;
    for (int i = 0; i < 30; ++i) {
      auto b = I420Buffer::create(kWidth, kHeight);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          state ^= state << 13;
          state ^= state >> 17;
          state ^= state << 5;
          const int box = (x / 80 + y / 80 + i) % 2 == 0 ? 60 : 0;
          b->y()[y * b->stride_y() + x] =
              static_cast<std::uint8_t>((x + 3 * i) / 8 + (y / 6) + box + (state & 0x03));
        }
      }
      std::memset(b->u(), 128 - i, static_cast<std::size_t>(b->stride_u()) * b->chroma_height());
      std::memset(b->v(), 128 + i, static_cast<std::size_t>(b->stride_v()) * b->chroma_height());
      frames_.push_back(std::move(b));
    }
  }
  // Frame `n` with its counter drawn in, in a buffer from the pool, as the
  // app's capture delivers.
  std::shared_ptr<I420Buffer> frame(int n) const {
    const auto& base = frames_[static_cast<std::size_t>(n) % frames_.size()];
    auto b = pool_.take(kWidth, kHeight);
    std::memcpy(b->y(), base->y(), static_cast<std::size_t>(kWidth) * kHeight);
    std::memcpy(b->u(), base->u(),
                static_cast<std::size_t>(b->stride_u()) * b->chroma_height() * 2);
    for (int bit = 0; bit < kCounterBits; ++bit) {
      const std::uint8_t value = ((n >> bit) & 1) != 0 ? 235 : 16;
      for (int y = 0; y < kCounterBlock; ++y) {
        std::memset(b->y() + y * b->stride_y() + bit * kCounterBlock, value, kCounterBlock);
      }
    }
    return b;
  }

 private:
  std::vector<std::shared_ptr<I420Buffer>> frames_;
  mutable I420BufferPool pool_;
};

int read_counter(const vpx_image_t* image) {
  int n = 0;
  for (int bit = 0; bit < kCounterBits; ++bit) {
    const int x = bit * kCounterBlock + kCounterBlock / 2;
    const int y = kCounterBlock / 2;
    if (image->planes[0][y * image->stride[0] + x] > 128) n |= 1 << bit;
  }
  return n;
}

// 10 ms of sound: silence, with a 1 kHz tone for 20 ms every marker period.
void sound(std::int16_t* out, std::int64_t chunk, bool* marker_start) {
  const std::int64_t per = kMarkerEveryMs / 10;
  const std::int64_t phase = chunk % per;
  *marker_start = phase == 0;
  for (int i = 0; i < 480; ++i) {
    out[i] =
        phase < 2 ? static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 1000 * i / 48000.0)) : 0;
  }
}

// ---------------------------------------------------------------------------
// Our call

class Observer : public PeerConnectionObserver {
 public:
  std::function<void(const IceCandidate&)> forward;
  std::mutex mutex;
  std::vector<IceCandidate> early;
  std::atomic<bool> connected{false};
  void on_ice_candidate(const IceCandidate& c) override {
    std::lock_guard lock(mutex);
    if (forward) {
      forward(c);
    } else {
      early.push_back(c);
    }
  }
  void on_ice_gathering_change(IceGatheringState) override {}
  void on_connection_change(PeerConnectionState s) override {
    if (s == PeerConnectionState::Connected) connected = true;
  }
  std::function<void(std::shared_ptr<RtpTransceiver>)> on_track_hook;
  void on_track(std::shared_ptr<RtpTransceiver> t) override {
    if (on_track_hook) on_track_hook(t);
  }
};

struct ReceivedFrame {
  std::int64_t at_us = 0;
  std::vector<std::uint8_t> data;
};

class Keeper : public FrameTransformer {
 public:
  FrameFate transform(TransformableFrame& frame) override {
    std::lock_guard lock(mutex);
    frames.push_back({now_us(), {frame.payload().begin(), frame.payload().end()}});
    return FrameFate::Forward;
  }
  std::mutex mutex;
  std::vector<ReceivedFrame> frames;
};

std::string description(PeerConnection& pc, bool offer) {
  std::promise<std::expected<std::string, std::string>> reply;
  auto got = reply.get_future();
  OfferOptions o;
  o.raw_packetization = true;
  auto done = [&reply](std::expected<std::string, std::string> sdp) {
    reply.set_value(std::move(sdp));
  };
  if (offer) {
    pc.create_offer(o, done);
  } else {
    pc.create_answer(o, done);
  }
  auto sdp = got.get();
  if (!sdp) {
    std::fprintf(stderr, "description: %s\n", sdp.error().c_str());
    std::exit(2);
  }
  return *sdp;
}

// Feeds pictures and sound in real time, noting when each was captured.
class Capture {
 public:
  using VideoSink = std::function<void(std::shared_ptr<I420Buffer>, std::int64_t)>;
  using AudioSink = std::function<void(const std::int16_t*)>;
  Capture(const Pictures& pictures, VideoSink video, AudioSink audio)
      : pictures_(pictures), video_(std::move(video)), audio_(std::move(audio)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Capture() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::int64_t> video_times() {
    std::lock_guard lock(mutex_);
    return video_times_;
  }
  std::vector<std::int64_t> marker_times() {
    std::lock_guard lock(mutex_);
    return marker_times_;
  }

 private:
  void run() {
    auto next = Clock::now();
    std::int64_t tick = 0;
    int frame = 0;
    std::int16_t chunk[480];
    while (!stop_) {
      next += 10ms;
      std::this_thread::sleep_until(next);
      bool marker = false;
      sound(chunk, tick, &marker);
      {
        std::lock_guard lock(mutex_);
        if (marker) marker_times_.push_back(now_us());
      }
      audio_(chunk);
      // A picture every 33.3 ms: on ticks 0, 3, 7, 10, 13, 17, ...
      if (tick * kFps / 100 != (tick - 1) * kFps / 100 || tick == 0) {
        const std::int64_t at = now_us();
        {
          std::lock_guard lock(mutex_);
          video_times_.push_back(at);
        }
        video_(pictures_.frame(frame++), at);
      }
      ++tick;
    }
  }
  const Pictures& pictures_;
  VideoSink video_;
  AudioSink audio_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::int64_t> video_times_;
  std::vector<std::int64_t> marker_times_;
  std::thread thread_;
};

// Reads what the speaker path plays and notes when each marker starts.
class Playout {
 public:
  explicit Playout(int fd) : fd_(fd) {
    thread_ = std::thread([this] { run(); });
  }
  ~Playout() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::int64_t> onsets() {
    std::lock_guard lock(mutex_);
    return onsets_;
  }

 private:
  void run() {
    std::vector<std::int16_t> buffer(4800);
    bool loud = false;
    std::int64_t quiet_since = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size() * 2);
      if (n <= 0) continue;
      const std::int64_t at = now_us();
      const std::size_t count = static_cast<std::size_t>(n) / 2;
      for (std::size_t i = 0; i < count; i += 48) {
        double energy = 0;
        for (std::size_t k = i; k < std::min(count, i + 48); ++k)
          energy += double(buffer[k]) * buffer[k];
        const bool now_loud = std::sqrt(energy / 48) > 2000;
        if (now_loud && !loud && at - quiet_since > 100'000) {
          std::lock_guard lock(mutex_);
          onsets_.push_back(at);
        }
        if (!now_loud && loud) quiet_since = at;
        loud = now_loud;
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::int64_t> onsets_;
  std::thread thread_;
};

struct CallOutcome {
  Rates used;
  std::vector<double> video_ms;
  std::vector<double> audio_ms;
  int frames = 0;
};

CallOutcome run_call(const Pictures& pictures, int seconds) {
  int capture[2];
  int played[2];
  if (::pipe(capture) != 0 || ::pipe(played) != 0) std::exit(2);
  fcntl(played[0], F_SETFL, O_NONBLOCK);
  FactoryOptions sending;
  sending.field_trials = "WebRTC-DependencyDescriptorAdvertised/Enabled/";
  sending.audio_capture_source = "fdsrc fd=" + std::to_string(capture[0]) +
                                 " blocksize=960 ! rawaudioparse format=pcm pcm-format=s16le "
                                 "sample-rate=48000 num-channels=1";
  sending.audio_playout_sink = "fakesink";
  FactoryOptions receiving = sending;
  receiving.audio_capture_source = "audiotestsrc wave=silence is-live=true";
  receiving.audio_playout_sink = "fdsink sync=false fd=" + std::to_string(played[1]);
  auto fa = create_peer_connection_factory(sending);
  auto fb = create_peer_connection_factory(receiving);
  if (!fa || !fb) {
    std::fprintf(stderr, "factory: %s\n", (!fa ? fa.error() : fb.error()).c_str());
    std::exit(2);
  }
  auto oa = std::make_shared<Observer>();
  auto ob = std::make_shared<Observer>();
  auto keeper = std::make_shared<Keeper>();
  ob->on_track_hook = [keeper](std::shared_ptr<RtpTransceiver> t) {
    if (t->media_type() == MediaKind::Video) t->receiver()->set_frame_transformer(keeper);
  };
  auto a = *(*fa)->create_peer_connection({}, {oa, nullptr});
  auto b = *(*fb)->create_peer_connection({}, {ob, nullptr});
  auto mic = *(*fa)->create_audio_track("mic", *(*fa)->create_audio_source({}));
  auto source = (*fa)->create_video_source(false);
  auto cam = *(*fa)->create_video_track("cam", source);
  (void)a->add_track(mic, {"call"});
  (void)a->add_track(cam, {"call"});
  (void)a->set_bitrate(BitrateSettings{{}, kBitrate, kBitrate});

  const auto offer = description(*a, true);
  (void)a->set_local_description(SdpType::Offer, offer);
  (void)b->set_remote_description(SdpType::Offer, offer);
  const auto answer = description(*b, false);
  (void)b->set_local_description(SdpType::Answer, answer);
  (void)a->set_remote_description(SdpType::Answer, answer);
  for (auto [from, to] : {std::pair{oa.get(), b}, std::pair{ob.get(), a}}) {
    std::lock_guard lock(from->mutex);
    from->forward = [to](const IceCandidate& c) { (void)to->add_ice_candidate(c); };
    for (const auto& c : from->early) (void)to->add_ice_candidate(c);
  }

  Playout playout(played[0]);
  Capture feed(
      pictures,
      [source](std::shared_ptr<I420Buffer> frame, std::int64_t at) {
        if (!source->adapt_frame(kWidth, kHeight, at)) return;
        source->on_frame(VideoFrame{std::move(frame), at, 0});
      },
      [fd = capture[1]](const std::int16_t* chunk) { (void)::write(fd, chunk, 960); });

  // Warm up: connect, let the encoder and estimate settle.
  for (int i = 0; i < 100 && !(oa->connected && ob->connected); ++i)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(3s);
  if (!(oa->connected && ob->connected)) {
    std::fprintf(stderr, "the peers did not connect\n");
    std::exit(2);
  }
  const std::int64_t from_us = now_us();
  const Usage before = usage();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  CallOutcome out;
  out.used = rates_since(before, seconds);
  const std::int64_t until_us = now_us();

  // Video: decode what arrived in order, read each frame's counter.
  const auto captured = feed.video_times();
  std::vector<ReceivedFrame> frames;
  {
    std::lock_guard lock(keeper->mutex);
    frames = keeper->frames;
  }
  vpx_codec_ctx_t decoder{};
  vpx_codec_dec_init(&decoder, vpx_codec_vp8_dx(), nullptr, 0);
  for (const auto& f : frames) {
    if (vpx_codec_decode(&decoder, f.data.data(), static_cast<unsigned>(f.data.size()), nullptr,
                         0) != VPX_CODEC_OK) {
      continue;
    }
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* image = vpx_codec_get_frame(&decoder, &iter)) {
      if (f.at_us < from_us || f.at_us > until_us) continue;
      if (static_cast<int>(image->d_w) != kWidth) continue;  // scaled: no counter to read
      const int n = read_counter(image);
      if (n < 0 || static_cast<std::size_t>(n) >= captured.size()) continue;
      out.video_ms.push_back(static_cast<double>(f.at_us - captured[n]) / 1000.0);
      ++out.frames;
    }
  }
  vpx_codec_destroy(&decoder);
  // Audio: each marker to the next onset heard.
  const auto markers = feed.marker_times();
  const auto onsets = playout.onsets();
  for (std::int64_t m : markers) {
    if (m < from_us || m > until_us) continue;
    auto o = std::lower_bound(onsets.begin(), onsets.end(), m);
    if (o != onsets.end() && *o - m < kMarkerEveryMs * 1000) {
      out.audio_ms.push_back(static_cast<double>(*o - m) / 1000.0);
    }
  }
  a->close();
  b->close();
  for (int fd : {capture[0], capture[1], played[0], played[1]}) ::close(fd);
  return out;
}

// ---------------------------------------------------------------------------
// The floor: both peers in GStreamer, with the same encoder settings, SRTP
// and UDP

GstElement* launch(const std::string& text) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "floor: %s\n", error != nullptr ? error->message : "?");
    std::exit(2);
  }
  return pipeline;
}

// Counts the buffers reaching an element of the pipeline.
void count_buffers(GstElement* pipeline, const char* name, std::atomic<int>* count) {
  GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
  GstPad* pad = gst_element_get_static_pad(element, "sink");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        ++*static_cast<std::atomic<int>*>(data);
        return GST_PAD_PROBE_OK;
      },
      count, nullptr);
  gst_object_unref(pad);
  gst_object_unref(element);
}

int bound_port(GstElement* pipeline, const char* name) {
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), name);
  int port = 0;
  g_object_get(source, "port", &port, nullptr);
  gst_object_unref(source);
  if (port == 0) {
    std::fprintf(stderr, "floor: %s bound no port\n", name);
    std::exit(2);
  }
  return port;
}

Rates run_gstreamer(const Pictures& pictures, int seconds) {
  gst_init(nullptr, nullptr);
  const std::string key = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B";
  const std::string cipher =
      "rtp-cipher=aes-128-gcm rtp-auth=null rtcp-cipher=aes-128-gcm rtcp-auth=null";
  // The receiver first: its sockets take free ports, which the sender sends to.
  auto protected_caps = [&key](const char* media, int pt, int rate, const char* name,
                               const char* ssrc) {
    return std::string("\"application/x-srtp,media=(string)") + media + ",payload=(int)" +
           std::to_string(pt) + ",clock-rate=(int)" + std::to_string(rate) +
           ",encoding-name=(string)" + name + ",ssrc=(uint)" + ssrc + ",srtp-key=(buffer)" + key +
           ",srtp-cipher=(string)aes-128-gcm,srtp-auth=(string)null,"
           "srtcp-cipher=(string)aes-128-gcm,srtcp-auth=(string)null\"";
  };
  GstElement* receiver =
      launch("udpsrc name=vin address=127.0.0.1 port=0 caps=" +
             protected_caps("video", 96, 90000, "VP8", "1111") +
             " ! srtpdec ! rtpvp8depay ! fakesink name=vout sync=false async=false "
             "udpsrc name=ain address=127.0.0.1 port=0 caps=" +
             protected_caps("audio", 111, 48000, "OPUS", "2222") +
             " ! srtpdec ! rtpopusdepay ! opusdec ! fakesink name=aout sync=false async=false");
  // What reaches the sinks shows the receiver did its work.
  std::atomic<int> frames{0}, sound{0};
  count_buffers(receiver, "vout", &frames);
  count_buffers(receiver, "aout", &sound);
  gst_element_set_state(receiver, GST_STATE_PLAYING);
  gst_element_get_state(receiver, nullptr, nullptr, GST_CLOCK_TIME_NONE);
  const std::string srtp = " ! srtpenc key=" + key + " " + cipher +
                           " ! udpsink host=127.0.0.1 sync=false async=false port=";
  GstElement* sender = launch(
      "appsrc name=v is-live=true format=time do-timestamp=true "
      "caps=video/x-raw,format=I420,width=1280,height=720,framerate=30/1 ! "
      "vp8enc deadline=1 cpu-used=-8 threads=1 target-bitrate=" +
      std::to_string(kBitrate) +
      " end-usage=cbr lag-in-frames=0 error-resilient=default static-threshold=1 "
      "noise-sensitivity=0 undershoot=100 overshoot=15 buffer-initial-size=500 "
      "buffer-optimal-size=600 buffer-size=1000 max-intra-bitrate=300 keyframe-mode=disabled "
      "min-quantizer=2 max-quantizer=56 dropframe-threshold=30 token-partitions=0 ! "
      "rtpvp8pay mtu=1200 pt=96 ssrc=1111" +
      srtp + std::to_string(bound_port(receiver, "vin")) +
      " appsrc name=a is-live=true format=time do-timestamp=true "
      "caps=audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved ! "
      "opusenc bitrate=32000 frame-size=20 ! rtpopuspay pt=111 ssrc=2222" +
      srtp + std::to_string(bound_port(receiver, "ain")));
  GstElement* video = gst_bin_get_by_name(GST_BIN(sender), "v");
  GstElement* audio = gst_bin_get_by_name(GST_BIN(sender), "a");
  gst_element_set_state(sender, GST_STATE_PLAYING);
  Rates used;
  {
    Capture feed(
        pictures,
        [video](std::shared_ptr<I420Buffer> frame, std::int64_t) {
          const std::size_t size = static_cast<std::size_t>(kWidth) * kHeight * 3 / 2;
          GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
          gst_buffer_fill(buffer, 0, frame->y(), size);
          gst_app_src_push_buffer(GST_APP_SRC(video), buffer);
        },
        [audio](const std::int16_t* chunk) {
          GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 960, nullptr);
          gst_buffer_fill(buffer, 0, chunk, 960);
          gst_app_src_push_buffer(GST_APP_SRC(audio), buffer);
        });
    std::this_thread::sleep_for(3s);
    const Usage before = usage();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    used = rates_since(before, seconds);
  }
  gst_element_set_state(sender, GST_STATE_NULL);
  gst_element_set_state(receiver, GST_STATE_NULL);
  // 30 frames and 50 Opus packets a second.
  if (frames < 15 * seconds || sound < 25 * seconds) {
    std::fprintf(stderr, "floor: the receiver passed on %d frames and decoded %d sound packets\n",
                 frames.load(), sound.load());
    std::exit(2);
  }
  gst_object_unref(video);
  gst_object_unref(audio);
  gst_object_unref(sender);
  gst_object_unref(receiver);
  return used;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* arenas = std::getenv("TAVRIN_BENCH_DEFAULT_ARENAS");
  const bool default_arenas = arenas && *arenas == '1';
  tavrin::apply_process_settings({.one_arena = !default_arenas});
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const bool busy = argc > 3 && std::strcmp(argv[3], "busy") == 0;
  std::printf("allocator: %s%s\n", default_arenas ? "default arenas" : "one arena (the app's)",
              busy ? "; busy: a calendar file's road and 2000 events/s beside each side" : "");
  const Pictures pictures;
  const std::string calendar = "/tmp/rtc_call-" + std::to_string(::getpid()) + "-calendar.ics";
  std::unique_ptr<SideLoad> load;
  const auto load_from = Clock::now();
  if (busy) {
    tavrin::bench::write_calendar(calendar, 30);
    load = std::make_unique<SideLoad>(calendar);
    side_load = load.get();
  }
  std::vector<double> floors, ours, floor_faults, our_faults;
  CallOutcome all;
  for (int round = 0; round < rounds; ++round) {
    CallOutcome call;
    Rates floor;
    if (round % 2 == 0) {
      floor = run_gstreamer(pictures, seconds);
      call = run_call(pictures, seconds);
    } else {
      call = run_call(pictures, seconds);
      floor = run_gstreamer(pictures, seconds);
    }
    floors.push_back(floor.cpu);
    floor_faults.push_back(floor.faults);
    ours.push_back(call.used.cpu);
    our_faults.push_back(call.used.faults);
    all.video_ms.insert(all.video_ms.end(), call.video_ms.begin(), call.video_ms.end());
    all.audio_ms.insert(all.audio_ms.end(), call.audio_ms.begin(), call.audio_ms.end());
    std::printf(
        "round %d: floor %.3f, ours %.3f CPU s/s (%.2f); minor page faults/s: floor %.0f, "
        "ours %.0f\n",
        round + 1, floors.back(), ours.back(), ours.back() / floors.back(), floor_faults.back(),
        our_faults.back());
    std::fflush(stdout);
  }
  const double floor = median(floors);
  const double call = median(ours);
  const double ratio = call / floor;
  const double video_p95 = percentile(all.video_ms, 0.95);
  const double audio_p95 = percentile(all.audio_ms, 0.95);
  std::printf("medians over %d rounds:\n", rounds);
  std::printf(
      "GStreamer floor (both peers: encode, SRTP, UDP, decrypt, depayload, opusdec): "
      "%.3f CPU s/s\n",
      floor);
  std::printf("our call (both peers, 720p30 VP8 + Opus): %.3f CPU s/s\n", call);
  std::printf("minor page faults: floor %.0f/s, our call %.0f/s\n", median(floor_faults),
              median(our_faults));
  std::printf("ratio: %.2f (target <= 1.00)\n", ratio);
  std::printf(
      "video capture -> receiving transformer: p50 %.1f ms, p95 %.1f ms over %zu frames "
      "(target p95 < 60)\n",
      percentile(all.video_ms, 0.5), video_p95, all.video_ms.size());
  std::printf(
      "audio capture -> playout: p50 %.1f ms, p95 %.1f ms over %zu markers "
      "(target p95 < 100)\n",
      percentile(all.audio_ms, 0.5), audio_p95, all.audio_ms.size());
  if (load) {
    const double took = std::chrono::duration<double>(Clock::now() - load_from).count();
    std::printf("beside it: %d calendar roads, %.0f events/s, %.2f CPU s/s of their own\n",
                load->roads(), double(load->events()) / took, load->cpu_seconds() / took);
    side_load = nullptr;
    load.reset();
    std::remove(calendar.c_str());
  }
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  std::printf("max RSS: %ld MiB\n", r.ru_maxrss >> 10);
  const bool ok = ratio <= 1.0 && video_p95 < 60 && audio_p95 < 100;
  std::printf("%s\n", ok ? "all targets met" : "a target was missed");
  return ok ? 0 : 1;
}
