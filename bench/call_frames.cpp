// Call video to the page: three 720p30 VP8 streams through frame forwarders
// into a real page's channels, against the same messages sent straight to the
// channels from the producing threads (the forwarders' floor) and against
// an idle page (the main thread's floor). The page reports how late each
// frame arrived; the main thread's CPU time over each round says how busy
// the GTK thread was.
//
//   tests/support/run-headless build/bench/call_frames [seconds per round]
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/calls/frame_forwarder.hpp"
#include "app/context/generated_context.hpp"
#include "base/owned_thread.hpp"
#include "base/process_settings.hpp"
#include "call/media/vp8_encoder.hpp"
#include "webview/app.hpp"
#include "webview/assets.hpp"

std::span<const std::uint8_t> call_frames_site_assets();

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 3;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
constexpr int kLoopFrames = 90;  // one key frame per loop
constexpr int kBitrate = 1'500'000;

struct EncodedLoop {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<bool> key;
};

// A moving gradient, so the encoder has real work and real sizes.
EncodedLoop encode_loop() {
  auto encoder = call::media::Vp8Encoder::create({kWidth, kHeight, double(kFps), kBitrate, false});
  std::vector<std::uint8_t> y(kWidth * kHeight), u(kWidth * kHeight / 4), v(u.size());
  EncodedLoop loop;
  for (int i = 0; loop.frames.size() < kLoopFrames && i < 10 * kLoopFrames; ++i) {
    for (int r = 0; r < kHeight; ++r)
      for (int c = 0; c < kWidth; ++c) y[r * kWidth + c] = std::uint8_t((r + c + 4 * i) & 0xff);
    for (std::size_t k = 0; k < u.size(); ++k) {
      u[k] = std::uint8_t((k / 7 + i) & 0xff);
      v[k] = std::uint8_t((k / 11 + 2 * i) & 0xff);
    }
    auto frame = encoder->encode(y.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2,
                                 std::int64_t(i) * 3000, loop.frames.empty());
    if (!frame) continue;
    loop.key.push_back(frame->key);
    loop.frames.push_back(std::move(frame->data));
  }
  return loop;
}

std::int64_t epoch_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// User and system time of one thread, in seconds.
double thread_cpu_seconds(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Sends `loop` on every stream at 30 fps for `seconds`, through `send`.
template <class Send>
void produce(const EncodedLoop& loop, double seconds, Send send) {
  std::vector<std::thread> threads;
  for (int s = 0; s < kStreams; ++s) {
    threads.emplace_back([&, s] {
      auto start = Clock::now() + std::chrono::milliseconds(11 * s);  // not in lock step
      auto period = std::chrono::microseconds(1'000'000 / kFps);
      int count = int(seconds * kFps);
      for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + i * period);
        std::size_t f = std::size_t(i) % loop.frames.size();
        send(s, loop.frames[f], std::uint8_t(loop.key[f] ? 1 : 0), epoch_micros());
      }
    });
  }
  for (auto& t : threads) t.join();
}

std::vector<std::uint8_t> frame_message(const std::vector<std::uint8_t>& payload, std::uint8_t kind,
                                        std::int64_t number) {
  std::vector<std::uint8_t> message(9 + payload.size());
  message[0] = kind;
  auto n = std::uint64_t(number < 1 ? 0 : number);
  for (int i = 0; i < 8; ++i) message[1 + i] = std::uint8_t(n >> (56 - 8 * i));
  std::copy(payload.begin(), payload.end(), message.begin() + 9);
  return message;
}

struct Bench {
  EncodedLoop loop;
  double seconds = 10;
  pid_t main_tid = getpid();
  std::vector<double> busy;  // per round, in order
  bool ok = true;
  std::vector<std::thread> rounds;  // joined once the page is done
};

