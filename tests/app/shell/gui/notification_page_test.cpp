// A real window under Xvfb: the page asks for a notification, the fake
// notification server on the private bus reports a click, and the page
// hears "notification-action" with the request's fields.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/context/generated_context.hpp"
#include "app/shell/notifications.hpp"
#include "app/shell/page_events.hpp"
#include "app/shell/webview_port.hpp"
#include "tests/app/shell/gui/fake_notifications.hpp"
#include "tests/support/gui_home.hpp"
#include "webview/app.hpp"
#include "webview/assets.hpp"

std::span<const std::uint8_t> app_shell_gui_site_assets();

namespace tavrin::shell {
namespace {

TEST(NotificationPage, ClickReachesThePageAsNotificationAction) {
  tavrin::test::GuiHome home("notification-page");

  test::FakeNotifications server;
  auto notices = std::make_shared<CallNotices>();
  std::unique_ptr<WebviewPort> port;
  NotificationCenter center(notices, [&](const NotificationRequest& r, const std::string& action) {
    emit_notification_action(*port, call_key_of(r).has_value(), notification_action_payload(r),
                             action);
  });
  json::Value report;
  // The click comes from a thread of the test's own, joined once the loop
  // ended; it gives up then should no notification have come.
  std::atomic<bool> loop_ended{false};
  std::vector<std::thread> clickers;

  auto table = webview::read_asset_blob(app_shell_gui_site_assets());
  ASSERT_TRUE(table.has_value());
  webview::Builder builder;
  builder.invoke_handler([&](webview::InvokeCall& call) {
    if (call.command == "notify") {
      NotificationRequest r{.title = "Incoming call",
                            .notification_type = "call",
                            .channel_said = "Esaid",
                            .call_id = "call-1"};
      notices->reserve("call-1");
      center.show(build_notify_message(r, "tavrin"), r);
      call.responder.resolve(json::Value());
      clickers.emplace_back([&server, &loop_ended] {
        if (test::eventually([&] { return loop_ended || !server.notifies().empty(); }) &&
            !loop_ended)
          server.emit_action(1, "default");
      });
      return true;
    }
    if (call.command == "report") {
      report = call.args;
      call.responder.resolve(json::Value());
      call.app().exit(0);
      return true;
    }
    return false;
  });
  builder.setup([&](webview::App& app) -> Result<void> {
    port = std::make_unique<WebviewPort>(app, nullptr);
    tavrin::test::after(std::chrono::seconds(60), [app] { app.exit(2); });
    return {};
  });
  char arg0[] = "app_shell_gui_tests";
  char* argv[] = {arg0, nullptr};
  auto app = builder.build(app::build_generated_context(*table), 1, argv);
  ASSERT_TRUE(app.has_value()) << app.error().chain_text();
  EXPECT_EQ(tavrin::test::run_loop(*app), 0);
  loop_ended = true;
  for (std::thread& clicker : clickers) clicker.join();

  EXPECT_EQ(json::to_text(report),
            R"({"action":{"aid":null,"callId":"call-1","channelSaid":"Esaid","focus":null,)"
            R"("room":null,"threadId":null,"type":"call"}})");
  ASSERT_EQ(server.notifies().size(), 1u);
  EXPECT_TRUE(server.notifies()[0].has_suppress_sound);
  EXPECT_FALSE(notices->peek("call-1"));  // the click ended its wait
}

}  // namespace
}  // namespace tavrin::shell
