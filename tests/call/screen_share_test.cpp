// A call's screen share fed by a desktop capture: the display of an Xvfb of
// the test's own reaching the peer engine, a capture that ends by itself,
// and a share switched off or a call ended while the capture runs or while
// its portal dialogue (a stand-in portal on a private bus) is still open.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "call/capture/screen_backend.hpp"
#include "call/controls.hpp"
#include "tests/call/capture/fake_portal_bus.hpp"
#include "tests/call/capture/screen_support.hpp"
#include "tests/call/leg_support.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using capture::test::child_launchers;
using capture::test::FakeScreenCastPortal;
using capture::test::LauncherDir;
using capture::test::OwnXvfb;
using capture::test::PrivateSessionBus;
using capture::test::process_gone;
using test::FrameLog;
using test::make_engine;
using test::make_leg;

constexpr auto kPortal = static_cast<std::uint8_t>(capture::ScreenBackend::Portal);
constexpr auto kX11 = static_cast<std::uint8_t>(capture::ScreenBackend::X11);
constexpr std::size_t kSmallFrame = 4608;  // 64 by 48
constexpr const char* kSmallStream = "[(uint32 57, {'size': <(64, 48)>})]";

// Counts the end function's calls; the test can wait for the first.
struct EndCount {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::promise<void>> first = std::make_shared<std::promise<void>>();
  std::future<void> ended = first->get_future();

  std::function<void()> function() const {
    return [calls = calls, first = first] {
      if (calls->fetch_add(1) == 0) first->set_value();
    };
  }
  bool wait() { return ended.wait_for(test::kEventLimit) == std::future_status::ready; }
};

std::vector<std::string> call_messages(const log::TestSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events_for("tavrin_call")) out.push_back(e.message);
  return out;
}

class CallScreenShare : public testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new PrivateSessionBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(a);
    test::give_key(*a, 1);
  }
  // A leg of `a` with its tracks: somewhere for a share to go.
  test::TestLeg sharing_leg() {
    auto t = make_leg(a);
    EXPECT_TRUE(add_call_tracks(*t.leg));
    return t;
  }
  capture::ScreenStartInputs inputs(std::vector<std::string> environment) const {
    capture::ScreenStartInputs made;
    made.bus_address = bus_->address();
    made.environment = std::move(environment);
    return made;
  }
  bool share_stored() const {
    std::lock_guard lock(a->screen_track.mutex);
    return a->screen_track.value && a->screen_track.value->share;
  }
  std::size_t open_dialogues() const {
    std::lock_guard lock(a->screen_dialogues.mutex);
    return a->screen_dialogues.value.size();
  }

  static PrivateSessionBus* bus_;
  ScopedTimings scoped_{test::engine_test_timings()};
  std::shared_ptr<CallEngine> a = make_engine(test::engine_config(VideoSource::None, false));
};
PrivateSessionBus* CallScreenShare::bus_ = nullptr;

// The whole display, captured by the real launcher, reaches the peer
// engine's screen sink; switching the share off ends the child and never
// calls the end function.
TEST_F(CallScreenShare, AnX11CaptureReachesThePeerUntilSwitchedOff) {
  OwnXvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  auto b = make_engine(test::engine_config(VideoSource::None, false));
  ASSERT_TRUE(b);
  test::give_key(*b, 2);
  FrameLog peer_screen;
  auto at_a = make_leg(a);
  auto at_b = make_leg(b);
  set_leg_screen_sink(*at_b.leg, peer_screen.sink());
  test::join(*at_a.leg, *at_b.leg);
  ASSERT_TRUE(at_a.record->wait_state(LegConnectionState::Connected));
  ASSERT_TRUE(at_b.record->wait_state(LegConnectionState::Connected));

  auto started = start_call_screencast(*a, kX11, inputs(xvfb.child_environment()));
  ASSERT_TRUE(started) << started.error().chain_text();
  ASSERT_TRUE(*started);
  EXPECT_EQ(child_launchers().size(), 1u);
  EndCount end;
  ASSERT_TRUE(start_call_screen_share(*a, std::move(**started), end.function()));
  ASSERT_TRUE(peer_screen.wait_count(5));
  EXPECT_TRUE(peer_screen.first_key());
  EXPECT_GE(b->frame_counters->get(FrameCounters::ScreenOpened), 5u);

  stop_call_screen_share(*a);
  EXPECT_FALSE(engine_screen_sharing(*a));
  EXPECT_TRUE(child_launchers().empty());
  EXPECT_EQ(end.calls->load(), 0);
  EXPECT_EQ(b->frame_counters->get(FrameCounters::FramesRefused), 0u);
}

