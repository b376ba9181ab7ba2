// The audio device module's operations, each run as one blocking call on the
// thread the module is bound to (the factory's network thread), and the
// remembered device choices.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "call/device_rules.hpp"
#include "call/rtc/peer_connection.hpp"

namespace tavrin::call {

// The engine's module and its thread; copies share both.
struct AdmHandle {
  std::shared_ptr<rtc::AudioDeviceModule> module;
  std::shared_ptr<rtc::RtcThread> thread;
};

using AudioDevice = ListedAudioDevice;

// The kinds of device a call chooses (not rtc::MediaKind, the track kinds).
enum class MediaKind : std::uint8_t { Mic, Speaker, Camera };

struct ChosenDevices {
  std::optional<std::string> mic;
  std::optional<std::string> speaker;
  std::optional<std::string> camera;
  friend bool operator==(const ChosenDevices&, const ChosenDevices&) = default;
};

// Every operation fails with a text when the module's thread is gone or did
// not run the call. Module refusals read "<Call> failed: <code>".

// The active audio layer; none when the module does not say.
std::expected<std::optional<int>, std::string> read_adm_audio_layer(const AdmHandle& adm);

// Devices in index order; an index whose name cannot be read is left out,
// the others keep their index.
std::expected<std::vector<AudioDevice>, std::string> list_adm_playout_devices(const AdmHandle& adm);
std::expected<std::vector<AudioDevice>, std::string> list_adm_recording_devices(
    const AdmHandle& adm);

// The name of one recording device ("RecordingDeviceName failed: ..." when
// the module refuses or the name is not UTF-8).
std::expected<std::string, std::string> read_adm_recording_device_name(const AdmHandle& adm,
                                                                       std::uint16_t index);

// Switches playout to the device; playout is restarted only when it was
// playing, otherwise the device is just selected.
std::expected<void, std::string> start_adm_playout(const AdmHandle& adm, std::uint16_t index);
// (Re)starts recording on the device.
std::expected<void, std::string> start_adm_recording(const AdmHandle& adm, std::uint16_t index);
// Restarts recording on the device when recording, else only selects it.
std::expected<void, std::string> select_adm_recording_device(const AdmHandle& adm,
                                                             std::uint16_t index);

std::expected<void, std::string> set_adm_mic_mute(const AdmHandle& adm, bool mute);
// `gain` 0..1 of the module's microphone volume range.
std::expected<void, std::string> set_adm_mic_volume(const AdmHandle& adm, double gain);
// The volume as 0..1 of the range; none when the module cannot tell.
std::expected<std::optional<double>, std::string> read_adm_mic_volume(const AdmHandle& adm);
std::expected<std::optional<bool>, std::string> read_adm_mic_mute(const AdmHandle& adm);

// "mic", "speaker" and "camera" of an object, each trimmed; empty texts,
// other types and missing keys give none.
ChosenDevices parse_chosen_devices(const json::Value& value);
// A name blank after trimming clears the entry; others are kept as given.
void remember_chosen_device(ChosenDevices& chosen, MediaKind kind,
                            const std::optional<std::string>& name);

}  // namespace tavrin::call
