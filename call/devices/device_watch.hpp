// The device watch of a call: the sound server's device events from
// "pactl subscribe" and the camera nodes of a /dev folder, looked at on the
// device poll interval, collected for the call's health check to drain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "call/device_rules.hpp"

namespace tavrin::call {

// DeviceChange codes beyond the camera node ones: the sound server changed
// itself (the kind is 0), or a source changed (kind mic).
inline constexpr std::uint8_t kDeviceServerChanged = 2;
inline constexpr std::uint8_t kDeviceChanged = 3;
inline constexpr std::uint8_t kDeviceMic = 0;
inline constexpr std::uint8_t kDeviceSpeaker = 1;

// Pending events kept at most; the oldest go first. An engine without a
// health check (a message recording's) never drains its watcher.
inline constexpr std::size_t kDeviceEventCap = 64;

// One line of "pactl subscribe": new/remove of a source or sink, change of
// the server or of a source; none for anything else.
std::optional<DeviceChange> parse_pactl_event(std::string_view line);

// Runs until released: releasing it kills pactl and ends both threads.
class DeviceWatcher {
 public:
  struct State;
  explicit DeviceWatcher(std::unique_ptr<State> state);
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // Whether pactl subscribe is still being read; false when it could not
  // start or its stream ended (the sound server went away).
  bool hears_sound_server() const;
  std::vector<DeviceChange> take_events();

 private:
  std::unique_ptr<State> state_;
};

// Never fails; without pactl only the camera nodes are watched (logged).
std::unique_ptr<DeviceWatcher> watch_audio_devices(const std::filesystem::path& dev = "/dev");

// The pending events in arrival order; the list is left empty.
std::vector<DeviceChange> take_device_events(DeviceWatcher& watcher);

}  // namespace tavrin::call
