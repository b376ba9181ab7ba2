// A real window under Xvfb: the page calls table commands through the bridge
// and the dispatcher, and sees answers in the page's own terms; the embedded
// front end shows the service link's state, what the first launch carried and
// a service that does not answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <span>

#include "app/commands/all_commands.hpp"
#include "app/commands/bridge.hpp"
#include "app/commands/pending_items.hpp"
#include "app/context/generated_context.hpp"
#include "app/link/link_tasks.hpp"
#include "app/shell/launch_links.hpp"
#include "base/async/runtime.hpp"
#include "base/config.hpp"
#include "base/json/reader.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/version_gate.hpp"
#include "daemon-client/ws.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/gui_home.hpp"
#include "webview/app.hpp"
#include "webview/assets.hpp"

std::span<const std::uint8_t> dispatch_gui_site_assets();

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

json::Value g_report;
webview::App* g_app = nullptr;

// Stands in for quit_app: keeps the page's report and ends the loop.
void take_report(Command& cmd) {
  g_report = cmd.args();
  cmd.resolve(json::Value());
  if (g_app) g_app->exit(0);
}

// Serves `assets` in a real window whose page calls go through the real
// dispatcher (every table command, quit_app taking the report); `setup` runs
// once the app is ready. The exit code of the event loop.
// `serve`, when given, registers what is served instead of every command.
int run_page(std::span<const std::uint8_t> assets, webview::StateRegistry& states, Runtime& runtime,
             std::function<Result<void>(webview::App&)> setup,
             const std::function<void(CommandRegistry&)>& serve = {}) {
  CommandRegistry registry;
  serve ? serve(registry) : register_all_commands(registry);
  registry.add_inline("quit_app", take_report);
  CommandEnv env{&states, &runtime};
  Dispatcher dispatcher(registry, env);

  auto table = webview::read_asset_blob(assets);
  if (!table) return -1;
  webview::Builder builder;
  builder.invoke_handler(
      [&dispatcher](webview::InvokeCall& call) { return dispatch_invoke(dispatcher, call); });
  builder.setup(std::move(setup));
  char arg0[] = "dispatch_gui_test";
  char* argv[] = {arg0, nullptr};
  g_report = json::Value();
  auto app = builder.build(build_generated_context(*table), 1, argv);
  if (!app) {
    ADD_FAILURE() << app.error().chain_text();
    return -1;
  }
  g_app = &*app;
  int code = tavrin::test::run_loop(*app);
  g_app = nullptr;
  return code;
}

TEST(DispatchGuiTest, PageCallsReachTheDispatcherThroughTheBridge) {
  tavrin::test::GuiHome home("dispatch-gui");
  setenv("TAVRIN_DEFAULTS_PATH", (home.path / "none.json").c_str(), 1);

  webview::StateRegistry states;
  Runtime runtime(Runtime::Options{2, 2});
  EXPECT_EQ(run_page(dispatch_gui_site_assets(), states, runtime,
                     [](webview::App& app) -> Result<void> {
                       tavrin::test::after(60s, [app] { app.exit(2); });
                       return {};
                     }),
            0);

  const json::Value* report = g_report.find("report");
  ASSERT_TRUE(report) << json::to_text(g_report);
  // A missing member fails the comparison instead of being dereferenced.
  auto at = [&](const char* pointer) {
    const json::Value* found = report->pointer(pointer);
    return found ? *found : json::Value("<no " + std::string(pointer) + ">");
  };
  EXPECT_EQ(at("/status/resolved"), json::Value());
  EXPECT_EQ(at("/voice/resolved"), json::Value(true));
  EXPECT_EQ(at("/config/resolved"), json::to_value(*load_app_config()));
  EXPECT_EQ(at("/missing/rejected"),
            json::Value("invalid args `config` for command `update_app_config`: command "
                        "update_app_config missing required key config"));
  EXPECT_EQ(at("/unknown/rejected"), json::Value("Command Get_room not found"));
  // A table command this registry does not serve: the ring tone is the
  // shell's, registered by the app beside the areas.
  EXPECT_EQ(at("/unserved/rejected/code"), json::Value("feature_unavailable"));
}

