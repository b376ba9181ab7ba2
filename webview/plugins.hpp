// The framework's plug-ins an application registers with Builder::plugin,
// and the native calls they offer to the application itself. The page
// reaches them as "plugin:<name>|<command>" once the access tables grant it.
#pragma once

#include <chrono>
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
// "org.SingleInstance.DBus", method ExecuteCallback, and waits for the
// answer: it exits with status 0 once the first has taken its arguments, and
// becomes the instance itself when the first ends or refuses first (or hands
// over to whichever launch took the name meanwhile); while the first
// restarts, to the restarted image, which takes the name again and never
// hands over itself (a file in the user's runtime folder tells launches of
// the restart, webview/restart_mark.hpp). Without a session bus
// the app runs as an instance nobody can hand over to, and says so.
//
// The first instance's answer to one later launch: given once, from any
// thread. A reply dropped unanswered tells the launch it was not taken.
class LaunchReply {
 public:
  struct State;
  explicit LaunchReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Its arguments are acted on: the later launch ends with status 0.
  void taken() const;
  // This instance is ending and gave up its name: the later launch takes the
  // name and starts as the instance with its own arguments.
  void refused() const;
  // Its arguments cannot be acted on: the later launch says `why` on
  // standard error and ends with status 1.
  void failed(const std::string& why) const;

 private:
  std::shared_ptr<State> state_;
};
using SecondLaunchHandler = std::function<void(App& app, std::vector<std::string> argv,
                                               std::string cwd, LaunchReply reply)>;
// A later launch waits `answer_wait` for the first's answer (after a few
// seconds it says on standard error that it waits); without one it says so
// and ends with status 1 (the first may still act on it later).
inline constexpr std::chrono::milliseconds kHandOverAnswerWait{60'000};
// Turns a later launch's arguments (bytes, the program first) into the
// texts it hands over; an error ends the launch with its text and status 1.
// Without one, each argument goes with its invalid bytes replaced.
using HandOverArgs =
    std::function<Result<std::vector<std::string>>(const std::vector<std::string>& argv)>;
// The plug-in takes the name, or hands over, before the app opens a display:
// a later launch needs none. `became_instance` runs once this launch is
// the instance: it holds the name, or runs on its own without a bus (until
// then it is a launch, which may hand over and end). `bus_closed` runs
// should the session bus close under the instance (the session ended, its
// bus daemon died), on the main thread, or as the app starts when it closes
// before the name is this launch's; without it GLib ends the process with a
// SIGTERM of its own. `replaced` runs on the main thread should the image a restart of the
// instance started take the name from this one (a launch that became the
// instance in the restart's gap, unable to see its mark): the app then gives
// way (give_way_to_the_instance) and ends.
std::shared_ptr<Plugin> single_instance_plugin(
    SecondLaunchHandler on_second_launch, std::optional<std::string> bus_name = std::nullopt,
    std::chrono::milliseconds answer_wait = kHandOverAnswerWait, HandOverArgs hand_over_args = {},
    std::function<void()> became_instance = {}, std::function<void()> bus_closed = {},
    std::function<void()> replaced = {}, std::function<void()> not_the_instance = {});
// What this launch knows of its hand-over, for the words of a quit signal
// that ends it as a launch: nothing yet (it may still become the instance),
// that an instance holds the name (a later launch), or that its hand-over's
// call is out and unanswered (the instance may act on it). Any thread.
// NameAsked: its call for the instance's name is out, and the bus may have
// made it the instance already: the answer tells.
enum class HandOverStage : std::uint8_t { Unknown, LaterLaunch, CallOut, NameAsked };
HandOverStage hand_over_stage();
// One command line to hand over, its texts UTF-8, and the folder it names
// paths from.
struct HandedLine {
  std::vector<std::string> argv;
  std::string cwd;
};
// Hands `lines` over, one after another, to the instance that took the name
// from this one, as a later launch does; `done` runs on the main thread
// once that instance answered each, or its wait ended, told which of
// `lines` it did not take.
void give_way_to_the_instance(Plugin& plugin, std::vector<HandedLine> lines,
                              std::function<void(std::vector<std::size_t> not_taken)> done);
// For an app that is ending: gives up the single-instance name, so that a
// later launch becomes an instance of its own, and refuses every hand-over
// that still reaches this one. Waits for the bus; any thread.
void release_single_instance(const App& app);
// Waits until the answers given so far are on the bus: the process is about
// to end at once. Any thread.
void flush_single_instance(const App& app);
// The same before an App was built (the app ends as it starts), for at most
// `bound`: `plugin` is the one single_instance_plugin gave.
void flush_single_instance(Plugin& plugin, std::chrono::milliseconds bound);

// The D-Bus error a hand-over is refused with while the instance ends.
inline constexpr const char* kSingleInstanceQuitting = "org.SingleInstance.DBus.Error.Quitting";
// The one it is refused with while the instance restarts: the launch waits
// for the restarted image and hands over to it.
inline constexpr const char* kSingleInstanceRestarting = "org.SingleInstance.DBus.Error.Restarting";
// The one a hand-over that cannot be acted on fails with; its message says why.
inline constexpr const char* kSingleInstanceFailed = "org.SingleInstance.DBus.Error.Failed";

// Native uses of the plug-ins' work (main thread or not; each waits for the
// main thread where GTK is needed).
Result<void> open_with_default_app(const std::string& path_or_url);
Result<void> reveal_in_file_manager(const std::string& path);
// The clipboard's current image as RGBA, or nullopt when it holds none.
std::optional<Image> clipboard_image(const App& app);

}  // namespace tavrin::webview
