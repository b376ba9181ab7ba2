// The page's controls of this side's devices during a call: the device list
// and the choice of microphone, speaker or camera, the microphone unmute and
// the camera switch. None of them talks to the service; the device and
// engine work, which can block for seconds, runs on the blocking pool.
#pragma once

#include <expected>
#include <string>

#include "app/calls/call_media.hpp"
#include "app/commands/dispatcher.hpp"
#include "base/async/runtime.hpp"

namespace tavrin::calls {

// Switches the call camera of the leg's engine, with the leg's lock held
// for the whole switch. Error: "no media for this call" (a leg without its
// connection yet), the engine's text ("this call has no video channel"),
// or the text of a switch that failed on the pool.
Task<std::expected<void, std::string>> switch_leg_camera(Runtime& runtime, LegMediaHandle leg,
                                                         bool on);

// The four device controls and `call_share`.
void register_call_device_commands(app::CommandRegistry& registry);

}  // namespace tavrin::calls
