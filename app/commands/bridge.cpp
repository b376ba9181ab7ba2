#include "app/commands/bridge.hpp"

namespace tavrin::app {

bool dispatch_invoke(const Dispatcher& dispatcher, webview::InvokeCall& call) {
  // Checked before the call is taken apart, so an unknown name stays with
  // the framework whole.
  if (!find_command(call.command)) return false;
  Reply reply([responder = call.responder](bool ok, std::string text) {
    if (ok) {
      responder.resolve_json(std::move(text));
    } else {
      responder.reject_json(std::move(text));
    }
  });
  return dispatcher.dispatch(CommandCall{std::move(call.command), std::move(call.args),
                                         std::move(call.window_label), std::move(reply),
                                         std::move(call.make_channel), call.page, call.page_ended});
}

}  // namespace tavrin::app
