#include "call/capture/camera_listing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "tests/call/capture/fake_tools.hpp"

namespace tavrin::call::capture {
namespace {
namespace TAVRIN_UNITY_ID {

using test::FakeToolFolder;

// What the device monitor prints for video sources: a v4l2 camera, the same
// camera again through PipeWire, a second PipeWire camera, a libcamera one
// with an escaped name, an entry with a quoted "!", entries whose launch
// text would add elements of their own, one of another source element and
// one without a launch line. One entry ends its lines with CR LF.
constexpr std::string_view kMonitorOutput =
    "Probing devices...\n"
    "\n"
    "\n"
    "Device found:\n"
    "\n"
    "\tname  : Integrated Camera: Integrated C\n"
    "\tclass : Video/Source\n"
    "\tcaps  : video/x-raw, format=YUY2, width=640, height=480, framerate=30/1\n"
    "\t        image/jpeg, width=1280, height=720, framerate=30/1\n"
    "\tproperties:\n"
    "\t\tudev-probed = true\n"
    "\t\tdevice.bus_path = pci-0000:00:14.0-usb-0:8:1.0\n"
    "\t\tdevice.product.name = Integrated Camera: Integrated C\n"
    "\t\tapi.v4l2.path = /dev/video0\n"
    "\tgst-launch-1.0 v4l2src device=/dev/video0 ! ...\n"
    "\n"
    "\n"
    "Device found:\n"
    "\n"
    "\tname  : Integrated Camera: Integrated C\n"
    "\tclass : Video/Source\n"
    "\tcaps  : video/x-raw, format=YUY2, width=640, height=480, framerate=30/1\n"
    "\tproperties:\n"
    "\t\tobject.path = v4l2:/dev/video0\n"
    "\t\tnode.name = v4l2_input.pci-0000_00_14.0-usb-0_8_1.0\n"
    "\tgst-launch-1.0 pipewiresrc target-object=46 ! ...\n"
    "\n"
    "\n"
    "Device found:\r\n"
    "\r\n"
    "\tname  : USB Camera (V4L2)\r\n"
    "\tclass : Video/Source\r\n"
    "\tproperties:\r\n"
    "\t\tobject.serial = 48\r\n"
    "\tgst-launch-1.0 pipewiresrc target-object=48 ! ...\r\n"
    "\r\n"
    "Device found:\n"
    "\n"
    "\tname  : \\_SB_.PCI0.XHC_.RHUB.HS08-8:1.0-5986:2115\n"
    "\tclass : Video/Source\n"
    "\tgst-launch-1.0 libcamerasrc camera-name=\"\\\\_SB_.PCI0.XHC_.RHUB.HS08-8:1.0-5986:2115\" "
    "! ...\n"
    "\n"
    "Device found:\n"
    "\n"
    "\tname  : Quoted Cam\n"
    "\tgst-launch-1.0 v4l2src device=\"/dev/v4l/by-id/usb-cam ! odd\" ! ...\n"
    "\n"
    "Device found:\n"
    "\n"
    "\tname  : Evil Cam\n"
    "\tgst-launch-1.0 v4l2src device=/dev/video4 filesink location=/tmp/owned ! ...\n"
    "\n"
    "Device found:\n"
    "\n"
    "\tname  : Evil Quote\n"
    "\tgst-launch-1.0 v4l2src device=\"/dev/video5 ! ...\n"
    "\n"
    "Device found:\n"
    "\n"
    "\tname  : Capture Card\n"
    "\tgst-launch-1.0 decklinkvideosrc device-number=0 ! ...\n"
    "\n"
    "Device found:\n"
    "\n"
    "\tname  : No Launch Line\n"
    "\tclass : Video/Source\n"
    "\n"
    "Device found:\n"
    "\n"
    "\tgst-launch-1.0 v4l2src device=/dev/video9 ! ...\n";

const std::vector<CameraDevice> kMonitorCameras = {
    {"Integrated Camera: Integrated C", "v4l2src device=/dev/video0"},
    {"USB Camera (V4L2)", "pipewiresrc target-object=48"},
    {"\\_SB_.PCI0.XHC_.RHUB.HS08-8:1.0-5986:2115",
     "libcamerasrc camera-name=\"\\\\_SB_.PCI0.XHC_.RHUB.HS08-8:1.0-5986:2115\""},
    {"Quoted Cam", "v4l2src device=\"/dev/v4l/by-id/usb-cam ! odd\""},
};

TEST(DeviceMonitorOutput, NamesAndSafeSourcesFirstEntryWins) {
  EXPECT_EQ(parse_device_monitor_output(kMonitorOutput), kMonitorCameras);
  EXPECT_TRUE(parse_device_monitor_output("").empty());
  // "name" needs its colon; a launch line without a name gives nothing,
  // and "Device found:" forgets the name before it.
  EXPECT_TRUE(parse_device_monitor_output("name Cam\ngst-launch-1.0 v4l2src\n").empty());
  EXPECT_TRUE(
      parse_device_monitor_output("name: Cam\nDevice found:\ngst-launch-1.0 v4l2src\n").empty());
  // A launch text without "!" is taken whole.
  EXPECT_EQ(parse_device_monitor_output("  name \t:  Cam \n gst-launch-1.0 v4l2src  \n"),
            (std::vector<CameraDevice>{{"Cam", "v4l2src"}}));
}

TEST(DeviceMonitorOutput, OnlyOneKnownSourceElementWithPropertiesIsSafe) {
  const char* safe[] = {
      "v4l2src",
      "v4l2src device=/dev/video0",
      "v4l2src  device=/dev/video0\tio-mode=2",
      "pipewiresrc target-object=48",
      "pipewiresrc path=48 do-timestamp=true",
      "libcamerasrc camera-name=\"\\\\_SB_.PCI0.XHC_.RHUB.HS08-8:1.0-5986:2115\"",
      "v4l2src device=\"/dev/my cam ! odd\"",
      "v4l2src device=\"with \\\" quote\"",
  };
  for (const char* s : safe) EXPECT_TRUE(is_safe_camera_source(s)) << s;
  const char* unsafe[] = {
      "",
      "videotestsrc",
      "v4l2srcx",
      "filesrc location=/etc/passwd",
      "v4l2src device=/dev/video0 filesink location=/tmp/x",
      "v4l2src filesink",
      "v4l2src device=",
      "v4l2src =x",
      "v4l2src device=\"unterminated",
      "v4l2src device=\"escaped end\\\"",
      "v4l2src device=\"x\"y",
      "v4l2src device=a\"b c\"",
      "v4l2src device=(string)x",
      "v4l2src device=/dev/video0 ! filesink",
      "v4l2src name=src src.",
      "v4l2src device=/dev/video0\u00a0filesink",
      "v4l2src device=a;b",
      " v4l2src",
  };
  for (const char* s : unsafe) EXPECT_FALSE(is_safe_camera_source(s)) << s;
}

TEST(ChooseCameraSource, MatchedCameraThenOverrideThenDefaults) {
  const std::vector<CameraDevice> cameras = {{"Integrated Camera", "v4l2src device=/dev/video0"},
                                             {"\u00c9CRAN Cam", "pipewiresrc target-object=5"},
                                             {"integrated camera", "v4l2src device=/dev/video1"}};
  const std::optional<std::string> none;
  const std::optional<std::string> over = "videotestsrc is-live=true";
  struct Case {
    std::optional<std::string> wanted;
    std::optional<std::string> override_text;
    CameraSourceChoice want;
  } cases[] = {
      {"Integrated Camera", none, CameraFromDevice{"v4l2src device=/dev/video0"}},
      // The exact name wins over an earlier case-insensitive match.
      {"integrated camera", none, CameraFromDevice{"v4l2src device=/dev/video1"}},
      {"  INTEGRATED camera\t", none, CameraFromDevice{"v4l2src device=/dev/video0"}},
      {"\u00e9cran cam", over, CameraFromDevice{"pipewiresrc target-object=5"}},
      {"Other", over, CameraFromPipeline{*over}},
      {"Other", none, CameraFromDefaults{}},
      {none, over, CameraFromPipeline{*over}},
      {none, none, CameraFromDefaults{}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_camera_source(cameras, c.wanted, c.override_text), c.want)
        << c.wanted.value_or("(none)");
}

class ListCamerasTest : public ::testing::Test {
 protected:
  ListCamerasTest() : timings_(Timings{}.shrunk(10)) {
    std::ofstream(tools_.dir() / "canned") << kMonitorOutput;
  }
  FakeToolFolder tools_{/*only=*/true};
  ScopedTimings timings_;
};

TEST_F(ListCamerasTest, AMonitorThatKeepsWatchingIsKilledAndWhatItPrintedCounts) {
  // The monitor is asked for video sources only.
  tools_.write("gst-device-monitor-1.0",
               "[ \"$*\" = Video/Source ] || exit 3\n"
               "cat \"$(dirname \"$0\")/canned\"\nexec sleep 600");
  EXPECT_EQ(list_cameras(), kMonitorCameras);
}

TEST_F(ListCamerasTest, EarlyExitBadTextAndAMissingMonitor) {
  tools_.write("gst-device-monitor-1.0", "cat \"$(dirname \"$0\")/canned\"; exit 1");
  EXPECT_EQ(list_cameras(), kMonitorCameras);
  // Output that is not UTF-8 is not read at all.
  tools_.write("gst-device-monitor-1.0",
               "cat \"$(dirname \"$0\")/canned\"; printf 'name: \\377\\n'");
  EXPECT_TRUE(list_cameras().empty());
  tools_.write("gst-device-monitor-1.0", "exit 0", /*executable=*/false);
  EXPECT_TRUE(list_cameras().empty());
  std::filesystem::remove(tools_.dir() / "gst-device-monitor-1.0");
  EXPECT_TRUE(list_cameras().empty());
}

// The program of that name on PATH, as a child would find it.
std::optional<std::filesystem::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

// The monitor scripts/install-deps installs, run for real by the listing
// through a stand-in of its name that notes how it ended, so the test knows
// that it ran and answered before the listing's time-out, whichever test
// used up the once-per-process warning of a missing monitor. A camera of
// this machine is welcome, with a name and a source fit for the launcher.
TEST(ListCamerasInstalled, TheRealMonitorRunsAndAnswers) {
  const std::optional<std::filesystem::path> monitor = on_path("gst-device-monitor-1.0");
  ASSERT_TRUE(monitor) << "gst-device-monitor-1.0 is not on PATH";
  FakeToolFolder tools;
  const std::filesystem::path ended = tools.dir() / "ended";
  tools.write("gst-device-monitor-1.0",
              "'" + monitor->string() + "' \"$@\"\necho \"exit $?\" >'" + ended.string() + "'");
  log::TestSink sink(log::Level::Warn);
  for (const CameraDevice& camera : list_cameras()) {
    EXPECT_FALSE(camera.name.empty());
    EXPECT_TRUE(is_safe_camera_source(camera.source)) << camera.source;
  }
  std::string how;
  std::getline(std::ifstream(ended), how);
  EXPECT_EQ(how, "exit 0") << "the monitor did not answer in time";
  EXPECT_TRUE(sink.events_for(kChooseLogTarget).empty())
      << log::render(sink.events_for(kChooseLogTarget).front());
}

TEST(ListCamerasInstalled, AMonitorMissingFromThePathIsLoggedOncePerProcess) {
  // In a process of its own: the first miss of this one may be logged already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("PATH", "/nonexistent", 1);
        log::TestSink sink(log::Level::Info);
        bool ok = list_cameras().empty() && list_cameras().empty();
        const auto events = sink.events_for(kChooseLogTarget);
        ok = ok && events.size() == 1 && events[0].level == log::Level::Warn &&
             events[0].message == "the camera listing cannot run; no camera is listed" &&
             events[0].field("program") && *events[0].field("program") == "gst-device-monitor-1.0";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CameraNodeSnapshot, VideoNodesOfTheGivenFolder) {
  FakeToolFolder dev;
  for (const char* name : {"video0", "video10", "videoX", "media0", "vide", "xvideo0"})
    std::ofstream(dev.dir() / name) << "";
  std::ofstream(dev.dir() / "video\xff") << "";
  std::filesystem::create_directory(dev.dir() / "video-dir");
  EXPECT_EQ(camera_node_snapshot(dev.dir()),
            (std::set<std::string>{"video-dir", "video0", "video10", "videoX"}));
  EXPECT_TRUE(camera_node_snapshot(dev.dir() / "missing").empty());
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::capture