// Each tick reads the page's link state into quit_app's report once it says
// "connected", or after about 20 seconds whatever it says. A page slower to
// answer than a tick (a loaded machine) leaves the next tick due when the app
// ends, and the app runs it as it closes: then its window is gone.
bool read_page_state(const webview::App& app, int& tries) {
  if (!g_report.is_null()) return false;
  auto window = app.window("main");
  if (!window) return false;
  const bool last = ++tries >= 60;
  std::string script =
      "(() => { const s = document.getElementById('ws-state').textContent;"
      " if (s === 'connected' || " +
      std::string(last ? "true" : "false") +
      ") window.__webview.invoke('quit_app', {report: {state: s}}); })()";
  (void)window->eval(script);
  return !last;
}

TEST(DispatchGuiTest, TheFrontEndShowsTheServiceConnected) {
  tavrin::test::GuiHome home("dispatch-gui");
  tavrin::test::FakeService service;
  setenv("TAVRIN_SOCKET", service.socket_path().c_str(), 1);
  Runtime runtime(Runtime::Options{2, 2});
  daemon::ConnectivityConfig config{daemon::UnixConnectivity{service.socket_path(), std::nullopt}};
  auto client =
      std::make_shared<daemon::DaemonClient>(*daemon::DaemonClient::for_connectivity(config));
  runtime.spawn(run_service_ws_link_task(*client));
  ASSERT_TRUE(service.wait_for_handshakes(1, std::chrono::seconds(30)));

  webview::StateRegistry states;
  states.manage(client);
  EXPECT_EQ(run_page(tavrin_front_end_assets(), states, runtime,
                     [](webview::App& app) -> Result<void> {
                       tavrin::test::every(333ms, [app, tries = 0]() mutable {
                         return read_page_state(app, tries);
                       });
                       return {};
                     }),
            0);
  const json::Value* state = g_report.pointer("/report/state");
  ASSERT_TRUE(state) << "no report from the page: " << json::to_text(g_report);
  EXPECT_EQ(*state, json::Value("connected")) << json::to_text(g_report);
}

// The page's events through the framework, as the shell sends them.
class PageEvents final : public PageEventSink {
 public:
  explicit PageEvents(webview::App app) : app_(std::move(app)) {}
  Result<void> emit(std::string_view name, std::string payload_json) override {
    return app_.emit(name, *json::parse(payload_json));
  }

 private:
  webview::App app_;
};

// The service link of the last test: brought up only once the page has
// started, as a link that connects after the page loaded.
struct LateLink {
  webview::App app;
  tavrin::test::FakeService* service;
  Runtime* runtime;
  std::shared_ptr<daemon::DaemonClient> client;
  std::shared_ptr<daemon::RestartWatch> watch;
  bool started = false;
  int tries = 0;
};

// Each tick: a started page says so with one request the service sees
// ("/app-settings"), which brings the link up; then the service version the
// page shows goes into quit_app's report once there is one, or after about
// 20 seconds whatever it shows. Answered, or its window gone: no more ticks.
bool read_service_version(LateLink& link) {
  if (!g_report.is_null()) return false;
  auto window = link.app.window("main");
  if (!window) return false;
  if (!link.started && link.service->count("GET", "/app-settings") > 0) {
    link.started = true;
    link.service->route("GET", "/version", {200, R"({"version":"0.9.1"})"});
    LinkHooks hooks;
    hooks.events = std::make_shared<PageEvents>(link.app);
    link.runtime->spawn(watch_service_restart(hooks, *link.client, link.watch));
    link.runtime->spawn(run_service_ws_link_task(*link.client));
  }
  const bool last = ++link.tries >= 60;
  std::string script =
      "(() => { if (document.documentElement.dataset.ready !== 'true') return;"
      " if (!window.__told) { window.__told = true;"
      " window.__webview.invoke('get_app_settings', {}).catch(() => {}); }"
      " const v = document.getElementById('service-version').textContent;"
      " if (v !== '\u2014' || " +
      std::string(last ? "true" : "false") +
      ") window.__webview.invoke('quit_app', {report: {version: v}}); })()";
  (void)window->eval(script);
  return !last;
}

