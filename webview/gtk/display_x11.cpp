#include "webview/gtk/display.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

namespace tavrin::webview::gtk {
namespace {

std::function<void()>* g_display_lost = nullptr;  // lives as long as the process

// Xlib ends the process itself should this return; the toolkit's own
// handler ended it at once without a word.
int on_display_io_error(Display*) {
  if (g_display_lost && *g_display_lost) (*g_display_lost)();
  ::_exit(1);
}

}  // namespace

void watch_display_loss(std::function<void()> hook) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  g_display_lost = new std::function<void()>(std::move(hook));
  XSetIOErrorHandler(on_display_io_error);
}

}  // namespace tavrin::webview::gtk
