// Sharing this device's screen into a running call: where the pictures come
// from, the switch on the call's engine, and the page command `call_share`,
// which keeps the service's share state in step with the local one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/calls/call_media.hpp"
#include "app/commands/dispatcher.hpp"
#include "base/async/runtime.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "call/capture/portal_dialogue.hpp"
#include "call/capture/screen_backend.hpp"
#include "call/capture/screen_feed.hpp"

namespace tavrin::daemon {
class DaemonClient;
}

namespace tavrin::calls {

// What the screen source choice goes by.
struct ScreenChoiceInputs {
  std::optional<std::string> screen_variable;  // TAVRIN_CALL_SCREEN; none when unset
  std::uint8_t backend = call::capture::kScreenBackendPending;  // the probed backend's byte
  call::capture::ScreenStartInputs capture;                     // for a desktop capture
};

// This process's TAVRIN_CALL_SCREEN and probed backend (never waiting for
// the probe); a capture on the session bus with this process's environment.
ScreenChoiceInputs process_screen_choice_inputs();

// The source a share of `engine` reads: the test pattern when the variable
// is exactly "pattern"; otherwise a desktop capture on the probed backend,
// or none when that start ended without a capture and without an error
// (declined, or switched off meanwhile). Errors: "screen sharing is not
// available on this system" (the variable is "none", no backend, or the
// probe has not finished), or the capture's. Blocks on the portal dialogue
// and the capture's first frame: run it on the blocking pool.
Result<std::optional<call::capture::ScreenSource>> screen_share_env_override(
    call::CallEngine& engine, const ScreenChoiceInputs& inputs);

// Turns the sharing of this device's screen into the call on or off; true
// when a share started, false when switched off or when the choice gave no
// source. `on_end` is called once, from the capture thread, when the
// capture ends by itself. Without `inputs` the process's are read on the
// pool. Errors, as plain texts: "no media for this call", the choice's or
// the engine's text ("the call has no leg to share on yet"), or the text of
// a unit that failed on the pool.
Task<Result<bool>> switch_call_screen_share(CallMedia& media, Runtime& runtime, std::string call_id,
                                            bool on, std::function<void()> on_end = {},
                                            std::optional<ScreenChoiceInputs> inputs = {});

// The end function of a share of `call_id`: tells the service that the
// share is off (POST "/calls/{id}/share" with {"on": false}) from a task of
// its own; a refusal is only logged. The runtime outlives every engine.
std::function<void()> share_end_notice(Runtime& runtime,
                                       std::shared_ptr<daemon::DaemonClient> client,
                                       std::string call_id);

// The work of `call_share`. On: the local share first; its error is the
// answer and no share (false) answers null, the service hearing of neither;
// a started share is told to the service, and one the service refuses is
// switched off again before its error is answered. Off: the local share off
// (its outcome dropped), then the service told in every case. Succeeds with
// the service's answer.
Task<Result<json::Value>> share_call_screen(CallMedia& media, Runtime& runtime,
                                            std::shared_ptr<daemon::DaemonClient> client,
                                            std::string call_id, bool on,
                                            std::optional<ScreenChoiceInputs> inputs = {});

void register_call_share_command(app::CommandRegistry& registry);

}  // namespace tavrin::calls
