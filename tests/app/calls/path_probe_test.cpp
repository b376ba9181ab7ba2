#include "app/calls/path_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "tests/daemon-client/link_fixture.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using call::PathProbeOutcome;
using call::rtc::IceServer;
using test::FakeRoute;
using ProbeAnswer = std::expected<PathProbeOutcome, std::string>;

constexpr std::string_view kTarget = "tavrin_lib::calls::engine";

json::Value parse(std::string_view text) {
  return *json::parse(text);
}

TEST(CallIceServers, ReadsOnlyUsableElements) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<IceServer> expected;
  };
  const std::vector<Case> cases{
      {"no list", R"({})", {}},
      {"list is not an array", R"({"ice_servers":{"urls":["stun:a"]}})", {}},
      {"body is not an object", R"([1])", {}},
      {"empty list", R"({"ice_servers":[]})", {}},
      {"a single text is not a URL list", R"({"ice_servers":[{"urls":"stun:a"}]})", {}},
      {"empty or missing urls", R"({"ice_servers":[{"urls":[]},{"username":"u"},7]})", {}},
      {"non-text URLs, user name and credential are dropped",
       R"({"ice_servers":[{"urls":[1,"turn:x"],"username":5,"credential":"c"}]})",
       {{{"turn:x"}, std::nullopt, "c"}}},
      {"mixed list keeps order and empty user names",
       R"({"ice_servers":[{"urls":"stun:skip"},
                          {"urls":["turn:t1",null,"turns:t2"],"username":"","credential":"p"},
                          {"urls":["stun:s"]}]})",
       {{{"turn:t1", "turns:t2"}, "", "p"}, {{"stun:s"}, std::nullopt, std::nullopt}}},
  };
  for (const Case& c : cases) EXPECT_EQ(call_ice_servers_json(parse(c.body)), c.expected) << c.name;
}

TEST(StampProbeResult, SetsTheTimeOfObjectsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"best":"lan"})", R"({"best":"lan","checked_at_ms":1700000000123})"},
      {R"({"checked_at_ms":5,"host":true})", R"({"checked_at_ms":1700000000123,"host":true})"},
      {"null", "null"},
      {R"([1,2])", R"([1,2])"},
      {R"("text")", R"("text")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stamp_probe_result(parse(c.in), 1700000000123ull), parse(c.out)) << c.in;
}

// Answers scripted outcomes and records what it was asked.
struct FakeRunner {
  std::mutex mu;
  std::vector<std::vector<IceServer>> calls;
  std::function<ProbeAnswer()> answer = [] { return ProbeAnswer(PathProbeOutcome{true}); };

  PathProbeRunner runner() {
    return [this](std::vector<IceServer> servers) { return run(this, std::move(servers)); };
  }
  static Task<ProbeAnswer> run(FakeRunner* self, std::vector<IceServer> servers) {
    std::function<ProbeAnswer()> answer;
    {
      std::lock_guard lock(self->mu);
      self->calls.push_back(std::move(servers));
      answer = self->answer;
    }
    co_return answer();
  }
};

class PathProbeTest : public daemon::LinkTest {
 protected:
  void probe(std::string why = "start-up") {
    run(probe_call_path(std::move(why), holder_, client(), fake_.runner()));
  }
  std::optional<json::Value> stored() {
    std::lock_guard lock(holder_->mu);
    return holder_->result;
  }
  void store(json::Value v) {
    std::lock_guard lock(holder_->mu);
    holder_->result = std::move(v);
  }

  std::shared_ptr<PathProbeHolder> holder_ = std::make_shared<PathProbeHolder>();
  FakeRunner fake_;
};

