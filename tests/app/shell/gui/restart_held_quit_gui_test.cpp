// The real tavrin-desktop under Xvfb against the fake service, restarted
// with a quit signal held across the restart: the image the restart started
// is the instance, and the signal quits it through its quit (status 0 and
// the quit's lines), not as a launch that came before an instance; after
// one restart and after two. Without a session bus (no socket, or one that
// takes each connection and closes it unanswered) it has no name to hold;
// with the bus relayed (xdg-dbus-proxy, as a sandbox runs the app, or a
// relay of the test's own), the bus gives the relay's process for the
// connection the restart carried, and the restart is believed all the same.
#include "tests/app/shell/gui/desktop_app.hpp"
#include "tests/app/shell/gui/own_servers.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

// What stands at the session bus's address.
enum class Bus : std::uint8_t { NoSocket, Silent, XdgDbusProxy, FilteringProxy, OwnRelay };

struct HeldQuit {
  const char* name;
  int signal;
  const char* said;  // the quit's line, once set up
  int restarts;
  Bus bus = Bus::NoSocket;
};

void PrintTo(const HeldQuit& row, std::ostream* out) {
  *out << row.name;
}

class HeldAcrossARestart : public DesktopApp, public ::testing::WithParamInterface<HeldQuit> {
 protected:
  // Of this build's version: the page shows no restart notice above its
  // console.
  tavrin::test::FakeService service{[] {
    tavrin::test::FakeService::Options options;
    options.version = std::string(kBuildVersion);
    return options;
  }()};
  std::optional<SilentBus> silent;
  std::optional<XdgDbusProxy> proxy;
  std::optional<RelayedSessionBus> relay;

  // The address the app is given for the bus of `kind`, its server started.
  std::string bus_of(Bus kind) {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    switch (kind) {
      case Bus::NoSocket:
        return "unix:path=" + (dir.path / "no-bus").string();
      case Bus::Silent:
        silent.emplace(dir.path / "silent-bus");
        return silent->ok() ? silent->address() : "";
      case Bus::XdgDbusProxy:
      case Bus::FilteringProxy:
        if (!session) return "";
        proxy.emplace(dir.path / "proxied-bus", session, kind == Bus::FilteringProxy);
        return proxy->ok() ? proxy->address() : "";
      case Bus::OwnRelay:
        relay.emplace(dir.path / "relayed-bus", [](std::string_view) { return Relayed::Pass; });
        return relay->ok() ? relay->address() : "";
    }
    return "";
  }
};

TEST_P(HeldAcrossARestart, AQuitSignalHeldAcrossTheRestartQuitsTheRestartedApp) {
  const HeldQuit& row = GetParam();
  const fs::path errors = dir.path / "app.err";
  const std::string bus = bus_of(row.bus);
  ASSERT_FALSE(bus.empty()) << "no bus to give the app";
  const bool on_a_bus = row.bus != Bus::NoSocket && row.bus != Bus::Silent;
  // Each restarted image is held a moment before its main, so that the
  // signal is pending for it as it prepares its quit signals.
  const EnvChanges env{{"DBUS_SESSION_BUS_ADDRESS", bus},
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
  ASSERT_EQ(log_has("this instance runs on its own"), !on_a_bus) << log_text();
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
  EXPECT_FALSE(log_has("were not believed")) << log_text();
  // The restarted image's lines, after the last restart's: set up within
  // its bound it quits as any instance does; a start slower than that ends
  // at the bound, saying so.
  const std::string log = log_text();
  const std::string after = log.substr(log.rfind("the restart replaces the process"));
  EXPECT_TRUE((after.contains("it quits once set up") && after.contains(row.said)) ||
              after.contains("held across the restart, and the restarted app was not set up"))
      << log;
}

constexpr const char* kSigterm = "SIGTERM: saving open work before quitting";
constexpr const char* kSigint = "SIGINT: saving open work before quitting";
constexpr const char* kSighup = "SIGHUP: saving open work before quitting";

const HeldQuit kHeldQuits[] = {
    {"ASigtermAcrossOneRestart", SIGTERM, kSigterm, 1},
    {"ASigintAcrossOneRestart", SIGINT, kSigint, 1},
    {"ASighupAcrossOneRestart", SIGHUP, kSighup, 1},
    {"ASigtermAcrossTheSecondRestart", SIGTERM, kSigterm, 2},
    {"ASighupAcrossTheSecondRestart", SIGHUP, kSighup, 2},
    {"ASigtermAcrossOneRestartOnASilentBus", SIGTERM, kSigterm, 1, Bus::Silent},
    {"ASighupAcrossTheSecondRestartOnASilentBus", SIGHUP, kSighup, 2, Bus::Silent},
    {"ASigtermAcrossOneRestartThroughXdgDbusProxy", SIGTERM, kSigterm, 1, Bus::XdgDbusProxy},
    {"ASigintAcrossOneRestartThroughXdgDbusProxy", SIGINT, kSigint, 1, Bus::XdgDbusProxy},
    {"ASighupAcrossTheSecondRestartThroughXdgDbusProxy", SIGHUP, kSighup, 2, Bus::XdgDbusProxy},
    {"ASigtermAcrossOneRestartThroughAFilteringProxy", SIGTERM, kSigterm, 1, Bus::FilteringProxy},
    {"ASigintAcrossOneRestartThroughARelay", SIGINT, kSigint, 1, Bus::OwnRelay},
    {"ASigtermAcrossTheSecondRestartThroughARelay", SIGTERM, kSigterm, 2, Bus::OwnRelay},
};

INSTANTIATE_TEST_SUITE_P(Held, HeldAcrossARestart, ::testing::ValuesIn(kHeldQuits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
