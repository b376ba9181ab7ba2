// Small decision rules of the device handling and call health: which listed
// audio device a name designates, which repairs to try for a muted microphone,
// and whether the camera device nodes changed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::call {

struct ListedAudioDevice {
  std::string name;
  std::string id;
  std::uint16_t index = 0;
};

// Exact name first, then the name trimmed of white space and lower-cased
// (full Unicode case mapping) on both sides.
std::optional<std::uint16_t> find_device_index_by_name(std::span<const ListedAudioDevice> devices,
                                                       std::optional<std::string_view> name);

// Layer codes: 1 blocks or mutes the microphone, 2 fine, 4 undetermined.
inline constexpr std::uint8_t kLayerBlocked = 1;
inline constexpr std::uint8_t kLayerFine = 2;
inline constexpr std::uint8_t kLayerUnknown = 4;

struct MicLayerStates {
  std::optional<double> volume;  // system source volume, 1.0 full scale
  std::uint8_t gain = kLayerFine;
  std::uint8_t call = kLayerFine;
  std::uint8_t system = kLayerFine;
  std::uint8_t card = kLayerFine;
};

struct MicRecoveryStep {
  enum class Kind : std::uint8_t { EnableTrack, SystemUnmute, CardSwitchOn, SetGain };
  Kind kind;
  double gain = 0;  // SetGain only
  friend bool operator==(const MicRecoveryStep&, const MicRecoveryStep&) = default;
};

std::vector<MicRecoveryStep> plan_mic_recovery(const MicLayerStates& states, bool quiet);

struct DeviceChange {
  static constexpr std::uint8_t kAppeared = 0;
  static constexpr std::uint8_t kWentAway = 1;
  static constexpr std::uint8_t kCamera = 2;
  std::uint8_t change;
  std::uint8_t kind;
  friend bool operator==(const DeviceChange&, const DeviceChange&) = default;
};

// Appearance first, then disappearance; equal snapshots give nothing.
std::vector<DeviceChange> diff_camera_nodes(const std::set<std::string>& previous,
                                            const std::set<std::string>& current);

}  // namespace tavrin::call
