#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error_chain.hpp"
#include "daemon-client/request.hpp"
#include "daemon-client/transport.hpp"
#include "link_fixture.hpp"

namespace tavrin::daemon {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using Kind = WsConnectionState::Kind;

std::vector<std::string> messages(const log::TestSink& sink, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : sink.events_for(target)) out.push_back(e.message);
  return out;
}

bool contains(const std::vector<std::string>& all, std::string_view m) {
  return std::find(all.begin(), all.end(), m) != all.end();
}

using ConnectTest = LinkTest;

TEST_F(ConnectTest, ConnectInstallsTheLinkAndRequestsUseIt) {
  log::TestSink sink(log::Level::Debug);
  ASSERT_TRUE(connect());
  EXPECT_TRUE(client().has_ws_connection());
  EXPECT_EQ(client().state(), WsConnectionState::connected());
  EXPECT_EQ(service().ws_open(), 1u);
  auto version = run(client().get<json::Value>("/version"));
  ASSERT_TRUE(version) << version.error().chain_text();
  EXPECT_EQ(*version->find("version")->if_string(), "0.1.0");
  auto log = service().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].road, "ws");
  EXPECT_EQ(log[0].body, "null");
  auto ws = messages(sink, "tavrin_desktop_daemon::ws");
  EXPECT_TRUE(contains(ws, "WebSocket connected over Unix socket: " + service().socket_path()));
  EXPECT_FALSE(contains(ws, "Aborted previous WS connection tasks"));
}

TEST_F(ConnectTest, SecondConnectReplacesTheFirst) {
  ASSERT_TRUE(connect());
  log::TestSink sink(log::Level::Debug);
  ASSERT_TRUE(connect());
  EXPECT_TRUE(service().wait_for_ws_open(1));
  EXPECT_EQ(service().ws_handshakes(), 2u);
  EXPECT_TRUE(contains(messages(sink, "tavrin_desktop_daemon::ws"),
                       "Aborted previous WS connection tasks"));
  ASSERT_TRUE(run(client().get<json::Value>("/version")));
  EXPECT_EQ(service().requests().back().road, "ws");
}

TEST_F(ConnectTest, ConcurrentConnectsLeaveOneConnection) {
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.push_back(rt_.spawn([](DaemonClient c) -> Task<void> {
      EXPECT_TRUE(co_await connect_service_ws(c));
    }(client())));
  for (auto& t : tasks) run(t.join());
  // A client can see its upgrade answered before the service has counted it.
  EXPECT_TRUE(service().wait_for_handshakes(4));
  EXPECT_TRUE(service().wait_for_ws_open(1));
  EXPECT_EQ(service().ws_handshakes(), 4u);
}

TEST_F(ConnectTest, FailuresNameTheirStep) {
  service().set_refuse_ws(true);
  auto refused = connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "WebSocket handshake over Unix socket");
  EXPECT_EQ(client().state(), WsConnectionState::disconnected());

  env_.set("TAVRIN_SOCKET", service().dir() + "/nobody.sock");
  auto missing = connect();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "connect to unix socket for WS");
  // The refreshed endpoint was adopted on the way.
  const ConnectivityConfig adopted{UnixConnectivity{service().dir() + "/nobody.sock", {}}};
  EXPECT_EQ(client().transport()->config, adopted);
}

TEST_F(ConnectTest, ARefusedChoiceStaysRefusedAtTheNextConnect) {
  ASSERT_TRUE(connect());
  const ConnectivityConfig in_use = client().transport()->config;
  const ConnectivityConfig refused{
      UnixConnectivity{service().dir() + "/nobody.sock", std::string("bad\ntoken")}};
  ASSERT_FALSE(adopt_service_connectivity(client(), refused));
  // The reconnection resolves the choice anew and finds the one in use.
  ASSERT_TRUE(connect());
  EXPECT_EQ(client().transport()->config, in_use);
}

