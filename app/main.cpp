// The executable: the run function and the setup step of the desktop client.
// The shell's pieces live in app/shell; this file wires them to the
// framework, the service client and the command table.
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/calls/call_commands.hpp"
#include "app/calls/call_media.hpp"
#include "app/calls/call_window_host.hpp"
#include "app/calls/ringtone.hpp"
#include "app/commands/all_commands.hpp"
#include "app/commands/app_settings.hpp"
#include "app/commands/bridge.hpp"
#include "app/commands/check_text.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/pending_items.hpp"
#include "app/commands/tray.hpp"
#include "app/context/generated_context.hpp"
#include "app/link/link_tasks.hpp"
#include "app/shell/app_paths.hpp"
#include "app/shell/clipboard.hpp"
#include "app/shell/desktop_env.hpp"
#include "app/shell/handover_queue.hpp"
#include "app/shell/helpers.hpp"
#include "app/shell/instance.hpp"
#include "app/shell/launch_args.hpp"
#include "app/shell/logging.hpp"
#include "app/shell/notifications.hpp"
#include "app/shell/openable_paths.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/page_events.hpp"
#include "app/shell/quit.hpp"
#include "app/shell/quit_signals.hpp"
#include "app/shell/quit_way.hpp"
#include "app/shell/webview_port.hpp"
#include "base/async/runtime.hpp"
#include "base/error.hpp"
#include "base/error_chain.hpp"
#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "base/owned_thread.hpp"
#include "base/paths.hpp"
#include "base/process_settings.hpp"
#include "base/start_signals.hpp"
#include "base/version.hpp"
#include "call/capture/screen_backend.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/supervisor.hpp"
#include "daemon-client/version_gate.hpp"
#include "proxy/pairing.hpp"
#include "proxy/server.hpp"
#include "webview/app.hpp"
#include "webview/assets.hpp"
#include "webview/plugins.hpp"