void run_round(Bench& bench, webview::InvokeCall& call) {
  const std::string mode = call.args.find("mode") && call.args.find("mode")->if_string()
                               ? *call.args.find("mode")->if_string()
                               : "";
  std::vector<calls::PageChannel> channels;
  for (int s = 0; s < kStreams; ++s) {
    auto channel = call.channel("stream" + std::to_string(s));
    if (!channel) return call.responder.reject(channel.error().chain_text());
    channels.push_back(std::make_shared<const webview::Channel>(*channel));
  }
  bench.rounds.emplace_back([&bench, mode, channels, responder = call.responder] {
    double cpu0 = thread_cpu_seconds(bench.main_tid);
    auto t0 = Clock::now();
    if (mode == "idle") {
      std::this_thread::sleep_for(std::chrono::duration<double>(bench.seconds));
    } else if (mode == "direct") {
      produce(bench.loop, bench.seconds,
              [&](int s, const std::vector<std::uint8_t>& payload, std::uint8_t kind,
                  std::int64_t number) {
                channels[s]->send_bytes(frame_message(payload, kind, number));
              });
    } else {
      std::vector<calls::SharedFrameSink> sinks;
      std::vector<std::shared_ptr<calls::FrameForwarder>> forwarders;
      for (int s = 0; s < kStreams; ++s) {
        auto [sink, forwarder] = calls::start_frame_forwarder(channels[s]);
        sinks.push_back(std::move(sink));
        forwarders.push_back(std::move(forwarder));
      }
      produce(bench.loop, bench.seconds,
              [&](int s, const std::vector<std::uint8_t>& payload, std::uint8_t kind,
                  std::int64_t number) { (*sinks[s])(payload, kind, number); });
    }
    // Let the last frames arrive before the page counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    bench.busy.push_back((thread_cpu_seconds(bench.main_tid) - cpu0) / wall);
    responder.resolve(json::Value());
  });
}

double number_of(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v && v->as_f64() ? *v->as_f64() : NAN;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::apply_process_settings();
  Bench bench;
  if (argc > 1) bench.seconds = std::atof(argv[1]);
  if (!(bench.seconds > 0)) bench.seconds = 10;
  bench.loop = encode_loop();
  std::size_t total = 0;
  for (auto& f : bench.loop.frames) total += f.size();
  std::printf("call_frames: %d streams of %dx%d VP8 at %d fps, %.0f kbit/s each, %.0f s rounds\n",
              kStreams, kWidth, kHeight, kFps,
              double(total) * 8 * kFps / double(bench.loop.frames.size()) / 1000, bench.seconds);

  auto table = webview::read_asset_blob(call_frames_site_assets());
  if (!table) {
    std::fprintf(stderr, "call_frames: %s\n", table.error().chain_text().c_str());
    return 1;
  }
  webview::Builder builder;
  builder.invoke_handler([&bench](webview::InvokeCall& call) {
    if (call.command == "frames_modes") {
      call.responder.resolve(json::Value::array({"idle", "direct", "forwarders"}));
    } else if (call.command == "frames_round") {
      run_round(bench, call);
    } else if (call.command == "frames_report") {
      const json::Value& a = call.args;
      const std::string mode = a.find("mode") ? *a.find("mode")->if_string() : "";
      double busy = bench.busy.empty() ? NAN : bench.busy.back() * 100;
      double p95 = number_of(a, "p95_ms");
      std::printf(
          "%-11s frames %5.0f  delay p50 %6.2f ms  p95 %6.2f ms  max %7.2f ms  "
          "main thread busy %5.1f%%\n",
          mode.c_str(), number_of(a, "frames"), number_of(a, "p50_ms"), p95, number_of(a, "max_ms"),
          busy);
      if (mode == "forwarders") {
        bool met = p95 < 50 && busy < 25;
        std::printf("targets (p95 < 50 ms, main thread < 25%%): %s\n", met ? "met" : "NOT met");
        bench.ok = met;
      }
      call.responder.resolve(json::Value());
    } else if (call.command == "frames_done") {
      call.responder.resolve(json::Value());
      call.app().exit(bench.ok ? 0 : 3);
    } else if (call.command == "frames_failed") {
      std::fprintf(stderr, "call_frames: the page failed: %s\n",
                   call.args.find("error") ? call.args.find("error")->if_string()->c_str() : "");
      call.responder.resolve(json::Value());
      call.app().exit(1);
    } else {
      return false;
    }
    return true;
  });
  auto app = builder.build(app::build_generated_context(*table), argc > 0 ? 1 : 0, argv);
  if (!app) {
    std::fprintf(stderr, "call_frames: %s\n", app.error().chain_text().c_str());
    return 1;
  }
  const int code = webview::run(*app);
  for (std::thread& round : bench.rounds) round.join();
  // The forwarders' workers end once their last sink went with its round.
  if (std::size_t left = process_threads().join(std::chrono::seconds(10)); left > 0)
    std::fprintf(stderr, "call_frames: %zu forwarder threads did not end\n", left);
  return code;
}
