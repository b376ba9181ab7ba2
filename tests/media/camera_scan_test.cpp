#include "media/camera_scan.hpp"

#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/log/log.hpp"
#include "media/qr.hpp"
#include "media_test_util.hpp"
#include "tests/support/eventually.hpp"

namespace tavrin::media {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using tavrin::test::eventually;

GrayImage fixture_image(const std::string& name) {
  return decode_gray_image(test::read_bytes(test::fixture(name))).value();
}

GrayImage side_by_side(const GrayImage& a, const GrayImage& b) {
  GrayImage out{std::vector<std::uint8_t>(std::size_t{a.width + b.width} * a.height, 255),
                a.width + b.width, a.height};
  for (std::uint32_t y = 0; y < a.height; ++y) {
    std::copy_n(a.pixels.data() + y * a.width, a.width, out.pixels.data() + y * out.width);
    std::copy_n(b.pixels.data() + y * b.width, b.width,
                out.pixels.data() + y * out.width + a.width);
  }
  return out;
}

// ---- the worker alone ------------------------------------------------------

class ScanWorkerTest : public ::testing::Test {
 protected:
  void start(CameraScanWorkerOptions options = {}) {
    options.pause = 1ms;
    worker_ = std::thread(run_camera_scan_worker, shared_, std::move(options));
  }
  void TearDown() override {
    shared_.stop->store(true);
    if (worker_.joinable()) worker_.join();
  }
  void show(GrayImage frame) {
    std::lock_guard lock(shared_.latest->mutex);
    shared_.latest->frame = std::move(frame);
  }
  std::vector<std::string> decoded() {
    std::lock_guard lock(shared_.state->mutex);
    return shared_.state->values.decoded;
  }
  // Gives the worker (1 ms pause) many passes over the frame now shown.
  void settle() { std::this_thread::sleep_for(100ms); }