namespace tavrin {
namespace {

using shell::AppPort;

constexpr std::string_view kTarget = "tavrin_lib";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  log::flush();
  std::exit(101);
}

// What lives as long as the process and is reached from callbacks.
struct Process {
  std::unique_ptr<Runtime> runtime;
  webview::StateRegistry states;  // what the commands look up
  app::CommandRegistry registry;
  app::CommandEnv env;
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::shared_ptr<daemon::DaemonClient> client;
  std::shared_ptr<shell::CallNotices> notices = std::make_shared<shell::CallNotices>();
  std::unique_ptr<shell::NotificationCenter> notifications;
  std::shared_ptr<shell::WebviewPort> port;  // set by the setup step; a command state too
  std::unique_ptr<daemon::Supervisor> supervisor;
  // Later launches' hand-overs: kept until the page has taken what this
  // launch carried, then acted on one at a time.
  std::shared_ptr<shell::HandoverQueue> handovers = std::make_shared<shell::HandoverQueue>();
  // This launch's context request went to the context window, and a page
  // of that window has listened since: it has shown it.
  std::atomic<bool> context_relayed{false};
  std::atomic<bool> context_shown{false};
  // The single-instance plug-in, and whether a restarted instance took the
  // name from this one (main thread).
  std::shared_ptr<webview::Plugin> instance;
  bool replaced = false;
  bool gave_way = false;
  // This launch's command line, what it carried and its kinds.
  std::vector<std::string> arguments;
  shell::LaunchArgs launch;
  std::string carried;
  // What of it no page listed has been named, or went to another image.
  std::atomic<bool> drop_told{false};
};

Process& process() {
  static Process* p = new Process();  // never destroyed: threads may still use it at exit
  return *p;
}

AppPort& port() {
  return *process().port;
}

// Which of this launch's items a page of this process has listed (taken and
// said so): those left are what a restart carries on, and what an end drops.
struct Listed {
  bool ics = false, view = false, links = false, context = false;
  bool operator()(shell::Given given) const {
    switch (given) {
      case shell::Given::Nothing:
        return false;
      case shell::Given::Calendar:
        return ics;
      case shell::Given::ShareFile:
      case shell::Given::Seal:
      case shell::Given::Verify:
      case shell::Given::PrivacyMask:
        return view;
      case shell::Given::Context:
      case shell::Given::ContextPath:
      case shell::Given::ContextName:
        return context;
      default:  // the links
        return links;
    }
  }
};

template <class Pending>
bool none_left() {
  std::shared_ptr<Pending> pending = process().states.get<Pending>();
  return pending && !app::pending_left(*pending);
}

Listed listed_now() {
  return {none_left<app::PendingIcsOpen>(), none_left<app::PendingLaunchView>(),
          none_left<app::PendingLaunchLinks>(), process().context_shown.load()};
}

// The process ends: what its launch carried and no page listed is named,
// once. Not where another image takes it on (a restart's, or the instance
// this one gave way to), whose own words follow.
void tell_what_was_dropped() {
  Process& p = process();
  if (p.drop_told.exchange(true)) return;
  if (const std::string kinds = shell::launch_kinds(p.launch, listed_now()); kinds != "nothing")
    log::event(log::Level::Warn, kTarget, "what this launch carried was dropped: " + kinds);
}

// ---------------------------------------------------------------------------
// Commands of the shell.

void quit_app_command(app::Command& cmd) {
  // The framework's exit answers after the loop has been asked to end.
  cmd.resolve(json::Value());
  shell::quit_app(port());
}

Task<void> submit_deep_link_command(app::Command cmd) {
  auto link = cmd.arg<std::string>("link");
  if (!link) co_return;
  if (auto r = shell::submit_deep_link(port(), *link); !r)
    co_return cmd.reject_text(r.error().text());
  cmd.resolve(json::Value());
}

std::optional<std::string> packaged_notification_icon() {
  if (!process().port) return std::nullopt;
  std::filesystem::path dir = process().port->app().resource_dir();
  if (dir.empty()) return std::nullopt;
  std::string path = (dir / "icons/notification.png").string();
  if (!is_valid_utf8(path)) return std::nullopt;
  return path;
}

Task<void> send_system_notification_command(app::Command cmd) {
  shell::NotificationRequest r;
  auto title = cmd.arg<std::string>("title");
  if (!title) co_return;
  r.title = std::move(*title);
  struct Key {
    const char* key;
    std::optional<std::string> shell::NotificationRequest::*field;
  } keys[] = {{"body", &shell::NotificationRequest::body},
              {"notificationType", &shell::NotificationRequest::notification_type},
              {"channelSaid", &shell::NotificationRequest::channel_said},
              {"threadId", &shell::NotificationRequest::thread_id},
              {"senderAid", &shell::NotificationRequest::sender_aid},
              {"roomId", &shell::NotificationRequest::room_id},
              {"focus", &shell::NotificationRequest::focus},
              {"callId", &shell::NotificationRequest::call_id}};
  for (const Key& k : keys) {
    auto value = cmd.optional_arg<std::string>(k.key);
    if (!value) co_return;
    r.*k.field = std::move(*value);
  }
  if (auto key = shell::call_key_of(r)) process().notices->reserve(*key);
  std::optional<std::string> brand;
  if (auto state = process().states.get<app::BrandIconState>()) {
    std::lock_guard lock(state->mu);
    brand = state->path;
  }
  std::string icon = shell::choose_notification_icon(brand, packaged_notification_icon());
  process().notifications->show(shell::build_notify_message(r, std::move(icon)), std::move(r));
  cmd.resolve(json::Value());
}

Task<void> call_notification_withdraw_command(app::Command cmd) {
  auto call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  if (auto id = process().notices->withdraw(*call_id)) process().notifications->close(*id);
  cmd.resolve(json::Value());
}

Task<void> system_do_not_disturb_command(app::Command cmd) {
  auto started = Clock::now();
  shell::Banners banners = shell::gnome_banners_enabled();
  auto left = std::chrono::milliseconds(1500) -
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  std::optional<bool> inhibited;
  if (left.count() > 0)
    inhibited = co_await process().runtime->blocking(
        [left] { return process().notifications->inhibited(left); });
  if (Clock::now() - started > std::chrono::milliseconds(1500))
    co_return cmd.resolve(json::Value());
  auto answer = shell::combine_do_not_disturb(banners, inhibited);
  cmd.resolve(answer ? json::Value(*answer) : json::Value());
}

void register_shell_commands(app::CommandRegistry& registry) {
  registry.add_inline("quit_app", quit_app_command);
  registry.add_task("submit_deep_link", submit_deep_link_command);
  registry.add_task("send_system_notification", send_system_notification_command);
  registry.add_task("call_notification_withdraw", call_notification_withdraw_command);
  registry.add_task("system_do_not_disturb", system_do_not_disturb_command);
}

// A click on a notification: calls bring the main window up first.
void on_notification_action(const shell::NotificationRequest& request, const std::string& action) {
  if (!process().port) return;
  shell::emit_notification_action(port(), shell::call_key_of(request).has_value(),
                                  shell::notification_action_payload(request), action);
}

// ---------------------------------------------------------------------------
// The shell's side of the service link tasks.

class PagePort final : public app::PageEventSink {
 public:
  Result<void> emit(std::string_view name, std::string payload_json) override {
    auto payload = json::parse(payload_json);
    if (!payload) return std::unexpected(Error("payload is not JSON"));
    return port().emit(name, *payload);
  }
};

class OpenableHook final : public app::OpenablePaths {
 public:
  explicit OpenableHook(std::shared_ptr<shell::OpenablePaths> paths) : paths_(std::move(paths)) {}
  Task<void> add(std::vector<std::string> paths) override {
    return paths_->allow_all(*process().runtime, std::move(paths));
  }

