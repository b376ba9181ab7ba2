#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/link/link_tasks.hpp"
#include "daemon-client/transport.hpp"
#include "tests/daemon-client/link_fixture.hpp"

namespace tavrin::app {
namespace {

using namespace std::chrono_literals;
using daemon::LinkTest;

// Records what reaches the page; refuses names the framework refuses.
class RecordingEvents : public PageEventSink {
 public:
  Result<void> emit(std::string_view name, std::string payload) override {
    for (char c : name)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
            c == '_' || static_cast<unsigned char>(c) >= 0x80))
        return std::unexpected(Error("invalid event name"));
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(name, std::move(payload));
    }
    changed_.notify_all();
    return {};
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class RecordingPaths : public OpenablePaths {
 public:
  Task<void> add(std::vector<std::string> paths) override {
    {
      std::lock_guard lock(mutex_);
      for (std::string& path : paths) paths_.insert(std::move(path));
    }
    co_return;
  }
  std::set<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

class LinkTasksTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    hooks_.events = events_;
    hooks_.openable = paths_;
  }
  void start_forwarder() {
    tasks_.push_back(rt_.spawn(forward_service_events(hooks_, client())));
    while (client().shared().events.receiver_count() == 0) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    for (auto& t : tasks_) t.abort();
    for (auto& t : tasks_) run(t.join());
    LinkTest::TearDown();
  }

  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<RecordingPaths> paths_ = std::make_shared<RecordingPaths>();
  LinkHooks hooks_;
  std::vector<TaskHandle> tasks_;
};

TEST_F(LinkTasksTest, ForwarderPassesEventsAndSurvivesBadNames) {
  log::TestSink sink(log::Level::Warn);
  start_forwarder();
  ASSERT_TRUE(connect());
  service().push_event("bad name", "1");
  service().push_event("message_received", R"({"b":1,"a":[true]})");
  service().push_event("nothing", "null");
  ASSERT_TRUE(events_->wait_for(2));
  EXPECT_EQ(events_->events(),
            (std::vector<std::pair<std::string, std::string>>{
                {"daemon:message_received", R"({"a":[true],"b":1})"}, {"daemon:nothing", "null"}}));
  auto warnings = sink.events_for("tavrin_lib");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Failed to emit event daemon:bad name: invalid event name");
}

TEST_F(LinkTasksTest, ChannelFileEventsRereadTheirChannelFirst) {
  const std::string entry =
      R"({"id":"f1","channel_said":"C1","message_id":"m1","sender_aid":"EA","payload":)"
      R"({"content_hash":"h","filename":"a.pdf","file_type":"application/pdf","file_size":3,)"
      R"("manifest_said":"EM","file_key":"k","home_url":"u"},"shared_at":"t",)"
      R"("download_status":"downloaded")";
  service().route("GET", "/messaging/channels/C1/files",
                  {200, "[" + entry + R"(,"local_path":"/x/a.pdf"},)" + entry +
                            R"(,"existing_local_path":"/x/b.pdf","n":1}])"});
  start_forwarder();
  ASSERT_TRUE(connect());
  const std::string qualifying = R"({"entry":{"local_path":"/x/a.pdf","channel_said":"C1"}})";
  const std::string blank = R"({"local_path":"  ","channel_said":"C2"})";
  const std::string empty_said = R"({"local_path":"/y","channel_said":""})";
  const std::string entry_text = R"({"entry":"x","local_path":"/y","channel_said":"C3"})";
  service().push_event("file_shared", qualifying);
  service().push_event("file_downloaded", blank);
  service().push_event("file_cached", empty_said);
  service().push_event("file_cached", entry_text);
  ASSERT_TRUE(events_->wait_for(4));
  EXPECT_EQ(events_->events()[0], (std::pair<std::string, std::string>{
                                      "daemon:file_shared", R"({"entry":{"channel_said":"C1",)"
                                                            R"("local_path":"/x/a.pdf"}})"}));
  for (int i = 0; i < 2000 && paths_->paths().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(paths_->paths(), (std::set<std::string>{"/x/a.pdf", "/x/b.pdf"}));
  std::size_t rereads = 0;
  for (const auto& r : service().requests()) rereads += r.path.starts_with("/messaging/channels/");
  EXPECT_EQ(rereads, 1u);
}

TEST_F(LinkTasksTest, AvailabilityTaskReportsOnlyUnreachable) {
  log::TestSink sink(log::Level::Info);
  using daemon::EnsureOutcome;
  auto outcome_of = [](EnsureOutcome o) -> EnsureOperation {
    return [o]() -> Task<EnsureOutcome> { co_return o; };
  };
  run(ensure_service_reachable_task(hooks_, outcome_of({EnsureOutcome::Kind::AlreadyRunning})));
  EXPECT_TRUE(events_->events().empty());
  run(ensure_service_reachable_task(hooks_, outcome_of({EnsureOutcome::Kind::Unreachable})));
  EXPECT_EQ(events_->events(),
            (std::vector<std::pair<std::string, std::string>>{{"daemon:unreachable", "null"}}));
  std::vector<std::string> lines;
  for (const auto& e : sink.events_for("tavrin_lib")) lines.push_back(e.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"ensure tavrin-serviced: AlreadyRunning",
                                             "ensure tavrin-serviced: Unreachable"}));
}

