#include "call/capture/camera_supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/timing.hpp"
#include "tests/call/capture/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::call::capture {
namespace {
namespace TAVRIN_UNITY_ID {

using test::FakeToolFolder;
using Order = std::vector<std::size_t>;

TEST(CameraMemoryOrder, GoodFirstThenUntriedThenFailuresOldestFirst) {
  const std::vector<std::string> abc = {"A", "B", "C"};
  struct Case {
    const char* what;
    CameraMemory memory;
    std::vector<std::string> candidates;
    Order want;
  } cases[] = {
      {"empty memory", {}, abc, {0, 1, 2}},
      {"good and two failures", {{"C", "A"}, "B"}, abc, {1, 2, 0}},
      {"good that failed since", {{"B"}, "B"}, abc, {0, 2, 1}},
      {"good not a candidate", {{"A"}, "X"}, abc, {1, 2, 0}},
      {"failures not candidates", {{"X", "C"}, std::nullopt}, abc, {0, 1, 2}},
      {"equal candidates", {{"A"}, std::nullopt}, {"A", "B", "A"}, {1, 0, 2}},
      {"good repeated", {{}, "A"}, {"A", "B", "A"}, {0, 1, 2}},
      {"no candidates", {{"A"}, "A"}, {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(order_camera_candidates(c.memory, c.candidates), c.want) << c.what;
}

TEST(CameraMemoryOrder, MarkingBadMovesToTheEndAndGoodForgetsFailures) {
  CameraMemory memory;
  mark_camera_pipeline_bad(memory, "A");
  mark_camera_pipeline_bad(memory, "B");
  mark_camera_pipeline_bad(memory, "A");
  EXPECT_EQ(memory.bad, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(order_camera_candidates(memory, {"A", "B", "C"}), (Order{2, 1, 0}));
  mark_camera_pipeline_good(memory, "B");
  EXPECT_TRUE(memory.bad.empty());
  EXPECT_EQ(memory.good, "B");
  EXPECT_EQ(order_camera_candidates(memory, {"A", "B", "C"}), (Order{1, 0, 2}));

  CameraMemoryStore store;
  store.note_failed("C");
  store.note_working("A");
  store.note_failed("A");
  EXPECT_EQ(store.order({"A", "B", "C"}), (Order{1, 2, 0}));
}

class CameraSupervisorTest : public ::testing::Test {
 protected:
  CameraSupervisorTest() : env_({"CAMERA_SIZE"}), timings_(Timings{}.shrunk(10)) {
    env_.set("CAMERA_SIZE", "4x2");
    // Records its pipeline, gives one frame and keeps running; a pipeline
    // naming "broken" ends at once.
    tools_.write("gst-launch-1.0",
                 "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
                 "case \"$*\" in *broken*) echo 'no such device' >&2; exit 1;; esac\n"
                 "printf 'frame-one...'; exec sleep 600");
  }

  std::optional<CameraSupervisorResult> supervise(std::optional<std::string> wanted,
                                                  std::optional<std::string> override_text) {
    std::optional<CameraSupervisorResult> got;
    CameraSupervisorInputs inputs;
    inputs.send = [&](CameraSupervisorResult r) { got = std::move(r); };
    inputs.wanted_camera = std::move(wanted);
    inputs.pipeline_override = std::move(override_text);
    inputs.lister = [this] {
      ++listings_;
      return std::vector<CameraDevice>{{"USB Cam", "v4l2src device=/dev/video3"}};
    };
    inputs.stop = stop_;
    inputs.memory = &memory_;
    run_camera_supervisor(std::move(inputs));
    return got;
  }

  int started_children() const {
    std::ifstream in(tools_.dir() / "calls");
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  tavrin::test::ScopedEnv env_;
  ScopedTimings timings_;
  FakeToolFolder tools_;
  CameraMemoryStore memory_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  int listings_ = 0;
};

TEST_F(CameraSupervisorTest, WithoutAWantedCameraTheDefaultsRunInTheRememberedOrder) {
  const auto defaults = default_camera_candidates(std::nullopt, 4, 2);
  auto got = supervise(std::nullopt, std::nullopt);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->index, 0u);
  EXPECT_EQ((*got)->camera.pipeline, defaults[0]);
  EXPECT_EQ(listings_, 0);

  // The pipeline that worked last is tried first; one that failed last.
  memory_.note_working(defaults[3]);
  memory_.note_failed(defaults[0]);
  got = supervise(std::nullopt, std::nullopt);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->index, 3u);
  memory_.note_failed(defaults[3]);
  got = supervise(std::nullopt, std::nullopt);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->index, 1u);
  EXPECT_EQ(listings_, 0);
}

TEST_F(CameraSupervisorTest, AWantedCameraIsListedAndItsSourceUsedElseTheOverride) {
  auto got = supervise("usb cam", "videotestsrc");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->camera.pipeline,
            device_camera_candidates("v4l2src device=/dev/video3", 4, 2)[0]);
  EXPECT_EQ(listings_, 1);

  got = supervise("Absent Cam", "videotestsrc");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->camera.pipeline, default_camera_candidates("videotestsrc", 4, 2)[0]);
  EXPECT_EQ(listings_, 2);
}

TEST_F(CameraSupervisorTest, FailuresAndAStopAreSentAsTheResult) {
  auto got = supervise(std::nullopt, "broken");
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_EQ((*got).error().message, "pipeline ended: no such device");
  EXPECT_EQ(started_children(), 1);

  *stop_ = true;
  got = supervise(std::nullopt, std::nullopt);
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_EQ((*got).error().message, "no camera pipeline");
  EXPECT_EQ(started_children(), 1);
}

TEST(AudioDeviceFilter, DefaultsMonitorsAndRepeatedIdsAreDropped) {
  const std::vector<ListedAudioDevice> devices = {
      {"Default", "d0", 0},
      {"  default: Built-in Audio", "d1", 1},
      {"Default - Headset", "d2", 2},
      {"Default Communication Device", "d3", 3},
      {"Defaults Are Fine", "d4", 4},
      {"Monitor of Built-in Audio", "m1", 5},
      {"Built-in Audio", "b1", 6},
      {"Built-in Audio (again)", "b1", 7},
      {"\u00a0DEFAULT\u00a0", "d5", 8},
  };
  auto names = [](const std::vector<ListedAudioDevice>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.name);
    return out;
  };
  EXPECT_EQ(names(filter_audio_devices(devices, true)),
            (std::vector<std::string>{"Defaults Are Fine", "Built-in Audio"}));
  EXPECT_EQ(names(filter_audio_devices(devices, false)),
            (std::vector<std::string>{"Defaults Are Fine", "Monitor of Built-in Audio",
                                      "Built-in Audio"}));
  EXPECT_EQ(filter_audio_devices(devices, true)[1].index, 6);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::capture
