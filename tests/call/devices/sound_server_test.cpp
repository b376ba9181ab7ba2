// The microphone against a real PulseAudio server on a private socket: a
// null sink as the speakers and sine sources as the inputs. The default one
// is a source of fixed, high latency (two seconds), which hands over its
// sound in large blocks, as no dummy device or test source does.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "call/devices/system_audio.hpp"
#include "call/frame_transform.hpp"
#include "call/rtc/audio_device.hpp"
#include "call/rtc/tracks.hpp"
#include "tests/call/devices/scripted_adm.hpp"
#include "tests/call/leg_support.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kDefaultInput[] = "Sine source at 440 Hz";

// A pulseaudio child in a temporary folder of its own (its home and runtime
// folder, so nothing of the user's is read or written), named in
// PULSE_SERVER for this process while it lives.
class PrivateSoundServer {
 public:
  PrivateSoundServer() : env_({"PULSE_SERVER", "PULSE_COOKIE"}) {
    std::string pattern = (fs::temp_directory_path() / "tavrin-sound-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    start();
  }
  ~PrivateSoundServer() {
    if (server_) {
      server_->kill();
      server_->wait();
    }
    if (drain_.joinable()) drain_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool running() const { return server_.has_value(); }
  const std::string& problem() const { return problem_; }

 private:
  void start() {
    const fs::path config = dir_ / "server.pa";
    std::ofstream(config) << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                          << (dir_ / "native").string()
                          << "\n"
                             "load-module module-null-sink sink_name=headphones "
                             "sink_properties=device.description=Headphones\n"
                             "load-module module-null-sink sink_name=speakers "
                             "sink_properties=device.description=Speakers\n"
                             "load-module module-null-sink sink_name=hdmi "
                             "sink_properties=device.description=HDMI\n"
                             "load-module module-sine-source source_name=low frequency=220\n"
                             "load-module module-sine-source source_name=mic frequency=440\n"
                             "load-module module-sine-source source_name=high frequency=880\n"
                             "set-default-sink speakers\n"
                             "set-default-source mic\n";
    ChildOptions options;
    options.argv = {"pulseaudio",         "-n",
                    "--daemonize=no",     "--exit-idle-time=-1",
                    "--use-pid-file=no",  "--realtime=no",
                    "--high-priority=no", "--log-target=stderr",
                    "--log-level=info",   "--log-meta=no",
                    "--log-time=no",      "-F",
                    config.string()};
    const std::string dir = dir_.string();
    options.environment = environment_with(
        {"HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "XDG_CONFIG_HOME=" + dir + "/config"},
        {"PULSE_SERVER", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"});
    options.err = ChildStream::Pipe;
    auto started = ChildProcess::start(options);
    if (!started) {
      problem_ = "pulseaudio cannot be run: " + started.error().message();
      return;
    }
    UniqueFd log = started->take_stderr();
    // Its log says when it takes clients; anything else within the limit
    // is a server that did not start.
    std::string text;
    const auto until = Clock::now() + 10s;
    bool ready = false;
    while (!ready && Clock::now() < until) {
      pollfd fd{log.get(), POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::read(log.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      ready = text.find("Daemon startup complete.") != std::string::npos;
    }
    if (!ready) {
      started->kill();
      started->wait();
      problem_ = "pulseaudio did not start: " +
                 text.substr(text.size() - std::min<std::size_t>(text.size(), 600));
      return;
    }
    server_.emplace(std::move(*started));
    // The log goes on; it is read to its end so the server never blocks on it.
    drain_ = std::thread([log = std::move(log)] {
      char buffer[4096];
      while (::read(log.get(), buffer, sizeof buffer) > 0) {
      }
    });
    env_.set("PULSE_SERVER", "unix:" + (dir_ / "native").string());
    env_.set("PULSE_COOKIE", (dir_ / "cookie").string());
  }

  tavrin::test::ScopedEnv env_;
  fs::path dir_;
  std::string problem_;
  std::optional<ChildProcess> server_;
  std::thread drain_;
};

class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "no PulseAudio server: " << server_.problem();
  }

 private:
  PrivateSoundServer server_;
};

// What the module records: 10 ms frames, counted, and the pitch of the
// first seconds of them.
class RecordedSound : public rtc::AudioTransport {
 public:
  void recorded(const std::int16_t* samples, int frames) override {
    std::lock_guard lock(mutex_);
    if (stopped_) late_ = true;
    ++count_;
    if (frames != rtc::kAudioFrame) odd_ = true;
    if (count_ <= kPitchFrames) {
      for (int i = 0; i < frames; ++i) {
        if (samples[i] > 0 && !positive_) ++rises_;
        positive_ = samples[i] > 0;
      }
    }
    changed_.notify_all();
  }
  void playout(std::int16_t* samples, int frames) override { std::fill_n(samples, frames, 0); }

  bool wait_count(int n, Clock::time_point until) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [&] { return count_ >= n; });
  }
  // Rises through zero per second over the first frames.
  double pitch() const {
    std::lock_guard lock(mutex_);
    return rises_ / (kPitchFrames * 0.01);
  }
  bool odd_frames() const {
    std::lock_guard lock(mutex_);
    return odd_;
  }
  void stopped() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  bool late() const {
    std::lock_guard lock(mutex_);
    return late_;
  }

 private:
  static constexpr int kPitchFrames = 100;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  int rises_ = 0;
  bool positive_ = false;
  bool odd_ = false;
  bool stopped_ = false;
  bool late_ = false;
};

// The module's recording or playout list, in its order.
std::vector<std::string> device_names(rtc::AudioDeviceModule& module, bool recording) {
  std::vector<std::string> names;
  const int count = recording ? module.recording_devices() : module.playout_devices();
  for (int i = 0; i < count; ++i) {
    char name[rtc::AudioDeviceModule::kNameSize];
    char id[rtc::AudioDeviceModule::kNameSize];
    const auto index = static_cast<std::uint16_t>(i);
    if ((recording ? module.recording_device_name(index, name, id)
                   : module.playout_device_name(index, name, id)) == 0) {
      names.emplace_back(name);
    }
  }
  return names;
}

TEST_F(SoundServerTest, RecordingGivesItsFirstFramesAtOnceAndKeepsAllOfThem) {
  auto sound = std::make_shared<RecordedSound>();
  auto made = rtc::create_gstreamer_audio_device(sound, "", "", /*echo_cancellation=*/true);
  ASSERT_TRUE(made.has_value()) << made.error();
  std::shared_ptr<rtc::AudioDeviceModule> module = std::move(*made);
  ASSERT_EQ(module->init_recording(), 0);
  const auto start = Clock::now();
  ASSERT_EQ(module->start_recording(), 0);
  EXPECT_TRUE(sound->wait_count(1, start + 500ms)) << "no frame within half a second";
  // The source hands over two seconds at a time: three seconds of sound
  // have come by the time its second block is in.
  EXPECT_TRUE(sound->wait_count(300, start + 3500ms)) << "sound was lost";
  EXPECT_NEAR(sound->pitch(), 440, 20) << "the default input is the one recorded";
  EXPECT_FALSE(sound->odd_frames());

  EXPECT_EQ(module->stop_recording(), 0);
  sound->stopped();
  module.reset();  // its threads end with it
  EXPECT_FALSE(sound->late()) << "a frame came after the recording stopped";
}

// Index 0 is what the engine starts on and comes back to: the server's
// default, which the server lists between the others here.
TEST_F(SoundServerTest, TheFirstDevicesAreTheDefaultsAndNoOutputIsAnInput) {
  auto made = rtc::create_gstreamer_audio_device(std::make_shared<RecordedSound>(), "", "", true);
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::vector<std::string> inputs = {kDefaultInput, "Sine source at 220 Hz",
                                           "Sine source at 880 Hz"};
  EXPECT_EQ(device_names(**made, true), inputs) << "no monitor of an output is an input";
  const std::vector<std::string> outputs = {"Speakers", "Headphones", "HDMI"};
  EXPECT_EQ(device_names(**made, false), outputs);
}

TEST_F(SoundServerTest, ALegSealsSoundWithinASecondOfConnecting) {
  CallEngineConfig config = test::engine_config(VideoSource::None, false);
  config.dummy_audio = false;
  config.watch_devices = false;
  auto a = test::make_engine(std::move(config));
  auto b = test::make_engine(test::engine_config(VideoSource::None, false));
  ASSERT_TRUE(a && b);
  test::give_key(*a, 1);
  test::give_key(*b, 2);
  auto at_a = test::make_leg(a);
  auto at_b = test::make_leg(b);
  test::join(*at_a.leg, *at_b.leg);
  ASSERT_TRUE(at_a.record->wait_state(LegConnectionState::Connected));
  // 20 ms Opus frames: a fifth of a second of sound.
  EXPECT_TRUE(test::eventually(
      [&] { return a->frame_counters->get(FrameCounters::AudioSealed) >= 10; }, 1000ms))
      << a->frame_counters->get(FrameCounters::AudioSealed) << " frames sealed";
  EXPECT_EQ(b->frame_counters->get(FrameCounters::FramesRefused), 0u);
}

// The real pactl in a German LANGUAGE (honoured wherever the locale is not
// plain C) reads and clears the default input's mute.
TEST_F(SoundServerTest, TheRealPactlReadsAndClearsTheMute) {
  tavrin::test::ScopedEnv language({"LC_ALL", "LANGUAGE"});
  language.set("LC_ALL", "C.UTF-8");
  language.set("LANGUAGE", "de");
  test::AdmFixture adm;  // a module that cannot tell its mute
  adm.module->mute_available = false;
  SystemAudioControl control(adm.adm);
  EXPECT_EQ(control.mute_state(), false);
  ASSERT_TRUE(run_audio_tool({"pactl", "set-source-mute", "@DEFAULT_SOURCE@", "1"}));
  EXPECT_EQ(control.mute_state(), true);
  EXPECT_TRUE(control.control_system_source_volume({MicRecoveryStep::Kind::SystemUnmute}));
  EXPECT_EQ(control.mute_state(), false);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