// A child that writes three frames and exits: the end function runs once,
// from the capture thread, and the share stays stored until switched off.
TEST_F(CallScreenShare, ACaptureThatEndsByItselfCallsTheEndOnceAndStaysUntilStopped) {
  LauncherDir launcher;
  auto t = sharing_leg();
  log::TestSink sink(log::Level::Info);
  auto started = start_call_screencast(
      *a, kX11,
      inputs(launcher.environment("frames", capture::screen_frame_length(1920, 1080), 3)));
  ASSERT_TRUE(started) << started.error().chain_text();
  ASSERT_TRUE(*started);
  EndCount end;
  ASSERT_TRUE(start_call_screen_share(*a, std::move(**started), end.function()));
  ASSERT_TRUE(end.wait());
  EXPECT_TRUE(share_stored());
  EXPECT_TRUE(engine_screen_sharing(*a));

  stop_call_screen_share(*a);
  EXPECT_FALSE(share_stored());
  EXPECT_EQ(end.calls->load(), 1);
  EXPECT_TRUE(process_gone(launcher.pid()));
  EXPECT_EQ(end.first.use_count(), 1);  // the end function went with the thread
  EXPECT_EQ(call_messages(sink),
            (std::vector<std::string>{"call screen share started", "the screen capture ended",
                                      "call screen share stopped"}));
}

// A share the engine cannot take lets go of the capture it was handed.
TEST_F(CallScreenShare, AShareWithNowhereToGoReleasesItsCapture) {
  LauncherDir launcher;
  auto started = start_call_screencast(
      *a, kX11, inputs(launcher.environment("stream", capture::screen_frame_length(1920, 1080))));
  ASSERT_TRUE(started) << started.error().chain_text();
  ASSERT_TRUE(*started);
  const pid_t pid = launcher.pid();
  EXPECT_FALSE(process_gone(pid));
  EndCount end;
  auto shared = start_call_screen_share(*a, std::move(**started), end.function());
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), "the call has no leg to share on yet");
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(end.calls->load(), 0);
}

