// A private D-Bus session bus for the test process, and a stand-in for the
// desktop's ScreenCast portal that answers property reads on it.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace tavrin::call::capture::test {

// A dbus-daemon of our own with no activatable services. While it runs,
// DBUS_SESSION_BUS_ADDRESS points at it and DISPLAY is cleared; the variables
// it touches are put back when it stops, for the other suites of the binary.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    for (auto& [name, value] : saved_) {
      if (const char* set = g_getenv(name)) value = set;
    }
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  ~PrivateSessionBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    for (const auto& [name, value] : saved_) {
      if (value)
        g_setenv(name, value->c_str(), TRUE);
      else
        g_unsetenv(name);
    }
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  std::string address() const { return g_test_dbus_get_bus_address(bus_); }

 private:
  std::pair<const char*, std::optional<std::string>> saved_[5] = {{"DISPLAY", {}},
                                                                  {"DBUS_SESSION_BUS_ADDRESS", {}},
                                                                  {"DBUS_STARTER_ADDRESS", {}},
                                                                  {"DBUS_STARTER_BUS_TYPE", {}},
                                                                  {"XDG_RUNTIME_DIR", {}}};
  GTestDBus* bus_ = nullptr;
};

// Owns "org.freedesktop.portal.Desktop" on the given bus and exports the
// ScreenCast interface at "/org/freedesktop/portal/desktop" with the
// properties given; an absent property is not exported at all.
class FakeScreenCastPortal {
 public:
  struct Properties {
    std::optional<std::uint32_t> source_types;
    std::optional<std::uint32_t> cursor_modes;
  };

  FakeScreenCastPortal(std::string address, Properties properties)
      : address_(std::move(address)), properties_(properties) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    const std::string failure = started.get();
    if (!failure.empty()) {
      thread_.join();
      throw std::runtime_error("fake portal: " + failure);
    }
  }

  ~FakeScreenCastPortal() {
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
  }

  FakeScreenCastPortal(const FakeScreenCastPortal&) = delete;
  FakeScreenCastPortal& operator=(const FakeScreenCastPortal&) = delete;

 private:
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError**, gpointer self_pointer) {
    auto* self = static_cast<FakeScreenCastPortal*>(self_pointer);
    const std::string property = name;
    if (property == "AvailableSourceTypes" && self->properties_.source_types) {
      return g_variant_new_uint32(*self->properties_.source_types);
    }
    if (property == "AvailableCursorModes" && self->properties_.cursor_modes) {
      return g_variant_new_uint32(*self->properties_.cursor_modes);
    }
    return nullptr;
  }

  std::string introspection() const {
    std::string xml = "<node><interface name='org.freedesktop.portal.ScreenCast'>";
    if (properties_.source_types) {
      xml += "<property name='AvailableSourceTypes' type='u' access='read'/>";
    }
    if (properties_.cursor_modes) {
      xml += "<property name='AvailableCursorModes' type='u' access='read'/>";
    }
    xml += "<property name='version' type='u' access='read'/></interface></node>";
    return xml;
  }

  static std::string take(GError* error) {
    std::string text = error != nullptr ? error->message : "failed";
    if (error != nullptr) g_error_free(error);
    return text;
  }

  static bool bus_call(GDBusConnection* connection, const char* method, GVariant* body,
                       std::uint32_t* answer, std::string* failure) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        body, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      if (failure != nullptr)
        *failure = take(error);
      else
        g_error_free(error);
      return false;
    }
    if (answer != nullptr) g_variant_get(reply, "(u)", answer);
    g_variant_unref(reply);
    return true;
  }

  void run(std::promise<std::string>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);

    std::string failure;
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    if (connection == nullptr) {
      failure = take(error);
    } else {
      node = g_dbus_node_info_new_for_xml(introspection().c_str(), nullptr);
      static const GDBusInterfaceVTable vtable = {nullptr, &get_property, nullptr, {}};
      registration =
          g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                            node->interfaces[0], &vtable, this, nullptr, &error);
      if (registration == 0) failure = take(error);
    }
    std::uint32_t owned = 0;
    if (failure.empty() &&
        bus_call(connection, "RequestName",
                 g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), &owned, &failure) &&
        owned != 1) {
      failure = "portal name already owned";
    }

    const bool running = failure.empty();
    ready.set_value(failure);
    if (running) g_main_loop_run(loop_);

    if (connection != nullptr) {
      // Let go of the name before leaving so the next test sees no owner.
      bus_call(connection, "ReleaseName", g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
               nullptr, nullptr);
      if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::string address_;
  Properties properties_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace tavrin::call::capture::test
