#include "app/shell/page_events.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/log/log.hpp"
#include "tests/app/shell/recording_port.hpp"
#include "tests/app/shell/temp_dir.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using Calls = std::vector<std::string>;
using test::RecordingPort;

constexpr const char* kNullView =
    R"("file_hash":null,"file_name":null,"file_path":null,"files":null,"privacy_mask_path":null,)";

TEST(MainWindowEvents, FocusAndClose) {
  RecordingPort app;
  EXPECT_FALSE(on_main_window_event(app, MainWindowEvent::FocusLost, {}));
  EXPECT_EQ(app.calls(), (Calls{"emit app:window-focus false"}));
  app.clear();
  EXPECT_FALSE(on_main_window_event(app, MainWindowEvent::FocusGained, {}));
  EXPECT_EQ(app.calls(), (Calls{"emit app:window-focus true", "emit app:window-visibility true"}));
  app.clear();
  bool cleared = false;
  app.emit_fails = true;
  EXPECT_TRUE(on_main_window_event(app, MainWindowEvent::CloseRequested, [&] { cleared = true; }));
  EXPECT_EQ(app.calls(), (Calls{"hide main", "emit app:window-visibility false"}));
  EXPECT_TRUE(cleared);
}

TEST(SetView, FocusShowThenEmitAndStopAtARefusal) {
  RecordingPort app;
  ASSERT_TRUE(emit_set_view(app, {.view = "documents", .verify_path = "/v.pdf"}));
  EXPECT_EQ(app.calls(), (Calls{"focus main", "show main",
                                std::string("emit set-view {") + kNullView +
                                    R"("verify_path":"/v.pdf","view":"documents"})"}));
  app.clear();
  app.refusing.insert("main:focus");
  EXPECT_FALSE(emit_set_view(app, {.view = "share"}));
  EXPECT_EQ(app.calls(), (Calls{"focus main"}));
  RecordingPort none;
  none.windows.clear();
  EXPECT_TRUE(emit_set_view(none, {.view = "share"}));
  EXPECT_TRUE(none.calls().empty());
}

TEST(ContextWindow, AddressEncoding) {
  EXPECT_EQ(context_page_address({"ab c", std::nullopt, std::nullopt}),
            "index.html?view=context&file_hash=ab%20c");
  EXPECT_EQ(
      context_page_address({std::nullopt, "/home/u/My File.pdf", std::nullopt}),
      "index.html?view=context&file_path=%2Fhome%2Fu%2FMy%20File.pdf&file_name=My%20File.pdf");
  EXPECT_EQ(context_page_address({std::nullopt, "/a/b.pdf", "N\u00e9"}),
            "index.html?view=context&file_path=%2Fa%2Fb.pdf&file_name=N%C3%A9");
  EXPECT_EQ(context_page_address({std::nullopt, "/a/\xff.pdf", std::nullopt}),
            "index.html?view=context&file_path=%2Fa%2F%FF.pdf");
  EXPECT_EQ(encode_query_value("-._~Az09&="), "-._~Az09%26%3D");
}

TEST(ContextWindow, OpensOnceThenUpdatesTheOpenWindow) {
  RecordingPort app;
  ASSERT_TRUE(relay_context_file_update(app, {std::nullopt, "/x/a.pdf", std::nullopt}));
  EXPECT_EQ(app.calls(), (Calls{"open context Tavrin - Add Context "
                                "index.html?view=context&file_path=%2Fx%2Fa.pdf&file_name=a.pdf "
                                "900x700"}));
  app.clear();
  // The open window's page: the latest request is what it loads again (a
  // reload, its process ended), and its update waits for that page.
  ASSERT_TRUE(relay_context_file_update(app, {std::nullopt, "/x/b.pdf", std::nullopt}));
  EXPECT_EQ(app.calls(),
            (Calls{"focus context",
                   "page context index.html?view=context&file_path=%2Fx%2Fb.pdf&file_name=b.pdf",
                   R"(keep_for context context-file-update {"file_hash":null,"file_name":null,)"
                   R"("file_path":"/x/b.pdf"})"}));
}

struct Gate {
  std::vector<std::pair<std::string, bool>> started;
  SecondLaunchHooks hooks() {
    return {[this](std::string link, bool id, const HandoverItem& item) {
      item.claim();
      started.emplace_back(std::move(link), id);
    }};
  }
};

