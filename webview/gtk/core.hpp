// The framework's private state behind App, Window and the bridge. Only the
// framework's own .cpp files include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "base/process_settings.hpp"
#include "webview/app.hpp"
#include "webview/gtk/gobject.hpp"
#include "webview/page_state.hpp"

namespace tavrin::webview {

inline constexpr std::string_view kFrameworkVersion = "0.1.0";
inline constexpr std::string_view kLogTarget = "webview";
// Name of the script message handler the bridge posts to.
inline constexpr const char* kMessageHandler = "webview";

namespace gtk {

// In the environment of an image a restart started, believed only
// together (restart_mark.hpp, passed_restart): the name the process had;
// the descriptor of the image before's connection to the session bus, which
// held the instance's name; and the restart's form with that connection's
// unique name and the descriptors of its marks ("v2,exec=<ms>,owner=:1.42,
// 3,4"), open across its exec.
inline constexpr const char* kRestartedMark = "WEBVIEW_RESTARTED";
inline constexpr const char* kRestartedOnBusMark = "WEBVIEW_RESTARTED_ON_BUS";
inline constexpr const char* kRestartMarksVar = "WEBVIEW_RESTART_MARKS";

// This image, as it started: read once, the first time it is asked for.
struct StartedImage {
  // A restart of the app started it, whose image before held the
  // instance's name on this session's bus: the variables came together,
  // their socket one connected to that bus (restarted_on_bus); or whose
  // image before had no bus, where none answers now and the form gives the
  // exec's moment. Nothing else believes them.
  bool restarted = false;
  bool restarted_on_bus = false;
  std::string name;  // the process's name
  std::string path;  // the program's path, before any update replaced it
  // The path its launch named (links kept), where that is this program;
  // else `path`. A restart runs it, and an update is looked for there.
  std::string program;
  // The restart marks the image before passed on, to be removed once this
  // image holds its name again.
  std::vector<int> marks;
  // The socket of the image before's connection to the session bus, which
  // holds the instance's name until this image has taken it; -1 if none.
  int bus = -1;
  // The unique name the image before gave that connection; the single
  // instance believes the restart only where the bus says it is this
  // process's and holds the instance's name.
  std::string owner;
  // When the exec that started it came, where the image before said.
  std::optional<std::chrono::steady_clock::time_point> exec_at;
};
const StartedImage& this_image();
// The restart that started this image is believed (on_restart_believed):
// once, whoever tells it first.
void believe_the_restart();
// Closes that connection, once: this image holds the name, or goes on
// without it.
void close_the_bus_of_the_image_before();

// Before a restart's exec: the engine's processes that are stopped are
// killed (nothing ends them); the rest end by themselves as the exec closes
// their connections, or at their bounds.
void end_stopped_engine_processes();
// A restart's watcher (the end image, a child of this process), started as
// the restart begins, off the way to its exec; it waits for its orders.
struct RestartWatcher {
  pid_t pid = -1;   // -1: none could be started
  UniqueFd orders;  // this image's end of its socket
};
RestartWatcher start_restart_watcher();
// Right before a restart's exec: the watcher (started here where it was not
// yet) gets each of the engine's processes by a process descriptor (where
// the system gives none, by its process ID and start) and bounds them as an
// end does, counted from `exec_at`, the exec's moment, whatever the
// restarted image does before its main; the restarted image reaps them, and
// the watcher. False where it could not be told: this image watches them
// itself then. Its socket is closed either way.
bool watch_engine_processes_across_exec(RestartWatcher& watcher,
                                        std::chrono::steady_clock::time_point exec_at);
// Where no watcher could be started: this image watches them to their end
// itself, their connections closed, before its exec.
void end_engine_processes_before_exec(std::chrono::steady_clock::time_point exec_at);
// For a restarted image, of a child the image before left: how long from
// now it may still run, counted from the exec (`exec_at`) by the watcher's
// own rule, so that a stop or a kill of the watcher keeps none past its
// bound: a web process's bound, the longest the network process may get,
// and the watcher's own, with its last looks; none for any other (a program
// opened for the user, the service). The watcher watches the others by
// their process IDs where the system gives no descriptors: none is reaped
// while it runs.
ChildAdoption image_before_child_adoption(pid_t pid, std::chrono::steady_clock::time_point exec_at);

// Called off the main thread by an end that ends the process next: the main
// loop dispatches nothing more (it waits in a callback of its own until the
// process ends), so that nothing of the toolkit or the engine runs on what
// the end takes away. Waits a moment at most for the loop to get there;
// nothing where no loop runs or on the main thread itself.
void hold_main_loop_for_the_end();

// An event kept for a window's page until one of its listeners hears it.
struct KeptEvent {
  std::uint64_t order = 0;  // of its emit, among all kept events
  std::string event;
  LargeText payload_json;
  std::function<void(KeptEnd)> done;
  std::function<bool()> sendable;  // none: always
  // A plain copy goes to the pages of the other windows that listen once a
  // page of its own heard it: taken back, or never heard, it reaches none.
  bool to_others = false;
  // The listening epoch of the window in which a page last did not hear it:
  // it is not sent again before the epoch changes.
  std::optional<std::uint64_t> unheard_in;
};

struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;       // owned by GTK while it lives
  WebKitWebView* webview = nullptr;  // a child of `window`
  std::uint64_t webview_id = 0;
  // What its page is now: changed only through AppCore::page_event.
  PageMachine machine;
  // Changes with each load begun, document committed and web process ended:
  // a timer set for an earlier one does nothing.
  std::uint64_t mark = 0;
  std::uint64_t page = 0;  // counts committed loads and ended web processes
  // The documents lately heard from, by the token each one's bridge drew,
  // with the page number each had, newest last: a call that a replaced
  // document made is told apart from the current one's, however late the
  // engine delivers it.
  std::deque<std::pair<std::string, std::uint64_t>> documents;
  // Changes with each new document, each new listener and each ended web
  // process: what a page did not hear may be heard after a change.
  std::uint64_t listen_epoch = 0;
  // In emit order, until heard: the one on its way to the page too, so that
  // what is kept, and its bound, counts everything not heard yet.
  std::deque<KeptEvent> kept;
  // The order of the kept event sent and not answered yet (0: none). One at
  // a time: a page that hangs then holds one payload in the engine's queue,
  // not all of them.
  std::uint64_t on_its_way = 0;
  // The ping sent after what is on its way and not answered yet (0: none):
  // a page may hold an event a while, but one that leaves its ping
  // unanswered does not respond.
  std::uint64_t ping_out = 0;
  std::uint64_t next_ping = 1;
  // The ping whose answer wait has not passed yet (0: none): answered, the
  // page is pinged again only once it has, so a page that has nothing to
  // hear costs a ping per wait, not one after the other.
  std::uint64_t ping_waiting = 0;
  // Its web process is being ended here: the engine's word of the end is due.
  bool awaiting_end = false;
  // The log said it does not respond, and has not said since that it responds again.
  bool said_unresponsive = false;
  // What a load of its page loads (Window::set_page changes it).
  std::string address;
  // Set since the last load: a reload loads `address`, not the document shown.
  bool address_changed = false;
  // Set once: every navigation onto its page loads `address`, and its menu
  // offers no Back or Forward to the requests it has left.
  bool page_set_later = false;
  // A load of the window's own is on its way to its navigation's decision.
  bool own_load = false;
  GtkWidget* box = nullptr;          // the window's child: the notice over the web view
  GtkWidget* notice = nullptr;       // made when first needed
  GtkWidget* notice_text = nullptr;  // its label
  std::vector<std::function<void(const PageState&)>> page_handlers;
  std::vector<std::function<void(WindowEvent&)>> handlers;
  std::string home_origin;  // navigations stay on the app origin or this one
  bool focused = false;
  int x = 0, y = 0, width = 0, height = 0;
};

struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  GObjectPtr<JSCContext> context;
};

}  // namespace gtk

