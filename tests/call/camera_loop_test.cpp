// The camera track loop: its back-off, the frames it hands on, and the loop
// itself on a fake gst-launch-1.0 (a camera that stalls, is refused, fails
// and is asked to retry, is restarted, is stopped mid-start), then the real
// launcher on a test source through a camera engine to a second engine.
#include "call/camera_loop.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/call_thread.hpp"
#include "call/camera_feed.hpp"
#include "call/capture/camera_start.hpp"
#include "call/capture/camera_supervisor.hpp"
#include "call/devices/device_choice.hpp"
#include "tests/call/capture/fake_tools.hpp"
#include "tests/call/feed_support.hpp"
#include "tests/call/leg_support.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/tool_util.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using capture::test::FakeToolFolder;
using test::eventually;
using test::RecordingVideoSource;
using Clock = std::chrono::steady_clock;

// ---- back-off and state steps ----------------------------------------------

TEST(CameraBackoff, FailuresInARowWaitLongerUpToTheLastEntryAndASuccessResets) {
  struct Case {
    const char* name;
    Timings table;
    std::vector<Clock::duration> want;  // retry_at - elapsed after each failure
  };
  Timings fast;
  fast.camera_retry_waits = {1ms, 2ms, 3ms, 4ms, 5ms, 6ms};
  const std::vector<Case> cases{
      {"real table", Timings{}, {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {"the table's own values", fast, {1ms, 2ms, 3ms, 4ms, 5ms, 6ms, 6ms}},
  };
  for (const Case& c : cases) {
    ScopedTimings scoped(c.table);
    CameraStateCell cell;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const Clock::duration elapsed = std::chrono::seconds(100 + i);
      note_camera_failure(cell, elapsed, i % 2 ? CameraState::Withheld : CameraState::Retrying);
      EXPECT_EQ(cell.retry_at - elapsed, c.want[i]) << c.name << " failure " << i + 1;
      EXPECT_EQ(cell.failures, i + 1) << c.name;
      EXPECT_EQ(cell.state, i % 2 ? CameraState::Withheld : CameraState::Retrying) << c.name;
      // Down since the first failure of the row.
      EXPECT_EQ(cell.down_since, std::optional<Clock::duration>(100s)) << c.name;
    }
    note_camera_running(cell);
    EXPECT_EQ(cell.state, CameraState::Running);
    EXPECT_EQ(cell.failures, 0u);
    EXPECT_FALSE(cell.down_since.has_value());
    note_camera_failure(cell, 500s, CameraState::Retrying);
    EXPECT_EQ(cell.retry_at, 500s + c.want[0]) << c.name;
    EXPECT_EQ(cell.down_since, std::optional<Clock::duration>(500s)) << c.name;
  }
  // The count saturates instead of wrapping back to the short waits.
  CameraStateCell cell;
  cell.failures = std::numeric_limits<std::uint32_t>::max();
  note_camera_failure(cell, 0s, CameraState::Retrying);
  EXPECT_EQ(cell.failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(cell.retry_at, 30s);
}

TEST(CameraAccess, OnlyASystemRefusalWithholdsTheCamera) {
  using capture::CameraError;
  struct Case {
    CameraError error;
    bool refused;
  } cases[] = {
      {{CameraError::Kind::System, "", std::make_error_code(std::errc::permission_denied)}, true},
      {{CameraError::Kind::System, "", std::make_error_code(std::errc::operation_not_permitted)},
       true},
      {{CameraError::Kind::System, "", std::make_error_code(std::errc::no_such_file_or_directory)},
       false},
      {{CameraError::Kind::TimedOut, "no frame for 5000 ms",
        std::make_error_code(std::errc::timed_out)},
       false},
      {{CameraError::Kind::UnexpectedEnd, "pipeline ended: Permission denied", {}}, false},
      {{CameraError::Kind::Other, "no camera pipeline", {}}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(camera_access_refused(c.error), c.refused) << c.error.message;
}

TEST(CameraAnswerChannel, OneAnswerThenClosedAndAStartGivingUpCloses) {
  using capture::CameraAnswerClosed;
  using capture::CameraAnswerPending;
  using capture::CameraError;
  using capture::CameraSupervisorResult;
  {
    auto [sender, receiver] = capture::camera_answer_channel();
    EXPECT_TRUE(std::holds_alternative<CameraAnswerPending>(receiver.poll()));
    sender.send(std::unexpected(CameraError{CameraError::Kind::Other, "no camera pipeline", {}}));
    auto answer = receiver.poll();
    auto* result = std::get_if<CameraSupervisorResult>(&answer);
    ASSERT_NE(result, nullptr);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message, "no camera pipeline");
    EXPECT_TRUE(std::holds_alternative<CameraAnswerClosed>(receiver.poll()));
  }
  {
    // The start thread ended without a word.
    auto [sender, receiver] = capture::camera_answer_channel();
    { capture::CameraAnswerSender gone = std::move(sender); }
    EXPECT_TRUE(std::holds_alternative<CameraAnswerClosed>(receiver.poll()));
  }
}

// ---- frames into the source ------------------------------------------------

TEST(DeliverCameraFrame, CopiesThePlanesAtTheFramesOwnSize) {
  // 4 by 2: eight luma bytes, then one row of two bytes per chroma plane.
  const std::vector<std::uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8, 20, 21, 30, 31};
  // The source asks for a smaller size; the frame keeps its own.
  RecordingVideoSource source(rtc::VideoTrackSource::Adaptation{2, 2});
  deliver_camera_frame(source, data, 4, 2);
  ASSERT_EQ(source.frames().size(), 1u);
  const rtc::VideoFrame frame = source.frames().front();
  const rtc::I420Buffer& b = *frame.buffer;
  ASSERT_EQ(b.width(), 4);
  ASSERT_EQ(b.height(), 2);
  EXPECT_TRUE(std::equal(b.y(), b.y() + 8, data.begin()));
  EXPECT_EQ(b.u()[0], 20);
  EXPECT_EQ(b.u()[1], 21);
  EXPECT_EQ(b.v()[0], 30);
  EXPECT_EQ(b.v()[1], 31);
  EXPECT_EQ(frame.rotation, 0);
  EXPECT_EQ(frame.timestamp_us % 1000, 0);
  EXPECT_EQ(source.asked().front().width, 4);
  EXPECT_EQ(source.asked().front().height, 2);

  // An odd size: 3 by 3 has one chroma byte per plane in the data, which
  // lands in the buffer's wider chroma rows.
  const std::vector<std::uint8_t> odd{1, 2, 3, 4, 5, 6, 7, 8, 9, 40, 50};
  deliver_camera_frame(source, odd, 3, 3);
  ASSERT_EQ(source.frames().size(), 2u);
  const rtc::I420Buffer& o = *source.frames().back().buffer;
  EXPECT_EQ(o.y()[2 * o.stride_y() + 2], 9);
  EXPECT_EQ(o.u()[0], 40);
  EXPECT_EQ(o.v()[0], 50);

  // Too little data, or a source that declines: nothing is handed on.
  deliver_camera_frame(source, std::span(data).first(11), 4, 2);
  EXPECT_EQ(source.frames().size(), 2u);
  RecordingVideoSource declining(std::nullopt);
  deliver_camera_frame(declining, data, 4, 2);
  EXPECT_EQ(declining.asked().size(), 1u);
  EXPECT_TRUE(declining.frames().empty());
}

// ---- the loop on a fake launcher -------------------------------------------

const std::string kPipeline = "src test";
const std::string kFullPipeline =
    "src test ! decodebin ! videoconvert ! videoscale ! "
    "video/x-raw,format=I420,width=4,height=2,pixel-aspect-ratio=1/1 ! fdsink fd=1";

// A quarter of the real waits: the frame wait is 500 ms (and still reads
// "2000 ms"), the retries 250 ms and on; a first frame gets 5 s, which a
// loaded machine needs to start a child.
Timings loop_timings() {
  Timings t = Timings{}.shrunk(4);
  t.camera_first_frame_wait = 5s;
  return t;
}

class CameraLoopTest : public ::testing::Test {
 protected:
  CameraLoopTest() : env_({"CAMERA_SIZE"}) {
    // Frames of 12 bytes keep the fakes small.
    env_.set("CAMERA_SIZE", "4x2");
  }
  ~CameraLoopTest() override { stop(); }

  // The fake tools' folder, first on PATH (`only`: alone on it).
  FakeToolFolder& folder(bool only = false) {
    if (!tools_) {
      tools_.emplace(only);
      launches_ = tools_->dir() / "launches";
    }
    return *tools_;
  }
  // A fake launcher that notes its process id in "launches" first.
  void launcher(const std::string& body, bool executable = true, bool only = false) {
    folder(only).write("gst-launch-1.0", "echo $$ >> '" + launches_.string() + "'\n" + body,
                       executable);
  }

  void start(Timings table = loop_timings()) {
    timings_.emplace(table);
    started_at_ = Clock::now();
    auto started = start_capture([source = source_, camera = camera_,
                                  started_at = started_at_](std::shared_ptr<std::atomic<bool>> s) {
      run_camera_feed(source, std::move(s), camera, started_at, kPipeline, VideoSource::Camera);
    });
    ASSERT_TRUE(started.has_value());
    feed_ = std::move(*started);
  }
  void stop() {
    if (feed_) std::exchange(feed_, std::nullopt)->stop_and_join();
  }

  CameraStateCell state() const {
    std::lock_guard hold(camera_->state.mutex);
    return camera_->state.value;
  }
  std::optional<std::string> pipeline() const {
    std::lock_guard hold(camera_->pipeline.mutex);
    return camera_->pipeline.value;
  }
  std::vector<pid_t> launches() const {
    std::vector<pid_t> out;
    std::ifstream in(launches_);
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }
  std::vector<log::RecordedEvent> warnings(std::string_view message) const {
    std::vector<log::RecordedEvent> out;
    for (auto& e : sink_.events_for("tavrin_call"))
      if (e.message == message) out.push_back(e);
    return out;
  }
  Clock::duration elapsed() const { return Clock::now() - started_at_; }

  tavrin::test::ScopedEnv env_;
  std::optional<ScopedTimings> timings_;
  log::TestSink sink_{log::Level::Info};
  std::optional<FakeToolFolder> tools_;
  std::filesystem::path launches_;
  std::shared_ptr<RecordingVideoSource> source_ =
      std::make_shared<RecordingVideoSource>(rtc::VideoTrackSource::Adaptation{4, 2});
  std::shared_ptr<CameraShared> camera_ = std::make_shared<CameraShared>();
  Clock::time_point started_at_;
  std::optional<CaptureHandle> feed_;
};

// Frames without end, 50 a second.
constexpr std::string_view kFlowing = "while :; do printf 'frame-one...'; sleep 0.02; done";

TEST_F(CameraLoopTest, AStalledCameraIsLoggedOnceAndRetriedAfterTheFirstWait) {
  // One frame, then nothing; a second launch flows.
  folder();
  launcher("if [ $(wc -l < '" + launches_.string() + "') -eq 1 ]; then\n" +
           "  printf 'frame-one...'; exec sleep 600\nfi\n" + std::string(kFlowing));
  // A first wait long enough to be seen.
  Timings table = loop_timings();
  table.camera_retry_waits[0] = 1s;
  start(table);

  ASSERT_TRUE(eventually([&] { return state().state == CameraState::Retrying; }));
  const CameraStateCell down = state();
  EXPECT_EQ(down.failures, 1u);
  ASSERT_TRUE(down.down_since.has_value());
  EXPECT_EQ(down.retry_at - *down.down_since, 1s);
  EXPECT_EQ(pipeline(), std::nullopt);
  EXPECT_EQ(launches().size(), 1u);
  // The first frame reached the source before the stall.
  ASSERT_FALSE(source_->frames().empty());
  EXPECT_TRUE(std::equal(source_->frames()[0].buffer->y(), source_->frames()[0].buffer->y() + 8,
                         "frame-on"));

  // Tried again once the wait is over, not before.
  ASSERT_TRUE(eventually([&] { return launches().size() == 2; }));
  EXPECT_GE(elapsed(), down.retry_at);
  ASSERT_TRUE(eventually([&] { return state().state == CameraState::Running; }));
  const CameraStateCell up = state();
  EXPECT_EQ(up.failures, 0u);
  EXPECT_FALSE(up.down_since.has_value());
  EXPECT_EQ(pipeline(), kFullPipeline);

  const auto stopped = warnings("camera stopped; trying it again");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, log::Level::Warn);
  EXPECT_EQ(*stopped[0].field("error"), "no frame for 2000 ms");
  EXPECT_EQ(*stopped[0].field("pipeline"), kFullPipeline);
  // Started again since, so the process remembers it as working.
  const capture::CameraMemory memory = capture::camera_memory().snapshot();
  EXPECT_EQ(memory.good, kFullPipeline);
  EXPECT_TRUE(memory.bad.empty());
}

TEST_F(CameraLoopTest, ARefusedLauncherWithholdsTheCameraWhichIsStillRetried) {
  // Found on PATH without the execute bit: the start is refused with EACCES.
  launcher("exit 0", /*executable=*/false, /*only=*/true);
  start();
  ASSERT_TRUE(eventually([&] { return state().failures >= 2; }));
  EXPECT_EQ(state().state, CameraState::Withheld);
  const auto withheld = warnings("camera withheld by the system");
  ASSERT_GE(withheld.size(), 2u);
  EXPECT_EQ(*withheld[0].field("error"), "Permission denied (os error 13)");
  EXPECT_TRUE(warnings("camera unavailable; trying it again").empty());
  EXPECT_TRUE(source_->frames().empty());
  EXPECT_EQ(pipeline(), std::nullopt);
}

TEST_F(CameraLoopTest, RetryNowDuringAWaitStartsTheCameraAtOnce) {
  launcher("echo '  device busy ' >&2; exit 1");
  Timings table = loop_timings();
  table.camera_retry_waits.fill(10min);
  start(table);
  ASSERT_TRUE(eventually([&] { return state().state == CameraState::Retrying; }));
  EXPECT_EQ(state().failures, 1u);
  const auto unavailable = warnings("camera unavailable; trying it again");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(*unavailable[0].field("error"), "pipeline ended: device busy");
  EXPECT_EQ(launches().size(), 1u);

  camera_->retry_now.store(true);
  ASSERT_TRUE(eventually([&] { return state().failures == 2; }));
  EXPECT_EQ(launches().size(), 2u);
  EXPECT_FALSE(camera_->retry_now.load());
  EXPECT_EQ(state().state, CameraState::Retrying);
  EXPECT_GT(state().retry_at, elapsed() + 9min);
}

TEST_F(CameraLoopTest, RetryNowWhileRunningIsDroppedAndARestartStartsAnew) {
  launcher(std::string(kFlowing));
  start();
  ASSERT_TRUE(eventually([&] { return state().state == CameraState::Running; }));
  ASSERT_TRUE(source_->wait_frames(3));

  // Nothing to retry: the flag is cleared and the camera stays.
  camera_->retry_now.store(true);
  ASSERT_TRUE(eventually([&] { return !camera_->retry_now.load(); }));
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_EQ(state().state, CameraState::Running);

  const pid_t first = launches().front();
  camera_->restart.store(true);
  ASSERT_TRUE(eventually([&] { return launches().size() == 2; }));
  // The old child was stopped (killed and reaped) before the new start.
  EXPECT_EQ(::kill(first, 0), -1);
  ASSERT_TRUE(eventually([&] { return state().state == CameraState::Running; }));
  EXPECT_EQ(state().failures, 0u);
  EXPECT_FALSE(state().down_since.has_value());
  EXPECT_EQ(pipeline(), kFullPipeline);
  const std::size_t before = source_->frames().size();
  ASSERT_TRUE(source_->wait_frames(before + 3));
  // A restart is no failure of the camera.
  EXPECT_TRUE(warnings("camera stopped; trying it again").empty());
  EXPECT_TRUE(capture::camera_memory().snapshot().bad.empty());
}

TEST_F(CameraLoopTest, StopEndsTheLoopAfterItsStartWhoseChildIsKilled) {
  // The child never gives a frame; the start would wait 5 s for one.
  launcher("exec sleep 600");
  start();
  ASSERT_TRUE(eventually([&] { return launches().size() == 1; }));
  EXPECT_EQ(state().state, CameraState::Opening);
  // The loop ends although its start was still waiting for a frame: the
  // start is called off and waited for, so its child is already reaped.
  stop();
  EXPECT_EQ(::kill(launches().front(), 0), -1);
  EXPECT_TRUE(source_->frames().empty());
  EXPECT_EQ(pipeline(), std::nullopt);
  EXPECT_TRUE(warnings("camera unavailable; trying it again").empty());
}

TEST_F(CameraLoopTest, TheEnginesFeedOpensTheCameraAgainAfterItWasSwitchedOff) {
  launcher(std::string(kFlowing));
  ScopedTimings scoped(loop_timings());
  CallEngineConfig config = test::engine_config(VideoSource::Camera, false, false);
  config.camera_pipeline = kPipeline;
  config.watch_devices = false;
  auto engine = test::make_engine(config);
  ASSERT_TRUE(engine);
  for (std::size_t round = 1; round <= 2; ++round) {
    auto feed = start_camera_feed(*engine, source_);
    ASSERT_TRUE(feed.has_value());
    EXPECT_TRUE(eventually([&] {
      std::lock_guard hold(engine->camera->state.mutex);
      return engine->camera->state.value.state == CameraState::Running;
    })) << "round "
        << round;
    EXPECT_EQ(launches().size(), round);
    feed->stop_and_join();
  }
}

TEST_F(CameraLoopTest, ChoosingACameraDuringTheCallOpensItInPlaceOfTheRunningOne) {
  // The launcher notes its pipeline too; the device monitor lists two cameras.
  const auto pipelines = folder().dir() / "pipelines";
  launcher("echo \"$*\" >> '" + pipelines.string() + "'\n" + std::string(kFlowing));
  folder().write("gst-device-monitor-1.0",
                 "printf 'Device found:\\n\\tname  : Front Cam\\n\\tclass : Video/Source\\n"
                 "\\tgst-launch-1.0 v4l2src device=/dev/video0 ! ...\\n\\n"
                 "Device found:\\n\\tname  : Back Cam\\n\\tclass : Video/Source\\n"
                 "\\tgst-launch-1.0 v4l2src device=/dev/video2 ! ...\\n'");
  ScopedTimings scoped(loop_timings());
  CallEngineConfig config = test::engine_config(VideoSource::Camera, false, false);
  config.camera = "Front Cam";
  config.watch_devices = false;
  auto engine = test::make_engine(config);
  ASSERT_TRUE(engine);
  auto feed = start_camera_feed(*engine, source_);
  ASSERT_TRUE(feed.has_value());
  const auto running = [&] {
    std::lock_guard hold(engine->camera->state.mutex);
    return engine->camera->state.value.state == CameraState::Running;
  };
  ASSERT_TRUE(eventually(running));
  ASSERT_EQ(launches().size(), 1u);

  ASSERT_TRUE(choose_call_devices(*engine, MediaKind::Camera, " back cam"));
  ASSERT_TRUE(eventually([&] { return launches().size() == 2; }));
  EXPECT_EQ(::kill(launches().front(), 0), -1) << "the front camera was stopped";
  ASSERT_TRUE(eventually(running));
  std::vector<std::string> opened;
  std::ifstream in(pipelines);
  for (std::string line; std::getline(in, line);) opened.push_back(line);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0].find("/dev/video0"), std::string::npos) << opened[0];
  EXPECT_NE(opened[1].find("/dev/video2"), std::string::npos) << opened[1];
  EXPECT_EQ(read_chosen_devices(*engine).camera, "Back Cam");
  feed->stop_and_join();
}