// Later launches handed over through the queue, as the app does, to a page
// that listens; their answers in the order given ("taken", "failed: why").
struct Launches {
  HandoverQueue queue;
  std::vector<std::function<void()>> posted;
  std::vector<std::string> answers;
  std::vector<std::function<void()>> delayed;  // past their delay when run
  Launches(AppPort& app, Gate& gate) {
    ready([&app, &gate](const Handover& h, const HandoverItem& item) {
      handle_second_launch(app, gate.hooks(), h.argv, h.cwd, item);
    });
    page(kMainWindow, webview::PageStatus::Listening);
  }
  void page(std::string_view label, webview::PageStatus status) {
    webview::PageState state;
    state.status = status;
    queue.page_changed(std::string(label), state);
  }
  void ready(HandoverQueue::Handler act) {
    queue.ready(
        {.act = std::move(act),
         .post = [this](std::function<void()> work) { posted.push_back(std::move(work)); },
         .reload = {},
         .later = [this](std::chrono::milliseconds,
                         std::function<void()> work) { delayed.push_back(std::move(work)); }});
  }
  void hand_over(std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), "tavrin-desktop");
    queue.arrive({std::move(args), cwd, [this](LaunchAnswer answer, const std::string& why) {
                    answers.push_back(answer == LaunchAnswer::Taken     ? "taken"
                                      : answer == LaunchAnswer::Refused ? "refused"
                                                                        : "failed: " + why);
                  }});
    while (!posted.empty())
      for (auto& work : std::exchange(posted, {})) work();
  }
};

Calls second_launch(RecordingPort& app, Gate& gate, std::vector<std::string> args,
                    const std::string& cwd = "/home/u") {
  Launches launches(app, gate);
  launches.hand_over(std::move(args), cwd);
  return app.calls();
}

// Work a port would run later (a task, the blocking pool) waits for the test.
class DeferringPort : public RecordingPort {
 public:
  std::vector<std::function<void()>> later;
  void spawn(std::function<void()> work, std::chrono::milliseconds delay) override {
    RecordingPort::spawn([] {}, delay);
    later.push_back(std::move(work));
  }
  void spawn_blocking(std::function<void()> work) override {
    RecordingPort::spawn_blocking([] {});
    later.push_back(std::move(work));
  }
  void run_later() {
    for (auto& work : std::exchange(later, {})) work();
  }
};

