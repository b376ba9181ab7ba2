// What our capture children cost: a camera and a screen read through a
// gst-launch-1.0 child, its pipe and our frame readers into an rtc video
// source, against the floor, the same pipeline run in this process by
// GStreamer into an appsink whose frames are copied into the same kind of
// source the same way.
//
//   camera_feed [rounds] [seconds]   (default 5 rounds of 5 s per side)
//
// Row 1, camera: videotestsrc at 1280x720 and 30 frames a second as the
// camera override, started with run_camera_pipeline and read with
// receive_camera_frame. Row 2, screen: a 1920x1080 Xvfb of this program's
// own (on a display no other server uses) captured by the X11 pipeline at
// 15 frames a second, started with run_screen_pipeline and moved by
// pump_screen_frames. Every frame on both sides goes through
// deliver_i420_frame, in a picture from a pool as in the app, into an
// AdaptedVideoSource whose track has one counting sink. The program runs
// under the app's process settings.
//
// Each side is measured over a fixed window after a warm-up: process CPU time
// of this program (getrusage) plus, for ours, the child's own from
// /proc/<pid>/stat, and the frames the sink got. Ours and the floor alternate
// within each round, their order swapping from round to round. The whole run
// of each side (start to release, ours with RUSAGE_CHILDREN once the child is
// reaped) is printed beside it, start-up included. Xvfb's own work is the
// same for both and left out.
//
// Targets, on the medians: ours at most 1.3 times the floor's CPU, and at
// least 29.5 frames a second for the camera (14.75 for the 15 fps screen).
// Exits with 1 when a target is missed.
#include <dirent.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_process.hpp"
#include "base/process_settings.hpp"
#include "call/capture/camera_pipeline.hpp"
#include "call/capture/screen_backend.hpp"
#include "call/capture/screen_capture.hpp"
#include "call/rtc/buffer_pool.hpp"
#include "call/rtc/tracks.hpp"
#include "tests/support/own_xvfb.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::call;
using namespace tavrin::call::capture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCameraWidth = 1280;
constexpr std::uint64_t kCameraHeight = 720;
constexpr double kCameraFpsGoal = 29.5;
constexpr double kScreenFpsGoal = 14.75;
constexpr double kCpuGoal = 1.3;
constexpr auto kWarmUp = 2s;
constexpr std::string_view kCameraOverride =
    "videotestsrc is-live=true ! video/x-raw,width=1280,height=720,framerate=30/1";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "camera_feed: %s\n", what.c_str());
  std::exit(2);
}

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpu_of(int who) {
  rusage r{};
  getrusage(who, &r);
  return seconds_of(r.ru_utime) + seconds_of(r.ru_stime);
}

double wall_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// The fields of /proc/<pid>/stat after the command name (the state first),
// and the name itself.
std::optional<std::pair<std::string, std::vector<std::string>>> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  if (fields.size() < 13) return std::nullopt;
  return std::pair{text.substr(open + 1, close - open - 1), std::move(fields)};
}

// User and system time of a running process, all its threads.
double child_cpu(pid_t pid) {
  const auto stat = proc_stat(pid);
  if (!stat) fail("no /proc stat for the capture child " + std::to_string(pid));
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(stat->second[11]) + std::stod(stat->second[12])) / ticks;
}

// The gst-launch-1.0 child of this process (the screen capture keeps its
// own out of reach).
pid_t find_launcher_child() {
  const std::string me = std::to_string(::getpid());
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) fail("cannot list /proc");
  pid_t found = -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    const auto stat = proc_stat(pid);
    if (stat && stat->first == "gst-launch-1.0" && stat->second[1] == me) found = pid;
  }
  ::closedir(dir);
  if (found < 0) fail("the screen capture child was not found");
  return found;
}

// ---------------------------------------------------------------------------
// Where every frame goes: a video source with one track and a counting sink

