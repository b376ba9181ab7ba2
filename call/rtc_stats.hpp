// Readers of WebRTC's statistics report (a JSON array of statistics objects):
// the raw counters behind quality points, the connection path in use, the
// microphone level, and the summary of a connectivity probe. All are pure;
// text they cannot use gives "absent", a missing member its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tavrin::call {

struct AudioInStats {
  std::uint64_t packets_received = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t bytes_received = 0;
  double jitter_ms = 0;
  std::uint64_t total_samples_received = 0;
  std::uint64_t concealed_samples = 0;
  double jitter_buffer_delay = 0;  // seconds, as reported
  std::uint64_t jitter_buffer_emitted_count = 0;
  friend bool operator==(const AudioInStats&, const AudioInStats&) = default;
};

struct VideoInStats {
  std::uint64_t packets_received = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t bytes_received = 0;
  double jitter_ms = 0;
  double frames_per_second = 0;
  std::uint64_t frames_decoded = 0;
  std::uint64_t freeze_count = 0;
  double jitter_buffer_delay = 0;
  std::uint64_t jitter_buffer_emitted_count = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  friend bool operator==(const VideoInStats&, const VideoInStats&) = default;
};

struct VideoOutStats {
  std::optional<double> fraction_lost;  // from the remote side's report
  std::string limitation = "none";
  std::uint64_t bytes_sent = 0;
  double frames_per_second = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  friend bool operator==(const VideoOutStats&, const VideoOutStats&) = default;
};

struct RtcStatsSnapshot {
  std::optional<double> rtt_ms;
  std::optional<double> available_out_kbps;
  std::optional<AudioInStats> audio_in;
  std::optional<VideoInStats> video_in;
  std::optional<VideoOutStats> video_out;
  std::uint64_t audio_bytes_sent = 0;
  friend bool operator==(const RtcStatsSnapshot&, const RtcStatsSnapshot&) = default;
};

struct ConnectionPathInfo {
  std::string local_type;
  std::string remote_type;
  std::string transport;
  std::string_view kind;  // "relay", "stun" or "direct"
  friend bool operator==(const ConnectionPathInfo&, const ConnectionPathInfo&) = default;
};

struct MicrophoneLevel {
  double total_samples_duration = 0;
  double total_audio_energy = 0;
  double audio_level = 0;
  friend bool operator==(const MicrophoneLevel&, const MicrophoneLevel&) = default;
};

// What the connectivity probe gathered.
struct PathProbeOutcome {
  bool host = false;
  bool srflx = false;
  bool relay_udp = false;
  bool relay_tcp = false;
  bool relay_tls = false;
};

std::optional<RtcStatsSnapshot> parse_rtc_stats_json(std::string_view report);
std::optional<ConnectionPathInfo> read_connection_path(std::string_view report);
std::optional<MicrophoneLevel> read_microphone_level(std::string_view report);

// The candidate pair in use: the one a transport object names, else the first
// nominated and succeeded pair.
const json::Value* find_selected_candidate_pair(const json::Array& stats);
std::string candidate_type_of(const json::Value& stat);

// {"best", "host", "relay_tcp", "relay_tls", "relay_udp", "srflx"}.
json::Value classify_connection_path(const PathProbeOutcome& outcome);

}  // namespace tavrin::call