TEST(DispatchGuiTest, TheFrontEndShowsTheServiceVersionOnceConnected) {
  tavrin::test::GuiHome home("dispatch-gui");
  tavrin::test::FakeService::Options options;
  options.version = "0.9.1";
  tavrin::test::FakeService service(options);
  // Nothing to learn before the link is up: a page that asks only at its
  // start never shows a version.
  service.route("GET", "/version", {503, ""});
  setenv("TAVRIN_SOCKET", service.socket_path().c_str(), 1);
  Runtime runtime(Runtime::Options{2, 2});
  daemon::ConnectivityConfig config{daemon::UnixConnectivity{service.socket_path(), std::nullopt}};
  auto client =
      std::make_shared<daemon::DaemonClient>(*daemon::DaemonClient::for_connectivity(config));
  auto watch = std::make_shared<daemon::RestartWatch>(std::nullopt, "0.7.3+test");
  webview::StateRegistry states;
  states.manage(client);
  states.manage(watch);

  EXPECT_EQ(run_page(tavrin_front_end_assets(), states, runtime,
                     [&](webview::App& app) -> Result<void> {
                       tavrin::test::every(333ms, [link = LateLink{app, &service, &runtime, client,
                                                                   watch}]() mutable {
                         return read_service_version(link);
                       });
                       return {};
                     }),
            0);
  daemon::stop_ws_tasks(*client);
  const json::Value* version = g_report.pointer("/report/version");
  ASSERT_TRUE(version) << "no report from the page: " << json::to_text(g_report);
  EXPECT_EQ(*version, json::Value("0.9.1")) << json::to_text(g_report);
}

// Reads the real page: each tick runs `body` there (a function body seeing
// `last`, true on the tick about 20 seconds in), and what it returns, unless
// null, goes into quit_app's report. A page that never reports is closed
// after a minute.
struct PageRead {
  webview::App app;
  std::string body;
  int tries = 0;
};

bool read_page(PageRead& read) {
  if (!g_report.is_null()) return false;
  auto window = read.app.window("main");
  if (!window) return false;
  const bool last = ++read.tries >= 60;
  std::string script =
      "(() => { if (document.documentElement.dataset.ready !== 'true') return;"
      " const last = " +
      std::string(last ? "true" : "false") + "; const report = (() => {" + read.body +
      "})(); if (report != null) window.__webview.invoke('quit_app', {report});"
      " })()";
  (void)window->eval(script);
  return !last;
}

int run_front_end(webview::StateRegistry& states, Runtime& runtime, std::string body,
                  std::function<bool(webview::App&)> tick = {},
                  const std::function<void(CommandRegistry&)>& serve = {}) {
  return run_page(
      tavrin_front_end_assets(), states, runtime,
      [&body, &tick](webview::App& app) -> Result<void> {
        tavrin::test::after(60s, [app] { app.exit(2); });
        tavrin::test::every(333ms, [read = PageRead{app, body}, tick, app]() mutable {
          if (tick && !tick(app)) return false;
          return read_page(read);
        });
        return {};
      },
      serve);
}

// The launch's three takes, with nothing to take.
void serve_no_launch_items(CommandRegistry& registry) {
  registry.add_inline("take_pending_launch_view", [](Command& cmd) { cmd.resolve(json::Value()); });
  registry.add_inline("take_pending_launch_links",
                      [](Command& cmd) { cmd.resolve(json::Value(json::Array{})); });
  registry.add_inline("take_pending_ics_open", [](Command& cmd) { cmd.resolve(json::Value()); });
}

const json::Value* reported(const char* pointer) {
  return g_report.pointer(std::string("/report") + pointer);
}

// The page with nothing pending from the launch, `emit` called on each tick
// with its number (from 1) before the page is read.
int run_front_end_hearing(const std::string& body,
                          const std::function<void(webview::App&, int)>& emit) {
  tavrin::test::GuiHome home("dispatch-gui");
  Runtime runtime(Runtime::Options{2, 2});
  webview::StateRegistry states;
  int ticks = 0;
  auto tick = [&](webview::App& app) {
    emit(app, ++ticks);
    return true;
  };
  return run_front_end(states, runtime, body, tick, serve_no_launch_items);
}

// The event list, oldest first, once the page says the launch's queues are
// listed.
constexpr const char* kEventList =
    "if (document.documentElement.dataset.launchItems !== 'listed' && !last) return null;"
    " return {events: [...document.querySelectorAll('#event-log li')].reverse().map((li) =>"
    " ({name: li.querySelector('code').textContent,"
    "   payload: li.querySelector('.payload').textContent}))};";

