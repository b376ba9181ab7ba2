// Real windows under Xvfb: the page is served from the app scheme with its
// policy, calls commands through the bridge, hears events and channels, and
// loads a cached file through the asset protocol; calls without the invoke
// key are dropped.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "app/context/generated_context.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "tests/support/gui_home.hpp"
#include "webview/app.hpp"
#include "webview/plugins.hpp"

std::span<const std::uint8_t> webview_gui_site_assets();

namespace tavrin::webview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Handlers = std::map<std::string, std::function<void(App&, InvokeCall&)>>;

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".tavrin/channel_files_cache");
    fs::create_directories(home_ / ".tavrin/other");
    fs::create_directories(home_ / "cache");
    std::ofstream(home_ / ".tavrin/channel_files_cache/a.txt") << "cached bytes";
    std::ofstream(home_ / ".tavrin/other/b.txt") << "private";
  }
  // Builds the app over the test page with `handlers`, runs it until a
  // handler exits (or 60 s pass), and returns the exit code.
  int run_app(Handlers handlers, std::function<void(App&)> setup = {},
              std::span<const std::uint8_t> site = webview_gui_site_assets(),
              bool with_plugins = false) {
    auto table = read_asset_blob(site);
    EXPECT_TRUE(table.has_value());
    Builder builder;
    if (configure_) configure_(builder);
    if (with_plugins)
      builder.plugin(opener_plugin()).plugin(clipboard_plugin()).plugin(process_plugin());
    builder.invoke_handler([this, handlers = std::move(handlers)](InvokeCall& call) {
      seen_.push_back(call.command);
      auto it = handlers.find(call.command);
      if (it == handlers.end()) return false;
      App app = call.app();
      it->second(app, call);
      return true;
    });
    builder.setup([setup](App& app) -> Result<void> {
      tavrin::test::after(60s, [app] { app.exit(2); });
      if (setup) setup(app);
      return {};
    });
    char arg0[] = "webview_gui_tests";
    char* argv[] = {arg0, nullptr};
    auto app = builder.build(app::build_generated_context(*table), 1, argv);
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().chain_text());
    if (!app) return -1;
    app_ = std::make_unique<App>(*app);
    return tavrin::test::run_loop(*app_);
  }

  bool saw(std::string_view command) const {
    return std::find(seen_.begin(), seen_.end(), command) != seen_.end();
  }

  // The asset scope and WebKit's data both follow HOME. First, so it goes
  // last: once the app and its web processes have ended.
  tavrin::test::GuiHome home_dir_{"webview-gui"};
  const fs::path home_ = home_dir_.path;
  std::vector<std::string> seen_;
  std::unique_ptr<App> app_;
  std::function<void(Builder&)> configure_;  // before the app is built
};

// Opens window `label` on the app's page `address`.
bool open_window(const App& app, std::string label, std::string address) {
  WindowDefinition def;
  def.label = std::move(label);
  def.url = WindowUrl{WindowUrl::Kind::AppPath, std::nullopt, std::move(address)};
  return app.create_window(std::move(def)).has_value();
}

json::Value parse(std::string_view text) {
  return *json::parse(text);
}

// The value at `pointer` in a page's report, or a text naming it missing: a
// member the page did not send fails the comparison instead of being
// dereferenced.
json::Value at(const json::Value& report, const std::string& pointer) {
  const json::Value* found = report.pointer(pointer);
  return found ? *found : json::Value("<no " + pointer + ">");
}

TEST_F(GuiTest, PageCallsCommandsHearsEventsAndChannels) {
  json::Value report;
  // Answers from threads of the test's own, joined once the loop ended.
  std::vector<std::thread> answering;
  Handlers handlers{
      {"echo", [](App&, InvokeCall& c) { c.responder.resolve(c.args); }},
      {"fail",
       [](App&, InvokeCall& c) {
         c.responder.reject(
             json::Value::object({{"code", "validation_failed"}, {"message", "boom"}}));
       }},
      {"answer_later",
       [&answering](App&, InvokeCall& c) {
         answering.emplace_back([r = c.responder] { r.resolve("later"); });
       }},
      {"answer_twice",
       [](App&, InvokeCall& c) {
         c.responder.resolve(1);
         c.responder.resolve(2);
         c.responder.reject("three");
       }},
      {"drop_responder", [](App&, InvokeCall&) {}},
      {"stream",
       [&answering](App&, InvokeCall& c) {
         auto channel = c.channel("onFrame");
         if (!channel) return c.responder.reject(channel.error().chain_text());
         c.responder.resolve(json::Value());
         answering.emplace_back([ch = *channel] {
           ch.send(json::Value::object({{"i", 1}}));
           ch.send("two");
           const std::uint8_t bytes[] = {1, 2, 255};
           ch.send_bytes(bytes);
         });
       }},
      {"ready",
       [](App& app, InvokeCall& c) {
         c.responder.resolve(json::Value());
         ASSERT_TRUE(app.emit("unheard", 0).has_value());
         // Text that is not UTF-8 reaches the page with U+FFFD in its place.
         ASSERT_TRUE(
             app.emit("ping", json::Value::object({{"n", 1}, {"text", "d\u00e9j\u00e0 \xff!"}}))
                 .has_value());
       }},
      {"asset_paths",
       [this](App&, InvokeCall& c) {
         c.responder.resolve(json::Value::object(
             {{"allowed", asset_url_for((home_ / ".tavrin/channel_files_cache/a.txt").string())},
              {"refused", asset_url_for((home_ / ".tavrin/other/b.txt").string())}}));
       }},
      {"report",
       [&report](App& app, InvokeCall& c) {
         report = c.args;
         c.responder.resolve(json::Value());
         app.exit(0);
       }},
  };
  const int code = run_app(
      std::move(handlers), [](App&) {}, webview_gui_site_assets(), true);
  for (std::thread& t : answering) t.join();
  ASSERT_EQ(code, 0) << json::to_text(report);
  ASSERT_EQ(report.find("error"), nullptr) << json::to_text(report);

  EXPECT_EQ(at(report, "/origin"), json::Value("app://localhost"));
  const json::Value csp_value = at(report, "/csp");
  const std::string* csp = csp_value.if_string();
  ASSERT_NE(csp, nullptr) << json::to_text(report);
  EXPECT_NE(csp->find("style-src 'self' 'unsafe-inline' blob:"), std::string::npos) << *csp;
  EXPECT_EQ(at(report, "/echo"), parse(R"({"resolved":{"n":3,"text":"hi"}})"));
  EXPECT_EQ(at(report, "/fail"),
            parse(R"({"rejected":{"code":"validation_failed","message":"boom"}})"));
  EXPECT_EQ(at(report, "/acl"),
            parse(R"({"rejected":"Command plugin:window|close not allowed by ACL"})"));
  EXPECT_EQ(at(report, "/unknown"), parse(R"({"rejected":"Command no_such_command not found"})"));
  EXPECT_EQ(at(report, "/version"), parse(R"({"resolved":"0.7.3"})"));
  // run-headless gives Xvfb one 1280 by 1024 screen.
  EXPECT_EQ(at(report, "/monitor/resolved/size"), parse(R"({"height":1024,"width":1280})"))
      << json::to_text(at(report, "/monitor"));
  // Granted, but the opener's scope admits only mailto:, tel:, http:// and https:// URLs.
  EXPECT_EQ(at(report, "/opener"),
            parse(R"({"rejected":"Not allowed to open url file:///etc/passwd"})"));
  EXPECT_EQ(at(report, "/later"), parse(R"({"resolved":"later"})"));
  EXPECT_EQ(at(report, "/twice"), parse(R"({"resolved":1})"));
  EXPECT_EQ(at(report, "/dropped"), parse(R"({"rejected":"the command ended without an answer"})"));
  EXPECT_EQ(at(report, "/frames"), parse(R"([{"i":1},"two",[1,2,255]])"));
  EXPECT_EQ(at(report, "/ping"),
            parse(R"({"name":"ping","payload":{"n":1,"text":"d\u00e9j\u00e0 \ufffd!"}})"));
  EXPECT_EQ(at(report, "/allowed"), parse(R"({"status":200,"text":"cached bytes"})"));
  EXPECT_EQ(at(report, "/refused"), json::Value(403));
  // The policy admits the hashed inline script and nothing else inline.
  EXPECT_TRUE(saw("inline_hashed"));
  EXPECT_FALSE(saw("inline_ran"));
  EXPECT_FALSE(saw("plugin:window|close"));
}

TEST_F(GuiTest, CallsWithoutTheInvokeKeyAreDropped) {
  Handlers handlers{
      {"echo",
       [](App& app, InvokeCall& c) {
         c.responder.resolve(c.args);
         // Posted straight to the handler, as a page script without the key would.
         auto main = app.window("main");
         ASSERT_TRUE(main.has_value());
         ASSERT_TRUE(main->eval(R"(
             const h = window.webkit.messageHandlers.webview;
             h.postMessage(JSON.stringify({cmd: 'sneaky', payload: {}}));
             h.postMessage(JSON.stringify({cmd: 'sneaky', payload: {}, key: 'not-the-key'}));
             h.postMessage('not json');)")
                         .has_value());
       }},
      {"report", [](App&, InvokeCall& c) { c.responder.resolve(json::Value()); }},
      {"sneaky", [](App&, InvokeCall& c) { c.responder.resolve(json::Value()); }},
  };
  auto setup = [](App& app) {
    // Three from the script above and one from the sub-frame.
    tavrin::test::every(50ms, [app] {
      if (app.dropped_calls() < 4) return true;
      app.exit(0);
      return false;
    });
  };
  ASSERT_EQ(run_app(std::move(handlers), setup), 0);
  EXPECT_EQ(app_->dropped_calls(), 4u);
  EXPECT_TRUE(saw("echo"));
  EXPECT_FALSE(saw("sneaky"));
  EXPECT_FALSE(saw("from_frame"));
}

struct Shared {
  std::map<std::string, json::Value> results;  // by window label
  int close_requests = 0;
  int call_close_requests = 0;
  bool main_kept = false, other_gone = false, call_gone = false, state_found = false;
};

TEST_F(GuiTest, WindowsByLabelGetTheirOwnGrantsAndEvents) {
  auto shared = std::make_shared<Shared>();
  Handlers handlers{
      // The first call of each page: it is ready, so ask it for a framework command.
      {"echo",
       [](App& app, InvokeCall& c) {
         c.responder.resolve(json::Value());
         // A window gone already leaves its result missing.
         if (auto window = app.window(c.window_label))
           (void)window->eval(R"(
             window.__webview.invoke('plugin:app|version').then(
               (v) => window.__webview.invoke('result', {version: v}),
               (e) => window.__webview.invoke('result', {refused: e}));)");
       }},
      {"result",
       [shared](App& app, InvokeCall& c) {
         c.responder.resolve(json::Value());
         shared->results[c.window_label] = c.args;
         shared->state_found = app.state<Shared>() == shared;
         if (shared->results.size() < 3) return;
         // Main is kept by its handler, other goes, call-7 goes without a
         // close request; one missing already fails the checks below.
         for (const char* label : {"main", "other"})
           if (auto window = app.window(label)) (void)window->close();
         if (auto window = app.window("call-7")) (void)window->destroy();
         tavrin::test::after(500ms, [app] {
           auto s = app.state<Shared>();
           s->main_kept = app.window("main").has_value();
           s->other_gone = !app.window("other").has_value();
           s->call_gone = !app.window("call-7").has_value();
           app.exit(0);
         });
       }},
  };
  auto setup = [shared](App& app) {
    app.manage(shared);
    auto main = app.window("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(main->on_event([shared](WindowEvent& e) {
                      if (e.kind != WindowEvent::Kind::CloseRequested) return;
                      ++shared->close_requests;
                      e.prevent_close = true;
                    })
                    .has_value());
    for (const char* label : {"call-7", "other"}) {
      WindowDefinition def;
      def.label = label;
      def.width = 400;
      def.height = 300;
      auto window = app.create_window(def);
      ASSERT_TRUE(window.has_value()) << label;
    }
    auto call = app.window("call-7");
    ASSERT_TRUE(call.has_value());
    ASSERT_TRUE(call->on_event([shared](WindowEvent& e) {
                      if (e.kind == WindowEvent::Kind::CloseRequested)
                        ++shared->call_close_requests;
                    })
                    .has_value());
    EXPECT_FALSE(app.create_window(WindowDefinition{}).has_value())
        << "a second window labelled main";
    EXPECT_EQ(app.windows().size(), 3u);
  };
  ASSERT_EQ(run_app(std::move(handlers), setup), 0);
  EXPECT_EQ(shared->results["main"], parse(R"({"version":"0.7.3"})"));
  EXPECT_EQ(shared->results["call-7"], parse(R"({"version":"0.7.3"})"));
  EXPECT_EQ(shared->results["other"],
            parse(R"({"refused":"Command plugin:app|version not allowed by ACL"})"));
  EXPECT_TRUE(shared->state_found);
  EXPECT_EQ(shared->close_requests, 1);
  EXPECT_TRUE(shared->main_kept);
  EXPECT_TRUE(shared->other_gone);
  EXPECT_TRUE(shared->call_gone);
  EXPECT_EQ(shared->call_close_requests, 0);
}

