#include "call/capture/camera_pipeline.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "tests/call/capture/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/tool_util.hpp"

namespace tavrin::call::capture {
namespace {
namespace TAVRIN_UNITY_ID {

using test::FakeToolFolder;
using namespace std::chrono_literals;

const std::string kTail720 =
    " ! decodebin ! videoconvert ! videoscale ! "
    "video/x-raw,format=I420,width=1280,height=720,pixel-aspect-ratio=1/1 ! fdsink fd=1";
const std::string kCaps = " ! video/x-raw,framerate=[25/1,60/1];image/jpeg,framerate=[25/1,60/1]";

// ---- sizes, candidates and arguments ---------------------------------------

TEST(CameraSize, ParsesWidthByHeightAndFallsBackOnAnythingElse) {
  const CameraSize fallback{1280, 720};
  struct Case {
    std::optional<std::string_view> text;
    CameraSize want;
  } cases[] = {
      {std::nullopt, fallback},
      {"640x480", {640, 480}},
      {"+640x+480", {640, 480}},
      {"641x481", {641, 481}},
      {"2x2", {2, 2}},
      {"7680x4320", {7680, 4320}},
      // Not the format.
      {"640X480", fallback},
      {" 640x480", fallback},
      {"640x480 ", fallback},
      {"640x480p", fallback},
      {"1x2x3", fallback},
      {"640x", fallback},
      {"x480", fallback},
      {"640*480", fallback},
      {"+x480", fallback},
      {"-640x480", fallback},
      {"", fallback},
      {"99999999999999999999x480", fallback},
      // Outside 2..7680 by 2..4320: a zero size gives empty frames and a
      // huge one frames that cannot be held.
      {"0x0", fallback},
      {"1x480", fallback},
      {"640x1", fallback},
      {"7681x480", fallback},
      {"640x4321", fallback},
      {"4294967296x4294967296", fallback},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_camera_size(c.text), c.want) << c.text.value_or("(unset)");

  tavrin::test::ScopedEnv env({"CAMERA_SIZE"});
  env.unset("CAMERA_SIZE");
  EXPECT_EQ(requested_camera_size(), fallback);
  env.set("CAMERA_SIZE", "320x240");
  EXPECT_EQ(requested_camera_size(), (CameraSize{320, 240}));
}

TEST(CameraSize, FrameLengthCountsTheChromaOfAnEvenWidth) {
  EXPECT_EQ(camera_frame_length(1280, 720), 1'382'400u);
  EXPECT_EQ(camera_frame_length(640, 480), 460'800u);
  EXPECT_EQ(camera_frame_length(641, 481), 461'921u);
  EXPECT_EQ(camera_frame_length(4, 2), 12u);
}

TEST(CameraCandidates, DefaultOverrideAndDeviceLists) {
  EXPECT_EQ(
      default_camera_candidates(std::nullopt, 1280, 720),
      (std::vector<std::string>{"autovideosrc" + kCaps + kTail720, "pipewiresrc" + kCaps + kTail720,
                                "v4l2src" + kCaps + kTail720, "libcamerasrc" + kCaps + kTail720,
                                "autovideosrc" + kTail720}));
  // The override gets no caps of ours.
  EXPECT_EQ(default_camera_candidates("videotestsrc is-live=true", 1280, 720),
            (std::vector<std::string>{"videotestsrc is-live=true" + kTail720}));
  EXPECT_EQ(device_camera_candidates("v4l2src device=/dev/video2", 1280, 720),
            (std::vector<std::string>{"v4l2src device=/dev/video2" + kCaps + kTail720,
                                      "v4l2src device=/dev/video2" + kTail720}));
  EXPECT_EQ(
      append_pipeline_tail({"a", "b c"}, 641, 481),
      (std::vector<std::string>{
          "a ! decodebin ! videoconvert ! videoscale ! "
          "video/x-raw,format=I420,width=641,height=481,pixel-aspect-ratio=1/1 ! fdsink fd=1",
          "b c ! decodebin ! videoconvert ! videoscale ! "
          "video/x-raw,format=I420,width=641,height=481,pixel-aspect-ratio=1/1 ! fdsink fd=1"}));
}

TEST(SplitPipelineArgs, WhiteSpaceOutsideQuotesSeparatesAndEscapesHold) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string text;
    Args want;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f ", {}},
      {"a ! b", {"a", "!", "b"}},
      {"  a   b  ", {"a", "b"}},
      // A quoted path keeps its space and both quotes.
      {"v4l2src device=\"/dev/my cam\" ! x", {"v4l2src", "device=\"/dev/my cam\"", "!", "x"}},
      // A backslash keeps the next character, white space included.
      {"a\\ b c", {"a\\ b", "c"}},
      {"a\\\"b c\" d", {"a\\\"b", "c\" d"}},
      {"trailing\\", {"trailing\\"}},
      // Unicode white space (no-break space, ideographic space) separates,
      // other characters of several bytes do not.
      {"a\u00a0b\u3000c", {"a", "b", "c"}},
      {"kamera=\"\u00e9\u00a0x\" \u00e9", {"kamera=\"\u00e9\u00a0x\"", "\u00e9"}},
      {"x\\\u00a0y", {"x\\\u00a0y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_pipeline_args(c.text), c.want) << c.text;
}

// ---- the child and its readers ---------------------------------------------

class CameraRunTest : public ::testing::Test {
 protected:
  CameraRunTest() : env_({"CAMERA_SIZE"}), timings_(Timings{}.shrunk(10)) {
    // Frames of 12 bytes keep the fakes small.
    env_.set("CAMERA_SIZE", "4x2");
  }

  std::vector<log::RecordedEvent> no_frame_events() const {
    std::vector<log::RecordedEvent> out;
    for (const auto& e : sink_.events_for(kCameraLogTarget))
      if (e.message == "camera pipeline gave no frame") out.push_back(e);
    return out;
  }

  tavrin::test::ScopedEnv env_;
  ScopedTimings timings_;
  log::TestSink sink_{log::Level::Info};
  std::atomic<bool> stop_{false};
};

// Gives one 12-byte frame per argument "frame" it is called with, then hangs.
constexpr std::string_view kFrameFake = R"(
for a in "$@"; do
  if [ "$a" = "fail" ]; then echo "  ERROR: no element \"$a\"  " >&2; exit 1; fi
done
printf 'frame-one...' ; printf 'frame-two...'
exec sleep 600)";

TEST_F(CameraRunTest, TheFirstCandidateThatGivesAFrameWinsAfterEarlierOnesFail) {
  // A child that ends is waited for only until it ends; the first-frame
  // wait must outlast its start on a loaded machine.
  ScopedTimings patient(Timings{}.shrunk(2));
  FakeToolFolder tools;
  tools.write("gst-launch-1.0", std::string(kFrameFake));
  const std::vector<std::string> candidates = {"src fail", "src good", "src other"};
  auto started = run_camera_pipeline(candidates, {7, 0, 1, 2}, stop_);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(started->index, 1u);
  EXPECT_EQ(std::string(started->first_frame.begin(), started->first_frame.end()), "frame-one...");
  EXPECT_EQ(started->camera.pipeline, "src good");
  EXPECT_EQ(started->camera.width, 4u);
  EXPECT_EQ(started->camera.height, 2u);

  // The failed candidate's end was logged with the child's trimmed error.
  auto failed = no_frame_events();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].field("pipeline"), "src fail");
  EXPECT_EQ(*failed[0].field("error"), "pipeline ended: ERROR: no element \"fail\"");
  auto started_events = sink_.events_for(kCameraLogTarget);
  ASSERT_FALSE(started_events.empty());
  EXPECT_EQ(started_events.back().message, "camera started");
  EXPECT_EQ(*started_events.back().field("pipeline"), "src good");

  // Later frames come through the same channel; then the hang times out
  // with the real duration in its text.
  auto second = receive_camera_frame(started->camera, timings().camera_frame_timeout);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::string(second->begin(), second->end()), "frame-two...");
  auto none = receive_camera_frame(started->camera, timings().camera_frame_timeout);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, CameraError::Kind::TimedOut);
  EXPECT_EQ(none.error().message, "no frame for 2000 ms");