TEST_F(LinkTasksTest, LinkTaskTriesFiveTimesThenHandsOverToReconnection) {
  log::TestSink sink(log::Level::Info);
  service().set_refuse_ws(true);
  run(run_service_ws_link_task(client()));
  std::vector<std::string> lines;
  for (const auto& e : sink.events_for("tavrin_lib")) lines.push_back(e.message);
  // Waits of 1, 2, 4 and 8 s between the attempts, none after the fifth.
  const std::string failed = " failed (WebSocket handshake over Unix socket), retrying in ";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WebSocket connect attempt 1" + failed + "1s...",
                       "WebSocket connect attempt 2" + failed + "2s...",
                       "WebSocket connect attempt 3" + failed + "4s...",
                       "WebSocket connect attempt 4" + failed + "8s...",
                       "WebSocket connection failed after 5 attempts, using HTTP fallback: "
                       "WebSocket handshake over Unix socket"}));
  // The reconnection task now owns the link and gets through once it can.
  service().set_refuse_ws(false);
  ASSERT_TRUE(wait_state([](daemon::WsConnectionState s) {
    return s.kind == daemon::WsConnectionState::Kind::Connected;
  }));
}

// A socket too long to connect at: the first attempt says why, once, and
// the reconnection waits for another choice instead of trying it again.
TEST_F(LinkTasksTest, LinkTaskStopsAtASocketTooLongAndItIsToldOnce) {
  log::TestSink sink(log::Level::Info);
  std::string socket = service().dir() + "/";
  socket += std::string(130 - socket.size(), 'x');
  env_.set("TAVRIN_SOCKET", socket);
  run(run_service_ws_link_task(client()));
  // The path was adopted: the choice in force now comes from the page.
  daemon::set_service_socket_choice(service().socket_path());
  ASSERT_TRUE(wait_state([](daemon::WsConnectionState s) {
    return s.kind == daemon::WsConnectionState::Kind::Connected;
  }));
  EXPECT_TRUE(sink.events_for("tavrin_lib").empty());
  std::vector<std::string> told;
  for (const auto& e : sink.events_for(daemon::kDaemonLogTarget))
    if (e.message.starts_with("Cannot connect to the service: ")) told.push_back(e.message);
  EXPECT_EQ(told, std::vector<std::string>{
                      "Cannot connect to the service: " + *daemon::socket_path_too_long(socket) +
                      "; the link waits for another socket or endpoint to "
                      "be chosen"});
}

class RestartWatchTest : public LinkTasksTest {
 protected:
  static test::FakeService::Options behind() {
    test::FakeService::Options o;
    o.version = "1.3.9";
    return o;
  }
  RestartWatchTest() { service_ = std::make_unique<test::FakeService>(behind()); }
};

TEST_F(RestartWatchTest, EveryConnectedStateRunsTheCheck) {
  auto watch = std::make_shared<daemon::RestartWatch>(std::nullopt, "1.4.0+b7");
  tasks_.push_back(rt_.spawn(watch_service_restart(hooks_, client(), watch)));
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events_->wait_for(2));
  const std::string verdict =
      R"({"required":true,"reason":"service_behind","desktop_version":"1.4.0+b7",)"
      R"("daemon_version":"1.3.9"})";
  EXPECT_EQ(events_->events(),
            (std::vector<std::pair<std::string, std::string>>{{"daemon:ws_state", "\"connected\""},
                                                              {"app:restart_required", verdict}}));
}

class RecordingWindow : public MainWindow {
 public:
  bool present = true;
  std::vector<std::string> calls;
  bool exists() override { return present; }
  Result<void> show() override {
    calls.push_back("show");
    return {};
  }
  Result<void> focus() override {
    calls.push_back("focus");
    return std::unexpected(Error("minimised"));
  }
};

class RecordingQuit : public GracefulQuit {
 public:
  int requests = 0;
  void request() override { ++requests; }
};

TEST(TrayMenuTest, ShowAndQuit) {
  auto events = std::make_shared<RecordingEvents>();
  auto window = std::make_shared<RecordingWindow>();
  auto quit = std::make_shared<RecordingQuit>();
  LinkHooks hooks{events, nullptr, quit, window};
  handle_tray_menu(hooks, "show");
  EXPECT_EQ(window->calls, (std::vector<std::string>{"show", "focus"}));
  EXPECT_EQ(events->events(),
            (std::vector<std::pair<std::string, std::string>>{{"app:window-visibility", "true"}}));
  handle_tray_menu(hooks, "other");
  handle_tray_menu(hooks, "quit");
  EXPECT_EQ(quit->requests, 1);
  window->present = false;
  handle_tray_menu(hooks, "show");
  EXPECT_EQ(window->calls.size(), 2u);
}

}  // namespace
}  // namespace tavrin::app
