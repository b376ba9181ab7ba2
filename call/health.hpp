// The health of a call's media, looked at about twice a second: whether the
// microphone delivers sound (restarting its recording when it stalls or a
// device comes or goes), whether the camera runs, and what the page should
// be told about either. Also the statistics fetch of a leg.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "call/engine.hpp"
#include "call/health_json.hpp"
#include "call/leg.hpp"
#include "call/rtc_stats.hpp"

namespace tavrin::call {

// One look at the microphone: its level from the leg's statistics (none
// when the statistics did not come or hold no microphone), whether the
// call's track is on, and the system mute (0 no, 1 yes, 2 undetermined).
struct MicSample {
  std::optional<MicrophoneLevel> level;
  bool track_enabled = true;
  std::uint8_t system_mute = 2;
};

std::string_view mic_state_word(MicState state);

// Evaluates the leg's engine: drains the device watcher, restarts the
// microphone's recording where needed and reads the camera's state. Blocks
// for the statistics (at most 0.4 s) and for the audio control's calls.
CallHealthSnapshot evaluate_call_health(LegMedia& leg);

// The leg's statistics report as JSON text; none when it does not come
// within `limit`.
std::optional<std::string> fetch_leg_stats(const LegMedia& leg, std::chrono::nanoseconds limit);

// 0 the call's microphone track is off, 1 on, 2 there is none.
std::uint8_t mic_track_state(const CallEngine& engine);

// Moves the monitor on by one look at `now`, given the device changes handed
// over; answers the recording restarts to carry out (selections 0, 1, 2).
std::vector<std::uint8_t> update_mic_monitor(MicMonitor& monitor, EngineTime now,
                                             const MicSample& sample,
                                             std::span<const DeviceChange> records);

// Notes a restart with `selection` in `out` unless three already fell into
// the last minute.
bool allow_mic_restart(MicMonitor& monitor, EngineTime now, std::uint8_t selection,
                       std::vector<std::uint8_t>& out);

}  // namespace tavrin::call
