#include "call/devices/system_audio.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/async/timing.hpp"
#include "base/child_process.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "call/capture/camera_listing.hpp"

namespace tavrin::call {
namespace {

constexpr char kDefaultSource[] = "@DEFAULT_SOURCE@";
// pactl list sources names every property of every source; room for many.
constexpr std::size_t kAudioToolOutputLimit = 1024 * 1024;

// Calls `line` for each line of `text` (ended by a line feed or the end).
template <class Each>
void for_each_text_line(std::string_view text, Each&& line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint32_t> parse_card_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> default_source_card() {
  auto name = run_audio_tool({"pactl", "get-default-source"});
  if (!name) return std::nullopt;
  auto sources = run_audio_tool({"pactl", "list", "sources"});
  if (!sources) return std::nullopt;
  return find_source_card(*sources, trim_unicode_white_space(*name));
}

std::vector<CaptureControl> card_capture_controls(std::uint32_t card) {
  auto listed = run_audio_tool({"amixer", "-c", std::to_string(card), "scontents"});
  if (!listed) return {};
  return parse_capture_controls(*listed);
}

std::vector<AudioDevice> listed_microphones(const std::vector<AudioDevice>& devices) {
  return capture::filter_audio_devices(devices, true);
}

}  // namespace

std::vector<std::string> audio_tool_environment() {
  // LANGUAGE would outrank the locale for a translated tool wherever the
  // locale is not C; it goes too.
  return environment_with({"LC_ALL=C"}, {"LANGUAGE"});
}

std::optional<std::string> run_audio_tool(const std::vector<std::string>& argv) {
  ChildOptions options;
  options.argv = argv;
  options.environment = audio_tool_environment();
  options.out = ChildStream::Pipe;
  auto run = run_child(options, timings().audio_tool_timeout, kAudioToolOutputLimit);
  if (!run || run->timed_out || !run->exit.success()) return std::nullopt;
  return utf8_lossy(run->out);
}

std::optional<bool> parse_source_mute(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (!text.starts_with("Mute:")) return std::nullopt;
  const std::string_view word = trim_unicode_white_space(text.substr(5));
  if (word == "yes") return true;
  if (word == "no") return false;
  return std::nullopt;
}

std::optional<double> parse_source_volume(std::string_view text) {
  std::optional<std::string_view> volume_line;
  for_each_text_line(text, [&](std::string_view line) {
    if (volume_line) return;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_unicode_white_space_start(line).starts_with("Volume:")) volume_line = line;
  });
  if (!volume_line) return std::nullopt;
  double sum = 0;
  int count = 0;
  std::string_view rest = *volume_line;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = trim_unicode_white_space(rest.substr(0, slash));
    if (piece.ends_with('%')) {
      const std::string_view number = trim_unicode_white_space(piece.substr(0, piece.size() - 1));
      double value = 0;
      const auto [end, error] =
          std::from_chars(number.data(), number.data() + number.size(), value);
      if (error == std::errc() && end == number.data() + number.size() && !number.empty() &&
          std::isfinite(value)) {
        sum += value;
        ++count;
      }
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (count == 0) return std::nullopt;
  return sum / count / 100.0;
}

std::optional<std::uint32_t> find_source_card(std::string_view text, std::string_view name) {
  constexpr std::string_view kCard = "alsa.card = ";
  bool in_source = false;
  std::optional<std::optional<std::uint32_t>> found;
  for_each_text_line(text, [&](std::string_view line) {
    if (found) return;
    line = trim_unicode_white_space(line);
    if (line.starts_with("Name:")) {
      in_source = trim_unicode_white_space(line.substr(5)) == name;
    } else if (in_source && line.starts_with(kCard)) {
      std::string_view value = line.substr(kCard.size());
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      found = parse_card_number(value);
    }
  });
  return found ? *found : std::nullopt;
}

std::vector<CaptureControl> parse_capture_controls(std::string_view text) {
  constexpr std::string_view kControl = "Simple mixer control '";
  std::vector<CaptureControl> controls;
  std::optional<std::string> name;
  bool has_switch = false;
  bool on = false;
  const auto finish = [&] {
    if (name && has_switch) controls.push_back({std::move(*name), on});
  };
  for_each_text_line(text, [&](std::string_view line) {
    if (line.starts_with(kControl)) {
      finish();
      const std::string_view rest = line.substr(kControl.size());
      name = std::string(rest.substr(0, rest.find('\'')));
      has_switch = false;
      on = false;
      return;
    }
    line = trim_unicode_white_space(line);
    if (line.starts_with("Capabilities:")) {
      has_switch = false;
      std::string_view words = line.substr(13);
      while (true) {
        words = trim_unicode_white_space_start(words);
        if (words.empty()) break;
        std::size_t end = 0;
        while (end < words.size() && unicode_white_space_at(words.substr(end)) == 0) ++end;
        const std::string_view word = words.substr(0, end);
        if (word == "cswitch" || word == "cswitch-joined") has_switch = true;
        words.remove_prefix(end);
      }
    } else if (line.find("Capture") != std::string_view::npos &&
               line.find("[on]") != std::string_view::npos) {
      on = true;
    }
  });
  finish();
  return controls;
}

SystemAudioControl::SystemAudioControl(AdmHandle adm) : adm_(std::move(adm)) {}

std::expected<std::string, std::string> SystemAudioControl::restart_mic_recording(
    std::uint8_t selection) {
  if (selection > 2) return std::unexpected("no input choice " + std::to_string(selection));
  return restart_recording(static_cast<InputChoice>(selection));
}

std::uint8_t SystemAudioControl::system_mic_mute() {
  const auto muted = mute_state();
  if (!muted) return 2;
  return *muted ? 1 : 0;
}

MicLayerStates SystemAudioControl::read_mic_layer_states() {
  MicLayerStates states;
  const auto muted = mute_state();
  bool settable = false;
  if (auto volume = read_adm_mic_volume(adm_); volume && *volume) {
    states.volume = **volume;
    settable = true;
  } else {
    if (auto text = run_audio_tool({"pactl", "get-source-volume", kDefaultSource})) {
      states.volume = parse_source_volume(*text);
    }
    settable = run_audio_tool({"pactl", "--version"}).has_value();
  }
  states.card = kLayerUnknown;
  if (const auto card = default_source_card()) {
    const auto controls = card_capture_controls(*card);
    if (!controls.empty()) {
      const bool all_on = std::ranges::all_of(controls, &CaptureControl::on);
      states.card = all_on ? kLayerFine : kLayerBlocked;
    }
  }
  states.gain = settable ? kLayerBlocked : kLayerFine;
  states.call = kLayerFine;
  states.system = !muted ? kLayerUnknown : *muted ? kLayerBlocked : kLayerFine;
  return states;
}

bool SystemAudioControl::control_system_source_volume(const MicRecoveryStep& step) {
  switch (step.kind) {
    case MicRecoveryStep::Kind::EnableTrack:
      return false;  // the engine's own track; nothing here
    case MicRecoveryStep::Kind::SystemUnmute:
      return system_unmute();
    case MicRecoveryStep::Kind::CardSwitchOn:
      return card_switch_on();
    case MicRecoveryStep::Kind::SetGain:
      return set_gain(step.gain);
  }
  return false;
}

std::optional<std::string> SystemAudioControl::recording_device_name() {
  auto name = read_adm_recording_device_name(adm_, current_index_);
  if (!name) return std::nullopt;
  return std::move(*name);
}

std::expected<std::string, std::string> SystemAudioControl::restart_recording(InputChoice choice) {
  std::uint16_t index = current_index_;
  if (choice == InputChoice::Default) {
    index = 0;
    if (auto devices = list_adm_recording_devices(adm_); devices && preferred_mic_) {
      const auto mics = listed_microphones(*devices);
      index = find_device_index_by_name(mics, *preferred_mic_).value_or(0);
    }
  } else if (choice == InputChoice::Other) {
    auto devices = list_adm_recording_devices(adm_);
    if (!devices) return std::unexpected(std::move(devices.error()));
    std::optional<std::string> current_id;
    for (const AudioDevice& d : *devices) {
      if (d.index == current_index_) current_id = d.id;
    }
    std::optional<std::uint16_t> other;
    for (const AudioDevice& d : *devices) {
      if (d.index == 0 || d.id == current_id || d.name.starts_with("Monitor of")) continue;
      other = d.index;
      break;
    }
    if (!other) return std::unexpected(std::string("no other input"));
    index = *other;
  }
  if (auto started = start_adm_recording(adm_, index); !started) {
    return std::unexpected(std::move(started.error()));
  }
  current_index_ = index;
  return read_adm_recording_device_name(adm_, index).value_or(std::string());
}

std::optional<bool> SystemAudioControl::mute_state() {
  if (auto muted = read_adm_mic_mute(adm_); muted && *muted) return **muted;
  auto text = run_audio_tool({"pactl", "get-source-mute", kDefaultSource});
  if (!text) return std::nullopt;
  return parse_source_mute(*text);
}

std::expected<void, std::string> SystemAudioControl::set_preferred_mic(
    const std::optional<std::string>& name) {
  std::uint16_t index = 0;
  if (name) {
    auto devices = list_adm_recording_devices(adm_);
    if (!devices) return std::unexpected(std::move(devices.error()));
    const auto found = find_device_index_by_name(listed_microphones(*devices), *name);
    if (!found) return std::unexpected("no microphone called " + *name);
    index = *found;
  }
  if (auto selected = select_adm_recording_device(adm_, index); !selected) {
    return std::unexpected(std::move(selected.error()));
  }
  current_index_ = index;
  preferred_mic_ = name;
  return {};
}

bool SystemAudioControl::system_unmute() {
  const bool module_done = set_adm_mic_mute(adm_, false).has_value();
  const bool tool_done =
      run_audio_tool({"pactl", "set-source-mute", kDefaultSource, "0"}).has_value();
  if (!module_done && !tool_done) return false;
  // Only a source seen unmuted counts: one whose state cannot be read may
  // still be muted, and calling that done would end the repair early.
  return mute_state() == false;
}

bool SystemAudioControl::card_switch_on() {
  const auto card = default_source_card();
  if (!card) return false;
  const std::string number = std::to_string(*card);
  for (const CaptureControl& control : card_capture_controls(*card)) {
    if (control.on) continue;
    if (!run_audio_tool({"amixer", "-c", number, "sset", control.name, "cap"})) return false;
  }
  return true;
}

bool SystemAudioControl::set_gain(double gain) {
  if (set_adm_mic_volume(adm_, gain)) return true;
  const double percent = std::isnan(gain) ? 0.0 : std::round(gain * 100.0);
  const auto value = static_cast<std::uint32_t>(std::clamp(percent, 0.0, 4294967295.0));
  return run_audio_tool({"pactl", "set-source-volume", kDefaultSource, std::to_string(value) + "%"})
      .has_value();
}

}  // namespace tavrin::call
