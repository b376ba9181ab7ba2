// The screen-share feed: the body of the capture thread that moves the
// shared screen into the call's screen track source.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include "call/capture/screen_capture.hpp"
#include "call/rtc/peer_connection.hpp"

namespace tavrin::call::capture {

// A moving picture drawn in place of a capture.
struct ScreenTestPattern {};

// What a screen share reads: the pattern, or a started desktop capture
// (portal or X11) whose child and portal session the share then owns.
using ScreenSource = std::variant<ScreenTestPattern, ScreenCapture>;

inline constexpr int kScreenPatternWidth = 1280;
inline constexpr int kScreenPatternHeight = 720;

// Delivers the source's frames until `stop` is set (the end function is
// then dropped uncalled and a capture released) or the capture ends by
// itself (it is called once). The pattern never ends by itself.
void run_screen_capture_feed(ScreenSource screen, std::shared_ptr<std::atomic<bool>> stop,
                             std::shared_ptr<rtc::VideoTrackSource> source,
                             std::function<void()> on_end);

// The test pattern `elapsed_ms` after the feed started: bands of 24 rows,
// a dark bar moving right 1280 columns every 12.8 seconds, grey chroma.
void draw_screen_pattern(rtc::I420Buffer& buffer, std::int64_t elapsed_ms);

}  // namespace tavrin::call::capture
