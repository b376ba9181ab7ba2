#include "call/devices/adm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace tavrin::call {
namespace {

using Adm = rtc::AudioDeviceModule;

// Runs `body` on the module's thread and answers its result. A thread that
// has stopped, or that comes back without running the call, is an error the
// caller can report: the engine may be going away under a late caller.
template <typename Body>
auto on_adm_thread(const AdmHandle& adm, Body&& body)
    -> std::expected<decltype(body(std::declval<Adm&>())), std::string> {
  using Result = decltype(body(std::declval<Adm&>()));
  if (!adm.module || !adm.thread || !adm.thread->running()) {
    return std::unexpected(std::string("audio device module: its thread is not running"));
  }
  std::optional<Result> result;
  const bool ran = adm.thread->blocking_call([&] { result.emplace(body(*adm.module)); });
  if (!ran || !result) {
    return std::unexpected(std::string("audio device module: the call did not run"));
  }
  return std::move(*result);
}

// The last module call of a sequence and its code.
struct AdmStep {
  const char* call = "";
  std::int32_t code = 0;
};

std::expected<void, std::string> adm_step_result(const std::expected<AdmStep, std::string>& step) {
  if (!step) return std::unexpected(step.error());
  if (step->code != 0) {
    return std::unexpected(std::string(step->call) + " failed: " + std::to_string(step->code));
  }
  return {};
}

struct AdmNameBuffers {
  char name[Adm::kNameSize] = {};
  char guid[Adm::kNameSize] = {};
};

std::string_view adm_name_text(const char* buffer) {
  return {buffer, ::strnlen(buffer, Adm::kNameSize)};
}

// A recording device's name and id must be UTF-8 to count.
std::optional<AudioDevice> adm_recording_entry(Adm& module, std::uint16_t index) {
  AdmNameBuffers buffers;
  if (module.recording_device_name(index, buffers.name, buffers.guid) != 0) return std::nullopt;
  const auto name = adm_name_text(buffers.name);
  const auto guid = adm_name_text(buffers.guid);
  if (!is_valid_utf8(name) || !is_valid_utf8(guid)) return std::nullopt;
  return AudioDevice{std::string(name), std::string(guid), index};
}

AdmStep adm_start_recording_steps(Adm& module, std::uint16_t index) {
  module.stop_recording();
  AdmStep last{"SetRecordingDevice", module.set_recording_device(index)};
  if (last.code == 0) last = {"InitRecording", module.init_recording()};
  if (last.code == 0) last = {"StartRecording", module.start_recording()};
  return last;
}

}  // namespace

std::expected<std::optional<int>, std::string> read_adm_audio_layer(const AdmHandle& adm) {
  return on_adm_thread(adm, [](Adm& module) -> std::optional<int> {
    int layer = 0;
    if (module.active_audio_layer(&layer) != 0) return std::nullopt;
    return layer;
  });
}

std::expected<std::vector<AudioDevice>, std::string> list_adm_playout_devices(
    const AdmHandle& adm) {
  return on_adm_thread(adm, [](Adm& module) {
    std::vector<AudioDevice> devices;
    const int count = module.playout_devices();
    for (int index = 0; index < count; ++index) {
      AdmNameBuffers buffers;
      const auto at = static_cast<std::uint16_t>(index);
      if (module.playout_device_name(at, buffers.name, buffers.guid) != 0) continue;
      // A module that filled the whole buffer gives its first 127 bytes.
      buffers.name[Adm::kNameSize - 1] = 0;
      buffers.guid[Adm::kNameSize - 1] = 0;
      devices.push_back(
          {utf8_lossy(adm_name_text(buffers.name)), utf8_lossy(adm_name_text(buffers.guid)), at});
    }
    return devices;
  });
}

std::expected<std::vector<AudioDevice>, std::string> list_adm_recording_devices(
    const AdmHandle& adm) {
  auto count = on_adm_thread(adm, [](Adm& module) { return module.recording_devices(); });
  if (!count) return std::unexpected(count.error());
  std::vector<AudioDevice> devices;
  for (int index = 0; index < *count; ++index) {
    auto device = on_adm_thread(adm, [index](Adm& module) {
      return adm_recording_entry(module, static_cast<std::uint16_t>(index));
    });
    if (!device) return std::unexpected(device.error());
    if (*device) devices.push_back(std::move(**device));
  }
  return devices;
}

std::expected<std::string, std::string> read_adm_recording_device_name(const AdmHandle& adm,
                                                                       std::uint16_t index) {
  auto device = on_adm_thread(adm, [index](Adm& module) -> std::expected<std::string, int> {
    AdmNameBuffers buffers;
    if (const auto code = module.recording_device_name(index, buffers.name, buffers.guid);
        code != 0) {
      return std::unexpected(code);
    }
    const auto name = adm_name_text(buffers.name);
    if (!is_valid_utf8(name)) return std::unexpected(-1);
    return std::string(name);
  });
  if (!device) return std::unexpected(device.error());
  if (!*device) {
    return std::unexpected("RecordingDeviceName failed: " + std::to_string(device->error()));
  }
  return std::move(**device);
}

