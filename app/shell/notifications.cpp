#include "app/shell/notifications.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/log/log.hpp"

namespace tavrin::shell {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kTarget = "tavrin_lib";

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::optional<std::string> call_key_of(const NotificationRequest& request) {
  if (request.notification_type == "call" && request.call_id) return request.call_id;
  return std::nullopt;
}

NotifyMessage build_notify_message(const NotificationRequest& request, std::string icon) {
  NotifyMessage m;
  m.app_name = "Tavrin";
  m.app_icon = std::move(icon);
  m.summary = request.title;
  m.body = request.body.value_or("");
  if (request.notification_type) {
    m.actions = {"default", "Open"};
    if (*request.notification_type == "channel" && request.channel_said) {
      m.actions.push_back("open-chat");
      m.actions.push_back("Open chat");
    }
  }
  m.desktop_entry = "tavrin";
  bool call = call_key_of(request).has_value();
  m.suppress_sound = call;
  m.expire_timeout = call ? 0 : -1;
  return m;
}

json::Value notification_action_payload(const NotificationRequest& r) {
  return json::Value::object({{"type", json::text_or_null(r.notification_type)},
                              {"channelSaid", json::text_or_null(r.channel_said)},
                              {"threadId", json::text_or_null(r.thread_id)},
                              {"aid", json::text_or_null(r.sender_aid)},
                              {"room", json::text_or_null(r.room_id)},
                              {"focus", json::text_or_null(r.focus)},
                              {"callId", json::text_or_null(r.call_id)}});
}

void CallNotices::reserve(const std::string& call_id) {
  std::lock_guard lock(mutex_);
  entries_[call_id] = std::nullopt;
}

bool CallNotices::record_shown(const std::string& call_id, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(call_id);
  if (it == entries_.end()) return false;
  it->second = id;
  return true;
}

void CallNotices::release(const std::string& call_id, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(call_id);
  if (it != entries_.end() && it->second == id) entries_.erase(it);
}

std::optional<std::uint32_t> CallNotices::withdraw(const std::string& call_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(call_id);
  if (it == entries_.end()) return std::nullopt;
  std::optional<std::uint32_t> id = it->second;
  entries_.erase(it);
  return id;
}

std::optional<std::optional<std::uint32_t>> CallNotices::peek(const std::string& call_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(call_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::string choose_notification_icon(const std::optional<std::string>& brand_icon,
                                     const std::optional<std::string>& packaged_icon) {
  if (brand_icon && file_exists(*brand_icon)) return *brand_icon;
  if (packaged_icon && file_exists(*packaged_icon)) return *packaged_icon;
  return "tavrin";
}

Banners gnome_banners_enabled() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  std::string upper = desktop && g_utf8_validate(desktop, -1, nullptr) ? desktop : "";
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper.find("GNOME") == std::string::npos) return Banners::Unknown;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return Banners::Unknown;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications", TRUE);
  if (!schema) return Banners::Unknown;
  Banners out = Banners::Unknown;
  if (g_settings_schema_has_key(schema, "show-banners")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    out = g_settings_get_boolean(settings, "show-banners") ? Banners::Shown : Banners::Hidden;
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return out;
}

std::optional<bool> combine_do_not_disturb(Banners banners, std::optional<bool> inhibited) {
  if (banners == Banners::Hidden || inhibited == true) return true;
  if (banners == Banners::Shown) return false;
  if (inhibited == false) return false;
  return std::nullopt;
}

// ---------------------------------------------------------------------------

struct NotificationCenter::Impl {
  struct Waiting {
    NotificationRequest request;
    std::optional<std::string> call_key;
    std::string owner;  // unique bus name of the server that showed it
  };

  std::shared_ptr<CallNotices> notices;
  ActionSink sink;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // Used on the center's thread only.
  GDBusConnection* connection = nullptr;
  guint subscriptions[2] = {0, 0};

  mutable std::mutex waiting_mutex;
  std::unordered_map<std::uint32_t, Waiting> waiting;

  void post(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // The shared connection with our subscription; on the center's thread.
  Result<GDBusConnection*> bus() {
    if (connection) return connection;
    GError* error = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!c) return std::unexpected(Error(take_error(error)));
    connection = c;
    // Any sender may reach us with a unicast signal, so the sender is checked
    // against the server that showed the notification (see on_signal).
    subscriptions[0] = g_dbus_connection_signal_subscribe(
        c, nullptr, kInterface, "ActionInvoked", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Impl::on_signal, this, nullptr);
    subscriptions[1] = g_dbus_connection_signal_subscribe(
        c, nullptr, kInterface, "NotificationClosed", kObjectPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, this, nullptr);
    return connection;
  }

  Result<std::string> server_owner(GDBusConnection* c) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &error);
    if (!reply) return std::unexpected(Error(take_error(error)));
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner ? owner : "";
    g_variant_unref(reply);
    return out;
  }

