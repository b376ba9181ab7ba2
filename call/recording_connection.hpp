// The local peer connections of a message recording: legs of a private
// engine whose candidates and connection are watched by the recording.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "call/engine.hpp"
#include "call/leg.hpp"

namespace tavrin::call {

struct RecordingCandidates {
  std::mutex mutex;
  std::vector<rtc::IceCandidate> list;  // in gathering order
};

struct RecordingConnection {
  std::shared_ptr<RecordingCandidates> candidates;
  std::shared_ptr<std::atomic<bool>> connected;  // set once the connection is up
  std::shared_ptr<LegMedia> leg;
};

// A leg of the engine with no video sink and no relay. Errors are those of
// create_call_peer_connection.
std::expected<RecordingConnection, std::string> create_recording_connection(
    const std::shared_ptr<CallEngine>& engine);

// The microphone's device name as the engine's audio control reports it.
std::optional<std::string> recording_device_name(AudioControl& control);

}  // namespace tavrin::call
