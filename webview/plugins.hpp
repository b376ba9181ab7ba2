// The framework's plug-ins an application registers with Builder::plugin,
// and the native calls they offer to the application itself. The page
// reaches them as "plugin:<name>|<command>" once the access tables grant it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "webview/app.hpp"

namespace tavrin::webview {

// "opener": open_url (URLs the namespace scope of "opener" allows: its
// {"url": pattern} entries, "*" any run of characters), open_path,
// reveal_item_in_dir.
std::shared_ptr<Plugin> opener_plugin();
// "clipboard-manager": read_text, write_text, clear.
std::shared_ptr<Plugin> clipboard_plugin();
// "dialog": message, ask, confirm, open, save (native GTK dialogs).
std::shared_ptr<Plugin> dialog_plugin();
// "notification": notify/show through org.freedesktop.Notifications;
// permission commands answer "granted".
std::shared_ptr<Plugin> notification_plugin();
// "process": restart, exit.
std::shared_ptr<Plugin> process_plugin();

// "single-instance": owns a D-Bus name on the session bus (by default the
// identifier with "-" as "_", then ".SingleInstance"). A second launch hands
// its argv and working directory to the first through the interface
// "org.SingleInstance.DBus", method ExecuteCallback, and exits with status 0.
using SecondLaunchHandler =
    std::function<void(App& app, std::vector<std::string> argv, std::string cwd)>;
std::shared_ptr<Plugin> single_instance_plugin(SecondLaunchHandler on_second_launch,
                                               std::optional<std::string> bus_name = std::nullopt);

// Native uses of the plug-ins' work (main thread or not; each waits for the
// main thread where GTK is needed).
Result<void> open_with_default_app(const std::string& path_or_url);
Result<void> reveal_in_file_manager(const std::string& path);
// The clipboard's current image as RGBA, or nullopt when it holds none.
std::optional<Image> clipboard_image(const App& app);

}  // namespace tavrin::webview