 private:
  std::shared_ptr<shell::OpenablePaths> paths_;
};

class QuitHook final : public app::GracefulQuit {
 public:
  void request() override { shell::request_graceful_quit(port()); }
};

class MainWindowHook final : public app::MainWindow {
 public:
  bool exists() override { return port().has_window(shell::kMainWindow); }
  Result<void> show() override { return port().window(shell::kMainWindow, shell::WindowOp::Show); }
  Result<void> focus() override {
    return port().window(shell::kMainWindow, shell::WindowOp::Focus);
  }
};

class ProxyEvents final : public proxy::PageEventEmitter {
 public:
  Result<void> emit(std::string_view event, const json::Value& payload) override {
    return port().emit(event, payload);
  }
  Result<void> emit_kept(std::string_view event, const json::Value& payload) override {
    auto kept = port().emit_until_heard(shell::kMainWindow, event, payload, {});
    if (!kept) return std::unexpected(std::move(kept.error()));
    return {};
  }
};

app::LinkHooks link_hooks() {
  return {std::make_shared<PagePort>(),
          std::make_shared<OpenableHook>(process().states.get<shell::OpenablePaths>()),
          std::make_shared<QuitHook>(), std::make_shared<MainWindowHook>()};
}

// ---------------------------------------------------------------------------
// The tray.

class FrameworkTray final : public app::TrayHandle {
 public:
  explicit FrameworkTray(webview::TrayIcon tray) : tray_(std::move(tray)) {}
  Result<void> set_icon(const app::TrayImage& image) override {
    tray_.set_icon(webview::Image{image.width, image.height, image.rgba});
    return {};
  }
  Result<void> set_tooltip(const std::string& text) override {
    tray_.set_tooltip(text);
    return {};
  }

 private:
  webview::TrayIcon tray_;
};

// The brand icon also becomes the main window's icon.
class FrameworkMainWindowIcon final : public app::MainWindowIcon {
 public:
  explicit FrameworkMainWindowIcon(webview::App app) : app_(std::move(app)) {}
  bool exists() const override { return app_.window("main").has_value(); }
  Result<void> set_icon(const app::TrayImage& image) override {
    std::optional<webview::Window> window = app_.window("main");
    if (!window) return {};
    return window->set_icon(webview::Image{image.width, image.height, image.rgba});
  }

