// Real call windows under Xvfb: the page opens them through the dispatcher;
// a window the user closes hangs its call up, one the page closes does not.
#include <gtest/gtest.h>

#include <chrono>

#include "app/calls/call_media.hpp"
#include "app/calls/call_window_commands.hpp"
#include "app/calls/call_window_host.hpp"
#include "app/commands/bridge.hpp"
#include "app/context/generated_context.hpp"
#include "base/async/runtime.hpp"
#include "daemon-client/client.hpp"
#include "tests/app/calls/support/call_entries.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/gui_home.hpp"
#include "webview/app.hpp"
#include "webview/assets.hpp"

namespace tavrin::calls {
namespace {

using namespace std::chrono_literals;

struct Script {
  webview::App app;
  tavrin::test::FakeService* service;
  int ticks = 0;
  int stage = 0;
  int settled = 0;
};

void invoke_from_page(webview::App& app, const std::string& command, const std::string& args) {
  if (auto main = app.window("main"))
    (void)main->eval("window.__webview && window.__webview.invoke('" + command + "', " + args +
                     ").catch(() => {})");
}

// One tick of the script; false once it is done.
bool step(Script& s) {
  webview::App& app = s.app;
  if (++s.ticks > 300) {  // about a minute
    app.exit(2);
    return false;
  }
  const bool abc = app.window("call-abc").has_value();
  const bool x1 = app.window("call-x1").has_value();
  switch (s.stage) {
    case 0:  // the page opens two call windows (a repeat only brings one forward)
      if (abc && x1) {
        s.stage = 1;
      } else {
        invoke_from_page(app, "call_window_open",
                         R"({callId: 'abc', title: 'Call with Ann', name: 'Ann', since: 5})");
        invoke_from_page(app, "call_window_open",
                         R"({callId: 'x1', title: 'Call with Bo', name: 'Bo', since: 6})");
      }
      break;
    case 1:  // the user closes one; the page closes the other
      // Checked: a window gone since the last tick would be an empty optional.
      if (auto window = app.window("call-abc")) (void)window->close();
      invoke_from_page(app, "call_window_close", "{callId: 'x1'}");
      s.stage = 2;
      break;
    case 2:
      if (!abc && !x1 && s.service->count("POST", "/calls/abc/hangup") == 1 && ++s.settled > 3) {
        app.exit(0);
        return false;
      }
      break;
  }
  return true;
}

TEST(CallWindowGui, AUserCloseHangsUpAndAPageCloseDoesNot) {
  // The web engine's processes write under HOME; they are waited for before
  // it goes.
  tavrin::test::GuiHome home("call-window-gui");
  tavrin::test::FakeService service;
  service.route("POST", "/calls/abc/hangup", {200, ""});
  Runtime runtime(Runtime::Options{2, 2});
  daemon::ConnectivityConfig config{daemon::UnixConnectivity{service.socket_path(), std::nullopt}};
  auto client =
      std::make_shared<daemon::DaemonClient>(*daemon::DaemonClient::for_connectivity(config));
  auto media = std::make_shared<CallMedia>();
  add_test_leg(*media, "abc", "ann", CallLeg{});

  app::CommandRegistry registry;
  register_call_window_commands(registry);
  webview::StateRegistry states;
  states.manage(client);
  states.manage(media);
  app::CommandEnv env{&states, &runtime};
  app::Dispatcher dispatcher(registry, env);

  auto table = webview::read_asset_blob(tavrin_front_end_assets());
  ASSERT_TRUE(table.has_value());
  webview::Builder builder;
  builder.invoke_handler(
      [&dispatcher](webview::InvokeCall& call) { return app::dispatch_invoke(dispatcher, call); });
  builder.setup([&states, &service](webview::App& app) -> Result<void> {
    states.manage<CallWindowHost>(std::make_shared<WebviewCallWindowHost>(app));
    tavrin::test::every(200ms, [script = Script{app, &service}]() mutable { return step(script); });
    return {};
  });
  char arg0[] = "call_window_gui_test";
  char* argv[] = {arg0, nullptr};
  auto app = builder.build(app::build_generated_context(*table), 1, argv);
  ASSERT_TRUE(app.has_value()) << app.error().chain_text();
  EXPECT_EQ(tavrin::test::run_loop(*app), 0);
  EXPECT_EQ(service.count("POST", "/calls/abc/hangup"), 1u);
  EXPECT_EQ(service.count("POST", "/calls/x1/hangup"), 0u);
  EXPECT_FALSE(media->has_call("abc"));
}

}  // namespace
}  // namespace tavrin::calls