  // Releasing the camera kills and reaps the child.
  const pid_t pid = started->camera.child.pid();
  ASSERT_GT(pid, 0);
  { RunningCamera dropped = std::move(started->camera); }
  EXPECT_EQ(::kill(pid, 0), -1);
}

// Numbered 12-byte frames, one every 10 ms, until it is killed.
constexpr std::string_view kStreamFake = R"(
i=0
while :; do printf 'frame-%06d' "$i"; i=$((i + 1)); sleep 0.01; done)";

TEST_F(CameraRunTest, AFrameGivenBackIsReadIntoAgain) {
  // Waits that outlast the child's start on a loaded machine.
  ScopedTimings patient(Timings{}.shrunk(2));
  FakeToolFolder tools;
  tools.write("gst-launch-1.0", std::string(kStreamFake));
  auto started = run_camera_pipeline({"src stream"}, {0}, stop_);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  // A buffer the reader makes has room for its frame only: room for more
  // marks the one given back.
  constexpr std::size_t kRoom = 4096;
  std::string last(started->first_frame.begin(), started->first_frame.end());
  bool reused = false;
  for (int i = 0; i < 20 && !reused; ++i) {
    auto frame = receive_camera_frame(started->camera, timings().camera_frame_timeout);
    ASSERT_TRUE(frame.has_value()) << frame.error().message;
    const std::string text(frame->begin(), frame->end());
    ASSERT_EQ(text.size(), 12u);
    EXPECT_GT(text, last);  // each frame whole and in order
    last = text;
    reused = frame->capacity() >= kRoom;
    frame->reserve(kRoom);
    recycle_camera_frame(started->camera, std::move(*frame));
  }
  EXPECT_TRUE(reused);
}