 private:
  webview::App app_;
};

void handle_tray_menu_event(webview::App&, const std::string& id) {
  app::handle_tray_menu(link_hooks(), id);
}

// ---------------------------------------------------------------------------
// Later launches.

void handle_handover(const shell::Handover& h, const shell::HandoverItem& item) {
  shell::SecondLaunchHooks hooks;
  hooks.start_sign_in_gate = [](std::string link, bool identification,
                                const shell::HandoverItem& item) {
    app::AutoLoginGate gate{
        [] { shell::bring_main_window_forward(port()); },
        [item](const std::string& l) { shell::emit_sp_auth_request_received(port(), l, item); }};
    item.claim_work();
    process().runtime->spawn(
        app::auto_login_gate(*process().client, std::move(gate), std::move(link), identification));
    // Asking the service may take long: the launch need not wait for it.
    if (identification) item.started();
  };
  shell::handle_second_launch(port(), hooks, h.argv, h.cwd, item);
}

// This process took the instance's name in a restart's gap, and the
// restarted instance took it back: all this launch carried and all that
// later launches handed to it go to that one (this one's pages, which may
// have shown some of it, go with it), and this one quits, refusing the
// launches it has not acted on, which go to that one too. What that one
// did not take is named in the log.
void give_way() {
  Process& p = process();
  if (!p.port || !p.instance || std::exchange(p.gave_way, true)) return;
  // All of it goes to that one, whose lines name what it did not take.
  p.drop_told.store(true);
  shell::begin_quitting(port());
  std::vector<webview::HandedLine> lines;
  std::vector<std::string> kinds;
  std::optional<std::string> cwd;
  if (char* here = ::getcwd(nullptr, 0)) {
    cwd = here;
    std::free(here);
  }
  if (p.carried != "nothing") {
    auto texts = shell::hand_over_args(p.arguments, cwd);
    if (texts) {
      lines.push_back({std::move(*texts), cwd.value_or("")});
      kinds.push_back(p.carried);
    } else {
      log::event(
          log::Level::Warn, kTarget,
          "what this launch carried was dropped: " + p.carried + " (" + texts.error().text() + ")");
    }
  }
  for (auto& [argv, folder] : p.handovers->acted_on()) {
    lines.push_back({std::move(argv), std::move(folder)});
    kinds.emplace_back();
  }
  webview::give_way_to_the_instance(
      *p.instance, std::move(lines), [kinds](std::vector<std::size_t> not_taken) {
        for (std::size_t i : not_taken) {
          if (kinds[i].empty())
            shell::log_dropped_item("arguments", "the restarted instance did not take it");
          else
            log::event(log::Level::Warn, kTarget,
                       "what this launch carried was dropped: " + kinds[i]);
        }
        shell::quit_app(port());
      });
  // Handed over: no page of this one lists it now.
  app::withdraw_pending(*p.states.get<app::PendingIcsOpen>());
  app::withdraw_pending(*p.states.get<app::PendingLaunchView>());
  app::withdraw_pending(*p.states.get<app::PendingLaunchLinks>());
}

// ---------------------------------------------------------------------------
// The setup step.

Result<void> setup_app(webview::App& app, const shell::LaunchArgs& args,
                       const std::optional<json::Value>& launch_view) {
  Process& p = process();
  p.port = std::make_shared<shell::WebviewPort>(app, p.runtime.get());
  // From the first quit on, later launches start as an instance of their own.
  p.port->on_quitting([] { process().handovers->close(shell::restart_under_way()); });
  p.port->on_ending([] {
    // A restart carries what no page listed to the restarted image.
    if (!shell::restart_under_way()) tell_what_was_dropped();
    process().handovers->finish(shell::restart_under_way());
  });
  p.states.manage<shell::AppPort>(p.port);
  p.states.manage<calls::CallWindowHost>(std::make_shared<calls::WebviewCallWindowHost>(app));
  p.states.manage<shell::Clipboard>(std::make_shared<shell::DesktopClipboard>(app));
  auto main_window = app.window(shell::kMainWindow);

  if (!shell::is_wayland_display() && main_window) {
    if (auto r = main_window->set_min_size(960, 560); !r)
      log::event(log::Level::Warn, kTarget, "could not set the main window's minimum size",
                 {{"error", r.error().chain_text()}});
  }

  std::optional<std::filesystem::path> dict_dir;
  if (std::filesystem::path resources = app.resource_dir(); !resources.empty())
    dict_dir = resources / "dict";
  if (auto build = app::start_spell_checker_build(p.states, dict_dir); !build)
    fatal("failed to spawn thread: " + build.error().chain_text());

  app::LinkHooks hooks = link_hooks();
  p.runtime->spawn(app::ensure_service_reachable_task(
      hooks, [] { return process().supervisor->ensure_service_running(); }));
  p.runtime->spawn(proxy::run_extension_proxy_task(*p.runtime, std::make_shared<ProxyEvents>(),
                                                   *p.client,
                                                   p.states.get<proxy::PairingManager>()));
  p.runtime->spawn(app::run_service_ws_link_task(*p.client));
  p.states.get<calls::CallMedia>()->attach_daemon_client(*p.client, *p.runtime);
  // Detecting the screen-share backend can wait on the session bus; later
  // callers find the answer kept.
  p.port->spawn_blocking([] { (void)call::capture::screen_share_backend(); });
  p.runtime->spawn(app::forward_service_events(hooks, *p.client));
  p.runtime->spawn(
      app::watch_service_restart(hooks, *p.client, process().states.get<daemon::RestartWatch>()));

  if (!main_window) fatal("the main window is missing");
  shell::use_document_viewer_cache(*main_window);
  // Every window's page state reaches the hand-over queue: its main page's
  // first listener lets later launches go ahead, and each item is answered
  // from the state of its own window's page. A quit that waits for the main
  // page's answer goes on without it once that page has ended.
  app.on_pages([](const std::string& label, const webview::PageState& state) {
    process().handovers->page_changed(label, state);
    if (label == shell::kMainWindow) shell::main_page_changed(port(), state);
    if (label == shell::kContextWindow && state.listening() && process().context_relayed.load())
      process().context_shown.store(true);
  });
  (void)main_window->on_event([window = *main_window](webview::WindowEvent& event) {
    if (shell::on_main_window_event(port(), shell::window_event_of(event),
                                    [&window] { shell::clear_web_cache(window); }))
      event.prevent_close = true;
  });

  const webview::RgbaImage& icon = app.default_window_icon();
  webview::Image icon_copy = webview::Image::copy_of(icon);
  shell::sweep_stale_tray_icons(shell::tray_icon_dir());

  webview::TrayOptions options;
  if (shell::temp_dir_can_hold(icon_copy.rgba.size())) {
    options.icon = icon_copy;
  } else {
    log::event(log::Level::Warn, kTarget,
               "starting tray without an icon: " + shell::system_temp_dir().string() +
                   " cannot stage an icon decode");
  }
  std::optional<std::string> label = shell::instance_label();
  options.tooltip = shell::tray_tooltip_text(std::nullopt, label, 0);
  options.menu = {{"show", "Show", true}, {"quit", "Quit", true}};
  options.on_menu = handle_tray_menu_event;
  auto tray = app.create_tray(std::move(options));
  if (!tray) return std::unexpected(tray.error());

  auto tray_state = std::make_shared<app::TrayState>();
  tray_state->tray = std::make_shared<FrameworkTray>(*tray);
  tray_state->base_icon = app::TrayImage{icon_copy.width, icon_copy.height, icon_copy.rgba};
  tray_state->instance_label = label;
  tray_state->icons = app::draw_unread_badge(tray_state->base_icon);
  app.manage(tray_state);
  p.states.manage(tray_state);
  auto brand = std::make_shared<app::BrandIconState>();
  app.manage(brand);
  p.states.manage(brand);
  p.states.manage(std::static_pointer_cast<app::MainWindowIcon>(
      std::make_shared<FrameworkMainWindowIcon>(app)));

  shell::install_quit_signals(port());

  if (args.context || args.context_path) {
    // On the GUI thread, where later launches' context requests go too, so
    // they follow this one in order.
    shell::ContextRequest request{args.context, args.context_path, args.context_name};
    port().spawn(
        [request] {
          port().post_to_gui([request] {
            process().context_relayed.store(
                shell::relay_context_file_update(port(), request).has_value());
          });
        },
        std::chrono::milliseconds(500));
  }
  if (launch_view && main_window) {
    (void)main_window->show();
    (void)main_window->focus();
  }
  log::event(log::Level::Info, kTarget, "desktop shell ready");
  // Taken back while this one started.
  if (p.replaced) give_way();
  // Later launches, also those that came while this one started, go ahead
  // once the main window's page listens, or after the bound.
  p.handovers->ready(
      {.act = handle_handover,
       .post = [app](std::function<void()> work) { app.post_to_main(std::move(work)); },
       .reload =
           [app](const std::string& label) {
             if (std::optional<webview::Window> window = app.window(label)) (void)window->reload();
           },
       .later = [](std::chrono::milliseconds delay,
                   std::function<void()> work) { port().spawn(std::move(work), delay); }});
  port().spawn([] { process().handovers->bound_passed(); }, shell::HandoverQueue::kPageBound);
  return {};
}

// ---------------------------------------------------------------------------

// What a later launch hands over: its paths resolved here, in its own
// folder, and the bytes of a calendar file's path kept. What it leaves out
// it says in one line; the plug-in says why a hand-over fails. A launch
// whose every argument was refused or ignored hands nothing over and ends
// with 1: the instance would act on none. The log's file keeps the failure
// and the paths left out, for the instance's reader.
Result<std::vector<std::string>> hand_over_args(const std::vector<std::string>& argv) {
  std::optional<std::string> cwd;
  if (char* here = ::getcwd(nullptr, 0)) {
    cwd = here;
    std::free(here);
  }
  std::vector<std::string> left_out;
  auto texts = shell::hand_over_args(argv, cwd, &left_out);
  if (!texts) {
    log::file_event(log::Level::Warn, kTarget,
                    "a later launch was not handed over: " + texts.error().text());
    return texts;
  }
  for (const std::string& line : left_out)
    log::file_event(log::Level::Warn, kTarget, "a later launch left out a path: " + line);
  const shell::LaterLaunchWords said = shell::later_launch_words(argv, std::move(left_out));
  if (!said.line.empty()) std::fprintf(stderr, "%s\n", said.line.c_str());
  if (!said.refused.empty()) {
    log::file_event(log::Level::Warn, kTarget,
                    "a later launch was not handed over: nothing to hand over: " + said.refused);
    log::flush();
    std::exit(1);
  }
  return texts;
}

template <class T>
void manage_both(webview::Builder& builder, std::shared_ptr<T> value) {
  process().states.manage(value);
  builder.manage(std::move(value));
}

[[noreturn]] void run_desktop_app(int argc, char** argv) {
  tavrin::apply_process_settings();
  // What a restart says the first image started with counts once that
  // restart is believed: a launcher's environment may hold anything.
  webview::on_restart_believed([] { (void)note_carried_start_signals(); });
  // Run without the guard, the image before held no name on any bus.
  const bool guarded =
      shell::single_instance_identity(shell::multi_instance_flag(shell::process_args(argc, argv)),
                                      shell::instance_label())
          .has_value();
  // A restarted image is the instance, whose name the image before held for
  // it: a quit signal quits it. Any other launch is none until it knows.
  if (webview::take_over_from_restart(guarded)) {
    shell::this_launch_is_the_instance();
    // A quit signal held across the exec has had its time since.
    shell::count_held_quits_from(webview::restart_exec_at_ns());
  }
  // A launch that hands over needs no log file: without one, standard error.
  std::optional<std::string> no_log_file;
  auto log_handle = shell::setup_logging(&no_log_file);
  if (!log_handle) fatal(log_handle.error().chain_text());

  auto client = daemon::daemon_client_from_config();
  if (!client)
    fatal("failed to initialize daemon client from config: " +
          tavrin_error_from_foreign(client.error()).diagnostic());
  Process& p = process();
  p.client = std::make_shared<daemon::DaemonClient>(std::move(*client));

  std::vector<std::string> arguments = shell::process_args(argc, argv);
  shell::LaunchNotes notes;
  shell::LaunchArgs launch = shell::parse_launch_args(arguments, &notes);
  p.arguments = arguments;
  p.launch = launch;
  p.carried = shell::launch_kinds(launch);
  std::optional<json::Value> launch_view = shell::launch_view_of(launch);
  bool multi = shell::multi_instance_flag(arguments);

  webview::Builder builder;
  builder.plugin(webview::opener_plugin())
      .plugin(webview::clipboard_plugin())
      .plugin(webview::dialog_plugin())
      .plugin(webview::notification_plugin())
      .plugin(webview::process_plugin());
  std::optional<std::string> identity =
      shell::single_instance_identity(multi, shell::instance_label());
  std::shared_ptr<webview::Plugin> instance;
  if (identity) {
    std::optional<std::string> bus_name;
    if (multi) bus_name = *identity + ".SingleInstance";
    builder.plugin(instance = webview::single_instance_plugin(
                       [](webview::App&, std::vector<std::string> args, std::string cwd,
                          webview::LaunchReply reply) {
                         // Answered once a page has its item: the later launch ends only then.
                         process().handovers->arrive(
                             {std::move(args), std::move(cwd),
                              [reply](shell::LaunchAnswer answer, const std::string& why) {
                                switch (answer) {
                                  case shell::LaunchAnswer::Taken:
                                    return reply.taken();
                                  case shell::LaunchAnswer::Refused:
                                    return reply.refused();
                                  case shell::LaunchAnswer::Failed:
                                    return reply.failed(why);
                                }
                              }});
                       },
                       bus_name, webview::kHandOverAnswerWait, hand_over_args,
                       // From here a quit signal quits the instance; before, it ended
                       // this launch (Ctrl+C, or a closed terminal).
                       shell::this_launch_is_the_instance,
                       [] {
                         if (process().port) return shell::quit_on_bus_closed(port());
                         // The session ends: nothing was shown yet, nothing to save.
                         log::event(log::Level::Warn, kTarget,
                                    "the session bus closed while the app started: it ends");
                         tell_what_was_dropped();
                         webview::exit_with_engine_end(0, log::flush);
                       },
                       [] {
                         process().replaced = true;
                         give_way();
                       },
                       shell::this_launch_is_not_the_instance));
  }
  process().instance = instance;
  if (!instance) shell::this_launch_is_the_instance();
  // Developers see the page's console (and so each event it lists).
  if (const char* console = std::getenv("TAVRIN_PAGE_CONSOLE"); console && *console == '1')
    builder.page_console(true);

  manage_both(builder, p.client);
  manage_both(builder, std::make_shared<shell::OpenablePaths>());
  manage_both(builder, std::shared_ptr<shell::Opener>(std::make_shared<shell::DesktopOpener>()));
  manage_both(builder, std::make_shared<calls::CallMedia>());
  manage_both(builder, std::make_shared<calls::Ringtone>());
  manage_both(builder, p.notices);
  auto ics = std::make_shared<app::PendingIcsOpen>();
  ics->path = launch.ics_path;
  manage_both(builder, ics);
  auto view = std::make_shared<app::PendingLaunchView>();
  view->view = launch_view;
  manage_both(builder, view);
  auto links = std::make_shared<app::PendingLaunchLinks>();
  links->links = shell::launch_link_entries(launch);
  manage_both(builder, links);
  // The program at the path its launch named, as it was at start, so that
  // a replaced file or a re-pointed link is noticed.
  std::optional<daemon::ExeFingerprint> exe;
  if (const std::filesystem::path program = webview::program_path(); !program.empty())
    exe = daemon::fingerprint_executable(program);
  manage_both(builder, std::make_shared<daemon::RestartWatch>(exe, std::string(kBuildVersion)));
  manage_both(builder, std::make_shared<shell::LogFilterHandle>(*log_handle));
  manage_both(builder, proxy::pairing_manager_at_startup());

  builder.setup(
      [launch, launch_view](webview::App& app) { return setup_app(app, launch, launch_view); });
  // Every road out (the page's own exit or restart too) first lets later
  // launches go elsewhere.
  builder.on_exit([] {
    if (process().port) shell::begin_quitting(port());
  });
  // A quit under way refuses a restart; one under way holds the quit
  // signals for the new image.
  builder.restart_gate([]() -> Result<void> {
    if (!process().port) {
      log::event(log::Level::Info, kTarget,
                 "a restart was asked while the app starts: it is not restarted");
      return std::unexpected(Error("the app is starting, so it does not restart"));
    }
    return shell::restart_may_begin();
  });
  // A quit meanwhile (a signal, the page's, the tray's) drops the restart at
  // once: the app quits.
  builder.restart_overtaken([] { return shell::restart_quit_held(); });
  // The page's Quit reaches the app while a restart holds the page's calls:
  // made before the restart is decided, it drops it.
  builder.unheld_calls({"quit_app"});
  builder.restart_replaces([] { return shell::restart_may_replace(port()); });
  // What later launches were told was taken and no page heard goes with the
  // process: one line each.
  builder.on_restart([] {
    if (process().port) port().ends_at_once();
  });
  // The restarted image comes with the quit signals blocked: it is told what
  // the app started with, for the programs it starts for the user.
  builder.restart_passes(shell::start_signals_for_the_restart);
  // A quit signal sent to one thread alone would go with it: the process
  // gets it, for the new image.
  builder.before_exec(shell::carry_thread_signals_across_exec);
  builder.on_restart_failed([](const std::string& why) { shell::restart_failed(port(), why); });
  // What the main window's document has been handed of this launch's items
  // and not said it listed: the restart waits for its answer (or its end),
  // so that the item is on one page only.
  builder.restart_waits([ics, view, links](const webview::App& app) {
    const std::optional<std::uint64_t> page = app.document(shell::kMainWindow);
    return page &&
           (app::pending_unconfirmed_by(*ics, *page) || app::pending_unconfirmed_by(*view, *page) ||
            app::pending_unconfirmed_by(*links, *page));
  });
  // A restart acts on nothing a page has shown already: only what this
  // launch carried and no page has listed yet goes to the new one.
  builder.restart_args(
      [](const std::vector<std::string>& argv) { return shell::restart_args(argv, listed_now()); });
  // The display gone, nothing of the window can run: the end runs at once.
  builder.on_display_lost([](const std::string& why) {
    if (process().port) return shell::end_on_display_lost(port(), why);
    log::event(log::Level::Warn, kTarget,
               "the display went away (" + why + ") while the app started: it ends");
    tell_what_was_dropped();
    log::flush();
  });

  app::register_all_commands(p.registry);
  calls::register_call_commands(p.registry);
  register_shell_commands(p.registry);
  builder.invoke_handler(
      [](webview::InvokeCall& call) { return app::dispatch_invoke(*process().dispatcher, call); });

  auto table = webview::read_asset_blob(tavrin_front_end_assets());
  if (!table) fatal("the generated context failed during creation: " + table.error().chain_text());
  webview::ApplicationContext context = app::build_generated_context_on_own_thread(*table);

  p.runtime = std::make_unique<Runtime>();
  p.env.states = &p.states;
  p.env.runtime = p.runtime.get();
  p.dispatcher = std::make_unique<app::Dispatcher>(p.registry, p.env);
  p.supervisor = std::make_unique<daemon::Supervisor>(*p.runtime);
  p.notifications = std::make_unique<shell::NotificationCenter>(p.notices, on_notification_action);

  // Before the single-instance name is taken (in build): a SIGTERM, SIGINT
  // or SIGHUP from here on goes through the app's own quit, which lets later
  // launches go first.
  // A quit signal whose bound passes while the app starts (its display or
  // its bus stalled) ends it then: what later launches were told gets its
  // lines, and the refusals go out on the bus first, briefly.
  shell::on_quit_before_setup([instance] {
    tell_what_was_dropped();
    process().handovers->finish();
    if (instance) webview::flush_single_instance(*instance, std::chrono::milliseconds(250));
  });
  shell::prepare_quit_signals();
  auto app = builder.build(std::move(context), argc, argv);
  if (!app) {
    // No page of this process will show what it carried (no display, no
    // running instance took it): the end names it.
    tell_what_was_dropped();
    fatal("error while building the application: " + app.error().chain_text());
  }
  // This process is the instance (a later launch ended in build): its own
  // launch is told here, once.
  log::event(log::Level::Info, kTarget, "this launch carried",
             {{"count", std::to_string(arguments.size())},
              {"kinds", shell::launch_kinds(launch)},
              {"ignored", shell::launch_ignored(launch, notes, false)}});
  shell::log_refused_links(notes, false);
  // The instance's own words: a later launch that handed over had its own.
  if (no_log_file)
    log::event(log::Level::Warn, kTarget, "logging to standard error only: " + *no_log_file);
  if (std::string left_out = shell::left_out_line(shell::launch_left_out(arguments, false));
      !left_out.empty())
    std::fprintf(stderr, "%s\n", left_out.c_str());
  int code = webview::run(*app);
  // The orderly end: the page's Quit, a failed restart. It is the end from
  // here: a quit signal meanwhile starts none of its own, and where one
  // came first, its end exits the process.
  if (!shell::way::begin_ending())
    for (;;) ::pause();
  tell_what_was_dropped();
  webview::exit_with_engine_end(code, [&] {
    process().handovers->finish();
    webview::flush_single_instance(*app);
    shell::end_quit_threads();
    // What the process's reaper still holds (teardowns, a name lookup) gets
    // a moment to end and be joined; a call's workers live on until their
    // release.
    process_threads().join(std::chrono::milliseconds(250));
    log::flush();
  });
}

}  // namespace
}  // namespace tavrin