constexpr const char* kSecondLaunchEnv = "WEBVIEW_TEST_SECOND_LAUNCH";
constexpr const char* kSecondLaunchErrors = "WEBVIEW_TEST_SECOND_LAUNCH_ERRORS";
// The second launch's status when it started as the instance itself.
constexpr int kBecameInstance = 3;

// Run only as the second launch below: it finds the first instance on the
// bus, hands over its arguments and ends the process with status 0 once the
// first has taken them. Without the fixture: the process ends inside build,
// so a home of its own would never be removed; it runs in the first launch's.
TEST(GuiSecondLaunch, DISABLED_HandsOver) {
  const char* mode = std::getenv(kSecondLaunchEnv);
  ASSERT_NE(mode, nullptr);
  // Its complaints go where the first launch reads them.
  if (const char* errors = std::getenv(kSecondLaunchErrors))
    ASSERT_TRUE(std::freopen(errors, "w", stderr));
  // What it logs as it starts as the instance (its painting) is no complaint.
  log::set_min_level(log::Level::Warn);
  // "short": it waits for the answer a moment only.
  const auto wait = std::string_view(mode) == "short" ? 300ms : kHandOverAnswerWait;
  Builder builder;
  builder.plugin(single_instance_plugin(
      [](App&, std::vector<std::string>, std::string, LaunchReply) {}, std::nullopt, wait));
  auto table = read_asset_blob(webview_gui_site_assets());
  char arg0[] = "second", arg1[] = "tavrin://open?x=1";
  char* argv[] = {arg0, arg1, nullptr};
  auto app = builder.build(app::build_generated_context(*table), 2, argv);
  // Built: the first gave its name up, so this launch holds it now.
  std::_Exit(app ? kBecameInstance : 4);
}

// The first instance answers a hand-over once it has acted on it: until
// then the later launch waits; then it ends with 0, or, when the first
// quits instead, takes the name and starts as the instance. One that waits
// in vain says so, and that the first may still act on it, and fails.
TEST_F(GuiTest, ASecondLaunchWaitsForTheFirstToTakeOrRefuseItsArguments) {
  enum class Answer { Taken, Refused, Failed, None };
  struct Case {
    const char* title;
    Answer answer;
    int status;
    const char* says;
  } cases[] = {
      {"taken", Answer::Taken, 0, ""},
      {"refused while quitting", Answer::Refused, kBecameInstance, ""},
      {"failed", Answer::Failed, 1,
       "single instance: the running instance did not take this launch: no page shows it\n"},
      {"not answered in time", Answer::None, 1,
       "single instance: the running instance did not answer within 300 ms; it may still act "
       "on this launch\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> got_argv;
    std::string got_cwd;
    int child_status = -1;
    bool waited = false;
    std::optional<LaunchReply> held;
    Builder builder;
    builder.plugin(single_instance_plugin(
        [&](App& app, std::vector<std::string> argv, std::string cwd, LaunchReply reply) {
          got_argv = std::move(argv);
          got_cwd = std::move(cwd);
          held = std::move(reply);
          if (c.answer == Answer::None) return;  // held until the test ends
          tavrin::test::after(300ms, [&, app] {
            waited = child_status == -1;
            if (c.answer == Answer::Refused) {
              release_single_instance(app);
              held->refused();
            } else if (c.answer == Answer::Failed) {
              held->failed("no page shows it");
            } else {
              held->taken();
            }
            held.reset();
          });
        }));
    builder.setup([&](App& app) -> Result<void> {
      tavrin::test::after(60s, [app] { app.exit(2); });
      // The second launch: this test binary again, running only its
      // disabled half above.
      std::string self = fs::read_symlink("/proc/self/exe").string();
      const char* child_argv[] = {self.c_str(), "--gtest_also_run_disabled_tests",
                                  "--gtest_filter=GuiSecondLaunch.DISABLED_HandsOver", nullptr};
      g_setenv(kSecondLaunchEnv, c.answer == Answer::None ? "short" : "1", TRUE);
      g_setenv(kSecondLaunchErrors, (home_ / "second.err").c_str(), TRUE);
      GPid pid = 0;
      gboolean spawned =
          g_spawn_async(home_.c_str(), const_cast<char**>(child_argv), nullptr,
                        GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid, nullptr);
      g_unsetenv(kSecondLaunchEnv);
      g_unsetenv(kSecondLaunchErrors);
      if (!spawned) return std::unexpected(Error("could not start the second launch"));
      struct Watch {
        int* status;
        App app;
      };
      g_child_watch_add_full(
          G_PRIORITY_DEFAULT, pid,
          [](GPid, gint status, gpointer data) {
            auto* watch = static_cast<Watch*>(data);
            *watch->status = status;
            watch->app.exit(0);
          },
          new Watch{&child_status, app}, [](gpointer data) { delete static_cast<Watch*>(data); });
      return {};
    });
    auto table = read_asset_blob(webview_gui_site_assets());
    char arg0[] = "first";
    char* argv[] = {arg0, nullptr};
    auto app = builder.build(app::build_generated_context(*table), 1, argv);
    ASSERT_TRUE(app.has_value()) << app.error().chain_text();
    ASSERT_EQ(tavrin::test::run_loop(*app), 0);
    EXPECT_EQ(got_argv, (std::vector<std::string>{"second", "tavrin://open?x=1"}));
    EXPECT_EQ(fs::path(got_cwd), home_);
    if (c.answer != Answer::None)
      EXPECT_TRUE(waited) << "the second launch ended before it had its answer";
    EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == c.status) << child_status;
    std::ifstream said(home_ / "second.err");
    std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, c.says);
    held.reset();
  }
}

// The state of one run of the kept-events test, on the main thread.
struct KeptRun {
  std::map<int, std::vector<std::string>> heard;  // event number: the pages that heard it
  std::vector<int> arrival;                       // in the order heard
  std::map<int, std::vector<KeptEnd>> done;       // event number: what `done` said
  std::vector<PageStatus> changes;                // of the window "context": documents, ends
  std::optional<bool> listens_once_ended;
  int phase = 0, next = 0, ticks = 0;
};

