#include "call/devices/device_choice.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "base/text.hpp"
#include "call/capture/camera_listing.hpp"
#include "call/devices/system_audio.hpp"

namespace tavrin::call {
namespace {

constexpr std::string_view kChooseTarget = "tavrin_call::choose";

std::string_view chosen_kind_name(MediaKind kind) {
  switch (kind) {
    case MediaKind::Mic:
      return "mic";
    case MediaKind::Speaker:
      return "speaker";
    case MediaKind::Camera:
      return "camera";
  }
  return "";
}

bool engine_has_real_audio(const CallEngine& engine) {
  return engine.config.audio && !engine.config.dummy_audio;
}

// The listed name of the microphone now recording; none for the default.
std::expected<std::optional<std::string>, std::string> choose_engine_mic(
    CallEngine& engine, const std::optional<std::string>& wanted) {
  std::lock_guard lock(engine.audio.mutex);
  auto* control = dynamic_cast<SystemAudioControl*>(engine.audio.value.control.get());
  if (control == nullptr) return std::unexpected(std::string("no audio devices"));
  if (auto set = control->set_preferred_mic(wanted); !set) return std::unexpected(set.error());
  if (!wanted) return std::nullopt;
  return control->recording_device_name().value_or(*wanted);
}

std::expected<std::optional<std::string>, std::string> choose_engine_speaker(
    CallEngine& engine, const std::optional<std::string>& wanted) {
  if (!engine_has_real_audio(engine)) return std::unexpected(std::string("no audio devices"));
  std::uint16_t index = 0;
  std::optional<std::string> listed;
  if (wanted) {
    auto devices = list_adm_playout_devices(engine.audio_device_module);
    if (!devices) return std::unexpected(std::move(devices.error()));
    const auto speakers = capture::filter_audio_devices(*devices, false);
    const auto found = find_device_index_by_name(speakers, *wanted);
    if (!found) return std::unexpected("no speaker called " + *wanted);
    index = *found;
    for (const AudioDevice& d : speakers) {
      if (d.index == index) listed = d.name;
    }
  }
  if (auto started = start_adm_playout(engine.audio_device_module, index); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return listed;
}

std::expected<std::optional<std::string>, std::string> choose_engine_camera(
    CallEngine& engine, const std::optional<std::string>& wanted) {
  if (engine.config.video_source != VideoSource::Camera) {
    return std::unexpected(std::string("this call sends no camera"));
  }
  std::optional<std::string> listed;
  if (wanted) {
    const auto cameras = capture::list_cameras();
    const capture::CameraDevice* camera = capture::find_camera_by_name(cameras, *wanted);
    if (camera == nullptr) return std::unexpected("no camera called " + *wanted);
    listed = camera->name;
  }
  {
    std::lock_guard lock(engine.camera->preferred_camera.mutex);
    engine.camera->preferred_camera.value = listed;
  }
  // The camera loop drops the running camera and opens the wanted one.
  engine.camera->restart = true;
  return listed;
}

}  // namespace

std::expected<void, std::string> choose_call_devices(CallEngine& engine, MediaKind kind,
                                                     const std::optional<std::string>& name) {
  std::optional<std::string> wanted;
  if (name) {
    const std::string_view trimmed = trim_unicode_white_space(*name);
    if (!trimmed.empty()) wanted = std::string(trimmed);
  }
  std::expected<std::optional<std::string>, std::string> listed;
  switch (kind) {
    case MediaKind::Mic:
      listed = choose_engine_mic(engine, wanted);
      break;
    case MediaKind::Speaker:
      listed = choose_engine_speaker(engine, wanted);
      break;
    case MediaKind::Camera:
      listed = choose_engine_camera(engine, wanted);
      break;
  }
  if (!listed) return std::unexpected(std::move(listed.error()));
  {
    std::lock_guard lock(engine.device_names.mutex);
    DeviceNames& names = engine.device_names.value;
    (kind == MediaKind::Mic       ? names.mic
     : kind == MediaKind::Speaker ? names.speaker
                                  : names.camera) = *listed;
  }
  log::event(log::Level::Info, kChooseTarget, "call device chosen",
             {{"device", chosen_kind_name(kind)}, {"name", wanted ? *wanted : "none"}});
  return {};
}

std::string listed_camera_name(const std::string& wanted) {
  const auto cameras = capture::list_cameras();
  const capture::CameraDevice* camera = capture::find_camera_by_name(cameras, wanted);
  return camera ? camera->name : wanted;
}

ChosenDevices read_chosen_devices(const CallEngine& engine) {
  std::lock_guard lock(engine.device_names.mutex);
  const DeviceNames& names = engine.device_names.value;
  return {names.mic, names.speaker, names.camera};
}

json::Value device_entry_json(const std::string& name, const std::optional<std::string>& chosen) {
  const bool is_chosen =
      chosen && trim_unicode_white_space(*chosen) == trim_unicode_white_space(name);
  return json::Value::object({{"chosen", is_chosen}, {"name", name}});
}

json::Value describe_call_devices(CallEngine& engine) {
  const ChosenDevices chosen = read_chosen_devices(engine);
  json::Array mics;
  json::Array speakers;
  json::Array cameras;
  if (engine_has_real_audio(engine)) {
    if (auto devices = list_adm_recording_devices(engine.audio_device_module)) {
      for (const AudioDevice& d : capture::filter_audio_devices(*devices, true))
        mics.push_back(device_entry_json(d.name, chosen.mic));
    }
    if (auto devices = list_adm_playout_devices(engine.audio_device_module)) {
      for (const AudioDevice& d : capture::filter_audio_devices(*devices, false))
        speakers.push_back(device_entry_json(d.name, chosen.speaker));
    }
  }
  if (engine.config.video_source == VideoSource::Camera) {
    for (const capture::CameraDevice& c : capture::list_cameras())
      cameras.push_back(device_entry_json(c.name, chosen.camera));
  }
  const auto name_or_null = [](const std::optional<std::string>& n) {
    return n ? json::Value(*n) : json::Value();
  };
  return json::Value::object(
      {{"cameras", std::move(cameras)},
       {"chosen", json::Value::object({{"camera", name_or_null(chosen.camera)},
                                       {"mic", name_or_null(chosen.mic)},
                                       {"speaker", name_or_null(chosen.speaker)}})},
       {"mics", std::move(mics)},
       {"speakers", std::move(speakers)}});
}

}  // namespace tavrin::call
