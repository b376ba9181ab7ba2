// The vault commands that work locally: import files, QR images and the
// camera scan (on GStreamer's test sources).
#include "app/commands/keeper_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/commands/all_commands.hpp"
#include "base/base64.hpp"
#include "base/fs.hpp"
#include "dispatch_fixture.hpp"
#include "media/camera_scan.hpp"
#include "media/gray_image.hpp"
#include "tests/app/shell/temp_dir.hpp"
#include "tests/support/eventually.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const fs::path kHelloPng = fs::absolute("tests/media/data/hello.png");
const fs::path kSecondPng = fs::absolute("tests/media/data/second.png");

void write(const fs::path& path, std::string_view bytes) {
  ASSERT_TRUE(write_file_atomically(path, bytes).has_value()) << path;
}

media::GrayImage gray(const fs::path& png) {
  const std::string bytes = *read_file(png);
  return *media::decode_gray_image(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Two codes side by side on white, as a JPEG.
std::string two_codes_jpeg() {
  const media::GrayImage a = gray(kHelloPng);
  const media::GrayImage b = gray(kSecondPng);
  media::GrayImage both{std::vector<std::uint8_t>(std::size_t{a.width + b.width} * a.height, 255),
                        a.width + b.width, a.height};
  for (std::uint32_t y = 0; y < a.height; ++y) {
    std::copy_n(&a.pixels[y * a.width], a.width, &both.pixels[y * both.width]);
    std::copy_n(&b.pixels[y * b.width], b.width, &both.pixels[y * both.width + a.width]);
  }
  return *media::encode_gray_jpeg(both, 90);
}

// What a failed call carries, or the page text of a resolved one.
struct Outcome {
  std::string text;  // resolved: the page text; failed: the message or its start
  std::string code;  // empty: resolved
};

void expect_outcome(const test::Answer& answer, const Outcome& expected) {
  if (expected.code.empty()) {
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, expected.text);
    return;
  }
  ASSERT_FALSE(answer.ok);
  const json::Value payload = answer.value();
  ASSERT_TRUE(payload.is_object()) << answer.json;
  EXPECT_EQ(*payload.find("code"), json::Value(expected.code));
  const std::string* message = payload.find("message")->if_string();
  ASSERT_TRUE(message);
  EXPECT_THAT(*message, StartsWith(expected.text));
}

class KeeperLocalTest : public test::DispatchFixture {
 protected:
  KeeperLocalTest() { register_keeper_commands(registry_); }

  // Calls with one string argument, or the arguments as JSON text.
  test::Answer call_with(std::string_view command, std::string_view key, std::string value) {
    return call(std::string(command), json::Value::object({{std::string(key), std::move(value)}}));
  }

  shell::test::TempDir dir_;
};

TEST_F(KeeperLocalTest, ImportFilesAreReadWholeOnlyWhenRegularSmallAndUtf8) {
  const fs::path dir = dir_.path;
  write(dir / "empty.csv", "");
  write(dir / "items.csv", "name,secret\n\xC3\xA9t\xC3\xA9,\"a\\b\"\t\x01\n");
  write(dir / "latin1.csv", "caf\xE9\n");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  write(dir / "huge.csv", "");
  fs::resize_file(dir / "huge.csv", kMaxImportFileBytes + 1);  // sparse: nothing is written

  const struct {
    std::string path;
    Outcome expected;
  } cases[] = {
      {(dir / "empty.csv").string(), {R"("")", ""}},
      {(dir / "items.csv").string(), {R"("name,secret\nété,\"a\\b\"\t\u0001\n")", ""}},
      {(dir / "latin1.csv").string(),
       {"read import file: the file is not valid UTF-8 text", "internal_error"}},
      {(dir / "missing.csv").string(),
       {"read import file: No such file or directory (os error 2)", "internal_error"}},
      {"", {"read import file: No such file or directory (os error 2)", "internal_error"}},
      {dir.string(), {"read import file: Is a directory (os error 21)", "internal_error"}},
      // Refused without waiting for a writer.
      {(dir / "fifo").string(), {"read import file: not a regular file", "internal_error"}},
      {(dir / "huge.csv").string(),
       {"read import file: the file is larger than 67108864 bytes", "file_too_large"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expect_outcome(call_with("keeper_read_import_file", "path", c.path), c.expected);
  }
  EXPECT_EQ(call("keeper_read_import_file").value(),
            json::Value("invalid args `path` for command `keeper_read_import_file`: command "
                        "keeper_read_import_file missing required key path"));
}

TEST_F(KeeperLocalTest, QrImagesFromAPathOrImageData) {
  const fs::path dir = dir_.path;
  const std::string png = base64_encode(*read_file(kHelloPng));
  write(dir / "two.jpg", two_codes_jpeg());
  write(dir / "blank.jpg",
        *media::encode_gray_jpeg({std::vector<std::uint8_t>(120 * 80, 255), 120, 80}, 90));
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  write(dir / "hello.txt", *read_file(kHelloPng));
  // A readable image followed by a hole, one byte past the cap.
  write(dir / "huge.png", *read_file(kHelloPng));
  fs::resize_file(dir / "huge.png", media::kMaxImageFileBytes + 1);
  const std::string missing = (dir / "missing.png").string();
  auto with = [](json::Object args) { return json::Value(std::move(args)); };

  const struct {
    const char* name;
    json::Value args;
    Outcome expected;
  } cases[] = {
      {"a file", with({{"path", kHelloPng.string()}}), {R"(["tavrin:hello"])", ""}},
      {"the path wins over the data, even when its file fails",
       with({{"path", missing}, {"dataB64", png}}),
       {"open " + missing + ": No such file or directory", "internal_error"}},
      {"an empty path is tried",
       with({{"path", ""}, {"dataB64", png}}),
       {"open : ", "internal_error"}},
      {"a data URL",
       with({{"path", json::Value()}, {"dataB64", "data:image/png;base64," + png}}),
       {R"(["tavrin:hello"])", ""}},
      {"white space around the data",
       with({{"dataB64", " \n" + png + "\t "}}),
       {R"(["tavrin:hello"])", ""}},
      {"missing padding",
       with({{"dataB64", png.substr(0, png.find('='))}}),
       {"bad base64 image: ", "internal_error"}},
      {"no image in the data",
       with({{"dataB64", base64_encode(std::string_view("text"))}}),
       {"decode image: ", "internal_error"}},
      {"no code", with({{"path", (dir / "blank.jpg").string()}}), {"[]", ""}},
      {"an image under a name without an image extension",
       with({{"path", (dir / "hello.txt").string()}}),
       {"open " + (dir / "hello.txt").string() + ": the image format could not be determined",
        "internal_error"}},
      {"a FIFO is refused, not waited on",
       with({{"path", (dir / "fifo.png").string()}}),
       {"open " + (dir / "fifo.png").string() + ": not a regular file", "internal_error"}},
      {"a file past the image-file cap is not read",
       with({{"path", (dir / "huge.png").string()}}),
       {"open " + (dir / "huge.png").string() + ": the file is larger than 52428800 bytes",
        "internal_error"}},
      {"neither",
       with({{"path", json::Value()}}),
       {"keeper_decode_qr: provide a path or image data", "internal_error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(call("keeper_decode_qr", c.args), c.expected);
  }

  const test::Answer two = call_with("keeper_decode_qr", "path", (dir / "two.jpg").string());
  ASSERT_TRUE(two.ok) << two.json;
  EXPECT_THAT(*json::read_value<std::vector<std::string>>(two.value()),
              UnorderedElementsAre("tavrin:hello", "tavrin:second \u2713"));
  EXPECT_EQ(call("keeper_decode_qr", args(R"({"path":null,"dataB64":5})")).value(),
            json::Value("invalid args `dataB64` for command `keeper_decode_qr`: invalid type: "
                        "integer `5`, expected a string"));
}

TEST(VaultArea, EveryCommandOfTheAreaIsServed) {
  CommandRegistry registry;
  register_all_commands(registry);
  const std::size_t served = test::expect_area_served(registry, CommandArea::Vault);
  EXPECT_EQ(served, 37u);
}

// ---- the camera scan --------------------------------------------------------

constexpr std::string_view kNoScan = R"({"decoded":[],"error":null,"frame":null})";

using tavrin::test::eventually;

class KeeperCameraTest : public test::DispatchFixture {
 protected:
  KeeperCameraTest() {
    register_keeper_commands(registry_);
    states_.manage(options_);
    use("videotestsrc");
  }
  void TearDown() override { media::stop_camera_scan_capture(); }

  // The capture source the next start uses: the application's choice.
  void use(std::string source) {
    options_->source = std::move(source);
    options_->scan_pause = 5ms;
    options_->idle_limit = 0s;
  }
  media::CameraScanSnapshot frame() {
    const test::Answer answer = call("keeper_camera_frame");
    EXPECT_TRUE(answer.ok);
    return *json::read_value<media::CameraScanSnapshot>(answer.value());
  }

  std::shared_ptr<media::CameraCaptureOptions> options_ =
      std::make_shared<media::CameraCaptureOptions>();
};

TEST_F(KeeperCameraTest, StartPollRestartAndStop) {
  EXPECT_EQ(call("keeper_camera_frame").json, kNoScan);
  EXPECT_EQ(call("keeper_camera_stop").json, "null");

  use("filesrc location=\"" + kHelloPng.string() + "\" ! pngdec ! imagefreeze");
  ASSERT_EQ(call("keeper_camera_start").json, "null");
  ASSERT_TRUE(eventually([&] {
    const media::CameraScanSnapshot s = frame();
    return s.frame && !s.decoded.empty();
  }));
  const media::CameraScanSnapshot seen = frame();
  EXPECT_THAT(seen.decoded, ElementsAre("tavrin:hello"));
  EXPECT_EQ(seen.error, std::nullopt);
  // The preview: a 640 x 360 JPEG in padded Base64, without a data-URL prefix.
  const auto jpeg = base64_decode(*seen.frame);
  ASSERT_TRUE(jpeg.has_value());
  const auto preview = media::decode_gray_image(*jpeg);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->width, 640u);
  EXPECT_EQ(preview->height, 360u);

  // A restart begins afresh: nothing of the earlier scan shows.
  use("videotestsrc pattern=snow");
  ASSERT_EQ(call("keeper_camera_start").json, "null");
  ASSERT_TRUE(eventually([&] { return frame().frame.has_value(); }));
  EXPECT_TRUE(frame().decoded.empty());

  EXPECT_EQ(call("keeper_camera_stop").json, "null");
  EXPECT_EQ(call("keeper_camera_frame").json, kNoScan);
}

TEST_F(KeeperCameraTest, FailedStartsLeaveNoScan) {
  const struct {
    const char* source;
    std::string message;
  } cases[] = {
      {"nosuchcamerasrc", "build capture pipeline: "},
      {"v4l2src device=/dev/tavrin-no-camera", "set pipeline PLAYING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    use("videotestsrc");
    ASSERT_EQ(call("keeper_camera_start").json, "null");
    use(c.source);
    expect_outcome(call("keeper_camera_start"), {c.message, "internal_error"});
    EXPECT_EQ(call("keeper_camera_frame").json, kNoScan);
  }
}

TEST_F(KeeperCameraTest, PipelineErrorsShowInFramesAndTheScanGoesOn) {
  use("videotestsrc ! identity error-after=1");
  ASSERT_EQ(call("keeper_camera_start").json, "null");
  ASSERT_TRUE(eventually([&] { return frame().error.has_value(); }));
  EXPECT_EQ(media::camera_scan_workers_running(), 1u);
}

// Once it stopped itself the scan shows no frame and no codes, only why.
TEST_F(KeeperCameraTest, AScanNobodyPollsStopsItself) {
  use("filesrc location=\"" + kHelloPng.string() + "\" ! pngdec ! imagefreeze");
  options_->idle_limit = 300ms;
  ASSERT_EQ(call("keeper_camera_start").json, "null");
  // Not polled meanwhile: a frame call counts as the page watching.
  ASSERT_TRUE(eventually([] { return media::camera_scan_workers_running() == 0; }));
  EXPECT_EQ(call("keeper_camera_frame").json,
            R"({"decoded":[],"error":"camera scan stopped: the page stopped asking for frames",)"
            R"("frame":null})");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
