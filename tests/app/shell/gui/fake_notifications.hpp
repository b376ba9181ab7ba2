// A notification server on the private session bus: records Notify and
// CloseNotification, answers "Inhibited", and emits signals on demand.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"

namespace tavrin::shell::test {

using tavrin::test::eventually;

// A private connection of its own, so its unique name differs from ours.
inline GDBusConnection* private_session_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return c;
}

class FakeNotifications {
 public:
  struct Notify {
    std::string app_name, icon, summary, body;
    std::uint32_t replaces_id = 0;
    std::vector<std::string> actions;
    std::string desktop_entry;
    bool has_suppress_sound = false;
    std::int32_t expire = 0;
  };

  explicit FakeNotifications(bool inhibited = false) : inhibited_(inhibited) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    // Method calls are served on the context that registered the object.
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(context_);
      start();
      ready.set_value();
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
    started.wait();
  }
  ~FakeNotifications() {
    // Quit from inside the loop: a quit issued before the thread reaches
    // g_main_loop_run would be lost and the join would hang.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::vector<Notify> notifies() const {
    std::lock_guard lock(mutex_);
    return notifies_;
  }
  std::vector<std::uint32_t> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  void emit_action(std::uint32_t id, const std::string& key) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, key.c_str()), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }
  void emit_closed(std::uint32_t id) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "NotificationClosed",
                                  g_variant_new("(uu)", id, 2u), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  void start() {
    connection_ = private_session_connection();
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
        "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<property name='Inhibited' type='b' access='read'/>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &FakeNotifications::on_call, &FakeNotifications::on_get, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                      info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeNotifications*>(data);
    if (std::string_view(method) == "Notify") {
      Notify n;
      const gchar *app, *icon, *summary, *body;
      GVariantIter *actions, *hints;
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &n.replaces_id, &icon, &summary, &body,
                    &actions, &hints, &n.expire);
      n.app_name = app;
      n.icon = icon;
      n.summary = summary;
      n.body = body;
      const gchar* a;
      while (g_variant_iter_loop(actions, "&s", &a)) n.actions.emplace_back(a);
      const gchar* key;
      GVariant* value;
      while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
        if (std::string_view(key) == "desktop-entry")
          n.desktop_entry = g_variant_get_string(value, nullptr);
        if (std::string_view(key) == "suppress-sound")
          n.has_suppress_sound = g_variant_get_boolean(value);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      std::uint32_t id;
      {
        std::lock_guard lock(self->mutex_);
        self->notifies_.push_back(std::move(n));
        id = static_cast<std::uint32_t>(self->notifies_.size());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else {
      std::uint32_t id = 0;
      g_variant_get(params, "(u)", &id);
      {
        std::lock_guard lock(self->mutex_);
        self->closed_.push_back(id);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->emit_closed(id);
    }
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GError**, gpointer data) {
    return g_variant_new_boolean(static_cast<FakeNotifications*>(data)->inhibited_);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* connection_ = nullptr;
  bool inhibited_;
  mutable std::mutex mutex_;
  std::vector<Notify> notifies_;
  std::vector<std::uint32_t> closed_;
};

}  // namespace tavrin::shell::test
