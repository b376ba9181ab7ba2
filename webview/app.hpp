// The application: a GTK main loop, windows by label with one web view
// each, typed state, the invoke bridge, events and channels to pages, and
// plug-ins. No GTK or WebKit header is needed to use it.
//
// Threads: every method of App, Window, Responder, Channel and TrayIcon may
// be called from any thread; the work reaches GTK through the main context.
// Handlers (setup, invoke, window events, tray menu) run on the main thread.
//
// The page's side (injected into every page of the app's own scheme before
// its scripts run, top frame only):
//   window.__webview.invoke(command, args) -> Promise
//       resolves with the JSON value passed to Responder::resolve, rejects
//       with the JSON value passed to Responder::reject (a string or object).
//   window.__webview.listen(event, handler) -> Promise<unlisten function>
//       handler(payload, eventName) for every App::emit of `event` ("*": all).
//   new window.__webview.Channel(); channel.onmessage = (message) => ...
//       passed inside invoke args, it reaches native code as "__CHANNEL__:N"
//       (InvokeCall::channel); Channel::send_bytes arrives as an ArrayBuffer.
// A page call without the per-process invoke key, or from a page that is not
// the app's own, is dropped without an answer (App::dropped_calls counts it).
// Each call passes the context's AccessAuthority first: a refusal rejects
// with "Command <name> not allowed by ACL". "plugin:<name>|<command>" calls
// go to the plug-in of that name; every other call goes to the invoke
// handler; a call nobody takes is rejected with "Command <name> not found".
//
// Typical use:
//   webview::Builder builder;
//   builder.plugin(webview::opener_plugin());          // webview/plugins.hpp
//   builder.manage(std::make_shared<MyState>());       // App::state<MyState>()
//   builder.setup([](webview::App& app) -> Result<void> { ...; return {}; });
//   builder.invoke_handler([](webview::InvokeCall& call) {
//     if (call.command != "ping") return false;
//     call.responder.resolve("pong");                  // or later, from any thread
//     return true;
//   });
//   auto app = builder.build(std::move(context), argc, argv);  // opens "create" windows
//   return webview::run(*app);                          // until App::exit(code)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "webview/context.hpp"
#include "webview/page_state.hpp"
#include "webview/state.hpp"

namespace tavrin::webview {

struct AppCore;
class App;
class Window;

// Answers one page call, exactly once: the first resolve or reject wins and
// later ones are ignored. A responder dropped unanswered rejects the call
// with "the command ended without an answer", so no page promise waits
// forever. Copies share one answer.
class Responder {
 public:
  struct State;
  // Receives the one answer: ok (resolve) or not (reject), and the value.
  using Sink = std::function<void(bool ok, json::Value value)>;
  // The same, with the answer as compact JSON text.
  using TextSink = std::function<void(bool ok, std::string json_text)>;
  Responder() = default;
  // A responder whose answer goes to `sink` (tests, adapters).
  static Responder to(Sink sink);
  static Responder to_text(TextSink sink);

  void resolve(json::Value value) const;
  void reject(json::Value error) const;
  // Answers with JSON text written already, so records keep their member order.
  void resolve_json(std::string json_text) const;
  void reject_json(std::string json_text) const;
  bool answered() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A stream from native code to one page, named by the page as "__CHANNEL__:N".
// Messages arrive in order; once the page has navigated away they are dropped.
class Channel {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual void send_json(std::string json_text) = 0;
    virtual void send_bytes(std::vector<std::uint8_t> bytes) = 0;
  };
  Channel(std::shared_ptr<Sink> sink, std::uint32_t id) : sink_(std::move(sink)), id_(id) {}
  void send(const json::Value& message) const;
  // The page receives an ArrayBuffer.
  void send_bytes(std::span<const std::uint8_t> bytes) const;
  std::uint32_t id() const { return id_; }

