// The page's choice of microphone, speaker or camera applied to a running
// call, and the description of every device with the choices made.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "call/devices/adm.hpp"
#include "call/engine.hpp"

namespace tavrin::call {

// Makes the named device the call's device of that kind; none, or a name
// blank after trimming, is the system default. The name remembered is the
// listed device's, so a name that matched only after trimming and case
// folding still marks its device as chosen. Errors: "no audio devices",
// "no microphone called <name>", "no speaker called <name>", "this call
// sends no camera", "no camera called <name>", and the module's.
std::expected<void, std::string> choose_call_devices(CallEngine& engine, MediaKind kind,
                                                     const std::optional<std::string>& name);

// The name the camera listing gives the camera `wanted` names (matched as a
// choice is), or `wanted` itself when no listed camera matches. Lists the
// cameras, which can take the listing's time-out.
std::string listed_camera_name(const std::string& wanted);

// The remembered choices.
ChosenDevices read_chosen_devices(const CallEngine& engine);

// {"cameras": [...], "chosen": {"camera", "mic", "speaker"}, "mics": [...],
// "speakers": [...]}, each device {"chosen": bool, "name": text}. Lists the
// cameras only for a camera call, which can take the listing's time-out.
json::Value describe_call_devices(CallEngine& engine);

// One device of the description.
json::Value device_entry_json(const std::string& name, const std::optional<std::string>& chosen);

}  // namespace tavrin::call
