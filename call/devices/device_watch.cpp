#include "call/devices/device_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/async/timing.hpp"
#include "base/child_process.hpp"
#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "call/capture/camera_listing.hpp"
#include "call/devices/system_audio.hpp"

namespace tavrin::call {

struct DeviceWatcher::State {
  std::mutex mutex;
  std::condition_variable stop_changed;
  std::deque<DeviceChange> events;
  bool stop = false;
  std::optional<ChildProcess> pactl;
  std::atomic<bool> reading{false};
  // Written once on release, so a reader blocked on a quiet pactl wakes.
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::thread reader;
  std::thread poll;

  void append(const DeviceChange& change) {
    std::lock_guard lock(mutex);
    if (events.size() >= kDeviceEventCap) events.pop_front();
    events.push_back(change);
  }
};

namespace {

constexpr std::string_view kDevicesTarget = "tavrin_call::devices";
constexpr std::size_t kPactlReadSize = 8192;

// Reads pactl's lines until its stream ends, a line is not UTF-8, or the
// watcher is released.
void read_pactl_lines(DeviceWatcher::State& state, const UniqueFd& pipe) {
  std::string pending;
  char buffer[kPactlReadSize];
  // False ends the reading.
  const auto take_line = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line)) return false;
    if (auto change = parse_pactl_event(line)) state.append(*change);
    return true;
  };
  while (true) {
    pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {state.wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!take_line(std::string_view(pending).substr(start, end - start))) return;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) take_line(pending);
}

void read_pactl_events(DeviceWatcher::State& state, UniqueFd pipe) {
  read_pactl_lines(state, pipe);
  state.reading = false;
}

void poll_camera_nodes(DeviceWatcher::State& state, const std::filesystem::path& dev,
                       std::set<std::string> previous) {
  while (true) {
    {
      std::unique_lock lock(state.mutex);
      if (state.stop_changed.wait_for(lock, timings().device_poll_interval,
                                      [&] { return state.stop; })) {
        return;
      }
    }
    std::set<std::string> current = capture::camera_node_snapshot(dev);
    for (const DeviceChange& change : diff_camera_nodes(previous, current)) state.append(change);
    previous = std::move(current);
  }
}

}  // namespace

std::optional<DeviceChange> parse_pactl_event(std::string_view line) {
  line = trim_unicode_white_space(line);
  constexpr std::string_view kEvent = "Event '";
  if (!line.starts_with(kEvent)) return std::nullopt;
  line.remove_prefix(kEvent.size());
  const std::size_t quote = line.find('\'');
  if (quote == std::string_view::npos) return std::nullopt;
  const std::string_view type = line.substr(0, quote);
  std::string_view rest = trim_unicode_white_space(line.substr(quote + 1));
  if (!rest.starts_with("on ")) return std::nullopt;
  rest.remove_prefix(3);
  const std::string_view facility = rest.substr(0, rest.find(' '));
  if (type == "new" && facility == "source")
    return DeviceChange{DeviceChange::kAppeared, kDeviceMic};
  if (type == "new" && facility == "sink") {
    return DeviceChange{DeviceChange::kAppeared, kDeviceSpeaker};
  }
  if (type == "remove" && facility == "source") {
    return DeviceChange{DeviceChange::kWentAway, kDeviceMic};
  }
  if (type == "remove" && facility == "sink") {
    return DeviceChange{DeviceChange::kWentAway, kDeviceSpeaker};
  }
  if (type == "change" && facility == "server") return DeviceChange{kDeviceServerChanged, 0};
  if (type == "change" && facility == "source") return DeviceChange{kDeviceChanged, kDeviceMic};
  return std::nullopt;
}

DeviceWatcher::DeviceWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

DeviceWatcher::~DeviceWatcher() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->stop_changed.notify_all();
  if (state_->wake_write.get() >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->wake_write.get(), &byte, 1);
  }
  if (state_->pactl) {
    state_->pactl->kill();
    state_->pactl->wait();
  }
  if (state_->reader.joinable()) state_->reader.join();
  if (state_->poll.joinable()) state_->poll.join();
}

bool DeviceWatcher::hears_sound_server() const {
  return state_->reading;
}

std::vector<DeviceChange> DeviceWatcher::take_events() {
  std::lock_guard lock(state_->mutex);
  std::vector<DeviceChange> out(state_->events.begin(), state_->events.end());
  state_->events.clear();
  return out;
}

std::unique_ptr<DeviceWatcher> watch_audio_devices(const std::filesystem::path& dev) {
  auto state = std::make_unique<DeviceWatcher::State>();
  DeviceWatcher::State& s = *state;

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) == 0) {
    s.wake_read = UniqueFd(wake[0]);
    s.wake_write = UniqueFd(wake[1]);
  }
  ChildOptions options;
  options.argv = {"pactl", "subscribe"};
  options.environment = audio_tool_environment();
  options.out = ChildStream::Pipe;
  std::optional<ChildProcess> pactl;
  if (s.wake_read.get() >= 0) {
    if (auto started = ChildProcess::start(options)) pactl.emplace(std::move(*started));
  }
  UniqueFd out = pactl ? pactl->take_stdout() : UniqueFd();
  if (pactl && out.get() >= 0) {
    try {
      s.reading = true;
      s.reader = std::thread(read_pactl_events, std::ref(s), std::move(out));
      s.pactl = std::move(pactl);
    } catch (const std::system_error&) {
      s.reading = false;
      // Without its reader pactl is of no use; the drop below ends it.
    }
  }
  if (!s.pactl) {
    pactl.reset();  // killed and reaped
    log::event(log::Level::Info, kDevicesTarget,
               "no pactl: audio device changes are caught by the stall check only");
  }
  try {
    // The first look is taken here, so changes after the watch starts count.
    s.poll = std::thread(poll_camera_nodes, std::ref(s), dev, capture::camera_node_snapshot(dev));
  } catch (const std::system_error&) {
    log::event(log::Level::Warn, kDevicesTarget, "camera nodes are not watched",
               {{"error", "no thread"}});
  }
  return std::make_unique<DeviceWatcher>(std::move(state));
}

std::vector<DeviceChange> take_device_events(DeviceWatcher& watcher) {
  return watcher.take_events();
}

}  // namespace tavrin::call
