#include "call/capture/camera_listing.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>

#include "base/async/timing.hpp"
#include "base/child_process.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "call/capture/child_output.hpp"

namespace tavrin::call::capture {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kCameraSourceElements = {"v4l2src", "pipewiresrc",
                                                                   "libcamerasrc"};

bool is_source_separator(char c) {
  return c == ' ' || c == '\t';
}

bool is_property_key_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return letter || (!first && ((c >= '0' && c <= '9') || c == '-'));
}

// Characters of an unquoted property value that the launcher reads as part
// of the value and nothing else.
bool is_plain_property_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_./:+,@%~-").find(c) != std::string_view::npos;
}

bool is_utf8_text(std::string_view bytes) {
  return utf8_lossy(bytes) == bytes;
}

// The launch text up to the first "!" outside quotes and not escaped.
std::string_view launch_source_part(std::string_view launch) {
  bool quoted = false;
  bool escaped = false;
  for (std::size_t i = 0; i < launch.size(); ++i) {
    const char c = launch[i];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '!' && !quoted) {
      return launch.substr(0, i);
    }
  }
  return launch;
}

// Trimmed of Unicode white space and lower-cased (full case mapping).
std::string device_name_key(std::string_view text) {
  text = trim_unicode_white_space(text);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

bool is_safe_camera_source(std::string_view source) {
  std::size_t i = 0;
  while (i < source.size() && !is_source_separator(source[i])) ++i;
  const std::string_view element = source.substr(0, i);
  bool known = false;
  for (std::string_view e : kCameraSourceElements) known = known || element == e;
  if (!known) return false;
  while (true) {
    if (i < source.size() && !is_source_separator(source[i])) return false;
    while (i < source.size() && is_source_separator(source[i])) ++i;
    if (i == source.size()) return true;
    // name=value
    if (!is_property_key_char(source[i], true)) return false;
    while (i < source.size() && is_property_key_char(source[i], false)) ++i;
    if (i == source.size() || source[i] != '=') return false;
    ++i;
    if (i < source.size() && source[i] == '"') {
      ++i;
      bool closed = false;
      while (i < source.size()) {
        const char c = source[i++];
        if (c == '\\') {
          if (i == source.size()) return false;
          ++i;
        } else if (c == '"') {
          closed = true;
          break;
        }
      }
      if (!closed) return false;
    } else {
      const std::size_t start = i;
      while (i < source.size() && is_plain_property_char(source[i])) ++i;
      if (i == start) return false;
    }
  }
}

std::vector<CameraDevice> parse_device_monitor_output(std::string_view output) {
  constexpr std::string_view kLaunch = "gst-launch-1.0 ";
  std::vector<CameraDevice> cameras;
  std::optional<std::string> pending_name;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    if (line.starts_with("Device found:")) {
      pending_name.reset();
      continue;
    }
    if (line.size() < 4) continue;
    if (line.starts_with("name")) {
      std::string_view rest = line.substr(4);
      while (std::size_t w = unicode_white_space_at(rest)) rest.remove_prefix(w);
      if (rest.starts_with(':')) {
        pending_name = std::string(trim_unicode_white_space(rest.substr(1)));
        continue;
      }
    }
    if (line.starts_with(kLaunch)) {
      const std::string_view source =
          trim_unicode_white_space(launch_source_part(line.substr(kLaunch.size())));
      if (!source.empty() && pending_name) {
        bool known = false;
        for (const CameraDevice& c : cameras) known = known || c.name == *pending_name;
        if (!known && is_safe_camera_source(source)) {
          cameras.push_back({*pending_name, std::string(source)});
        } else if (!known) {
          log::event(log::Level::Info, kChooseLogTarget, "camera source not offered",
                     {{"name", *pending_name}, {"source", source}});
        }
      }
      pending_name.reset();
    }
  }
  return cameras;
}

std::vector<CameraDevice> list_cameras() {
  constexpr const char* kMonitor = "gst-device-monitor-1.0";
  ChildOptions options;
  options.argv = {kMonitor, "Video/Source"};
  options.out = ChildStream::Pipe;
  auto child = ChildProcess::start(options);
  if (!child) {
    // Once: every call start and device list asks again, and the answer
    // stays the same until the machine is set up.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      const std::string error = child.error().message();
      log::event(log::Level::Warn, kChooseLogTarget,
                 "the camera listing cannot run; no camera is listed",
                 {{"program", kMonitor}, {"error", error}});
    }
    return {};
  }
  auto readers = ChildReaders::make();
  if (!readers) return {};
  // A reader of its own, so that a long output never blocks the monitor.
  auto output = std::make_shared<std::string>();
  auto pipe = std::make_shared<UniqueFd>(child->take_stdout());
  const int wake = readers->wake_fd();
  if (!readers->start([output, pipe, wake] { read_to_end(std::move(*pipe), *output, wake); },
                      CallThread::start)) {
    return {};
  }
  // The monitor may keep watching after it has listed; what it printed by
  // the deadline is what counts.
  child->wait_for(timings().camera_list_timeout);
  child->kill();
  child->wait();
  readers->stop();
  if (!is_utf8_text(*output)) return {};
  return parse_device_monitor_output(*output);
}

const CameraDevice* find_camera_by_name(const std::vector<CameraDevice>& cameras,
                                        std::string_view name) {
  for (const CameraDevice& c : cameras)
    if (c.name == name) return &c;
  const std::string key = device_name_key(name);
  for (const CameraDevice& c : cameras)
    if (device_name_key(c.name) == key) return &c;
  return nullptr;
}

CameraSourceChoice choose_camera_source(const std::vector<CameraDevice>& cameras,
                                        const std::optional<std::string>& wanted,
                                        const std::optional<std::string>& override_text) {
  if (wanted) {
    if (const CameraDevice* camera = find_camera_by_name(cameras, *wanted))
      return CameraFromDevice{camera->source};
  }
  if (override_text) return CameraFromPipeline{*override_text};
  return CameraFromDefaults{};
}

std::vector<ListedAudioDevice> filter_audio_devices(std::span<const ListedAudioDevice> devices,
                                                    bool drop_monitors) {
  std::vector<ListedAudioDevice> kept;
  for (const ListedAudioDevice& device : devices) {
    const std::string key = device_name_key(device.name);
    if (key == "default" || key.starts_with("default:") || key.starts_with("default -") ||
        key.starts_with("default communication"))
      continue;
    if (drop_monitors && device.name.starts_with("Monitor of ")) continue;
    bool seen = false;
    for (const ListedAudioDevice& k : kept) seen = seen || k.id == device.id;
    if (!seen) kept.push_back(device);
  }
  return kept;
}

std::set<std::string> camera_node_snapshot(const fs::path& dev) {
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dev, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with("video") && is_utf8_text(name)) names.insert(std::move(name));
  }
  return names;
}

}  // namespace tavrin::call::capture