// What a later launch hands over is kept for the main window's page, under
// the kind of item it is.
TEST(SecondLaunch, ActsOnTheFirstPresentItemOnly) {
  {
    RecordingPort app;
    Gate gate;
    EXPECT_TRUE(
        second_launch(app, gate,
                      {"tavrin://calendar", "tavrin://auth?purpose=identification&service_aid=E1"})
            .empty());
    ASSERT_EQ(gate.started.size(), 1u);
    EXPECT_TRUE(gate.started[0].second);
  }
  struct Case {
    std::vector<std::string> args;
    Calls calls;
    const char* kind;
  } cases[] = {
      {{"x.ics", "tavrin://enroll/e"},
       {"show main", "focus main", R"(keep enroll-link-received {"link":"tavrin://enroll/e"})"},
       "enrolment link"},
      {{"tavrin://data-rooms?room=r1"},
       {"show main", "focus main", R"(keep notification-route {"room":"r1","route":"data-rooms"})"},
       "view link"},
      {{"tavrin://channel/c"},
       {"show main", "focus main", R"(keep channel-link-received {"link":"tavrin://channel/c"})"},
       "channel link"},
      {{}, {"show main", "focus main"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "nothing" : c.args.front());
    RecordingPort app;
    Gate gate;
    EXPECT_EQ(second_launch(app, gate, c.args), c.calls);
    EXPECT_EQ(app.kept_as, c.kind ? std::vector<std::string>{c.kind} : std::vector<std::string>{});
  }
  // Without a gate to start, the request goes out at once, kept as well.
  RecordingPort app;
  Gate none;
  Launches launches(app, none);
  launches.ready([&app](const Handover& h, const HandoverItem& item) {
    handle_second_launch(app, {}, h.argv, h.cwd, item);
  });
  launches.hand_over({"tavrin://auth?x=1"}, "/");
  EXPECT_EQ(
      app.calls(),
      (Calls{"show main", "focus main",
             R"(keep sp-auth-request-received {"link":"tavrin://auth?x=1","params":{"x":"1"}})"}));
  EXPECT_EQ(app.kept_as, (std::vector<std::string>{"sign-in request"}));
}

TEST(SecondLaunch, RelativePathsUseTheSecondLaunchDirectory) {
  RecordingPort app;
  Gate gate;
  Calls calls = second_launch(app, gate, {"--seal", "doc.pdf", "--verify", "v.pdf"}, "/home/other");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "focus main");
  EXPECT_TRUE(calls[2].starts_with("keep set-view {")) << calls[2];
  EXPECT_NE(calls[2].find(R"("file_path":"/home/other/doc.pdf")"), std::string::npos) << calls[2];
  EXPECT_NE(calls[2].find(R"("verify_path":null)"), std::string::npos);
  EXPECT_EQ(app.kept_as, (std::vector<std::string>{"document to seal"}));
}

TEST(SecondLaunch, CalendarFileIsReadAndContextOpensTheWindow) {
  test::TempDir dir;
  std::ofstream(dir.path / "cal.ics") << "BEGIN:VCALENDAR\n";
  RecordingPort app;
  Gate gate;
  Calls calls = second_launch(app, gate, {"cal.ics"}, dir.path.string());
  // The file is read on the blocking pool, not on the handler's GUI thread.
  EXPECT_EQ(calls,
            (Calls{"show main", "focus main", "blocking",
                   R"(keep ics-file-opened {"name":"cal.ics","text":"BEGIN:VCALENDAR\n"})"}));
  EXPECT_EQ(app.kept_as, (std::vector<std::string>{"calendar file"}));

  RecordingPort app2;
  calls = second_launch(app2, gate, {"--context-path", "a.pdf"}, "/w");
  EXPECT_EQ(calls,
            (Calls{"open context Tavrin - Add Context "
                   "index.html?view=context&file_path=%2Fw%2Fa.pdf&file_name=a.pdf 900x700"}));
}

// Context requests from launches acted on back to back reach the window in
// the order they were acted on: the first opens it, the next sets its page
// and updates it, and neither waits on another thread.
TEST(SecondLaunch, ContextRequestsGoOutInTheOrderTheirLaunchesAreActedOn) {
  DeferringPort app;
  Gate gate;
  Launches launches(app, gate);
  launches.hand_over({"--context-path", "a.pdf"}, "/w");
  launches.hand_over({"--context-path", "b.pdf"}, "/w");
  EXPECT_TRUE(app.later.empty()) << "a context request went out from a task of its own";
  const Calls calls = app.calls();
  ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
  EXPECT_TRUE(calls[0].starts_with("open context ")) << calls[0];
  EXPECT_EQ(calls[1], "focus context");
  EXPECT_EQ(calls[2],
            "page context index.html?view=context&file_path=%2Fw%2Fb.pdf&file_name=b.pdf");
  EXPECT_TRUE(calls[3].starts_with("keep_for context context-file-update")) << calls[3];
  // Each is answered by the context window's page: the first once it
  // listens, the second once it heard its update.
  EXPECT_TRUE(launches.answers.empty());
  launches.page(kContextWindow, webview::PageStatus::Listening);
  EXPECT_EQ(launches.answers, std::vector<std::string>{"taken"});
  ASSERT_EQ(app.kept_items.size(), 1u);
  app.kept_items[0].heard();
  EXPECT_EQ(launches.answers, (std::vector<std::string>{"taken", "taken"}));
}

// The handler returns once what it acts on has started, without waiting on
// a file or the sign-in gate's read of the settings: its event follows when
// that work is done. The launch is told its item was taken once a page
// heard it (a read file's too, once kept: a page that listens answers soon).
TEST(SecondLaunch, ALaunchIsAnsweredOnceAPageHeardItsItemOrItsWorkTookAWhile) {
  test::TempDir dir;
  std::ofstream(dir.path / "cal.ics") << "BEGIN:VCALENDAR\n";
  {
    DeferringPort app;
    Gate gate;
    Launches launches(app, gate);
    const std::string sent =
        R"(keep ics-file-opened {"name":"cal.ics","text":"BEGIN:VCALENDAR\n"})";
    launches.hand_over({"cal.ics"}, dir.path.string());
    ASSERT_EQ(app.later.size(), 1u) << "the work was not started, or was done in the handler";
    for (const std::string& call : app.calls())
      EXPECT_FALSE(call.starts_with(sent)) << "sent before its work ran: " << call;
    EXPECT_TRUE(launches.answers.empty()) << "answered before its work started";
    app.run_later();
    ASSERT_FALSE(app.calls().empty());
    EXPECT_TRUE(app.calls().back().starts_with(sent)) << app.calls().back();
    // Its work is done: the grace, were it up now, no longer answers.
    for (auto& work : std::exchange(launches.delayed, {})) work();
    EXPECT_TRUE(launches.answers.empty()) << "answered before a page heard it";
    ASSERT_EQ(app.kept_items.size(), 1u);
    app.kept_items[0].heard();
    EXPECT_EQ(launches.answers, std::vector<std::string>{"taken"});
  }
  RecordingPort app;
  Gate gate;
  Launches launches(app, gate);
  launches.hand_over({"tavrin://channel/c"}, "/");
  EXPECT_TRUE(launches.answers.empty()) << "told before a page heard it";
  ASSERT_EQ(app.kept_items.size(), 1u);
  app.kept_items[0].heard();
  EXPECT_EQ(launches.answers, std::vector<std::string>{"taken"});
}

// A calendar file larger than what the main window may still keep is not
// read, and one whose payload would be (escapes make it up to six times the
// file) is not sent: its launch hears why and fails. A file past the read
// limit sets aside no more than that limit, and is read as too large; a
// missing one sets aside nothing before its read, which gives a small
// entry. What was set aside goes back once, and only that.
TEST(SecondLaunch, ACalendarFilePastWhatTheWindowMayKeepFails) {
  test::TempDir dir;
  std::ofstream(dir.path / "plain.ics") << "BEGIN:VCALENDAR\n" << std::string(100, 'x');
  std::ofstream(dir.path / "controls.ics") << "BEGIN:VCALENDAR\n" << std::string(100, '\x01');
  std::ofstream(dir.path / "huge.ics") << "BEGIN:VCALENDAR\n";
  std::filesystem::resize_file(dir.path / "huge.ics", kMaxIcsBytes + 1);
  struct Case {
    const char* file;
    std::size_t room;
    std::vector<std::size_t> reserved;
    std::vector<std::size_t> released;
    std::string answer;
  } cases[] = {
      {"plain.ics", 50, {116}, {}, "failed: no room for file of 0 MiB"},
      // 116 bytes on disk, 650 as the page's text.
      {"controls.ics",
       300,
       {116, 650},
       {116},
       "failed: no room for file, 0 MiB as its page would get it,"},
      {"controls.ics", 650, {116, 650}, {116, 650}, "taken"},
      {"huge.ics", kMaxIcsBytes, {kMaxIcsBytes}, {kMaxIcsBytes}, "taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " with room for " + std::to_string(c.room));
    RecordingPort app;
    app.room = c.room;
    Gate gate;
    Launches launches(app, gate);
    launches.hand_over({c.file}, dir.path.string());
    if (c.answer == "taken") {
      ASSERT_EQ(app.kept_items.size(), 1u);
      app.kept_items[0].heard();
    }
    EXPECT_EQ(launches.answers, std::vector<std::string>{c.answer});
    EXPECT_EQ(app.reserved, c.reserved);
    EXPECT_EQ(app.released, c.released);
    EXPECT_EQ(app.kept_as.size(), c.answer == "taken" ? 1u : 0u);
  }
  RecordingPort app;
  app.room = 4096;
  Gate gate;
  Launches launches(app, gate);
  launches.hand_over({"missing.ics"}, dir.path.string());
  ASSERT_EQ(app.kept_items.size(), 1u) << "its cannot-open entry was not sent";
  app.kept_items[0].heard();
  EXPECT_EQ(launches.answers, std::vector<std::string>{"taken"});
  ASSERT_FALSE(app.reserved.empty());
  EXPECT_EQ(app.reserved[0], 0u);
  EXPECT_EQ(app.released, app.reserved);
}

// A launch whose window cannot be shown ends with why: a context window
// that cannot be opened, a main window that cannot be brought forward.
TEST(SecondLaunch, AWindowThatCannotBeShownFailsItsLaunch) {
  struct Case {
    std::vector<std::string> args;
    const char* refusing;
    const char* answer;
  } cases[] = {
      {{"--context-path", "a.pdf"},
       "context:open",
       "failed: the context window could not show this launch's file: no display"},
      {{"--seal", "a.pdf"},
       "main:focus",
       "failed: the main window could not be brought forward to show this launch's document to "
       "seal: window refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusing);
    RecordingPort app;
    app.refusing.insert(c.refusing);
    Gate gate;
    Launches launches(app, gate);
    launches.hand_over(c.args, "/w");
    EXPECT_EQ(launches.answers, std::vector<std::string>{c.answer});
    EXPECT_TRUE(app.kept_as.empty());
  }
}

// Views from launches acted on back to back reach the page in the order
// they were acted on: each goes out as its launch is acted on.
TEST(SecondLaunch, ViewsGoOutInTheOrderTheirLaunchesAreActedOn) {
  DeferringPort app;
  Gate gate;
  Launches launches(app, gate);
  const std::vector<std::pair<std::string, std::string>> order = {
      {"--seal", "file_path"},
      {"--verify", "verify_path"},
      {"--share", "files"},
      {"--privacy-mask", "privacy_mask_path"}};
  for (const auto& [option, key] : order) launches.hand_over({option, "/d/x.pdf"}, "/");
  EXPECT_TRUE(app.later.empty()) << "a view went out from a task of its own";
  std::vector<std::string> keys;
  for (const std::string& call : app.calls()) {
    if (!call.starts_with("keep set-view")) continue;
    for (const auto& [option, key] : order)
      if (call.find("\"" + key + "\":\"/d/x.pdf\"") != std::string::npos ||
          call.find("\"" + key + "\":[\"/d/x.pdf\"]") != std::string::npos)
        keys.push_back(key);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"file_path", "verify_path", "files", "privacy_mask_path"}))
      << ::testing::PrintToString(app.calls());
}

TEST(SecondLaunch, FailedEmissionIsLogged) {
  RecordingPort app;
  app.emit_fails = true;
  Gate gate;
  log::TestSink sink(log::Level::Warn);
  second_launch(app, gate, {"tavrin://calendar"});
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].message, "Failed to emit notification-route: page gone");
}

TEST(IdentificationRequest, NeedsPurposeAndServiceAid) {
  EXPECT_TRUE(is_identification_request("tavrin://auth?purpose=identification&service_aid=E"));
  EXPECT_FALSE(is_identification_request("tavrin://auth?purpose=identification&service_aid="));
  EXPECT_FALSE(is_identification_request("tavrin://auth?purpose=login&service_aid=E"));
  EXPECT_FALSE(is_identification_request("tavrin://auth?purpose=identification"));
}

TEST(SubmitDeepLink, ByPrefixAfterTrimming) {
  RecordingPort app;
  ASSERT_TRUE(submit_deep_link(app, "  tavrin://enroll/x \n"));
  ASSERT_TRUE(submit_deep_link(app, "tavrin://calendar"));
  ASSERT_TRUE(submit_deep_link(app, "https://tavrin.app/i/abc"));
  EXPECT_EQ(app.calls(),
            (Calls{R"(emit enroll-link-received {"link":"tavrin://enroll/x"})",
                   R"(emit invite-link-received {"link":"tavrin://calendar"})",
                   R"(emit invite-link-received {"link":"https://tavrin.app/i/abc"})"}));
  for (const char* bad : {"tavrin:/", "http://h/i/x", ""}) {
    auto r = submit_deep_link(app, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Link must start with tavrin://");
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(NotificationActionEvent, CallsRaiseTheWindowAndClosesEmitNothing) {
  test::RecordingPort app;
  json::Value payload = json::Value::object({{"callId", "c1"}});
  emit_notification_action(app, true, payload, "default");
  EXPECT_EQ(app.calls(), (Calls{"show main", "unminimize main", "focus main",
                                R"(emit notification-action {"callId":"c1"})"}));
  app.clear();
  emit_notification_action(app, false, payload, "open-chat");
  EXPECT_EQ(app.calls(), (Calls{R"(emit notification-action {"callId":"c1"})"}));
  app.clear();
  emit_notification_action(app, true, payload, "__closed");
  EXPECT_TRUE(app.calls().empty());
}

TEST(CallWindowEvent, OnlyACloseHangsUp) {
  int hang_ups = 0;
  on_call_window_event(MainWindowEvent::FocusGained, [&] { ++hang_ups; });
  on_call_window_event(MainWindowEvent::CloseRequested, [&] { ++hang_ups; });
  EXPECT_EQ(hang_ups, 1);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
