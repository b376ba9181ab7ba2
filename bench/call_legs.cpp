// What each leg of a call costs: one call engine sending 720p video to 1, 2
// and 4 legs, each joined to a leg of a second, receiving engine in the same
// process, against the same two engines with no leg.
//
//   call_legs [rounds] [seconds] [starts]
//
// Defaults: 5 rounds of 6 s per configuration, 10 starts of each message
// recording kind. With 0 rounds only the recording starts are measured.
//
// The sending engine's camera source gets a 1280x720 moving picture at 30
// frames a second from this program (the engine's own test pattern is drawn
// at 640x360); every leg starts at 2.5 Mbit/s, its ceiling, so that each
// encodes 720p from the start, as the statistics printed beside the figures
// show. Both engines use the silent audio device, so each leg also carries
// Opus both ways.
//
// The configurations alternate within each round (none, 1, 2, 4 legs) and
// each is measured over a fixed window after its warm-up, as process CPU
// time. The first leg costs CPU(1) - CPU(0); each added leg
// (CPU(n) - CPU(1)) / (n - 1). Target: an added leg at most 1.15 times the
// first.
//
// Then `starts` voice and as many video message recordings are started, each
// dropped before the next (the video ones on the engine's test pattern);
// target: every start under 300 ms, the slowest too, since one lost flight
// costs a whole second while the median hides it. Exits with 1 when a
// target is missed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/timing.hpp"
#include "base/process_settings.hpp"
#include "call/controls.hpp"
#include "call/engine.hpp"
#include "call/leg.hpp"
#include "call/message_recording.hpp"
#include "call/negotiation.hpp"
#include "call/rtc_stats.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::call;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 30);
constexpr int kStartBitrate = 2'500'000;
constexpr auto kWarmUp = 4s;
constexpr auto kConnectLimit = 20s;
constexpr int kLegCounts[] = {0, 1, 2, 4};
constexpr auto kRecordingStartLimit = 300.0;  // ms

double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Thirty 720p pictures with fine detail and moving boxes, so that the
// encoders have a camera's work; one second of them repeats.
std::vector<std::shared_ptr<rtc::I420Buffer>> make_pictures() {
  std::vector<std::shared_ptr<rtc::I420Buffer>> out;
  std::uint32_t state = 2463534242u;
  for (int i = 0; i < 30; ++i) {
    auto b = rtc::I420Buffer::create(kWidth, kHeight);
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
    out.push_back(std::move(b));
  }
  return out;
}

