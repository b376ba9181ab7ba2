#include "call/capture/portal.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/async/timing.hpp"
#include "base/error_chain.hpp"
#include "base/log/log.hpp"

namespace tavrin::call::capture {

namespace {

constexpr std::string_view kPortalTarget = "tavrin_call::screen_linux";

Error take_portal_gerror(GError* error) {
  Error result(error != nullptr ? std::string(error->message) : std::string("unknown D-Bus error"));
  if (error != nullptr) g_error_free(error);
  return result;
}

// A connection's own context: GDBus tells of the connection's end in the
// context it was made in, and portal requests wait in this one, so that a
// closed bus ends a wait at once. `closed` is set once that news has been
// dispatched.
struct BusContext {
  GMainContext* context = g_main_context_new();
  bool closed = false;
  ~BusContext() { g_main_context_unref(context); }
};
constexpr const char* kBusContextKey = "tavrin-bus-context";

BusContext* bus_context_of(GDBusConnection* connection) {
  return static_cast<BusContext*>(g_object_get_data(G_OBJECT(connection), kBusContextKey));
}

void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<BusContext*>(data)->closed = true;
}

void release_connection(GDBusConnection* connection) {
  // Closing at once rather than on the last reference: GIO's worker may
  // still hold one for a while.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  // The news of the end holds the connection until it is dispatched in the
  // connection's context, which holds the context: let it through.
  if (BusContext* bus = bus_context_of(connection);
      bus != nullptr && g_main_context_acquire(bus->context)) {
    while (!bus->closed) g_main_context_iteration(bus->context, TRUE);
    g_main_context_release(bus->context);
  }
  g_object_unref(connection);
}

// Makes a context the calling thread's default while it lives, so that
// GDBus delivers the request's reply and signal there and nowhere else: the
// connection's own when it has one, else a new one.
class ThreadContext {
 public:
  explicit ThreadContext(GMainContext* own)
      : context_(own != nullptr ? g_main_context_ref(own) : g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~ThreadContext() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

struct RequestState {
  std::optional<VariantRef> response;  // the body of the first Response
  bool replied = false;
  std::optional<Error> call_error;
  bool timed_out = false;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* state = static_cast<RequestState*>(data);
  if (!state->response) state->response = VariantRef(parameters);
}

void on_method_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<RequestState*>(data);
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), result, &error);
  if (reply == nullptr) {
    state->call_error = take_portal_gerror(error);
  } else {
    g_variant_unref(reply);
  }
  state->replied = true;
}

// A source on `context` for as long as it lives.
class AttachedSource {
 public:
  AttachedSource(GSource* source, GMainContext* context) : source_(source) {
    g_source_attach(source_, context);
  }
  ~AttachedSource() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  AttachedSource(const AttachedSource&) = delete;
  AttachedSource& operator=(const AttachedSource&) = delete;

 private:
  GSource* source_;
};

guint wait_in_milliseconds(Timings::Duration wait) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<guint>(std::clamp<std::int64_t>(ms, 1, G_MAXINT));
}

// Asks the portal to drop a request it has not answered; it may already be
// gone, which is fine.
void close_portal_request(GDBusConnection* connection, const std::string& path) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kPortalBusName, path.c_str(),
                                                kPortalRequestInterface, "Close", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    const std::string text = take_portal_gerror(error).chain_text();
    log::event(log::Level::Debug, kPortalTarget, "screen share: the portal request did not close",
               {{"error", text}});
    return;
  }
  g_variant_unref(reply);
}

}  // namespace

Result<BusConnection> open_session_bus(const std::optional<std::string>& bus_address) {
  GError* error = nullptr;
  std::string address;
  if (bus_address) {
    address = *bus_address;
  } else {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (found == nullptr) return std::unexpected(take_portal_gerror(error).context("session bus"));
    address = found;
    g_free(found);
  }
  auto* bus = new BusContext();
  g_main_context_push_thread_default(bus->context);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_main_context_pop_thread_default(bus->context);
  if (connection == nullptr) {
    delete bus;
    return std::unexpected(take_portal_gerror(error).context("session bus"));
  }
  g_object_set_data_full(G_OBJECT(connection), kBusContextKey, bus,
                         [](gpointer data) { delete static_cast<BusContext*>(data); });
  g_signal_connect(connection, "closed", G_CALLBACK(on_bus_closed), bus);
  return BusConnection(connection, &release_connection);
}

Result<PortalProxy> portal_proxy(GDBusConnection* connection, std::string path,
                                 std::string interface) {
  if (!g_variant_is_object_path(path.c_str())) {
    return std::unexpected(Error("invalid object path: " + path));
  }
  if (!g_dbus_is_interface_name(interface.c_str())) {
    return std::unexpected(Error("invalid interface name: " + interface));
  }
  return PortalProxy{connection, std::move(path), std::move(interface)};
}