// Switching the share off, or the call's last leg closing, while a portal
// capture runs: the child is killed and reaped, then the portal session is
// closed, once; the end function is not called.
TEST_F(CallScreenShare, StoppingAPortalShareEndsTheChildThenClosesTheSessionOnce) {
  struct Case {
    const char* name;
    bool call_ends;
  } cases[] = {{"share switched off", false}, {"the call's last leg closed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherDir launcher;
    std::promise<bool> child_gone_at_close;
    FakeScreenCastPortal::Script script;
    script.streams = kSmallStream;
    script.on_session_close = [&](const std::string&) {
      child_gone_at_close.set_value(process_gone(launcher.pid()));
    };
    FakeScreenCastPortal portal(bus_->address(), {1, 0}, script);
    auto t = sharing_leg();
    auto started =
        start_call_screencast(*a, kPortal, inputs(launcher.environment("stream", kSmallFrame)));
    ASSERT_TRUE(started) << started.error().chain_text();
    ASSERT_TRUE(*started);
    EndCount end;
    ASSERT_TRUE(start_call_screen_share(*a, std::move(**started), end.function()));
    EXPECT_TRUE(engine_screen_sharing(*a));
    EXPECT_FALSE(process_gone(launcher.pid()));
    EXPECT_TRUE(portal.closed_sessions().empty());

    if (c.call_ends) {
      close_call_leg(*t.leg);
    } else {
      stop_call_screen_share(*a);
    }
    EXPECT_FALSE(share_stored());
    ASSERT_EQ(portal.closed_sessions().size(), 1u);
    EXPECT_EQ(portal.closed_sessions(), portal.sessions());
    EXPECT_TRUE(child_gone_at_close.get_future().get());
    EXPECT_EQ(end.calls->load(), 0);
  }
}

// A dialogue still waiting for the user when the share is switched off or
// the call ends: the waiting request is closed on the portal, a session it
// opened is closed, nothing more is asked and no capture starts.
TEST_F(CallScreenShare, AnOpenPortalDialogueIsCalledOffByTheStop) {
  struct Case {
    const char* name;
    FakeScreenCastPortal::Answer FakeScreenCastPortal::Script::*unanswered;
    std::size_t calls;  // the unanswered request's place
    bool call_ends;
    std::size_t sessions_closed;
  } cases[] = {
      {"CreateSession unanswered, share off", &FakeScreenCastPortal::Script::create, 1, false, 0},
      {"SelectSources unanswered, share off", &FakeScreenCastPortal::Script::select, 2, false, 1},
      {"Start unanswered, call ended", &FakeScreenCastPortal::Script::start, 3, true, 1},
  };
  // A stop that failed to call the dialogue off ends in "no answer" soon.
  Timings bounded = test::engine_test_timings();
  bounded.portal_answer_wait = test::kEventLimit;
  ScopedTimings scoped(bounded);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherDir launcher;
    FakeScreenCastPortal::Script script;
    script.streams = kSmallStream;
    script.*(c.unanswered) = FakeScreenCastPortal::answer(std::nullopt);
    FakeScreenCastPortal portal(bus_->address(), {1, 0}, script);
    auto t = sharing_leg();
    auto starting = std::async(std::launch::async, [&] {
      return start_call_screencast(*a, kPortal,
                                   inputs(launcher.environment("stream", kSmallFrame)));
    });
    const bool asked = portal.wait_for_calls(c.calls);
    EXPECT_EQ(open_dialogues(), 1u);
    if (c.call_ends) {
      close_call_leg(*t.leg);
    } else {
      stop_call_screen_share(*a);
    }
    auto outcome = starting.get();
    ASSERT_TRUE(asked);
    ASSERT_TRUE(outcome) << outcome.error().chain_text();
    EXPECT_FALSE(*outcome);
    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), c.calls);
    EXPECT_EQ(portal.closed_requests(), std::vector<std::string>{calls.back().request_path});
    EXPECT_EQ(portal.closed_sessions().size(), c.sessions_closed);
    if (c.sessions_closed > 0) EXPECT_EQ(portal.closed_sessions(), portal.sessions());
    EXPECT_TRUE(launcher.args().empty());
    EXPECT_EQ(open_dialogues(), 0u);
  }
}

// Switched off after the user granted the stream, while its capture was
// still starting: nothing is shared, and the child and session go.
TEST_F(CallScreenShare, SwitchedOffWhileTheGrantedCaptureStartsSharesNothing) {
  LauncherDir launcher;
  FakeScreenCastPortal::Script script;
  script.streams = kSmallStream;
  FakeScreenCastPortal portal(bus_->address(), {1, 0}, script);
  auto t = sharing_leg();
  auto starting = std::async(std::launch::async, [&] {
    return start_call_screencast(*a, kPortal, inputs(launcher.environment("gate", kSmallFrame)));
  });
  const bool launched = test::eventually([&] { return launcher.pid() > 0; });
  stop_call_screen_share(*a);
  launcher.open_gate();
  auto outcome = starting.get();
  ASSERT_TRUE(launched);
  ASSERT_TRUE(outcome) << outcome.error().chain_text();
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(process_gone(launcher.pid()));
  ASSERT_EQ(portal.closed_sessions().size(), 1u);
  EXPECT_EQ(portal.closed_sessions(), portal.sessions());
  EXPECT_TRUE(portal.closed_requests().empty());
  EXPECT_FALSE(share_stored());
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
