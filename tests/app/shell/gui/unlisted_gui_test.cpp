// The real tavrin-desktop under Xvfb against the fake service: a first
// launch with a link ends, set up, before its page listed the link (a page
// of the tests' site as its main page, which lists nothing), by each road:
// a quit signal, the page's own quit, the display going away, a launch that
// found no bus and started on its own, and a restarted image that carried
// the link on and found the bus closing. Every such end names the link in
// one line; one whose page listed it names nothing.
#include "tests/app/shell/gui/desktop_app.hpp"
#include "tests/app/shell/gui/own_servers.hpp"
#include "tests/support/own_xvfb.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

constexpr const char* kDropped = "what this launch carried was dropped";

// The session bus the launch finds: the test's own, none at all, or one
// that closes as a restarted image asks for the instance's name again.
enum class Bus : std::uint8_t { Shared, Gone, ClosingAsTheNameIsAskedAgain };
// How it ends. A SIGTERM as the restart replaces the process is held across
// the exec for the restarted image, which is held 5 s before its main.
enum class Road : std::uint8_t {
  Sigint,
  PagesQuit,
  DisplayGone,
  Restart,
  SigtermHeldAcrossTheRestart
};

struct UnlistedRow {
  const char* name;
  const char* page;  // the site's main page; none: the app's own, which lists the link
  Bus bus;
  Road road;
  int status;
  // Lines the log must hold, in this order, and must not.
  std::vector<std::string> said;
  std::vector<std::string> unsaid;
};

void PrintTo(const UnlistedRow& row, std::ostream* out) {
  *out << row.name;
}

class Unlisted : public DesktopApp, public ::testing::WithParamInterface<UnlistedRow> {
 protected:
  tavrin::test::FakeService service;

  // Whether `lines` stand in the log in that order.
  bool said_in_order(const std::vector<std::string>& lines) const {
    const std::string log = log_text();
    std::size_t at = 0;
    for (const std::string& line : lines) {
      at = log.find(line, at);
      if (at == std::string::npos) return false;
      at += line.size();
    }
    return true;
  }
};

TEST_P(Unlisted, EveryEndNamesWhatItsLaunchCarriedThatNoPageListed) {
  const UnlistedRow& row = GetParam();
  std::optional<BusClosingAsTheNameIsAskedAgain> closing;
  std::optional<tavrin::test::OwnXvfb> x;
  EnvChanges env;
  if (row.page) {
    env["LD_PRELOAD"] = TAVRIN_ENGINE_LOOP_PRELOAD;
    if (row.road == Road::SigtermHeldAcrossTheRestart) {
      env["LD_PRELOAD"] = std::string(TAVRIN_ENGINE_LOOP_PRELOAD) + ":" + TAVRIN_APP_STALL_PRELOAD;
      env["TAVRIN_TEST_RESTART_HOLD_MS"] = "5000";
    }
    env["TAVRIN_TEST_MAIN_PAGE"] = row.page;
    env["TAVRIN_TEST_SITE_DIR"] = TAVRIN_GUI_SITE_DIR;
  }
  if (row.bus == Bus::Gone)
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir.path / "no-bus").string();
  if (row.bus == Bus::ClosingAsTheNameIsAskedAgain) {
    closing.emplace(dir.path / "closing-bus");
    ASSERT_TRUE(closing->ok());
    env["DBUS_SESSION_BUS_ADDRESS"] = closing->address();
  }
  if (row.road == Road::DisplayGone) {
    x.emplace();
    ASSERT_GT(x->pid(), 0) << x->problem();
    env["DISPLAY"] = x->display();
    env["WAYLAND_DISPLAY"] = std::nullopt;
  }
  const std::string link = "tavrin://channel/unlisted";
  const fs::path errors = dir.path / "first.err";
  const pid_t app = launch(service.socket_path(), {link}, {}, errors, env);
  // Set up, its page listening; the app's own page has listed the link too.
  ASSERT_TRUE(test::eventually(
      [&] {
        const bool page_ready = row.page ? read_file(errors).contains("page listens")
                                         : times_listed(page_list(errors), link + "\"") == 1;
        return page_ready && log_has("desktop shell ready");
      },
      30s))
      << log_text() << read_file(errors);
  switch (row.road) {
    case Road::Sigint:
      kill(app, SIGINT);
      break;
    case Road::PagesQuit:
      keys_to(app, "xdotool mousemove --window \"$w\" 600 300 key q");
      break;
    case Road::DisplayGone:
      x->end();
      break;
    case Road::Restart:
      keys_to(app, "xdotool mousemove --window \"$w\" 600 300 key r");
      break;
    case Road::SigtermHeldAcrossTheRestart:
      keys_to(app, "xdotool mousemove --window \"$w\" 600 300 key r");
      EXPECT_TRUE(
          test::eventually([&] { return log_has("the restart replaces the process"); }, 30s, 1ms))
          << log_text();
      kill(app, SIGTERM);
      break;
  }
  EXPECT_EQ(wait_exit(app), row.status) << log_text();
  if (row.road == Road::SigtermHeldAcrossTheRestart)
    EXPECT_FALSE(log_has("desktop shell ready", 2)) << "the restarted image was set up\n"
                                                    << log_text();
  EXPECT_TRUE(said_in_order(row.said)) << log_text();
  for (const std::string& line : row.unsaid)
    EXPECT_FALSE(log_has(line)) << line << "\n" << log_text();
  // One line, by the image that ended.
  EXPECT_LE(times_in(log_text(), kDropped), 1u) << log_text();
}