// Feeds the sending engine's camera source as a camera would, at the size
// the source asks for.
class Feeder {
 public:
  Feeder(std::shared_ptr<rtc::VideoTrackSource> source,
         const std::vector<std::shared_ptr<rtc::I420Buffer>>& pictures)
      : source_(std::move(source)), pictures_(pictures) {
    thread_ = std::thread([this] { run(); });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    auto next = Clock::now();
    std::size_t n = 0;
    while (!stop_) {
      next += kFrameInterval;
      std::this_thread::sleep_until(next);
      const std::int64_t time_us = rtc::time_millis() * 1000;
      const auto adapted = source_->adapt_frame(kWidth, kHeight, time_us);
      if (!adapted) continue;
      std::shared_ptr<rtc::I420Buffer> picture = pictures_[n++ % pictures_.size()];
      if (adapted->width != kWidth || adapted->height != kHeight) {
        auto scaled = picture->scaled(adapted->width, adapted->height);
        if (!scaled) continue;
        source_->on_frame(rtc::VideoFrame{std::move(scaled), time_us, 0});
        continue;
      }
      source_->on_frame(rtc::VideoFrame{std::move(picture), time_us, 0});
    }
  }
  std::shared_ptr<rtc::VideoTrackSource> source_;
  const std::vector<std::shared_ptr<rtc::I420Buffer>>& pictures_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A leg's connection state as its events tell it.
class Connected {
 public:
  void add(const LegEvent& event) {
    if (const auto* state = std::get_if<LegConnectionState>(&event)) {
      std::lock_guard lock(mutex_);
      connected_ = *state == LegConnectionState::Connected;
      changed_.notify_all();
    }
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kConnectLimit, [&] { return connected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
};

struct LegPair {
  std::shared_ptr<Connected> sending_state = std::make_shared<Connected>();
  std::shared_ptr<Connected> receiving_state = std::make_shared<Connected>();
  std::shared_ptr<LegMedia> sending;
  std::shared_ptr<LegMedia> receiving;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "call_legs: %s\n", what.c_str());
  std::exit(2);
}

std::shared_ptr<CallEngine> make_engine(std::string_view name, VideoSource source) {
  CallEngineConfig config;
  config.dummy_audio = true;
  // The picture comes from this program, not the engine's pattern feed.
  config.video = false;
  config.video_source = source;
  const std::vector<std::uint8_t> label(name.begin(), name.end());
  auto built = build_call_engine(label, std::move(config));
  if (!built) fail("engine: " + built.error());
  return *built;
}

LegPair join(const std::shared_ptr<CallEngine>& sender,
             const std::shared_ptr<CallEngine>& receiver) {
  LegPair pair;
  auto a = create_call_peer_connection(
      sender, [s = pair.sending_state](const LegEvent& e) { s->add(e); }, std::nullopt, false);
  auto b = create_call_peer_connection(
      receiver, [s = pair.receiving_state](const LegEvent& e) { s->add(e); }, std::nullopt, false);
  if (!a || !b) fail("leg: " + (a ? b.error() : a.error()));
  pair.sending = *a;
  pair.receiving = *b;
  auto offer = make_call_offer(*pair.sending, timings().call_gathering_wait);
  if (!offer) fail("offer: " + offer.error());
  auto answer = make_call_answer(*pair.receiving, *offer, timings().call_gathering_wait);
  if (!answer) fail("answer: " + answer.error());
  if (auto applied = apply_remote_description(*pair.sending, *answer); !applied) {
    fail("answer applied: " + applied.error());
  }
  if (auto set = pair.sending->peer_connection->set_bitrate(
          rtc::BitrateSettings{{}, kStartBitrate, kStartBitrate});
      !set) {
    fail("bit rate: " + set.error());
  }
  return pair;
}

// The sending leg's encoded picture size, from its statistics.
std::string sent_size(LegMedia& leg) {
  auto reply = std::make_shared<std::promise<std::string>>();
  auto got = reply->get_future();
  leg.peer_connection->get_stats([reply](std::string json) { reply->set_value(std::move(json)); });
  if (got.wait_for(5s) != std::future_status::ready) return "?";
  auto stats = parse_rtc_stats_json(got.get());
  if (!stats || !stats->video_out) return "?";
  return std::to_string(stats->video_out->frame_width) + "x" +
         std::to_string(stats->video_out->frame_height);
}

struct Measure {
  double cpu_per_second = 0;
  std::map<std::string, int> sizes;  // encoded size at the window's end -> legs
};

Measure run_configuration(const std::shared_ptr<CallEngine>& sender,
                          const std::shared_ptr<CallEngine>& receiver, int legs,
                          std::chrono::seconds window) {
  std::vector<LegPair> pairs;
  for (int i = 0; i < legs; ++i) pairs.push_back(join(sender, receiver));
  for (auto& p : pairs) {
    if (!p.sending_state->wait() || !p.receiving_state->wait()) fail("a leg did not connect");
  }
  std::this_thread::sleep_for(kWarmUp);
  const auto from = Clock::now();
  const double before = cpu_seconds();
  std::this_thread::sleep_for(window);
  const double cpu = cpu_seconds() - before;
  const double wall = std::chrono::duration<double>(Clock::now() - from).count();
  Measure m;
  m.cpu_per_second = cpu / wall;
  for (auto& p : pairs) ++m.sizes[sent_size(*p.sending)];
  for (auto& p : pairs) {
    close_call_leg(*p.sending);
    close_call_leg(*p.receiving);
  }
  return m;
}

// How long each start of a message recording took, in ms.
std::vector<double> recording_starts(bool video, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    CallEngineConfig config;
    config.dummy_audio = true;
    config.video_source = VideoSource::Pattern;
    const auto from = Clock::now();
    auto started = start_message_recording(std::move(config), video, 60s);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - from).count());
    if (!started) fail("message recording: " + started.error());
  }
  return out;
}

