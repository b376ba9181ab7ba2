// A real window under Xvfb: the page asks for a restart and, a few
// milliseconds later or while the restart waits for the page's answers, for
// the app's quit. A quit the page sent before the process is replaced drops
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
constexpr const char* kWaits = "RESTART_QUIT_TEST_WAITS";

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
  const bool waits = std::getenv(kWaits) != nullptr;
  std::shared_ptr<WebviewPort> port;
  std::chrono::steady_clock::time_point asked{};
  webview::Builder builder;
  builder.plugin(webview::process_plugin());
  builder.page_console(true);
  // As the app wires the way out.
  builder.on_exit([&] {
    if (port) begin_quitting(*port);
  });
  builder.restart_gate([&]() -> Result<void> {
    asked = std::chrono::steady_clock::now();
    return restart_may_begin();
  });
  // As the restart waits for a page's answer: past the page's quit.
  if (waits)
    builder.restart_waits([&](const webview::App&) {
      return std::chrono::steady_clock::now() < asked + wait + 500ms;
    });
  builder.restart_overtaken([] { return restart_quit_held(); });
  builder.restart_replaces([&] { return restart_may_replace(*port); });
  builder.on_restart_failed([&](const std::string& why) { restart_failed(*port, why); });
  builder.invoke_handler([&](webview::InvokeCall& call) {
    if (call.command == "quit_app") {
      std::ofstream(mark, std::ios::app) << "quit heard\n";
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

// However the page's quit and the restart's last step fall, a quit the page
// posted is heard: it drops the restart and the app ends with 0. One that
// comes once the restart has decided waits in the page (it says so), and
// the restarted image runs.
TEST(RestartQuit, ThePagesQuitDuringARestartEndsTheApp) {
  struct Round {
    int quit_after;
    bool waits;  // the restart waits for the page well past the quit
  };
  for (const Round round :
       {Round{0, true}, Round{50, true}, Round{150, true}, Round{0, false}, Round{1, false},
        Round{2, false}, Round{4, false}, Round{8, false}, Round{12, false}, Round{25, false}}) {
    SCOPED_TRACE("the quit " + std::to_string(round.quit_after) + " ms after the restart" +
                 (round.waits ? ", which waits for the page" : ""));
    tavrin::test::GuiHome home("restart-quit");
    const fs::path mark = home.path / "mark";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const char* argv[] = {self.c_str(), "--gtest_also_run_disabled_tests",
                          "--gtest_filter=RestartQuit.DISABLED_ThePageQuitsDuringARestart",
                          nullptr};
    g_setenv(kMark, mark.c_str(), TRUE);
    g_setenv(kQuitAfter, std::to_string(round.quit_after).c_str(), TRUE);
    if (round.waits) g_setenv(kWaits, "1", TRUE);
    gint status = -1;
    gchar* out = nullptr;
    gchar* err = nullptr;
    const gboolean ran =
        g_spawn_sync(home.path.c_str(), const_cast<char**>(argv), nullptr, GSpawnFlags(0), nullptr,
                     nullptr, &out, &err, &status, nullptr);
    g_unsetenv(kMark);
    g_unsetenv(kQuitAfter);
    g_unsetenv(kWaits);
    ASSERT_TRUE(ran);
    const std::string console = std::string(out ? out : "") + (err ? err : "");
    g_free(out);
    g_free(err);
    std::ifstream in(mark);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool held = console.find("quit_app waits for it") != std::string::npos;
    const bool asked = console.find("quit asked") != std::string::npos;
    if (said.find("quit heard") != std::string::npos) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << status << "\n" << said;
      EXPECT_EQ(said, "quit heard\n") << "the restart went ahead after the page's quit";
    } else {
      EXPECT_FALSE(round.waits) << "the quit came within the restart's wait:\n" << said;
      EXPECT_EQ(said, "restarted\n");
      EXPECT_FALSE(asked && !held) << "the page posted its quit and the app restarted:\n"
                                   << console;
    }
    std::printf("%d ms%s: %s\n", round.quit_after, round.waits ? " (waits)" : "",
                said.find("quit heard") != std::string::npos ? "quit"
                : held                                       ? "restarted, the quit held"
                                                             : "restarted before the quit");
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