const std::string kLinkDropped = std::string(kDropped) + ": channel link";

const UnlistedRow kUnlisted[] = {
    {"ASigintOnceSetUp",
     "healthy_idle.html",
     Bus::Shared,
     Road::Sigint,
     0,
     {"SIGINT: saving open work before quitting", kLinkDropped},
     {}},
    {"ASigintToALaunchThatFoundNoBusAndStartedOnItsOwn",
     "healthy_idle.html",
     Bus::Gone,
     Road::Sigint,
     0,
     {"this instance runs on its own", "SIGINT: saving open work before quitting", kLinkDropped},
     {}},
    {"ThePagesOwnQuit", "healthy_idle.html", Bus::Shared, Road::PagesQuit, 0, {kLinkDropped}, {}},
    {"TheDisplayGone",
     "healthy_idle.html",
     Bus::Shared,
     Road::DisplayGone,
     1,
     {"the display went away", kLinkDropped},
     {}},
    // The restart carries the link on: the image before names nothing, the
    // restarted one names it as the bus closes before it is set up.
    {"TheBusClosedAsTheRestartedImageAsksForItsName",
     "healthy_idle.html",
     Bus::ClosingAsTheNameIsAskedAgain,
     Road::Restart,
     0,
     {"the restart replaces the process", "the session bus closed while the app started",
      kLinkDropped},
     {}},
    // Its bound counts from the exec, and passed by the restarted image's
    // main: it ends at once, not set up, naming the link it carried on.
    {"ASigtermHeldAcrossTheRestartPastItsBound",
     "healthy_idle.html",
     Bus::Shared,
     Road::SigtermHeldAcrossTheRestart,
     0,
     {"the restart replaces the process",
      "a SIGTERM held across the restart, and the restarted app was not set up 3.5 s after its "
      "exec: it quits now, without waiting for its start",
      kLinkDropped},
     {"it quits once set up"}},
    {"ASigintOnceThePageListedTheLink",
     nullptr,
     Bus::Shared,
     Road::Sigint,
     0,
     {"SIGINT: saving open work before quitting"},
     {kDropped}},
};

INSTANTIATE_TEST_SUITE_P(WhatNoPageListed, Unlisted, ::testing::ValuesIn(kUnlisted),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