TEST_F(PathProbeTest, FlightModeAndServerListDecideWhetherToProbe) {
  struct Case {
    const char* name;
    FakeRoute status;
    FakeRoute ice;
    bool probed;
    const char* flight_mode;  // in the skip log
    const char* servers;
  };
  const char* one_server = R"({"ice_servers":[{"urls":["stun:s"]}]})";
  const std::vector<Case> cases{
      {"flight mode on skips despite servers",
       {200, R"({"flight_mode":true})"},
       {200, one_server},
       false,
       "true",
       "1"},
      {"flight mode as text counts as off",
       {200, R"({"flight_mode":"true"})"},
       {200, one_server},
       true,
       "",
       ""},
      {"flight mode off", {200, R"({"flight_mode":false})"}, {200, one_server}, true, "", ""},
      {"failed status counts as off", {500, ""}, {200, one_server}, true, "", ""},
      {"a single text URL is no server",
       {200, "{}"},
       {200, R"({"ice_servers":[{"urls":"stun:s"}]})"},
       false,
       "false",
       "0"},
      {"failed server list", {200, "{}"}, {503, ""}, false, "false", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::TestSink sink(log::Level::Info);
    fake_.calls.clear();
    service().route("GET", "/connectivity/status", c.status);
    service().route("GET", "/calls/ice", c.ice);
    probe("network change");
    EXPECT_EQ(fake_.calls.size(), c.probed ? 1u : 0u);
    EXPECT_FALSE(holder_->running);
    auto events = sink.events_for(kTarget);
    ASSERT_EQ(events.size(), 1u);
    if (c.probed) {
      EXPECT_EQ(events[0].message, "call path probe: done");
      EXPECT_EQ(fake_.calls[0], (std::vector<IceServer>{{{"stun:s"}, {}, {}}}));
      continue;
    }
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(log::render(events[0]),
              std::string("INFO tavrin_lib::calls::engine: call path probe: skipped why=\"network "
                          "change\" flight_mode=") +
                  c.flight_mode + " servers=" + c.servers);
  }
}

TEST_F(PathProbeTest, StoresTheClassifiedOutcomeWithItsTime) {
  struct Case {
    PathProbeOutcome outcome;
    const char* best;
  };
  const Case cases[] = {
      {{true, false, false, false, false}, "lan"},   {{false, true, false, false, true}, "direct"},
      {{true, false, false, true, false}, "relay"},  {{false, false, false, false, true}, "relay"},
      {{false, false, false, false, false}, "none"},
  };
  service().route("GET", "/calls/ice", {200, R"({"ice_servers":[{"urls":["turn:t"]}]})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.best);
    log::TestSink sink(log::Level::Info);
    fake_.answer = [o = c.outcome] { return ProbeAnswer(o); };
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    probe();
    std::optional<json::Value> result = stored();
    ASSERT_TRUE(result);
    const json::Value* at = result->find("checked_at_ms");
    ASSERT_TRUE(at && at->if_u64());
    EXPECT_GE(*at->if_u64(), static_cast<std::uint64_t>(before));
    json::Value expected = call::classify_connection_path(c.outcome);
    expected.if_object()->insert("checked_at_ms", *at->if_u64());
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(result->find("best")->if_string() ? *result->find("best")->if_string() : "", c.best);
    auto events = sink.events_for(kTarget);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "call path probe: done");
    EXPECT_EQ(*events[0].field("why"), "start-up");
    EXPECT_EQ(*events[0].field("best"), c.best);
    EXPECT_EQ(*events[0].field("host"), c.outcome.host ? "true" : "false");
    EXPECT_EQ(*events[0].field("relay_tls"), c.outcome.relay_tls ? "true" : "false");
  }
}

TEST_F(PathProbeTest, FailedRunsKeepTheOlderResult) {
  struct Case {
    const char* name;
    std::function<ProbeAnswer()> answer;
    const char* error;
  };
  const std::vector<Case> cases{
      {"probe error", [] { return ProbeAnswer(std::unexpected("probe offer timed out")); },
       "probe offer timed out"},
      {"worker failure", []() -> ProbeAnswer { throw std::runtime_error("worker went away"); },
       "worker went away"},
  };
  service().route("GET", "/calls/ice", {200, R"({"ice_servers":[{"urls":["stun:s"]}]})"});
  const json::Value old = parse(R"({"best":"lan","checked_at_ms":12,"host":true})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::TestSink sink(log::Level::Info);
    store(old);
    fake_.answer = c.answer;
    probe();
    EXPECT_EQ(stored(), old);
    EXPECT_FALSE(holder_->running);
    auto events = sink.events_for(kTarget);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "call path probe: failed");
    EXPECT_EQ(*events[0].field("why"), "start-up");
    EXPECT_EQ(*events[0].field("error"), c.error);
  }
}

TEST_F(PathProbeTest, ARunWhileOneIsUnderWayDoesNothing) {
  log::TestSink sink(log::Level::Trace);
  holder_->running = true;
  probe();
  EXPECT_TRUE(holder_->running);  // the other run still owns the flag
  EXPECT_TRUE(service().requests().empty());
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_TRUE(sink.events_for(kTarget).empty());
}

// The real runner hands the list to the blocking pool and gathers in place;
// a list of unusable servers still gives an answer.
TEST_F(PathProbeTest, TheBlockingRunnerGathersOnThePool) {
  PathProbeRunner runner = blocking_path_probe_runner(rt_);
  std::vector<IceServer> servers{IceServer{{"http://127.0.0.1:9"}, std::nullopt, std::nullopt}};
  ProbeAnswer answer = run(runner(std::move(servers)));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_FALSE(answer->srflx);
  EXPECT_FALSE(answer->relay_udp || answer->relay_tcp || answer->relay_tls);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