class CountingSink : public rtc::VideoSink {
 public:
  CountingSink(int width, int height) : width_(width), height_(height) {}
  void on_frame(const rtc::VideoFrame& frame) override {
    if (frame.buffer && frame.buffer->width() == width_ && frame.buffer->height() == height_) {
      frames_.fetch_add(1);
    } else {
      misfits_.fetch_add(1);
    }
  }
  std::int64_t frames() const { return frames_.load(); }
  std::int64_t misfits() const { return misfits_.load(); }

 private:
  const int width_;
  const int height_;
  std::atomic<std::int64_t> frames_{0};
  std::atomic<std::int64_t> misfits_{0};
};

struct Delivery {
  Delivery(bool screencast, std::uint64_t width, std::uint64_t height)
      : source(std::make_shared<rtc::AdaptedVideoSource>(screencast)),
        track(std::make_shared<rtc::LocalVideoTrack>("video", source)),
        sink(static_cast<int>(width), static_cast<int>(height)) {
    source->add_track(track);
    track->add_sink(&sink, {});
  }
  ~Delivery() { track->remove_sink(&sink); }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  std::shared_ptr<rtc::AdaptedVideoSource> source;
  std::shared_ptr<rtc::LocalVideoTrack> track;
  CountingSink sink;
};

struct Measure {
  double cpu = 0;    // CPU s/s over the window
  double child = 0;  // of which the capture child's (ours only)
  double fps = 0;    // frames the sink got per second of the window
  double whole = 0;  // CPU s/s from start to release
};

// The window after the warm-up, while frames flow on other threads.
void measure_window(const Delivery& delivery, int seconds, const std::optional<pid_t>& child,
                    Measure& out) {
  std::this_thread::sleep_for(kWarmUp);
  const auto from = Clock::now();
  const double self_before = cpu_of(RUSAGE_SELF);
  const double child_before = child ? child_cpu(*child) : 0;
  const std::int64_t frames_before = delivery.sink.frames();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double self_cpu = cpu_of(RUSAGE_SELF) - self_before;
  const double child_cpu_used = child ? child_cpu(*child) - child_before : 0;
  const std::int64_t frames = delivery.sink.frames() - frames_before;
  const double wall = wall_since(from);
  out.cpu = (self_cpu + child_cpu_used) / wall;
  out.child = child_cpu_used / wall;
  out.fps = static_cast<double>(frames) / wall;
  if (delivery.sink.misfits() > 0) fail("frames of the wrong size reached the sink");
}

// ---------------------------------------------------------------------------
// Ours

Measure ours_camera(int seconds) {
  Measure out;
  Delivery delivery(false, kCameraWidth, kCameraHeight);
  const auto start = Clock::now();
  const double cpu_before = cpu_of(RUSAGE_SELF) + cpu_of(RUSAGE_CHILDREN);
  {
    const std::atomic<bool> no_stop{false};
    auto started = run_camera_pipeline(
        default_camera_candidates(kCameraOverride, kCameraWidth, kCameraHeight), {0}, no_stop);
    if (!started) fail("our camera: " + started.error().message);
    RunningCamera camera = std::move(started->camera);
    const pid_t pid = camera.child.pid();
    // As the app's camera loop: pictures from a pool, the bytes back to the reader.
    rtc::I420BufferPool pictures;
    deliver_i420_frame(*delivery.source, started->first_frame.data(), camera.width, camera.height,
                       &pictures);
    std::atomic<bool> stop{false};
    std::thread pump([&] {
      while (!stop.load()) {
        auto frame = receive_camera_frame(camera, 200ms);
        if (frame) {
          deliver_i420_frame(*delivery.source, frame->data(), camera.width, camera.height,
                             &pictures);
          recycle_camera_frame(camera, std::move(*frame));
        } else if (frame.error().kind != CameraError::Kind::TimedOut) {
          std::fprintf(stderr, "camera_feed: our camera: %s\n", frame.error().message.c_str());
          return;
        }
      }
    });
    measure_window(delivery, seconds, pid, out);
    stop = true;
    pump.join();
  }  // the camera's child is killed and reaped here
  out.whole = (cpu_of(RUSAGE_SELF) + cpu_of(RUSAGE_CHILDREN) - cpu_before) / wall_since(start);
  return out;
}

