// The call key follower against the fake local service, on real engines: the
// key in use is read back from the engine's SFrame context (the key id it
// seals under, and whether a peer holding the granted key opens the frame),
// or from frames opening between two engines.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/calls/call_tasks.hpp"
#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "call/controls.hpp"
#include "tests/call/leg_support.hpp"
#include "tests/daemon-client/link_fixture.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using call::FrameCounters;
using call::VideoSource;

constexpr std::string_view kTarget = "tavrin_lib::calls::engine";
const std::string kCall = "call-1";
const std::string kKeyPath = "/calls/call-1/key";

Timings follower_timings(Timings::Duration check_interval) {
  Timings t = call::test::engine_test_timings();
  t.call_key_tick = 5ms;
  t.call_key_refused_wait = 5ms;
  t.call_key_check_interval = check_interval;
  return t;
}

std::vector<std::uint8_t> key_of(std::uint8_t fill) {
  return std::vector<std::uint8_t>(16, fill);
}

std::string grant_json(const std::vector<std::uint8_t>& key, std::uint64_t epoch,
                       std::uint32_t own_index) {
  return R"({"key_b64":")" + base64_encode(key) + R"(","epoch":)" + std::to_string(epoch) +
         R"(,"own_index":)" + std::to_string(own_index) + "}";
}

// Whether the engine seals under this grant: its key id carries the epoch
// and the own index, and a receiver holding the grant's key opens the frame.
bool seals_under(call::CallEngine& engine, const CallKeyGrant& grant) {
  std::vector<std::uint8_t> frame;
  call::SframeSuite suite{};
  {
    std::lock_guard lock(engine.sframe->mutex);
    const std::vector<std::uint8_t> payload{1, 2, 3, 4};
    auto sealed = engine.sframe->context.protect(0, {}, payload);
    if (!sealed) return false;
    frame = std::move(*sealed);
    suite = engine.sframe->context.suite();
  }
  auto header = call::parse_sframe_header(frame);
  if (!header) return false;
  if (((header->kid >> 4) & 0xFFFF) != grant.own_index) return false;
  if ((header->kid & 0xF) != (grant.epoch & 0xF)) return false;
  call::SframeContext receiver(suite, {});
  const std::uint32_t other = grant.own_index == 1000 ? 1001 : 1000;
  if (!receiver.set_key(grant.epoch, grant.key, other)) return false;
  return receiver.unprotect({}, frame).has_value();
}

class KeyFollowerTest : public daemon::LinkTest {
 protected:
  KeyFollowerTest() : LinkTest(follower_timings(100ms)) {}

  std::shared_ptr<call::CallEngine> engine_with(const CallKeyGrant& grant) {
    auto engine = call::test::make_engine(call::test::engine_config(VideoSource::None, false));
    if (engine) call::set_call_key(*engine, grant.epoch, grant.key, grant.own_index);
    return engine;
  }
  std::size_t key_requests() const { return service_->count("GET", kKeyPath); }
  // Waits until the follower has handled `n` more answers of the service.
  bool handled_more(std::size_t n) {
    return service_->wait_for_requests(service_->requests().size() + n + 1);
  }
  static std::vector<log::RecordedEvent> follows(const log::TestSink& sink) {
    std::vector<log::RecordedEvent> out;
    for (auto& e : sink.events_for(kTarget))
      if (e.message == "call key follows the group") out.push_back(e);
    return out;
  }
};