struct ListedEvent {
  std::string name;
  std::string fragment;  // of the payload shown
};

struct LaunchItemsCase {
  const char* title;
  bool queued;  // the three queues registered and filled; else none is
  std::vector<ListedEvent> listed;
};

const LaunchItemsCase kLaunchItemsCases[] = {
    {"queued at launch",
     true,
     {{"set-view", R"("view":"documents")"},
      {"enroll-link-received", R"({"link":"tavrin://enroll/e1"})"},
      {"channel-link-received", R"({"link":"tavrin://channel/ch1"})"},
      {"ics-file-opened", R"({"name":"invite.ics","text":"BEGIN:VCALENDAR)"}}},
    // A take that fails is listed as the console shows a failure.
    {"no queues",
     false,
     {{"take_pending_launch_view failed", "state not managed"},
      {"take_pending_launch_links failed", "state not managed"},
      {"take_pending_ics_open failed", "state not managed"}}},
};

json::Value launch_link(const char* event, const char* link) {
  return json::Value::object(
      {{"event", event}, {"payload", json::Value::object({{"link", link}})}});
}

void check_launch_items(const LaunchItemsCase& c) {
  tavrin::test::GuiHome home("dispatch-gui");
  // A real calendar file, its text far longer than the list may show.
  std::filesystem::create_directories(home.path / "files");
  const std::string calendar_path = (home.path / "files" / "invite.ics").string();
  {
    std::ofstream out(calendar_path, std::ios::binary);
    out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:u1@tavrin.invalid\r\n"
        << "DESCRIPTION:" << std::string(1 << 20, 'x') << "\r\n"
        << "END:VEVENT\r\nEND:VCALENDAR\r\n";
  }
  const std::string document_path = (home.path / "files" / "contract.pdf").string();

  Runtime runtime(Runtime::Options{2, 2});
  webview::StateRegistry states;
  auto view = std::make_shared<PendingLaunchView>();
  auto links = std::make_shared<PendingLaunchLinks>();
  auto ics = std::make_shared<PendingIcsOpen>();
  if (c.queued) {
    view->view = shell::view_request({.view = "documents", .file_path = document_path});
    links->links = {launch_link("enroll-link-received", "tavrin://enroll/e1"),
                    launch_link("channel-link-received", "tavrin://channel/ch1")};
    ics->path = calendar_path;
    states.manage(view);
    states.manage(links);
    states.manage(ics);
  }
  EXPECT_EQ(run_front_end(states, runtime, kEventList), 0);

  const json::Value* events = reported("/events");
  const json::Array* listed = events ? events->if_array() : nullptr;
  ASSERT_TRUE(listed) << json::to_text(g_report);
  ASSERT_EQ(listed->size(), c.listed.size()) << json::to_text(*events);
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const json::Value* name = (*listed)[i].find("name");
    const json::Value* shown = (*listed)[i].find("payload");
    const std::string* payload = shown ? shown->if_string() : nullptr;
    ASSERT_TRUE(name && payload) << json::to_text((*listed)[i]);
    EXPECT_EQ(name->if_string() ? *name->if_string() : json::to_text(*name), c.listed[i].name);
    EXPECT_NE(payload->find(c.listed[i].fragment), std::string::npos) << *payload;
    // A megabyte of calendar text is shortened in the list, its name kept.
    EXPECT_LT(payload->size(), 4000u) << c.listed[i].name;
  }
  if (c.queued) {
    const std::string* shown = (*listed)[0].find("payload")->if_string();
    EXPECT_NE(shown->find(document_path), std::string::npos) << *shown;
  }
  // Taken once each: nothing is left for a second look.
  EXPECT_FALSE(view->view.has_value());
  EXPECT_TRUE(links->links.empty());
  EXPECT_FALSE(ics->path.has_value());
}

TEST(DispatchGuiTest, TheFrontEndListsWhatTheLaunchQueuedAndEmptiesTheQueues) {
  for (const LaunchItemsCase& c : kLaunchItemsCases) {
    SCOPED_TRACE(c.title);
    check_launch_items(c);
  }
}

// A take that does not answer (a calendar file on a stalled mount) does not
// stop the page listing: what it hears is listed once the bound has passed,
// and the take's own item when it comes.
TEST(DispatchGuiTest, TheFrontEndListsWhatItHearsWhileATakeHangs) {
  tavrin::test::GuiHome home("dispatch-gui");
  Runtime runtime(Runtime::Options{2, 2});
  webview::StateRegistry states;
  static std::optional<Command> held;
  // Once a run: the page takes again to say it listed it.
  static bool taken;
  taken = false;
  // The launch's takes alone, the calendar file's held.
  auto serve = [](CommandRegistry& registry) {
    registry.add_inline("take_pending_launch_view",
                        [](Command& cmd) { cmd.resolve(json::Value()); });
    registry.add_inline("take_pending_launch_links", [](Command& cmd) {
      json::Array links;
      if (!std::exchange(taken, true))
        links.push_back(launch_link("channel-link-received", "tavrin://channel/at-launch"));
      cmd.resolve(json::Value(std::move(links)));
    });
    registry.add_inline("take_pending_ics_open",
                        [](Command& cmd) { held.emplace(std::move(cmd)); });
  };
  int ticks = 0, heard_at = 0;
  auto tick = [&](webview::App& app) {
    ++ticks;
    // Once the page listens, and its take hangs.
    if (!heard_at && held && app.page_hears("main", "channel-link-received")) {
      heard_at = ticks;
      (void)app.emit("channel-link-received",
                     json::Value::object({{"link", "tavrin://channel/heard"}}));
    }
    if (heard_at && ticks == heard_at + 21 && held) {  // past the page's bound
      held->resolve(json::Value::object({{"name", "late.ics"}, {"text", "BEGIN:VCALENDAR"}}));
      held.reset();
    }
    return true;
  };
  const std::string body =
      "const events = [...document.querySelectorAll('#event-log li')].reverse().map((li) =>"
      " li.querySelector('code').textContent + ' ' + li.querySelector('.payload').textContent);"
      " return events.length >= 3 || last ? {events} : null;";
  EXPECT_EQ(run_front_end(states, runtime, body, tick, serve), 0);
  held.reset();
  const json::Value* events = reported("/events");
  ASSERT_TRUE(events) << json::to_text(g_report);
  EXPECT_EQ(*events,
            json::Value(json::Array{
                json::Value(R"(channel-link-received {"link":"tavrin://channel/at-launch"})"),
                json::Value(R"(channel-link-received {"link":"tavrin://channel/heard"})"),
                json::Value(R"(ics-file-opened {"name":"late.ics","text":"BEGIN:VCALENDAR"})")}))
      << json::to_text(*events);
}

// The same event again, as each reconnect attempt while the service is
// down, is counted on its entry rather than listed anew, so the list (which
// costs the page memory for each entry it holds) stays one line long.
TEST(DispatchGuiTest, TheFrontEndCountsTheSameEventAgainOnItsEntry) {
  // From the tick the page listens for it on: one sent before, which no
  // listener heard, is not listed (a busy machine's page listens later).
  int from = 0;
  auto emit = [&from](webview::App& app, int tick) {
    if (!from && app.page_hears("main", "daemon:ws_state")) from = tick;
    if (!from) return;
    const int sent = tick - from;
    if (sent < 5) (void)app.emit("daemon:ws_state", json::Value("reconnecting"));
    if (sent == 5) (void)app.emit("daemon:ws_state", json::Value("connected"));
    if (sent == 6) (void)app.emit("daemon:ws_state", json::Value("reconnecting"));
  };
  const std::string body =
      "const events = [...document.querySelectorAll('#event-log li')].reverse().map((li) =>"
      " li.querySelector('code').textContent + ' ' + li.querySelector('.payload').textContent +"
      " li.querySelector('.times').textContent);"
      " return events.length >= 3 || last ? {events} : null;";
  EXPECT_EQ(run_front_end_hearing(body, emit), 0);
  const json::Value* events = reported("/events");
  ASSERT_TRUE(events) << json::to_text(g_report);
  EXPECT_EQ(*events, json::Value(json::Array{json::Value("daemon:ws_state \"reconnecting\" ×5"),
                                             json::Value("daemon:ws_state \"connected\""),
                                             json::Value("daemon:ws_state \"reconnecting\"")}))
      << json::to_text(*events);
}

// Every event the page hears is given a time, listed anew or counted again,
// yet the page builds no date formatter for it: each one costs the web
// process an ICU formatter it keeps. Every road to one (the Date methods,
// Intl.DateTimeFormat with or without new) is counted once the page runs.
TEST(DispatchGuiTest, TheFrontEndBuildsNoDateFormatterPerEvent) {
  // New entries and entries counted again.
  auto emit = [](webview::App& app, int tick) {
    if (tick >= 3)
      (void)app.emit("daemon:ws_state", json::Value(tick % 4 ? "reconnecting" : "connected"));
  };
  const std::string body =
      "const spy = window.__formatters || (window.__formatters = (() => {"
      "  const s = {built: 0, heard: 0};"
      "  const counted = (f) => new Proxy(f, {"
      "    construct(t, a, n) { s.built++; return Reflect.construct(t, a, n); },"
      "    apply(t, self, a) { s.built++; return Reflect.apply(t, self, a); }});"
      "  Intl.DateTimeFormat = counted(Intl.DateTimeFormat);"
      "  for (const m of ['toLocaleString', 'toLocaleDateString', 'toLocaleTimeString'])"
      "    Date.prototype[m] = counted(Date.prototype[m]);"
      "  window.__webview.listen('*', () => { s.heard++; });"
      "  return s; })());"
      " if (spy.heard < 12 && !last) return null;"
      " return {built: spy.built, heard: spy.heard, times: [...document.querySelectorAll("
      "   '#event-log li')].map((li) => li.querySelector('time').textContent +"
      "   li.querySelector('.times').textContent)};";
  EXPECT_EQ(run_front_end_hearing(body, emit), 0);
  const json::Value* heard = reported("/heard");
  const json::Value* built = reported("/built");
  const json::Array* times = reported("/times") ? reported("/times")->if_array() : nullptr;
  ASSERT_TRUE(heard && built && times) << json::to_text(g_report);
  EXPECT_GE(heard->as_f64().value_or(0), 12) << json::to_text(g_report);
  EXPECT_EQ(built->as_f64(), 0.0) << json::to_text(g_report);
  // Still a time on each entry, "×n" on those counted again.
  ASSERT_GE(times->size(), 3u) << json::to_text(g_report);
  bool counted = false;
  for (const json::Value& time : *times) {
    const std::string* text = time.if_string();
    ASSERT_TRUE(text) << json::to_text(time);
    EXPECT_TRUE(std::regex_search(*text, std::regex(R"(^\d{1,2}:\d{2}:\d{2})"))) << *text;
    counted = counted || text->find(" ×") != std::string::npos;
  }
  EXPECT_TRUE(counted) << json::to_text(g_report);
}

// What comes again unchanged while the service comes and goes (the link's
// state, the same restart verdict on each connection, the service still
// silent) leaves the page's state and notices as they are: each change is
// painted again.
TEST(DispatchGuiTest, TheFrontEndLeavesItsStateAloneWhenTheSameComesAgain) {
  const json::Value verdict = json::Value::object({{"daemon_version", "0.1.0"},
                                                   {"desktop_version", "0.7.3"},
                                                   {"reason", "service_behind"},
                                                   {"required", true}});
  auto emit = [&verdict](webview::App& app, int tick) {
    if (tick < 3) return;
    (void)app.emit("daemon:ws_state", json::Value("reconnecting"));
    (void)app.emit("app:restart_required", verdict);
  };
  // Watched once the notices show, so only what came again is seen.
  const std::string body =
      "const shown = (id) => !document.getElementById(id).hidden;"
      " if (!window.__changes) {"
      "   if (!shown('restart') || !shown('service-down')) return last ? {shown: false} : null;"
      "   const seen = window.__changes = {heard: 0, changes: []};"
      "   const watch = new MutationObserver((records) => { for (const r of records)"
      "     seen.changes.push(r.type + ' ' + (r.target.id || r.target.parentNode?.id || '')); });"
      "   for (const node of [document.getElementById('restart'),"
      "                       document.getElementById('service-down'),"
      "                       document.querySelector('.status')])"
      "     watch.observe(node, {subtree: true, childList: true, attributes: true,"
      "                          characterData: true});"
      "   window.__webview.listen('*', () => { seen.heard++; });"
      "   return null; }"
      " const seen = window.__changes;"
      " return seen.heard >= 12 || last ? {shown: true, heard: seen.heard,"
      "   changes: seen.changes, text: document.getElementById('restart-text').textContent} : "
      "null;";
  EXPECT_EQ(run_front_end_hearing(body, emit), 0);
  const json::Value* shown = reported("/shown");
  ASSERT_TRUE(shown && *shown == json::Value(true)) << json::to_text(g_report);
  EXPECT_GE(reported("/heard")->as_f64().value_or(0), 12) << json::to_text(g_report);
  EXPECT_EQ(*reported("/changes"), json::Value(json::Array{})) << json::to_text(g_report);
  EXPECT_EQ(*reported("/text"),
            json::Value("The service (0.1.0) and this app (0.7.3) do not match (service_behind)."));
}

// While the service stays down the page asks about it less and less often:
// after 5 s, then 10 s, doubling; a new state of the link makes it ask at
// once and from the shortest wait again, while the same state again (a
// further reconnect attempt) changes nothing.
TEST(DispatchGuiTest, TheFrontEndAsksAboutADownServiceLessOftenUntilTheLinkChanges) {
  tavrin::test::GuiHome home("dispatch-gui");
  Runtime runtime(Runtime::Options{2, 2});
  webview::StateRegistry states;
  using Clock = std::chrono::steady_clock;
  static std::vector<Clock::time_point> asks;
  asks.clear();
  auto serve = [](CommandRegistry& registry) {
    serve_no_launch_items(registry);
    registry.add_task("ws_connection_status", [](Command cmd) -> Task<void> {
      cmd.resolve(json::Value("reconnecting:1"));
      co_return;
    });
    registry.add_task("check_daemon_health", [](Command cmd) -> Task<void> {
      asks.push_back(Clock::now());
      cmd.resolve(json::Value(false));
      co_return;
    });
  };
  std::optional<Clock::time_point> same_state, new_state;
  EXPECT_EQ(run_page(
                tavrin_front_end_assets(), states, runtime,
                [&](webview::App& app) -> Result<void> {
                  tavrin::test::after(60s, [app] { app.exit(2); });
                  tavrin::test::every(100ms, [&, app] {
                    if (asks.empty()) return true;
                    const auto since = Clock::now() - asks.front();
                    if (!same_state && since > 17s) {
                      same_state = Clock::now();
                      (void)app.emit("daemon:ws_state", json::Value("reconnecting"));
                    } else if (!new_state && since > 18s) {
                      new_state = Clock::now();
                      (void)app.emit("daemon:ws_state", json::Value("disconnected"));
                    } else if (since > 25s) {
                      app.exit(0);
                      return false;
                    }
                    return true;
                  });
                  return {};
                },
                serve),
            0);
  ASSERT_TRUE(new_state.has_value());
  auto seconds = [&](Clock::time_point at) {
    return std::chrono::duration<double>(at - asks.front()).count();
  };
  std::string seen;
  for (auto at : asks) seen += std::to_string(seconds(at)) + " ";
  // At the start, 5 s later, 10 s after that; at once on the new state, 5 s after it.
  ASSERT_EQ(asks.size(), 5u) << seen;
  EXPECT_NEAR(seconds(asks[1]), 5, 1) << seen;
  EXPECT_NEAR(seconds(asks[2]), 15, 1.5) << seen;
  EXPECT_NEAR(seconds(asks[3]), seconds(*new_state), 1) << seen;
  EXPECT_NEAR(seconds(asks[4]) - seconds(asks[3]), 5, 1) << seen;
}

// The service notice as the page shows it, once the page has learnt whether
// the service answers (`back`: and then that it answers again). A page that
// saw the notice says so once with one request the service sees
// ("/app-settings"), so a test can then bring the service back.
std::string service_notice(bool back) {
  return std::string("const back = ") + (back ? "true" : "false") +
         "; const notice = document.getElementById('service-down');"
         " const said = notice ? notice.dataset.service : undefined;"
         " if (said === 'silent' && !window.__saw) { window.__saw = true;"
         "   window.__webview.invoke('get_app_settings', {}).catch(() => {}); }"
         " if (!last && (!said || (back && said !== 'answers'))) return null;"
         " return {said: said ?? null, shown: notice ? !notice.hidden : null,"
         "         text: notice ? notice.textContent : null, saw: Boolean(window.__saw)};";
}

// A loopback port bound but not listening: a connection there is refused,
// and no other program takes the port meanwhile.
struct ClosedPort {
  ClosedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
  }
  ~ClosedPort() {
    if (fd >= 0) ::close(fd);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int fd = -1;
  std::uint16_t port = 0;
};

constexpr const char* kStats = R"({"cert_success":1,"said_success":2,"content_success":3,)"
                               R"("cert_total":4,"said_total":5,"content_total":6})";

enum class Where { NoSocket, ClosedHttpPort, Service, ServiceBack };

struct NoticeCase {
  const char* title;
  Where where;
  bool shown;  // at the end
};

const NoticeCase kNoticeCases[] = {
    {"nothing listens on the socket", Where::NoSocket, true},
    {"nothing listens at the HTTP endpoint", Where::ClosedHttpPort, true},
    {"the service answers, the link down", Where::Service, false},
    {"the service comes back", Where::ServiceBack, false},
};

void check_service_notice(const NoticeCase& c) {
  tavrin::test::GuiHome home("dispatch-gui");
  std::optional<tavrin::test::FakeService> service;
  ClosedPort closed;
  const std::string token = "token-the-page-never-shows";
  daemon::ConnectivityConfig config;
  std::string address;
  switch (c.where) {
    case Where::NoSocket:
      address = (home.path / "nobody.sock").string();
      config.mode = daemon::UnixConnectivity{address, std::nullopt};
      break;
    case Where::ClosedHttpPort:
      ASSERT_NE(closed.port, 0);
      address = "http://127.0.0.1:" + std::to_string(closed.port) + "/";
      config.mode = daemon::HttpConnectivity{address, token};
      break;
    case Where::Service:
    case Where::ServiceBack:
      service.emplace();
      address = service->socket_path();
      config.mode = daemon::UnixConnectivity{address, std::nullopt};
      service->route("GET", "/stats",
                     c.where == Where::Service ? tavrin::test::FakeRoute{200, kStats}
                                               : tavrin::test::FakeRoute{503, ""});
      break;
  }
  // The client goes before the runtime its connections ran on.
  Runtime runtime(Runtime::Options{2, 2});
  auto client = daemon::DaemonClient::for_connectivity(config);
  ASSERT_TRUE(client) << client.error().chain_text();
  webview::StateRegistry states;
  states.manage(std::make_shared<daemon::DaemonClient>(std::move(*client)));

  // Once the page has shown the notice, the service answers again and the
  // app hints at it, as the link does.
  bool back = false;
  auto bring_back = [&](webview::App& app) {
    if (c.where == Where::ServiceBack && !back && service->count("GET", "/app-settings") > 0) {
      back = true;
      service->route("GET", "/stats", {200, kStats});
      (void)app.emit("daemon:unreachable", json::Value());
    }
    return true;
  };
  EXPECT_EQ(
      run_front_end(states, runtime, service_notice(c.where == Where::ServiceBack), bring_back), 0);

  const json::Value* said = reported("/said");
  const json::Value* shown = reported("/shown");
  ASSERT_TRUE(said && shown) << json::to_text(g_report);
  EXPECT_EQ(json::to_text(*said), c.shown ? R"("silent")" : R"("answers")");
  EXPECT_EQ(json::to_text(*shown), c.shown ? "true" : "false");
  const std::string* text = reported("/text") ? reported("/text")->if_string() : nullptr;
  ASSERT_TRUE(text) << json::to_text(g_report);
  if (c.shown) {
    for (const std::string& part : {std::string("tavrin-serviced does not answer at"), address,
                                    std::string("TAVRIN_SOCKET"), std::string("TAVRIN_HTTP")})
      EXPECT_NE(text->find(part), std::string::npos) << part << " in " << *text;
  }
  EXPECT_EQ(text->find(token), std::string::npos) << *text;
  if (c.where == Where::ServiceBack) {
    const json::Value* saw = reported("/saw");
    EXPECT_TRUE(back && saw && *saw == json::Value(true)) << json::to_text(g_report);
  }
  // What the page knows it learnt by asking the service.
  if (service) EXPECT_GE(service->count("GET", "/stats"), 1u);
}

TEST(DispatchGuiTest, TheFrontEndSaysWhenTheServiceDoesNotAnswerAndWhereItLooked) {
  for (const NoticeCase& c : kNoticeCases) {
    SCOPED_TRACE(c.title);
    check_service_notice(c);
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