 private:
  std::shared_ptr<Sink> sink_;
  std::uint32_t id_;
};

// Makes the channel of the calling page with the given number.
using ChannelMaker = std::function<Channel(std::uint32_t id)>;

// The channel named by args[key] ("__CHANNEL__:N") of a call of `command`;
// fails with "invalid args `<key>` for command `<command>`: ..." otherwise.
Result<Channel> channel_from_args(const json::Value& args, std::string_view command,
                                  std::string_view key, const ChannelMaker& make_channel);

struct InvokeCall;
// Called on the main thread for each application command. Returns false when
// it does not know the command (the framework then rejects the call);
// returning true means it owns the call and answers it through
// call.responder, now or later from any thread (e.g. after moving the call
// into a task).
using InvokeHandler = std::function<bool(InvokeCall& call)>;

struct WindowEvent {
  enum class Kind : std::uint8_t { Focused, CloseRequested, Resized, Moved, Destroyed };
  Kind kind;
  bool focused = false;        // Focused
  int x = 0, y = 0;            // Moved
  int width = 0, height = 0;   // Resized
  bool prevent_close = false;  // CloseRequested: set to keep the window
};

// What became of an event kept for a window's page.
enum class KeptEnd : std::uint8_t {
  Heard,         // a listener of one of its pages heard it
  WindowClosed,  // the window closed, while the app runs, before a page heard it
  AppEnded,      // the app ended (or restarted) before a page heard it
  OverBound,     // not kept: the window keeps as many, or as large, events as it may
  Withdrawn,     // its sender took it back before it was sent to a page
};

// What is kept for one window's page: events, and the bytes of their payloads.
struct KeptSize {
  std::size_t events = 0;
  std::size_t bytes = 0;
};
// An event is kept while fewer events than this are kept for the window's
// page, and while its bytes with those kept stay within the bytes.
inline constexpr KeptSize kKeptBound{1000, std::size_t(64) << 20};

// An owned RGBA image.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  static Image copy_of(const RgbaImage& image) {
    return {image.width, image.height, {image.pixels.begin(), image.pixels.end()}};
  }
};

class Window {
 public:
  Window(std::weak_ptr<AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  // Each fails only when the window no longer exists.
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> focus() const;
  Result<void> unminimize() const;
  Result<void> close() const;
  // Destroys the window at once: no close request, so no handler can keep it.
  Result<void> destroy() const;
  Result<void> set_title(std::string title) const;
  Result<void> set_min_size(double width, double height) const;
  Result<void> set_size(double width, double height) const;
  Result<void> set_icon(Image icon) const;
  Result<void> eval(std::string script) const;
  Result<void> on_event(std::function<void(WindowEvent&)> handler) const;
  // On the main thread with its page's state, at once and at each change.
  Result<void> on_page(std::function<void(const PageState&)> handler) const;
  // Loads the window's page again with its ends counted afresh: a page given
  // up after ends in a row gets another round, and its notice goes. A page
  // that does not respond has its web process ended first, so that a fresh
  // one loads it. Its menu's Reload does the same.
  Result<void> reload() const;
  // The page of the app the window shows from now on: every later load of
  // its page (a reload, whoever asks for it) loads this one. The document
  // shown now stays.
  Result<void> set_page(std::string app_path) const;
  // Runs `fn` on the main thread with the window's WebKitWebView*.
  Result<void> with_webview(std::function<void(void* webkit_web_view)> fn) const;
  // Waits for the main thread when called elsewhere.
  bool is_visible() const;

 private:
  std::weak_ptr<AppCore> core_;
  std::string label_;
};

struct InvokeCall {
  std::string command;
  json::Value args;  // an object
  std::string window_label;
  std::string webview_label;
  // Which document of the window the call came from: each new one (a
  // reload, a new web process) has another number.
  std::uint64_t page = 0;
  // That document has gone (a later one replaced it, or its web process
  // ended) before its call reached the app: nothing it is answered reaches
  // a page the user sees.
  bool page_ended = false;
  std::vector<CommandGrant> grants;  // framework commands only
  Responder responder;
  std::weak_ptr<AppCore> core;
  ChannelMaker make_channel;

