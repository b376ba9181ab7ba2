// Quiet calendar-invitation updates: an "update" from someone else is quiet
// when the user's latest answer to that invitation, earlier in the channel's
// order, was "decline". Pure; nothing here fails.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json/value.hpp"
#include "daemon-client/records/channels.hpp"

namespace tavrin {

// The fields of a channel message read here; the views point into the
// caller's message list.
struct InviteMessageView {
  std::string_view id;
  std::string_view content;  // a widget message holds a JSON object as text
  std::string_view timestamp;
  std::string_view sender_aid;
  std::uint64_t sn = 0;
  std::uint64_t lc = 0;  // 0 when not set
  MessageDirection direction = MessageDirection::Incoming;
};

struct InviteActionItem {
  std::string action;  // ASCII lower case, possibly empty
  const InviteMessageView* message = nullptr;
  std::string key;  // never empty
};

// The invitation key: `said` when given, else the rest of a "widget_id" that
// starts with "cal_invite_" and has more after it.
std::optional<std::string> invite_key_from_widget(const std::optional<std::string>& said,
                                                  const json::Value& widget);

// The item of one message, or none when it is no calendar-invitation widget
// with a key.
std::optional<InviteActionItem> calendar_invite_item(const InviteMessageView& message);

// The item of the next message in `rest` that has one; `rest` is advanced
// past that message. None once `rest` is used up.
std::optional<InviteActionItem> next_calendar_invite_item(std::span<const InviteMessageView>& rest);

struct MessageOrderKey {
  std::int64_t primary = 0;  // lc, or when 0 the instant (0 if unreadable)
  std::int64_t instant = 0;  // the timestamp in ms, smallest value if unreadable
  std::string_view sender;   // compared as bytes
  std::uint64_t sn = 0;
  friend auto operator<=>(const MessageOrderKey&, const MessageOrderKey&) = default;
};

MessageOrderKey message_order_key(const InviteMessageView& message);
bool message_order_less(const InviteActionItem& a, const InviteActionItem& b);

// The ids of the quiet update messages.
std::unordered_set<std::string> quiet_invite_updates(std::span<const InviteMessageView> messages);

// The same over any list of channel message records.
template <class Messages>
std::unordered_set<std::string> collect_quiet_invite_updates(const Messages& messages) {
  std::vector<InviteMessageView> views;
  for (const auto& m : messages)
    views.push_back(
        InviteMessageView{m.id, m.content, m.timestamp, m.sender_aid, m.sn, m.lc, m.direction});
  return quiet_invite_updates(views);
}

template <class Messages>
bool channel_invite_update_is_quiet(const Messages& messages, std::string_view message_id) {
  return collect_quiet_invite_updates(messages).contains(std::string(message_id));
}

}  // namespace tavrin
