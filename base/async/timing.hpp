// Every duration the service link uses, in one table. Production code reads
// timings(); tests install a shrunk copy with ScopedTimings before starting
// any task, so no test has to wait for real seconds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace tavrin {

struct Timings {
  using Duration = std::chrono::nanoseconds;

  // Wait before reconnect attempt n: entry min(n - 1, 5).
  std::array<Duration, 6> reconnect_delays{std::chrono::seconds(1),  std::chrono::seconds(2),
                                           std::chrono::seconds(4),  std::chrono::seconds(8),
                                           std::chrono::seconds(16), std::chrono::seconds(30)};
  // Waits between the link task's first connect attempts.
  std::array<Duration, 4> link_attempt_waits{std::chrono::seconds(1), std::chrono::seconds(2),
                                             std::chrono::seconds(4), std::chrono::seconds(8)};
  // A reconnect wait longer than `reconnect_probe_interval` looks this often
  // whether the service accepts connections again; each look is a plain
  // connect given `reconnect_probe_timeout`.
  Duration reconnect_probe_interval = std::chrono::seconds(2);
  Duration reconnect_probe_timeout = std::chrono::seconds(1);
  Duration ping_interval = std::chrono::seconds(15);
  Duration pong_timeout = std::chrono::seconds(5);
  std::uint32_t missed_pong_limit = 3;
  // Both roads of an ordinary request, and of long uploads and imports.
  Duration request_timeout = std::chrono::seconds(120);
  Duration long_request_timeout = std::chrono::seconds(3600);
  // The liveness probe of the service process control.
  Duration liveness_probe_timeout = std::chrono::milliseconds(1500);
  // Opening and closing handshake of the service WebSocket; without it a peer
  // that accepts the socket and never answers would hold the connect forever.
  Duration ws_handshake_timeout = std::chrono::seconds(30);
  // Waiting for the service to come up or go away: 20 steps of 400 ms.
  Duration service_wait_step = std::chrono::milliseconds(400);
  std::uint32_t service_wait_steps = 20;
  // systemctl and other short child processes; killed when they overrun.
  Duration child_process_timeout = std::chrono::seconds(30);
  // From start-up to the first call path probe.
  Duration call_path_probe_delay = std::chrono::seconds(10);

  // Calls. WebRTC answers description requests on its own threads; a
  // request it never answers ends after this wait.
  Duration call_description_timeout = std::chrono::seconds(10);
  // Candidates gathered for an offer or answer before it goes out.
  Duration call_gathering_wait = std::chrono::seconds(3);
  Duration call_probe_gathering_wait = std::chrono::seconds(5);
  // A message recording's two in-process legs must connect within this,
  // polled at the step (candidates are passed across at each step).
  Duration recording_connect_timeout = std::chrono::seconds(5);
  Duration recording_connect_step = std::chrono::milliseconds(20);
  // The poster of a video message is chosen from frames after this delay.
  Duration poster_delay = std::chrono::milliseconds(800);
  // Camera: a running camera must deliver within `camera_frame_timeout`;
  // an idle pass of the camera loop waits `camera_idle_pass`; a failed
  // camera is tried again after entry min(failures before, 5).
  Duration camera_frame_timeout = std::chrono::seconds(2);
  Duration camera_idle_pass = std::chrono::milliseconds(33);
  std::array<Duration, 6> camera_retry_waits{std::chrono::seconds(1),  std::chrono::seconds(2),
                                             std::chrono::seconds(4),  std::chrono::seconds(8),
                                             std::chrono::seconds(16), std::chrono::seconds(30)};
  // Test patterns: camera frames every 33 ms, screen frames every 66 ms.
  Duration pattern_frame_interval = std::chrono::milliseconds(33);
  Duration screen_pattern_interval = std::chrono::milliseconds(66);
  // The microphone unmute measures the sound before and after this pause,
  // each reading waiting at most `unmute_stats_wait` for statistics.
  Duration unmute_settle = std::chrono::milliseconds(1500);
  Duration unmute_stats_wait = std::chrono::milliseconds(400);
  // A camera pipeline must give its first frame within this; the camera
  // listing's device monitor is killed after `camera_list_timeout`.
  Duration camera_first_frame_wait = std::chrono::seconds(5);
  Duration camera_list_timeout = std::chrono::seconds(6);
  // Screen share: a portal request the desktop leaves unanswered this long
  // is closed; a started capture must send its first frame within
  // `screen_first_frame_wait`; the frame pump looks at its stop flag at
  // least every `screen_frame_poll`.
  Duration portal_answer_wait = std::chrono::minutes(3);
  Duration screen_first_frame_wait = std::chrono::seconds(5);
  Duration screen_frame_poll = std::chrono::milliseconds(200);

  // Audio devices: pactl and amixer run under the engine's audio lock, so
  // one that hangs is killed after `audio_tool_timeout`; the device watch
  // looks for camera nodes every `device_poll_interval`.
  Duration audio_tool_timeout = std::chrono::seconds(2);
  Duration device_poll_interval = std::chrono::seconds(2);

  // A call's health is looked at every `call_health_interval`; its
  // statistics requests wait at most `call_health_stats_wait`.
  Duration call_health_interval = std::chrono::milliseconds(500);
  Duration call_health_stats_wait = std::chrono::milliseconds(400);
  // A health check taking longer than this is logged as slow.
  Duration call_health_slow_check = std::chrono::seconds(1);

  // How many times faster than real time this table runs: 1, or the
  // product of the factors it was shrunk by.
  std::int64_t speed_up = 1;

  // Every duration divided by `factor` (at least one nanosecond each).
  Timings shrunk(std::int64_t factor) const;
  // A duration of this table as the real one it stands for, so that log
  // lines name the same waits whether or not the table was shrunk.
  Duration real(Duration d) const { return d * speed_up; }

  // Call legs: a caller leg disconnected this long gets an ICE restart; a
  // leg restarts at most once per `ice_restart_interval`, also when its
  // peer asks for one.
  Duration leg_disconnect_grace = std::chrono::seconds(2);
  Duration ice_restart_interval = std::chrono::seconds(5);
  // The call key follower looks every tick, asks the service once per
  // interval, and sooner (at least `call_key_refused_wait` after the last
  // ask) once received frames fail to open.
  Duration call_key_tick = std::chrono::milliseconds(50);
  Duration call_key_check_interval = std::chrono::seconds(1);
  Duration call_key_refused_wait = std::chrono::milliseconds(50);

  // How long the quality report of an ended call stays readable.
  Duration call_report_keep = std::chrono::seconds(600);
};

// The table in force.
const Timings& timings();

// Installs a table for its lifetime; for tests, before tasks start.
class ScopedTimings {
 public:
  explicit ScopedTimings(const Timings& table);
  ~ScopedTimings();
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;

 private:
  const Timings* previous_;
  Timings table_;
};

}  // namespace tavrin
