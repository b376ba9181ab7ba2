#include "app/calendar_invites.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/json/reader.hpp"
#include "base/time.hpp"

namespace tavrin {
namespace {

constexpr std::string_view kKeyPrefix = "cal_invite_";

bool text_member_is(const json::Value& v, std::string_view key, std::string_view want) {
  const json::Value* m = v.find(key);
  const std::string* s = m ? m->if_string() : nullptr;
  return s && *s == want;
}

// The said at "/invite/said" of the widget's "data", which may also come as
// JSON text.
std::optional<std::string> said_from_data(const json::Value& widget) {
  const json::Value* data = widget.find("data");
  if (!data) return std::nullopt;
  json::Value parsed;
  if (const std::string* text = data->if_string()) {
    auto v = json::parse(*text);
    if (!v) return std::nullopt;
    parsed = std::move(*v);
    data = &parsed;
  }
  const json::Value* said = data->pointer("/invite/said");
  const std::string* s = said ? said->if_string() : nullptr;
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<std::string> invite_key_from_widget(const std::optional<std::string>& said,
                                                  const json::Value& widget) {
  if (said) return said;
  const json::Value* id = widget.find("widget_id");
  const std::string* s = id ? id->if_string() : nullptr;
  if (!s || s->size() <= kKeyPrefix.size() || !s->starts_with(kKeyPrefix)) return std::nullopt;
  return s->substr(kKeyPrefix.size());
}

std::optional<InviteActionItem> calendar_invite_item(const InviteMessageView& message) {
  std::string_view content = message.content;
  // Cheap tests first: most messages are no widgets and are never parsed.
  if (content.empty() || content.front() != '{') return std::nullopt;
  if (content.find("calendar_invite") == std::string_view::npos) return std::nullopt;
  auto widget = json::parse(content);
  if (!widget) return std::nullopt;
  if (!text_member_is(*widget, "type", "widget") ||
      !text_member_is(*widget, "widget_type", "calendar_invite"))
    return std::nullopt;
  auto key = invite_key_from_widget(said_from_data(*widget), *widget);
  if (!key) return std::nullopt;
  const json::Value* action = widget->find("action");
  const std::string* word = action ? action->if_string() : nullptr;
  return InviteActionItem{ascii_lower(word ? *word : std::string()), &message, std::move(*key)};
}

std::optional<InviteActionItem> next_calendar_invite_item(
    std::span<const InviteMessageView>& rest) {
  while (!rest.empty()) {
    const InviteMessageView& message = rest.front();
    rest = rest.subspan(1);
    if (auto item = calendar_invite_item(message)) return item;
  }
  return std::nullopt;
}

MessageOrderKey message_order_key(const InviteMessageView& message) {
  auto instant = rfc3339_to_unix_millis(message.timestamp);
  MessageOrderKey key;
  key.primary = message.lc != 0 ? static_cast<std::int64_t>(message.lc) : instant.value_or(0);
  key.instant = instant.value_or(std::numeric_limits<std::int64_t>::min());
  key.sender = message.sender_aid;
  key.sn = message.sn;
  return key;
}

bool message_order_less(const InviteActionItem& a, const InviteActionItem& b) {
  return message_order_key(*a.message) < message_order_key(*b.message);
}

std::unordered_set<std::string> quiet_invite_updates(std::span<const InviteMessageView> messages) {
  std::vector<InviteActionItem> items;
  while (auto item = next_calendar_invite_item(messages)) items.push_back(std::move(*item));
  // The channel's order, not the list's: equal keys keep the list's order.
  if (items.size() > 1) std::stable_sort(items.begin(), items.end(), message_order_less);

  std::unordered_map<std::string_view, bool> declined;  // by invitation key
  std::unordered_set<std::string> quiet;
  for (const InviteActionItem& item : items) {
    MessageDirection direction = item.message->direction;
    if (direction == MessageDirection::Outgoing && item.action == "accept") {
      declined[item.key] = false;
    } else if (direction == MessageDirection::Outgoing && item.action == "decline") {
      declined[item.key] = true;
    } else if (direction == MessageDirection::Incoming && item.action == "update") {
      auto it = declined.find(item.key);
      if (it != declined.end() && it->second) quiet.emplace(item.message->id);
    }
  }
  return quiet;
}

}  // namespace tavrin
