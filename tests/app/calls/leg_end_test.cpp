#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/calls/call_media.hpp"
#include "app/calls/call_stats.hpp"
#include "base/log/log.hpp"
#include "call/leg.hpp"
#include "tests/call/leg_support.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using call::QualityGrade;
using call::test::kEventLimit;
namespace rtc = call::rtc;

// A leg with a transport and, when a grade is given, one quality point.
CallLeg stats_leg(std::string transport, std::optional<QualityGrade> grade = std::nullopt,
                  std::vector<std::string> kinds = {}) {
  CallLeg leg;
  call::LegStats& stats = leg.stats->value;
  stats.transport = std::move(transport);
  stats.path_kinds = std::move(kinds);
  if (grade) {
    call::QualityPoint point;
    point.at_ms = 1;
    point.grade = *grade;
    stats.started = true;
    stats.start_ms = 1;
    stats.points.push_back(point);
    stats.points_taken = 1;
  }
  return leg;
}

CallEntry& add_call(CallMedia& media, const std::string& call_id,
                    std::vector<std::pair<std::string, CallLeg>> legs) {
  CallEntry& entry = media.calls.value[call_id];
  for (auto& [peer, leg] : legs) entry.legs->value.emplace(peer, std::move(leg));
  if (!entry.legs->value.empty()) entry.video_peer = entry.legs->value.begin()->first;
  return entry;
}

std::vector<std::string> leg_peers(CallMedia& media, const std::string& call_id) {
  std::vector<std::string> peers;
  for (const auto& [peer, leg] : media.calls.value.at(call_id).legs->value) peers.push_back(peer);
  return peers;
}

std::optional<std::string> stored_report(CallMedia& media, const std::string& call_id) {
  std::lock_guard lock(media.recent_call_reports.mutex);
  return media.recent_call_reports.value.find(call_id, call::RecentCallReports::Clock::now());
}

