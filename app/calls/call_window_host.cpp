#include "app/calls/call_window_host.hpp"

#include <utility>

namespace tavrin::calls {
namespace {

Error no_window(std::string_view label) {
  return Error("no window " + std::string(label));
}

// The framework's window event as the shell's handlers see it.
shell::MainWindowEvent call_window_event_of(const webview::WindowEvent& event) {
  using Kind = webview::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::CloseRequested:
      return shell::MainWindowEvent::CloseRequested;
    case Kind::Focused:
      return event.focused ? shell::MainWindowEvent::FocusGained
                           : shell::MainWindowEvent::FocusLost;
    default:
      return shell::MainWindowEvent::Other;
  }
}

}  // namespace

bool WebviewCallWindowHost::has_window(std::string_view label) {
  return app_.window(label).has_value();
}

Result<void> WebviewCallWindowHost::open_window(const CallWindowSpec& spec) {
  webview::WindowDefinition def;
  def.label = spec.label;
  def.url = webview::WindowUrl{webview::WindowUrl::Kind::AppPath, std::nullopt, spec.app_path};
  def.title = spec.title;
  def.width = spec.width;
  def.height = spec.height;
  def.min_width = spec.min_width;
  def.min_height = spec.min_height;
  // Waits for the GUI thread, which builds the window.
  auto created = app_.create_window(std::move(def));
  if (!created) return std::unexpected(created.error());
  return {};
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
    listener(call_window_event_of(event));
  });
}

}  // namespace tavrin::calls