class TokenConnectTest : public LinkTest {
 protected:
  static test::FakeService::Options with_token() {
    test::FakeService::Options o;
    o.token = "s3cret";
    return o;
  }
  TokenConnectTest() : LinkTest(quiet_timings(), with_token()) {}
};

TEST_F(TokenConnectTest, BearerTokenOpensTheLinkAndNeverReachesTheLog) {
  auto without = connect();
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().text(), "WebSocket handshake over Unix socket");

  log::TestSink sink(log::Level::Trace);
  env_.set("TAVRIN_AUTH_TOKEN", "s3cret");
  ASSERT_TRUE(connect());  // the changed token is adopted by the refresh
  EXPECT_TRUE(contains(messages(sink, "tavrin_desktop_daemon"),
                       "daemon endpoint changed, now using http://localhost"));
  ASSERT_TRUE(run(client().get<json::Value>("/version")));
  ASSERT_EQ(service().requests().back().authorization, "Bearer s3cret");
  for (const auto& e : sink.events()) EXPECT_EQ(log::render(e).find("s3cret"), std::string::npos);
}

TEST_F(ConnectTest, EventsReachSubscribersAndJunkFramesAreIgnored) {
  ASSERT_TRUE(connect());
  auto events = client().subscribe_events();
  service().send_text("not json");
  service().send_text(R"({"type":"response","id":"nobody","status":200,"body":null})");
  service().send_text(R"({"type":"request","id":"x","method":"GET","path":"/"})");
  service().send_binary("\x01\x02");
  service().send_ping();
  service().push_event("room.updated", R"({"id":7})");
  auto item = run(events.recv());
  ASSERT_EQ(item.kind, BroadcastItem<ServiceEvent>::Kind::Value);
  EXPECT_EQ(item.value->event, "room.updated");
  EXPECT_EQ(json::to_text(item.value->data), R"({"id":7})");
  // Still connected and answering; the service's own Ping got its Pong.
  ASSERT_TRUE(run(client().get<json::Value>("/version")));
  EXPECT_EQ(service().requests().back().road, "ws");
  EXPECT_GE(service().pongs_received(), 1u);
}

// A request waiting on a connection that goes away: GET is repeated over
// HTTP, a written POST is not (it may have taken effect).
TEST_F(ConnectTest, LostConnectionReleasesWaitingRequestsAtOnce) {
  ASSERT_TRUE(connect());
  service().route("GET", "/slow", test::FakeRoute::never());
  service().route("POST", "/send", test::FakeRoute::never());
  Result<json::Value> get_result = std::unexpected(Error("unset"));
  Result<json::Value> post_result = std::unexpected(Error("unset"));
  TaskHandle get = rt_.spawn([](DaemonClient c, Result<json::Value>& out) -> Task<void> {
    out = co_await c.get<json::Value>("/slow");
  }(client(), get_result));
  TaskHandle post = rt_.spawn([](DaemonClient c, Result<json::Value>& out) -> Task<void> {
    json::Value body = json::Value::object({{"text", "hi"}});
    out = co_await c.post<json::Value>("/send", std::move(body));
  }(client(), post_result));
  ASSERT_TRUE(service().wait_for_requests(2));
  service().route("GET", "/slow", {200, R"({"from":"http"})"});
  service().send_close();
  run(get.join());
  run(post.join());

  ASSERT_TRUE(get_result) << get_result.error().chain_text();
  EXPECT_EQ(json::to_text(*get_result), R"({"from":"http"})");
  EXPECT_EQ(service().count("GET", "/slow"), 2u);
  EXPECT_EQ(service().requests().back().road, "http");

  ASSERT_FALSE(post_result);
  const TavrinError* te = find_tavrin_error(post_result.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->code, "network_unavailable");
  EXPECT_EQ(service().count("POST", "/send"), 1u);  // never replayed
}

