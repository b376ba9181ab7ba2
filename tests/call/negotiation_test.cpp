// Two engines in one process whose legs the test joins as the service would:
// the offer with its candidates one way, the answer with its candidates the
// other. Media runs for real, SFrame included.
#include "call/negotiation.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "call/recording_connection.hpp"
#include "call/session_description.hpp"
#include "tests/call/leg_support.hpp"
#include "tests/call/rtc/support/turn_server.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using test::FrameLog;
using test::make_engine;
using test::make_leg;

std::uint64_t counter(const CallEngine& engine, FrameCounters::Index i) {
  return engine.frame_counters->get(i);
}

std::string ice_ufrag(const std::string& sdp) {
  const std::size_t at = sdp.find("a=ice-ufrag:");
  if (at == std::string::npos) return {};
  return sdp.substr(at + 12, sdp.find("\r\n", at) - at - 12);
}

bool has_token(const std::string& candidate, const std::string& token) {
  return (" " + candidate + " ").find(" " + token + " ") != std::string::npos;
}

// Two engines with the same call key and their own indexes, sending the
// silent microphone and, when `video`, the camera test pattern.
template <bool video>
struct EnginePair : ::testing::Test {
  ScopedTimings scoped{test::engine_test_timings()};
  std::shared_ptr<CallEngine> a = make_engine(test::engine_config(VideoSource::Pattern, video));
  std::shared_ptr<CallEngine> b = make_engine(test::engine_config(VideoSource::Pattern, video));

  void SetUp() override {
    ASSERT_TRUE(a && b);
    test::give_key(*a, 1);
    test::give_key(*b, 2);
  }
};
using TwoEngines = EnginePair<true>;
// Cameras off: for what needs the connection, not its video.
using TwoQuietEngines = EnginePair<false>;

TEST_F(TwoEngines, FramesOfEveryKindAreSealedAndOpened) {
  FrameLog own_video;   // a's camera as sent
  FrameLog peer_video;  // a's camera as b receives it
  auto at_a = make_leg(a);
  auto at_b = make_leg(b, false, peer_video.sink());
  set_leg_camera_tap(*at_a.leg, own_video.tap());
  test::join(*at_a.leg, *at_b.leg);
  ASSERT_TRUE(at_a.record->wait_state(LegConnectionState::Connected));
  ASSERT_TRUE(at_b.record->wait_state(LegConnectionState::Connected));
  ASSERT_TRUE(start_call_screen_share(*a, capture::ScreenTestPattern{}, nullptr));
  ASSERT_TRUE(own_video.wait_count(10));
  ASSERT_TRUE(peer_video.wait_count(10));
  EXPECT_TRUE(peer_video.first_key());
  ASSERT_TRUE(test::eventually([&] {
    return counter(*b, FrameCounters::AudioOpened) >= 10 &&
           counter(*b, FrameCounters::ScreenOpened) >= 3 &&
           counter(*a, FrameCounters::AudioOpened) >= 10 &&
           counter(*a, FrameCounters::VideoOpened) >= 10;
  }));
  stop_call_screen_share(*a);

  for (const auto* engine : {a.get(), b.get()}) {
    EXPECT_GT(counter(*engine, FrameCounters::AudioSealed), 0u);
    EXPECT_GT(counter(*engine, FrameCounters::VideoSealed), 0u);
    EXPECT_EQ(counter(*engine, FrameCounters::FramesRefused), 0u);
    EXPECT_EQ(counter(*engine, FrameCounters::VideoWithoutId), 0u);
    EXPECT_EQ(counter(*engine, FrameCounters::FramesEncrypted),
              counter(*engine, FrameCounters::AudioSealed) +
                  counter(*engine, FrameCounters::VideoSealed) +
                  counter(*engine, FrameCounters::ScreenSealed));
  }
  EXPECT_GT(counter(*a, FrameCounters::ScreenSealed), 0u);
  EXPECT_EQ(counter(*b, FrameCounters::ScreenSealed), 0u);  // b never shared
  EXPECT_EQ(counter(*a, FrameCounters::ScreenOpened), 0u);
}

