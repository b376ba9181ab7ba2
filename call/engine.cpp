#include "call/engine.hpp"

#include <string_view>
#include <tuple>

#include "base/log/log.hpp"
#include "base/text.hpp"
#include "call/capture/portal.hpp"
#include "call/devices/device_choice.hpp"
#include "call/devices/device_watch.hpp"
#include "call/devices/system_audio.hpp"
#include "call/relay.hpp"
#include "call/session_description.hpp"

namespace tavrin::call {
namespace {

constexpr std::string_view kEngineTarget = "tavrin_call";
constexpr char kEngineFieldTrials[] = "WebRTC-DependencyDescriptorAdvertised/Enabled/";

// Reads the sender's encodings, changes each and writes them back.
template <class Change>
std::expected<void, std::string> change_encodings(rtc::RtpSender& sender, Change change) {
  rtc::RtpParameters parameters = sender.get_parameters();
  for (rtc::RtpEncodingParameters& encoding : parameters.encodings) change(encoding);
  if (auto set = sender.set_parameters(parameters); !set) {
    return std::unexpected("sender parameters: " + set.error());
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> InertAudioControl::restart_mic_recording(std::uint8_t) {
  return std::unexpected(std::string("no audio devices"));
}

std::uint8_t InertAudioControl::system_mic_mute() {
  return 2;
}

MicLayerStates InertAudioControl::read_mic_layer_states() {
  MicLayerStates states;
  states.gain = 0;
  states.call = kLayerFine;
  states.system = kLayerFine;
  states.card = kLayerFine;
  return states;
}

bool InertAudioControl::control_system_source_volume(const MicRecoveryStep&) {
  return false;
}

std::optional<std::string> InertAudioControl::recording_device_name() {
  return std::nullopt;
}

CallEngine::~CallEngine() {
  stop_engine_captures(*this);
}

std::expected<CallFactory, std::string> create_call_factory(bool dummy_audio,
                                                            rtc::AudioDeviceMaker audio_device) {
  rtc::FactoryOptions options;
  options.dummy_audio = dummy_audio;
  options.audio_device = std::move(audio_device);
  options.field_trials = kEngineFieldTrials;
  auto made = rtc::create_peer_connection_factory(options);
  if (!made) return std::unexpected(std::move(made.error()));
  CallFactory out;
  out.factory = std::move(*made);
  out.network_thread = out.factory->network_thread();
  out.signalling_thread = out.factory->signalling_thread();
  out.audio_device_module = AdmHandle{out.factory->audio_device_module(), out.network_thread};
  return out;
}

bool wants_device_watcher(const CallEngineConfig& config) {
  if (!config.watch_devices) return false;
  return (config.audio && !config.dummy_audio) || config.video_source == VideoSource::Camera;
}

std::expected<std::shared_ptr<CallEngine>, std::string> build_call_engine(ByteView label,
                                                                          CallEngineConfig config) {
  auto made = create_call_factory(config.dummy_audio, config.audio_device);
  if (!made) return std::unexpected(std::move(made.error()));

  auto engine = std::make_shared<CallEngine>();
  engine->factory = std::move(made->factory);
  engine->audio_device_module = std::move(made->audio_device_module);
  engine->network_thread = std::move(made->network_thread);
  engine->signalling_thread = std::move(made->signalling_thread);

  if (!config.dummy_audio && config.audio) {
    if (auto layer = read_adm_audio_layer(engine->audio_device_module); layer && *layer) {
      const std::string number = std::to_string(**layer);
      log::event(log::Level::Info, kEngineTarget, "call audio layer", {{"layer", number}});
    }
    engine->audio.value.control = std::make_unique<SystemAudioControl>(engine->audio_device_module);
  } else {
    engine->audio.value.control = std::make_unique<InertAudioControl>();
  }
  if (wants_device_watcher(config)) engine->audio.value.watcher = watch_audio_devices();

  engine->sframe =
      std::make_shared<SharedSframe>(SframeContext(SframeSuite::Aes128GcmSha256, label));
  engine->started_at = std::chrono::steady_clock::now();

  if (config.camera && config.video_source == VideoSource::Camera) {
    {
      std::lock_guard lock(engine->camera->preferred_camera.mutex);
      engine->camera->preferred_camera.value = *config.camera;
    }
    std::lock_guard lock(engine->device_names.mutex);
    if (trim_unicode_white_space(*config.camera).empty()) {
      engine->device_names.value.camera.reset();
    } else {
      engine->device_names.value.camera = *config.camera;
    }
  }
  engine->config = std::move(config);

  // Preferred microphone and speaker; one that cannot be had leaves the
  // system default in use.
  for (const auto& [kind, device, name] :
       {std::tuple{MediaKind::Mic, "mic", engine->config.mic},
        std::tuple{MediaKind::Speaker, "speaker", engine->config.speaker}}) {
    if (!name) continue;
    if (auto chosen = choose_call_devices(*engine, kind, name); !chosen) {
      log::event(log::Level::Info, "tavrin_call::choose",
                 "preferred call device not used; the system default stays",
                 {{"device", device}, {"name", *name}, {"error", chosen.error()}});
    }
  }
  return engine;
}

rtc::RtcConfiguration build_rtc_configuration(const std::vector<rtc::IceServer>& servers,
                                              bool relay_only) {
  rtc::RtcConfiguration configuration;
  std::vector<rtc::IceServer> chosen;
  if (relay_only) {
    chosen = relay_ice_servers(servers);
    if (chosen.empty()) {
      // Services without relays exist; the call still connects, directly.
      log::event(log::Level::Warn, kEngineTarget,
                 "call media: no relay server configured; the leg is not relayed");
    } else {
      configuration.relay_only = true;
    }
  } else {
    chosen = servers;
  }
  for (rtc::IceServer& server : chosen) {
    if (server.urls.empty()) continue;
    configuration.servers.push_back(std::move(server));
  }
  return configuration;
}

std::expected<void, std::string> set_sender_bitrate_cap(rtc::RtpSender& sender, bool capped) {
  return change_encodings(sender, [capped](rtc::RtpEncodingParameters& e) {
    if (capped) {
      e.max_bitrate_bps = kCameraCapBitrate;
    } else {
      e.max_bitrate_bps.reset();
    }
  });
}

std::expected<void, std::string> set_sender_active(rtc::RtpSender& sender, bool active) {
  return change_encodings(sender, [active](rtc::RtpEncodingParameters& e) {
    e.active = active;
    if (active) e.request_key_frame = true;
  });
}

std::expected<void, std::string> request_sender_key_frame(rtc::RtpSender& sender) {
  sender.generate_key_frame();
  return {};
}

std::vector<std::shared_ptr<rtc::RtpSender>> senders_of(const std::vector<LegSender>& list) {
  std::vector<std::shared_ptr<rtc::RtpSender>> out;
  out.reserve(list.size());
  for (const auto& [serial, sender] : list) out.push_back(sender);
  return out;
}

void set_engine_mic(CallEngine& engine, bool on) {
  engine.mic_on.store(on);
  std::lock_guard lock(engine.audio_track.mutex);
  if (engine.audio_track.value) engine.audio_track.value->set_enabled(on);
}

bool engine_mic_on(const CallEngine& engine) {
  return engine.mic_on.load();
}

void set_call_senders_active(CallEngine& engine, bool active) {
  engine.audio_active.store(active);
  std::lock_guard lock(engine.audio_senders.mutex);
  for (const auto& [serial, sender] : engine.audio_senders.value) {
    (void)set_sender_active(*sender, active);  // a failing sender is skipped
  }
}

void set_screen_senders_held(CallEngine& engine, bool held) {
  engine.screen_held.store(held);
  std::lock_guard lock(engine.screen_track.mutex);
  const auto& screen = engine.screen_track.value;
  if (screen && screen->share && !screen->senders.empty()) {
    apply_screen_sender_parameters(senders_of(screen->senders), !held);
  }
}

bool engine_screen_sharing(const CallEngine& engine) {
  std::lock_guard lock(engine.screen_track.mutex);
  const auto& screen = engine.screen_track.value;
  return screen && screen->share && !screen->senders.empty();
}

void cancel_screen_dialogues(CallEngine& engine) {
  std::lock_guard lock(engine.screen_dialogues.mutex);
  for (const auto& dialogue : engine.screen_dialogues.value) dialogue->cancel();
}

void stop_engine_captures(CallEngine& engine) {
  engine.stop->store(true);
  cancel_screen_dialogues(engine);
  std::optional<CaptureHandle> feed;
  {
    std::lock_guard lock(engine.camera_track.mutex);
    if (engine.camera_track.value) feed = std::exchange(engine.camera_track.value->feed, {});
  }
  if (feed) feed->stop_and_join();
  std::optional<CaptureHandle> share;
  {
    std::lock_guard lock(engine.screen_track.mutex);
    if (engine.screen_track.value) share = std::exchange(engine.screen_track.value->share, {});
  }
  if (share) share->stop_and_join();
}

}  // namespace tavrin::call