TEST_F(ConnectTest, RequestsAfterTheWriteLoopStoppedGoOverHttp) {
  ASSERT_TRUE(connect());
  service().drop_ws();
  // The read loop sees the end; the write loop stops at its next send. Either
  // way the request is not lost: it is answered over HTTP.
  for (int i = 0; i < 3; ++i) {
    auto v = run(client().get<json::Value>("/version"));
    EXPECT_TRUE(v) << v.error().chain_text();
  }
  EXPECT_EQ(service().requests().back().road, "http");
}

// The end of the stream is the end of the link, whatever ends it, and the
// reconnection starts then. Pings are an hour apart here: only the read loop
// can tell.
TEST_F(ConnectTest, TheEndOfTheStreamIsADisconnectAtOnce) {
  log::TestSink sink(log::Level::Info);
  TaskHandle reconnect = rt_.spawn(reconnect_service_ws(client()));
  ASSERT_TRUE(wait_state([](WsConnectionState s) { return s.kind == Kind::Connected; }));
  std::unique_ptr<test::FakeService> next;  // where the link goes once the service ended
  const struct {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"a reset", [&] { service_->drop_ws(); }},
      {"a Close frame", [&] { service_->send_close(); }},
      {"the service's end",
       [&] {
         next = std::make_unique<test::FakeService>();
         env_.set("TAVRIN_SOCKET", next->socket_path());
         service_.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->wait_for_handshakes(1));
    const std::size_t before = service_->ws_handshakes();
    c.end();
    test::FakeService& now = service_ ? *service_ : *next;
    EXPECT_TRUE(now.wait_for_handshakes(service_ ? before + 1 : 1, 5s));
    EXPECT_TRUE(state_within([](WsConnectionState s) { return s.kind == Kind::Connected; }));
  }
  reconnect.abort();
  run(reconnect.join());
  auto ws = messages(sink, "tavrin_desktop_daemon::ws");
  EXPECT_EQ(std::count(ws.begin(), ws.end(), "WebSocket disconnected, starting reconnection..."),
            4);  // the first connection's, and one for each end
  service_ = std::move(next);
}

TaskHandle task_of(DaemonClient& client, TaskHandle WsTasks::*which) {
  std::lock_guard lock(client.shared().tasks_mutex);
  return client.shared().ws_tasks ? (*client.shared().ws_tasks).*which : TaskHandle{};
}

// A connection replaced by the next connect, or stopped as the app goes,
// sees its stream end as well: no loss, and the state stays.
TEST_F(ConnectTest, AConnectionStoppedOnPurposeIsNoLoss) {
  ASSERT_TRUE(connect());
  const TaskHandle first = task_of(client(), &WsTasks::read_loop);
  // The next connection's Connected waits, so it cannot hide a Disconnected.
  service().hold_ws("next");
  TaskHandle next = rt_.spawn(
      [](DaemonClient c) -> Task<void> { EXPECT_TRUE(co_await connect_service_ws(c)); }(client()));
  run(first.join());
  EXPECT_EQ(client().state(), WsConnectionState::connected());
  service().release("next");
  run(next.join());
  ASSERT_TRUE(run(client().get<json::Value>("/version")));
  EXPECT_EQ(service().requests().back().road, "ws");

  const TaskHandle last = task_of(client(), &WsTasks::read_loop);
  stop_ws_tasks(client());
  run(last.join());
  EXPECT_EQ(client().state(), WsConnectionState::connected());
}