// Events kept for a page reach it once it listens, whatever becomes of it
// meanwhile: a page that listens late, a reload amid a stream of events, a
// web process that ends (the page is loaded again). Every event is heard,
// no page hears one twice, and those kept for a window that closes first are
// given up.
TEST_F(GuiTest, KeptEventsReachThePageThroughLateListensReloadsAndEndedProcesses) {
  KeptRun run;
  auto emit = [&run](const App& app, const char* label, int n) {
    ASSERT_TRUE(app.emit_kept(label, "n", n, [&run, n](KeptEnd end) { run.done[n].push_back(end); })
                    .has_value());
  };
  auto heard_all = [&run](int from, int to) {
    for (int n = from; n < to; ++n)
      if (run.heard[n].empty()) return false;
    return true;
  };
  Handlers handlers{{"heard", [&run](App&, InvokeCall& c) {
                       c.responder.resolve(json::Value());
                       const json::Value* page = c.args.find("page");
                       const json::Value* n = c.args.find("payload");
                       if (!page || !page->if_string() || !n || !n->as_f64()) return;
                       run.heard[int(*n->as_f64())].push_back(*page->if_string());
                       run.arrival.push_back(int(*n->as_f64()));
                     }}};
  auto setup = [&](App& app) {
    ASSERT_TRUE(open_window(app, "context", "kept.html?listen_after=400"));
    auto window = app.window("context");
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(window
                    ->on_page([&run, app](const PageState& state) {
                      // Documents and ends; a busy machine's slow load may
                      // be found stuck a while on the way.
                      if (state.status == PageStatus::Loaded ||
                          state.status == PageStatus::NotResponding)
                        return;
                      run.changes.push_back(state.status);
                      if (state.status == PageStatus::Ended)
                        run.listens_once_ended = app.page_hears("context", "n");
                    })
                    .has_value());
    // Before the page listens.
    for (; run.next < 5; ++run.next) emit(app, "context", run.next);
    tavrin::test::every(25ms, [&, app] {
      auto context = app.window("context");
      switch (run.phase) {
        case 0:  // the late listener heard what was kept for it
          if (heard_all(0, 5)) run.phase = 1;
          return true;
        case 1:  // a stream of events every 25 ms with a reload in it
          emit(app, "context", run.next++);
          if (run.next == 17 && context)
            (void)context->with_webview(
                [](void* view) { webkit_web_view_reload(WEBKIT_WEB_VIEW(view)); });
          if (run.next == 37) run.phase = 2;
          return true;
        case 2:
          if (!heard_all(5, 37)) return true;
          // Its web process ends; what comes meanwhile waits for the next.
          if (context)
            (void)context->with_webview(
                [](void* view) { webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view)); });
          for (; run.next < 40; ++run.next) emit(app, "context", run.next);
          run.phase = 3;
          return true;
        case 3: {
          if (!heard_all(37, 40)) return true;
          EXPECT_TRUE(open_window(app, "call-1", "kept.html?listen_after=never"));
          emit(app, "call-1", 40);
          emit(app, "call-1", 41);
          run.phase = 4;
          return true;
        }
        case 4:  // the window goes before its page listens
          if (++run.ticks < 12) return true;
          if (auto call = app.window("call-1")) (void)call->destroy();
          run.phase = 5;
          return true;
        default:
          if (run.done[40].empty() || run.done[41].empty()) return true;
          app.exit(0);
          return false;
      }
    });
  };
  ASSERT_EQ(run_app(std::move(handlers), setup), 0);

  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE("event " + std::to_string(n));
    const std::vector<std::string>& pages = run.heard[n];
    EXPECT_FALSE(pages.empty());
    EXPECT_EQ(std::set<std::string>(pages.begin(), pages.end()).size(), pages.size())
        << "a page heard it twice";
    EXPECT_EQ(run.done[n], std::vector<KeptEnd>{KeptEnd::Heard});
  }
  EXPECT_EQ(std::vector<int>(run.arrival.begin(), run.arrival.begin() + 5),
            (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(run.heard[40].empty() && run.heard[41].empty());
  EXPECT_EQ(run.done[40], std::vector<KeptEnd>{KeptEnd::WindowClosed});
  EXPECT_EQ(run.done[41], std::vector<KeptEnd>{KeptEnd::WindowClosed});
  // A document per load: the first, the reloaded one and the one after the end.
  std::set<std::string> documents;
  for (const auto& [n, pages] : run.heard) documents.insert(pages.begin(), pages.end());
  EXPECT_EQ(documents.size(), 3u);
  const std::vector<PageStatus> expected = {
      PageStatus::Loading, PageStatus::Listening, PageStatus::Loading,   PageStatus::Listening,
      PageStatus::Ended,   PageStatus::Loading,   PageStatus::Listening, PageStatus::Closed};
  EXPECT_EQ(run.changes, expected);
  EXPECT_EQ(run.listens_once_ended, false);
}

// The notice a window shows above its page, when it has one of that name
// ("page-given-up", "page-not-responding"), shown or not.
GtkWidget* window_notice(const App& app, const std::string& label, const char* name) {
  GtkWidget* found = nullptr;
  if (auto window = app.window(label))
    (void)window->with_webview([&found, name](void* view) {
      GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(view));
      GList* children = gtk_container_get_children(GTK_CONTAINER(box));
      for (GList* c = children; c; c = c->next)
        if (GTK_IS_INFO_BAR(c->data) &&
            g_strcmp0(gtk_widget_get_name(GTK_WIDGET(c->data)), name) == 0)
          found = GTK_WIDGET(c->data);
      g_list_free(children);
    });
  return found;
}

GtkWidget* given_up_notice(const App& app, const std::string& label) {
  return window_notice(app, label, "page-given-up");
}

// The words a notice shows.
std::string notice_text(GtkWidget* notice) {
  std::string text;
  if (!notice) return text;
  GtkWidget* area = gtk_info_bar_get_content_area(GTK_INFO_BAR(notice));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* c = children; c; c = c->next)
    if (GTK_IS_LABEL(c->data)) text = gtk_label_get_text(GTK_LABEL(c->data));
  g_list_free(children);
  return text;
}

// A page whose web process ends at every load is given up after a few ends
// in a row: the window shows its notice, and what is kept waits. The
// notice's Reload loads the page again with its ends counted afresh: the
// page hears what was kept, and a later end is reloaded at once again.
TEST_F(GuiTest, AGivenUpPageIsShownAsSuchAndItsReloadStartsAfresh) {
  configure_ = [](Builder& b) { b.reload_first_wait(20ms); };
  std::vector<PageStatus> changes;  // but Loaded
  std::vector<KeptEnd> done;
  int heard = 0;
  bool notice_shown = false, notice_hidden_after = false, killing = true;
  std::string notice_words;
  Handlers handlers{{"heard", [&](App& app, InvokeCall& c) {
                       c.responder.resolve(json::Value());
                       ++heard;
                       tavrin::test::after(100ms, [&, app] {
                         // Once more: counted afresh, so reloaded at once.
                         killing = false;
                         if (auto w = app.window("context"))
                           (void)w->with_webview([](void* view) {
                             webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
                           });
                       });
                     }}};
  auto setup = [&](App& app) {
    ASSERT_TRUE(open_window(app, "context", "kept.html?listen_after=0"));
    ASSERT_TRUE(app.window("context")
                    ->on_page([&, app](const PageState& state) mutable {
                      const PageStatus change = state.status;
                      if (change == PageStatus::Loaded) return;
                      changes.push_back(change);
                      auto w = app.window("context");
                      if (change == PageStatus::Listening && killing && w)
                        (void)w->with_webview([](void* view) {
                          webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
                        });
                      if (change == PageStatus::GivenUp) {
                        GtkWidget* notice = given_up_notice(app, "context");
                        notice_shown = notice && gtk_widget_get_visible(notice);
                        notice_words = notice_text(notice);
                        ASSERT_TRUE(app.emit_kept("context", "n", 1,
                                                  [&done](KeptEnd end) { done.push_back(end); })
                                        .has_value());
                        tavrin::test::after(200ms, [&, app, notice] {
                          // Nothing reloads it by itself meanwhile.
                          EXPECT_EQ(changes.back(), PageStatus::GivenUp);
                          killing = false;
                          if (notice)
                            gtk_info_bar_response(GTK_INFO_BAR(notice), GTK_RESPONSE_ACCEPT);
                          notice_hidden_after = notice && !gtk_widget_get_visible(notice);
                        });
                      }
                      if (change == PageStatus::Listening && !killing && heard == 1 &&
                          changes.size() > 2 &&
                          changes[changes.size() - 2] == PageStatus::Loading &&
                          std::count(changes.begin(), changes.end(), PageStatus::Ended) > 5)
                        app.exit(0);
                    })
                    .has_value());
  };
  ASSERT_EQ(run_app(std::move(handlers), setup), 0);
  EXPECT_TRUE(notice_shown);
  EXPECT_EQ(notice_words,
            "This window's page stopped 6 times in a row just after loading, so it is not loaded "
            "again on its own.");
  EXPECT_TRUE(notice_hidden_after);
  EXPECT_EQ(done, std::vector<KeptEnd>{KeptEnd::Heard});
  EXPECT_EQ(heard, 1);
  // Ended five times, given up at the sixth; after the Reload, one more end
  // is reloaded at once and not given up.
  const auto gave_up = std::find(changes.begin(), changes.end(), PageStatus::GivenUp);
  ASSERT_NE(gave_up, changes.end());
  EXPECT_EQ(std::count(changes.begin(), gave_up, PageStatus::Ended), 5);
  EXPECT_EQ(std::count(gave_up, changes.end(), PageStatus::GivenUp), 1);
  EXPECT_EQ(std::count(gave_up, changes.end(), PageStatus::Ended), 1);
}

