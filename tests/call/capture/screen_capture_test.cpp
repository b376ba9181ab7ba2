#include "call/capture/screen_capture.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "tests/call/capture/fake_portal_bus.hpp"
#include "tests/call/capture/fake_tools.hpp"
#include "tests/call/capture/screen_support.hpp"

namespace tavrin::call::capture {
namespace {
namespace TAVRIN_UNITY_ID {

using test::FakeScreenCastPortal;
using test::LauncherDir;
using test::OwnXvfb;
using test::PrivateSessionBus;
using test::process_gone;
using testing::HasSubstr;
using testing::StartsWith;

// The call's screen track source: keeps what it is handed.
class RecordingSource : public rtc::VideoTrackSource {
 public:
  struct Seen {
    int width;
    int height;
    std::string luma_start;
  };
  std::optional<Adaptation> adapt_frame(int width, int height, std::int64_t) override {
    return Adaptation{width, height};
  }
  void on_frame(const rtc::VideoFrame& frame) override {
    std::lock_guard lock(mutex_);
    const auto& buffer = *frame.buffer;
    frames_.push_back({buffer.width(), buffer.height(),
                       std::string(reinterpret_cast<const char*>(buffer.y()),
                                   std::size_t(std::min(buffer.width(), 32)))});
    changed_.notify_all();
  }
  std::vector<Seen> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  bool wait_for_frames(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return frames_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Seen> frames_;
};

TEST(ScreenFrameLength, LumaThenBothChromaPlanes) {
  EXPECT_EQ(screen_frame_length(1920, 1080), 3110400u);
  EXPECT_EQ(screen_frame_length(64, 48), 4608u);
  EXPECT_EQ(screen_frame_length(2, 2), 6u);
}

// ---- the capture child ---------------------------------------------------

TEST(RunScreenPipeline, FailedStartsSayWhyAndLeaveNoChild) {
  ScopedTimings fast(timings().shrunk(5));  // the first-frame wait: 1 s
  LauncherDir launcher;
  std::string chatty;
  for (int i = 0; i < 100; ++i) {
    char part[32];
    std::snprintf(part, sizeof part, "é%03d-ünï ", i);
    chatty += part;
  }
  const std::string chatty_trimmed(trim_unicode_white_space(chatty));
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    const char* want_start;
    std::string want_stderr;  // the rest of the message; "*" for the long case
  } cases[] = {
      {"exits before a frame", launcher.environment("fail", 4608),
       "the screen capture sent nothing: ", "no element \"pipewiresrc\""},
      {"hangs without output", launcher.environment("hang", 4608),
       "the screen capture sent nothing: ", ""},
      {"part of a frame, then the end", launcher.environment("frames", 4000),
       "the screen capture sent nothing: ", ""},
      {"standard error beyond 600 bytes", launcher.environment("chatty", 4608),
       "the screen capture sent nothing: ", "*"},
      {"no launcher on the PATH",
       {"PATH=/nonexistent"},
       "gst-launch-1.0 (GStreamer) could not start: ",
       "*"},
  };
  // "frames" with a length of 4000 writes 4000 bytes where a frame has 4608:
  // the partial frame is dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = run_screen_pipeline(x11_screen_pipeline(64, 48), std::nullopt, 64, 48,
                                       std::nullopt, c.environment);
    ASSERT_FALSE(started);
    const std::string message = started.error().chain_text();
    ASSERT_THAT(message, StartsWith(c.want_start));
    const std::string rest = message.substr(std::strlen(c.want_start));
    if (std::string(c.name) == "standard error beyond 600 bytes") {
      EXPECT_LE(rest.size(), 600u);
      EXPECT_GE(rest.size(), 590u);
      EXPECT_TRUE(g_utf8_validate(rest.data(), gssize(rest.size()), nullptr)) << rest;
      EXPECT_TRUE(chatty_trimmed.ends_with(rest)) << rest;
    } else if (c.want_stderr != "*") {
      EXPECT_EQ(rest, c.want_stderr);
    }
    if (c.environment.size() > 1) EXPECT_TRUE(process_gone(launcher.pid()));
  }
}

TEST(RunScreenPipeline, LauncherGetsQuietFlagAndThePipelineSplit) {
  LauncherDir launcher;
  auto capture = run_screen_pipeline(portal_screen_pipeline(57, 64, 48), std::nullopt, 64, 48,
                                     std::nullopt, launcher.environment("stream", 4608));
  ASSERT_TRUE(capture) << capture.error().chain_text();
  const std::vector<std::string> want = {"-q",
                                         "pipewiresrc",
                                         "fd=3",
                                         "path=57",
                                         "always-copy=true",
                                         "keepalive-time=1000",
                                         "!",
                                         "videorate",
                                         "drop-only=true",
                                         "max-rate=15",
                                         "!",
                                         "videoconvert",
                                         "!",
                                         "videoscale",
                                         "add-borders=true",
                                         "!",
                                         "video/x-raw,format=I420,width=64,height=48,pixel-"
                                         "aspect-ratio=1/1",
                                         "!",
                                         "fdsink",
                                         "fd=1"};
  EXPECT_EQ(launcher.args(), want);
  const pid_t pid = launcher.pid();
  EXPECT_FALSE(process_gone(pid));
  capture->release();
  EXPECT_TRUE(process_gone(pid));
}

TEST(RunScreenPipeline, ReadersEndWithTheCaptureAndOneThatCannotBeMadeFailsTheStart) {
  struct Case {
    const char* name;
    int fail_at;  // the reader refused, from 1; 0: none
  } cases[] = {{"both readers made", 0}, {"no standard-error reader", 1}, {"no frame reader", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherDir launcher;
    struct KillLeft {
      const LauncherDir& launcher;
      ~KillLeft() {
        if (const pid_t left = launcher.left_behind(); left > 0) ::kill(left, SIGKILL);
      }
    } kill_left{launcher};
    test::CountedReaders readers(c.fail_at, launcher.dir() + "/ready");
    auto capture =
        run_screen_pipeline(x11_screen_pipeline(64, 48), std::nullopt, 64, 48, std::nullopt,
                            launcher.environment("behind", 4608), readers.starter());
    if (c.fail_at == 0) {
      ASSERT_TRUE(capture) << capture.error().chain_text();
      EXPECT_EQ(readers.running(), 2);
      capture->release();
    } else {
      ASSERT_FALSE(capture);
      EXPECT_EQ(capture.error().chain_text(), "screen capture reader thread: no thread for you");
    }
    // The child is reaped and both readers ended, though a process it left
    // behind still holds its pipes open.
    EXPECT_EQ(readers.running(), 0);
    EXPECT_TRUE(process_gone(launcher.pid()));
  }
}

// ---- the frame pump -------------------------------------------------------

TEST(PumpScreenFrames, ACaptureThatEndsByItselfDeliversItsFramesThenCallsTheEndOnce) {
  ScopedTimings fast(timings().shrunk(2));
  LauncherDir launcher;
  struct Case {
    std::uint64_t width;
    std::uint64_t height;
    std::size_t frames;
  } cases[] = {{1920, 1080, 1}, {64, 48, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    log::TestSink sink(log::Level::Info);
    auto capture = run_screen_pipeline(
        x11_screen_pipeline(c.width, c.height), std::nullopt, c.width, c.height, std::nullopt,
        launcher.environment("frames", screen_frame_length(c.width, c.height), c.frames));
    ASSERT_TRUE(capture) << capture.error().chain_text();
    auto source = std::make_shared<RecordingSource>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    int ends = 0;
    pump_screen_frames(std::move(*capture), stop, source, [&ends] { ++ends; });
    EXPECT_EQ(ends, 1);
    const auto frames = source->frames();
    ASSERT_EQ(frames.size(), c.frames);
    for (const auto& frame : frames) {
      EXPECT_EQ(frame.width, int(c.width));
      EXPECT_EQ(frame.height, int(c.height));
    }
    const auto ended = sink.events_for("tavrin_call");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].message, "the screen capture ended");
    EXPECT_EQ(sink.events_for("tavrin_call::screen_linux").size(), 1u);
    EXPECT_EQ(stop.use_count(), 1);
    EXPECT_EQ(source.use_count(), 1);
  }
}

TEST(PumpScreenFrames, BuffersReadIntoAgainCarryEachFrameWhole) {
  ScopedTimings fast(timings().shrunk(2));
  LauncherDir launcher;
  constexpr std::uint64_t kWidth = 64, kHeight = 48;
  constexpr std::size_t kFrames = 12;
  auto capture = run_screen_pipeline(
      x11_screen_pipeline(kWidth, kHeight), std::nullopt, kWidth, kHeight, std::nullopt,
      launcher.environment("numbered", screen_frame_length(kWidth, kHeight), kFrames));
  ASSERT_TRUE(capture) << capture.error().chain_text();
  auto source = std::make_shared<RecordingSource>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  pump_screen_frames(std::move(*capture), stop, source, nullptr);
  const auto frames = source->frames();
  ASSERT_EQ(frames.size(), kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(frames[i].luma_start, std::string(32, static_cast<char>(i + 1))) << "frame " << i;
  }
}

// ---- starts through the portal and on X11 ---------------------------------

class ScreenShareStart : public testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new PrivateSessionBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  ScreenStartInputs inputs(std::vector<std::string> environment) const {
    ScreenStartInputs made;
    made.bus_address = bus_->address();
    made.environment = std::move(environment);
    return made;
  }
  static PrivateSessionBus* bus_;
  ScopedTimings fast_{timings().shrunk(2)};
};
PrivateSessionBus* ScreenShareStart::bus_ = nullptr;