// A connect that stopped the live connection (the page's reconnect, a
// service start or restart) and then failed leaves no "connected" behind:
// the link is down, and the reconnection brings it back.
TEST_F(ConnectTest, AFailedConnectAfterALiveOneIsADisconnect) {
  log::TestSink sink(log::Level::Info);
  const std::string socket = service().socket_path();
  const struct {
    const char* name;
    std::function<void(bool)> fail;
  } cases[] = {
      {"the WebSocket refused", [&](bool on) { service().set_refuse_ws(on); }},
      {"the socket gone",
       [&](bool on) { env_.set("TAVRIN_SOCKET", on ? service().dir() + "/nobody.sock" : socket); }},
  };
  TaskHandle reconnect = rt_.spawn(reconnect_service_ws(client()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(state_within([](WsConnectionState s) { return s.kind == Kind::Connected; }));
    c.fail(true);
    EXPECT_FALSE(run(connect_service_ws(client())));
    EXPECT_NE(client().state().kind, Kind::Connected);
    c.fail(false);
    clear_service_socket_choice();
  }
  EXPECT_TRUE(state_within([](WsConnectionState s) { return s.kind == Kind::Connected; }));
  reconnect.abort();
  run(reconnect.join());
  auto ws = messages(sink, "tavrin_desktop_daemon::ws");
  EXPECT_EQ(std::count(ws.begin(), ws.end(), "WebSocket disconnected, starting reconnection..."),
            3);  // the first connection's, and one for each failed connect
}

class WatchdogTest : public LinkTest {
 protected:
  // The watchdog's own schedule (15 s pings, 5 s for each pong), shrunk.
  static Timings fast_pings() {
    Timings t = quiet_timings();
    const Timings watchdog = Timings{}.shrunk(t.speed_up);
    t.ping_interval = watchdog.ping_interval;
    t.pong_timeout = watchdog.pong_timeout;
    return t;
  }
  static test::FakeService::Options silent() {
    test::FakeService::Options o;
    o.silent = true;
    return o;
  }
  WatchdogTest() : LinkTest(fast_pings(), silent()) {}
};

TEST_F(WatchdogTest, ThreeMissedPongsDisconnect) {
  log::TestSink sink(log::Level::Warn);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(wait_state([](WsConnectionState s) { return s.kind == Kind::Disconnected; }));
  EXPECT_EQ(messages(sink, "tavrin_desktop_daemon::ws"),
            (std::vector<std::string>{"Missed pong #1", "Missed pong #2", "Missed pong #3"}));
}

class AnsweredPingTest : public LinkTest {
 protected:
  static Timings fast_pings() {
    Timings t = quiet_timings();
    t.ping_interval = 2ms;
    return t;
  }
  AnsweredPingTest() : LinkTest(fast_pings()) {}
};

TEST_F(AnsweredPingTest, AnsweredPingsLeaveTheStateAlone) {
  log::TestSink sink(log::Level::Warn);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(service().wait_for_pings(5));
  EXPECT_TRUE(sink.events_for("tavrin_desktop_daemon::ws").empty());
  EXPECT_EQ(client().state(), WsConnectionState::connected());
}

class ReconnectTest : public LinkTest {
 protected:
  static Timings timings() {
    Timings t = quiet_timings();
    t.ping_interval = 5ms;
    t.pong_timeout = 2s;
    return t;
  }
  ReconnectTest() : LinkTest(timings()) {}
};

TEST_F(ReconnectTest, ReconnectsWithBackOffAfterEveryLoss) {
  log::TestSink sink(log::Level::Info);
  // Nobody listens yet: the sequence keeps trying.
  const std::string socket = service().dir() + "/later.sock";
  env_.set("TAVRIN_SOCKET", socket);  // adopted by the first attempt
  std::vector<WsConnectionState> seen;
  TaskHandle recorder = rt_.spawn(
      [](WatchReceiver<WsConnectionState> rx, std::vector<WsConnectionState>& seen) -> Task<void> {
        while (co_await rx.changed()) seen.push_back(rx.borrow());
      }(client().state_receiver(), seen));
  TaskHandle reconnect = rt_.spawn(reconnect_service_ws(client()));
  ASSERT_TRUE(wait_state(
      [](WsConnectionState s) { return s.kind == Kind::Reconnecting && s.attempt >= 3; }));

  test::FakeService::Options at_socket;
  at_socket.socket_path = socket;
  auto late = std::make_unique<test::FakeService>(at_socket);
  ASSERT_TRUE(wait_state([](WsConnectionState s) { return s.kind == Kind::Connected; }));
  ASSERT_TRUE(late->wait_for_ws_open(1));

  // A lost link is noticed by the watchdog and a new sequence starts at 1.
  late->drop_ws();
  ASSERT_TRUE(late->wait_for_handshakes(2));
  ASSERT_TRUE(wait_state([](WsConnectionState s) { return s.kind == Kind::Connected; }));

  reconnect.abort();
  run(reconnect.join());
  stop_ws_tasks(client());
  recorder.abort();
  run(recorder.join());

  auto ws = messages(sink, "tavrin_desktop_daemon::ws");
  EXPECT_EQ(std::count(ws.begin(), ws.end(), "WebSocket disconnected, starting reconnection..."),
            2);
  EXPECT_TRUE(contains(ws, "Reconnect attempt 1 in 1s..."));
  EXPECT_TRUE(std::any_of(ws.begin(), ws.end(), [](const std::string& m) {
    return m.starts_with("Reconnect attempt 1 failed: connect to unix socket for WS");
  }));
  EXPECT_TRUE(contains(ws, "WebSocket reconnected after 1 attempts"));
  // Attempts count up within a sequence (a watch may skip values).
  std::uint32_t last = 0;
  for (const auto& s : seen) {
    if (s.kind != Kind::Reconnecting) continue;
    if (s.attempt != 1) {
      EXPECT_GT(s.attempt, last);
    }
    last = s.attempt;
  }
  late.reset();
}

// The read loop's end and the watchdog (a ping every 5 ms) both see the
// loss: Disconnected comes once, and the watchdog ends without a word.
TEST_F(ReconnectTest, ALossIsToldOnce) {
  log::TestSink sink(log::Level::Warn);
  ASSERT_TRUE(connect());
  const TaskHandle watchdog = task_of(client(), &WsTasks::watchdog);
  WatchReceiver<WsConnectionState> rx = client().state_receiver();
  service().drop_ws();
  ASSERT_TRUE(run([](WatchReceiver<WsConnectionState>& rx) -> Task<bool> {
    while (rx.borrow_and_update().kind != Kind::Disconnected)
      if (!co_await rx.changed()) co_return false;
    co_return true;
  }(rx)));
  run(watchdog.join());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(sink.events_for("tavrin_desktop_daemon::ws").empty());
}

TEST_F(ReconnectTest, EachAttemptWaitsItsDelayFromTheTable) {
  log::TestSink sink(log::Level::Info);
  env_.set("TAVRIN_SOCKET", service().dir() + "/nobody.sock");
  TaskHandle reconnect = rt_.spawn(reconnect_service_ws(client()));
  ASSERT_TRUE(wait_state(
      [](WsConnectionState s) { return s.kind == Kind::Reconnecting && s.attempt >= 9; }));
  reconnect.abort();
  run(reconnect.join());

  std::vector<std::string> waits;
  for (const std::string& m : messages(sink, "tavrin_desktop_daemon::ws"))
    if (m.find(" in ") != std::string::npos && waits.size() < 8) waits.push_back(m);
  EXPECT_EQ(waits, (std::vector<std::string>{
                       "Reconnect attempt 1 in 1s...", "Reconnect attempt 2 in 2s...",
                       "Reconnect attempt 3 in 4s...", "Reconnect attempt 4 in 8s...",
                       "Reconnect attempt 5 in 16s...", "Reconnect attempt 6 in 30s...",
                       "Reconnect attempt 7 in 30s...", "Reconnect attempt 8 in 30s..."}));
}

auto reconnecting(std::uint32_t attempt) {
  return [attempt](WsConnectionState s) { return s == WsConnectionState::reconnecting(attempt); };
}

class ReconnectWaitTest : public LinkTest {
 protected:
  // The first attempt at once, every later one an hour away and no probe in
  // the wait: only a request that finds the service answering brings one
  // forward.
  static Timings timings() {
    Timings t = quiet_timings();
    t.reconnect_delays = {1ms, 1h, 1h, 1h, 1h, 1h};
    t.reconnect_probe_interval = 2h;
    return t;
  }
  ReconnectWaitTest() : LinkTest(timings()) {}
  // As the page's check of the service while the link is down.
  void ask_over_http() {
    ASSERT_TRUE(run(client().get<json::Value>("/version")));
    EXPECT_EQ(service().requests().back().road, "http");
  }
};

// Any answer below 500 shows the service there, an error answer included;
// a 5xx may come from a gateway in front of it. The answering cases each
// end a wait of their own.
TEST_F(ReconnectWaitTest, AServiceFoundAnsweringIsTriedAtOnce) {
  log::TestSink sink(log::Level::Info);
  service().route("GET", "/broken", {500, R"({"error":"boom"})"});
  service().route("GET", "/gateway", {503});
  const struct {
    const char* path;  // unscripted paths get 404
    bool wakes;
  } cases[] = {{"/broken", false}, {"/gateway", false}, {"/version", true}, {"/nowhere", true}};
  service().set_refuse_ws(true);
  TaskHandle reconnect = rt_.spawn(reconnect_service_ws(client()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (client().state().kind == Kind::Connected) {
      service().set_refuse_ws(true);
      service().drop_ws();
    }
    ASSERT_TRUE(state_within(reconnecting(2)));
    service().set_refuse_ws(false);
    const std::uint64_t answers = client().shared().service_answered.epoch();
    const std::size_t handshakes = service().ws_handshakes();
    (void)run(client().get<json::Value>(c.path));
    EXPECT_EQ(service().requests().back().road, "http");
    if (c.wakes) {
      EXPECT_TRUE(state_within([](WsConnectionState s) { return s.kind == Kind::Connected; }));
      // The client may see its handshake answered before the service takes
      // the session in; the next case's drop must find it.
      EXPECT_TRUE(service().wait_for_handshakes(handshakes + 1));
    } else {
      EXPECT_EQ(client().shared().service_answered.epoch(), answers);
    }
  }
  reconnect.abort();
  run(reconnect.join());
  auto ws = messages(sink, "tavrin_desktop_daemon::ws");
  EXPECT_TRUE(contains(ws, "Reconnect attempt 2 in 3600000s..."));
  EXPECT_EQ(std::count(ws.begin(), ws.end(), "Reconnect attempt 2 now: the service answers"), 2);
  EXPECT_EQ(std::count(ws.begin(), ws.end(), "WebSocket reconnected after 2 attempts"), 2);
}

// A service that answers requests but refuses the WebSocket is tried early
// once; requests that keep finding it do not make an attempt each.
TEST_F(ReconnectWaitTest, AfterARefusedEarlyAttemptTheNextWaitRunsWhole) {
  log::TestSink sink(log::Level::Info);
  service().set_refuse_ws(true);
  TaskHandle reconnect = rt_.spawn(reconnect_service_ws(client()));
  ASSERT_TRUE(state_within(reconnecting(2)));
  ask_over_http();
  ASSERT_TRUE(state_within(reconnecting(3)));
  for (int i = 0; i < 50; ++i) ask_over_http();
  EXPECT_EQ(client().state(), WsConnectionState::reconnecting(3));
  reconnect.abort();
  run(reconnect.join());
  auto ws = messages(sink, "tavrin_desktop_daemon::ws");
  EXPECT_EQ(
      std::count_if(ws.begin(), ws.end(),
                    [](const std::string& m) { return m.ends_with(" now: the service answers"); }),
      1);
}

// Probes every 5 ms in waits of `later` after the first attempt.
Timings probing_timings(Timings::Duration later) {
  Timings t = quiet_timings();
  t.reconnect_delays = {1ms, later, later, later, later, later};
  t.reconnect_probe_interval = 5ms;
  return t;
}

class ReconnectProbeTest : public LinkTest {
 protected:
  ReconnectProbeTest() : LinkTest(probing_timings(1h)) {}
};

// Nothing asks the service anything: the probes in the hour-long wait alone
// find it back, where the next attempt goes, and say nothing until then.
TEST_F(ReconnectProbeTest, AServiceBackIsFoundWithoutARequest) {
  const std::string later = service().dir() + "/later.sock";
  std::unique_ptr<test::FakeService> back;
  const struct {
    const char* name;
    std::function<std::string()> bring_back;  // the line of the connection made
  } cases[] = {
      {"at the socket the link waits on",
       [&] {
         test::FakeService::Options at;
         at.socket_path = later;
         back = std::make_unique<test::FakeService>(at);
         return "WebSocket connected over Unix socket: " + later;
       }},
      {"at an endpoint chosen meanwhile",
       [&] {
         test::FakeService::Options tcp;
         tcp.tcp = true;
         back = std::make_unique<test::FakeService>(tcp);
         env_.set("TAVRIN_HTTP", back->http_url());
         return "WebSocket connected: ws://127.0.0.1:" + std::to_string(back->tcp_port()) + "/ws";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("TAVRIN_SOCKET", later);  // nobody there: adopted by the first attempt
    log::TestSink sink(log::Level::Debug);
    TaskHandle reconnect = rt_.spawn(reconnect_service_ws(client()));
    ASSERT_TRUE(state_within(reconnecting(2)));
    const std::string connected_line = c.bring_back();
    EXPECT_TRUE(state_within([](WsConnectionState s) { return s.kind == Kind::Connected; }));
    reconnect.abort();
    run(reconnect.join());
    EXPECT_TRUE(back->requests().empty());
    auto ws = messages(sink, "tavrin_desktop_daemon::ws");
    // The previous case's connection, stopped at its end, may say so late.
    std::erase(ws, "WebSocket read loop ended");
    ASSERT_EQ(ws.size(), 7u) << ::testing::PrintToString(ws);
    EXPECT_EQ(ws[3], "Reconnect attempt 2 in 3600000s...");
    EXPECT_EQ(ws[4], "Reconnect attempt 2 now: the service takes connections again");
    EXPECT_EQ(ws[5], connected_line);
    EXPECT_EQ(ws[6], "WebSocket reconnected after 2 attempts");

    stop_ws_tasks(client());
    back.reset();
    env_.unset("TAVRIN_HTTP");
    clear_service_socket_choice();
    point_at(service());
  }
}

class RefusingServiceProbeTest : public LinkTest {
 protected:
  static constexpr auto kWait = 200ms;
  RefusingServiceProbeTest() : LinkTest(probing_timings(kWait)) {}
};

// The socket accepts, the WebSocket is refused: a probe brings an attempt
// forward, and after it fails the next wait runs whole, probes and all.
TEST_F(RefusingServiceProbeTest, NoAttemptPerProbe) {
  log::TestSink sink(log::Level::Info);
  service().set_refuse_ws(true);
  const auto start = std::chrono::steady_clock::now();
  TaskHandle reconnect = rt_.spawn(reconnect_service_ws(client()));
  ASSERT_TRUE(state_within(reconnecting(5)));
  const auto took = std::chrono::steady_clock::now() - start;
  reconnect.abort();
  run(reconnect.join());
  EXPECT_GE(took, kWait);  // attempt 3 waited whole
  const auto ws = messages(sink, "tavrin_desktop_daemon::ws");
  EXPECT_TRUE(contains(ws, "Reconnect attempt 2 now: the service takes connections again"));
  EXPECT_FALSE(contains(ws, "Reconnect attempt 3 now: the service takes connections again"));
  EXPECT_TRUE(contains(ws, "Reconnect attempt 4 now: the service takes connections again"));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::daemon
