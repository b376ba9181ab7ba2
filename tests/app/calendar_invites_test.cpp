// Quiet calendar-invitation updates: which messages are invitation widgets,
// their invitation keys, the channel order, and the walk over the answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/calendar_invites.hpp"

namespace {

using namespace tavrin;

// A channel message with the members the computation reads.
struct Message {
  std::string id;
  std::string content;
  std::string timestamp;
  std::string sender_aid = "E-sender";
  std::uint64_t sn = 0;
  std::uint64_t lc = 0;
  MessageDirection direction = MessageDirection::Incoming;
};

std::string widget(std::string_view action, std::string_view key) {
  return R"({"type":"widget","widget_type":"calendar_invite","widget_id":"cal_invite_)" +
         std::string(key) + R"(","action":")" + std::string(action) + R"("})";
}

constexpr auto kOut = MessageDirection::Outgoing;
constexpr auto kIn = MessageDirection::Incoming;

// A message ordered by its clock value alone.
Message at(std::uint64_t lc, std::string id, MessageDirection direction, std::string_view action,
           std::string_view key = "K") {
  return Message{std::move(id), widget(action, key), "", "E-sender", 0, lc, direction};
}

std::set<std::string> quiet(const std::vector<Message>& messages) {
  auto found = collect_quiet_invite_updates(messages);
  return {found.begin(), found.end()};
}

TEST(QuietInviteUpdates, LatestAnswerBeforeTheUpdateDecides) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::set<std::string> quiet;
  };
  const Case cases[] = {
      {"empty list", {}, {}},
      {"no widgets",
       {{"m1", "hello", ""}, {"m2", R"({"type":"text","body":"calendar_invite"})", ""}},
       {}},
      {"decline then update", {at(1, "d", kOut, "decline"), at(2, "u", kIn, "update")}, {"u"}},
      {"accept then update", {at(1, "a", kOut, "accept"), at(2, "u", kIn, "update")}, {}},
      {"decline, accept, update",
       {at(1, "d", kOut, "decline"), at(2, "a", kOut, "accept"), at(3, "u", kIn, "update")},
       {}},
      {"accept, decline, update",
       {at(1, "a", kOut, "accept"), at(2, "d", kOut, "decline"), at(3, "u", kIn, "update")},
       {"u"}},
      {"decline then two updates",
       {at(1, "d", kOut, "decline"), at(2, "u1", kIn, "update"), at(3, "u2", kIn, "update")},
       {"u1", "u2"}},
      {"update before any answer",
       {at(1, "u1", kIn, "update"), at(2, "d", kOut, "decline"), at(3, "u2", kIn, "update")},
       {"u2"}},
      // The channel's order, not the list's.
      {"update listed after but ordered before the decline",
       {at(5, "d", kOut, "decline"), at(3, "u", kIn, "update")},
       {}},
      {"answers of someone else count for nothing",
       {at(1, "d", kIn, "decline"), at(2, "u", kIn, "update")},
       {}},
      {"own update is never quiet", {at(1, "d", kOut, "decline"), at(2, "u", kOut, "update")}, {}},
      {"another invitation",
       {at(1, "d", kOut, "decline", "K1"), at(2, "u", kIn, "update", "K2")},
       {}},
      {"action words compare in lower case",
       {at(1, "d", kOut, "DECLINE"), at(2, "u", kIn, "Update")},
       {"u"}},
      {"padded or longer words are no action",
       {at(1, "d1", kOut, " decline"), at(2, "u1", kIn, "update"), at(3, "d2", kOut, "declined"),
        at(4, "u2", kIn, "update")},
       {}},
      {"one id twice is one entry",
       {at(1, "d", kOut, "decline"), at(2, "u", kIn, "update"), at(3, "u", kIn, "update")},
       {"u"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quiet(c.messages), c.quiet);
  }
}

