// A real window under Xvfb: the page asks for a restart and, while the
// restart waits for the page's answers, for the app's quit. The quit drops
// the restart: the app ends with 0 and no restarted image runs.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/context/generated_context.hpp"
#include "app/shell/quit.hpp"
#include "app/shell/webview_port.hpp"
#include "tests/support/gui_home.hpp"
#include "webview/app.hpp"
#include "webview/assets.hpp"
#include "webview/plugins.hpp"

std::span<const std::uint8_t> app_shell_gui_site_assets();

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMark = "RESTART_QUIT_TEST_MARK";
constexpr const char* kQuitAfter = "RESTART_QUIT_TEST_QUIT_AFTER";

// Run only as the child below. The image a restart started notes so in the
// mark and ends at once.
TEST(RestartQuit, DISABLED_ThePageQuitsDuringARestart) {
  const char* mark = std::getenv(kMark);
  const char* quit_after = std::getenv(kQuitAfter);
  if (!mark || !quit_after) GTEST_SKIP() << "run only as a child";
  if (fs::exists(std::string(mark) + ".started")) {
    std::ofstream(mark, std::ios::app) << "restarted\n";
    std::_Exit(0);
  }
  std::ofstream(std::string(mark) + ".started") << "1\n";
  const auto wait = std::chrono::milliseconds(std::atoi(quit_after));
  std::shared_ptr<WebviewPort> port;
  std::chrono::steady_clock::time_point asked{};
  webview::Builder builder;
  builder.plugin(webview::process_plugin());
  // As the app wires the way out.
  builder.on_exit([&] {
    if (port) begin_quitting(*port);
  });
  builder.restart_gate([&]() -> Result<void> {
    asked = std::chrono::steady_clock::now();
    return restart_may_begin();
  });
  // As the restart waits for a page's answer: past the page's quit.
  builder.restart_waits(
      [&](const webview::App&) { return std::chrono::steady_clock::now() < asked + wait + 500ms; });
  builder.restart_replaces([&] { return restart_may_replace(*port); });
  builder.on_restart_failed([&](const std::string& why) { restart_failed(*port, why); });
  builder.invoke_handler([&](webview::InvokeCall& call) {
    if (call.command == "quit_app") {
      call.responder.resolve(json::Value());
      quit_app(*port);
      return true;
    }
    if (call.command == "refused") {
      const json::Value* why = call.args.find("why");
      std::ofstream(mark, std::ios::app)
          << "refused: " << (why && why->if_string() ? *why->if_string() : "?") << "\n";
      call.responder.resolve(json::Value());
      return true;
    }
    return false;
  });
  builder.setup([&, wait](webview::App& app) -> Result<void> {
    port = std::make_shared<WebviewPort>(app, nullptr);
    (void)app.window("main")->set_page("restart_quit.html?quit_after=" +
                                       std::to_string(wait.count()));
    (void)app.window("main")->reload();
    tavrin::test::after(30s, [app] { app.exit(2); });
    return {};
  });
  auto table = webview::read_asset_blob(app_shell_gui_site_assets());
  ASSERT_TRUE(table.has_value());
  tavrin::test::OwnCommandLine line;  // what the restart runs again
  auto app = builder.build(app::build_generated_context(*table), line.argc(), line.argv.data());
  ASSERT_TRUE(app.has_value()) << app.error().chain_text();
  const int code = tavrin::test::run_loop(*app);
  port.reset();
  std::_Exit(10 + code);
}

TEST(RestartQuit, ThePagesQuitDuringARestartEndsTheApp) {
  for (int quit_after : {0, 50, 150}) {
    SCOPED_TRACE("the quit " + std::to_string(quit_after) + " ms after the restart");
    tavrin::test::GuiHome home("restart-quit");
    const fs::path mark = home.path / "mark";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const char* argv[] = {self.c_str(), "--gtest_also_run_disabled_tests",
                          "--gtest_filter=RestartQuit.DISABLED_ThePageQuitsDuringARestart",
                          nullptr};
    g_setenv(kMark, mark.c_str(), TRUE);
    g_setenv(kQuitAfter, std::to_string(quit_after).c_str(), TRUE);
    gint status = -1;
    const gboolean ran =
        g_spawn_sync(home.path.c_str(), const_cast<char**>(argv), nullptr, GSpawnFlags(0), nullptr,
                     nullptr, nullptr, nullptr, &status, nullptr);
    g_unsetenv(kMark);
    g_unsetenv(kQuitAfter);
    ASSERT_TRUE(ran);
    std::ifstream in(mark);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << status << "\n" << said;
    EXPECT_EQ(said, "") << "the restart went ahead";
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