// The encoder makes key frames only when asked: a window that starts
// watching a camera that already runs must still get one.
TEST_F(TwoEngines, ACameraTapSetOnARunningCameraGetsAKeyFrame) {
  FrameLog peer_video;
  FrameLog own_video;  // outlives the leg that taps into it
  auto at_a = make_leg(a);
  auto at_b = make_leg(b, false, peer_video.sink());
  test::join(*at_a.leg, *at_b.leg);
  ASSERT_TRUE(at_b.record->wait_state(LegConnectionState::Connected));
  ASSERT_TRUE(peer_video.wait_count(15));

  set_leg_camera_tap(*at_a.leg, own_video.tap());
  // At once: a frame or two may have been on their way already.
  const int before_key = own_video.wait_key();
  EXPECT_GE(before_key, 0);
  EXPECT_LE(before_key, 3);
}

TEST_F(TwoEngines, AScreenSinkSetLateGetsThePeersScreenFromThenOn) {
  FrameLog own_screen;
  FrameLog peer_screen;
  auto at_a = make_leg(a);
  auto at_b = make_leg(b);
  at_a.leg->screen_tap->set(std::make_shared<const LocalVideoTap>(own_screen.tap()));
  test::join(*at_a.leg, *at_b.leg);
  ASSERT_TRUE(at_b.record->wait_state(LegConnectionState::Connected));
  ASSERT_TRUE(start_call_screen_share(*a, capture::ScreenTestPattern{}, nullptr));
  // b opens a's screen but has nowhere to put it yet.
  ASSERT_TRUE(test::eventually([&] { return counter(*b, FrameCounters::ScreenOpened) >= 3; }));
  EXPECT_GE(counter(*b, FrameCounters::VideoNotTaken), 1u);
  EXPECT_EQ(peer_screen.count(), 0);

  set_leg_screen_sink(*at_b.leg, peer_screen.sink());
  // Frames arrive from the next key frame on, which the refusals asked for.
  ASSERT_TRUE(peer_screen.wait_count(3));
  EXPECT_TRUE(peer_screen.first_key());
  EXPECT_GT(own_screen.count(), 0);
  stop_call_screen_share(*a);
  EXPECT_EQ(counter(*b, FrameCounters::FramesRefused), 0u);
}

TEST_F(TwoQuietEngines, AMalformedSecondCandidateEndsTheAnswerAfterTheFirst) {
  auto at_a = make_leg(a);
  auto at_b = make_leg(b);
  auto offer = make_call_offer(*at_a.leg, timings().call_gathering_wait);
  ASSERT_TRUE(offer) << offer.error();
  auto answer = make_call_answer(*at_b.leg, *offer, timings().call_gathering_wait);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_FALSE(answer->candidates.empty());
  CallDescription broken{answer->sdp, {answer->candidates.front()}};
  broken.candidates.push_back({"0", "candidate:x 1 udp nonsense", 0});
  for (std::size_t i = 1; i < answer->candidates.size(); ++i) {
    broken.candidates.push_back(answer->candidates[i]);
  }
  auto applied = apply_remote_description(*at_a.leg, broken);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().starts_with("parse candidate: ")) << applied.error();
  // The description was set and the first candidate taken: the legs meet.
  EXPECT_TRUE(at_a.record->wait_state(LegConnectionState::Connected));
  EXPECT_TRUE(at_b.record->wait_state(LegConnectionState::Connected));
}

