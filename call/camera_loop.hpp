// The camera track loop: keeps a call's camera child running while the call
// sends camera video, hands its frames to the camera track's source and the
// poster slots, notices a camera that stops or never starts, and tries it
// again after growing pauses, keeping the engine's camera state up to date
// for call health.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/async/timing.hpp"
#include "call/capture/camera_pipeline.hpp"
#include "call/engine.hpp"
#include "call/poster_frame.hpp"
#include "call/rtc/buffer_pool.hpp"
#include "call/rtc/peer_connection.hpp"

namespace tavrin::call {

// The pause after a failure, `failures_before` failures into a row: the
// timing table's camera_retry_waits, its last entry once the row is longer.
Timings::Duration camera_retry_wait(std::uint32_t failures_before);

// One more failure in the row (saturating), the next try due after the
// back-off; the camera down since now unless it was already. `state` is
// Retrying or Withheld.
void note_camera_failure(CameraStateCell& cell, CameraStateCell::Duration elapsed,
                         CameraState state);
// A camera giving frames again: Running, the row and the outage over.
void note_camera_running(CameraStateCell& cell);

// Whether a start failed because the system refused access to the camera.
bool camera_access_refused(const capture::CameraError& error);

// The running camera's next frame within `timeout`: "no frame for N ms", or
// "pipeline ended: " and the child's last standard error.
std::expected<I420Frame, capture::CameraError> next_camera_frame(capture::RunningCamera& camera,
                                                                 std::chrono::nanoseconds timeout);

// Hands a tightly packed I420 frame of width × height to the source at its
// own size (the source and encoder scale it), in a buffer from `pool` when
// given; dropped when the source declines it or the data is too short.
void deliver_camera_frame(rtc::VideoTrackSource& source, std::span<const std::uint8_t> data,
                          std::uint64_t width, std::uint64_t height,
                          rtc::I420BufferPool* pool = nullptr);

// Runs until `stop` is set; abandons a start under way and stops the
// running camera on the way out.
void run_camera_track_loop(rtc::VideoTrackSource& source,
                           const std::shared_ptr<std::atomic<bool>>& stop, CameraShared& camera,
                           std::chrono::steady_clock::time_point started_at,
                           const std::optional<std::string>& camera_pipeline);

}  // namespace tavrin::call