TEST_F(KeyFollowerTest, EveryChangeOfTheGrantIsInstalledAndNothingElse) {
  const CallKeyGrant first{key_of(1), 1, 1};
  service().route("GET", kKeyPath, {200, grant_json(first.key, 1, 1)});
  auto engine = engine_with(first);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(seals_under(*engine, first));
  log::TestSink sink(log::Level::Info);
  spawn_call_key_follower(rt_, client(), kCall, engine, first);

  // The same grant again: nothing to do.
  ASSERT_TRUE(handled_more(2));
  EXPECT_TRUE(follows(sink).empty());

  struct Step {
    const char* name;
    test::FakeRoute answer;
    CallKeyGrant in_use;         // afterwards
    const char* from = nullptr;  // the log of a change, or none
    const char* to = nullptr;
  };
  const Step steps[] = {
      {"new key bytes, same epoch",
       {200, grant_json(key_of(2), 1, 1)},
       {key_of(2), 1, 1},
       "1",
       "1"},
      {"new epoch, same bytes", {200, grant_json(key_of(2), 2, 1)}, {key_of(2), 2, 1}, "1", "2"},
      // The key id carries the own index: a new index is a new key.
      {"own index only", {200, grant_json(key_of(2), 2, 7)}, {key_of(2), 2, 7}, "2", "2"},
      {"malformed", {200, R"({"key_b64":"AAEC","epoch":3,"own_index":7})"}, {key_of(2), 2, 7}},
      {"index past the key id", {200, grant_json(key_of(3), 3, 65536)}, {key_of(2), 2, 7}},
      {"service fails", {500, R"({"error":"down"})"}, {key_of(2), 2, 7}},
      {"after the failures", {200, grant_json(key_of(3), 3, 7)}, {key_of(3), 3, 7}, "2", "3"},
  };
  std::size_t logged = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    service().route("GET", kKeyPath, step.answer);
    if (step.from) {
      ASSERT_TRUE(call::test::eventually([&] { return follows(sink).size() == logged + 1; }));
      ++logged;
      const auto event = follows(sink).back();
      EXPECT_EQ(event.level, log::Level::Info);
      EXPECT_EQ(*event.field("call"), kCall);
      EXPECT_EQ(*event.field("from"), step.from);
      EXPECT_EQ(*event.field("to"), step.to);
    } else {
      ASSERT_TRUE(handled_more(2));
      EXPECT_EQ(follows(sink).size(), logged);
    }
    EXPECT_TRUE(seals_under(*engine, step.in_use));
  }

  // The follower ends with the engine: it lets go of the engine's counters.
  std::weak_ptr<FrameCounters> counters = engine->frame_counters;
  engine.reset();
  EXPECT_TRUE(call::test::eventually([&] { return counters.expired(); }));
}

TEST_F(KeyFollowerTest, AnEngineThatGoesEndsTheFollowerWithoutAFurtherRequest) {
  ScopedTimings slow(follower_timings(1h));
  const CallKeyGrant grant{key_of(1), 1, 1};
  auto engine = engine_with(grant);
  ASSERT_TRUE(engine);
  std::weak_ptr<FrameCounters> counters = engine->frame_counters;
  spawn_call_key_follower(rt_, client(), kCall, engine, grant);
  engine.reset();
  ASSERT_TRUE(call::test::eventually([&] { return counters.expired(); }));
  EXPECT_EQ(key_requests(), 0u);

  // An engine already gone starts no follower at all.
  spawn_call_key_follower(rt_, client(), kCall, std::weak_ptr<call::CallEngine>(), grant);
  EXPECT_EQ(key_requests(), 0u);
}

// The group moved on: the peer seals under the new key, this side cannot
// open it, and the refusals bring the key request forward (the interval
// alone would wait an hour). Frames open again once the key is followed.
TEST_F(KeyFollowerTest, RefusedFramesBringTheRequestForwardAndTheNewKeyOpensThem) {
  ScopedTimings slow(follower_timings(1h));
  const CallKeyGrant old_key{key_of(1), 1, 1};
  auto a = engine_with(old_key);
  auto b = engine_with({key_of(1), 1, 2});
  ASSERT_TRUE(a && b);
  auto at_a = call::test::make_leg(a);
  auto at_b = call::test::make_leg(b);
  ASSERT_TRUE(at_a.leg && at_b.leg);
  call::test::join(*at_a.leg, *at_b.leg);
  ASSERT_TRUE(at_a.record->wait_state(call::LegConnectionState::Connected));
  service().route("GET", kKeyPath, {200, grant_json(key_of(5), 2, 1)});
  log::TestSink sink(log::Level::Info);
  spawn_call_key_follower(rt_, client(), kCall, a, old_key);
  ASSERT_TRUE(call::test::eventually(
      [&] { return a->frame_counters->get(FrameCounters::AudioOpened) > 10; }));
  if (a->frame_counters->get(FrameCounters::FramesRefused) == 0) {
    EXPECT_EQ(key_requests(), 0u);
  }

  call::set_call_key(*b, 2, key_of(5), 2);
  ASSERT_TRUE(call::test::eventually([&] { return follows(sink).size() == 1; }));
  EXPECT_EQ(*follows(sink)[0].field("from"), "1");
  EXPECT_EQ(*follows(sink)[0].field("to"), "2");
  EXPECT_GE(key_requests(), 1u);
  EXPECT_GT(a->frame_counters->get(FrameCounters::FramesRefused), 0u);
  const auto opened = a->frame_counters->get(FrameCounters::AudioOpened);
  EXPECT_TRUE(call::test::eventually(
      [&] { return a->frame_counters->get(FrameCounters::AudioOpened) > opened + 10; }));
  EXPECT_TRUE(seals_under(*a, {key_of(5), 2, 1}));

  // Ended before the timing table goes.
  std::weak_ptr<FrameCounters> counters = a->frame_counters;
  at_a = {};
  a.reset();
  EXPECT_TRUE(call::test::eventually([&] { return counters.expired(); }));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