TEST(LegEnd, OneLegEndsIntoTheEndedListAndTheCallVideoMovesOnlyWhenItFollowedThatLeg) {
  struct Case {
    const char* ended;
    std::vector<std::string> left;
    const char* video_peer;
    bool recorded;
  } cases[] = {
      {"a", {"b"}, "b", true},
      {"b", {"a"}, "a", true},
      // No leg of that peer: nothing ends, no fallback to another leg.
      {"nobody", {"a", "b"}, "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ended);
    CallMedia media;
    add_call(media, "c",
             {{"a", stats_leg("udp", QualityGrade::Poor, {"direct"})}, {"b", stats_leg("tcp")}});
    std::weak_ptr<const void> ended_stats;
    if (auto* leg = &media.calls.value.at("c").legs->value; leg->contains(c.ended)) {
      ended_stats = leg->at(c.ended).stats;
    }

    media.end_call_leg("c", std::string(c.ended));

    ASSERT_TRUE(media.has_call("c"));
    EXPECT_EQ(leg_peers(media, "c"), c.left);
    EXPECT_EQ(media.video_peer("c"), c.video_peer);
    // The ended leg's own cells go at once; only its media waits for the
    // release thread.
    EXPECT_TRUE(ended_stats.expired());
    const auto& ended = media.calls.value.at("c").ended_legs;
    ASSERT_EQ(ended.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(ended[0].peer_id, c.ended);
      const bool a = std::string(c.ended) == "a";
      EXPECT_EQ(ended[0].transport, a ? "udp" : "tcp");
      EXPECT_EQ(ended[0].summary.latest.has_value(), a);
      EXPECT_EQ(ended[0].summary.path_kinds,
                a ? std::vector<std::string>{"direct"} : std::vector<std::string>{});
    }
    EXPECT_FALSE(stored_report(media, "c"));
  }
}

TEST(LegEnd, TheLastLegEndingRemovesTheCallAndKeepsItsFinalReport) {
  struct Case {
    const char* name;
    std::vector<std::string> peers;
    std::optional<std::string> ended;
    const char* legs_line;
  } cases[] = {
      {"the only leg", {"p"}, "p", "- Legs: 1\n"},
      {"the whole call", {"p", "q"}, std::nullopt, "- Legs: 2\n"},
      // A call without legs goes with any peer named, its report empty.
      {"a call without legs", {}, "nobody", "- Legs: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallMedia media;
    std::vector<std::pair<std::string, CallLeg>> legs;
    for (const std::string& peer : c.peers) {
      legs.emplace_back(peer, stats_leg("tls", QualityGrade::Fair, {"relay"}));
    }
    add_call(media, "c", std::move(legs));
    add_call(media, "other", {{"p", stats_leg("udp")}});
    log::TestSink log;

    media.end_call_leg("c", c.ended);

    EXPECT_FALSE(media.has_call("c"));
    EXPECT_TRUE(media.has_call("other"));
    EXPECT_TRUE(call_media_statistics(media, "c").is_null());
    std::optional<std::string> report = call_diagnostics_text(media, "c");
    ASSERT_TRUE(report);
    EXPECT_EQ(stored_report(media, "c"), report);
    EXPECT_NE(report->find("\n- Ended: ended\n"), std::string::npos) << *report;
    EXPECT_NE(report->find(c.legs_line), std::string::npos) << *report;
    if (!c.peers.empty()) {
      EXPECT_NE(report->find("- Path: relay (tls)\n"), std::string::npos) << *report;
      EXPECT_NE(report->find("- Grade now: fair\n"), std::string::npos) << *report;
    }
    // Leg end and the statistics write no call media events of their own.
    EXPECT_TRUE(log.events_for("tavrin_lib::calls::engine").empty());
  }
}

TEST(LegEnd, OnlyTheWholeCallsEndDropsItsWaitingWindows) {
  using Kind = WatchedVideo::Kind;
  CallMedia media;
  add_call(media, "c", {{"a", stats_leg("")}, {"b", stats_leg("")}});
  const std::pair<std::string, WatchedVideo> c_peer{"c", {Kind::Peer, "a"}};
  const std::pair<std::string, WatchedVideo> c_own{"c", {Kind::Own, ""}};
  const std::pair<std::string, WatchedVideo> d_peer{"d", {Kind::Peer, "a"}};
  for (const auto& key : {c_peer, c_own, d_peer}) media.waiting_windows.value[key] = nullptr;

  media.end_call_leg("c", std::string("a"));
  media.end_call_leg("c", std::string("b"));  // the last leg: the call goes
  EXPECT_FALSE(media.has_call("c"));
  EXPECT_EQ(media.waiting_windows.value.size(), 3u);

  add_call(media, "c", {{"a", stats_leg("")}});
  media.end_call_leg("c", std::nullopt);
  ASSERT_EQ(media.waiting_windows.value.size(), 1u);
  EXPECT_TRUE(media.waiting_windows.value.contains(d_peer));
}

TEST(LegEnd, AnUnknownCallChangesNothing) {
  CallMedia media;
  add_call(media, "c", {{"a", stats_leg("udp")}});
  media.waiting_windows.value[{"zz", WatchedVideo{}}] = nullptr;
  for (const std::optional<std::string>& peer :
       {std::optional<std::string>(), std::optional<std::string>("a")}) {
    media.end_call_leg("zz", peer);
  }
  EXPECT_EQ(leg_peers(media, "c"), std::vector<std::string>{"a"});
  EXPECT_TRUE(media.calls.value.at("c").ended_legs.empty());
  EXPECT_EQ(media.waiting_windows.value.size(), 1u);
  EXPECT_FALSE(stored_report(media, "zz"));
  EXPECT_FALSE(call_diagnostics_text(media, "zz"));
}

// A leg's media lock can be held for seconds (an unmute, an answer). The
// end of the leg that fed the call's own video hands that video to the next
// leg under the next leg's lock, but not while it holds the call table.
TEST(LegEnd, TheVideoHandOverWaitsForTheNextLegWithoutHoldingTheCallTable) {
  CallMedia media;
  add_call(media, "c", {{"a", stats_leg("udp")}, {"b", stats_leg("tcp")}});
  ASSERT_EQ(media.video_peer("c"), "a");
  LegMediaHandle next = media.calls.value.at("c").legs->value.at("b").media;
  std::unique_lock next_held(next->mutex);

  std::future<void> ended =
      std::async(std::launch::async, [&] { media.end_call_leg("c", std::string("a")); });
  // The leg is out and the table free again, while the end still waits.
  EXPECT_TRUE(call::test::eventually([&] {
    std::unique_lock table(media.calls.mutex, std::try_to_lock);
    if (!table) return false;
    const LegTable& legs = *media.calls.value.at("c").legs;
    std::lock_guard legs_lock(legs.mutex);
    return !legs.value.contains("a");
  }));
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  next_held.unlock();
  ended.get();
  EXPECT_EQ(media.video_peer("c"), "b");
}

// Passes everything to a real connection; its close reports the thread it
// runs on and then waits for the test to let it finish.
class HeldClose final : public rtc::PeerConnection {
 public:
  explicit HeldClose(std::shared_ptr<rtc::PeerConnection> inner) : inner_(std::move(inner)) {}

  void create_offer(const rtc::OfferOptions& options, rtc::DescriptionCallback done) override {
    inner_->create_offer(options, std::move(done));
  }
  std::expected<void, std::string> set_local_description(rtc::SdpType type,
                                                         const std::string& sdp) override {
    return inner_->set_local_description(type, sdp);
  }
  rtc::PeerConnectionState connection_state() const override { return inner_->connection_state(); }
  void close() override {
    closing.set_value(std::this_thread::get_id());
    gate.wait_for(kEventLimit);
    inner_->close();
    closed.set_value();
  }

  std::promise<std::thread::id> closing;
  std::shared_future<void> gate;
  std::promise<void> closed;

 private:
  std::shared_ptr<rtc::PeerConnection> inner_;
};

TEST(LegEnd, ARealLegIsClosedOnTheReleaseThreadAfterTheEndReturned) {
  ScopedTimings timings(call::test::engine_test_timings());
  std::shared_ptr<call::CallEngine> engine =
      call::test::make_engine(call::test::engine_config(call::VideoSource::Pattern, true));
  ASSERT_TRUE(engine);
  call::test::TestLeg made = call::test::make_leg(engine);
  ASSERT_TRUE(made.leg);
  auto held = std::make_shared<HeldClose>(made.leg->peer_connection);
  std::promise<void> gate;
  held->gate = gate.get_future().share();
  std::future<std::thread::id> closing = held->closing.get_future();
  std::future<void> closed = held->closed.get_future();
  made.leg->peer_connection = held;
  held.reset();

  CallMedia media;
  CallLeg leg;
  leg.media->value = std::move(made.leg);
  CallEntry& entry = add_call(media, "c", {{"p", std::move(leg)}});
  entry.engine = engine;
  std::weak_ptr<call::CallEngine> engine_left = engine;
  engine.reset();

  media.end_call_leg("c", std::nullopt);

  // The bookkeeping is done when the end returns; the close is still held.
  EXPECT_FALSE(media.has_call("c"));
  EXPECT_TRUE(stored_report(media, "c"));
  ASSERT_EQ(closing.wait_for(kEventLimit), std::future_status::ready);
  EXPECT_NE(closing.get(), std::this_thread::get_id());
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate.set_value();
  ASSERT_EQ(closed.wait_for(kEventLimit), std::future_status::ready);
  // The call's engine goes with it, on the same thread.
  EXPECT_TRUE(call::test::eventually([&] { return engine_left.expired(); }));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
