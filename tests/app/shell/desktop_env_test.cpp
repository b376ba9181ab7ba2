#include "app/shell/desktop_env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/log/log.hpp"
#include "tests/app/shell/temp_dir.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;

TEST(Wayland, DisplayAndBackendTable) {
  tavrin::test::ScopedEnv env{{"WAYLAND_DISPLAY", "GDK_BACKEND"}};
  struct Case {
    const char* display;  // nullptr: unset
    const char* backend;
    bool wayland;
  } cases[] = {
      {nullptr, nullptr, false},          {"", "wayland", false},
      {"wayland-0", nullptr, true},       {"wayland-0", " ,x11", false},
      {"wayland-0", "wayland,x11", true}, {"wayland-0", "*", true},
      {"wayland-0", ",,", true},          {"wayland-0", "x11", false},
      {"wayland-0", " wayland ", true},
  };
  for (const Case& c : cases) {
    c.display ? env.set("WAYLAND_DISPLAY", c.display) : env.unset("WAYLAND_DISPLAY");
    c.backend ? env.set("GDK_BACKEND", c.backend) : env.unset("GDK_BACKEND");
    EXPECT_EQ(is_wayland_display(), c.wayland)
        << (c.display ? c.display : "-") << " / " << (c.backend ? c.backend : "-");
  }
}

TEST(TrayIcons, OwnerFromTheFileName) {
  EXPECT_EQ(tray_icon_owner("tray-icon-4242-1-0.png"), 4242u);
  EXPECT_EQ(tray_icon_owner("tray-icon-4242.png"), 4242u);
  EXPECT_EQ(tray_icon_owner("tray-icon-+7-x.png"), 7u);
  EXPECT_EQ(tray_icon_owner("tray-icon-abc-1.png"), std::nullopt);
  EXPECT_EQ(tray_icon_owner("tray-icon-.png"), std::nullopt);
  EXPECT_EQ(tray_icon_owner("tray-icon-99999999999-1.png"), std::nullopt);
  EXPECT_EQ(tray_icon_owner("tray-icon-1.jpg"), std::nullopt);
}

TEST(TrayIcons, SweepRemovesOnlyIconsOfGoneProcesses) {
  test::TempDir dir;
  // pid_max is at most 4194304, so this process cannot exist.
  const std::string gone = "4294967";
  const std::string alive = std::to_string(::getpid());
  for (std::string name : {"tray-icon-" + gone + "-1-0.png", "tray-icon-" + gone + ".png",
                           "tray-icon-" + alive + "-1.png", std::string("tray-icon-abc-1.png"),
                           std::string("notes.txt")})
    std::ofstream(dir.path / name) << "x";
  log::TestSink sink(log::Level::Info);
  EXPECT_EQ(sweep_stale_tray_icons(dir.path), 2u);
  EXPECT_TRUE(fs::exists(dir.path / ("tray-icon-" + alive + "-1.png")));
  EXPECT_TRUE(fs::exists(dir.path / "tray-icon-abc-1.png"));
  EXPECT_FALSE(fs::exists(dir.path / ("tray-icon-" + gone + ".png")));
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].message, "swept 2 stale tray icons from " + dir.path.string());

  sink.clear();
  EXPECT_EQ(sweep_stale_tray_icons(dir.path), 0u);
  EXPECT_TRUE(sink.events().empty());
  EXPECT_EQ(sweep_stale_tray_icons(dir.path / "missing"), 0u);
}

TEST(TrayIcons, DirectoryFollowsTheRuntimeDirectory) {
  tavrin::test::ScopedEnv env{{"XDG_RUNTIME_DIR", "TMPDIR"}};
  env.set("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(tray_icon_dir(), fs::path("/run/user/7/tray-icon"));
  env.unset("XDG_RUNTIME_DIR");
  env.set("TMPDIR", "/t");
  EXPECT_EQ(tray_icon_dir(), fs::path("/t/tray-icon"));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
