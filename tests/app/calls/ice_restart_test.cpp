// ICE restarts of a caller leg between two engines in one process: the
// restart offer goes to the fake local service, the test carries it to the
// peer and the answer back, as the service and the page would.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/calls/call_tasks.hpp"
#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "tests/call/leg_support.hpp"
#include "tests/daemon-client/link_fixture.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using call::LegConnectionState;
using call::VideoSource;

constexpr std::string_view kTarget = "tavrin_lib::calls::engine";
const std::string kCall = "call-1";
const std::string kPeer = "peer-b";
const std::string kDescriptionPath = "/calls/call-1/description";
constexpr std::string_view kStateNames[] = {"connecting", "connected", "disconnected", "failed",
                                            "closed"};

// The engines' real waits (gathering, frames); the leg's own rules as given.
Timings restart_timings(Timings::Duration grace, Timings::Duration interval) {
  Timings t = call::test::engine_test_timings();
  t.leg_disconnect_grace = grace;
  t.ice_restart_interval = interval;
  return t;
}

std::string ice_ufrag(const std::string& sdp) {
  const std::size_t at = sdp.find("a=ice-ufrag:");
  if (at == std::string::npos) return {};
  return sdp.substr(at + 12, sdp.find("\r\n", at) - at - 12);
}

// The description a request carried, read back as the peer's engine takes it.
call::CallDescription description_of(const json::Value& body) {
  call::CallDescription d;
  if (const json::Value* sdp = body.find("sdp"); sdp && sdp->is_string()) d.sdp = *sdp->if_string();
  if (const json::Value* list = body.find("candidates"); list && list->is_array()) {
    for (const json::Value& c : *list->if_array()) {
      call::rtc::IceCandidate candidate;
      candidate.sdp_mid = *c.find("mid")->if_string();
      candidate.candidate = *c.find("candidate")->if_string();
      const json::Value& index = *c.find("index");
      candidate.sdp_mline_index =
          static_cast<int>(index.if_u64() ? *index.if_u64() : *index.if_i64());
      d.candidates.push_back(std::move(candidate));
    }
  }
  return d;
}

// The local candidate of the pair the connection uses, from its statistics.
std::string selected_local_candidate(call::rtc::PeerConnection& pc) {
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> report = done->get_future();
  pc.get_stats([done](std::string text) { done->set_value(std::move(text)); });
  if (report.wait_for(call::test::kEventLimit) != std::future_status::ready) return {};
  auto stats = json::parse(report.get());
  if (!stats || !stats->is_array()) return {};
  std::string pair_id;
  for (const json::Value& s : *stats->if_array()) {
    const json::Value* selected = s.find("selectedCandidatePairId");
    if (selected && selected->is_string()) pair_id = *selected->if_string();
  }
  for (const json::Value& s : *stats->if_array()) {
    const json::Value* id = s.find("id");
    if (id && id->is_string() && *id->if_string() == pair_id)
      return *s.find("localCandidateId")->if_string();
  }
  return {};
}

class IceRestartTest : public daemon::LinkTest {
 protected:
  explicit IceRestartTest(Timings t = restart_timings(2s, 5s)) : LinkTest(t) {}

  void SetUp() override {
    LinkTest::SetUp();
    service().route("POST", kDescriptionPath, {200, "{}"});
    a_ = call::test::make_engine(call::test::engine_config(VideoSource::None, false));
    b_ = call::test::make_engine(call::test::engine_config(VideoSource::None, false));
    ASSERT_TRUE(a_ && b_);
    call::test::give_key(*a_, 1);
    call::test::give_key(*b_, 2);
  }

  // a offers to b; both connected. The caller leg's record is in `leg_`.
  void connect_legs() {
    at_a_ = call::test::make_leg(a_);
    at_b_ = call::test::make_leg(b_);
    ASSERT_TRUE(at_a_.leg && at_b_.leg);
    auto offer = call::make_call_offer(*at_a_.leg, timings().call_gathering_wait);
    ASSERT_TRUE(offer) << offer.error();
    first_ufrag_ = ice_ufrag(offer->sdp);
    auto answer = call::make_call_answer(*at_b_.leg, *offer, timings().call_gathering_wait);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(call::apply_remote_description(*at_a_.leg, *answer));
    ASSERT_TRUE(at_a_.record->wait_state(LegConnectionState::Connected));
    ASSERT_TRUE(at_b_.record->wait_state(LegConnectionState::Connected));
    leg_.media->value = at_a_.leg;
    leg_.caller = true;
  }

  bool restart() {
    return run(restart_leg_ice(rt_, kCall, kPeer, client(), leg_.media, leg_.ice_restart_at));
  }

