// The end of the display under the app, kept apart from the framework's
// other headers: its implementation needs Xlib's, whose macros (Bool,
// Status, None) clash with names of ours.
#pragma once

#include <functional>
#include <string>

// What GL the machine gives the display decides how the pages paint.
#include "webview/gtk/rendering.hpp"

namespace tavrin::webview::gtk {

// `hook` runs on the main thread when the display's connection ends (an X
// server that went: Xlib's I/O error), or when an X error comes that the
// toolkit would end the process on (one none of its traps took), with what
// happened; the process ends with status 1 should it return. Kept for the
// process.
void watch_display_loss(std::function<void(const std::string& why)> hook);

}  // namespace tavrin::webview::gtk
