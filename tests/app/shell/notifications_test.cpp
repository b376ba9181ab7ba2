#include "app/shell/notifications.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/app/shell/temp_dir.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using Strings = std::vector<std::string>;

TEST(NotifyMessage, ActionsHintsAndExpiryByType) {
  struct Case {
    std::optional<std::string> type, channel, call;
    Strings actions;
    bool call_like;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {}, false},
      {"message", std::nullopt, std::nullopt, {"default", "Open"}, false},
      {"channel", "said", std::nullopt, {"default", "Open", "open-chat", "Open chat"}, false},
      {"channel", std::nullopt, std::nullopt, {"default", "Open"}, false},
      {"Channel", "said", std::nullopt, {"default", "Open"}, false},
      {"call", std::nullopt, "c1", {"default", "Open"}, true},
      {"call", std::nullopt, std::nullopt, {"default", "Open"}, false},
      {"Call", std::nullopt, "c1", {"default", "Open"}, false},
  };
  for (const Case& c : cases) {
    NotificationRequest r{
        .title = "T", .notification_type = c.type, .channel_said = c.channel, .call_id = c.call};
    NotifyMessage m = build_notify_message(r, "tavrin");
    EXPECT_EQ(m.actions, c.actions) << c.type.value_or("-");
    EXPECT_EQ(m.suppress_sound, c.call_like);
    EXPECT_EQ(m.expire_timeout, c.call_like ? 0 : -1);
    EXPECT_EQ(call_key_of(r).has_value(), c.call_like);
    EXPECT_EQ(m.app_name, "Tavrin");
    EXPECT_EQ(m.replaces_id, 0u);
    EXPECT_EQ(m.summary, "T");
    EXPECT_EQ(m.body, "");
    EXPECT_EQ(m.desktop_entry, "tavrin");
  }
}

TEST(NotificationAction, PayloadCarriesEveryFieldOrNull) {
  NotificationRequest r{
      .title = "T", .notification_type = "message", .sender_aid = "E1", .call_id = "c9"};
  EXPECT_EQ(json::to_text(notification_action_payload(r)),
            R"({"aid":"E1","callId":"c9","channelSaid":null,"focus":null,"room":null,)"
            R"("threadId":null,"type":"message"})");
}

TEST(CallNotices, ANewerNotificationKeepsItsEntry) {
  CallNotices n;
  n.reserve("c");
  EXPECT_TRUE(n.record_shown("c", 1));
  n.reserve("c");     // a second notification for the same call
  n.release("c", 1);  // the first one's outcome arrives
  EXPECT_EQ(n.peek("c"), std::optional<std::optional<std::uint32_t>>(std::in_place));
  EXPECT_TRUE(n.record_shown("c", 2));
  n.release("c", 1);
  EXPECT_EQ(n.peek("c"), std::optional<std::optional<std::uint32_t>>(2u));
  EXPECT_EQ(n.withdraw("c"), 2u);
  EXPECT_FALSE(n.peek("c"));
  EXPECT_FALSE(n.record_shown("c", 3));  // withdrawn before shown: the worker closes it
  EXPECT_EQ(n.withdraw("unknown"), std::nullopt);
}

TEST(DoNotDisturb, CombinationTable) {
  using B = Banners;
  struct Case {
    B banners;
    std::optional<bool> inhibited, result;
  } cases[] = {
      {B::Hidden, std::nullopt, true}, {B::Hidden, false, true},
      {B::Shown, true, true},          {B::Unknown, true, true},
      {B::Shown, false, false},        {B::Shown, std::nullopt, false},
      {B::Unknown, false, false},      {B::Unknown, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(combine_do_not_disturb(c.banners, c.inhibited), c.result);
}

TEST(DoNotDisturb, NotGnomeIsUnknown) {
  tavrin::test::ScopedEnv env{"XDG_CURRENT_DESKTOP"};
  for (const char* v : {"", "KDE", "XFCE:Unity"}) {
    env.set("XDG_CURRENT_DESKTOP", v);
    EXPECT_EQ(gnome_banners_enabled(), Banners::Unknown) << v;
  }
}

TEST(NotificationIcon, BrandThenPackagedThenThemeName) {
  test::TempDir dir;
  std::string brand = (dir.path / "brand.png").string();
  std::string packaged = (dir.path / "notification.png").string();
  EXPECT_EQ(choose_notification_icon(brand, packaged), "tavrin");
  std::ofstream(packaged) << "p";
  EXPECT_EQ(choose_notification_icon(brand, packaged), packaged);
  std::ofstream(brand) << "b";
  EXPECT_EQ(choose_notification_icon(brand, packaged), brand);
  EXPECT_EQ(choose_notification_icon(std::nullopt, std::nullopt), "tavrin");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
