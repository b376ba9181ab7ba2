// A scripted microphone for the health and unmute tests: a recording module
// that delivers the samples a test gives, and an audio control that answers
// from its script and notes what it was asked.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call/engine.hpp"
#include "call/rtc/audio_device.hpp"
#include "tests/call/devices/scripted_adm.hpp"

namespace tavrin::call::test {

// A scripted module whose recorded samples come from feed(); give its maker
// to the engine's configuration.
class RecordingModule {
 public:
  rtc::AudioDeviceMaker maker() {
    return [state = state_](std::weak_ptr<rtc::AudioTransport> transport) {
      std::lock_guard lock(state->mutex);
      state->transport = std::move(transport);
      return std::static_pointer_cast<rtc::AudioDeviceModule>(state->module);
    };
  }
  // `seconds` of a square wave of `amplitude` (rms amplitude / 32768), in
  // the module's 10 ms blocks.
  void feed(double seconds, std::int16_t amplitude) {
    std::shared_ptr<rtc::AudioTransport> transport;
    {
      std::lock_guard lock(state_->mutex);
      transport = state_->transport.lock();
    }
    if (!transport) return;
    std::vector<std::int16_t> block(480);
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<std::int16_t>(i % 2 ? -amplitude : amplitude);
    }
    const int blocks = static_cast<int>(seconds * 100 + 0.5);
    for (int i = 0; i < blocks; ++i) transport->recorded(block.data(), 480);
  }
  ScriptedAdm& module() { return *state_->module; }

 private:
  struct State {
    std::mutex mutex;
    std::weak_ptr<rtc::AudioTransport> transport;
    std::shared_ptr<ScriptedAdm> module = std::make_shared<ScriptedAdm>();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Answers from its script. A repair step that "takes" also changes the
// layer it repairs, as a real mixer would.
class ScriptedAudioControl final : public AudioControl {
 public:
  std::expected<std::string, std::string> restart_mic_recording(std::uint8_t selection) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("restart_mic_recording");
    const std::size_t n = restarts_.size();
    restarts_.push_back(selection);
    if (fail_at_ && *fail_at_ == n) return std::unexpected(fail_text_);
    return "Scripted Mic " + std::to_string(selection);
  }
  std::uint8_t system_mic_mute() override {
    std::chrono::nanoseconds delay{};
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("system_mic_mute");
      delay = mute_delay_;
    }
    // A sound server that is slow to answer.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex_);
    return system_mute_;
  }
  MicLayerStates read_mic_layer_states() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("read_mic_layer_states");
    return layers_;
  }
  bool control_system_source_volume(const MicRecoveryStep& step) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("control_system_source_volume");
    steps_.push_back(step);
    if (!repairs_) return false;
    switch (step.kind) {
      case MicRecoveryStep::Kind::EnableTrack:
        return false;
      case MicRecoveryStep::Kind::SystemUnmute:
        layers_.system = kLayerFine;
        system_mute_ = 0;
        break;
      case MicRecoveryStep::Kind::CardSwitchOn:
        layers_.card = kLayerFine;
        break;
      case MicRecoveryStep::Kind::SetGain:
        layers_.volume = step.gain;
        break;
    }
    return true;
  }
  std::optional<std::string> recording_device_name() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("recording_device_name");
    return "Scripted Mic";
  }

  void set_system_mute(std::uint8_t mute) {
    std::lock_guard lock(mutex_);
    system_mute_ = mute;
  }
  void set_mute_delay(std::chrono::nanoseconds delay) {
    std::lock_guard lock(mutex_);
    mute_delay_ = delay;
  }
  void set_layers(const MicLayerStates& layers, bool repairs) {
    std::lock_guard lock(mutex_);
    layers_ = layers;
    repairs_ = repairs;
  }
  // The restart numbered `n` (from 0) fails with `text`.
  void fail_restarts_with(std::string text, std::size_t n) {
    std::lock_guard lock(mutex_);
    fail_text_ = std::move(text);
    fail_at_ = n;
  }
  std::vector<std::uint8_t> restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  std::vector<MicRecoveryStep> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  int count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::uint8_t> restarts_;
  std::vector<MicRecoveryStep> steps_;
  std::uint8_t system_mute_ = 0;
  std::chrono::nanoseconds mute_delay_{};
  MicLayerStates layers_;
  bool repairs_ = true;
  std::optional<std::size_t> fail_at_;
  std::string fail_text_;
};

// Puts a scripted control in the engine's place; the engine owns it.
inline ScriptedAudioControl* install_scripted_control(CallEngine& engine) {
  auto control = std::make_unique<ScriptedAudioControl>();
  ScriptedAudioControl* raw = control.get();
  std::lock_guard lock(engine.audio.mutex);
  engine.audio.value.control = std::move(control);
  return raw;
}

}  // namespace tavrin::call::test