TEST_F(TwoQuietEngines, DescriptionsAreVp8OnlyOffersAndUneditedAnswers) {
  auto at_a = make_leg(a);
  auto at_b = make_leg(b);
  auto offer = make_call_offer(*at_a.leg, timings().call_gathering_wait);
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->sdp, munge_sdp_video_sections(offer->sdp, "VP8"));
  EXPECT_NE(offer->sdp.find("a=packetization:"), std::string::npos);  // raw video payloads
  auto answer = make_call_answer(*at_b.leg, *offer, timings().call_gathering_wait);
  ASSERT_TRUE(answer) << answer.error();
  // Each description carries the candidates gathered for it, all of them.
  EXPECT_EQ(offer->candidates, at_a.record->candidates());
  EXPECT_EQ(answer->candidates, at_b.record->candidates());
  EXPECT_TRUE(at_a.leg->gathered->gathering_complete);
  ASSERT_TRUE(apply_remote_description(*at_a.leg, *answer));
  ASSERT_TRUE(at_a.record->wait_state(LegConnectionState::Connected));

  // An ICE restart: a new offer with new candidates, announced once set.
  log::TestSink sink(log::Level::Info);
  auto restart = create_ice_restart_offer(*at_a.leg, timings().call_gathering_wait);
  ASSERT_TRUE(restart) << restart.error();
  EXPECT_FALSE(ice_ufrag(offer->sdp).empty());
  EXPECT_NE(ice_ufrag(restart->sdp), ice_ufrag(offer->sdp));
  EXPECT_FALSE(restart->candidates.empty());
  const auto events = sink.events_for("tavrin_call");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "call media: ICE restart offered");
  auto restarted = make_call_answer(*at_b.leg, *restart, timings().call_gathering_wait);
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_TRUE(apply_remote_description(*at_a.leg, *restarted));
  EXPECT_TRUE(at_a.record->wait_state(LegConnectionState::Connected));
}

// Relay legs through the in-test TURN server: only relay candidates, with
// the local address they carry masked before they leave the engine.
TEST(RelayLegs, ConnectThroughTheRelayWithMaskedCandidates) {
  ScopedTimings scoped(test::engine_test_timings());
  rtc::test::TurnServer server;
  auto config = test::engine_config(VideoSource::None, false);
  config.ice_servers = {server.ice_server(rtc::test::TurnServer::Transport::Udp),
                        {{"stun:127.0.0.1:9"}, std::nullopt, std::nullopt}};
  auto a = make_engine(config);
  auto b = make_engine(config);
  test::give_key(*a, 1);
  test::give_key(*b, 2);
  auto at_a = make_leg(a, true);
  auto at_b = make_leg(b, true);
  auto offer = make_call_offer(*at_a.leg, 10s);
  ASSERT_TRUE(offer) << offer.error();
  auto answer = make_call_answer(*at_b.leg, *offer, 10s);
  ASSERT_TRUE(answer) << answer.error();
  for (const CallDescription* d : {&*offer, &*answer}) {
    ASSERT_FALSE(d->candidates.empty());
    for (const auto& c : d->candidates) {
      EXPECT_TRUE(has_token(c.candidate, "relay")) << c.candidate;
      EXPECT_NE(c.candidate.find(" raddr 0.0.0.0 rport 0"), std::string::npos) << c.candidate;
    }
  }
  // What the legs reported unmasked carries the real related address.
  for (const auto& c : at_a.record->candidates()) {
    EXPECT_EQ(c.candidate.find(" raddr 0.0.0.0 "), std::string::npos) << c.candidate;
  }
  ASSERT_TRUE(apply_remote_description(*at_a.leg, *answer));
  ASSERT_TRUE(at_a.record->wait_state(LegConnectionState::Connected));
  ASSERT_TRUE(at_b.record->wait_state(LegConnectionState::Connected));
  ASSERT_TRUE(test::eventually([&] { return counter(*b, FrameCounters::AudioOpened) >= 5; }));
  EXPECT_EQ(counter(*b, FrameCounters::FramesRefused), 0u);
  EXPECT_EQ(server.counters().allocations, 2);
  EXPECT_GT(server.counters().relayed_to_peer, 0);
}

TEST(RelayLegs, WithoutATurnServerTheLegIsNotRelayed) {
  ScopedTimings scoped(test::engine_test_timings());
  auto config = test::engine_config(VideoSource::None, false);
  auto engine = make_engine(config);
  log::TestSink sink(log::Level::Warn);
  auto t = make_leg(engine, true);
  ASSERT_TRUE(t.leg);
  EXPECT_TRUE(t.leg->relay);
  ASSERT_EQ(sink.events_for("tavrin_call").size(), 1u);
  auto offer = make_call_offer(*t.leg, 10s);
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_FALSE(offer->candidates.empty());
  for (const auto& c : offer->candidates) EXPECT_TRUE(has_token(c.candidate, "host"));
}