std::expected<void, std::string> start_adm_playout(const AdmHandle& adm, std::uint16_t index) {
  return adm_step_result(on_adm_thread(adm, [index](Adm& module) {
    if (!module.playing()) {
      return AdmStep{"SetPlayoutDevice", module.set_playout_device(index)};
    }
    module.stop_playout();
    AdmStep last{"SetPlayoutDevice", module.set_playout_device(index)};
    if (last.code == 0) last = {"InitPlayout", module.init_playout()};
    if (last.code == 0) last = {"StartPlayout", module.start_playout()};
    return last;
  }));
}

std::expected<void, std::string> start_adm_recording(const AdmHandle& adm, std::uint16_t index) {
  return adm_step_result(on_adm_thread(
      adm, [index](Adm& module) { return adm_start_recording_steps(module, index); }));
}

std::expected<void, std::string> select_adm_recording_device(const AdmHandle& adm,
                                                             std::uint16_t index) {
  auto recording = on_adm_thread(adm, [](Adm& module) { return module.recording(); });
  if (!recording) return std::unexpected(recording.error());
  if (*recording) return start_adm_recording(adm, index);
  return adm_step_result(on_adm_thread(adm, [index](Adm& module) {
    return AdmStep{"SetRecordingDevice", module.set_recording_device(index)};
  }));
}

std::expected<void, std::string> set_adm_mic_mute(const AdmHandle& adm, bool mute) {
  return adm_step_result(on_adm_thread(adm, [mute](Adm& module) {
    return AdmStep{"SetMicrophoneMute", module.set_microphone_mute(mute)};
  }));
}

std::expected<void, std::string> set_adm_mic_volume(const AdmHandle& adm, double gain) {
  return adm_step_result(on_adm_thread(adm, [gain](Adm& module) {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    if (module.min_microphone_volume(&min) != 0 || module.max_microphone_volume(&max) != 0) {
      return AdmStep{"SetMicrophoneVolume", -1};
    }
    const double span = max < min ? 0.0 : static_cast<double>(max - min);
    const double g = std::isnan(gain) ? 0.0 : std::clamp(gain, 0.0, 1.0);
    const double level = static_cast<double>(min) + std::round(span * g);
    const auto volume = static_cast<std::uint32_t>(std::clamp(level, 0.0, 4294967295.0));
    return AdmStep{"SetMicrophoneVolume", module.set_microphone_volume(volume)};
  }));
}

std::expected<std::optional<double>, std::string> read_adm_mic_volume(const AdmHandle& adm) {
  return on_adm_thread(adm, [](Adm& module) -> std::optional<double> {
    bool available = false;
    if (module.microphone_volume_is_available(&available) != 0 || !available) return std::nullopt;
    std::uint32_t volume = 0;
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    if (module.microphone_volume(&volume) != 0 || module.min_microphone_volume(&min) != 0 ||
        module.max_microphone_volume(&max) != 0 || min >= max) {
      return std::nullopt;
    }
    const auto v = std::clamp(volume, min, max);
    return static_cast<double>(v - min) / static_cast<double>(max - min);
  });
}

std::expected<std::optional<bool>, std::string> read_adm_mic_mute(const AdmHandle& adm) {
  return on_adm_thread(adm, [](Adm& module) -> std::optional<bool> {
    bool available = false;
    if (module.microphone_mute_is_available(&available) != 0 || !available) return std::nullopt;
    bool muted = false;
    if (module.microphone_mute(&muted) != 0) return std::nullopt;
    return muted;
  });
}

ChosenDevices parse_chosen_devices(const json::Value& value) {
  const auto read = [&](std::string_view key) -> std::optional<std::string> {
    const auto* member = value.find(key);
    const auto* text = member == nullptr ? nullptr : member->if_string();
    if (text == nullptr) return std::nullopt;
    const auto trimmed = trim_unicode_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  return {read("mic"), read("speaker"), read("camera")};
}

void remember_chosen_device(ChosenDevices& chosen, MediaKind kind,
                            const std::optional<std::string>& name) {
  std::optional<std::string> kept;
  if (name && !trim_unicode_white_space(*name).empty()) kept = *name;
  switch (kind) {
    case MediaKind::Mic:
      chosen.mic = std::move(kept);
      break;
    case MediaKind::Speaker:
      chosen.speaker = std::move(kept);
      break;
    case MediaKind::Camera:
      chosen.camera = std::move(kept);
      break;
  }
}

}  // namespace tavrin::call