  // The app (the call must come from the framework).
  App app() const;
  Window window() const { return Window(core, window_label); }
  // The channel named by args[key] ("__CHANNEL__:N"); fails with
  // "invalid args `<key>` for command `<command>`: ..." otherwise.
  Result<Channel> channel(std::string_view key) const;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayOptions {
  std::string id;  // empty: the framework's default with a per-process counter
  std::optional<Image> icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void(App&, const std::string& item_id)> on_menu;
};

class TrayIcon {
 public:
  struct State;
  explicit TrayIcon(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void set_icon(std::optional<Image> icon) const;
  void set_tooltip(std::string text) const;
  void set_visible(bool visible) const;
  const std::string& id() const;

 private:
  std::shared_ptr<State> state_;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs once on the main thread while the app is built, before any window.
  virtual Result<void> init(App& app) {
    (void)app;
    return {};
  }
  // Whether `init` needs no display, and so runs before the toolkit opens
  // one (a launch that ends in `init` never needs a display).
  virtual bool init_before_display() const { return false; }
  // "plugin:<name>|<command>"; false when the plug-in has no such command.
  virtual bool handle(std::string_view command, InvokeCall& call) = 0;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Opens a window at run time; waits for the main thread when called elsewhere.
  Result<Window> create_window(WindowDefinition definition) const;

  // To every page that listens for `event` (or for "*").
  Result<void> emit(std::string_view event, const json::Value& payload) const;
  Result<void> emit_to(std::string_view window_label, std::string_view event,
                       const json::Value& payload) const;
  // To the page of one window, kept until a listener of it for `event` (or
  // "*") has heard it: a page that listens late, a new document (a reload)
  // and a page whose web process ended and is loaded again all get it, and
  // one page hears it once. Kept events reach the page in the order they
  // were emitted, one at a time. `done`, once on the main thread, says what
  // became of it; an event that comes while the window keeps its bound
  // (kept_bound) is not kept (OverBound). `sendable`, asked on the main
  // thread right before it goes to a page, may take it back: false drops it
  // unsent (Withdrawn). `to_others`: a plain copy goes to the pages of the
  // other windows that listen then, once a page of its own heard it, and
  // none while it was not. Whether it was kept; fails, without calling
  // `done`, only for a bad event name or a window that does not exist.
  Result<bool> emit_kept(std::string_view window_label, std::string_view event,
                         const json::Value& payload, std::function<void(KeptEnd)> done = {},
                         std::function<bool()> sendable = {}, bool to_others = false) const;
  // What is kept for the page of window `label` now, and the bound. Any thread.
  KeptSize kept_for(std::string_view window_label) const;
  KeptSize kept_bound() const;
  // Whether the page of window `label` has a listener for `event` (or "*")
  // now: not before its document's first listener, nor once its web process
  // ended. Any thread.
  bool page_hears(std::string_view window_label, std::string_view event) const;
  // On the main thread with every window's page state and its label: at
  // once for the windows open now, and at each change of any window's page,
  // also of windows opened later (Closed as the window goes).
  void on_pages(std::function<void(const std::string& label, const PageState&)> handler) const;
  // The app is about to end: a page whose web process ends from now on is
  // not loaded again.
  void quitting() const;

  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return states().manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return states().template get<T>();
  }

  const ApplicationContext& context() const;
  const RgbaImage& default_window_icon() const;
  std::filesystem::path resource_dir() const;
  AssetScope& asset_scope() const;
  std::shared_ptr<Plugin> plugin(std::string_view name) const;

  Result<TrayIcon> create_tray(TrayOptions options) const;

