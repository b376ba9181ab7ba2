// The camera feed: the thread that keeps a call's camera track source fed.
// A `Camera` engine runs the camera track loop over a capture child; any
// other draws a moving test pattern.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "call/engine.hpp"
#include "call/poster_frame.hpp"
#include "call/rtc/peer_connection.hpp"

namespace tavrin::call {

// The size the test pattern asks of its source.
inline constexpr int kPatternWidth = 640;
inline constexpr int kPatternHeight = 360;

// The body of the camera feed thread; returns once `stop` is set.
void run_camera_feed(std::shared_ptr<rtc::VideoTrackSource> source,
                     std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<CameraShared> camera,
                     std::chrono::steady_clock::time_point started_at,
                     std::optional<std::string> camera_pipeline, VideoSource video_source);

// Starts the feed of the engine's camera track source, a camera engine's
// camera state reset so that the camera opens at once; none (logged) when
// no thread could be made.
std::optional<CaptureHandle> start_camera_feed(const CallEngine& engine,
                                               std::shared_ptr<rtc::VideoTrackSource> source);

// Draws the test pattern `elapsed_ms` after the feed started, its size
// scaled from 640 pixels wide; answers the first chroma plane's value (the
// second holds 255 minus it).
std::uint8_t draw_camera_pattern(rtc::I420Buffer& buffer, std::uint32_t elapsed_ms);

// A tightly packed I420 copy of a generated picture for the poster slots:
// the luma rows, then the first chroma plane filled with `fill` and the
// second with `fill` XOR 0xFF.
I420Frame pack_pattern_frame(const std::uint8_t* luma, std::uint64_t width, std::uint64_t height,
                             std::uint64_t luma_stride, std::uint8_t fill);

}  // namespace tavrin::call