Result<std::uint32_t> read_portal_u32_property(const PortalProxy& proxy, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      proxy.connection, kPortalBusName, proxy.path.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", proxy.interface.c_str(), name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return std::unexpected(take_portal_gerror(error));
  const VariantRef owned_reply(reply);
  g_variant_unref(reply);
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  VariantRef value(boxed);
  g_variant_unref(boxed);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
    return std::unexpected(Error(std::string("property ") + name + " has type " +
                                 g_variant_get_type_string(value.get()) + ", expected u"));
  }
  return g_variant_get_uint32(value.get());
}

VariantRef::VariantRef(GVariant* value) {
  if (value == nullptr) return;
  value_ = std::shared_ptr<GVariant>(g_variant_ref_sink(value), &g_variant_unref);
}

std::string portal_request_path(std::string_view unique_name, std::string_view token) {
  std::string sender(
      unique_name.substr(std::min(unique_name.find_first_not_of(':'), unique_name.size())));
  std::replace(sender.begin(), sender.end(), '.', '_');
  std::string path = kPortalPath;
  path += "/request/";
  path += sender;
  path += '/';
  path += token;
  return path;
}

PortalCancel::PortalCancel() : cancellable_(g_cancellable_new()) {}
PortalCancel::~PortalCancel() {
  g_object_unref(cancellable_);
}
void PortalCancel::cancel() {
  g_cancellable_cancel(cancellable_);
}
bool PortalCancel::cancelled() const {
  return g_cancellable_is_cancelled(cancellable_) != FALSE;
}

PortalOutcome portal_request(GDBusConnection* connection, std::string_view method_name,
                             GVariant* body, std::string_view token, const PortalCancel* cancel) {
  const std::string method(method_name);
  const VariantRef owned_body(body);
  const char* unique_name = g_dbus_connection_get_unique_name(connection);
  if (unique_name == nullptr) return std::unexpected(Error("no unique name on the session bus"));
  auto request =
      portal_proxy(connection, portal_request_path(unique_name, token), kPortalRequestInterface);
  if (!request) return std::unexpected(request.error());
  auto screencast = portal_proxy(connection, kPortalPath, kScreenCastInterface);
  if (!screencast) return std::unexpected(screencast.error());

  RequestState state;
  BusContext* bus = bus_context_of(connection);
  ThreadContext context(bus != nullptr ? bus->context : nullptr);
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection, kPortalBusName, kPortalRequestInterface, "Response", request->path.c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_response, &state, nullptr);
  struct Unsubscribe {
    GDBusConnection* connection;
    guint id;
    ~Unsubscribe() { g_dbus_connection_signal_unsubscribe(connection, id); }
  } unsubscribe{connection, subscription};

  // The bus answers in order: once it has answered this, it holds our match,
  // and a Response the portal sends from now on reaches us.
  {
    GError* error = nullptr;
    GVariant* id = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (id == nullptr) return std::unexpected(take_portal_gerror(error));
    g_variant_unref(id);
  }

  GCancellable* call_cancel = g_cancellable_new();
  g_dbus_connection_call(connection, kPortalBusName, screencast->path.c_str(),
                         screencast->interface.c_str(), method.c_str(), owned_body.get(),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, call_cancel,
                         &on_method_reply, &state);

  GSource* timer = g_timeout_source_new(wait_in_milliseconds(timings().portal_answer_wait));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        static_cast<RequestState*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      &state, nullptr);
  AttachedSource timer_source(timer, context.get());
  std::optional<AttachedSource> cancel_source;
  if (cancel != nullptr) {
    GSource* woken = g_cancellable_source_new(cancel->cancellable());
    // It only wakes the loop below, which then sees the cancel.
    GCancellableSourceFunc wake = [](GCancellable*, gpointer) -> gboolean {
      return G_SOURCE_REMOVE;
    };
    g_source_set_callback(woken, G_SOURCE_FUNC(wake), nullptr, nullptr);
    cancel_source.emplace(woken, context.get());
  }

  auto answered = [&] { return state.replied && (state.call_error || state.response); };
  auto given_up = [&] { return state.timed_out || (cancel != nullptr && cancel->cancelled()); };
  // A call still waiting for its reply fails by itself when the bus closes.
  auto unanswerable = [&] { return state.replied && g_dbus_connection_is_closed(connection); };
  while (!answered() && !given_up() && !unanswerable()) {
    g_main_context_iteration(context.get(), TRUE);
  }

  if (!answered() && unanswerable()) {
    g_object_unref(call_cancel);
    return std::unexpected(Error("ScreenCast." + method + ": no answer"));
  }
  if (!answered()) {
    // The share was switched off, or the desktop never answered: the
    // request must not stay open on the portal.
    const bool timed_out = state.timed_out;
    g_cancellable_cancel(call_cancel);
    close_portal_request(connection, request->path);
    while (!state.replied) g_main_context_iteration(context.get(), TRUE);
    g_object_unref(call_cancel);
    if (timed_out) return std::unexpected(Error("ScreenCast." + method + ": no answer"));
    return std::nullopt;
  }
  g_object_unref(call_cancel);
  if (state.call_error) return std::unexpected(state.call_error->context("ScreenCast." + method));
  GVariant* response = state.response->get();
  if (!g_variant_is_of_type(response, G_VARIANT_TYPE("(ua{sv})"))) {
    return std::unexpected(Error(std::string("the Response has type ") +
                                 g_variant_get_type_string(response) + ", expected (ua{sv})"));
  }
  guint32 code = 0;
  GVariant* results = nullptr;
  g_variant_get(response, "(u@a{sv})", &code, &results);
  PortalResults owned_results(results);
  g_variant_unref(results);
  if (code == 0) return std::optional<PortalResults>(std::move(owned_results));
  if (code == 1) return std::nullopt;
  return std::unexpected(Error("ScreenCast." + method + " failed"));
}

