#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/controls.hpp"
#include "call/health.hpp"

namespace tavrin::call {
namespace {

constexpr std::string_view kUnmuteTarget = "tavrin_call";
constexpr double kLowVolume = 0.05;

std::string_view step_name(MicRecoveryStep::Kind kind) {
  switch (kind) {
    case MicRecoveryStep::Kind::EnableTrack:
      return "enable_track";
    case MicRecoveryStep::Kind::SystemUnmute:
      return "system_unmute";
    case MicRecoveryStep::Kind::CardSwitchOn:
      return "card_switch_on";
    case MicRecoveryStep::Kind::SetGain:
      return "set_gain";
  }
  return "";
}

// The layers as the control reads them, with the call's own track filled in.
MicLayerStates read_layers(CallEngine& engine, EngineAudio& audio) {
  MicLayerStates layers;
  if (audio.control) layers = audio.control->read_mic_layer_states();
  if (mic_track_state(engine) == 0) layers.call = kLayerBlocked;
  return layers;
}

std::optional<MicrophoneLevel> read_energy(const LegMedia& leg, const CallEngine& engine) {
  if (!engine.config.audio || engine.config.dummy_audio) return std::nullopt;
  auto report = fetch_leg_stats(leg, timings().unmute_stats_wait);
  if (!report) return std::nullopt;
  return read_microphone_level(*report);
}

std::string_view outcome_word(const UnmuteResult& result) {
  switch (result.outcome) {
    case UnmuteResult::Outcome::Unmuted:
      return "unmuted";
    case UnmuteResult::Outcome::HardwareMute:
      return "hardware_mute";
    case UnmuteResult::Outcome::Blocked:
      switch (result.blocked_at) {
        case MicLayer::Call:
          return "blocked_call";
        case MicLayer::System:
          return "blocked_system";
        case MicLayer::Card:
          return "blocked_card";
        case MicLayer::Gain:
          return "blocked_gain";
      }
  }
  return "";
}

UnmuteResult blocked(MicLayer layer, std::vector<MicRecoveryStep> changes) {
  return UnmuteResult{UnmuteResult::Outcome::Blocked, layer, std::move(changes)};
}

}  // namespace

UnmuteResult unmute_call_mic(LegMedia& leg) {
  UnmuteResult result{UnmuteResult::Outcome::HardwareMute, MicLayer::Call, {}};
  if (!leg.engine) return result;
  CallEngine& engine = *leg.engine;

  std::vector<MicRecoveryStep> changes;
  {
    std::lock_guard lock(engine.audio.mutex);
    EngineAudio& audio = engine.audio.value;
    const bool quiet = audio.monitor.state == MicState::Quiet;
    changes = plan_mic_recovery(read_layers(engine, audio), quiet);
    for (const MicRecoveryStep& step : changes) {
      bool took = false;
      if (step.kind == MicRecoveryStep::Kind::EnableTrack) {
        set_engine_mic(engine, true);
        took = true;
      } else if (audio.control) {
        took = audio.control->control_system_source_volume(step);
      }
      log::event(log::Level::Info, kUnmuteTarget, "call mic: unmute",
                 {{"step", step_name(step.kind)}, {"took", took ? "true" : "false"}});
    }
    // The next health check probes the system mute at once.
    audio.probed_at.reset();
  }

  const auto before = read_energy(leg, engine);
  std::this_thread::sleep_for(timings().unmute_settle);
  const auto after = read_energy(leg, engine);
  const bool rose = before && after && after->total_audio_energy > before->total_audio_energy;

  MicLayerStates layers;
  {
    std::lock_guard lock(engine.audio.mutex);
    layers = read_layers(engine, engine.audio.value);
  }

  if (rose) {
    result = UnmuteResult{UnmuteResult::Outcome::Unmuted, MicLayer::Call, std::move(changes)};
  } else if (layers.call < kLayerFine) {
    result = blocked(MicLayer::Call, std::move(changes));
  } else if (layers.system < kLayerFine) {
    result = blocked(MicLayer::System, std::move(changes));
  } else if (layers.card < kLayerFine) {
    result = blocked(MicLayer::Card, std::move(changes));
  } else if (layers.volume && *layers.volume <= kLowVolume) {
    result = blocked(MicLayer::Gain, std::move(changes));
  } else {
    result.changes = std::move(changes);
  }
  log::event(log::Level::Info, kUnmuteTarget, "call mic: unmute result",
             {{"outcome", outcome_word(result)}, {"steps", std::to_string(result.changes.size())}});
  return result;
}

}  // namespace tavrin::call