// What its sender takes back before it goes (an instance that quits) is
// never sent: asked as it goes, it is dropped unsent, and what follows it
// goes on.
// Its copies to the other windows' pages go by the same decision, as it
// goes to its own page: a taken-back one reaches none of them.
TEST_F(GuiTest, AKeptEventTakenBackBeforeItGoesIsNeverSent) {
  std::map<std::string, std::vector<int>> heard;  // by window
  std::map<int, std::vector<KeptEnd>> done;
  // Ends once both were decided and the other window has its copy (one
  // taken back would have come before it).
  auto end_when_settled = [&](const App& app) {
    if (done.size() == 2 && !heard["call-1"].empty()) app.exit(0);
  };
  Handlers handlers{{"heard", [&](App& app, InvokeCall& c) {
                       c.responder.resolve(json::Value());
                       if (const json::Value* n = c.args.find("payload"); n && n->as_f64())
                         heard[c.window_label].push_back(int(*n->as_f64()));
                       end_when_settled(app);
                     }}};
  auto setup = [&](App& app) {
    // The window they are kept for opens once the other one listens.
    ASSERT_TRUE(open_window(app, "call-1", "kept.html?listen_after=0"));
    ASSERT_TRUE(app.window("call-1")
                    ->on_page([&, app](const PageState& state) {
                      if (state.status != PageStatus::Listening || app.window("context")) return;
                      ASSERT_TRUE(open_window(app, "context", "kept.html?listen_after=0"));
                      for (int n : {1, 2})
                        ASSERT_TRUE(app.emit_kept(
                                           "context", "n", n,
                                           [&, n, app](KeptEnd end) {
                                             done[n].push_back(end);
                                             end_when_settled(app);
                                           },
                                           [n] { return n == 2; }, true)
                                        .has_value());
                    })
                    .has_value());
  };
  ASSERT_EQ(run_app(std::move(handlers), setup), 0);
  EXPECT_EQ(heard["context"], std::vector<int>{2});
  EXPECT_EQ(heard["call-1"], std::vector<int>{2});
  EXPECT_EQ(done[1], std::vector<KeptEnd>{KeptEnd::Withdrawn});
  EXPECT_EQ(done[2], std::vector<KeptEnd>{KeptEnd::Heard});
}

// A window that goes once the app quits (a quit waiting for its main page)
// ends what it kept as the app's end, not as a window closed while the app
// runs on.
TEST_F(GuiTest, AWindowClosedWhileTheAppQuitsEndsWhatItKeptAsTheAppsEnd) {
  std::vector<KeptEnd> done;
  auto setup = [&](App& app) {
    ASSERT_TRUE(open_window(app, "context", "kept.html?listen_after=never"));
    ASSERT_TRUE(
        app.emit_kept("context", "n", 1, [&](KeptEnd end) { done.push_back(end); }).has_value());
    tavrin::test::after(100ms, [&, app] {
      app.quitting();
      (void)app.window("context")->destroy();
      tavrin::test::after(100ms, [app] { app.exit(0); });
    });
  };
  ASSERT_EQ(run_app({}, setup), 0);
  EXPECT_EQ(done, std::vector<KeptEnd>{KeptEnd::AppEnded});
}

// What a window keeps for a page that does not listen is bounded, by count
// and by bytes: an event that would take it past the bound is not kept and
// says so, and nothing kept already goes for it.
TEST_F(GuiTest, WhatAWindowKeepsIsBoundedByCountAndBytes) {
  configure_ = [](Builder& b) { b.kept_bound({3, 1000}); };
  std::map<int, std::vector<KeptEnd>> done;
  std::vector<KeptSize> sizes;
  auto setup = [&](App& app) {
    ASSERT_TRUE(open_window(app, "context", "kept.html?listen_after=never"));
    auto keep = [&, app](int n, json::Value payload) {
      ASSERT_TRUE(app.emit_kept("context", "n", payload,
                                [&done, n](KeptEnd end) { done[n].push_back(end); })
                      .has_value());
      sizes.push_back(app.kept_for("context"));
    };
    keep(0, 1);
    keep(1, std::string(990, 'x'));   // 993 bytes kept
    keep(2, std::string(7, 'y'));     // 9 more would pass the bytes: not kept
    keep(3, 2);                       // 1 more fits
    keep(4, std::string(2000, 'z'));  // one payload past the bound alone
    // The bytes of a window that goes are given back.
    ASSERT_TRUE(open_window(app, "other", "kept.html?listen_after=never"));
    for (int n = 10; n < 14; ++n)
      ASSERT_TRUE(
          app.emit_kept("other", "n", n, [&done, n](KeptEnd end) { done[n].push_back(end); })
              .has_value());
    tavrin::test::after(100ms, [&, app] {
      (void)app.window("context")->destroy();
      app.exit(0);
    });
  };
  ASSERT_EQ(run_app({}, setup), 0);
  // "context" closes while the app runs; "other" goes as the app ends.
  EXPECT_EQ(done[0], std::vector<KeptEnd>{KeptEnd::WindowClosed});
  EXPECT_EQ(done[1], std::vector<KeptEnd>{KeptEnd::WindowClosed});
  EXPECT_EQ(done[2], std::vector<KeptEnd>{KeptEnd::OverBound});
  EXPECT_EQ(done[3], std::vector<KeptEnd>{KeptEnd::WindowClosed});
  EXPECT_EQ(done[4], std::vector<KeptEnd>{KeptEnd::OverBound});
  for (int n = 10; n < 13; ++n) EXPECT_EQ(done[n], std::vector<KeptEnd>{KeptEnd::AppEnded}) << n;
  EXPECT_EQ(done[13], std::vector<KeptEnd>{KeptEnd::OverBound});
  ASSERT_EQ(sizes.size(), 5u);
  EXPECT_EQ(sizes[0].events, 1u);
  EXPECT_EQ(sizes[1].events, 2u);
  EXPECT_EQ(sizes[1].bytes, 993u);
  EXPECT_EQ(sizes[2].events, 2u) << "an event past the bound is not counted";
  EXPECT_EQ(sizes[3].events, 3u);
  EXPECT_EQ(sizes[3].bytes, 994u);
  EXPECT_EQ(sizes[4].bytes, 994u);
}

constexpr const char* kRestartMark = "WEBVIEW_TEST_RESTART_MARK";

// A restart child's mark file; the image a restart started finds the
// child's start noted and ends at once.
std::string restart_child_mark() {
  const char* mark = std::getenv(kRestartMark);
  if (!mark) {
    ADD_FAILURE() << "run only as a restart child";
    std::_Exit(3);
  }
  if (fs::exists(std::string(mark) + ".started")) std::_Exit(0);
  std::ofstream(std::string(mark) + ".started") << "1\n";
  return mark;
}

// Builds the child's app with the arguments this program runs with, which
// a restart starts again, and runs it; ends the child with 10 and its code.
// With `main_page`, its main window shows that page of the site.
void run_as_restart_child(Builder& builder, const std::string& main_page = {}) {
  auto table = read_asset_blob(webview_gui_site_assets());
  tavrin::test::OwnCommandLine line;
  ApplicationContext context = app::build_generated_context(*table);
  if (!main_page.empty())
    for (WindowDefinition& def : context.config.windows)
      if (def.label == "main")
        def.url = WindowUrl{WindowUrl::Kind::AppPath, std::nullopt, main_page};
  auto app = builder.build(std::move(context), line.argc(), line.argv.data());
  if (!app) {
    ADD_FAILURE() << app.error().chain_text();
    std::_Exit(4);
  }
  std::_Exit(10 + tavrin::test::run_loop(*app));
}

// Runs `body` in the main window's page once its bridge is there, once.
void once_in_main_page(const App& app, const std::string& body) {
  tavrin::test::every(100ms, [app, script = "if (window.__webview && !window.once) {"
                                            "  window.once = true;"
                                            "  const w = window.__webview;" +
                                            body + "}"] {
    if (auto main = app.window("main")) (void)main->eval(script);
    return true;
  });
}

// Run only as the child below: its page restarts the app, and the exit hooks
// write to the mark file first. The image started again finds the child's
// start noted and ends at once.
TEST(GuiRestart, DISABLED_ThePageRestartsTheApp) {
  const std::string mark = restart_child_mark();
  Builder builder;
  builder.plugin(process_plugin());
  builder.on_exit([mark] { std::ofstream(mark, std::ios::app) << "hook\n"; });
  builder.on_restart([mark] { std::ofstream(mark, std::ios::app) << "restart\n"; });
  builder.setup([mark](App& app) -> Result<void> {
    tavrin::test::after(30s, [app] { app.exit(2); });
    // Kept for a page that never listens: the restart gives it up first.
    WindowDefinition def;
    def.label = "deaf";
    def.url = WindowUrl{WindowUrl::Kind::AppPath, std::nullopt, "kept.html?listen_after=never"};
    if (!app.create_window(def)) return std::unexpected(Error("no window"));
    (void)app.emit_kept("deaf", "n", 1, [mark](KeptEnd end) {
      if (end == KeptEnd::AppEnded) std::ofstream(mark, std::ios::app) << "gone\n";
    });
    tavrin::test::every(200ms, [app] {
      if (auto main = app.window("main"))
        (void)main->eval("window.__webview && window.__webview.invoke('plugin:process|restart')");
      return true;
    });
    return {};
  });
  run_as_restart_child(builder);
}

// The child's app runs `script` in its main page once its bridge is there,
// and ends with 2 should it run on for 30 s.
void ask_in_main_page(Builder& builder, std::string script) {
  builder.setup([script = std::move(script)](App& app) -> Result<void> {
    tavrin::test::after(30s, [app] { app.exit(2); });
    once_in_main_page(app, script);
    return {};
  });
}

// The restart writes, as it decides its command line, whether the page's
// "confirm" was handled by then.
void note_whether_confirmed(Builder& builder, std::function<void(const std::string&)> write,
                            const bool& confirmed) {
  builder.restart_args([&confirmed, write](const std::vector<std::string>& argv) {
    write(confirmed ? "confirmed before the decision\n" : "decided before the answer\n");
    return argv;
  });
}

