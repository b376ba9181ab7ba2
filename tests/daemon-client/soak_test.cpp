// The link to the service under a seeded schedule of faults while requests
// run: drops before and after answers, silence (missed Pongs), malformed and
// Binary frames, Close. Set TAVRIN_SOAK_SEED to replay a printed schedule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error_chain.hpp"
#include "daemon-client/transport.hpp"
#include "link_fixture.hpp"

namespace tavrin::daemon {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using Kind = WsConnectionState::Kind;

constexpr int kWorkers = 6;
constexpr int kCallsPerWorker = 40;
constexpr int kFaults = 40;

class SoakTest : public LinkTest {
 protected:
  // The watchdog notices silence within about a tenth of a second, and a
  // request left unanswered times out within a second.
  static Timings timings() {
    Timings t = quiet_timings();
    t.ping_interval = 5ms;
    t.pong_timeout = 25ms;
    t.request_timeout = 1s;
    return t;
  }
  SoakTest() : LinkTest(timings()) {}
};

struct WriteOutcome {
  bool ok = false;
  std::string code;  // of a failure
};

struct WorkLog {
  std::mutex mutex;
  std::map<std::string, WriteOutcome> writes;
  std::atomic<int> ended{0};
};

// Alternates a GET with a write tagged with its worker and number.
Task<void> run_worker(DaemonClient c, int w, WorkLog& log) {
  for (int i = 0; i < kCallsPerWorker; ++i) {
    if (i % 2 == 0) {
      (void)co_await c.get<json::Value>("/items");
    } else {
      std::string tag = "w" + std::to_string(w) + "-" + std::to_string(i);
      json::Object body;
      body.insert("tag", json::Value(tag));
      auto r = co_await c.post<json::Value>("/write", json::Value(std::move(body)));
      WriteOutcome o;
      o.ok = r.has_value();
      if (!r) o.code = tavrin_error_from_foreign(r.error()).code;
      std::lock_guard lock(log.mutex);
      log.writes[tag] = o;
    }
    log.ended.fetch_add(1);
  }
}

std::uint32_t soak_seed() {
  if (const char* s = std::getenv("TAVRIN_SOAK_SEED"))
    return static_cast<std::uint32_t>(std::stoul(s));
  return std::random_device{}();
}

TEST_F(SoakTest, WritesStayExactlyOnceAndTheLinkRecovers) {
  const std::uint32_t seed = soak_seed();
  std::printf("soak seed %u (TAVRIN_SOAK_SEED=%u replays it)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  service().route("GET", "/items", {200, R"({"items":[]})"});
  service().route("POST", "/write", {200, R"({"ok":true})", 2ms});
  ASSERT_TRUE(connect());
  TaskHandle reconnect = rt_.spawn(reconnect_service_ws(client()));

  WorkLog log;
  std::vector<TaskHandle> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(rt_.spawn(run_worker(client(), w, log)));
  }

  std::mt19937 rng(seed);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int f = 0; f < kFaults; ++f) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(5, 40)));
    switch (pick(0, 6)) {
      case 0:  // a drop, before or after answers as the write delay falls
        service().route("POST", "/write",
                        {200, R"({"ok":true})", std::chrono::milliseconds(pick(0, 20))});
        service().drop_ws();
        break;
      case 1:
        service().send_close();
        break;
      case 2:
        service().send_text(pick(0, 1) ? R"({"id":)" : R"({"id":"nobody","status":200,"body":1})");
        break;
      case 3:
        service().send_binary(std::string("\x01\x02\x03", 3));
        break;
      case 4:  // silence: the Pongs stop and the watchdog gives up
        service().set_silent(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(30, 200)));
        service().set_silent(false);
        break;
      case 5:  // the service closes the socket instead of answering
        service().route("POST", "/write", test::FakeRoute::dropped());
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(1, 20)));
        service().route("POST", "/write", {200, R"({"ok":true})", 2ms});
        break;
      default:
        service().push_event("soak", R"({"n":1})");
        break;
    }
  }
  service().set_silent(false);
  service().route("POST", "/write", {200, R"({"ok":true})"});

  // Every call ends, each within its deadline.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (log.ended.load() < kWorkers * kCallsPerWorker && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(log.ended.load(), kWorkers * kCallsPerWorker) << "calls still running";
  for (auto& t : workers) run(t.join());

  // The watchdog's tight Pong time-out can still drop the link under a loaded
  // machine, so the state and the published connection are read until they
  // agree on a live link.
  std::shared_ptr<WsConnection> connection;
  const auto settle = std::chrono::steady_clock::now() + 30s;
  while (!connection && std::chrono::steady_clock::now() < settle) {
    ASSERT_TRUE(wait_state([](WsConnectionState s) { return s.kind == Kind::Connected; }));
    connection = client().shared().connection();
    if (!connection) std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(connection, nullptr) << "the link never settled";
  EXPECT_EQ(connection->pending->size(), 0u);

  std::map<std::string, int> logged;
  for (const auto& entry : service().requests())
    if (entry.method == "POST" && entry.path == "/write") {
      auto body = json::parse(entry.body);
      ASSERT_TRUE(body) << entry.body;
      const json::Object* object = body->if_object();
      const json::Value* tag = object ? object->find("tag") : nullptr;
      ASSERT_TRUE(tag && tag->if_string()) << entry.body;
      logged[*tag->if_string()] += 1;
    }
  int ok = 0;
  for (const auto& [tag, outcome] : log.writes) {
    SCOPED_TRACE(tag);
    EXPECT_LE(logged[tag], 1) << "written twice";
    if (outcome.ok) {
      ++ok;
      EXPECT_EQ(logged[tag], 1);
    } else {
      EXPECT_TRUE(outcome.code == "network_unavailable" || outcome.code == "timeout")
          << outcome.code;
    }
  }
  EXPECT_EQ(log.writes.size(), static_cast<std::size_t>(kWorkers * kCallsPerWorker / 2));
  std::printf("soak: %d of %zu writes succeeded\n", ok, log.writes.size());

  reconnect.abort();
  run(reconnect.join());
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::daemon
