#include "call/health.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/devices/device_watch.hpp"

namespace tavrin::call {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHealthTarget = "tavrin_call";
// Device changes are handed over once none came for this long.
constexpr auto kDeviceSettle = 750ms;
constexpr auto kMuteProbeInterval = 2s;
// The first seconds of a call are not judged for a stall.
constexpr auto kStartGrace = 4s;
constexpr auto kStallAfter = 3s;
constexpr auto kRestartSpacing = 3s;
constexpr auto kRestartWindow = 60s;
constexpr std::size_t kRestartsPerWindow = 3;
constexpr auto kSilentAfter = 5s;
constexpr auto kQuietAfter = 10s;
constexpr auto kCameraMissingAfter = 60s;  // down for more than 59 whole seconds
constexpr double kQuietLevel = 0.001;
constexpr std::uint8_t kGivenUp = 4;

bool is_camera_node_change(const DeviceChange& change) {
  return change.change < kDeviceServerChanged && change.kind == DeviceChange::kCamera;
}

bool same_pending(const DeviceChange& a, const DeviceChange& b) {
  if (a.change == kDeviceServerChanged || b.change == kDeviceServerChanged) {
    return a.change == b.change;
  }
  return a == b;
}

// Back to flowing: a stall ends whatever its restarts were.
void note_flowing(MicMonitor& m) {
  if (m.state == MicState::Starting || m.state == MicState::Stalled) m.state = MicState::Ok;
  m.restarts = 0;
}

void apply_level_rules(MicMonitor& m, EngineTime now, const MicSample& sample, bool rising,
                       bool advanced) {
  if (rising) {
    m.silent_since.reset();
  } else if (advanced && !m.silent_since) {
    m.silent_since = now;
  }
  const double level = sample.level->audio_level;
  if (level >= kQuietLevel) {
    m.loud_seen = true;
    m.quiet_since.reset();
  } else if (level > 0 && !m.loud_seen && !m.quiet_since) {
    m.quiet_since = now;
  }
  if (sample.system_mute == 1) {
    m.state = MicState::Muted;
  } else if (m.silent_since && now - *m.silent_since >= kSilentAfter) {
    m.state = MicState::Silent;
  } else if (m.quiet_since && now - *m.quiet_since >= kQuietAfter) {
    m.state = MicState::Quiet;
  } else {
    m.state = MicState::Ok;
  }
}

void restart_with(MicMonitor& m, EngineTime now, std::uint8_t selection,
                  std::vector<std::uint8_t>& out) {
  m.restarts = static_cast<std::uint8_t>(selection + 1);
  m.last_restart = now;
  if (!allow_mic_restart(m, now, selection, out)) m.restarts = kGivenUp;
}

void apply_stall_rules(MicMonitor& m, EngineTime now, std::vector<std::uint8_t>& out) {
  m.silent_since.reset();
  m.quiet_since.reset();
  if (m.state != MicState::Stalled) {
    m.state = MicState::Stalled;
    m.restarts = 0;
    restart_with(m, now, 0, out);
    return;
  }
  if (m.restarts == 0) {
    restart_with(m, now, 0, out);
    return;
  }
  if (m.last_restart > now || now - m.last_restart < kRestartSpacing) return;
  if (m.restarts >= 3) {
    m.last_restart = now;
    m.restarts = kGivenUp;
    return;
  }
  restart_with(m, now, m.restarts, out);
}

void on_device_change(MicMonitor& m, EngineTime now, std::vector<std::uint8_t>& out) {
  allow_mic_restart(m, now, 1, out);
  if (m.state == MicState::Stalled) {
    m.restarts = 2;
    m.last_restart = now;
  }
}

// Whole seconds from `now` until `at`; 0 once it has passed.
std::uint64_t seconds_until(EngineTime at, EngineTime now) {
  if (at <= now) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(at - now).count());
}

std::optional<double> level_dbfs(const std::optional<double>& rms) {
  if (!rms || !(*rms > 0)) return std::nullopt;
  return std::round(200.0 * std::log10(*rms)) / 10.0;
}

struct CameraView {
  std::string_view word;
  std::optional<std::string_view> hint;
  std::optional<std::uint64_t> retry_in_s;
};