struct AppCore : std::enable_shared_from_this<AppCore> {
  ApplicationContext context;
  StateRegistry states;
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::function<Result<void>(App&)> setup;
  InvokeHandler invoke_handler;
  std::string scheme = "app";
  bool page_console = false;
  std::string origin;  // scheme "://localhost"
  std::string invoke_key;
  std::unique_ptr<AssetScope> asset_scope;
  std::vector<std::string> argv;
  std::filesystem::path exe_dir;
  std::thread::id main_thread;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> next_tray{1};
  std::atomic<std::uint64_t> pings{0};

  // Main thread only.
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<gtk::WindowEntry>, std::less<>> windows;
  std::map<std::uint64_t, gtk::PendingReply> replies;
  std::uint64_t next_webview_id = 1;
  std::uint64_t next_reply_id = 1;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool exiting = false;
  std::uint64_t next_kept = 1;
  struct QueuedPageEvent {
    std::uint64_t webview_id;
    PageEvent event;
    std::string what;
  };
  std::deque<QueuedPageEvent> page_events;
  bool stepping = false;  // a page's step runs: later events wait their turn
  KeptSize kept_bound = kKeptBound;
  std::chrono::milliseconds reload_first_wait = PageReloads::kFirstWait;
  std::chrono::milliseconds load_wait{10'000};
  std::chrono::milliseconds answer_wait{5'000};
  std::vector<std::function<void()>> exit_hooks;
  std::vector<std::function<void()>> restart_hooks;
  // Right before the restart's exec, once all else of the image is done.
  std::function<void()> before_exec;
  std::function<std::vector<std::string>(const std::vector<std::string>&)> restart_args;
  std::function<Result<void>()> restart_gate;
  std::function<bool(const App&)> restart_waits;
  std::function<bool()> restart_overtaken;
  std::function<bool()> restart_replaces;
  // Commands a page's bridge sends even while a restart holds its calls.
  std::vector<std::string> unheld_calls;
  // Descriptors a restart keeps open across its exec alone (the connection
  // that holds the instance's name; the restart's marks, whose locks tell
  // later launches it is under way).
  std::vector<int> restart_keeps;
  // The plug-ins' part in a restart: as it begins, before the exit hooks
  // (the single instance tells later launches before its name goes), and
  // should it not replace the process after all.
  std::vector<std::function<void()>> restart_begun;
  std::vector<std::function<void()>> restart_dropped;
  std::function<void(const std::string&)> restart_failed;
  // Set in the new image's environment by a restart ("NAME=value"), each
  // replacing what the environment had under its name (`restart_env_names`,
  // also those set nowhere, which a restart drops): plug-ins tell the new
  // image what it needs to know of this one.
  std::vector<std::string> restart_env;
  std::vector<std::string> restart_env_names;
  // The app's own, as Builder::restart_passes gave them.
  std::vector<std::function<std::string()>> restart_passes;
  std::function<void(const std::string&)> display_lost;
  // While the plug-ins that run before the display start: opens the display
  // (once, as the build would next), and whether there is one to show a
  // window on. A launch that has none takes no instance's name from a
  // restart past its bound.
  std::function<bool()> open_display;
  std::atomic<bool> exit_hooks_ran{false};
  // The app ends (App::quitting): a page whose web process ends is not
  // loaded again.
  std::atomic<bool> quitting{false};
  // Told every window's page state, each with its window's label.
  std::vector<std::function<void(const std::string&, const PageState&)>> page_watchers;

  // Labels of live windows with the events their pages listen for now and
  // what is kept for them, for lookups from any thread.
  using Listening = std::set<std::string, std::less<>>;
  struct LabelState {
    Listening events;
    KeptSize kept;
  };
  mutable std::mutex labels_mu;
  std::map<std::string, LabelState, std::less<>> labels;

  ~AppCore();
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  // Runs `fn` on the main thread: at once when already there.
  void on_main(std::function<void()> fn);
  // Runs `fn` on the main thread and waits for it.
  void on_main_wait(const std::function<void()>& fn);
  gtk::WindowEntry* find_window(std::string_view label);
  gtk::WindowEntry* find_webview(std::uint64_t id);
  bool has_window(std::string_view label) const;
  // Whether the page of `label` has a listener for `event` (or "*"). Any thread.
  bool hears(std::string_view label, std::string_view event) const;
  // Once, before the app ends or restarts; any thread.
  void run_exit_hooks();

  // Main thread.
  void deliver_event(gtk::WindowEntry& w, std::string_view event, const std::string& payload_json);
  void eval(gtk::WindowEntry& w, const std::string& script);
  Result<gtk::WindowEntry*> open_window(const WindowDefinition& def);
  std::string page_url(const WindowUrl& url) const;
  // `json_text` is the answer's compact JSON text.
  void answer(std::uint64_t reply_id, bool ok, std::string_view json_text);
  void forget_window(gtk::WindowEntry* w);
  // The page of `w` listens for `event` from now on.
  void listen(gtk::WindowEntry& w, const std::string& event);
  // The page of `w` has gone (a new document, or its web process ended):
  // its listeners and channels with it.
  void page_gone(gtk::WindowEntry& w);
  // The one road by which a page's state changes: `event` befalls it (`what`
  // says how, for the log), and the window does what the step says. Steps
  // run one at a time, in the order their events came.
  void page_event(gtk::WindowEntry& w, PageEvent event, const std::string& what = {});
  void page_step(gtk::WindowEntry& w, PageEvent event, const std::string& what);
  // Tells who waits on the page of `w` its state now.
  void tell_page(gtk::WindowEntry& w);
  // Keeps `kept` for the page of `w` and sends what it listens for.
  void keep_event(gtk::WindowEntry& w, gtk::KeptEvent kept);
  // Sends the first kept event its page hears, unless one is on its way.
  void send_kept(gtk::WindowEntry& w);
  // The answer of document `page` to the kept event `order` sent in `epoch`.
  void kept_answered(gtk::WindowEntry& w, std::uint64_t order, std::uint64_t epoch,
                     std::uint64_t page, bool heard);
  // Pings the page of `w`, unless a ping is out or, but `now` (right after
  // an event), the last one's answer wait has not passed.
  void ping(gtk::WindowEntry& w, bool now = false);
  // Whether its page is pinged again once its ping is answered.
  bool wants_pings(const gtk::WindowEntry& w) const;
  // Gives up what is kept for `w`: the app ends (restart). With
  // `but_on_its_way`, the event on its way to the page stays, its answer
  // still to come: its order, or 0 when none is.
  std::uint64_t drop_kept(gtk::WindowEntry& w, bool but_on_its_way = false);
  // What became of events kept for a window that goes now.
  // Once the app quits (not only as its loop ends), a window's going is the app's end.
  KeptEnd gone_end() const {
    return exiting || quitting.load() ? KeptEnd::AppEnded : KeptEnd::WindowClosed;
  }
  // What is kept for `label` lost events that a page heard or that went.
  void uncount_kept(std::string_view label, std::size_t events, std::size_t bytes);
  // Loads the page of `w` again: the document shown, or its address when
  // none committed or the address changed since.
  void load_again(gtk::WindowEntry& w);
  // A load's bound `timer` fired well past its time, the app itself stalled:
  // what it waited on starts again (true), or the bound concludes (false).
  bool load_again_if_late(gtk::WindowEntry& w, void* timer);
  // The notice above the page of `w`, with its Reload: shown with `text`
  // and named `name`, or hidden (empty text).
  void show_notice(gtk::WindowEntry& w, const char* name, const std::string& text);
};

namespace gtk {

// The bridge script placed into each page before its own scripts.
std::string bridge_script(std::string_view invoke_key, std::string_view origin, bool any_origin,
                          bool freeze_prototype, const std::vector<std::string>& unheld = {});
// Connects the message handler of one web view's content manager.
void attach_bridge(AppCore& core, WindowEntry& w, WebKitUserContentManager* manager);
// Registers the app scheme and the asset protocol on the web context.
void register_schemes(AppCore& core, WebKitWebContext* context);
// The built-in plug-ins of the core namespaces.
std::vector<std::shared_ptr<Plugin>> core_plugins();
GdkPixbuf* pixbuf_from(const Image& image);
Error window_gone(std::string_view label);
// The JSON text of a channel message, for the page's dispatcher.
std::string channel_script(std::uint32_t id, std::string_view json_text);

}  // namespace gtk
}  // namespace tavrin::webview