Measure ours_screen(int seconds) {
  Measure out;
  Delivery delivery(true, kScreenBoxWidth, kScreenBoxHeight);
  const auto start = Clock::now();
  const double cpu_before = cpu_of(RUSAGE_SELF) + cpu_of(RUSAGE_CHILDREN);
  auto capture = run_screen_pipeline(x11_screen_pipeline(kScreenBoxWidth, kScreenBoxHeight),
                                     std::nullopt, kScreenBoxWidth, kScreenBoxHeight, std::nullopt);
  if (!capture) fail("our screen: " + capture.error().chain_text());
  const pid_t pid = find_launcher_child();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread pump(pump_screen_frames, std::move(*capture), stop, delivery.source,
                   [] { std::fprintf(stderr, "camera_feed: our screen capture ended\n"); });
  measure_window(delivery, seconds, pid, out);
  stop->store(true);
  pump.join();  // the pump releases the capture: the child is killed and reaped
  out.whole = (cpu_of(RUSAGE_SELF) + cpu_of(RUSAGE_CHILDREN) - cpu_before) / wall_since(start);
  return out;
}

// ---------------------------------------------------------------------------
// The floor: the same pipeline text in this process, into an appsink

std::string with_appsink(std::string text) {
  const std::string_view fdsink = "fdsink fd=1";
  const auto at = text.rfind(fdsink);
  if (at == std::string::npos || at + fdsink.size() != text.size()) fail("unexpected pipeline end");
  // fdsink does not sync on the clock either.
  return text.replace(at, fdsink.size(), "appsink name=sink sync=false max-buffers=2");
}

Measure floor_run(const std::string& text, bool screencast, std::uint64_t width,
                  std::uint64_t height, int seconds) {
  Measure out;
  Delivery delivery(screencast, width, height);
  const auto start = Clock::now();
  const double cpu_before = cpu_of(RUSAGE_SELF);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(with_appsink(text).c_str(), &error);
  if (pipeline == nullptr) fail(std::string("floor: ") + (error ? error->message : "?"));
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    fail("floor: the pipeline did not start");
  }
  const std::size_t length = screen_frame_length(width, height);
  rtc::I420BufferPool pictures;
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop.load()) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 200 * GST_MSECOND);
      if (sample == nullptr) {
        if (gst_app_sink_is_eos(GST_APP_SINK(sink))) return;
        continue;
      }
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        if (map.size >= length)
          deliver_i420_frame(*delivery.source, map.data, width, height, &pictures);
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
  });
  measure_window(delivery, seconds, std::nullopt, out);
  stop = true;
  pump.join();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  out.whole = (cpu_of(RUSAGE_SELF) - cpu_before) / wall_since(start);
  return out;
}

Measure floor_camera(int seconds) {
  const auto text = default_camera_candidates(kCameraOverride, kCameraWidth, kCameraHeight);
  return floor_run(text.front(), false, kCameraWidth, kCameraHeight, seconds);
}

Measure floor_screen(int seconds) {
  return floor_run(x11_screen_pipeline(kScreenBoxWidth, kScreenBoxHeight), true, kScreenBoxWidth,
                   kScreenBoxHeight, seconds);
}

// ---------------------------------------------------------------------------
// Rounds and figures

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::pair<double, double> range(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return {*lo, *hi};
}

struct Row {
  const char* name;
  Measure (*ours)(int);
  Measure (*floor)(int);
  double fps_goal;
  std::vector<Measure> ours_runs{};
  std::vector<Measure> floor_runs{};
};