TEST_F(CameraLoopTest, AStartCalledOffByAChoiceTriesNoFurtherPipeline) {
  // The front camera hangs until the test's word and then fails; the back
  // camera flows.
  const auto pipelines = folder().dir() / "pipelines";
  const auto go = folder().dir() / "go";
  launcher("echo \"$*\" >> '" + pipelines.string() + "'\ncase \"$*\" in *video0*)\n" +
           "  while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exit 1;;\nesac\n" +
           std::string(kFlowing));
  folder().write("gst-device-monitor-1.0",
                 "printf 'Device found:\\n\\tname  : Front Cam\\n"
                 "\\tgst-launch-1.0 v4l2src device=/dev/video0 ! ...\\n\\n"
                 "Device found:\\n\\tname  : Back Cam\\n"
                 "\\tgst-launch-1.0 v4l2src device=/dev/video2 ! ...\\n'");
  const auto lines = [&] {
    std::vector<std::string> out;
    std::ifstream in(pipelines);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  ScopedTimings scoped(loop_timings());
  CallEngineConfig config = test::engine_config(VideoSource::Camera, false, false);
  config.camera = "Front Cam";
  config.watch_devices = false;
  auto engine = test::make_engine(config);
  ASSERT_TRUE(engine);
  auto feed = start_camera_feed(*engine, source_);
  ASSERT_TRUE(feed.has_value());
  ASSERT_TRUE(eventually([&] { return launches().size() == 1; }));

  ASSERT_TRUE(choose_call_devices(*engine, MediaKind::Camera, "Back Cam"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard hold(engine->camera->state.mutex);
    return engine->camera->state.value.state == CameraState::Running;
  }));
  const pid_t front = launches().front();
  std::ofstream(go).put('\n');
  ASSERT_TRUE(eventually([&] { return ::kill(front, 0) == -1; }));
  // The called-off start would go on to the front camera's next pipeline
  // at once; give it ten loop passes to show.
  std::this_thread::sleep_for(timings().camera_idle_pass * 10);
  const auto opened = lines();
  ASSERT_EQ(opened.size(), 2u) << opened.back();
  EXPECT_NE(opened[0].find("/dev/video0"), std::string::npos);
  EXPECT_NE(opened[1].find("/dev/video2"), std::string::npos);
  feed->stop_and_join();
}