TEST_F(CameraRunTest, AHangingPipelineTimesOutAndTheLastErrorIsReturned) {
  FakeToolFolder tools;
  tools.write("gst-launch-1.0", "exec sleep 600");
  auto started = run_camera_pipeline({"a", "b"}, {0, 1}, stop_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, CameraError::Kind::TimedOut);
  EXPECT_EQ(started.error().message, "no frame for 5000 ms");
  EXPECT_EQ(no_frame_events().size(), 2u);
}

TEST_F(CameraRunTest, AShortFrameThenTheEndReadsAsAnEndedPipeline) {
  // A child that ends is waited for only until it ends; the first-frame
  // wait must outlast its start on a loaded machine.
  ScopedTimings patient(Timings{}.shrunk(2));
  FakeToolFolder tools;
  // Fewer bytes than one frame, then the end.
  tools.write("gst-launch-1.0", "printf 'short'; echo 'device busy' >&2; exit 1");
  auto started = run_camera_pipeline({"a"}, {0}, stop_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, CameraError::Kind::UnexpectedEnd);
  EXPECT_EQ(started.error().message, "pipeline ended: device busy");
}

TEST_F(CameraRunTest, LongStandardErrorKeepsItsLast600BytesCutAtACharacter) {
  // A child that ends is waited for only until it ends; the first-frame
  // wait must outlast its start on a loaded machine.
  ScopedTimings patient(Timings{}.shrunk(2));
  FakeToolFolder tools;
  // "a", then 1000 two-byte characters, then "z": 2002 bytes whose last 600
  // begin inside a character, and whose 512-byte reads split characters.
  tools.write("gst-launch-1.0",
              "s=a; i=0; while [ $i -lt 1000 ]; do s=\"$s\xc3\xa9\"; i=$((i+1)); done\n"
              "printf '%sz' \"$s\" >&2; exit 1");
  auto started = run_camera_pipeline({"a"}, {0}, stop_);
  ASSERT_FALSE(started.has_value());
  std::string want = "pipeline ended: ";
  for (int i = 0; i < 299; ++i) want += "\u00e9";
  want += "z";
  EXPECT_EQ(started.error().message, want);
}

TEST_F(CameraRunTest, ALauncherThatCannotRunGivesTheSystemErrorForEachCandidate) {
  FakeToolFolder tools(/*only=*/true);
  tools.write("gst-launch-1.0", "exit 0", /*executable=*/false);
  auto started = run_camera_pipeline({"a", "b"}, {0, 1}, stop_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, CameraError::Kind::System);
  EXPECT_EQ(started.error().code, std::errc::permission_denied);
  EXPECT_EQ(started.error().message, "Permission denied (os error 13)");
  // Both candidates were tried.
  EXPECT_EQ(no_frame_events().size(), 2u);

  std::filesystem::remove(tools.dir() / "gst-launch-1.0");
  started = run_camera_pipeline({"a"}, {0}, stop_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code, std::errc::no_such_file_or_directory);
}