// Run only as the child below: the restart gate refuses the first restart
// its page asks for, and the page, told so, asks again and says at once
// that it has listed what it took ("confirm"), while the restart's hooks
// take their time. The command line is decided once that answer is in.
TEST(GuiRestart, DISABLED_TheRestartDecidesOnceThePagesAnswersAreIn) {
  const std::string mark = restart_child_mark();
  auto write = [mark](const std::string& line) { std::ofstream(mark, std::ios::app) << line; };
  bool confirmed = false;
  int asked = 0;
  Builder builder;
  builder.plugin(process_plugin());
  builder.restart_gate([&asked]() -> Result<void> {
    if (++asked > 1) return {};
    return std::unexpected(Error("the app is quitting, so it does not restart"));
  });
  builder.on_exit([write] { write("hook\n"); });
  builder.on_restart([] { std::this_thread::sleep_for(300ms); });
  builder.invoke_handler([&, write](InvokeCall& call) {
    if (call.command == "confirm") {
      confirmed = true;
    } else if (call.command == "refused") {
      const json::Value* why = call.args.find("why");
      write("refused: " + (why && why->if_string() ? *why->if_string() : "?") + "\n");
    } else {
      return false;
    }
    call.responder.resolve(json::Value());
    return true;
  });
  note_whether_confirmed(builder, write, confirmed);
  ask_in_main_page(builder,
                   "w.invoke('plugin:process|restart')"
                   "  .catch((e) => w.invoke('refused', { why: String(e) }))"
                   "  .then(() => { w.invoke('plugin:process|restart'); w.invoke('confirm'); });");
  run_as_restart_child(builder);
}

// Run only as the child below: the only page asks for the restart as it is
// parsed, while its load is under way, and says "confirm" at once after.
// The command line is decided once that has been handled.
TEST(GuiRestart, DISABLED_APageThatAsksAsItLoadsIsHeardOutFirst) {
  const std::string mark = restart_child_mark();
  auto write = [mark](const std::string& line) { std::ofstream(mark, std::ios::app) << line; };
  bool confirmed = false;
  Builder builder;
  builder.plugin(process_plugin());
  builder.invoke_handler([&confirmed](InvokeCall& call) {
    if (call.command != "confirm") return false;
    confirmed = true;
    call.responder.resolve(json::Value());
    return true;
  });
  note_whether_confirmed(builder, write, confirmed);
  builder.setup([](App& app) -> Result<void> {
    tavrin::test::after(30s, [app] { app.exit(2); });
    return {};
  });
  run_as_restart_child(builder, "early.html");
}

// Run only as the child below: the page asks for the restart, and at once
// takes what it is to list ("take"), which the restart then waits for it to
// confirm; its confirm comes once the restart's round trip has reached it.
// The command line is decided once that confirm is in, not at the wait's end.
TEST(GuiRestart, DISABLED_AnAnswerTheRestartWaitsForIsNotHeldBack) {
  const std::string mark = restart_child_mark();
  auto write = [mark](const std::string& line) { std::ofstream(mark, std::ios::app) << line; };
  bool taken = false, confirmed = false;
  Builder builder;
  builder.plugin(process_plugin());
  builder.restart_waits([&](const App&) { return taken && !confirmed; });
  builder.invoke_handler([&](InvokeCall& call) {
    if (call.command == "take")
      taken = true;
    else if (call.command == "confirm")
      confirmed = true;
    else
      return false;
    call.responder.resolve(json::Value());
    return true;
  });
  note_whether_confirmed(builder, write, confirmed);
  ask_in_main_page(builder,
                   "w.invoke('plugin:process|restart');"
                   "w.invoke('take').then(() => w.invoke('confirm'));");
  run_as_restart_child(builder);
}

// Run only as the child below: another window's page is busy in one long
// task as the main page asks for the restart, so that the restart's round
// trip waits for it; meanwhile the main page quits ("quit", which its hold
// lets through). The quit drops the restart: the app ends, not restarted.
TEST(GuiRestart, DISABLED_ThePagesQuitDuringTheRoundTripsWaitDropsTheRestart) {
  const std::string mark = restart_child_mark();
  auto write = [mark](const std::string& line) { std::ofstream(mark, std::ios::app) << line; };
  bool quit = false;
  std::optional<App> running;
  Builder builder;
  builder.plugin(process_plugin());
  builder.unheld_calls({"quit"});
  builder.on_restart([write] { write("restart\n"); });
  builder.restart_overtaken([&] { return quit; });
  builder.restart_replaces([&] {
    if (quit) running->exit(0);
    return !quit;
  });
  builder.invoke_handler([&](InvokeCall& call) {
    if (call.command == "quit") {
      write("quit heard\n");
      quit = true;
    } else if (call.command == "busy") {
      // The busy page runs its task from its answer on: the main page asks
      // for the restart meanwhile.
      tavrin::test::after(100ms, [&] {
        if (auto main = running->window("main"))
          (void)main->eval(
              "window.__webview.invoke('plugin:process|restart');"
              "setTimeout(() => window.__webview.invoke('quit'), 100);");
      });
    } else {
      return false;
    }
    call.responder.resolve(json::Value());
    return true;
  });
  builder.setup([&](App& app) -> Result<void> {
    running = app;
    tavrin::test::after(30s, [app] { app.exit(2); });
    WindowDefinition def;
    def.label = "busy";
    def.url = WindowUrl{WindowUrl::Kind::AppPath, std::nullopt, "kept.html?listen_after=never"};
    if (!app.create_window(def)) return std::unexpected(Error("no window"));
    tavrin::test::every(100ms, [app] {
      auto busy = app.window("busy");
      if (!busy) return true;
      (void)busy->eval(
          "if (window.__webview && !window.once) {"
          "  window.once = true;"
          "  window.__webview.invoke('busy').then(() => {"
          "    const t = Date.now(); while (Date.now() - t < 1500) {}"
          "  });"
          "}");
      return true;
    });
    return {};
  });
  run_as_restart_child(builder);
}

// Run only as the child below: its page sends calls without pause, which
// keeps the loop's default priority busy in every turn, and asks for a
// restart meanwhile. The restart is not held off for as long as it sends.
TEST(GuiRestart, DISABLED_APageThatSendsWithoutPauseDoesNotHoldTheRestartOff) {
  const std::string mark = restart_child_mark();
  Builder builder;
  builder.plugin(process_plugin());
  builder.invoke_handler([](InvokeCall& call) {
    if (call.command != "noop") return false;
    call.responder.resolve(json::Value());
    return true;
  });
  builder.on_exit([mark] { std::ofstream(mark, std::ios::app) << "hook\n"; });
  builder.setup([](App& app) -> Result<void> {
    // Held off this long, it never came: the loop's own end would run it.
    tavrin::test::after(10s, [] { std::_Exit(2); });
    once_in_main_page(app,
                      "const flood = () => { for (let i = 0; i < 500; ++i) w.invoke('noop');"
                      "                      setTimeout(flood, 0); };"
                      "flood();"
                      "setTimeout(() => w.invoke('plugin:process|restart'), 300);");
    return {};
  });
  run_as_restart_child(builder);
}

// Runs the child test `name` of this program with the restart mark at
// `mark`; its exit status, or -1 when it could not run.
int run_restart_child(const fs::path& dir, const fs::path& mark, const std::string& name) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=GuiRestart." + name;
  const char* child_argv[] = {self.c_str(), "--gtest_also_run_disabled_tests", filter.c_str(),
                              nullptr};
  g_setenv(kRestartMark, mark.c_str(), TRUE);
  gint status = -1;
  gboolean ran = g_spawn_sync(dir.c_str(), const_cast<char**>(child_argv), nullptr, GSpawnFlags(0),
                              nullptr, nullptr, nullptr, nullptr, &status, nullptr);
  g_unsetenv(kRestartMark);
  return ran ? status : -1;
}

// Runs the child test `name` with its mark in `dir`: it ends with 0 and
// its mark holds `lines`.
void expect_restart_child_wrote(const fs::path& dir, const std::string& name,
                                const std::string& lines) {
  const fs::path mark = dir / (name + ".mark");
  const int status = run_restart_child(dir, mark, name);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(mark);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            lines);
}

// A restart its gate refuses does nothing and tells the page why; one it
// lets go decides what the new command line leaves out only once the
// page's answers that came as its hooks ran are handled.
TEST_F(GuiTest, ARestartDecidesItsCommandLineOnceThePagesAnswersAreIn) {
  expect_restart_child_wrote(home_, "DISABLED_TheRestartDecidesOnceThePagesAnswersAreIn",
                             "refused: the app is quitting, so it does not restart\nhook\n"
                             "confirmed before the decision\n");
}

// What a page posts right after it asks for a restart, as it loads, is
// handled before the restart decides.
TEST_F(GuiTest, ARestartAskedByALoadingPageDecidesOnceItsNextCallIsIn) {
  expect_restart_child_wrote(home_, "DISABLED_APageThatAsksAsItLoadsIsHeardOutFirst",
                             "confirmed before the decision\n");
}

// What a page answers after the restart's round trip reached it (its
// confirm of a take made just before) goes out of the hold and counts in
// the decision.
TEST_F(GuiTest, AnAnswerARestartWaitsForIsHeardBeforeItDecides) {
  expect_restart_child_wrote(home_, "DISABLED_AnAnswerTheRestartWaitsForIsNotHeldBack",
                             "confirmed before the decision\n");
}

// The page's quit is not held while the restart's round trip waits for
// another window's busy page: it drops the restart, and the app ends.
TEST_F(GuiTest, ThePagesQuitDuringARestartsRoundTripEndsTheApp) {
  const fs::path mark = home_ / "quit-during-round-trip.mark";
  const int status =
      run_restart_child(home_, mark, "DISABLED_ThePagesQuitDuringTheRoundTripsWaitDropsTheRestart");
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 10) << status;
  std::ifstream in(mark);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            "quit heard\n");
}

