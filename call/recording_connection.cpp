#include "call/recording_connection.hpp"

#include <utility>
#include <variant>

namespace tavrin::call {

std::expected<RecordingConnection, std::string> create_recording_connection(
    const std::shared_ptr<CallEngine>& engine) {
  auto candidates = std::make_shared<RecordingCandidates>();
  auto connected = std::make_shared<std::atomic<bool>>(false);
  auto leg = create_call_peer_connection(
      engine,
      [candidates, connected](const LegEvent& event) {
        if (const auto* candidate = std::get_if<rtc::IceCandidate>(&event)) {
          std::lock_guard lock(candidates->mutex);
          candidates->list.push_back(*candidate);
        } else if (std::get<LegConnectionState>(event) == LegConnectionState::Connected) {
          connected->store(true);
        }
      },
      std::nullopt, false);
  if (!leg) return std::unexpected(std::move(leg.error()));
  return RecordingConnection{std::move(candidates), std::move(connected), std::move(*leg)};
}

std::optional<std::string> recording_device_name(AudioControl& control) {
  return control.recording_device_name();
}

}  // namespace tavrin::call