// The CPU of 0, 1, 2 and 4 legs over the rounds; false when an added leg
// misses its target.
bool measure_legs(int rounds, std::chrono::seconds window) {
  const auto pictures = make_pictures();

  auto sender = make_engine("bench-sender", VideoSource::Pattern);
  auto receiver = make_engine("bench-receiver", VideoSource::None);
  const std::vector<std::uint8_t> key{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  set_call_key(*sender, 1, key, 0);
  set_call_key(*receiver, 1, key, 1);

  // A first leg makes the engine's tracks; its camera source stays with the
  // engine from then on, fed throughout, legs or not.
  { (void)run_configuration(sender, receiver, 1, 2s); }
  std::shared_ptr<rtc::VideoTrackSource> source;
  {
    std::lock_guard lock(sender->camera_track.mutex);
    if (!sender->camera_track.value) fail("the sending engine made no camera track");
    source = sender->camera_track.value->source;
  }
  Feeder feeder(source, pictures);

  std::map<int, std::vector<double>> cpu;  // legs -> CPU s/s per round
  for (int round = 0; round < rounds; ++round) {
    for (int legs : kLegCounts) {
      const Measure m = run_configuration(sender, receiver, legs, window);
      cpu[legs].push_back(m.cpu_per_second);
      std::printf("round %d, %d leg%s: %.3f CPU s/s", round + 1, legs, legs == 1 ? "" : "s",
                  m.cpu_per_second);
      for (const auto& [size, n] : m.sizes) std::printf(", %d sent at %s", n, size.c_str());
      std::printf("\n");
      std::fflush(stdout);
    }
  }

  // Per round, so that each figure compares configurations measured side by
  // side.
  std::vector<double> first;
  std::map<int, std::vector<double>> added;
  std::map<int, std::vector<double>> ratio;
  for (int round = 0; round < rounds; ++round) {
    const double base = cpu[0][round];
    const double one = cpu[1][round] - base;
    first.push_back(one);
    for (int legs : {2, 4}) {
      const double each = (cpu[legs][round] - cpu[1][round]) / (legs - 1);
      added[legs].push_back(each);
      ratio[legs].push_back(each / one);
    }
  }
  const auto range = [](const std::vector<double>& v) {
    return std::pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  std::printf("\n%d rounds of %lld s per configuration after %lld s of warm-up\n", rounds,
              static_cast<long long>(window.count()),
              static_cast<long long>(std::chrono::seconds(kWarmUp).count()));
  std::printf("engines with no leg (floor): median %.3f CPU s/s\n", median(cpu[0]));
  const auto [f_lo, f_hi] = range(first);
  std::printf("first leg: median %.3f CPU s/s (range %.3f .. %.3f)\n", median(first), f_lo, f_hi);
  bool ok = true;
  for (int legs : {2, 4}) {
    const auto [a_lo, a_hi] = range(added[legs]);
    const auto [r_lo, r_hi] = range(ratio[legs]);
    const double r = median(ratio[legs]);
    std::printf(
        "each added leg with %d legs: median %.3f CPU s/s (range %.3f .. %.3f), "
        "%.2fx the first (range %.2f .. %.2f; target <= 1.15)\n",
        legs, median(added[legs]), a_lo, a_hi, r, r_lo, r_hi);
    ok = ok && r <= 1.15;
  }

  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::apply_process_settings();
  const int rounds = argc > 1 ? std::max(0, std::atoi(argv[1])) : 5;
  const auto window = std::chrono::seconds(argc > 2 ? std::max(2, std::atoi(argv[2])) : 6);
  const int starts_per_kind = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  bool ok = true;
  if (rounds > 0) ok = measure_legs(rounds, window);

  for (bool video : {false, true}) {
    const std::vector<double> starts = recording_starts(video, starts_per_kind);
    const auto slowest = std::max_element(starts.begin(), starts.end());
    const auto missed = std::count_if(starts.begin(), starts.end(),
                                      [](double ms) { return ms >= kRecordingStartLimit; });
    std::printf(
        "%s message recording start: median %.0f ms, slowest %.0f ms (start %d; fastest %.0f ms) "
        "over %d starts, %d at or over the target (target: each under %.0f ms)\n",
        video ? "video" : "voice", median(starts), *slowest,
        static_cast<int>(slowest - starts.begin()) + 1,
        *std::min_element(starts.begin(), starts.end()), starts_per_kind, static_cast<int>(missed),
        kRecordingStartLimit);
    ok = ok && missed == 0;
  }
  std::printf("%s\n", ok ? "all targets met" : "a target was missed");
  return ok ? 0 : 1;
}
