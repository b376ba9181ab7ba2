// The cameras the device monitor reports, the choice of the camera source a
// pipeline is built from, and the camera device nodes under a "/dev" folder.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "call/device_rules.hpp"

namespace tavrin::call::capture {

inline constexpr std::string_view kChooseLogTarget = "tavrin_call::choose";

struct CameraDevice {
  std::string name;    // the display name
  std::string source;  // the source element with its properties
  friend bool operator==(const CameraDevice&, const CameraDevice&) = default;
};

// Whether a monitor's launch text is one v4l2src, pipewiresrc or
// libcamerasrc element followed only by property settings whose values are
// plain words or closed quoted strings. The text reaches the launcher's
// command line, so a device (or whatever feeds the monitor) must not be able
// to add elements of its own.
bool is_safe_camera_source(std::string_view source);

// Cameras from the monitor's output: a "name:" line, then its launch line;
// the source is the launch text up to the first unquoted, unescaped "!".
// Only safe sources are kept; the first entry of a name wins.
std::vector<CameraDevice> parse_device_monitor_output(std::string_view output);

// Runs gst-device-monitor-1.0 for video sources, killing it after the
// listing time-out; no cameras when it cannot run or prints nothing usable.
std::vector<CameraDevice> list_cameras();

// The camera of that name: exact first, then trimmed and lower-cased on
// both sides (full Unicode case mapping); none when no camera matches.
const CameraDevice* find_camera_by_name(const std::vector<CameraDevice>& cameras,
                                        std::string_view name);

struct CameraFromDevice {
  std::string source;
  friend bool operator==(const CameraFromDevice&, const CameraFromDevice&) = default;
};
struct CameraFromPipeline {
  std::string pipeline;
  friend bool operator==(const CameraFromPipeline&, const CameraFromPipeline&) = default;
};
struct CameraFromDefaults {
  friend bool operator==(const CameraFromDefaults&, const CameraFromDefaults&) = default;
};
using CameraSourceChoice = std::variant<CameraFromDevice, CameraFromPipeline, CameraFromDefaults>;

// The matched camera's source, else the override, else the defaults.
CameraSourceChoice choose_camera_source(const std::vector<CameraDevice>& cameras,
                                        const std::optional<std::string>& wanted,
                                        const std::optional<std::string>& override_text);

// The audio devices worth offering: none named "default" (or beginning with
// "default:", "default -" or "default communication", trimmed and
// lower-cased), no sound-server monitors when `drop_monitors` is set, and
// one device per id.
std::vector<ListedAudioDevice> filter_audio_devices(std::span<const ListedAudioDevice> devices,
                                                    bool drop_monitors);

// The names in `dev` that are valid UTF-8 and begin with "video", sorted;
// empty when the folder cannot be listed.
std::set<std::string> camera_node_snapshot(const std::filesystem::path& dev = "/dev");

}  // namespace tavrin::call::capture