std::vector<double> pick(const std::vector<Measure>& runs, double Measure::*field) {
  std::vector<double> out;
  for (const auto& m : runs) out.push_back(m.*field);
  return out;
}

bool report(const Row& row) {
  const auto ours_cpu = pick(row.ours_runs, &Measure::cpu);
  const auto floor_cpu = pick(row.floor_runs, &Measure::cpu);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours_cpu.size(); ++i) ratios.push_back(ours_cpu[i] / floor_cpu[i]);
  const auto ours_fps = pick(row.ours_runs, &Measure::fps);
  const auto floor_fps = pick(row.floor_runs, &Measure::fps);
  const auto ours_whole = pick(row.ours_runs, &Measure::whole);
  const auto floor_whole = pick(row.floor_runs, &Measure::whole);
  const auto line = [](const char* what, const std::vector<double>& v, const char* unit) {
    const auto [lo, hi] = range(v);
    std::printf("  %-34s median %.3f %s (range %.3f .. %.3f)\n", what, median(v), unit, lo, hi);
  };
  std::printf("\n%s\n", row.name);
  line("ours, CPU:", ours_cpu, "CPU s/s");
  line("of which the capture child:", pick(row.ours_runs, &Measure::child), "CPU s/s");
  line("floor (in-process appsink), CPU:", floor_cpu, "CPU s/s");
  const double ratio = median(ratios);
  const auto [r_lo, r_hi] = range(ratios);
  std::printf("  %-34s median %.2fx (range %.2f .. %.2f; target <= %.1f)\n",
              "ours against the floor:", ratio, r_lo, r_hi, kCpuGoal);
  const double fps = median(ours_fps);
  const auto [f_lo, f_hi] = range(ours_fps);
  std::printf("  %-34s median %.2f (range %.2f .. %.2f; target >= %.2f)\n",
              "ours, frames per second:", fps, f_lo, f_hi, row.fps_goal);
  line("floor, frames per second:", floor_fps, "");
  line("ours, whole run with start:", ours_whole, "CPU s/s");
  line("floor, whole run with start:", floor_whole, "CPU s/s");
  return ratio <= kCpuGoal && fps >= row.fps_goal;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::apply_process_settings();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  ::setenv("CAMERA_SIZE", "1280x720", 1);
  gst_init(nullptr, nullptr);
  // A failure's std::exit ends it too.
  tavrin::test::OwnXvfb xvfb({"-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
  if (xvfb.display().empty()) fail("Xvfb: " + xvfb.problem());
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);

  Row rows[] = {
      {"camera: videotestsrc 1280x720 at 30 fps", ours_camera, floor_camera, kCameraFpsGoal},
      {"screen: Xvfb 1920x1080 by ximagesrc at 15 fps", ours_screen, floor_screen, kScreenFpsGoal},
  };
  for (int round = 0; round < rounds; ++round) {
    for (Row& row : rows) {
      // The order swaps from round to round, so that a drift in the
      // machine's load falls on both sides alike.
      const bool ours_first = round % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        const bool ours = (side == 0) == ours_first;
        const Measure m = ours ? row.ours(seconds) : row.floor(seconds);
        (ours ? row.ours_runs : row.floor_runs).push_back(m);
        std::printf("round %d, %s, %s: %.3f CPU s/s", round + 1, row.name, ours ? "ours" : "floor",
                    m.cpu);
        if (ours) std::printf(" (child %.3f)", m.child);
        std::printf(", %.2f frames/s (whole run %.3f CPU s/s)\n", m.fps, m.whole);
        std::fflush(stdout);
      }
    }
  }
  std::printf("\n%d rounds of %d s per side after %lld s of warm-up\n", rounds, seconds,
              static_cast<long long>(kWarmUp.count()));
  bool ok = true;
  for (const Row& row : rows) ok = report(row) && ok;
  std::printf("%s\n", ok ? "all targets met" : "a target was missed");
  return ok ? 0 : 1;
}
