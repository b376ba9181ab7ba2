#include "app/calls/call_window_host.hpp"

#include <utility>

#include "app/shell/webview_port.hpp"

namespace tavrin::calls {
namespace {

Error no_window(std::string_view label) {
  return Error("no window " + std::string(label));
}

}  // namespace

bool WebviewCallWindowHost::has_window(std::string_view label) {
  return app_.window(label).has_value();
}

Result<void> WebviewCallWindowHost::open_window(const CallWindowSpec& spec) {
  return shell::open_page_window(app_, {spec.label, spec.title, spec.app_path, spec.width,
                                        spec.height, spec.min_width, spec.min_height});
}

Result<void> WebviewCallWindowHost::unminimize(std::string_view label) {
  auto w = app_.window(label);
  if (!w) return std::unexpected(no_window(label));
  return w->unminimize();
}

Result<void> WebviewCallWindowHost::focus(std::string_view label) {
  auto w = app_.window(label);
  if (!w) return std::unexpected(no_window(label));
  return w->focus();
}

Result<void> WebviewCallWindowHost::destroy(std::string_view label) {
  auto w = app_.window(label);
  if (!w) return std::unexpected(no_window(label));
  // Not close(): that raises a close request, and the listener would hang up.
  return w->destroy();
}

Result<void> WebviewCallWindowHost::listen(std::string_view label, CallWindowListener listener) {
  auto w = app_.window(label);
  if (!w) return std::unexpected(no_window(label));
  // The handler never sets prevent_close: a call window always closes.
  return w->on_event([listener = std::move(listener)](webview::WindowEvent& event) {
    listener(shell::window_event_of(event));
  });
}

}  // namespace tavrin::calls
