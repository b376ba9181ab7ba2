#include "webview/gtk/display.hpp"

#include <atomic>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <gdk/gdkx.h>
#include <unistd.h>

namespace tavrin::webview::gtk {
namespace {

std::function<void(const std::string&)>* g_display_lost = nullptr;  // lives as long as the process
std::atomic<bool> g_ending{false};

// Xlib ends the process itself should this return; the toolkit's own
// handler ended it at once without a word.
int on_display_io_error(Display*) {
  if (g_display_lost && *g_display_lost) (*g_display_lost)("the connection to its X server ended");
  ::_exit(1);
}

// The toolkit's handler ends the process itself on an X error none of its
// traps took, and it is the one installed while a trap is pushed, so a
// handler of ours could not stand in front of it. What it does first is ask
// for the error's text, which nothing else asks of this display (Xlib's own
// handler does, before its own exit): that is where its end is taken over.
char* on_error_text(Display*, int code, XExtCodes*, char* text, int) {
  if (g_ending.exchange(true) || !g_display_lost || !*g_display_lost) return text;
  (*g_display_lost)("an X error the app cannot recover from came: " +
                    std::string(*text ? text : "error") + ", code " + std::to_string(code));
  return text;  // the hook returned: the toolkit ends the process with its own words
}

}  // namespace

void watch_display_loss(std::function<void(const std::string&)> hook) {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return;
  g_display_lost = new std::function<void(const std::string&)>(std::move(hook));
  XSetIOErrorHandler(on_display_io_error);
  Display* x = gdk_x11_display_get_xdisplay(display);
  if (XExtCodes* codes = XAddExtension(x)) XESetErrorString(x, codes->extension, on_error_text);
}

}  // namespace tavrin::webview::gtk