  // Ends the event loop; run() returns `code`. The exit hooks run first.
  void exit(int code) const;
  // Starts the program again, replacing this process, with the command
  // line restart_args gives (by default the first one): the program at the
  // path its launch named, links not followed (an update's new file there,
  // or the file a re-pointed link names), or the running image where that
  // path names nothing. The restart gate may refuse it: its
  // error, and nothing is done. Else the exit hooks run and what was kept
  // for the pages is given up, but what is on its way to one; the main loop
  // then handles what reached it meanwhile (the page's answers) and, while
  // the restart's wait says so or such an answer is due, at most
  // kRestartAnswerWait more; then a round trip with each page makes sure
  // what it posted before has been handled, and its calls wait from then
  // on. Then, unless restart_replaces says no, the rest kept is given up,
  // the restart hooks run and the command line is decided and run; a quit
  // that overtakes the restart (restart_overtaken) cuts the waits short. No
  // descriptor of this image passes into the new one. Should the exec fail,
  // the restart-failed hook, then `failed`, hear why, on the main thread.
  Result<void> restart(std::function<void(const std::string&)> failed = {}) const;
  // The current document of the window `label` (a number that changes with
  // each document and each end of its web process; an InvokeCall's `page`
  // names one); none without that window. Main thread.
  std::optional<std::uint64_t> document(std::string_view label) const;
  void run_on_main(std::function<void()> fn) const;
  // Runs `fn` on the main thread after what is queued there already, also
  // when called there (never at once).
  void post_to_main(std::function<void()> fn) const;

  // Page calls discarded because they lacked the invoke key.
  std::uint64_t dropped_calls() const;
  // Pings sent to the pages of every window so far (diagnostics).
  std::uint64_t pings_sent() const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  StateRegistry& states() const;
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(std::shared_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    registry().manage(std::move(value));
    return *this;
  }
  Builder& setup(std::function<Result<void>(App&)> hook);
  Builder& invoke_handler(InvokeHandler handler);
  // Runs once, before the app ends by any road (App::exit, a page's exit,
  // restart), on the thread that ends it.
  Builder& on_exit(std::function<void()> hook);
  // Runs right before a restart replaces the process, once it is decided:
  // what was kept for the pages was given up (KeptEnd::AppEnded).
  Builder& on_restart(std::function<void()> hook);
  // Runs right before a restart's exec, once all else of the image before
  // is done, on the thread that execs: one of its own, which the main
  // thread waits for (should the exec fail, on_restart_failed follows).
  Builder& before_exec(std::function<void()> hook);
  // Asked first by a restart, on its thread (the main one): an error
  // refuses it, with the words the page's call is refused with.
  Builder& restart_gate(std::function<Result<void>()> gate);
  // Asked on the main thread before the restart decides its command line:
  // true while it is to wait (for a page's answer), at most
  // kRestartAnswerWait.
  Builder& restart_waits(std::function<bool(const App&)> waits);
  // Asked on the main thread while the restart waits: true once a quit has
  // overtaken it, which then goes to its last step at once (and
  // restart_replaces drops it).
  Builder& restart_overtaken(std::function<bool()> overtaken);
  // Asked on the main thread as the restart would replace the process:
  // false drops the restart (the hook then ends the app its own way).
  Builder& restart_replaces(std::function<bool()> replaces);
  // Commands a page may call while a restart holds its calls (from its
  // last round trip with the page on, so that none goes into the exec):
  // those that decide whether it restarts, such as the app's quit.
  Builder& unheld_calls(std::vector<std::string> commands);
  // The restart could not replace the process (why), on the main thread.
  Builder& on_restart_failed(std::function<void(const std::string&)> hook);
  // The command line a restart runs, from the first one (by default that one).
  Builder& restart_args(
      std::function<std::vector<std::string>(const std::vector<std::string>&)> args);
  // A variable set in the restarted image's environment alone ("NAME=value",
  // asked as the restart replaces the process), replacing this one's.
  Builder& restart_passes(std::function<std::string()> variable);
  // Runs on the main thread when the display goes away under the app (its X
  // server ended, an X error the toolkit would end the process on came, or a
  // restarted image finds it gone), with what happened: nothing of the
  // toolkit can run any more, so the hook ends the process; should it
  // return, the process ends with status 1.
  Builder& on_display_lost(std::function<void(const std::string& why)> hook);
  // How much each window keeps for its page (kKeptBound).
  Builder& kept_bound(KeptSize bound);
  // The first of the doubling waits before a page that keeps ending soon
  // after its reloads is loaded again (1 s).
  Builder& reload_first_wait(std::chrono::milliseconds wait);
  // How long a load (the first or a reload) may take to bring a document
  // before its web process is ended, as that of a page that stopped (10 s).
  Builder& load_wait(std::chrono::milliseconds wait);
  // How long a page may leave what it is sent (a ping after each event) or
  // its load unanswered before it counts as one that does not respond (5 s).
  Builder& answer_wait(std::chrono::milliseconds wait);
  // The scheme pages of the app are served on ("app": app://localhost/).
  Builder& app_scheme(std::string name);
  // Pages' console messages go to standard error, as the web engine writes
  // them ("CONSOLE INFO ..."): for developers, off by default.
  Builder& page_console(bool on);

