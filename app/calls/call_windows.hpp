// A call's own window: its label, its page address, and the listener that
// turns the user's closing of the window into the end of the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/calls/call_window_host.hpp"
#include "app/commands/dispatcher.hpp"
#include "base/async/task.hpp"

namespace tavrin::calls {

inline constexpr double kCallWindowWidth = 960;
inline constexpr double kCallWindowHeight = 620;
inline constexpr double kCallWindowMinWidth = 480;
inline constexpr double kCallWindowMinHeight = 360;

// "call-" and the call id with its ASCII letters and digits kept and every
// other byte ("-" included) written as "-" and two upper-case hexadecimal
// digits. The label stays within letters, digits and "-", and no two ids
// share one: "abc_1.2" gives "call-abc-5F1-2E2", "abc12" gives "call-abc12".
std::string call_window_label(std::string_view call_id);

// "index.html?view=call&call={}&name={}&since={}": the call id and the name
// percent-encoded, `since` in decimal.
std::string call_window_url(std::string_view call_id, std::string_view name, std::uint64_t since);

// Ends the call's media (every leg) and asks the service to hang up; the
// hang-up's answer or error is dropped. A state that is not registered
// skips its step.
Task<void> hang_up_call_in_background(app::CommandEnv app, std::string call_id);

// The listener of one call window: a close request starts
// hang_up_call_in_background on `app`'s runtime with the call id exactly as
// the page gave it; the close goes on. Other events do nothing.
CallWindowListener call_window_close_listener(app::CommandEnv app, std::string call_id);

}  // namespace tavrin::calls
