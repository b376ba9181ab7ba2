// The real tavrin-desktop under Xvfb against the fake service, without a
// session bus: the image its own restart started is the instance, with no
// name to hold, and a quit signal held across the restart quits it through
// its quit (status 0 and the quit's lines), not as a launch that came before
// an instance; after one restart and after two.
#include "tests/app/shell/gui/desktop_app.hpp"
#include "tests/app/shell/gui/own_servers.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

struct HeldQuit {
  const char* name;
  int signal;
  const char* said;  // the quit's line, once set up
  int restarts;
};

void PrintTo(const HeldQuit& row, std::ostream* out) {
  *out << row.name;
}

class RestartWithoutABus : public DesktopApp, public ::testing::WithParamInterface<HeldQuit> {
 protected:
  // Of this build's version: the page shows no restart notice above its
  // console.
  tavrin::test::FakeService service{[] {
    tavrin::test::FakeService::Options options;
    options.version = std::string(kBuildVersion);
    return options;
  }()};
};

TEST_P(RestartWithoutABus, AQuitSignalHeldAcrossTheRestartQuitsTheRestartedApp) {
  const HeldQuit& row = GetParam();
  const fs::path errors = dir.path / "app.err";
  // Each restarted image is held a moment before its main, so that the
  // signal is pending for it as it prepares its quit signals.
  const EnvChanges env{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path / "no-bus").string()},
                       {"LD_PRELOAD", TAVRIN_APP_STALL_PRELOAD},
                       {"TAVRIN_TEST_RESTART_HOLD_MS", "300"}};
  const std::string link = "tavrin://channel/held";
  const pid_t app = launch(service.socket_path(), {link}, {}, errors, env);
  ASSERT_TRUE(test::eventually(
      [&] {
        return times_listed(page_list(errors), link + "\"") == 1 && log_has("desktop shell ready");
      },
      30s))
      << log_text();
  ASSERT_TRUE(log_has("this instance runs on its own")) << log_text();
  for (int n = 1; n <= row.restarts; ++n) {
    const std::size_t loads = page_loads(errors);
    type_restart(app);
    ASSERT_TRUE(ask_restart(app));
    if (n < row.restarts) {
      ASSERT_TRUE(test::eventually(
          [&] {
            return page_loads(errors) > loads && log_has("desktop shell ready", std::size_t(n) + 1);
          },
          30s))
          << log_text();
      continue;
    }
    ASSERT_TRUE(test::eventually(
        [&] { return log_has("the restart replaces the process", std::size_t(n)); }, 30s, 1ms))
        << log_text();
    kill(app, row.signal);
  }
  EXPECT_EQ(wait_exit(app), 0) << read_file(errors) << log_text();
  EXPECT_FALSE(read_file(errors).contains("it was not handed over")) << read_file(errors);
  // The restarted image's lines, after the last restart's: set up within
  // its bound it quits as any instance does; a start slower than that ends
  // at the bound, saying so.
  const std::string log = log_text();
  const std::string after = log.substr(log.rfind("the restart replaces the process"));
  EXPECT_TRUE((after.contains("it quits once set up") && after.contains(row.said)) ||
              after.contains("held across the restart, and the restarted app was not set up"))
      << log;
}

const HeldQuit kHeldQuits[] = {
    {"ASigtermAcrossOneRestart", SIGTERM, "SIGTERM: saving open work before quitting", 1},
    {"ASigintAcrossOneRestart", SIGINT, "SIGINT: saving open work before quitting", 1},
    {"ASighupAcrossOneRestart", SIGHUP, "SIGHUP: saving open work before quitting", 1},
    {"ASigtermAcrossTheSecondRestart", SIGTERM, "SIGTERM: saving open work before quitting", 2},
    {"ASighupAcrossTheSecondRestart", SIGHUP, "SIGHUP: saving open work before quitting", 2},
};

INSTANTIATE_TEST_SUITE_P(Held, RestartWithoutABus, ::testing::ValuesIn(kHeldQuits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
