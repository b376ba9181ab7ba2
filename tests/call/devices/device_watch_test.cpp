#include "call/devices/device_watch.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "tests/call/capture/fake_tools.hpp"
#include "tests/support/eventually.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using capture::test::FakeToolFolder;

constexpr DeviceChange kMicAdded{DeviceChange::kAppeared, kDeviceMic};
constexpr DeviceChange kSpeakerGone{DeviceChange::kWentAway, kDeviceSpeaker};
constexpr DeviceChange kServer{kDeviceServerChanged, 0};
constexpr DeviceChange kMicChanged{kDeviceChanged, kDeviceMic};
constexpr DeviceChange kCameraAdded{DeviceChange::kAppeared, DeviceChange::kCamera};
constexpr DeviceChange kCameraGone{DeviceChange::kWentAway, DeviceChange::kCamera};

using tavrin::test::eventually;

// Drains the watcher until `count` events came (or the wait ran out).
std::vector<DeviceChange> collect(DeviceWatcher& watcher, std::size_t count) {
  std::vector<DeviceChange> events;
  eventually([&] {
    for (const DeviceChange& e : take_device_events(watcher)) events.push_back(e);
    return events.size() >= count;
  });
  return events;
}

std::filesystem::path temp_dev() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-dev-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

TEST(DeviceWatch, PactlEventLines) {
  struct Case {
    const char* line;
    std::optional<DeviceChange> change;
  };
  for (const Case& c : {
           Case{"Event 'new' on source #57", kMicAdded},
           Case{"Event 'new' on sink #3", DeviceChange{DeviceChange::kAppeared, kDeviceSpeaker}},
           Case{"Event 'remove' on source #57", DeviceChange{DeviceChange::kWentAway, kDeviceMic}},
           Case{"Event 'remove' on sink #3", kSpeakerGone},
           Case{"Event 'change' on server #-1", kServer},
           Case{"  Event 'change' on source #57 \t", kMicChanged},
           Case{"Event 'change' on server", kServer},
           Case{"Event 'change' on sink #3", std::nullopt},
           Case{"Event 'new' on client #9", std::nullopt},
           Case{"Event 'new' on sink-input #9", std::nullopt},
           Case{"Event 'new on source #5", std::nullopt},
           Case{"Event 'new' at source #5", std::nullopt},
           Case{"event 'new' on source #5", std::nullopt},
           Case{"Event 'New' on source #5", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(parse_pactl_event(c.line), c.change) << c.line;
  }
}

TEST(DeviceWatch, SubscribeStreamUntilReleased) {
  ScopedTimings quick(timings().shrunk(20));
  FakeToolFolder tools(/*only=*/true);
  const auto pid_file = tools.dir() / "pid";
  tools.write("pactl", "[ \"$1\" = subscribe ] || exit 1\necho $$ > '" + pid_file.string() +
                           "'\n"
                           "echo \"Event 'new' on source #5\"\n"
                           "echo \"Event 'new' on client #9\"\n"
                           "printf \"Event 'remove' on sink #3\\r\\n\"\n"
                           "echo \"Event 'change' on server #-1\"\n"
                           "exec sleep 30");
  const auto dev = temp_dev();
  {
    auto watcher = watch_audio_devices(dev);
    ASSERT_TRUE(watcher);
    EXPECT_TRUE(watcher->hears_sound_server());
    const std::vector<DeviceChange> expected = {kMicAdded, kSpeakerGone, kServer};
    EXPECT_EQ(collect(*watcher, 3), expected);
    EXPECT_TRUE(take_device_events(*watcher).empty()) << "taken once";

    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
    int pid = 0;
    ASSERT_TRUE(eventually([&] { return (std::ifstream(pid_file) >> pid) && pid > 0; }));
    EXPECT_EQ(::kill(pid, 0), 0);
    watcher.reset();
    EXPECT_EQ(::kill(pid, 0), -1) << "pactl is killed and reaped on release";
    EXPECT_EQ(errno, ESRCH);
  }
  std::filesystem::remove_all(dev);
}

TEST(DeviceWatch, EndedStreamStopsHearingAndEventsAreCapped) {
  ScopedTimings quick(timings().shrunk(20));
  FakeToolFolder tools(/*only=*/true);
  // Far more events than the cap, nobody draining, the newest last.
  tools.write("pactl",
              "i=0\nwhile [ $i -lt 200 ]; do echo \"Event 'new' on source #$i\"; "
              "i=$((i+1)); done\n"
              "echo \"Event 'change' on server #-1\"\n"
              "printf 'Event \\377 on source #1\\n'\n"
              "echo \"Event 'new' on sink #1\"");
  const auto dev = temp_dev();
  auto watcher = watch_audio_devices(dev);
  ASSERT_TRUE(eventually([&] { return !watcher->hears_sound_server(); })) << "the stream ended";
  const auto events = take_device_events(*watcher);
  ASSERT_EQ(events.size(), kDeviceEventCap);
  EXPECT_EQ(events.back(), kServer) << "the oldest go; a line that is not UTF-8 ends the reading";
  EXPECT_EQ(events.front(), kMicAdded);
  watcher.reset();
  std::filesystem::remove_all(dev);
}

TEST(DeviceWatch, WithoutPactlOnlyCameraNodes) {
  ScopedTimings quick(timings().shrunk(20));
  for (const bool present : {false, true}) {
    FakeToolFolder tools(/*only=*/true);
    if (present) tools.write("pactl", "echo never", /*executable=*/false);
    const auto dev = temp_dev();
    std::ofstream(dev / "video0").put('x');
    std::ofstream(dev / "audio0").put('x');

    log::TestSink sink(log::Level::Info);
    auto watcher = watch_audio_devices(dev);
    EXPECT_FALSE(watcher->hears_sound_server());
    const auto logged = sink.events_for("tavrin_call::devices");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message,
              "no pactl: audio device changes are caught by the stall check only");

    // A node renamed (seen at once) makes both, appearance first.
    std::ofstream(dev / "video1").put('x');
    EXPECT_EQ(collect(*watcher, 1), std::vector<DeviceChange>{kCameraAdded});
    std::filesystem::remove(dev / "video0");
    EXPECT_EQ(collect(*watcher, 1), std::vector<DeviceChange>{kCameraGone});
    std::filesystem::rename(dev / "video1", dev / "video3");
    const std::vector<DeviceChange> swap = {kCameraAdded, kCameraGone};
    EXPECT_EQ(collect(*watcher, 2), swap);

    watcher.reset();
    std::filesystem::remove_all(dev);
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
