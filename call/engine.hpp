// A call engine: what one call needs besides its peer connections. One
// peer-connection factory with its threads and audio device module, the
// call's SFrame context and counters, the camera's shared state, and the
// tracks, sources and senders every leg of the call shares, with the
// switches that act on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "call/call_thread.hpp"
#include "call/device_rules.hpp"
#include "call/devices/adm.hpp"
#include "call/frame_transform.hpp"
#include "call/poster_frame.hpp"
#include "call/rtc/peer_connection.hpp"
#include "call/sframe.hpp"

namespace tavrin::call {

namespace capture {
class PortalCancel;
}

// Where the camera video of a call comes from.
enum class VideoSource : std::uint8_t { None, Pattern, Camera };

// What an engine is built from.
struct CallEngineConfig {
  std::vector<rtc::IceServer> ice_servers;
  std::optional<std::string> camera_pipeline;  // replaces the automatic camera choice
  std::optional<std::string> mic;              // preferred device names
  std::optional<std::string> speaker;
  std::optional<std::string> camera;
  bool audio = true;         // drive a real audio device
  bool dummy_audio = false;  // the silent audio device instead
  bool video = false;        // send camera video from the first leg on
  VideoSource video_source = VideoSource::Camera;
  // Whether the engine may watch for device changes; a message recording
  // owns its devices only briefly and never does.
  bool watch_devices = true;
  // Makes the audio device module in place of the one `dummy_audio` picks.
  rtc::AudioDeviceMaker audio_device;
};

// A value under its own mutex.
template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};
};

// Stored as the numbers 0 to 4 in this order.
enum class CameraState : std::uint8_t { Idle, Opening, Running, Retrying, Withheld };

struct CameraStateCell {
  using Duration = std::chrono::steady_clock::duration;
  CameraState state = CameraState::Idle;
  std::uint32_t failures = 0;  // failed attempts since the last success, saturating
  Duration retry_at{};         // since the engine's start
  std::optional<Duration> down_since;
};

// The camera state one engine shares between its camera feed, its controls,
// call health and message recording.
struct CameraShared {
  Guarded<CameraStateCell> state;
  Guarded<std::optional<std::string>> pipeline;  // the running pipeline's description
  Guarded<std::optional<std::string>> preferred_camera;
  PosterFrameSlots posters;
  std::atomic<bool> retry_now{false};  // start at once instead of waiting for retry_at
  std::atomic<bool> restart{false};    // drop the running camera and start anew
};

// A sender of a shared track, tagged with its leg's serial.
using LegSender = std::pair<std::uint64_t, std::shared_ptr<rtc::RtpSender>>;

struct CameraTrack {
  std::vector<LegSender> senders;
  std::shared_ptr<rtc::VideoTrackSource> source;
  std::shared_ptr<rtc::VideoTrack> track;  // id "cam"
  std::optional<CaptureHandle> feed;       // the camera feed while the camera is on
};

struct ScreenTrack {
  std::vector<LegSender> senders;
  std::shared_ptr<rtc::VideoTrackSource> source;
  std::shared_ptr<rtc::VideoTrack> track;  // id "screen"
  std::optional<CaptureHandle> share;      // the screen capture while sharing
};

// The microphone side's device control. The inert one serves engines
// without a real audio device; the one over the audio device module joins
// with the device handling.
class AudioControl {
 public:
  virtual ~AudioControl() = default;
  // Restarts recording (selection 0, 1 or 2); the device now in use.
  virtual std::expected<std::string, std::string> restart_mic_recording(std::uint8_t selection) = 0;
  // 0 not muted, 1 muted, 2 undetermined.
  virtual std::uint8_t system_mic_mute() = 0;
  virtual MicLayerStates read_mic_layer_states() = 0;
  // Carries out one repair other than enabling the track; true when it took.
  virtual bool control_system_source_volume(const MicRecoveryStep& step) = 0;
  // The recording device's name; none when the module cannot say.
  virtual std::optional<std::string> recording_device_name() = 0;
};

class InertAudioControl final : public AudioControl {
 public:
  std::expected<std::string, std::string> restart_mic_recording(std::uint8_t) override;
  std::uint8_t system_mic_mute() override;
  MicLayerStates read_mic_layer_states() override;
  bool control_system_source_volume(const MicRecoveryStep&) override;
  std::optional<std::string> recording_device_name() override;
};

class DeviceWatcher;

// Times of the health check: since the engine's start.
using EngineTime = std::chrono::steady_clock::duration;

enum class MicState : std::uint8_t { Starting, Ok, Off, Stalled, Muted, Silent, Quiet };

// What the health check remembers of the microphone between two looks.
struct MicMonitor {
  bool have_sample = false;
  double last_duration = 0;  // total samples duration of the previous look, seconds
  bool have_energy = false;
  double last_energy = 0;
  std::optional<double> rms;             // between the last two looks
  std::deque<EngineTime> restart_times;  // restarts of the last minute, oldest first
  EngineTime last_restart{};
  std::optional<EngineTime> flowing_at;    // samples last seen advancing
  std::optional<EngineTime> silent_since;  // flowing without their energy rising
  std::optional<EngineTime> quiet_since;   // level above 0 but below 0.001
  bool loud_seen = false;                  // since the last restart
  MicState state = MicState::Starting;
  std::uint8_t restarts = 0;  // in the current stall; 4 means given up
};