TEST(QuietInviteUpdates, MembershipTestComparesIdsExactly) {
  std::vector<Message> messages = {at(1, "d", kOut, "decline"), at(2, "Ab", kIn, "update")};
  EXPECT_TRUE(channel_invite_update_is_quiet(messages, "Ab"));
  EXPECT_FALSE(channel_invite_update_is_quiet(messages, "ab"));
  EXPECT_FALSE(channel_invite_update_is_quiet(messages, "d"));
  EXPECT_FALSE(channel_invite_update_is_quiet(std::vector<Message>{}, "Ab"));
}

TEST(CalendarInviteItem, WhichMessagesQualifyAndTheirKeys) {
  const std::string head = R"({"type":"widget","widget_type":"calendar_invite",)";
  struct Case {
    std::string content;
    std::optional<std::string> key;  // none: the message is skipped
    std::string action = "update";
  };
  const Case cases[] = {
      {head + R"("widget_id":"cal_invite_K1","action":"update"})", "K1"},
      {head + R"("widget_id":"cal_invite_K1","action":"UpDate"})", "K1"},
      {head + R"("widget_id":"cal_invite_K1"})", "K1", ""},
      {head + R"("widget_id":"cal_invite_K1","action":5})", "K1", ""},
      // The said in "data" wins over the widget id, given directly or as text.
      {head + R"("widget_id":"cal_invite_K1","data":{"invite":{"said":"S1"}},"action":"update"})",
       "S1"},
      {head + R"("data":"{\"invite\":{\"said\":\"S1\"}}","action":"update"})", "S1"},
      // No usable said: back to the widget id.
      {head + R"("widget_id":"cal_invite_K1","data":{"invite":{"said":""}},"action":"update"})",
       "K1"},
      {head + R"("widget_id":"cal_invite_K1","data":{"invite":{"said":7}},"action":"update"})",
       "K1"},
      {head + R"("widget_id":"cal_invite_K1","data":"{not json","action":"update"})", "K1"},
      {head + R"("widget_id":"cal_invite_K1","data":null,"action":"update"})", "K1"},
      // Skipped messages.
      {head + R"("widget_id":"cal_invite_","action":"update"})", std::nullopt},
      {head + R"("widget_id":"Cal_invite_K1","action":"update"})", std::nullopt},
      {head + R"("widget_id":7,"action":"update"})", std::nullopt},
      {head + R"("data":{"invite":{"said":""}},"action":"update"})", std::nullopt},
      {" " + head + R"("widget_id":"cal_invite_K1","action":"update"})", std::nullopt},
      {head + R"("widget_id":"cal_invite_K1","action":"update"} x)", std::nullopt},
      {R"({"type":"Widget","widget_type":"calendar_invite","widget_id":"cal_invite_K1"})",
       std::nullopt},
      {R"({"type":"widget","widget_type":"calendar_invite2","widget_id":"cal_invite_K1"})",
       std::nullopt},
      // A valid widget whose text never spells the kind is not even parsed.
      {R"({"type":"widget","widget_type":"calendar\u005finvite","widget_id":"cal_invite_K1"})",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    InviteMessageView view{"m", c.content, "", "", 0, 0, kIn};
    auto item = calendar_invite_item(view);
    ASSERT_EQ(item.has_value(), c.key.has_value());
    if (!item) continue;
    EXPECT_EQ(item->key, *c.key);
    EXPECT_EQ(item->action, c.action);
    EXPECT_EQ(item->message, &view);
  }
}

TEST(CalendarInviteItem, CursorSkipsMessagesWithoutAnItem) {
  const std::string decline = widget("decline", "K1");
  const std::string update = widget("update", "K2");
  const InviteMessageView views[] = {{"a", "hi", "", "", 0, 0, kIn},
                                     {"b", decline, "", "", 0, 0, kOut},
                                     {"c", "{}", "", "", 0, 0, kIn},
                                     {"d", update, "", "", 0, 0, kIn},
                                     {"e", "", "", "", 0, 0, kIn}};
  std::span<const InviteMessageView> rest(views);
  auto first = next_calendar_invite_item(rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, &views[1]);
  EXPECT_EQ(first->key, "K1");
  EXPECT_EQ(rest.size(), 3u);
  auto second = next_calendar_invite_item(rest);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, &views[3]);
  EXPECT_EQ(second->action, "update");
  EXPECT_FALSE(next_calendar_invite_item(rest));
  EXPECT_TRUE(rest.empty());
}

TEST(MessageOrder, ClockThenInstantThenSenderThenSn) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  InviteMessageView with_clock{"a", "", "2024-05-01T08:00:00.250Z", "E1", 4, 9, kIn};
  InviteMessageView no_clock{"b", "", "2024-05-01T10:00:00.250+02:00", "E1", 4, 0, kIn};
  InviteMessageView unreadable{"c", "", "yesterday", "E1", 4, 0, kIn};
  InviteMessageView unreadable_with_clock{"d", "", "", "E1", 4, 3, kIn};
  EXPECT_EQ(message_order_key(with_clock), (MessageOrderKey{9, 1714550400250, "E1", 4}));
  EXPECT_EQ(message_order_key(no_clock), (MessageOrderKey{1714550400250, 1714550400250, "E1", 4}));
  EXPECT_EQ(message_order_key(unreadable), (MessageOrderKey{0, kMin, "E1", 4}));
  EXPECT_EQ(message_order_key(unreadable_with_clock), (MessageOrderKey{3, kMin, "E1", 4}));

  // Later fields break ties; a proper prefix sorts first.
  EXPECT_LT((MessageOrderKey{1, 5, "E", 9}), (MessageOrderKey{1, 5, "E1", 0}));
  EXPECT_LT((MessageOrderKey{1, 5, "E1", 1}), (MessageOrderKey{1, 5, "E1", 2}));
  EXPECT_LT((MessageOrderKey{1, kMin, "Z", 9}), (MessageOrderKey{1, 0, "A", 0}));
}

