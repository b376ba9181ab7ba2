// The microphone control over a real audio device: the audio device module
// first, and where it cannot answer, the sound server's pactl and the ALSA
// mixer's amixer for the default source and its card.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call/devices/adm.hpp"
#include "call/engine.hpp"

namespace tavrin::call {

// The environment pactl and amixer run in: the C locale whatever the
// user's language, since their answers are read word for word ("Mute: no",
// "Event 'new' on source"), which a translation would change.
std::vector<std::string> audio_tool_environment();

// A desktop tool's standard output (invalid UTF-8 replaced); none when it
// cannot be run, exits other than with 0, or overruns the audio tool
// time-out (it runs under the engine's audio lock, so it is killed then).
std::optional<std::string> run_audio_tool(const std::vector<std::string>& argv);

// "Mute: yes" / "Mute: no" of pactl get-source-mute; none for anything else.
std::optional<bool> parse_source_mute(std::string_view text);
// The first "Volume:" line's percentages, averaged, as a fraction (150 %
// gives 1.5); none without a percentage.
std::optional<double> parse_source_volume(std::string_view text);
// The alsa.card property of the named source's block in pactl list sources.
std::optional<std::uint32_t> find_source_card(std::string_view text, std::string_view name);

// One simple mixer control that has a capture switch.
struct CaptureControl {
  std::string name;
  bool on = false;
  friend bool operator==(const CaptureControl&, const CaptureControl&) = default;
};
// The controls of amixer scontents with a capture switch, in their order.
std::vector<CaptureControl> parse_capture_controls(std::string_view text);

// Which input a recording restart opens.
enum class InputChoice : std::uint8_t { Current, Default, Other };

// The engine's control when it drives a real audio device. The engine calls
// it under its audio lock only, so it keeps no lock of its own.
class SystemAudioControl final : public AudioControl {
 public:
  explicit SystemAudioControl(AdmHandle adm);

  // Selection 0 current, 1 the preferred device again, 2 another input.
  std::expected<std::string, std::string> restart_mic_recording(std::uint8_t selection) override;
  std::uint8_t system_mic_mute() override;
  // The gain layer reads 1 when the gain can be set, so a low volume gets
  // raised; `call` is left fine for the caller to fill in.
  MicLayerStates read_mic_layer_states() override;
  bool control_system_source_volume(const MicRecoveryStep& step) override;
  std::optional<std::string> recording_device_name() override;

  std::expected<std::string, std::string> restart_recording(InputChoice choice);
  // Muted or not; none when neither the module nor pactl can tell.
  std::optional<bool> mute_state();
  // Records from the named microphone (none: the system default). Errors:
  // "no microphone called <name>" and the module's.
  std::expected<void, std::string> set_preferred_mic(const std::optional<std::string>& name);

 private:
  bool system_unmute();
  bool card_switch_on();
  bool set_gain(double gain);

  AdmHandle adm_;
  std::optional<std::string> preferred_mic_;
  std::uint16_t current_index_ = 0;
};

}  // namespace tavrin::call
