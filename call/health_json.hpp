// JSON forms of a call's health and of the microphone unmute result. Keys
// come out in ascending byte order; the texts are message keys the page translates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "call/device_rules.hpp"

namespace tavrin::call {

// The parts of a health evaluation the page sees.
struct CallHealthSnapshot {
  std::string_view mic;
  std::optional<std::string> mic_device;
  std::optional<double> mic_level_dbfs;
  std::string_view camera;
  std::optional<std::string> camera_pipeline;
  std::optional<std::uint64_t> camera_retry_in_s;
  std::optional<std::string_view> hint;
  bool unmute_available = false;
  std::optional<std::string> last_action;
};

enum class MicLayer : std::uint8_t { Call, System, Card, Gain };

struct UnmuteResult {
  enum class Outcome : std::uint8_t { Unmuted, HardwareMute, Blocked };
  Outcome outcome = Outcome::Unmuted;
  MicLayer blocked_at = MicLayer::Call;  // Blocked only
  std::vector<MicRecoveryStep> changes;
};

json::Value write_call_health_json(const CallHealthSnapshot& health);
json::Value write_unmute_result_json(const UnmuteResult& result);

}  // namespace tavrin::call