// A page that keeps sending does not hold a restart off: the new image
// runs, and ends at once, while the page would have sent on.
TEST_F(GuiTest, APageThatSendsWithoutPauseDoesNotHoldARestartOff) {
  expect_restart_child_wrote(home_, "DISABLED_APageThatSendsWithoutPauseDoesNotHoldTheRestartOff",
                             "hook\n");
}

// Every road out runs the exit hooks once, first: an exit, and a restart
// the page asks for (which replaces the process), where what was kept for a
// page is given up and the restart hooks run before the process goes.
TEST_F(GuiTest, EveryRoadOutRunsTheExitHooksFirst) {
  int hooks = 0;
  bool loop_ran_on = false;
  Builder builder;
  builder.on_exit([&] { ++hooks; });
  builder.setup([&](App& app) -> Result<void> {
    tavrin::test::after(100ms, [&, app] {
      app.exit(5);
      app.exit(6);
      loop_ran_on = hooks == 1;  // before the loop could end
    });
    return {};
  });
  auto table = read_asset_blob(webview_gui_site_assets());
  char arg0[] = "exiting";
  char* argv[] = {arg0, nullptr};
  auto app = builder.build(app::build_generated_context(*table), 1, argv);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(tavrin::test::run_loop(*app), 6);
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(loop_ran_on);

  expect_restart_child_wrote(home_, "DISABLED_ThePageRestartsTheApp", "hook\ngone\nrestart\n");
}

TEST_F(GuiTest, TrayIconStagesItsIconAndTakesChanges) {
  setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
  std::vector<fs::path> staged;
  bool built = false;
  auto setup = [&](App& app) {
    Image icon = Image::copy_of(app.default_window_icon());
    TrayOptions options;
    options.icon = icon;
    options.tooltip = "Tavrin";
    options.menu = {{"show", "Show"}, {"quit", "Quit"}};
    options.on_menu = [](App&, const std::string&) {};
    auto tray = app.create_tray(std::move(options));
    ASSERT_TRUE(tray.has_value()) << tray.error().chain_text();
    built = true;
    tray->set_tooltip("Tavrin (dev)");
    tray->set_icon(icon);  // staged under a new name; the old file goes
    app.run_on_main([&staged, this, app] {
      for (const auto& entry : fs::directory_iterator(home_ / "tray-icon"))
        staged.push_back(entry.path());
      app.exit(0);
    });
  };
  ASSERT_EQ(run_app({}, setup), 0);
  EXPECT_TRUE(built);
  ASSERT_EQ(staged.size(), 1u);
  std::string name = staged[0].filename().string();
  std::string prefix = "tray-icon-" + std::to_string(getpid()) + "-";
  EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(".png")) << name;
}

TEST_F(GuiTest, TheEmbeddedPageStartsUnderItsPolicy) {
  std::vector<std::string> page_states;
  Handlers handlers{
      {"ws_connection_status", [](App&, InvokeCall& c) { c.responder.resolve("connected"); }},
      {"get_restart_status",
       [](App& app, InvokeCall& c) {
         c.responder.resolve(json::Value::object({{"required", false}}));
         // The page asks for this last in its start; give it a moment to settle.
         tavrin::test::after(300ms, [app] {
           if (auto main = app.window("main"))
             (void)main->eval(
                 "window.__webview.invoke('page_state', {ready: "
                 "document.documentElement.dataset.ready || null, "
                 "state: document.getElementById('ws-state').textContent, "
                 "version: document.getElementById('desktop-version').textContent})");
         });
       }},
      {"page_state",
       [&page_states](App& app, InvokeCall& c) {
         page_states.push_back(json::to_text(c.args));
         c.responder.resolve(json::Value());
         app.exit(0);
       }},
  };
  ASSERT_EQ(run_app(std::move(handlers), {}, tavrin_front_end_assets()), 0);
  ASSERT_EQ(page_states.size(), 1u);
  EXPECT_EQ(parse(page_states[0]),
            parse(R"({"ready":"true","state":"connected","version":"v0.7.3"})"));
}

TEST_F(GuiTest, ClipboardImageComesBackAsRgba) {
  std::optional<Image> got;
  auto setup = [&got](App& app) {
    Image image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 2,
                                                 1, 8, nullptr, nullptr);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    g_object_unref(pixbuf);
    got = clipboard_image(app);
    app.exit(0);
  };
  ASSERT_EQ(run_app({}, setup), 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->width, 2u);
  EXPECT_EQ(got->height, 1u);
  EXPECT_EQ(got->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));
}

// Bytes the process's allocator holds for it now.
std::size_t heap_in_use() {
  return mallinfo2().uordblks;
}

// Every event's arguments go back once it is sent: large payloads heard by
// a live page, and many small ones, leave the heap where it was.
TEST_F(GuiTest, EventsSentToAPageLeaveNothingOfThemBehind) {
  constexpr int kLarge = 6, kSmall = 10'000;
  constexpr std::size_t kLargeBytes = std::size_t(20) << 20;
  // Large ones count once the window let them go (their page's answer),
  // not when the page's own report of them came, which is earlier.
  int heard_large = 0, heard_small = 0;
  std::size_t before = 0, after_large = 0, after_small = 0;
  int phase = 0, sent_large = 0;
  const auto let_go = [&heard_large](KeptEnd end) { heard_large += end == KeptEnd::Heard; };
  Handlers handlers{{"heard", [&](App&, InvokeCall& c) {
                       c.responder.resolve(json::Value());
                       const json::Value* n = c.args.find("payload");
                       if (n && n->as_f64() && *n->as_f64() >= 1000) ++heard_small;
                     }}};
  auto setup = [&](App& app) {
    WindowDefinition def;
    def.label = "context";
    def.url = WindowUrl{WindowUrl::Kind::AppPath, std::nullopt, "kept.html?listen_after=0&brief"};
    seen_.reserve(3 * kSmall);  // the test's own record of calls stays put
    ASSERT_TRUE(app.create_window(def).has_value());
    tavrin::test::every(20ms, [&, app] {
      switch (phase) {
        case 0:  // listening; once what it heard is in, the heap is warm
          if (!app.page_hears("context", "n")) return true;
          (void)app.emit_kept("context", "n", json::Value::object({{"n", 1}}), let_go);
          for (int i = 0; i < kSmall; ++i)
            (void)app.emit("n", json::Value::object({{"n", 1000 + i}}));
          phase = 1;
          return true;
        case 1:
          if (heard_large < 1 || heard_small < kSmall) return true;
          malloc_trim(0);
          before = heap_in_use();
          phase = 2;
          return true;
        case 2:
          // One at a time: the window keeps at most 64 MiB for its page.
          if (sent_large < kLarge) {
            if (heard_large < 1 + sent_large) return true;
            ++sent_large;
            (void)app.emit_kept(
                "context", "n",
                json::Value::object(
                    {{"n", 1 + sent_large}, {"blob", std::string(kLargeBytes, 'a' + sent_large)}}),
                let_go);
            return true;
          }
          if (heard_large < 1 + kLarge) return true;
          malloc_trim(0);
          after_large = heap_in_use();
          for (int i = 0; i < kSmall; ++i)
            (void)app.emit("n", json::Value::object({{"n", 1000 + i}}));
          phase = 3;
          return true;
        default:
          if (heard_small < 2 * kSmall) return true;
          malloc_trim(0);
          after_small = heap_in_use();
          app.exit(0);
          return false;
      }
    });
  };
  ASSERT_EQ(run_app(std::move(handlers), setup), 0);
  std::printf(
      "heap in use: %zu KiB before, %zu KiB after %d events of %zu MiB, %zu KiB after %d "
      "small events more\n",
      before >> 10, after_large >> 10, kLarge, kLargeBytes >> 20, after_small >> 10, kSmall);
  // Each large one kept would be 20 MiB; each small one some 100 bytes.
  EXPECT_LT(after_large, before + (std::size_t(8) << 20));
  EXPECT_LT(after_small, after_large + (std::size_t(512) << 10));
}

