// The client side of the desktop's ScreenCast portal over the session bus:
// proxies, the request-style methods that answer with a "Response" signal,
// the PipeWire remote descriptor, and the portal session a share keeps open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/result.hpp"

typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace tavrin::call::capture {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* kPortalRequestInterface = "org.freedesktop.portal.Request";
inline constexpr const char* kPortalSessionInterface = "org.freedesktop.portal.Session";

// One session-bus connection, shared by a start and the portal session it
// opens; the last holder closes it.
using BusConnection = std::shared_ptr<GDBusConnection>;

// The bus at `bus_address`, or the session bus GIO finds; failures carry the
// context "session bus". The connection keeps a main context of its own, in
// which the portal requests on it wait.
Result<BusConnection> open_session_bus(const std::optional<std::string>& bus_address);

// A proxy on the portal service: the fixed destination plus a checked object
// path and interface, borrowing the caller's connection.
struct PortalProxy {
  GDBusConnection* connection = nullptr;
  std::string path;
  std::string interface;
};

Result<PortalProxy> portal_proxy(GDBusConnection* connection, std::string path,
                                 std::string interface);

// An unsigned 32-bit property of the proxy's interface.
Result<std::uint32_t> read_portal_u32_property(const PortalProxy& proxy, const char* name);

// A counted reference to a GVariant.
class VariantRef {
 public:
  VariantRef() = default;
  // Takes a floating value, or adds a reference to a fixed one.
  explicit VariantRef(GVariant* value);
  GVariant* get() const { return value_.get(); }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  std::shared_ptr<GVariant> value_;
};

// The results dictionary (a{sv}) of a "Response" signal.
using PortalResults = VariantRef;

// What a request gave: results, or none when the user (or the caller's
// cancel) declined it.
using PortalOutcome = Result<std::optional<PortalResults>>;

// The desktop's request object for `token` on a connection whose unique name
// is `unique_name` (":1.42" gives ".../request/1_42/<token>").
std::string portal_request_path(std::string_view unique_name, std::string_view token);

// Ends an open portal dialogue from another thread: the share was switched
// off or the call ended. A request waiting for its answer is then closed on
// the portal and comes back cancelled.
class PortalCancel {
 public:
  PortalCancel();
  ~PortalCancel();
  PortalCancel(const PortalCancel&) = delete;
  PortalCancel& operator=(const PortalCancel&) = delete;

  void cancel();
  bool cancelled() const;
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
};

// One request-style ScreenCast method: subscribes to the request's
// "Response" before calling, then waits for the reply and the answer. An
// answer that does not come within timings().portal_answer_wait, or a
// `cancel` set meanwhile, closes the request on the portal (Request.Close):
// the first fails with "ScreenCast.<method>: no answer", the second comes
// back cancelled. On a connection from open_session_bus, the bus closing
// while the answer is awaited fails at once with the same "no answer".
// `body` may be floating.
PortalOutcome portal_request(GDBusConnection* connection, std::string_view method, GVariant* body,
                             std::string_view token, const PortalCancel* cancel = nullptr);

PortalOutcome portal_create_session(GDBusConnection* connection, GVariant* options,
                                    std::string_view token, const PortalCancel* cancel = nullptr);
PortalOutcome portal_select_sources(GDBusConnection* connection, const std::string& session_handle,
                                    GVariant* options, std::string_view token,
                                    const PortalCancel* cancel = nullptr);
PortalOutcome portal_start_screencast(GDBusConnection* connection,
                                      const std::string& session_handle,
                                      const std::string& parent_window, GVariant* options,
                                      std::string_view token, const PortalCancel* cancel = nullptr);

// The PipeWire remote of the session: a close-on-exec duplicate numbered 3
// or above, owned by the caller.
Result<UniqueFd> portal_open_pipewire_remote(const PortalProxy& screencast,
                                             const std::string& session_handle);

// Session.Close on the session's own connection; a failure is logged at
// debug, never returned.
void close_portal_session(GDBusConnection* connection, const std::string& session_handle);

// An open portal session. Exactly one owner holds it; releasing it closes
// the session on the portal, then lets go of the connection.
class PortalSession {
 public:
  PortalSession(BusConnection connection, std::string handle)
      : connection_(std::move(connection)), handle_(std::move(handle)) {}
  ~PortalSession() { close(); }
  PortalSession(PortalSession&& other) noexcept = default;
  PortalSession& operator=(PortalSession&& other) noexcept {
    if (this != &other) {
      close();
      connection_ = std::move(other.connection_);
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  const std::string& handle() const { return handle_; }
  // Closes now; later calls and the destructor do nothing.
  void close();

 private:
  BusConnection connection_;
  std::string handle_;
};

}  // namespace tavrin::call::capture