  // Initialises GTK, runs the plug-ins' init, opens the windows marked
  // `create`. The context is owned by the app from here on.
  Result<App> build(ApplicationContext context, int argc, char** argv);

 private:
  StateRegistry& registry();
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The longest a restart waits for the page's answers before it decides.
inline constexpr std::chrono::milliseconds kRestartAnswerWait{3500};

// First in main, before any thread or child: what a restart of the app
// left for this image is taken over. The restart's variables leave the
// environment whatever they hold, so that no child of this image finds
// them, and are believed only together, their socket one connected to this
// session's bus; the process then takes the name it had before. The
// children the process has already are the image before's (its web
// engine's processes, killed should they run on past their bound; a service
// it started): each is reaped as it ends. Whether a restart started this
// image: it is the instance, whose name its image before held for it.
// `guarded`: this launch runs with the single-instance guard, whose image
// before held no name only where no session bus could be had; one without
// it holds none on any bus.
bool take_over_from_restart(bool guarded = true);
// Runs `hook` (once, on the thread that believes it) as the restart that
// started this image is believed: in take_over_from_restart where its image
// before held no name; on the bus once the single instance finds that the
// connection the restart carried holds the instance's name, or held it
// until a launch took it past the restart's bound. Never where no restart
// is believed. Set before take_over_from_restart.
void on_restart_believed(std::function<void()> hook);
// When the exec of the restart that started this image came
// (CLOCK_MONOTONIC, ns); 0 in an image no restart started.
std::int64_t restart_exec_at_ns();

// The program by the path its launch named, links not followed (a link to
// a versioned folder stays that link), where that is the running program;
// else the running program's own path. A restart runs what stands there
// then; empty when neither could be read.
std::filesystem::path program_path();

// Runs the event loop until App::exit; the setup hook runs first.
// Returns the exit code. A failed setup ends with "Failed to setup app: ...".
int run(App& app);

// A page left what the app asked of it (the quit's request, the restart's
// last round trip) unanswered past its bound: stuck by the app's own
// measure, whatever its main thread does when the end looks. No page can be
// mapped to its web process, so the end then kills every web process that
// is not idle in its loop's wait a moment after the end began. Any thread.
void note_unanswered_page();
// This image's end, which exits `status` and never returns. The web
// engine's processes hear that the app ends (their connections to it
// closed), then the caller's `last_writes` run, and then the process execs
// into a small image that watches the engine's processes, still its
// children, until they are gone, each looked at every millisecond: so this
// image's memory is given back while they end. A healthy one ends by itself,
// the network process once it wrote what the pages stored; one still there a
// second after the end began (a page's endless loop, a task that lasts, a
// loop of calls that wait, a thread parked) is killed, a stopped one at
// once, and the network process a second after the last web process went.
// No other child is touched. Where that image cannot be started, this one
// watches them. Any thread; called where nothing of the engine runs any
// more, since a web process's end would reload its page. One end runs: a
// second call, on another thread, waits for the first to end the process.
[[noreturn]] void exit_with_engine_end(int status, const std::function<void()>& last_writes);

}  // namespace tavrin::webview