// The microphone state under the engine's audio lock.
struct EngineAudio {
  std::unique_ptr<AudioControl> control;
  std::shared_ptr<DeviceWatcher> watcher;  // none: devices are not watched
  MicMonitor monitor;
  // Device changes waiting until none came for a moment.
  std::vector<DeviceChange> pending_events;
  std::optional<EngineTime> events_at;
  std::optional<EngineTime> probed_at;  // the last system mute probe
  std::uint8_t system_mute = 2;         // its answer: 0 not muted, 1 muted, 2 undetermined
  std::optional<std::optional<std::string>> mic_device;  // outer: asked at all
  std::optional<std::string> last_action;                // the last recording restart
};

struct DeviceNames {
  std::optional<std::string> mic;
  std::optional<std::string> speaker;
  std::optional<std::string> camera;
};

// Shared by the call's legs. Members are released in reverse order, so the
// factory and its threads go last.
struct CallEngine {
  CallEngine() = default;
  CallEngine(const CallEngine&) = delete;
  CallEngine& operator=(const CallEngine&) = delete;
  // Stops the captures first.
  ~CallEngine();

  std::shared_ptr<rtc::PeerConnectionFactory> factory;
  AdmHandle audio_device_module;  // with the thread it is bound to
  std::shared_ptr<rtc::RtcThread> network_thread;
  std::shared_ptr<rtc::RtcThread> signalling_thread;

  std::shared_ptr<TapSlot<RecorderTap>> recorder_tap = std::make_shared<TapSlot<RecorderTap>>();
  Guarded<DeviceNames> device_names;
  Guarded<EngineAudio> audio;
  std::shared_ptr<CameraShared> camera = std::make_shared<CameraShared>();

  // The track set.
  Guarded<std::optional<ScreenTrack>> screen_track;
  // The portal dialogues of share starts still waiting for the user, so that
  // switching the share off or ending the call can call them off.
  Guarded<std::vector<std::shared_ptr<capture::PortalCancel>>> screen_dialogues;
  Guarded<std::optional<CameraTrack>> camera_track;
  Guarded<std::vector<LegSender>> audio_senders;
  Guarded<std::shared_ptr<rtc::AudioTrack>> audio_track;  // id "mic"
  std::atomic<bool> mic_on{true};
  std::atomic<bool> audio_active{true};
  std::atomic<bool> screen_held{false};
  std::atomic<std::uint64_t> live_legs{0};
  std::atomic<std::uint64_t> leg_counter{0};

  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  CallEngineConfig config;
  std::shared_ptr<FrameCounters> frame_counters = std::make_shared<FrameCounters>();
  std::shared_ptr<SharedSframe> sframe;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
};

// The bit rate a camera sender is held to while the screen is shared.
inline constexpr int kCameraCapBitrate = 300'000;

// A factory with its threads and audio device module, offering the
// dependency descriptor. Errors: "field trials: ", "audio device module: ",
// "peer connection factory: " and the binding's text.
struct CallFactory {
  std::shared_ptr<rtc::PeerConnectionFactory> factory;
  AdmHandle audio_device_module;
  std::shared_ptr<rtc::RtcThread> network_thread;
  std::shared_ptr<rtc::RtcThread> signalling_thread;
};
std::expected<CallFactory, std::string> create_call_factory(
    bool dummy_audio, rtc::AudioDeviceMaker audio_device = {});

// Whether an engine of this configuration watches for device changes: one
// that drives real audio devices or a camera, unless the configuration
// forbids it. The watcher starts only where this answers true.
bool wants_device_watcher(const CallEngineConfig& config);

// Blocks on the factory's threads; run it on a blocking worker.
std::expected<std::shared_ptr<CallEngine>, std::string> build_call_engine(ByteView label,
                                                                          CallEngineConfig config);

// The servers as a connection configuration. Relay only keeps the TURN
// URLs and relay candidates; with no TURN server left the connection keeps
// every candidate, which is logged.
rtc::RtcConfiguration build_rtc_configuration(const std::vector<rtc::IceServer>& servers,
                                              bool relay_only);

// Every encoding capped at kCameraCapBitrate, or uncapped.
// Error: "sender parameters: ...".
std::expected<void, std::string> set_sender_bitrate_cap(rtc::RtpSender& sender, bool capped);
// Every encoding (in)active; becoming active asks for a key frame.
std::expected<void, std::string> set_sender_active(rtc::RtpSender& sender, bool active);

// The switches.
void set_engine_mic(CallEngine& engine, bool on);
bool engine_mic_on(const CallEngine& engine);
void set_call_senders_active(CallEngine& engine, bool active);
void set_screen_senders_held(CallEngine& engine, bool held);
bool engine_screen_sharing(const CallEngine& engine);
// Ends the camera feed and the screen capture, and calls off an open
// share dialogue.
void stop_engine_captures(CallEngine& engine);
// Calls off every share dialogue open on the engine; its start then comes
// back with nothing shared.
void cancel_screen_dialogues(CallEngine& engine);

// The sender's next frame is a key frame. Error: "sender parameters: ...".
std::expected<void, std::string> request_sender_key_frame(rtc::RtpSender& sender);

// The senders of a list, without their serials.
std::vector<std::shared_ptr<rtc::RtpSender>> senders_of(const std::vector<LegSender>& list);

}  // namespace tavrin::call