TEST(QuietInviteUpdates, TimestampsOrderMessagesWithoutClock) {
  auto msg = [](std::string id, std::uint64_t lc, std::string timestamp, MessageDirection d,
                std::string_view action, std::string sender = "E", std::uint64_t sn = 0) {
    return Message{
        std::move(id), widget(action, "K"), std::move(timestamp), std::move(sender), sn, lc, d};
  };
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::set<std::string> quiet;
  };
  const Case cases[] = {
      // Without a clock the instant in milliseconds is the primary key.
      {"update's clock below the decline's instant",
       {msg("d", 0, "1970-01-01T00:00:01Z", kOut, "decline"), msg("u", 999, "", kIn, "update")},
       {}},
      {"update's clock above the decline's instant",
       {msg("d", 0, "1970-01-01T00:00:01Z", kOut, "decline"), msg("u", 1001, "", kIn, "update")},
       {"u"}},
      // Unreadable and without a clock: primary 0 and the smallest instant.
      {"unreadable decline sorts first",
       {msg("u", 0, "1970-01-01T00:00:00Z", kIn, "update"), msg("d", 0, "?", kOut, "decline")},
       {"u"}},
      {"unreadable update sorts first",
       {msg("d", 0, "1970-01-01T00:00:00Z", kOut, "decline"), msg("u", 0, "?", kIn, "update")},
       {}},
      {"sender breaks a tie",
       {msg("u", 7, "", kIn, "update", "EB"), msg("d", 7, "", kOut, "decline", "EA")},
       {"u"}},
      {"sn breaks a tie",
       {msg("u", 7, "", kIn, "update", "E", 2), msg("d", 7, "", kOut, "decline", "E", 1)},
       {"u"}},
      // Equal keys keep the service's order.
      {"equal keys, decline listed first",
       {msg("d", 7, "", kOut, "decline"), msg("u", 7, "", kIn, "update")},
       {"u"}},
      {"equal keys, update listed first",
       {msg("u", 7, "", kIn, "update"), msg("d", 7, "", kOut, "decline")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quiet(c.messages), c.quiet);
  }
}

}  // namespace
