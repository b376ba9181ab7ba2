// A real window under Xvfb: a quit whose request lands as the page reloads
// itself is answered by the page shown, not left to the watchdog.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/context/generated_context.hpp"
#include "app/shell/quit.hpp"
#include "app/shell/webview_port.hpp"
#include "base/log/log.hpp"
#include "tests/support/gui_home.hpp"
#include "webview/app.hpp"
#include "webview/assets.hpp"

std::span<const std::uint8_t> app_shell_gui_site_assets();

namespace tavrin::shell {
namespace {

// The page heard the quit's request and went (its own reload) before it
// could answer, or got it as it went: the next document is asked, answers,
// and the app ends at once, whichever came first.
TEST(QuitPage, AQuitAsThePageReloadsItselfIsAnsweredByThePageShown) {
  tavrin::test::GuiHome home("quit-page");
  for (bool reload_first : {true, false, true, false}) {
    SCOPED_TRACE(reload_first ? "the reload, then the quit" : "the quit, then the reload");
    reset_quit_state_for_tests();
    log::TestSink sink(log::Level::Warn);
    std::unique_ptr<WebviewPort> port;
    std::string first_page, answered_by;
    auto table = webview::read_asset_blob(app_shell_gui_site_assets());
    ASSERT_TRUE(table.has_value());
    webview::Builder builder;
    builder.invoke_handler([&](webview::InvokeCall& call) {
      const json::Value* page = call.args.find("page");
      const std::string mark = page && page->if_string() ? *page->if_string() : "";
      call.responder.resolve(json::Value());
      if (call.command == "ready") {
        if (!first_page.empty()) return true;
        first_page = mark;
        // Both within the same turn of the loop.
        auto window = call.app().window("main");
        if (reload_first) (void)window->eval("location.reload()");
        request_graceful_quit(*port);
        if (!reload_first) (void)window->eval("location.reload()");
        return true;
      }
      if (call.command == "quit_app") {
        if (answered_by.empty()) answered_by = mark;
        quit_app(*port);
        return true;
      }
      return false;
    });
    builder.setup([&](webview::App& app) -> Result<void> {
      port = std::make_unique<WebviewPort>(app, nullptr);
      // As the app does: the quit follows the main window's page.
      app.on_pages([&](const std::string& label, const webview::PageState& state) {
        if (label == "main") main_page_changed(*port, state);
      });
      (void)app.window("main")->set_page("quit.html");
      (void)app.window("main")->reload();
      tavrin::test::after(std::chrono::seconds(30), [app] { app.exit(2); });
      return {};
    });
    char arg0[] = "app_shell_gui_tests";
    char* argv[] = {arg0, nullptr};
    auto app = builder.build(app::build_generated_context(*table), 1, argv);
    ASSERT_TRUE(app.has_value()) << app.error().chain_text();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tavrin::test::run_loop(*app), 0);
    port.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(answered_by.empty()) << "no page answered the quit";
    EXPECT_TRUE(sink.events_for(kQuitLogTarget).empty())
        << sink.events_for(kQuitLogTarget)[0].message;
    std::printf(
        "a quit as the page reloads itself: answered by %s document, the app ended %lld ms "
        "after it started\n",
        answered_by == first_page ? "the first" : "a later",
        (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  reset_quit_state_for_tests();
}

}  // namespace
}  // namespace tavrin::shell