// The PipeWire remote reaches the launcher at 3; its one frame reaches the
// source; the capture then ends by itself, the end runs once and the
// session closes once.
TEST_F(ScreenShareStart, PortalStreamReadsTheRemoteAtThree) {
  LauncherDir launcher;
  FakeScreenCastPortal::Script script;
  script.streams = "[(uint32 57, {'size': <(64, 48)>})]";
  FakeScreenCastPortal portal(bus_->address(), {1, 7}, script);

  auto started = start_portal_screencast(0, inputs(launcher.environment("remote", 4608)));
  ASSERT_TRUE(started) << started.error().chain_text();
  ASSERT_TRUE(*started);
  EXPECT_THAT(launcher.args(), testing::Contains("path=57"));
  EXPECT_THAT(launcher.args(), testing::Contains("fd=3"));

  auto source = std::make_shared<RecordingSource>();
  int ends = 0;
  pump_screen_frames(std::move(**started), std::make_shared<std::atomic<bool>>(false), source,
                     [&ends] { ++ends; });
  EXPECT_EQ(ends, 1);
  const auto frames = source->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].width, 64);
  EXPECT_THAT(frames[0].luma_start, StartsWith(FakeScreenCastPortal::remote_marker()));
  ASSERT_TRUE(portal.wait_for_closes(0, 1));
  EXPECT_EQ(portal.closed_sessions(), portal.sessions());
}

