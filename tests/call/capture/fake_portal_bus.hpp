// A private D-Bus session bus for the test process, and a stand-in for the
// desktop's ScreenCast portal on it.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
// properties given (an absent property is not exported at all) and the
// methods CreateSession, SelectSources, Start and OpenPipeWireRemote, each
// request answered as its script says. Request and session objects exist
// while open and record their Close.
class FakeScreenCastPortal {
 public:
  struct Properties {
    std::optional<std::uint32_t> source_types;
    std::optional<std::uint32_t> cursor_modes;
  };
  enum class Order { ResponseAfterReply, ResponseBeforeReply };
  struct Answer {
    // The Response code; none: the request is never answered.
    std::optional<std::uint32_t> code = 0;
    Order order = Order::ResponseAfterReply;
    // Results as GVariant text (a{sv}); empty: the method's usual results
    // (CreateSession: the session handle; Start: `streams`).
    std::string results;
    // A D-Bus error name: the method call itself fails and nothing answers.
    std::string fails_with;
  };
  struct Script {
    Answer create;
    Answer select;
    Answer start;
    std::string streams = "[(uint32 57, {'size': <(2560, 1440)>})]";
    bool remote_fails = false;
    // Runs on the portal's thread when a session's Close arrives, before
    // it is answered.
    std::function<void(const std::string& session)> on_session_close;
  };
  struct Call {
    std::string method;
    std::string request_path;  // empty for OpenPipeWireRemote
    std::string body;          // the arguments as GVariant text
  };

  static Answer answer(std::optional<std::uint32_t> code, Order order = Order::ResponseAfterReply,
                       std::string results = {}) {
    Answer made;
    made.code = code;
    made.order = order;
    made.results = std::move(results);
    return made;
  }