// The pid a fake wrote to `path`; -1 when there is none.
pid_t pid_in(const std::filesystem::path& path) {
  std::ifstream in(path);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// Gives one frame, then hangs; a process it leaves behind holds both pipes,
// so they do not end when the launcher is killed.
constexpr std::string_view kLeavesOneBehind = R"(
here=$(dirname "$0")
sleep 600 & echo $! > "$here/left"
echo $$ > "$here/pid"
echo ready > "$here/ready"
printf 'frame-one...'
exec sleep 600)";

TEST_F(CameraRunTest, ReadersEndWithTheirCameraAndOneThatCannotBeMadeFailsTheCandidate) {
  // The started case waits for a real first frame.
  ScopedTimings patient(Timings{}.shrunk(2));
  struct Case {
    const char* name;
    int fail_at;  // the reader refused, from 1; 0: none
  } cases[] = {{"both readers made", 0}, {"no standard-error reader", 1}, {"no frame reader", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolFolder tools;
    tools.write("gst-launch-1.0", std::string(kLeavesOneBehind));
    struct KillLeft {
      std::filesystem::path file;
      ~KillLeft() {
        if (const pid_t left = pid_in(file); left > 0) ::kill(left, SIGKILL);
      }
    } kill_left{tools.dir() / "left"};
    test::CountedReaders readers(c.fail_at, tools.dir() / "ready");
    sink_.clear();
    {
      auto started = run_camera_pipeline({"src"}, {0}, stop_, readers.starter());
      if (c.fail_at == 0) {
        ASSERT_TRUE(started.has_value()) << started.error().message;
        EXPECT_EQ(readers.running(), 2);
      } else {
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().message, "camera reader thread: no thread for you");
        const auto failed = no_frame_events();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(*failed[0].field("error"), started.error().message);
      }
    }
    // The camera (or the failed start) is gone: its child reaped and both
    // readers ended, though the pipes are still open in the process left
    // behind.
    EXPECT_EQ(readers.running(), 0);
    const pid_t pid = pid_in(tools.dir() / "pid");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), -1);
  }
}

TEST_F(CameraRunTest, NothingTriedGivesNoCameraPipeline) {
  FakeToolFolder tools;
  const auto marker = tools.dir() / "ran";
  tools.write("gst-launch-1.0", "touch '" + marker.string() + "'; exec sleep 600");
  struct Case {
    std::vector<std::size_t> order;
    bool stop;
  } cases[] = {{{}, false}, {{3, 9}, false}, {{0, 1}, true}};
  for (const Case& c : cases) {
    stop_ = c.stop;
    auto started = run_camera_pipeline({"a", "b"}, c.order, stop_);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, CameraError::Kind::Other);
    EXPECT_EQ(started.error().message, "no camera pipeline");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(no_frame_events().empty());
}

// The real launcher on a test source, given the way CAMERA_PIPELINE is.
TEST(CameraRealPipeline, VideoTestSourceGivesI420FramesOfTheRequestedSize) {
  if (!tavrin::test::have_tool("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 not installed";
  tavrin::test::ScopedEnv env({"CAMERA_SIZE"});
  env.set("CAMERA_SIZE", "320x240");
  const CameraSize size = requested_camera_size();
  // Bars of pure colours: white luma near 235, black near 16.
  const auto candidates =
      default_camera_candidates("videotestsrc is-live=true pattern=smpte", size.width, size.height);
  std::atomic<bool> stop{false};
  auto started = run_camera_pipeline(candidates, {0}, stop);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_EQ(started->first_frame.size(), 320u * 240u * 3u / 2u);
  const auto& frame = started->first_frame;
  // The first bar is white in the top rows: high luma, neutral chroma.
  EXPECT_GT(frame[0], 200);
  EXPECT_NEAR(frame[320 * 240], 128, 8);
  EXPECT_NEAR(frame[320 * 240 + 160 * 120], 128, 8);
  for (int i = 0; i < 3; ++i) {
    auto next = receive_camera_frame(started->camera, timings().camera_frame_timeout);
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(next->size(), frame.size());
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::capture
