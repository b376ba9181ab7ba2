#include "app/calls/network_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "tests/daemon-client/link_fixture.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using call::PathProbeOutcome;
using call::rtc::IceServer;
using daemon::ServiceEvent;
using ProbeAnswer = std::expected<PathProbeOutcome, std::string>;

constexpr std::string_view kTarget = "tavrin_lib::calls::engine";

Timings watch_timings(Timings::Duration first_probe_delay) {
  Timings t = daemon::quiet_timings();
  t.call_path_probe_delay = first_probe_delay;
  return t;
}

// Counts probe runs and how many overlapped; each run takes a few
// milliseconds so that an overlap would show.
struct CountingRunner {
  std::atomic<int> calls{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};

  PathProbeRunner runner() {
    return [this](std::vector<IceServer>) { return run(this); };
  }
  static Task<ProbeAnswer> run(CountingRunner* self) {
    const int now = ++self->in_flight;
    int most = self->most_in_flight;
    while (now > most && !self->most_in_flight.compare_exchange_weak(most, now)) {
    }
    co_await sleep_for(2ms);
    --self->in_flight;
    ++self->calls;
    co_return PathProbeOutcome{true};
  }
  bool wait_for(int n) const {
    for (int i = 0; i < 20000 && calls < n; ++i) std::this_thread::sleep_for(1ms);
    return calls >= n;
  }
};

class NetworkWatchTest : public daemon::LinkTest {
 protected:
  NetworkWatchTest() : LinkTest(watch_timings(1ms)) {}

  void SetUp() override {
    LinkTest::SetUp();
    service().route("GET", "/calls/ice", {200, R"({"ice_servers":[{"urls":["stun:s"]}]})"});
  }

  TaskHandle start(BroadcastReceiver<ServiceEvent> events) {
    return rt_.spawn(run_network_watch(holder_, std::move(events), client(), fake_.runner()));
  }
  static ServiceEvent event(std::string name, std::string_view data) {
    return ServiceEvent{std::move(name), *json::parse(data)};
  }
  std::vector<std::string> whys(const log::TestSink& sink) const {
    std::vector<std::string> out;
    for (const auto& e : sink.events_for(kTarget))
      if (const std::string* why = e.field("why")) out.push_back(*why);
    return out;
  }

  std::shared_ptr<PathProbeHolder> holder_ = std::make_shared<PathProbeHolder>();
  CountingRunner fake_;
};

TEST_F(NetworkWatchTest, ProbesAtStartUpAndOnNetworkChangesOutsideFlightMode) {
  log::TestSink sink(log::Level::Info);
  BroadcastSender<ServiceEvent> sender(16);
  TaskHandle watch = start(sender.subscribe());
  ASSERT_TRUE(fake_.wait_for(1));
  const std::vector<std::pair<const char*, const char*>> events{
      {"network_changed", R"({"flight_mode":false})"},   // probes
      {"network_changed", R"({"flight_mode":true})"},    // flight mode: no path to find
      {"network_changed", R"({})"},                      // probes
      {"network_changed", "null"},                       // probes
      {"network_changed", R"({"flight_mode":"true"})"},  // not a boolean: probes
      {"network_changedx", R"({})"},                     // another event
      {"message_received", R"({"flight_mode":false})"},  // another event
      {"network_changed", R"({"last":1})"},              // probes
  };
  for (const auto& [name, data] : events) sender.send(event(name, data));
  // Closing lets the watcher take every queued event first, then end.
  { BroadcastSender<ServiceEvent> gone = std::move(sender); }
  run(watch.join());
  EXPECT_EQ(fake_.calls, 6);
  EXPECT_EQ(whys(sink),
            (std::vector<std::string>{"start-up", "network change", "network change",
                                      "network change", "network change", "network change"}));
  EXPECT_TRUE(watch.is_finished());
}

TEST_F(NetworkWatchTest, ChangesInQuickSuccessionProbeOneAfterTheOther) {
  log::TestSink sink(log::Level::Info);
  BroadcastSender<ServiceEvent> sender(16);
  BroadcastReceiver<ServiceEvent> events = sender.subscribe();
  // Queued before the watcher even starts: nothing arriving during its first
  // sleep is lost.
  sender.send(event("network_changed", R"({"flight_mode":false})"));
  sender.send(event("network_changed", R"({})"));
  TaskHandle watch = start(std::move(events));
  { BroadcastSender<ServiceEvent> gone = std::move(sender); }
  run(watch.join());
  EXPECT_EQ(fake_.calls, 3);
  EXPECT_EQ(fake_.most_in_flight, 1);
  EXPECT_FALSE(holder_->running);
}

TEST_F(NetworkWatchTest, MissedEventsAreSkippedAndTheWatchGoesOn) {
  log::TestSink sink(log::Level::Info);
  BroadcastSender<ServiceEvent> sender(2);
  BroadcastReceiver<ServiceEvent> events = sender.subscribe();
  for (int i = 0; i < 5; ++i) sender.send(event("network_changed", "{}"));
  TaskHandle watch = start(std::move(events));
  // The start-up probe and the two events still kept; the three lost ones
  // are not looked at.
  ASSERT_TRUE(fake_.wait_for(3));
  sender.send(event("network_changed", "{}"));
  ASSERT_TRUE(fake_.wait_for(4));
  { BroadcastSender<ServiceEvent> gone = std::move(sender); }
  run(watch.join());
  EXPECT_EQ(fake_.calls, 4);
}

// The watcher as set-up starts it, with the real probe; the service hands
// out no servers here, so each run is a logged skip. A change reported while
// the watcher still sleeps before its first probe is handled after it.
TEST_F(NetworkWatchTest, SetupSubscribesAtOnceAndRunsTheWatcher) {
  ScopedTimings slower(watch_timings(300ms));
  service().route("GET", "/calls/ice", {404, ""});
  log::TestSink sink(log::Level::Info);
  ASSERT_TRUE(connect());
  CallMedia media;
  start_network_watch(media, client(), rt_);
  service().push_event("network_changed", R"({"flight_mode":false})");
  auto skipped = [&] {
    std::size_t n = 0;
    for (const auto& e : sink.events_for(kTarget)) n += e.message == "call path probe: skipped";
    return n;
  };
  for (int i = 0; i < 20000 && skipped() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(whys(sink), (std::vector<std::string>{"start-up", "network change"}));
  EXPECT_TRUE(media.latest_call_path_probe().is_null());
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
