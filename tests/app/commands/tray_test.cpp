#include "app/commands/tray.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/commands/all_commands.hpp"
#include "app/shell/helpers.hpp"
#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "dispatch_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using test::Answer;

TrayImage solid(std::uint32_t w, std::uint32_t h) {
  return TrayImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 7)};
}

const std::uint8_t* pixel(const TrayImage& image, std::uint32_t x, std::uint32_t y) {
  return &image.rgba[(std::size_t{y} * image.width + x) * 4];
}

TEST(UnreadBadge, DrawsARedDiscWithAWhiteBorderInTheTopRightCorner) {
  IconPair pair = draw_unread_badge(solid(32, 32));
  EXPECT_EQ(pair.plain, solid(32, 32));
  // Inner radius 8, border 1, centred at column 22, row 10.
  auto rgba = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = pixel(pair.badged, x, y);
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(rgba(22, 10), (std::vector<int>{229, 62, 62, 255}));
  EXPECT_EQ(rgba(30, 10), (std::vector<int>{229, 62, 62, 255}));  // d = 64 = r²
  EXPECT_EQ(rgba(31, 10), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(rgba(22, 1), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(rgba(22, 0), (std::vector<int>{7, 7, 7, 7}));  // row 0 stays free
  EXPECT_EQ(rgba(0, 31), (std::vector<int>{7, 7, 7, 7}));

  EXPECT_EQ(draw_unread_badge(solid(0, 5)).badged, solid(0, 5));
  // A buffer shorter than its size claims is never written past its end.
  TrayImage short_buffer = solid(32, 32);
  short_buffer.rgba.resize(40);
  EXPECT_EQ(draw_unread_badge(short_buffer).badged.rgba.size(), 40u);
}

class RecordingTray : public TrayHandle {
 public:
  Result<void> set_icon(const TrayImage& image) override {
    icons.push_back(image);
    if (fail_icon) return std::unexpected(Error("tray is gone"));
    return {};
  }
  Result<void> set_tooltip(const std::string& text) override {
    tooltips.push_back(text);
    return {};
  }
  std::vector<TrayImage> icons;
  std::vector<std::string> tooltips;
  bool fail_icon = false;
};

class RecordingWindow : public MainWindowIcon {
 public:
  bool exists() const override { return true; }
  Result<void> set_icon(const TrayImage& image) override {
    icons.push_back(image);
    return {};
  }
  std::vector<TrayImage> icons;
};

class TrayCommandsTest : public test::DispatchFixture {
 protected:
  TrayCommandsTest() {
    register_all_commands(registry_);
    tray_state_->tray = tray_;
    tray_state_->base_icon = solid(32, 32);
    tray_state_->icons = draw_unread_badge(solid(32, 32));
    states_.manage(tray_state_);
    states_.manage(brand_);
    states_.manage(std::static_pointer_cast<MainWindowIcon>(window_));
    dir_ = fs::temp_directory_path() / ("tavrin-tray-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    env_vars_.set("XDG_CACHE_HOME", (dir_ / "cache").string());
  }
  ~TrayCommandsTest() override { fs::remove_all(dir_); }

  static std::string fixture_base64(const char* name) {
    return base64_encode(*read_file(fs::path("tests/app/commands/data") / name));
  }

  std::shared_ptr<RecordingTray> tray_ = std::make_shared<RecordingTray>();
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  std::shared_ptr<TrayState> tray_state_ = std::make_shared<TrayState>();
  std::shared_ptr<BrandIconState> brand_ = std::make_shared<BrandIconState>();
  fs::path dir_;
  tavrin::test::ScopedEnv env_vars_{"XDG_CACHE_HOME"};
};

TEST_F(TrayCommandsTest, UnreadCountChoosesTheIconAndTheTooltip) {
  for (std::uint64_t count : {0ull, 3ull, 3ull, 100000ull}) {
    json::Object a{{"count", json::Value(count)}};
    ASSERT_EQ(call("set_tray_unread", json::Value(a)).json, "null");
    EXPECT_EQ(tray_->icons.back(), count ? tray_state_->icons.badged : tray_state_->icons.plain);
    EXPECT_EQ(tray_->tooltips.back(), shell::tray_tooltip_text(std::nullopt, std::nullopt, count));
  }
  const std::string rejected = "invalid args `count` for command `set_tray_unread`: ";
  EXPECT_EQ(call("set_tray_unread", args(R"({"count":-1})")).value(),
            json::Value(rejected + "invalid value: integer `-1`, expected usize"));
  EXPECT_EQ(call("set_tray_unread", args(R"({"count":"3"})")).value(),
            json::Value(rejected + "invalid type: string \"3\", expected usize"));
  EXPECT_EQ(tray_state_->unread.load(), 100000u);  // a refused count changes nothing

  tray_->fail_icon = true;
  std::size_t tooltips = tray_->tooltips.size();
  Answer failed = call("set_tray_unread", args(R"({"count":2})"));
  EXPECT_EQ(failed.value(), json::Value("tray is gone"));
  EXPECT_EQ(tray_->tooltips.size(), tooltips);  // no refresh after a failed icon
  EXPECT_EQ(tray_state_->unread.load(), 2u);
}

TEST_F(TrayCommandsTest, IdentityIsSetAndClearedInTheTooltip) {
  ASSERT_EQ(call("set_tray_identity", args(R"({"name":"Alice"})")).json, "null");
  EXPECT_EQ(tray_->tooltips.back(), shell::tray_tooltip_text("Alice", std::nullopt, 0));
  ASSERT_EQ(call("set_tray_identity", args(R"({})")).json, "null");
  EXPECT_EQ(tray_->tooltips.back(), shell::tray_tooltip_text(std::nullopt, std::nullopt, 0));
  EXPECT_FALSE(tray_state_->identity);
}

TEST_F(TrayCommandsTest, BrandIconIsShownStoredAndReset) {
  tray_state_->unread = 4;
  const std::string jpeg = fixture_base64("icon.jpg");
  json::Object a{{"pngBase64", json::Value(jpeg)}};
  ASSERT_EQ(call("set_brand_icon", json::Value(a)).json, "null");
  const fs::path file = dir_ / "cache" / "tavrin" / "brand-icon.png";
  EXPECT_EQ(*read_file(file), *read_file("tests/app/commands/data/icon.jpg"));
  EXPECT_EQ(brand_->path, file.string());
  // The tray shows the new icon with the badge already, the window without.
  ASSERT_FALSE(tray_->icons.empty());
  EXPECT_EQ(tray_->icons.back().width, 8u);
  EXPECT_EQ(tray_->icons.back(), tray_state_->icons.badged);
  ASSERT_EQ(window_->icons.size(), 1u);
  EXPECT_EQ(window_->icons.back(), tray_state_->icons.plain);

  ASSERT_EQ(call("set_brand_icon", args(R"({"pngBase64":""})")).json, "null");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(brand_->path);
  EXPECT_EQ(tray_state_->icons.plain, tray_state_->base_icon);
}

TEST_F(TrayCommandsTest, BadBrandIconsAreRejectedBeforeAnythingChanges) {
  const std::string png = fixture_base64("icon.png");
  struct Case {
    std::string text;
    const char* prefix;
  } cases[] = {
      {png.substr(0, png.find('=')), "brand icon is not valid base64: "},
      {"@@@@", "brand icon is not valid base64: "},
      {base64_encode(std::string_view("not an image at all")),
       "brand icon is not a decodable image: "},
  };
  for (const Case& c : cases) {
    json::Object a{{"pngBase64", json::Value(c.text)}};
    Answer answer = call("set_brand_icon", json::Value(a));
    ASSERT_TRUE(answer.value().is_string()) << answer.json;
    EXPECT_TRUE(answer.value().if_string()->starts_with(c.prefix)) << answer.json;
  }
  EXPECT_TRUE(tray_->icons.empty());
  EXPECT_EQ(tray_state_->icons.plain, tray_state_->base_icon);
}

TEST_F(TrayCommandsTest, AnUnwritableCacheStillShowsTheIconButStoresNoPath) {
  ASSERT_TRUE(write_file_atomically(dir_ / "cache", "a file, not a folder"));
  log::TestSink sink(log::Level::Warn);
  json::Object a{{"pngBase64", json::Value(fixture_base64("icon.png"))}};
  ASSERT_EQ(call("set_brand_icon", json::Value(a)).json, "null");
  EXPECT_EQ(tray_->icons.back().width, 32u);
  EXPECT_FALSE(brand_->path);
  bool warned = false;
  for (const auto& e : sink.events_for("tavrin_lib"))
    warned |= e.message.starts_with("could not stage brand icon at ");
  EXPECT_TRUE(warned);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
