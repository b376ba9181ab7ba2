// A real window under Xvfb: the page opens the context window through the
// command, then asks again; the open window is focused, not doubled, and the
// page hears "context-file-update" with the new file's hash.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "app/commands/all_commands.hpp"
#include "app/commands/bridge.hpp"
#include "app/context/generated_context.hpp"
#include "app/shell/webview_port.hpp"
#include "base/async/runtime.hpp"
#include "tests/support/gui_home.hpp"
#include "webview/app.hpp"
#include "webview/assets.hpp"

std::span<const std::uint8_t> context_gui_site_assets();

namespace tavrin::app {
namespace {

using namespace std::chrono_literals;

json::Value g_context_report;
std::set<std::string> g_window_labels;
webview::App* g_context_app = nullptr;

void take_context_report(Command& cmd) {
  g_context_report = cmd.args();
  for (const webview::Window& window : g_context_app->windows())
    g_window_labels.insert(window.label());
  cmd.resolve(json::Value());
  g_context_app->exit(0);
}

TEST(ContextWindowGuiTest, ASecondCallFocusesTheOpenWindowAndTellsItTheFile) {
  tavrin::test::GuiHome home("context-gui");

  Runtime runtime(Runtime::Options{2, 2});
  webview::StateRegistry states;
  std::shared_ptr<shell::WebviewPort> port;
  CommandRegistry registry;
  register_all_commands(registry);
  registry.add_inline("quit_app", take_context_report);
  CommandEnv env{&states, &runtime};
  Dispatcher dispatcher(registry, env);

  auto table = webview::read_asset_blob(context_gui_site_assets());
  ASSERT_TRUE(table.has_value());
  webview::Builder builder;
  builder.invoke_handler(
      [&dispatcher](webview::InvokeCall& call) { return dispatch_invoke(dispatcher, call); });
  builder.setup([&](webview::App& app) -> Result<void> {
    port = std::make_shared<shell::WebviewPort>(app, &runtime);
    states.manage<shell::AppPort>(port);
    tavrin::test::after(60s, [app] { app.exit(2); });
    return {};
  });
  char arg0[] = "context_window_gui_test";
  char* argv[] = {arg0, nullptr};
  auto app = builder.build(build_generated_context(*table), 1, argv);
  ASSERT_TRUE(app.has_value()) << app.error().chain_text();
  g_context_app = &*app;
  EXPECT_EQ(tavrin::test::run_loop(*app), 0);
  g_context_app = nullptr;

  EXPECT_EQ(json::to_text(g_context_report),
            R"({"report":{"update":{"file_hash":"h1","file_name":"n","file_path":null}}})");
  EXPECT_EQ(g_window_labels, (std::set<std::string>{"context", "main"}));
}

}  // namespace
}  // namespace tavrin::app
