#include "call/health_json.hpp"

#include <cmath>
#include <utility>

namespace tavrin::call {
namespace {

template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value();
}

std::string_view layer_key(MicLayer layer) {
  switch (layer) {
    case MicLayer::Call:
      return "calls.health.layer.call";
    case MicLayer::System:
      return "calls.health.layer.system";
    case MicLayer::Card:
      return "calls.health.layer.card";
    case MicLayer::Gain:
      return "calls.health.layer.gain";
  }
  return {};
}

std::string_view outcome_key(UnmuteResult::Outcome outcome) {
  switch (outcome) {
    case UnmuteResult::Outcome::Unmuted:
      return "calls.health.unmuted";
    case UnmuteResult::Outcome::HardwareMute:
      return "calls.health.hardwareMute";
    case UnmuteResult::Outcome::Blocked:
      return "calls.health.blocked";
  }
  return {};
}

}  // namespace

json::Value write_call_health_json(const CallHealthSnapshot& h) {
  // Silence reads as negative infinity: the page gets null.
  json::Value level;
  if (h.mic_level_dbfs && std::isfinite(*h.mic_level_dbfs)) level = json::Value(*h.mic_level_dbfs);
  return json::Value::object({
      {"camera", h.camera},
      {"camera_pipeline", or_null(h.camera_pipeline)},
      {"camera_retry_in_s", or_null(h.camera_retry_in_s)},
      {"hint", or_null(h.hint)},
      {"last_action", or_null(h.last_action)},
      {"mic", h.mic},
      {"mic_device", or_null(h.mic_device)},
      {"mic_level_dbfs", std::move(level)},
      {"unmute_available", h.unmute_available},
  });
}

json::Value write_unmute_result_json(const UnmuteResult& r) {
  bool blocked = r.outcome == UnmuteResult::Outcome::Blocked;
  return json::Value::object({
      {"changed", static_cast<std::uint64_t>(r.changes.size())},
      {"layer", blocked ? json::Value(layer_key(r.blocked_at)) : json::Value()},
      {"outcome", outcome_key(r.outcome)},
  });
}

}  // namespace tavrin::call
