#include "app/calls/call_window_commands.hpp"

#include <cstdint>
#include <string>

#include "app/calls/call_window_host.hpp"
#include "app/calls/call_windows.hpp"
#include "base/async/runtime.hpp"
#include "base/error_chain.hpp"

namespace tavrin::calls {
namespace {

// The state field the host is looked up under: the application's windows.
constexpr std::string_view kHostField = "app";

// Brings the call's open window forward, or creates it and listens for the
// user closing it. A second window for the same label is never made here;
// the framework refuses one that races in.
Result<void> open_or_raise(CallWindowHost& host, const app::CommandEnv& app,
                           const std::string& call_id, const std::string& title,
                           const std::string& name, std::uint64_t since) {
  std::string label = call_window_label(call_id);
  if (host.has_window(label)) {
    (void)host.unminimize(label);
    return host.focus(label);
  }
  CallWindowSpec spec{label,
                      title,
                      call_window_url(call_id, name, since),
                      kCallWindowWidth,
                      kCallWindowHeight,
                      kCallWindowMinWidth,
                      kCallWindowMinHeight};
  if (auto opened = host.open_window(spec); !opened) return opened;
  (void)host.listen(label, call_window_close_listener(app, call_id));
  return {};
}

Task<void> call_window_open(app::Command cmd) {
  auto host = cmd.state<CallWindowHost>(kHostField);
  if (!host) co_return;
  auto call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  auto title = cmd.arg<std::string>("title");
  if (!title) co_return;
  auto name = cmd.arg<std::string>("name");
  if (!name) co_return;
  auto since = cmd.arg<std::uint64_t>("since");
  if (!since) co_return;

  app::CommandEnv app = cmd.env();
  // Creating a window waits for the GUI thread; that wait stays off the
  // runtime's workers.
  Result<void> opened = co_await cmd.env().runtime->blocking(
      [&] { return open_or_raise(*host, app, *call_id, *title, *name, *since); });
  if (!opened) co_return cmd.fail(tavrin_error_from_display(opened.error()));
  cmd.resolve(json::Value());
}

Task<void> call_window_close(app::Command cmd) {
  auto host = cmd.state<CallWindowHost>(kHostField);
  if (!host) co_return;
  auto call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  std::string label = call_window_label(*call_id);
  // Destroying raises no close request: the call itself is left alone.
  if (host->has_window(label)) (void)host->destroy(label);
  cmd.resolve(json::Value());
}

}  // namespace

void register_call_window_commands(app::CommandRegistry& registry) {
  registry.add_task("call_window_open", call_window_open);
  registry.add_task("call_window_close", call_window_close);
}

}  // namespace tavrin::calls