  std::vector<test::LoggedRequest> posted() const {
    std::vector<test::LoggedRequest> out;
    for (auto& r : service_->requests())
      if (r.method == "POST" && r.path == kDescriptionPath) out.push_back(r);
    return out;
  }

  std::shared_ptr<call::CallEngine> a_;
  std::shared_ptr<call::CallEngine> b_;
  call::test::TestLeg at_a_;
  call::test::TestLeg at_b_;
  std::string first_ufrag_;
  CallLeg leg_;
};

TEST_F(IceRestartTest, TheRestartOfferReachesThePeerAndTheLegsReconnect) {
  connect_legs();
  const std::string before = selected_local_candidate(*at_a_.leg->peer_connection);
  ASSERT_FALSE(before.empty());
  log::TestSink sink(log::Level::Debug);
  const auto info_events = [&] {
    auto all = sink.events_for(kTarget);
    std::erase_if(all, [](const auto& e) { return e.level == log::Level::Debug; });
    return all;
  };

  ASSERT_TRUE(restart());
  const auto requests = posted();
  ASSERT_EQ(requests.size(), 1u);
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body->find("kind"), json::Value("offer"));
  EXPECT_EQ(*body->find("to"), json::Value(kPeer));
  const call::CallDescription offer = description_of(*body);
  EXPECT_NE(ice_ufrag(offer.sdp), first_ufrag_);
  ASSERT_FALSE(offer.candidates.empty());

  const auto events = info_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].message, "call media: ICE restart offer out");
  EXPECT_EQ(*events[0].field("call"), kCall);
  EXPECT_EQ(*events[0].field("peer"), kPeer);
  EXPECT_EQ(*events[0].field("candidates"), std::to_string(offer.candidates.size()));
  // Each outgoing candidate is logged, masked, as going out with the restart.
  std::size_t candidate_events = 0;
  for (const auto& e : sink.events_for(kTarget)) {
    if (e.level != log::Level::Debug) continue;
    ++candidate_events;
    EXPECT_EQ(e.message, "call media: candidate");
    EXPECT_EQ(*e.field("kind"), "restart out");
    EXPECT_EQ(e.field("candidate")->find("127.0.0.1"), std::string::npos) << *e.field("candidate");
  }
  EXPECT_GE(candidate_events, offer.candidates.size());
  const std::size_t logged = sink.events_for(kTarget).size();

  // A second restart within the interval sends nothing and logs nothing.
  EXPECT_FALSE(restart());
  EXPECT_EQ(posted().size(), 1u);
  EXPECT_EQ(sink.events_for(kTarget).size(), logged);

  // The peer answers; the legs move to the new generation's candidates and
  // media goes on.
  auto answer = call::make_call_answer(*at_b_.leg, offer, timings().call_gathering_wait);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(call::apply_remote_description(*at_a_.leg, *answer));
  ASSERT_TRUE(call::test::eventually([&] {
    const std::string now = selected_local_candidate(*at_a_.leg->peer_connection);
    return !now.empty() && now != before;
  }));
  EXPECT_EQ(at_a_.leg->peer_connection->connection_state(),
            call::rtc::PeerConnectionState::Connected);
  const auto opened = b_->frame_counters->get(call::FrameCounters::AudioOpened);
  EXPECT_TRUE(call::test::eventually(
      [&] { return b_->frame_counters->get(call::FrameCounters::AudioOpened) > opened + 10; }));
}