// ---- the real launcher through an engine -----------------------------------

TEST(CameraLoopReal, AVideoTestSourceReachesThePeersCameraSink) {
  if (!tavrin::test::have_tool("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 not installed";
  tavrin::test::ScopedEnv env({"CAMERA_SIZE"});
  env.set("CAMERA_SIZE", "320x240");
  ScopedTimings scoped(test::engine_test_timings());
  CallEngineConfig config = test::engine_config(VideoSource::Camera, true);
  config.camera_pipeline = "videotestsrc is-live=true";
  config.watch_devices = false;
  auto a = test::make_engine(config);
  auto b = test::make_engine(test::engine_config(VideoSource::Pattern, false));
  ASSERT_TRUE(a && b);
  test::give_key(*a, 1);
  test::give_key(*b, 2);
  test::FrameLog peer_video;
  auto at_a = test::make_leg(a);
  auto at_b = test::make_leg(b, false, peer_video.sink());
  test::join(*at_a.leg, *at_b.leg);
  ASSERT_TRUE(at_b.record->wait_state(LegConnectionState::Connected));
  ASSERT_TRUE(peer_video.wait_count(10));
  EXPECT_TRUE(peer_video.first_key());
  {
    std::lock_guard hold(a->camera->state.mutex);
    EXPECT_EQ(a->camera->state.value.state, CameraState::Running);
    EXPECT_EQ(a->camera->state.value.failures, 0u);
  }
  {
    std::lock_guard hold(a->camera->pipeline.mutex);
    EXPECT_EQ(a->camera->pipeline.value,
              "videotestsrc is-live=true ! decodebin ! videoconvert ! videoscale ! "
              "video/x-raw,format=I420,width=320,height=240,pixel-aspect-ratio=1/1 ! fdsink fd=1");
  }
  EXPECT_GT(a->frame_counters->get(FrameCounters::VideoSealed), 0u);
  EXPECT_EQ(b->frame_counters->get(FrameCounters::FramesRefused), 0u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
