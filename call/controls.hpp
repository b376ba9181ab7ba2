// The engine switches a call offers besides hold: the call camera on and
// off, sharing this device's screen, the camera cap while sharing, asking
// the camera to try again, and the call key.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "call/capture/screen_capture.hpp"
#include "call/capture/screen_feed.hpp"
#include "call/engine.hpp"
#include "call/health_json.hpp"
#include "call/leg.hpp"
#include "call/sframe.hpp"

namespace tavrin::call {

// Brings the leg's microphone back, layer by layer (unmute.cpp).
UnmuteResult unmute_call_mic(LegMedia& leg);

// Error: "this call has no video channel", or add_call_tracks' error.
std::expected<void, std::string> set_call_camera_enabled(LegMedia& leg, bool on);

// Replaces a running share. `on_end` is called once, from the capture
// thread, when the capture ends by itself; the share stays until a stop.
// A source that is not started (an error) is released: a capture's child
// is killed and its portal session closed. Errors: "the call has no leg to
// share on yet", "screen capture thread: ...".
std::expected<void, std::string> start_call_screen_share(CallEngine& engine,
                                                         capture::ScreenSource screen,
                                                         std::function<void()> on_end);
// Also calls off a share start whose portal dialogue is still open.
void stop_call_screen_share(CallEngine& engine);

// A desktop capture for a share of this engine, on `backend` (0 portal,
// 1 X11, 2 none): start_portal_screencast with a cancel the engine holds
// while it runs. Switching the share off or stopping the engine's captures
// meanwhile makes it answer none (nothing shared), also when the capture
// had already started.
capture::ScreenStartOutcome start_call_screencast(CallEngine& engine, std::uint8_t backend,
                                                  capture::ScreenStartInputs inputs);
// The same on the process's probed backend, session bus and environment.
capture::ScreenStartOutcome start_call_screencast(CallEngine& engine);

// Every camera sender capped at kCameraCapBitrate, or uncapped.
void cap_camera_senders(CallEngine& engine, bool capped);

// The camera loop tries the camera on its next pass.
void request_camera_retry(CallEngine& engine);

// Installs the call's key; a key the SFrame context refuses is logged and
// the previous key stays in use.
void set_call_key(CallEngine& engine, std::uint64_t epoch, ByteView key, std::uint32_t own_index);

}  // namespace tavrin::call