// A web server on loopback for pages that are not the app's own: each
// request is answered with a small page or, where `answers` says so, left
// without an answer for as long as the server lives.
class LoopbackSite {
 public:
  explicit LoopbackSite(std::function<bool(int request)> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t size = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackSite() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    for (int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (true) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The request's head, which is all a page load sends.
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, std::size_t(n));
      }
      if (head.rfind("GET / ", 0) != 0) {
        ::close(fd);  // a favicon, say
        continue;
      }
      const int request = requests_.fetch_add(1);
      if (!answers_(request)) {
        held_.push_back(fd);
        continue;
      }
      static constexpr std::string_view kPage =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n"
          "Connection: close\r\n\r\n<p>loaded</p>";
      (void)!::send(fd, kPage.data(), kPage.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  std::function<bool(int)> answers_;
  int listener_ = -1, stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::vector<int> held_;  // the serving thread's, until it has ended
  std::thread thread_;
};

// A load that brings no document within the load wait has its web process
// ended, so that the next load gets a fresh one: the page is loaded again at
// once and loads. While such a load is outstanding past the answer wait, the
// window says its page does not respond. Loads that never come are ends as
// any other: after a few in a row the page is given up, and the window says
// what happened. The waits are long enough that only a load held by the
// server passes them.
TEST_F(GuiTest, ALoadThatNeverComesHasItsProcessEndedAndAFreshOneLoadsThePage) {
  struct Case {
    const char* name;
    std::function<bool(int)> answers;
    PageStatus until;
    std::chrono::milliseconds load_wait;
  } cases[] = {
      {"the first request is held, the next answered", [](int r) { return r > 0; },
       PageStatus::Loaded, 6000ms},
      {"no request is answered", [](int) { return false; }, PageStatus::GivenUp, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure_ = [&c](Builder& b) {
      b.reload_first_wait(20ms).load_wait(c.load_wait).answer_wait(c.load_wait / 3);
    };
    LoopbackSite site(c.answers);
    std::vector<PageState> changes;
    bool bar_while_stuck = false;
    std::string words;
    auto setup = [&](App& app) {
      WindowDefinition def;
      def.label = "remote";
      def.url = WindowUrl{WindowUrl::Kind::External, parse_url(site.url()), ""};
      ASSERT_TRUE(app.create_window(def).has_value());
      ASSERT_TRUE(app.window("remote")
                      ->on_page([&, app](const PageState& state) {
                        if (!changes.empty() && changes.back().status == c.until) return;
                        changes.push_back(state);
                        if (state.status == PageStatus::NotResponding && !bar_while_stuck)
                          bar_while_stuck = window_notice(app, "remote", "page-not-responding") &&
                                            gtk_widget_get_visible(window_notice(
                                                app, "remote", "page-not-responding"));
                        if (state.status != c.until) return;
                        words = notice_text(given_up_notice(app, "remote"));
                        app.exit(0);
                      })
                      .has_value());
    };
    ASSERT_EQ(run_app({}, setup), 0);
    std::vector<PageStatus> statuses;
    for (const PageState& s : changes)
      if (statuses.empty() || statuses.back() != s.status) statuses.push_back(s.status);
    ASSERT_GE(statuses.size(), 4u) << ::testing::PrintToString(statuses.size());
    EXPECT_EQ(statuses[0], PageStatus::Loading);
    // Found stuck, then its process ended for it (a busy machine's web
    // process may start its load only after the answer wait: found stuck
    // twice, then).
    const auto first_end = std::find_if(changes.begin(), changes.end(), [](const PageState& s) {
      return s.status == PageStatus::Ended;
    });
    ASSERT_NE(first_end, changes.end());
    EXPECT_EQ(first_end->end, PageEnd::NotLoaded);
    EXPECT_TRUE(std::any_of(changes.begin(), first_end, [](const PageState& s) {
      return s.status == PageStatus::NotResponding;
    }));
    for (auto s = changes.begin(); s != first_end; ++s)
      EXPECT_TRUE(s->status == PageStatus::Loading || s->status == PageStatus::NotResponding)
          << status_name(s->status);
    EXPECT_TRUE(bar_while_stuck);
    EXPECT_EQ(statuses.back(), c.until);
    if (c.until == PageStatus::GivenUp) {
      EXPECT_EQ(std::count(statuses.begin(), statuses.end(), PageStatus::Ended), 5);
      EXPECT_EQ(changes.back().not_loaded_in_a_row, 6);
      EXPECT_EQ(words,
                "This window's page did not load 6 times in a row (nothing came within 1500 ms), "
                "so it is not loaded again on its own.");
      // Each fresh process asked again, unless the machine was too slow to.
      EXPECT_LE(site.requests(), 6);
    } else {
      // The held request, then the fresh process's, which loaded.
      EXPECT_GE(site.requests(), 2);
    }
  }
}

// The notice a window shows while its page does not respond, when it does.
GtkWidget* unresponsive_notice(const App& app, const std::string& label) {
  GtkWidget* notice = window_notice(app, label, "page-not-responding");
  return notice && gtk_widget_get_visible(notice) ? notice : nullptr;
}

// A page whose script loops after it listens leaves an event unanswered:
// the window says it does not respond, and its Reload ends the stuck web
// process and loads the page again, which hears what was kept. The page
// says when it begins to loop, so the event surely finds it looping.
TEST_F(GuiTest, APageThatStopsAnsweringIsShownSoAndItsReloadEndsItsProcess) {
  configure_ = [](Builder& b) { b.answer_wait(1000ms); };
  std::vector<PageStatus> changes;  // from its loop on, but Loaded
  std::vector<KeptEnd> done;
  bool looping = false, notice_while_stuck = false, notice_after = true;
  Handlers handlers{{"heard", [](App&, InvokeCall& c) { c.responder.resolve(json::Value()); }},
                    {"hangs", [&](App& app, InvokeCall& c) {
                       c.responder.resolve(json::Value());
                       if (looping) return;
                       looping = true;
                       ASSERT_TRUE(app.emit_kept("context", "n", 1,
                                                 [&, app](KeptEnd end) {
                                                   done.push_back(end);
                                                   notice_after = unresponsive_notice(
                                                                      app, "context") != nullptr;
                                                   app.exit(0);
                                                 })
                                       .has_value());
                     }}};
  auto setup = [&](App& app) {
    ASSERT_TRUE(open_window(app, "context", "kept.html?listen_after=0&hang_after=0"));
    ASSERT_TRUE(app.window("context")
                    ->on_page([&, app](const PageState& state) {
                      if (!looping || state.status == PageStatus::Loaded) return;
                      changes.push_back(state.status);
                      // The loop found: its Reload. (A busy machine's fresh load may
                      // come past the answer wait too; that one the app handles.)
                      if (state.status == PageStatus::NotResponding && changes.size() == 1) {
                        notice_while_stuck = unresponsive_notice(app, "context") != nullptr;
                        // Loaded again, it listens without looping.
                        (void)app.window("context")->set_page("kept.html?listen_after=0");
                        (void)app.window("context")->reload();
                      }
                    })
                    .has_value());
  };
  ASSERT_EQ(run_app(std::move(handlers), setup), 0);
  EXPECT_EQ(done, std::vector<KeptEnd>{KeptEnd::Heard});
  EXPECT_TRUE(notice_while_stuck);
  EXPECT_FALSE(notice_after);
  // Its Reload ended it: no "responds again" before its end. The fresh load
  // then listens, after a busy machine's slow load was found late (and
  // maybe ended and loaded again) as the app does with any load.
  const std::vector<PageStatus> begins = {PageStatus::NotResponding, PageStatus::Ended,
                                          PageStatus::Loading};
  const std::vector<PageStatus> ends = {PageStatus::Listening, PageStatus::Closed};
  ASSERT_GE(changes.size(), begins.size() + ends.size()) << ::testing::PrintToString(changes);
  EXPECT_TRUE(std::equal(begins.begin(), begins.end(), changes.begin()))
      << ::testing::PrintToString(changes);
  EXPECT_TRUE(std::equal(ends.begin(), ends.end(), changes.end() - ends.size()))
      << ::testing::PrintToString(changes);
  for (auto s = changes.begin() + begins.size(); s != changes.end() - ends.size(); ++s)
    EXPECT_TRUE(*s == PageStatus::NotResponding || *s == PageStatus::Ended ||
                *s == PageStatus::Loading)
        << status_name(*s);
}

// A listener may hold an event until it can show it (its promise): the
// event counts as heard once it lets go, and the page, which answers what
// else it is sent, is not taken as stuck meanwhile, however long it holds.
// A page that ends while it holds one leaves it to the next page.
TEST_F(GuiTest, AnEventAListenerHoldsIsHeardOnceItLetsGo) {
  enum class End { None, ProcessEnds, ReloadsItself, LetsGoAsItReloads };
  const struct {
    const char* what;
    End end;
  } cases[] = {
      {"its page lets go", End::None},
      {"its page ends while it holds it", End::ProcessEnds},
      {"its page reloads itself while it holds it", End::ReloadsItself},
      // The engine may run a replaced document a while: it lets go, and
      // says it heard it, once its successor committed.
      {"its page reloads itself, then lets go", End::LetsGoAsItReloads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Shorter than the holds. The web process takes in the 30 MiB answer
    // for 0.4-0.7 s on an idle machine, well past 1.5 s on a busy one, and
    // answers nothing meanwhile: that case has the app's own wait.
    configure_ = [&c](Builder& b) {
      b.answer_wait(c.end == End::LetsGoAsItReloads ? 5000ms : 1500ms);
    };
    const bool ends = c.end != End::None;
    std::vector<std::string> heard_by, holding;
    std::vector<KeptEnd> done;
    bool stuck = false, heard_once_replaced = false;
    Handlers handlers{{"holding",
                       [&](App& app, InvokeCall& call) {
                         holding.push_back(json::to_text(call.args));
                         if (!ends || holding.size() > 1) return call.responder.resolve({});
                         auto window = app.window("context");
                         if (c.end == End::ProcessEnds)
                           (void)window->with_webview([](void* view) {
                             webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
                           });
                         else
                           (void)window->eval("location.reload()");
                         if (c.end != End::LetsGoAsItReloads) return call.responder.resolve({});
                         // A large answer: the replaced document is still
                         // taking it in as its successor commits.
                         call.responder.resolve(std::string(std::size_t(30) << 20, 'x'));
                       }},
                      {"heard", [&](App&, InvokeCall& call) {
                         call.responder.resolve(json::Value());
                         // What a replaced document shows, nobody sees.
                         heard_once_replaced = heard_once_replaced || call.page_ended;
                         if (!call.page_ended)
                           heard_by.push_back(json::to_text(*call.args.find("page")));
                       }}};
    auto setup = [&](App& app) {
      WindowDefinition def;
      def.label = "context";
      def.url = WindowUrl{
          WindowUrl::Kind::AppPath, std::nullopt,
          c.end == End::LetsGoAsItReloads ? "kept.html?hold=answer" : "kept.html?hold=4000"};
      ASSERT_TRUE(app.create_window(def).has_value());
      ASSERT_TRUE(app.window("context")
                      ->on_page([&](const PageState& state) {
                        // Taken as stuck while it listens: it holds the
                        // event longer than the answer wait.
                        stuck = stuck || (state.status == PageStatus::NotResponding &&
                                          state.resumes == PageStatus::Listening);
                      })
                      .has_value());
      ASSERT_TRUE(app.emit_kept("context", "n", 1,
                                [&, app](KeptEnd end) {
                                  done.push_back(end);
                                  app.exit(0);
                                })
                      .has_value());
    };
    ASSERT_EQ(run_app(std::move(handlers), setup), 0);
    EXPECT_EQ(done, std::vector<KeptEnd>{KeptEnd::Heard});
    EXPECT_FALSE(stuck) << "a page that holds an event was taken as stuck";
    // The replaced document may have said it heard it before its
    // successor committed; its answer came after, and so the one shown
    // then heard it too.
    // A busy machine may have it let go before its successor committed: it
    // heard it while it was the one shown, and no other holds it.
    if (c.end == End::LetsGoAsItReloads)
      ASSERT_FALSE(heard_by.empty());
    else
      ASSERT_EQ(heard_by.size(), 1u) << "heard before its listener let go, or twice";
    if (c.end != End::LetsGoAsItReloads || heard_once_replaced)
      EXPECT_EQ(holding.size(), ends ? 2u : 1u) << "no page shown heard it";
    // The page that heard it last is the one that held it last.
    if (!holding.empty())
      EXPECT_NE(holding.back().find(heard_by.back()), std::string::npos) << holding.back();
    seen_.clear();
  }
}

// A page that loads and never listens (it only calls commands, or its
// script failed before its first listener) is watched at the answer wait's
// pace: a ping out, the next once the wait has passed, so it costs next to
// nothing however long it stays so, and it is never taken as stuck.
TEST_F(GuiTest, APageThatNeverListensIsPingedOncePerAnswerWait) {
  configure_ = [](Builder& b) { b.answer_wait(1s); };
  std::uint64_t at_load = 0, after = 0;
  bool stuck = false;
  auto setup = [&](App& app) {
    ASSERT_TRUE(open_window(app, "context", "kept.html?listen_after=never"));
    ASSERT_TRUE(app.window("context")
                    ->on_page([&, app](const PageState& state) {
                      // Once loaded: a busy machine's slow load is no matter here.
                      stuck = stuck || (state.status == PageStatus::NotResponding &&
                                        state.resumes == PageStatus::Loaded);
                      if (state.status != PageStatus::Loaded || at_load) return;
                      at_load = app.pings_sent() + 1;
                      tavrin::test::after(6s, [&, app] {
                        after = app.pings_sent();
                        app.exit(0);
                      });
                    })
                    .has_value());
  };
  ASSERT_EQ(run_app({}, setup), 0);
  // 6 s at one ping per 1 s wait a page; back to back, it was thousands.
  const std::uint64_t pings = after - (at_load - 1);
  EXPECT_GE(pings, 3u);
  EXPECT_LE(pings, 20u);  // the main window's page listens to nothing either
  EXPECT_FALSE(stuck);
}

// The roads by which a document goes to its own address, each as a page
// script would take it; the last one goes Back to a request left earlier.
constexpr const char* kRoadsToItsOwnPage[] = {
    "location.href = location.href",
    "location.assign(location.href)",
    "location.replace(location.href)",
    "{ const a = document.createElement('a'); a.href = location.href;"
    "  document.body.append(a); a.click(); }",
    "history.go(0)",
    "history.back()",
};

// A window told its page later loads that one whenever its page loads
// again: after its web process ends, at a reload, when the document
// reloads itself, and by every other road onto its own page.
TEST_F(GuiTest, APageSetLaterIsWhatTheWindowLoadsAgain) {
  std::vector<std::string> where;  // of each document, as it heard its event
  Handlers handlers{{"heard", [&](App&, InvokeCall& c) {
                       c.responder.resolve(json::Value());
                       const json::Value* at = c.args.find("where");
                       where.push_back(at && at->if_string() ? *at->if_string() : "");
                     }}};
  // Once the page's answer is in: what it heard is no longer kept.
  auto next = [&where](const App& app) {
    auto window = app.window("context");
    switch (where.size()) {
      case 1:
        (void)window->set_page("kept.html?listen_after=0&file=b");
        (void)window->with_webview(
            [](void* view) { webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view)); });
        break;
      case 2:
        (void)window->set_page("kept.html?listen_after=0&file=c");
        (void)window->reload();
        break;
      case 3:  // a reload of the page shown keeps it
        (void)window->reload();
        break;
      case 4:  // the document reloads itself, as a page script would
        (void)window->set_page("kept.html?listen_after=0&file=d");
        (void)window->eval("location.reload()");
        break;
      default:
        if (where.size() - 5 >= std::size(kRoadsToItsOwnPage)) return app.exit(0);
        // Each other road by which its page goes to its own address.
        (void)window->set_page("kept.html?listen_after=0&file=" + std::to_string(where.size()));
        (void)window->eval(kRoadsToItsOwnPage[where.size() - 5]);
    }
  };
  auto setup = [&](App& app) {
    ASSERT_TRUE(open_window(app, "context", "kept.html?listen_after=0&file=a"));
    // One event for each document, heard as it listens.
    ASSERT_TRUE(app.window("context")
                    ->on_page([app, next](const PageState& state) {
                      if (state.status == PageStatus::Listening)
                        (void)app.emit_kept("context", "n", 0, [app, next](KeptEnd end) {
                          if (end == KeptEnd::Heard) next(app);
                        });
                    })
                    .has_value());
  };
  ASSERT_EQ(run_app(std::move(handlers), setup), 0);
  std::vector<std::string> expected = {"?listen_after=0&file=a", "?listen_after=0&file=b",
                                       "?listen_after=0&file=c", "?listen_after=0&file=c",
                                       "?listen_after=0&file=d"};
  for (std::size_t road = 0; road < std::size(kRoadsToItsOwnPage); ++road)
    expected.push_back("?listen_after=0&file=" + std::to_string(road + 5));
  EXPECT_EQ(where, expected);
}

// Right-clicks window `label` of this process as a user does and hands the
// stock items of the menu that comes to `then` (the menu itself is not shown).
void menu_of(const App& app, const std::string& label,
             std::function<void(std::vector<WebKitContextMenuAction>)> then) {
  struct Asked {
    std::function<void(std::vector<WebKitContextMenuAction>)> then;
    std::thread clicker;
    gulong handler = 0;
  };
  auto* asked = new Asked{std::move(then), {}, 0};
  (void)app.window(label)->with_webview([&](void* view) {
    asked->handler = g_signal_connect_data(
        view, "context-menu",
        G_CALLBACK(+[](WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*,
                       WebKitHitTestResult*, gpointer data) -> gboolean {
          std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
          std::vector<WebKitContextMenuAction> items;
          for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next)
            items.push_back(
                webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(i->data)));
          g_signal_handler_disconnect(view, asked->handler);
          asked->clicker.join();
          asked->then(std::move(items));
          return TRUE;
        }),
        asked, nullptr, G_CONNECT_AFTER);
  });
  const std::string title = "menu-of-" + label;
  (void)app.window(label)->set_title(title);
  // Its title reaches the display a moment later.
  const std::string click = "for i in $(seq 200); do w=$(xdotool search --name '^" + title +
                            "$' | head -n1); [ -n \"$w\" ] && exec xdotool windowraise \"$w\" "
                            "mousemove --window \"$w\" 200 100 click 3; sleep 0.05; done; exit 1";
  asked->clicker = std::thread([click] { EXPECT_EQ(std::system(click.c_str()), 0); });
}

