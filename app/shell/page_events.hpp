// The page events of launch links, the set-view request, the context
// window, the main window's events and the second-launch hand-over.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_port.hpp"
#include "app/shell/launch_args.hpp"
#include "app/shell/launch_links.hpp"

namespace tavrin::shell {

// Emits and logs "Failed to emit {event}: {error}" on failure. Given the
// item of a later launch's hand-over, it goes as that: kept for the main
// window's page until heard (AppPort::emit_kept).
void emit_logged(AppPort& app, std::string_view event, const json::Value& payload,
                 const HandoverItem& item = {});

void emit_sp_auth_request_received(AppPort& app, std::string_view link,
                                   const HandoverItem& item = {});
void emit_enroll_link_received(AppPort& app, std::string_view link, const HandoverItem& item = {});
void emit_channel_link_received(AppPort& app, std::string_view link, const HandoverItem& item = {});
void emit_invite_link_received(AppPort& app, std::string_view link, const HandoverItem& item = {});
// A handed-over calendar file: brings the main window forward, then reads
// the file on the blocking pool and emits "ics-file-opened", kept, from
// there. A slow file holds up nothing else; one the main window has no
// room to keep is not read.
void emit_ics_file_opened(AppPort& app, std::string_view path, const HandoverItem& item);

// Focuses and shows the main window, then emits "set-view"; without a main
// window it does nothing and succeeds. A window that cannot be brought
// forward fails `item` with why.
Result<void> emit_set_view(AppPort& app, const ViewRequestFields& request,
                           const HandoverItem& item = {});

struct ContextRequest {
  std::optional<std::string> file_hash;
  std::optional<std::string> file_path;
  std::optional<std::string> file_name;
};

// Unreserved bytes stay, every other byte becomes %XX (upper case).
std::string encode_query_value(std::string_view text);
// "index.html?view=context&file_hash=...&file_path=...&file_name=..."
std::string context_page_address(const ContextRequest& request);
// {"file_hash", "file_path", "file_name"}, the name only as given.
json::Value context_update_payload(const ContextRequest& request);
// Opens the window "context", or focuses the open one, makes the request
// the page its reloads load, and tells its page (kept until it heard it).
// `item` hears when its page has the request.
Result<void> relay_context_file_update(AppPort& app, const ContextRequest& request,
                                       const HandoverItem& item = {});

// The main window: focus changes and the close button (hide, not quit).
enum class MainWindowEvent { FocusGained, FocusLost, CloseRequested, Other };
// Returns whether a close must be prevented. `clear_cache` drops the web
// view's cache once the window is hidden.
bool on_main_window_event(AppPort& app, MainWindowEvent event,
                          const std::function<void()>& clear_cache);

// A call window: its close goes on and starts the hang-up (`hang_up`,
// detached); other events do nothing.
void on_call_window_event(MainWindowEvent event, const std::function<void()>& hang_up);

// A click on a notification ("__closed" emits nothing): a call brings the
// main window up first, then "notification-action" carries the context.
void emit_notification_action(AppPort& app, bool is_call, const json::Value& payload,
                              std::string_view action);

// What a second launch may start besides events and windows.
struct SecondLaunchHooks {
  // Starts the sign-in gate (raises the window unless allowed, then emits
  // the request, kept as `item`); it may wait on the service, so it runs
  // beside what comes next.
  std::function<void(std::string link, bool identification_request, const HandoverItem& item)>
      start_sign_in_gate;
};

// Acts on the first present item of a later launch's arguments, telling
// `item` where it goes. Relative paths are resolved against `cwd`, the
// later launch's own directory. When it returns, the item's event is on its
// way to the page (kept until heard) or the task that sends it has started:
// nothing waits on the service or on a file here. Views go out in the order
// their launches are acted on.
void handle_second_launch(AppPort& app, const SecondLaunchHooks& hooks,
                          const std::vector<std::string>& argv, const std::string& cwd,
                          const HandoverItem& item = {});

// Whether a sign-in link asks for identification by a named service.
bool is_identification_request(std::string_view link);

// The page's link road: trimmed, then by prefix; anything else fails with
// "Link must start with tavrin://".
Result<void> submit_deep_link(AppPort& app, std::string_view link);

}  // namespace tavrin::shell