// Stopping a running share: the pump lets go within its poll, never calls
// the end, and the session closes once, after the child is gone.
TEST_F(ScreenShareStart, StopReleasesChildThenSession) {
  LauncherDir launcher;
  std::promise<bool> child_gone_at_close;
  FakeScreenCastPortal::Script script;
  script.streams = "[(uint32 57, {'size': <(64, 48)>})]";
  script.on_session_close = [&](const std::string&) {
    child_gone_at_close.set_value(process_gone(launcher.pid()));
  };
  FakeScreenCastPortal portal(bus_->address(), {1, 0}, script);

  auto started = start_portal_screencast(0, inputs(launcher.environment("stream", 4608)));
  ASSERT_TRUE(started && *started);
  auto source = std::make_shared<RecordingSource>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  int ends = 0;
  std::thread pump(pump_screen_frames, std::move(**started), stop, source, [&ends] { ++ends; });
  ASSERT_TRUE(source->wait_for_frames(3));
  EXPECT_TRUE(portal.closed_sessions().empty());
  stop->store(true);
  pump.join();
  EXPECT_EQ(ends, 0);
  EXPECT_TRUE(child_gone_at_close.get_future().get());
  EXPECT_EQ(portal.closed_sessions(), portal.sessions());
  EXPECT_EQ(portal.closed_sessions().size(), 1u);
}

TEST_F(ScreenShareStart, FailuresAfterTheGrantCloseTheSession) {
  LauncherDir launcher;
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    const char* want;
  } cases[] = {
      {"launcher fails", launcher.environment("fail", 4608),
       "the screen capture sent nothing: no element \"pipewiresrc\""},
      {"no launcher", {"PATH=/nonexistent"}, "gst-launch-1.0 (GStreamer) could not start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScreenCastPortal::Script script;
    script.streams = "[(uint32 57, {'size': <(64, 48)>})]";
    FakeScreenCastPortal portal(bus_->address(), {1, 0}, script);
    auto started = start_portal_screencast(0, inputs(c.environment));
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().chain_text(), StartsWith(c.want));
    EXPECT_EQ(portal.closed_sessions(), portal.sessions());
    EXPECT_EQ(portal.closed_sessions().size(), 1u);
  }
}

TEST_F(ScreenShareStart, DeclinedPortalAndNoBackend) {
  LauncherDir launcher;
  FakeScreenCastPortal::Script script;
  script.select = FakeScreenCastPortal::answer(1);
  FakeScreenCastPortal portal(bus_->address(), {1, 0}, script);
  auto declined = start_portal_screencast(0, inputs(launcher.environment("stream", 4608)));
  ASSERT_TRUE(declined) << declined.error().chain_text();
  EXPECT_FALSE(*declined);
  EXPECT_EQ(portal.closed_sessions().size(), 1u);
  EXPECT_TRUE(launcher.args().empty());

  auto none = start_portal_screencast(2, inputs(launcher.environment("stream", 4608)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain_text(), "screen sharing is not available on this desktop");
  EXPECT_EQ(portal.calls().size(), 2u);  // nothing more asked of the portal
}

TEST(ScreenShareX11, WholeDisplayAt1080pFromTheRealLauncher) {
  OwnXvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  ScreenStartInputs inputs;
  inputs.environment = xvfb.child_environment();
  auto started = start_portal_screencast(1, inputs);
  ASSERT_TRUE(started) << started.error().chain_text();
  ASSERT_TRUE(*started);
  auto source = std::make_shared<RecordingSource>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  int ends = 0;
  std::thread pump(pump_screen_frames, std::move(**started), stop, source, [&ends] { ++ends; });
  EXPECT_TRUE(source->wait_for_frames(3));
  stop->store(true);
  pump.join();
  EXPECT_EQ(ends, 0);
  const auto frames = source->frames();
  ASSERT_GE(frames.size(), 3u);
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.width, 1920);
    EXPECT_EQ(frame.height, 1080);
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::capture