// A window whose page was set later offers no Back (nor Forward) in its
// menu: its history holds the requests it has left. One whose page went
// elsewhere by itself offers Back.
TEST_F(GuiTest, AWindowWhosePageWasSetLaterOffersNoBackInItsMenu) {
  std::vector<WebKitContextMenuAction> set_later, went_elsewhere;
  std::set<std::string> loaded;
  bool asked = false;
  Handlers handlers{
      {"heard", [&](App& app, InvokeCall& c) {
         c.responder.resolve(json::Value());
         const json::Value* at = c.args.find("where");
         const std::string page = c.window_label + (at && at->if_string() ? *at->if_string() : "");
         // Each window's first page, once it heard its event, goes on:
         // one to a page set later, the other by itself.
         const bool first = loaded.insert(page).second;
         if (first && page == "context?listen_after=0&file=a") {
           (void)app.window("context")->set_page("kept.html?listen_after=0&file=b");
           (void)app.window("context")->reload();
         }
         if (first && page == "call-2?listen_after=0&x=1")
           (void)app.window("call-2")->eval("location.href = 'kept.html?listen_after=0&x=2'");
         if (!loaded.contains("context?listen_after=0&file=b") ||
             !loaded.contains("call-2?listen_after=0&x=2") || asked)
           return;
         asked = true;
         menu_of(app, "context", [&, app](auto items) {
           set_later = std::move(items);
           menu_of(app, "call-2", [&, app](auto items) {
             went_elsewhere = std::move(items);
             app.exit(0);
           });
         });
       }}};
  auto setup = [&](App& app) {
    ASSERT_TRUE(open_window(app, "context", "kept.html?listen_after=0&file=a"));
    ASSERT_TRUE(open_window(app, "call-2", "kept.html?listen_after=0&x=1"));
    ASSERT_TRUE(app.window("context")
                    ->on_page([app](const PageState& state) {
                      if (state.status != PageStatus::Listening) return;
                      (void)app.emit_kept("context", "n", 0);
                    })
                    .has_value());
    ASSERT_TRUE(app.window("call-2")
                    ->on_page([app](const PageState& state) {
                      if (state.status != PageStatus::Listening) return;
                      (void)app.emit_kept("call-2", "n", 0);
                    })
                    .has_value());
  };
  ASSERT_EQ(run_app(std::move(handlers), setup), 0);
  auto has = [](const std::vector<WebKitContextMenuAction>& items, WebKitContextMenuAction a) {
    return std::find(items.begin(), items.end(), a) != items.end();
  };
  EXPECT_FALSE(set_later.empty());
  EXPECT_FALSE(has(set_later, WEBKIT_CONTEXT_MENU_ACTION_GO_BACK));
  EXPECT_FALSE(has(set_later, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD));
  EXPECT_TRUE(has(went_elsewhere, WEBKIT_CONTEXT_MENU_ACTION_GO_BACK));
}

}  // namespace
}  // namespace tavrin::webview