CameraView read_camera(CallEngine& engine, EngineTime now) {
  if (engine.config.video_source != VideoSource::Camera) return {"none", {}, {}};
  {
    std::lock_guard lock(engine.camera_track.mutex);
    const auto& track = engine.camera_track.value;
    if (track && !track->feed) return {"off", {}, {}};
  }
  std::lock_guard lock(engine.camera->state.mutex);
  const CameraStateCell& cell = engine.camera->state.value;
  switch (cell.state) {
    case CameraState::Idle:
      return {"starting", {}, {}};
    case CameraState::Running:
      return {"live", {}, {}};
    case CameraState::Withheld:
      return {"blocked", "calls.health.cameraBlocked", seconds_until(cell.retry_at, now)};
    case CameraState::Opening:
    case CameraState::Retrying: {
      CameraView view{cell.state == CameraState::Opening ? "opening" : "retrying", {}, {}};
      if (cell.down_since && now - *cell.down_since >= kCameraMissingAfter) {
        view.hint = "calls.health.cameraMissing";
      } else if (cell.failures >= 3) {
        view.hint = "calls.health.cameraRetrying";
      }
      if (cell.state == CameraState::Retrying) view.retry_in_s = seconds_until(cell.retry_at, now);
      return view;
    }
  }
  return {"starting", {}, {}};
}

std::optional<MicrophoneLevel> read_level(const LegMedia& leg, const CallEngine& engine) {
  if (!engine.config.audio || engine.config.dummy_audio) return std::nullopt;
  auto report = fetch_leg_stats(leg, timings().call_health_stats_wait);
  if (!report) return std::nullopt;
  return read_microphone_level(*report);
}

}  // namespace

std::string_view mic_state_word(MicState state) {
  switch (state) {
    case MicState::Starting:
      return "starting";
    case MicState::Ok:
      return "ok";
    case MicState::Off:
      return "off";
    case MicState::Stalled:
      return "stalled";
    case MicState::Muted:
      return "muted";
    case MicState::Silent:
      return "silent";
    case MicState::Quiet:
      return "quiet";
  }
  return "starting";
}

bool allow_mic_restart(MicMonitor& m, EngineTime now, std::uint8_t selection,
                       std::vector<std::uint8_t>& out) {
  while (!m.restart_times.empty() && now - m.restart_times.front() >= kRestartWindow) {
    m.restart_times.pop_front();
  }
  if (m.restart_times.size() >= kRestartsPerWindow) return false;
  m.restart_times.push_back(now);
  out.push_back(selection);
  m.loud_seen = false;
  return true;
}

std::vector<std::uint8_t> update_mic_monitor(MicMonitor& m, EngineTime now, const MicSample& sample,
                                             std::span<const DeviceChange> records) {
  std::vector<std::uint8_t> out;
  const bool device_event = std::ranges::any_of(records, [](const DeviceChange& r) {
    return r.change == kDeviceServerChanged ||
           r == DeviceChange{DeviceChange::kAppeared, kDeviceMic};
  });
  if (!sample.level) return out;
  if (!sample.track_enabled) {
    m.state = MicState::Off;
    m.restarts = 0;
    m.silent_since.reset();
    m.quiet_since.reset();
    return out;
  }
  const double d = sample.level->total_samples_duration;
  const double e = sample.level->total_audio_energy;
  const bool advanced = m.have_sample && d > m.last_duration;
  if (!m.flowing_at || advanced) m.flowing_at = now;
  if (m.have_sample && m.have_energy && d > m.last_duration) {
    m.rms = std::sqrt(std::max(e - m.last_energy, 0.0) / (d - m.last_duration));
  } else {
    m.rms.reset();
  }
  const bool rising = m.have_energy && e > m.last_energy;
  const bool fresh = (!m.have_sample || m.last_duration == 0) && d > 0;
  m.have_sample = true;
  m.last_duration = d;
  m.have_energy = true;
  m.last_energy = e;
  const bool flowing = now < kStartGrace || now - *m.flowing_at < kStallAfter || advanced;

  if (flowing) {
    if (device_event) {
      on_device_change(m, now, out);
      return out;
    }
    if (fresh || advanced) {
      note_flowing(m);
    } else if (m.state == MicState::Starting) {
      return out;
    }
    apply_level_rules(m, now, sample, rising, advanced);
    return out;
  }
  if (device_event) {
    on_device_change(m, now, out);
  } else if (fresh) {
    note_flowing(m);
    apply_level_rules(m, now, sample, rising, advanced);
  } else {
    apply_stall_rules(m, now, out);
  }
  return out;
}

std::uint8_t mic_track_state(const CallEngine& engine) {
  std::lock_guard lock(engine.audio_track.mutex);
  if (!engine.audio_track.value) return 2;
  return engine.audio_track.value->enabled() ? 1 : 0;
}

