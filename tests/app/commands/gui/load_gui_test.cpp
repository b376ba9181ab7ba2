// Many page calls in flight at once through the bridge and the dispatcher,
// in a real window: each promise settles once, with its own answer, and no
// call is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <string>

#include "app/commands/all_commands.hpp"
#include "app/commands/bridge.hpp"
#include "app/context/generated_context.hpp"
#include "app/link/link_tasks.hpp"
#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/ws.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/gui_home.hpp"
#include "webview/app.hpp"
#include "webview/assets.hpp"

std::span<const std::uint8_t> bridge_load_site_assets();

namespace tavrin::app {
namespace {

using namespace std::chrono_literals;

constexpr int kCalls = 240;  // as the page makes them

json::Value g_report;
std::uint64_t g_dropped = 0;
webview::App* g_app = nullptr;

// Stands in for quit_app: keeps the page's report and the dropped count.
void take_report(Command& cmd) {
  g_report = cmd.args();
  if (g_app) g_dropped = g_app->dropped_calls();
  cmd.resolve(json::Value());
  if (g_app) g_app->exit(0);
}

TEST(BridgeLoadGuiTest, EveryCallSettlesOnceWithItsOwnAnswer) {
  // Removed once the app and its web processes have ended: they write their
  // storage there until then.
  tavrin::test::GuiHome home("bridge-load");
  setenv("TAVRIN_DEFAULTS_PATH", (home.path / "none.json").c_str(), 1);

  tavrin::test::FakeService service;
  for (int i = 0; i < kCalls; i += 6)
    service.route("GET", "/keri/identifiers/k" + std::to_string(i) + "/kel",
                  {200, R"({"n":)" + std::to_string(i) + "}", std::chrono::milliseconds(i % 13)});
  setenv("TAVRIN_SOCKET", service.socket_path().c_str(), 1);
  Runtime runtime(Runtime::Options{2, 2});
  daemon::ConnectivityConfig config{daemon::UnixConnectivity{service.socket_path(), std::nullopt}};
  auto client =
      std::make_shared<daemon::DaemonClient>(*daemon::DaemonClient::for_connectivity(config));
  runtime.spawn(run_service_ws_link_task(*client));
  ASSERT_TRUE(service.wait_for_handshakes(1, std::chrono::seconds(30)));
  webview::StateRegistry states;
  states.manage(client);

  CommandRegistry registry;
  register_all_commands(registry);
  registry.add_inline("quit_app", take_report);
  CommandEnv env{&states, &runtime};
  Dispatcher dispatcher(registry, env);
  auto table = webview::read_asset_blob(bridge_load_site_assets());
  ASSERT_TRUE(table);
  webview::Builder builder;
  builder.invoke_handler(
      [&dispatcher](webview::InvokeCall& call) { return dispatch_invoke(dispatcher, call); });
  builder.setup([](webview::App& app) -> Result<void> {
    tavrin::test::after(60s, [app] { app.exit(2); });
    return {};
  });
  char arg0[] = "bridge_load_test";
  char* argv[] = {arg0, nullptr};
  auto app = builder.build(build_generated_context(*table), 1, argv);
  ASSERT_TRUE(app) << app.error().chain_text();
  g_app = &*app;
  EXPECT_EQ(tavrin::test::run_loop(*app), 0);
  g_app = nullptr;
  daemon::stop_ws_tasks(*client);

  EXPECT_EQ(g_dropped, 0u);
  const json::Value* settled = g_report.pointer("/report/settled");
  const json::Value* got = g_report.pointer("/report/got");
  ASSERT_TRUE(settled && got) << json::to_text(g_report);
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    const std::string at = "/" + std::to_string(i);
    const json::Value* count = settled->pointer(at);
    EXPECT_TRUE(count && *count == json::Value(std::uint64_t{1}))
        << "settled " << (count ? json::to_text(*count) : "never");
    const json::Value* answer = got->pointer(at);
    ASSERT_TRUE(answer);
    auto is = [&](const char* pointer, const json::Value& want) {
      const json::Value* found = answer->pointer(pointer);
      EXPECT_TRUE(found && *found == want) << json::to_text(*answer);
    };
    switch (i % 6) {
      case 0:
        is("/resolved/n", json::Value(std::uint64_t(i)));
        break;
      case 1:
        is("/resolved", json::Value(true));
        break;
      case 2:
        is("/rejected", json::Value("invalid args `config` for command `update_app_config`: "
                                    "command update_app_config missing required key config"));
        break;
      case 3:
        is("/rejected", json::Value("Command Get_room not found"));
        break;
      case 4:
        is("/rejected/code", json::Value("feature_unavailable"));
        break;
      default: {
        const json::Value* text = answer->pointer("/rejected");
        EXPECT_TRUE(text && text->if_string() &&
                    text->if_string()->starts_with(
                        "invalid args `id` for command `get_identifier_kel`: invalid type"))
            << json::to_text(*answer);
      }
    }
  }
  // Only the calls with a good identifier reached the service, once each.
  EXPECT_EQ(service.requests().size(), static_cast<std::size_t>(kCalls / 6));
}

}  // namespace
}  // namespace tavrin::app
