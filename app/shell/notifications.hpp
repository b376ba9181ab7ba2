// Desktop notifications over org.freedesktop.Notifications: building the
// Notify call, the call notices that let a call's notification be taken
// down, the page payload of a click, and the do-not-disturb answer.
//
// One notification center per process holds one session-bus connection and
// one subscription to ActionInvoked and NotificationClosed; shown
// notifications wait in a table, not on threads of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"

namespace tavrin::shell {

// The page's request; also the context a click reports back.
struct NotificationRequest {
  std::string title;
  std::optional<std::string> body = {};
  std::optional<std::string> notification_type = {};
  std::optional<std::string> channel_said = {};
  std::optional<std::string> thread_id = {};
  std::optional<std::string> sender_aid = {};
  std::optional<std::string> room_id = {};
  std::optional<std::string> focus = {};
  std::optional<std::string> call_id = {};
};

// The call id of a notification of type exactly "call" with a call id.
std::optional<std::string> call_key_of(const NotificationRequest& request);

// The arguments of one Notify call.
struct NotifyMessage {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // key, label, key, label ...
  std::string desktop_entry;         // hint "desktop-entry"
  bool suppress_sound = false;       // hint "suppress-sound", calls only
  std::int32_t expire_timeout = -1;
};

NotifyMessage build_notify_message(const NotificationRequest& request, std::string icon);

// "notification-action": the seven keys, absent values null.
json::Value notification_action_payload(const NotificationRequest& request);

// The reported action of a close rather than a click.
inline constexpr std::string_view kClosedAction = "__closed";

// Call id -> the server's id once shown (none while only reserved).
class CallNotices {
 public:
  // Reserves the entry, dropping any id it held.
  void reserve(const std::string& call_id);
  // The entry becomes shown with `id`; false when it was withdrawn meanwhile.
  bool record_shown(const std::string& call_id, std::uint32_t id);
  // Removes the entry only while it still holds `id`: a newer notification
  // of the same call keeps its own entry.
  void release(const std::string& call_id, std::uint32_t id);
  // Removes the entry; its id when it was shown.
  std::optional<std::uint32_t> withdraw(const std::string& call_id);
  // For tests: present, and the id it holds.
  std::optional<std::optional<std::uint32_t>> peek(const std::string& call_id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::optional<std::uint32_t>> entries_;
};

// The icon: the brand icon file when it exists, else the packaged icon file
// when it exists, else the theme name "tavrin".
std::string choose_notification_icon(const std::optional<std::string>& brand_icon,
                                     const std::optional<std::string>& packaged_icon);

enum class Banners { Shown, Hidden, Unknown };
// GNOME's "show-banners", only when XDG_CURRENT_DESKTOP names GNOME.
Banners gnome_banners_enabled();
// true, false, or none for unknown.
std::optional<bool> combine_do_not_disturb(Banners banners, std::optional<bool> inhibited);

class NotificationCenter {
 public:
  // Called on the center's thread, once per shown notification, with the
  // request and the action key (kClosedAction for a close).
  using ActionSink = std::function<void(const NotificationRequest&, const std::string& action)>;

  NotificationCenter(std::shared_ptr<CallNotices> notices, ActionSink sink);
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Shows the notification and returns at once; a failure is only logged.
  void show(NotifyMessage message, NotificationRequest request);
  // Closes a shown notification; returns at once, a failure is logged.
  void close(std::uint32_t id);
  // The server's "Inhibited" property within `limit`; none when unknown.
  std::optional<bool> inhibited(std::chrono::milliseconds limit);

  // Notifications waiting for their outcome; for tests.
  std::size_t waiting() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::shell