// The quit signals are blocked before any library's initializer runs (one
// may start a thread, which would be born with them open): from the
// executable's preinit array, which runs before every shared object's.
namespace {

void block_quit_signals_first(int, char**, char** envp) {
  tavrin::shell::block_quit_signals(envp);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const block_quit_signals_at_load)(
    int, char**, char**) = block_quit_signals_first;

}  // namespace

// The web engine starts its processes, and GLib the programs it launches,
// with the signal mask of the thread that starts them, where the quit
// signals are blocked. The engine's processes start with the engine's mask
// instead, every other program with the mask and the ignored signals the
// app started with, as its own children do (base/child_process.cpp sets
// theirs): through posix_spawn, and through fork for the roads GLib forks on.
extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attrs, char* const argv[], char* const envp[]) {
  return tavrin::shell::spawn_with_the_apps_mask("posix_spawn", pid, path, actions, attrs, argv,
                                                 envp);
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attrs, char* const argv[],
                            char* const envp[]) {
  return tavrin::shell::spawn_with_the_apps_mask("posix_spawnp", pid, file, actions, attrs, argv,
                                                 envp);
}

int main(int argc, char** argv) {
  tavrin::shell::give_forked_children_the_apps_mask();
  tavrin::run_desktop_app(argc, argv);
}
