// A socket path longer than a socket address holds: connects and requests
// fail naming it, the log says so once however many attempts there are, and
// the reconnection waits for another choice instead of failing at each try.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/error_chain.hpp"
#include "daemon-client/transport.hpp"
#include "link_fixture.hpp"

namespace tavrin::daemon {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using Kind = WsConnectionState::Kind;

std::string told(const std::string& socket) {
  return "Cannot connect to the service: " + *socket_path_too_long(socket) +
         "; the link waits for another socket or endpoint to be chosen";
}

// What the log said of sockets too long to connect at.
std::vector<std::string> told_lines(const log::TestSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events_for(kDaemonLogTarget))
    if (e.message.starts_with("Cannot connect to the service: ")) out.push_back(e.message);
  return out;
}

class SocketPathTest : public LinkTest {
 protected:
  explicit SocketPathTest(Timings t = quiet_timings()) : LinkTest(t) {}

  // A path in the service's folder `bytes` long.
  std::string long_path(char fill, std::size_t bytes = 140) {
    std::string path = service().dir() + "/";
    path += std::string(bytes - path.size() - 5, fill) + ".sock";
    return path;
  }

  bool within(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// Each choice is adopted by the connect that meets it. A path is told of once
// while it stays the choice, and again once another was chosen in between.
TEST_F(SocketPathTest, ConnectsFailNamingThePathAndTheLogSaysItOncePerChoice) {
  log::TestSink sink(log::Level::Info);
  const std::string a = long_path('a'), b = long_path('b', 108);
  const std::string absent = service().dir() + "/nobody.sock";
  const struct {
    const char* name;
    std::string socket;
  } steps[] = {{"a", a},       {"a again", a},           {"a once more", a}, {"b", b},
               {"b again", b}, {"a short path", absent}, {"a after it", a}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    set_service_socket_choice(step.socket);  // as the page chooses one
    Result<void> connected = run(connect_service_ws(client()));
    ASSERT_FALSE(connected);
    if (step.socket == absent) continue;
    const std::error_code* code = root_link(connected.error()).io_error();
    ASSERT_NE(code, nullptr) << connected.error().chain_text();
    EXPECT_EQ(*code, std::errc::filename_too_long);
    EXPECT_NE(connected.error().chain_text().find(*socket_path_too_long(step.socket)),
              std::string::npos)
        << connected.error().chain_text();
  }
  EXPECT_EQ(told_lines(sink), (std::vector<std::string>{told(a), told(b), told(a)}));
}

// Over HTTP too: an error the caller gets, naming the path, where the
// request used to end its task with an exception.
TEST_F(SocketPathTest, RequestsFailNamingThePath) {
  const std::string socket = long_path('r');
  env_.set("TAVRIN_SOCKET", socket);
  auto built = DaemonClient::for_connectivity(resolve_service_connectivity());
  ASSERT_TRUE(built);
  client_.emplace(std::move(*built));
  for (int i = 0; i < 3; ++i) {
    auto version = run(client().get<json::Value>("/version"));
    ASSERT_FALSE(version);
    EXPECT_NE(version.error().chain_text().find(*socket_path_too_long(socket)), std::string::npos)
        << version.error().chain_text();
  }
  EXPECT_TRUE(service().requests().empty());
}

// Probes every 5 ms, attempts a few ms apart: a reconnection that tried the
// path would fail attempt after attempt meanwhile.
Timings probing_fast() {
  Timings t = quiet_timings();
  t.reconnect_delays = {1ms, 2ms, 3ms, 4ms, 5ms, 5ms};
  t.reconnect_probe_interval = 5ms;
  return t;
}

class SocketPathReconnectTest : public SocketPathTest {
 protected:
  SocketPathReconnectTest() : SocketPathTest(probing_fast()) {}
};

// The reconnection makes no attempt at the path; the page's requests and
// direct connects meanwhile add no line. Another choice is tried at once, as
// the same attempt.
TEST_F(SocketPathReconnectTest, TheReconnectionWaitsForAnotherChoice) {
  log::TestSink sink(log::Level::Info);
  const std::string socket = long_path('w');
  env_.set("TAVRIN_SOCKET", socket);
  TaskHandle reconnect = rt_.spawn(reconnect_service_ws(client()));
  ASSERT_TRUE(within([&] { return !told_lines(sink).empty(); }));
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(run(client().get<json::Value>("/version")));
    EXPECT_FALSE(run(connect_service_ws(client())));
  }
  EXPECT_EQ(client().state(), WsConnectionState::reconnecting(1));

  set_service_socket_choice(service().socket_path());
  EXPECT_TRUE(state_within([](WsConnectionState s) { return s.kind == Kind::Connected; }));
  reconnect.abort();
  run(reconnect.join());

  EXPECT_EQ(told_lines(sink), std::vector<std::string>{told(socket)});
  std::vector<std::string> ws;
  for (const auto& e : sink.events_for(kWsLogTarget)) ws.push_back(e.message);
  EXPECT_EQ(std::count_if(ws.begin(), ws.end(),
                          [](const std::string& m) { return m.find(" failed: ") != m.npos; }),
            0)
      << ::testing::PrintToString(ws);
  EXPECT_NE(std::find(ws.begin(), ws.end(), "WebSocket reconnected after 1 attempts"), ws.end())
      << ::testing::PrintToString(ws);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::daemon