  void show_now(const NotifyMessage& m, NotificationRequest request) {
    auto warn = [](const std::string& text) {
      log::event(log::Level::Warn, kTarget, "failed to show desktop notification: " + text);
    };
    auto c = bus();
    if (!c) return warn(c.error().text());
    auto owner = server_owner(*c);
    if (!owner) return warn(owner.error().text());

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const std::string& a : m.actions) g_variant_builder_add(&actions, "s", a.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(m.desktop_entry.c_str()));
    if (m.suppress_sound)
      g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        *c, kBusName, kObjectPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", m.app_name.c_str(), m.replaces_id, m.app_icon.c_str(),
                      m.summary.c_str(), m.body.c_str(), &actions, &hints, m.expire_timeout),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return warn(take_error(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);

    std::optional<std::string> key = call_key_of(request);
    if (key && !notices->record_shown(*key, id)) {
      close_now(id);  // withdrawn while it was being shown
      return;
    }
    // Signals queued meanwhile are dispatched on this thread only after
    // this returns, so the entry is in place before its outcome arrives.
    std::lock_guard lock(waiting_mutex);
    waiting[id] = Waiting{std::move(request), std::move(key), std::move(*owner)};
  }

  void close_now(std::uint32_t id) {
    auto c = bus();
    if (!c) {
      log::event(log::Level::Warn, kTarget,
                 "failed to withdraw a call notification: " + c.error().text());
      return;
    }
    g_dbus_connection_call(
        *c, kBusName, kObjectPath, kInterface, "CloseNotification", g_variant_new("(u)", id),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
          } else {
            log::event(log::Level::Warn, kTarget,
                       "failed to withdraw a call notification: " + take_error(error));
          }
        },
        nullptr);
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* signal, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    guint32 id = 0;
    std::string action;
    if (std::string_view(signal) == "ActionInvoked") {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
      const gchar* key = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &key);
      action = key ? key : "";
    } else {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      action = std::string(kClosedAction);
    }
    Waiting entry;
    {
      std::lock_guard lock(self->waiting_mutex);
      auto it = self->waiting.find(id);
      if (it == self->waiting.end() || !sender || it->second.owner != sender) return;
      entry = std::move(it->second);
      self->waiting.erase(it);
    }
    // Freed before the page hears of it: what the page does on the action
    // (a withdrawal, the app's end) finds the click's wait over.
    if (entry.call_key) self->notices->release(*entry.call_key, id);
    if (self->sink) self->sink(entry.request, action);
  }
};

NotificationCenter::NotificationCenter(std::shared_ptr<CallNotices> notices, ActionSink sink)
    : impl_(std::make_shared<Impl>()) {
  impl_->notices = std::move(notices);
  impl_->sink = std::move(sink);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] {
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    if (impl->connection) {
      for (guint s : impl->subscriptions)
        if (s) g_dbus_connection_signal_unsubscribe(impl->connection, s);
      g_object_unref(impl->connection);
      impl->connection = nullptr;
    }
    // Let pending call callbacks and unsubscriptions finish on this context.
    while (g_main_context_iteration(impl->context, FALSE)) {
    }
    g_main_context_pop_thread_default(impl->context);
  });
}

NotificationCenter::~NotificationCenter() {
  g_main_loop_quit(impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

void NotificationCenter::show(NotifyMessage message, NotificationRequest request) {
  Impl* impl = impl_.get();
  impl_->post([impl, message = std::move(message), request = std::move(request)]() mutable {
    impl->show_now(message, std::move(request));
  });
}

void NotificationCenter::close(std::uint32_t id) {
  Impl* impl = impl_.get();
  impl_->post([impl, id] { impl->close_now(id); });
}

std::optional<bool> NotificationCenter::inhibited(std::chrono::milliseconds limit) {
  GError* error = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!c) {
    take_error(error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      c, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kInterface, "Inhibited"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(std::max<std::int64_t>(1, limit.count())), nullptr, &error);
  g_object_unref(c);
  if (!reply) {
    take_error(error);
    return std::nullopt;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::optional<bool> out;
  if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN))
    out = g_variant_get_boolean(inner) != FALSE;
  if (inner) g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

std::size_t NotificationCenter::waiting() const {
  std::lock_guard lock(impl_->waiting_mutex);
  return impl_->waiting.size();
}

}  // namespace tavrin::shell