// Every failure is logged, answers false and still holds the next attempt
// back for the interval.
TEST_F(IceRestartTest, FailuresAreLoggedAndHoldTheNextAttemptBack) {
  struct Case {
    const char* name;
    const char* message;
    std::string error_start;
  };
  const Case cases[] = {
      {"closed leg", "call media: ICE restart failed", "create description: "},
      {"no media", "call media: ICE restart failed", "the leg has no media"},
      {"service refuses", "call media: ICE restart offer not sent", "nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leg_ = CallLeg{};
    const std::string name = c.name;
    if (name == "closed leg") {
      auto closed = call::test::make_leg(a_);
      ASSERT_TRUE(closed.leg);
      call::close_call_leg(*closed.leg);
      leg_.media->value = closed.leg;
    } else if (name == "service refuses") {
      connect_legs();
      service().route("POST", kDescriptionPath, {500, R"({"error":"nope"})"});
    }
    log::TestSink sink(log::Level::Info);
    EXPECT_FALSE(restart());
    const std::size_t logged = sink.events_for(kTarget).size();
    std::vector<log::RecordedEvent> events;
    for (auto& e : sink.events_for(kTarget))
      if (e.level == log::Level::Warn) events.push_back(e);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(*events[0].field("call"), kCall);
    EXPECT_EQ(*events[0].field("peer"), kPeer);
    EXPECT_FALSE(events[0].field("error")->empty());
    EXPECT_TRUE(events[0].field("error")->starts_with(c.error_start)) << *events[0].field("error");
    // The attempt counted: the next one waits.
    EXPECT_TRUE(leg_.ice_restart_at->value.has_value());
    EXPECT_FALSE(restart());
    EXPECT_EQ(sink.events_for(kTarget).size(), logged);
  }
  EXPECT_EQ(posted().size(), 1u);  // only the refused one was sent
}

// The leg event task as the leg start runs it: the test stands in for the
// leg's event callback, which writes every state to the leg's cell and sends
// a wake-up for "disconnected" and "failed"; restarts go to the service.
class LegEventTaskTest : public IceRestartTest {
 protected:
  LegEventTaskTest() : IceRestartTest(restart_timings(300ms, 1h)) {}

  void start_task() {
    auto [sender, receiver] = bounded_queue<call::LegEvent>(64);
    sender_.emplace(std::move(sender));
    spawn_leg_event_task(rt_, client(), kCall, kPeer, leg_, std::move(receiver));
  }
  void report(LegConnectionState state) {
    {
      std::lock_guard lock(leg_.state_text->mutex);
      leg_.state_text->value = kStateNames[static_cast<int>(state)];
    }
    if (state == LegConnectionState::Disconnected || state == LegConnectionState::Failed) {
      send(state);
    }
  }
  void send(call::LegEvent event) {
    ASSERT_EQ(sender_->try_send(event), QueueSender<call::LegEvent>::TrySend::Sent);
  }
  // Closes the channel and waits for the task to have handled everything
  // and ended: it lets go of the leg's cells then.
  void finish() {
    sender_.reset();
    ASSERT_TRUE(call::test::eventually([&] { return leg_.state_text.use_count() == 1; }));
  }
  std::optional<QueueSender<call::LegEvent>> sender_;
};

TEST_F(LegEventTaskTest, AFailedCallerLegRestartsAtOnceAndThenWaitsItsTurn) {
  connect_legs();
  log::TestSink sink(log::Level::Info);
  start_task();
  // What is not a wake-up is passed over.
  send(call::rtc::IceCandidate{"0", "candidate:1 1 udp 1 127.0.0.1 9 typ host", 0});
  send(LegConnectionState::Connected);
  report(LegConnectionState::Failed);
  ASSERT_TRUE(service().wait_for_requests(1));
  // Failing again within the interval restarts nothing.
  report(LegConnectionState::Failed);
  finish();
  EXPECT_EQ(posted().size(), 1u);
  ASSERT_EQ(sink.events_for(kTarget).size(), 1u);
  EXPECT_EQ(sink.events_for(kTarget)[0].message, "call media: ICE restart offer out");
}

TEST_F(LegEventTaskTest, ALegDisconnectedForTheGraceRestartsOneBackInTimeDoesNot) {
  connect_legs();
  // Back within the grace: no restart.
  start_task();
  report(LegConnectionState::Disconnected);
  report(LegConnectionState::Connected);
  finish();
  EXPECT_TRUE(posted().empty());
  // Still disconnected after the grace: a restart, not before the grace.
  start_task();
  const auto reported = std::chrono::steady_clock::now();
  report(LegConnectionState::Disconnected);
  ASSERT_TRUE(service().wait_for_requests(1));
  EXPECT_GE(std::chrono::steady_clock::now() - reported, timings().leg_disconnect_grace);
  finish();
  EXPECT_EQ(posted().size(), 1u);
}

TEST_F(LegEventTaskTest, TheAnsweringSideNeverRestartsByItself) {
  connect_legs();
  leg_.caller = false;
  start_task();
  report(LegConnectionState::Failed);
  report(LegConnectionState::Disconnected);
  finish();
  EXPECT_TRUE(posted().empty());
}

// The task holds the leg's media only weakly: once the leg is gone a due
// restart ends the task, though the channel is still open.
TEST_F(LegEventTaskTest, TheTaskEndsWhenTheLegsMediaIsGone) {
  connect_legs();
  start_task();
  std::weak_ptr<LegMediaCell> media = leg_.media;
  leg_.media.reset();
  EXPECT_TRUE(media.expired());
  report(LegConnectionState::Failed);
  ASSERT_TRUE(call::test::eventually([&] { return leg_.state_text.use_count() == 1; }));
  EXPECT_TRUE(sender_->is_closed());
  EXPECT_TRUE(posted().empty());
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