  CameraScanShared shared_;
  std::thread worker_;
};

TEST_F(ScanWorkerTest, LatestCodesReplaceEarlierOnesAndStay) {
  const GrayImage hello = fixture_image("hello.png");
  const GrayImage second = fixture_image("second.png");
  start();
  show(side_by_side(hello, second));
  ASSERT_TRUE(eventually([&] { return decoded().size() == 2; }));
  EXPECT_THAT(decoded(), ::testing::UnorderedElementsAre("tavrin:hello", "tavrin:second \u2713"));

  show(second);
  ASSERT_TRUE(eventually([&] { return decoded().size() == 1; }));
  EXPECT_THAT(decoded(), ElementsAre("tavrin:second \u2713"));

  // A frame without a readable code does not clear what was found.
  show(GrayImage{std::vector<std::uint8_t>(hello.pixels.size(), 255), hello.width, hello.height});
  settle();
  EXPECT_THAT(decoded(), ElementsAre("tavrin:second \u2713"));

  // The stop flag ends the worker; the texts stay readable.
  shared_.stop->store(true);
  worker_.join();
  EXPECT_THAT(decoded(), ElementsAre("tavrin:second \u2713"));
}

TEST_F(ScanWorkerTest, FrameSizes) {
  const GrayImage hello = fixture_image("hello.png");
  start();
  GrayImage short_by_one = hello;
  short_by_one.pixels.pop_back();
  show(short_by_one);
  settle();
  EXPECT_THAT(decoded(), IsEmpty());

  GrayImage longer = hello;
  longer.pixels.resize(longer.pixels.size() + 1000, 0);
  show(longer);
  ASSERT_TRUE(eventually([&] { return !decoded().empty(); }));
  EXPECT_THAT(decoded(), ElementsAre("tavrin:hello"));
}

// A scan that ends itself leaves no frame and no codes behind, only why.
TEST_F(ScanWorkerTest, UnwatchedScanStopsItself) {
  std::atomic<int> stops{0};
  {
    std::lock_guard lock(shared_.state->mutex);
    shared_.state->last_poll = std::chrono::steady_clock::now() - 1h;
    shared_.state->values = CameraScanSnapshot{{"tavrin:old"}, "UFJF", std::nullopt};
  }
  start({.pause = 1ms, .idle_limit = 1s, .stop_camera = [&] { ++stops; }});
  worker_.join();  // ends by itself
  EXPECT_EQ(stops.load(), 1);
  std::lock_guard lock(shared_.state->mutex);
  EXPECT_EQ(shared_.state->values,
            (CameraScanSnapshot{{}, std::nullopt, std::string(kCameraScanIdleStop)}));
  EXPECT_EQ(kCameraScanIdleStop, "camera scan stopped: the page stopped asking for frames");
}

// A fault of the search is logged, and the camera does not stay on with
// nobody scanning.
TEST_F(ScanWorkerTest, AFaultOfTheSearchIsLoggedAndStopsTheCamera) {
  const struct {
    std::function<std::vector<std::string>(const GrayImage&)> search;
    std::string logged;
  } cases[] = {
      {[](const GrayImage&) -> std::vector<std::string> { throw std::runtime_error("bad frame"); },
       "bad frame"},
      {[](const GrayImage&) -> std::vector<std::string> { throw 7; },
       "an exception of unknown type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    shared_ = CameraScanShared{};
    {
      std::lock_guard lock(shared_.state->mutex);
      shared_.state->values = CameraScanSnapshot{{"tavrin:old"}, "UFJF", std::nullopt};
    }
    show(fixture_image("hello.png"));
    std::atomic<int> stops{0};
    log::TestSink sink;
    start({.pause = 1ms, .stop_camera = [&] { ++stops; }, .search = c.search});
    worker_.join();  // ends by itself
    EXPECT_EQ(stops.load(), 1);
    {
      std::lock_guard lock(shared_.state->mutex);
      EXPECT_EQ(shared_.state->values,
                (CameraScanSnapshot{{}, std::nullopt, std::string(kCameraScanFaultStop)}));
    }
    const auto events = sink.events_for(kCameraScanLogTarget);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(*events[0].field("error"), c.logged);
  }
}

// ---- the capture pipeline --------------------------------------------------

// Shows a still image as a camera would.
std::string still(const std::string& path) {
  return "filesrc location=\"" + path + "\" ! pngdec ! imagefreeze";
}

CameraCaptureOptions options_for(std::string source) {
  CameraCaptureOptions options;
  options.source = std::move(source);
  options.scan_pause = 5ms;
  options.idle_limit = 0s;
  return options;
}

class CameraCaptureTest : public ::testing::Test {
 protected:
  void TearDown() override { stop_camera_scan_capture(); }
};

TEST_F(CameraCaptureTest, DefaultDescription) {
  EXPECT_EQ(camera_capture_description({}),
            "pipewiresrc ! videorate ! video/x-raw,framerate=30/1 ! videoconvert ! videoscale ! "
            "video/x-raw,format=GRAY8,width=1280,height=720 ! appsink name=sink max-buffers=1 "
            "drop=true sync=false");
}

TEST_F(CameraCaptureTest, IdleWithoutCapture) {
  stop_camera_scan_capture();
  stop_camera_scan_capture();
  EXPECT_EQ(snapshot_camera_scan(), CameraScanSnapshot{});
  EXPECT_EQ(camera_scan_workers_running(), 0u);
}

TEST_F(CameraCaptureTest, StartSnapshotRestartStop) {
  auto started = run_camera_scan_capture(options_for(still(test::fixture("hello.png"))));
  ASSERT_TRUE(started.has_value()) << started.error().chain_text();
  EXPECT_EQ(camera_scan_workers_running(), 1u);
  ASSERT_TRUE(eventually([] {
    const CameraScanSnapshot s = snapshot_camera_scan();
    return s.frame && !s.decoded.empty();
  })) << snapshot_camera_scan().error.value_or("no error");
  CameraScanSnapshot snapshot = snapshot_camera_scan();
  EXPECT_THAT(snapshot.decoded, ElementsAre("tavrin:hello"));
  EXPECT_EQ(snapshot.error, std::nullopt);
  // The preview is a 640 x 360 JPEG in padded Base64, and shows the code too.
  auto preview = decode_qr_image(*snapshot.frame);
  ASSERT_TRUE(preview.has_value()) << preview.error().chain_text();
  EXPECT_THAT(*preview, ElementsAre("tavrin:hello"));

  // A second start is a restart with fresh state: the old code is gone.
  started = run_camera_scan_capture(options_for("videotestsrc pattern=snow"));
  ASSERT_TRUE(started.has_value()) << started.error().chain_text();
  EXPECT_EQ(camera_scan_workers_running(), 1u);
  ASSERT_TRUE(eventually([] { return snapshot_camera_scan().frame.has_value(); }));
  EXPECT_THAT(snapshot_camera_scan().decoded, IsEmpty());

  stop_camera_scan_capture();
  EXPECT_EQ(camera_scan_workers_running(), 0u);
  EXPECT_EQ(snapshot_camera_scan(), CameraScanSnapshot{});
}

TEST_F(CameraCaptureTest, StartErrors) {
  const struct {
    const char* name;
    std::string source;
    std::string text;
    std::string cause;
  } cases[] = {
      {"unknown element", "nosuchcamerasrc", "build capture pipeline", "nosuchcamerasrc"},
      {"bad property", "videotestsrc nosuchproperty=1", "build capture pipeline", "nosuchproperty"},
      {"device that cannot open", "v4l2src device=/dev/tavrin-no-camera", "set pipeline PLAYING",
       ""},
  };
  for (const auto& c : cases) {
    // A capture that ran before a failed start is stopped all the same.
    ASSERT_TRUE(run_camera_scan_capture(options_for("videotestsrc")).has_value());
    auto started = run_camera_scan_capture(options_for(c.source));
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error().text(), c.text) << c.name;
    EXPECT_THAT(started.error().chain_text(), HasSubstr(c.cause)) << c.name;
    EXPECT_EQ(camera_scan_workers_running(), 0u) << c.name;
    EXPECT_EQ(snapshot_camera_scan(), CameraScanSnapshot{}) << c.name;
  }
}

TEST_F(CameraCaptureTest, BuiltPipelineIsCheckedWithFixedTexts) {
  const struct {
    const char* description;
    const char* text;
  } cases[] = {
      {"fakesrc", "pipeline is not a gst::Pipeline"},
      {"fakesrc ! fakesink", "no appsink"},
      {"fakesrc ! fakesink name=sink", "sink is not an AppSink"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run_camera_scan_capture(options_for("videotestsrc")).has_value());
    auto started = run_camera_scan_capture_with(c.description, options_for(""));
    ASSERT_FALSE(started.has_value()) << c.description;
    EXPECT_EQ(started.error().chain_text(), c.text);
    EXPECT_EQ(camera_scan_workers_running(), 0u) << c.description;
    EXPECT_EQ(snapshot_camera_scan(), CameraScanSnapshot{}) << c.description;
  }
}

TEST_F(CameraCaptureTest, ErrorsWhilePlayingShowInTheSnapshot) {
  // PLAYING is accepted, then the source fails before its first frame, as a
  // busy or vanished camera would.
  auto started = run_camera_scan_capture(options_for("videotestsrc ! identity error-after=1"));
  ASSERT_TRUE(started.has_value()) << started.error().chain_text();
  ASSERT_TRUE(eventually([] { return snapshot_camera_scan().error.has_value(); }));
  const CameraScanSnapshot snapshot = snapshot_camera_scan();
  EXPECT_FALSE(snapshot.error->empty());
  EXPECT_EQ(snapshot.frame, std::nullopt);
  EXPECT_EQ(camera_scan_workers_running(), 1u);  // the capture keeps running
}

TEST_F(CameraCaptureTest, UnwatchedCaptureStopsTheCamera) {
  CameraCaptureOptions options = options_for("videotestsrc");
  options.idle_limit = 300ms;
  ASSERT_TRUE(run_camera_scan_capture(options).has_value());
  ASSERT_TRUE(eventually([] { return camera_scan_workers_running() == 0; }));
  EXPECT_EQ(snapshot_camera_scan(),
            (CameraScanSnapshot{{}, std::nullopt, std::string(kCameraScanIdleStop)}));
  stop_camera_scan_capture();
  EXPECT_EQ(snapshot_camera_scan(), CameraScanSnapshot{});
}

// A videotestsrc under a name of its own whose instances are counted until
// they are finalized: the element lives as long as its pipeline does.
std::atomic<int> g_tracked_sources{0};
GObjectClass* g_tracked_parent_class = nullptr;

std::string tracked_source() {
  static const bool registered = [] {
    if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
    GstElementFactory* factory = gst_element_factory_find("videotestsrc");
    if (!factory) return false;
    auto* loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
    gst_object_unref(factory);
    if (!loaded) return false;
    const GType parent = gst_element_factory_get_element_type(loaded);
    gst_object_unref(loaded);
    GTypeQuery query;
    g_type_query(parent, &query);
    const GType type = g_type_register_static_simple(
        parent, "TavrinTrackedTestSrc", query.class_size,
        [](gpointer klass, gpointer) {
          g_tracked_parent_class = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
          G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {
            --g_tracked_sources;
            g_tracked_parent_class->finalize(object);
          };
        },
        query.instance_size, [](GTypeInstance*, gpointer) { ++g_tracked_sources; }, GTypeFlags(0));
    return gst_element_register(nullptr, "tavrintrackedsrc", GST_RANK_NONE, type) != FALSE;
  }();
  return registered ? "tavrintrackedsrc" : "";
}

TEST_F(CameraCaptureTest, AStoppedCaptureLetsGoOfItsPipeline) {
  const std::string source = tracked_source();
  ASSERT_FALSE(source.empty());
  const int before = g_tracked_sources.load();
  ASSERT_TRUE(run_camera_scan_capture(options_for(source + " is-live=true")).has_value());
  // Playing posts messages (state changes, stream start), each holding
  // the element that posted it.
  ASSERT_TRUE(eventually([] { return snapshot_camera_scan().frame.has_value(); }));
  EXPECT_EQ(g_tracked_sources.load(), before + 1);
  stop_camera_scan_capture();
  EXPECT_EQ(g_tracked_sources.load(), before);
}

TEST_F(CameraCaptureTest, AFrameRequestDuringASlowStopDoesNotWaitForIt) {
  // The search holds the worker until the test lets it go, so a stop waits
  // for the worker that long.
  std::promise<void> in_search;
  std::promise<void> let_go;
  std::shared_future<void> go = let_go.get_future().share();
  std::atomic<bool> entered{false};
  CameraCaptureOptions options = options_for("videotestsrc is-live=true");
  options.search = [&, go](const GrayImage&) {
    if (!entered.exchange(true)) {
      in_search.set_value();
      go.wait();
    }
    return std::vector<std::string>{};
  };
  ASSERT_TRUE(run_camera_scan_capture(options).has_value());
  in_search.get_future().wait();
  ASSERT_TRUE(eventually([] { return snapshot_camera_scan().frame.has_value(); }));

  std::thread stopper([] { stop_camera_scan_capture(); });
  // Until the stop has taken the capture away the request sees its frame;
  // from then on, nothing: never the stop's wait.
  auto requests = std::async(std::launch::async, [] {
    while (snapshot_camera_scan() != CameraScanSnapshot{}) {
    }
  });
  // The bound only turns a request stuck behind the stop into a failure.
  const bool answered = requests.wait_for(20s) == std::future_status::ready;
  let_go.set_value();
  stopper.join();
  requests.wait();
  EXPECT_TRUE(answered);
  EXPECT_EQ(camera_scan_workers_running(), 0u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::media