PortalOutcome portal_create_session(GDBusConnection* connection, GVariant* options,
                                    std::string_view token, const PortalCancel* cancel) {
  const VariantRef owned(options);
  return portal_request(connection, "CreateSession", g_variant_new("(@a{sv})", owned.get()), token,
                        cancel);
}

namespace {

Result<void> check_session_handle(const std::string& session_handle) {
  if (!g_variant_is_object_path(session_handle.c_str())) {
    return std::unexpected(Error("invalid object path: " + session_handle));
  }
  return {};
}

}  // namespace

PortalOutcome portal_select_sources(GDBusConnection* connection, const std::string& session_handle,
                                    GVariant* options, std::string_view token,
                                    const PortalCancel* cancel) {
  const VariantRef owned(options);
  if (auto checked = check_session_handle(session_handle); !checked) {
    return std::unexpected(checked.error());
  }
  return portal_request(connection, "SelectSources",
                        g_variant_new("(o@a{sv})", session_handle.c_str(), owned.get()), token,
                        cancel);
}

PortalOutcome portal_start_screencast(GDBusConnection* connection,
                                      const std::string& session_handle,
                                      const std::string& parent_window, GVariant* options,
                                      std::string_view token, const PortalCancel* cancel) {
  const VariantRef owned(options);
  if (auto checked = check_session_handle(session_handle); !checked) {
    return std::unexpected(checked.error());
  }
  return portal_request(
      connection, "Start",
      g_variant_new("(os@a{sv})", session_handle.c_str(), parent_window.c_str(), owned.get()),
      token, cancel);
}

Result<UniqueFd> portal_open_pipewire_remote(const PortalProxy& screencast,
                                             const std::string& session_handle) {
  if (auto checked = check_session_handle(session_handle); !checked) {
    return std::unexpected(checked.error());
  }
  GError* error = nullptr;
  GUnixFDList* descriptors = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      screencast.connection, kPortalBusName, screencast.path.c_str(), screencast.interface.c_str(),
      "OpenPipeWireRemote",
      g_variant_new("(o@a{sv})", session_handle.c_str(),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &descriptors, nullptr, &error);
  if (reply == nullptr) return std::unexpected(take_portal_gerror(error));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  gint count = 0;
  const gint* fds = descriptors != nullptr ? g_unix_fd_list_peek_fds(descriptors, &count) : nullptr;
  Result<UniqueFd> result =
      std::unexpected(Error("OpenPipeWireRemote: no descriptor in the reply"));
  if (fds != nullptr && index >= 0 && index < count) {
    // At 3 or above, so that it can never land on a standard stream of a
    // child, and not inherited by any child unless handed over on purpose.
    const int duplicate = ::fcntl(fds[index], F_DUPFD_CLOEXEC, 3);
    if (duplicate < 0) {
      result = std::unexpected(
          io_error(std::error_code(errno, std::generic_category()), "duplicating the descriptor"));
    } else {
      result = UniqueFd(duplicate);
    }
  }
  if (descriptors != nullptr) g_object_unref(descriptors);
  return result;
}

void close_portal_session(GDBusConnection* connection, const std::string& session_handle) {
  auto proxy = portal_proxy(connection, session_handle, kPortalSessionInterface);
  Result<void> closed;
  if (!proxy) {
    closed = std::unexpected(proxy.error());
  } else {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kPortalBusName, proxy->path.c_str(), proxy->interface.c_str(), "Close", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      closed = std::unexpected(take_portal_gerror(error));
    } else {
      g_variant_unref(reply);
    }
  }
  if (!closed) {
    const std::string text = closed.error().chain_text();
    log::event(log::Level::Debug, kPortalTarget, "screen share: the portal session did not close",
               {{"error", text}});
  }
}

void PortalSession::close() {
  if (!connection_) return;
  close_portal_session(connection_.get(), handle_);
  connection_.reset();
}

}  // namespace tavrin::call::capture
