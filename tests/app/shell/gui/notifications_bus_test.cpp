#include <gtest/gtest.h>

#include <memory>

#include "app/shell/notifications.hpp"
#include "base/log/log.hpp"
#include "tests/app/shell/gui/fake_notifications.hpp"

namespace tavrin::shell {
namespace {

using test::eventually;
using test::FakeNotifications;

struct Outcome {
  NotificationRequest request;
  std::string action;
};

class NotificationBus : public ::testing::Test {
 protected:
  std::shared_ptr<CallNotices> notices = std::make_shared<CallNotices>();
  std::mutex mutex;
  std::vector<Outcome> outcomes;
  std::unique_ptr<NotificationCenter> center = std::make_unique<NotificationCenter>(
      notices, [this](const NotificationRequest& r, const std::string& action) {
        std::lock_guard lock(mutex);
        outcomes.push_back({r, action});
      });
  std::vector<Outcome> seen() {
    std::lock_guard lock(mutex);
    return outcomes;
  }
  void show(const NotificationRequest& r) {
    if (auto key = call_key_of(r)) notices->reserve(*key);
    center->show(build_notify_message(r, "tavrin"), r);
  }
};

TEST_F(NotificationBus, CallNotificationClickReachesTheSinkAndFreesItsEntry) {
  FakeNotifications server;
  show({.title = "Incoming call", .body = "Alice", .notification_type = "call", .call_id = "c1"});
  ASSERT_TRUE(eventually([&] { return center->waiting() == 1; }));
  auto n = server.notifies().at(0);
  EXPECT_EQ(n.app_name, "Tavrin");
  EXPECT_EQ(n.summary, "Incoming call");
  EXPECT_EQ(n.body, "Alice");
  EXPECT_EQ(n.actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(n.desktop_entry, "tavrin");
  EXPECT_TRUE(n.has_suppress_sound);
  EXPECT_EQ(n.expire, 0);
  EXPECT_EQ(notices->peek("c1"), std::optional<std::optional<std::uint32_t>>(1u));

  server.emit_action(1, "default");
  ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
  EXPECT_EQ(seen()[0].action, "default");
  EXPECT_EQ(seen()[0].request.call_id, "c1");
  EXPECT_TRUE(eventually([&] { return !notices->peek("c1"); }));
  EXPECT_EQ(center->waiting(), 0u);

  // Only the first outcome of a notification counts.
  server.emit_closed(1);
  server.emit_action(1, "default");
  show({.title = "x"});
  ASSERT_TRUE(eventually([&] { return center->waiting() == 1; }));
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(NotificationBus, SignalsFromAnyoneButTheServerAreIgnored) {
  FakeNotifications server;
  show({.title = "m", .notification_type = "message"});
  ASSERT_TRUE(eventually([&] { return center->waiting() == 1; }));
  GDBusConnection* intruder = test::private_session_connection();
  ASSERT_TRUE(intruder);
  g_dbus_connection_emit_signal(intruder, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked",
                                g_variant_new("(us)", 1u, "default"), nullptr);
  g_dbus_connection_flush_sync(intruder, nullptr, nullptr);
  g_object_unref(intruder);
  // The server's own signal afterwards is the one reported.
  server.emit_action(1, "open-chat");
  ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
  EXPECT_EQ(seen()[0].action, "open-chat");
}

TEST_F(NotificationBus, WithdrawalClosesAndACloseIsReportedAsClosed) {
  FakeNotifications server;
  show({.title = "call", .notification_type = "call", .call_id = "c2"});
  ASSERT_TRUE(eventually([&] { return center->waiting() == 1; }));
  auto id = notices->withdraw("c2");
  ASSERT_EQ(id, 1u);
  center->close(*id);
  ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
  EXPECT_EQ(server.closed(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(seen()[0].action, kClosedAction);
}

TEST_F(NotificationBus, WithdrawnBeforeShownIsClosedRightAfterShowing) {
  FakeNotifications server;
  NotificationRequest r{.title = "call", .notification_type = "call", .call_id = "c3"};
  notices->reserve("c3");
  EXPECT_EQ(notices->withdraw("c3"), std::nullopt);  // nothing to close yet
  center->show(build_notify_message(r, "tavrin"), r);
  ASSERT_TRUE(eventually([&] { return server.closed().size() == 1; }));
  EXPECT_EQ(server.closed()[0], 1u);
  EXPECT_EQ(center->waiting(), 0u);
  EXPECT_FALSE(notices->peek("c3"));
}

TEST_F(NotificationBus, InhibitedPropertyAndMissingServer) {
  EXPECT_EQ(center->inhibited(std::chrono::milliseconds(1500)), std::nullopt);
  {
    FakeNotifications server(/*inhibited=*/true);
    EXPECT_EQ(center->inhibited(std::chrono::milliseconds(1500)), true);
  }
  FakeNotifications quiet(/*inhibited=*/false);
  EXPECT_EQ(center->inhibited(std::chrono::milliseconds(1500)), false);
}

TEST_F(NotificationBus, NoServerIsOnlyAWarning) {
  log::TestSink sink(log::Level::Warn);
  show({.title = "x", .notification_type = "call", .call_id = "c4"});
  ASSERT_TRUE(eventually([&] { return !sink.events().empty(); }));
  EXPECT_TRUE(sink.events()[0].message.starts_with("failed to show desktop notification: "));
  // The reservation stays until a withdrawal removes it.
  EXPECT_EQ(notices->peek("c4"), std::optional<std::optional<std::uint32_t>>(std::in_place));
}

}  // namespace
}  // namespace tavrin::shell