// A UDP socket on loopback that never answers: a relay whose allocation
// never completes, so gathering does not either.
struct SilentRelay {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  SilentRelay() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
  }
  ~SilentRelay() { ::close(fd); }
};

TEST(GatheringWait, EndsWhenGatheringCompletesOrAfterTheWait) {
  ScopedTimings scoped(test::engine_test_timings());
  using Clock = std::chrono::steady_clock;
  {
    // Host candidates only: gathering completes long before a 20 s wait.
    auto engine = make_engine(test::engine_config(VideoSource::None, false));
    auto t = make_leg(engine);
    const auto start = Clock::now();
    auto offer = make_call_offer(*t.leg, 20s);
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(t.leg->gathered->gathering_complete);
    EXPECT_FALSE(offer->candidates.empty());
  }
  {
    SilentRelay relay;
    auto config = test::engine_config(VideoSource::None, false);
    config.ice_servers = {{{"turn:127.0.0.1:" + std::to_string(relay.port)}, "user", "password"}};
    auto engine = make_engine(config);
    auto t = make_leg(engine);
    const auto wait = test::kIncompleteGatheringWait;
    const auto start = Clock::now();
    auto offer = make_call_offer(*t.leg, wait);
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_GE(Clock::now() - start, wait);
    EXPECT_FALSE(t.leg->gathered->gathering_complete);
    // What was gathered by then goes out: the host candidates.
    ASSERT_FALSE(offer->candidates.empty());
    for (const auto& c : offer->candidates) EXPECT_TRUE(has_token(c.candidate, "host"));
  }
}

TEST(RecordingConnection, CandidatesAreKeptAndConnectedIsSetOnceConnected) {
  ScopedTimings scoped(test::engine_test_timings());
  auto sender = make_engine(test::engine_config(VideoSource::None, false));
  auto receiver = make_engine(test::engine_config(VideoSource::None, false));
  test::give_key(*sender, 1);
  test::give_key(*receiver, 2);
  EXPECT_FALSE(recording_device_name(*sender->audio.value.control).has_value());
  auto out = create_recording_connection(sender);
  auto in = create_recording_connection(receiver);
  ASSERT_TRUE(out && in);
  EXPECT_FALSE(out->connected->load());
  EXPECT_FALSE(out->leg->relay);
  auto offer = create_local_offer(*out->leg);
  ASSERT_TRUE(offer) << offer.error();
  auto answer = answer_remote_offer(*in->leg, *offer);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(set_session_description(*out->leg->peer_connection, DescriptionSide::Remote,
                                      rtc::SdpType::Answer, *answer));
  EXPECT_FALSE(out->connected->load());
  // The recording passes the candidates across as they come.
  std::size_t passed_out = 0;
  std::size_t passed_in = 0;
  const auto pass = [](RecordingConnection& from, LegMedia& to, std::size_t& passed) {
    std::vector<rtc::IceCandidate> fresh;
    {
      std::lock_guard lock(from.candidates->mutex);
      fresh.assign(from.candidates->list.begin() + static_cast<std::ptrdiff_t>(passed),
                   from.candidates->list.end());
      passed = from.candidates->list.size();
    }
    for (const auto& c : fresh) EXPECT_TRUE(add_remote_candidate(to, c));
  };
  ASSERT_TRUE(test::eventually([&] {
    pass(*out, *in->leg, passed_out);
    pass(*in, *out->leg, passed_in);
    return out->connected->load() && in->connected->load();
  }));
  EXPECT_GT(passed_out, 0u);
  // Every candidate the leg gathered is in the list, in order.
  std::lock_guard lock(out->candidates->mutex);
  std::lock_guard gathered(out->leg->gathered->mutex);
  EXPECT_EQ(out->candidates->list, out->leg->gathered->candidates);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