std::optional<std::string> fetch_leg_stats(const LegMedia& leg, std::chrono::nanoseconds limit) {
  if (!leg.peer_connection) return std::nullopt;
  // The answer may come after the wait gave up; it then lands here unread.
  struct Reply {
    std::mutex mutex;
    std::condition_variable came;
    std::optional<std::string> text;
  };
  auto reply = std::make_shared<Reply>();
  const auto until = std::chrono::steady_clock::now() + limit;
  leg.peer_connection->get_stats([reply](std::string json) {
    std::lock_guard lock(reply->mutex);
    if (!reply->text) reply->text = std::move(json);
    reply->came.notify_all();
  });
  std::unique_lock lock(reply->mutex);
  reply->came.wait_until(lock, until, [&] { return reply->text.has_value(); });
  return std::move(reply->text);
}

CallHealthSnapshot evaluate_call_health(LegMedia& leg) {
  CallHealthSnapshot out;  // empty words: nothing could be looked at
  if (!leg.engine) return out;
  CallEngine& engine = *leg.engine;
  const EngineTime now = std::chrono::steady_clock::now() - engine.started_at;
  const std::optional<MicrophoneLevel> level = read_level(leg, engine);
  const bool track_enabled = mic_track_state(engine) != 0;

  std::lock_guard audio_lock(engine.audio.mutex);
  EngineAudio& audio = engine.audio.value;

  if (audio.watcher) {
    for (const DeviceChange& change : take_device_events(*audio.watcher)) {
      const bool pending = std::ranges::any_of(
          audio.pending_events, [&](const DeviceChange& p) { return same_pending(p, change); });
      if (pending) continue;
      audio.pending_events.push_back(change);
      audio.events_at = now;
    }
  }
  std::vector<DeviceChange> handed;
  if (audio.events_at && now - *audio.events_at >= kDeviceSettle) {
    handed = std::exchange(audio.pending_events, {});
    audio.events_at.reset();
  }
  if (std::ranges::find(handed, DeviceChange{DeviceChange::kAppeared, DeviceChange::kCamera}) !=
      handed.end()) {
    engine.camera->retry_now.store(true);
  }

  const bool audio_change =
      std::ranges::any_of(handed, [](const DeviceChange& c) { return !is_camera_node_change(c); });
  if (audio.control &&
      (audio_change || !audio.probed_at || now - *audio.probed_at >= kMuteProbeInterval)) {
    audio.system_mute = audio.control->system_mic_mute();
    audio.probed_at = now;
  }
  if (!audio.mic_device && audio.control) audio.mic_device = audio.control->recording_device_name();

  const MicState old = audio.monitor.state;
  const MicSample sample{level, track_enabled, audio.system_mute};
  for (const std::uint8_t selection : update_mic_monitor(audio.monitor, now, sample, handed)) {
    if (!audio.control) break;
    const std::string sel = std::to_string(selection);
    auto restarted = audio.control->restart_mic_recording(selection);
    if (restarted) {
      log::event(log::Level::Info, kHealthTarget, "call mic: recording restarted",
                 {{"sel", sel}, {"device", *restarted}});
      audio.last_action = "restart_recording(" + sel + ") -> " + *restarted;
      audio.mic_device = std::optional<std::string>(*restarted);
    } else {
      log::event(log::Level::Warn, kHealthTarget, "call mic: restart failed",
                 {{"sel", sel}, {"error", restarted.error()}});
      audio.last_action = "restart_recording(" + sel + ") failed: " + restarted.error();
    }
  }
  const MicState state = audio.monitor.state;
  const std::optional<std::string> device =
      audio.mic_device ? *audio.mic_device : std::optional<std::string>();
  if (state != old) {
    const bool calm =
        state == MicState::Starting || state == MicState::Ok || state == MicState::Off;
    log::event(calm ? log::Level::Info : log::Level::Warn, kHealthTarget, "call mic",
               {{"from", mic_state_word(old)},
                {"to", mic_state_word(state)},
                {"device", device.value_or("")}});
  }

  const CameraView camera = read_camera(engine, now);
  out.camera = camera.word;
  out.hint = camera.hint;
  out.camera_retry_in_s = camera.retry_in_s;
  {
    std::lock_guard lock(engine.camera->pipeline.mutex);
    out.camera_pipeline = engine.camera->pipeline.value;
  }
  out.mic = engine.config.audio ? mic_state_word(state) : std::string_view("none");
  out.mic_level_dbfs = level_dbfs(audio.monitor.rms);
  if (engine.config.audio) {
    if (state == MicState::Muted || state == MicState::Silent) {
      out.hint = "calls.health.micMuted";
    } else if (state == MicState::Quiet) {
      out.hint = "calls.health.micQuiet";
    } else if (state == MicState::Stalled && audio.monitor.restarts > 3) {
      out.hint = "calls.health.micStopped";
    }
  }
  out.unmute_available =
      state == MicState::Muted || state == MicState::Silent || state == MicState::Quiet;
  out.mic_device = device;
  out.last_action = audio.last_action;
  return out;
}

}  // namespace tavrin::call