  FakeScreenCastPortal(std::string address, Properties properties)
      : FakeScreenCastPortal(std::move(address), properties, Script()) {}
  FakeScreenCastPortal(std::string address, Properties properties, Script script)
      : address_(std::move(address)), properties_(properties), script_(std::move(script)) {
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

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> closed_requests() const {
    std::lock_guard lock(mutex_);
    return closed_requests_;
  }
  std::vector<std::string> closed_sessions() const {
    std::lock_guard lock(mutex_);
    return closed_sessions_;
  }
  std::vector<std::string> sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  // The text the PipeWire remote descriptor handed out carries.
  static std::string remote_marker() { return "fake pipewire remote\n"; }

  // Waits (up to a generous bound) until `count` methods have been called.
  bool wait_for_calls(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return calls_.size() >= count; });
  }
  // Waits until `count` callers have taken in the replies of requests that
  // are never answered.
  bool wait_for_replies_taken(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return pongs_ >= count; });
  }
  // Waits until the request or session objects have seen `count` Close calls.
  bool wait_for_closes(std::size_t requests, std::size_t sessions) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return closed_requests_.size() >= requests && closed_sessions_.size() >= sessions;
    });
  }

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
    xml +=
        "<property name='version' type='u' access='read'/>"
        "<method name='CreateSession'><arg type='a{sv}' direction='in'/>"
        "<arg type='o' direction='out'/></method>"
        "<method name='SelectSources'><arg type='o' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
        "<method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
        "<method name='OpenPipeWireRemote'><arg type='o' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='h' direction='out'/></method>"
        "</interface>"
        "<interface name='org.freedesktop.portal.Request'><method name='Close'/>"
        "<signal name='Response'><arg type='u'/><arg type='a{sv}'/></signal></interface>"
        "<interface name='org.freedesktop.portal.Session'><method name='Close'/></interface>"
        "</node>";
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

  // ":1.42" gives "1_42".
  static std::string sender_element(const char* sender) {
    std::string element = sender;
    element.erase(0, element.find_first_not_of(':'));
    for (char& c : element)
      if (c == '.') c = '_';
    return element;
  }

  static std::string option_text(GVariant* options, const char* key) {
    const char* value = nullptr;
    if (!g_variant_lookup(options, key, "&s", &value)) return {};
    return value;
  }

  void record(Call call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }

  // One object with a Close method at `path`; `closed` is where its Close is
  // recorded. It goes away on Close.
  void export_closable(const std::string& path, int interface_index,
                       std::vector<std::string> FakeScreenCastPortal::*closed) {
    struct Closable {
      FakeScreenCastPortal* self;
      std::vector<std::string> FakeScreenCastPortal::*closed;
      guint id = 0;
    };
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection* connection, const gchar*, const gchar* object_path, const gchar*,
           const gchar*, GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
          auto* closable = static_cast<Closable*>(data);
          if (closable->closed == &FakeScreenCastPortal::closed_sessions_ &&
              closable->self->script_.on_session_close) {
            closable->self->script_.on_session_close(object_path);
          }
          {
            std::lock_guard lock(closable->self->mutex_);
            (closable->self->*(closable->closed)).push_back(object_path);
          }
          closable->self->changed_.notify_all();
          g_dbus_method_invocation_return_value(invocation, nullptr);
          g_dbus_connection_unregister_object(connection, closable->id);
        },
        nullptr,
        nullptr,
        {}};
    if (!g_variant_is_object_path(path.c_str())) return;  // a request without a token
    auto* closable = new Closable{this, closed};
    GError* error = nullptr;
    closable->id = g_dbus_connection_register_object(
        connection_, path.c_str(), node_->interfaces[interface_index], &vtable, closable,
        [](gpointer data) { delete static_cast<Closable*>(data); }, &error);
    if (closable->id == 0) {
      g_error_free(error);  // already exported: a test reusing a path
      return;
    }
    registrations_.push_back(closable->id);
  }

  // The request object exists before the call is seen as made, so that a
  // client that closes it at once finds it.
  void answer_request(GDBusMethodInvocation* invocation, Call call, const Answer& answer,
                      const std::string& usual_results) {
    const std::string method = call.method;
    const std::string request_path = call.request_path;
    if (!answer.fails_with.empty()) {
      record(std::move(call));
      g_dbus_method_invocation_return_dbus_error(invocation, answer.fails_with.c_str(),
                                                 ("refused " + method).c_str());
      return;
    }
    export_closable(request_path, 1, &FakeScreenCastPortal::closed_requests_);
    record(std::move(call));
    GVariant* reply = g_variant_new("(o)", request_path.c_str());
    if (!answer.code) {
      const std::string sender = g_dbus_method_invocation_get_sender(invocation);
      g_dbus_method_invocation_return_value(invocation, reply);
      ping_after_reply(sender);
      return;
    }
    const std::string& text = answer.results.empty() ? usual_results : answer.results;
    GVariant* results = g_variant_new_parsed(text.c_str());
    GVariant* body = g_variant_new("(u@a{sv})", *answer.code, results);
    auto emit = [connection = connection_, request_path,
                 sender = std::string(g_dbus_method_invocation_get_sender(invocation))](
                    GVariant* signal_body) {
      g_dbus_connection_emit_signal(connection, sender.c_str(), request_path.c_str(),
                                    "org.freedesktop.portal.Request", "Response", signal_body,
                                    nullptr);
    };
    if (answer.order == Order::ResponseBeforeReply) {
      emit(body);
      g_dbus_method_invocation_return_value(invocation, reply);
    } else {
      g_dbus_method_invocation_return_value(invocation, reply);
      emit(body);
    }
  }

  // Pings the caller after a reply it will get no Response to: messages
  // from one sender arrive in order, so its answer tells that the caller's
  // connection has taken the reply in.
  void ping_after_reply(const std::string& caller) {
    g_dbus_connection_call(
        connection_, caller.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self_pointer) {
          auto* self = static_cast<FakeScreenCastPortal*>(self_pointer);
          GError* error = nullptr;
          GVariant* answer =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (answer != nullptr) g_variant_unref(answer);
          if (error != nullptr) g_error_free(error);
          {
            std::lock_guard lock(self->mutex_);
            ++self->pongs_;
          }
          self->changed_.notify_all();
        },
        this);
  }

  void open_remote(GDBusMethodInvocation* invocation) {
    if (script_.remote_fails) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "no PipeWire here");
      return;
    }
    int ends[2];
    if (::pipe(ends) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "pipe failed");
      return;
    }
    const std::string marker = remote_marker();
    (void)!::write(ends[1], marker.data(), marker.size());
    ::close(ends[1]);
    GUnixFDList* list = g_unix_fd_list_new();
    g_unix_fd_list_append(list, ends[0], nullptr);
    ::close(ends[0]);
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                            list);
    g_object_unref(list);
  }

  static void call_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method_name, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<FakeScreenCastPortal*>(self_pointer);
    const std::string method = method_name;
    gchar* printed = g_variant_print(parameters, TRUE);
    Call call{method, {}, printed};
    g_free(printed);
    const std::string request_base =
        std::string("/org/freedesktop/portal/desktop/request/") + sender_element(sender) + "/";
    if (method == "OpenPipeWireRemote") {
      self->record(std::move(call));
      self->open_remote(invocation);
      return;
    }
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    call.request_path = request_base + option_text(options, "handle_token");
    if (method == "CreateSession") {
      const std::string session = std::string("/org/freedesktop/portal/desktop/session/") +
                                  sender_element(sender) + "/" +
                                  option_text(options, "session_handle_token");
      {
        std::lock_guard lock(self->mutex_);
        self->sessions_.push_back(session);
      }
      self->export_closable(session, 2, &FakeScreenCastPortal::closed_sessions_);
      self->answer_request(invocation, std::move(call), self->script_.create,
                           "{'session_handle': <'" + session + "'>}");
    } else if (method == "SelectSources") {
      self->answer_request(invocation, std::move(call), self->script_.select, "@a{sv} {}");
    } else {
      self->answer_request(invocation, std::move(call), self->script_.start,
                           "{'streams': <" + self->script_.streams + ">}");
    }
    g_variant_unref(options);
  }

  void run(std::promise<std::string>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);

    std::string failure;
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      failure = take(error);
    } else {
      node_ = g_dbus_node_info_new_for_xml(introspection().c_str(), nullptr);
      static const GDBusInterfaceVTable vtable = {&call_method, &get_property, nullptr, {}};
      const guint registration =
          g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                            node_->interfaces[0], &vtable, this, nullptr, &error);
      if (registration == 0)
        failure = take(error);
      else
        registrations_.push_back(registration);
    }
    std::uint32_t owned = 0;
    if (failure.empty() &&
        bus_call(connection_, "RequestName",
                 g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), &owned, &failure) &&
        owned != 1) {
      failure = "portal name already owned";
    }

    const bool running = failure.empty();
    ready.set_value(failure);
    if (running) g_main_loop_run(loop_);

    if (connection_ != nullptr) {
      // Let go of the name before leaving so the next test sees no owner.
      bus_call(connection_, "ReleaseName", g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
               nullptr, nullptr);
      for (guint registration : registrations_)
        g_dbus_connection_unregister_object(connection_, registration);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::string address_;
  Properties properties_;
  Script script_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::vector<guint> registrations_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  std::vector<std::string> sessions_;
  std::vector<std::string> closed_requests_;
  std::vector<std::string> closed_sessions_;
  std::size_t pongs_ = 0;
  std::thread thread_;
};

}  // namespace tavrin::call::capture::test
