// Page calls through the dispatcher against their floors, the same work
// called directly: without the table, the argument object, the command's
// task or the answer's JSON text.
//   list_extension_grants  inline, answered on the calling thread; floor: the
//                          grants written as text by a direct call
//   get_app_config         inline, handed to the blocking pool (it reads a
//                          file); floor: the same load handed to the same pool
//   bridge rows            tasks answered by the fake service over the
//                          WebSocket; floor: the same request from a task
// Both sides of a row wait for their answer the same way. Dispatch and floor
// alternate in many short rounds; each round gives one overhead figure and
// the median of those is printed. Target: under 10% on every row (stretch:
// under 3%); exits with 1 when a row misses it.
//
//   dispatch [calls per round] [rounds] [smoke]
//
// "smoke" prints the figures without judging them: the tests run one round
// of one call, only to see every road answer.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/app_settings.hpp"
#include "app/commands/bridge_table.hpp"
#include "app/commands/client_commands.hpp"
#include "app/commands/extension_commands.hpp"
#include "app/commands/extension_proxy.hpp"
#include "base/async/runtime.hpp"
#include "base/config.hpp"
#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "base/process_settings.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/service_path.hpp"
#include "daemon-client/ws.hpp"
#include "proxy/pairing.hpp"
#include "tests/support/fake_service.hpp"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

// The answer of the call under way, waited for by the calling thread. Calls
// go one at a time, so one lasting waiter serves them all: nothing to
// allocate per call, and a notify that comes late finds it still there.
struct Answer {
  std::atomic<bool> done = false;
  bool ok = false;
  std::string text;

  void set(bool is_ok, std::string value) {
    ok = is_ok;
    text = std::move(value);
    done.store(true, std::memory_order_release);
    done.notify_one();
  }
  std::string wait() {
    done.wait(false, std::memory_order_acquire);
    done.store(false, std::memory_order_relaxed);
    if (!ok) {
      std::fprintf(stderr, "call failed: %s\n", text.c_str());
      std::abort();
    }
    return std::move(text);
  }
};

Answer g_answer;

// One page-shaped call: parse the page's argument text, dispatch, wait.
std::string page_call(const app::Dispatcher& dispatcher, const char* name, const char* args) {
  app::Reply reply([](bool ok, std::string text) { g_answer.set(ok, std::move(text)); });
  dispatcher.dispatch(app::CommandCall{name, *json::parse(args), "main", std::move(reply)});
  return g_answer.wait();
}

// The floors' tasks: the same work, answered from the same thread as the
// command answers (the blocking pool, a runtime worker), through the same
// kind of wait.
Task<void> floor_config(Runtime& runtime) {
  auto work = [] {
    Result<AppConfig> config = load_app_config();
    g_answer.set(config.has_value(), {});
  };
  co_await runtime.blocking(work);
}

template <class R>
Task<void> floor_request(Task<R> request) {
  R result = co_await std::move(request);
  if (!result) co_return g_answer.set(false, result.error().chain_text());
  g_answer.set(true, {});
}

template <class R>
void floor_call(Runtime& runtime, Task<R> request) {
  runtime.spawn(floor_request(std::move(request)));
  g_answer.wait();
}

std::size_t g_kept = 0;  // keeps the floor's text from being optimised away

// Bridge rows in the shape most area rows take (arguments read into a path,
// a query and a body), untyped so the floors can make the same requests
// directly. Their areas are left out of the bench's registry, which takes
// these rows under the same names.
constexpr auto kRows =
    app::bridge_table(app::bridge<json::Value>("get_room_log", "GET", "/rooms/{roomId}/log",
                                               app::query<std::uint32_t>("limit").optional()),
                      app::bridge<json::Value>("keeper_unlock", "POST", "/keeper/unlock",
                                               app::member("identifierAlias", "identifier_alias"),
                                               app::member("passphrase").or_null()));

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double dispatch_ns;
  double floor_ns;
  double overhead;  // median of the rounds' own figures
};

constexpr double kOverheadGoal = 0.10;
constexpr double kOverheadStretch = 0.03;

void report(const char* what, const Figures& f) {
  std::printf("%-40s dispatch %9.0f ns  floor %9.0f ns  overhead %5.1f%% (target < %.0f%%)\n", what,
              f.dispatch_ns, f.floor_ns, 100.0 * f.overhead, 100.0 * kOverheadGoal);
}

}  // namespace

int main(int argc, char** argv) {
  // What the app runs under: every road it measures runs there too.
  tavrin::apply_process_settings();
  const int per_round = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 301;
  const bool smoke = argc > 3 && std::string(argv[3]) == "smoke";
  log::set_min_level(log::Level::Error);

  // Its own: two runs at once (two trees' smoke tests) would share one.
  auto home = std::filesystem::temp_directory_path() /
              ("tavrin-bench-dispatch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "config");
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("TAVRIN_DEFAULTS_PATH", (home / "none.json").c_str(), 1);

  test::FakeService service;
  service.route("GET", "/app-settings",
                {200, R"({"auto_login_known_services":true,"theme":"dark","language":"en"})"});
  service.route("GET", "/rooms/r%201/log?limit=20", {200, R"([{"seq":1,"op":"join"}])"});
  service.route("POST", "/keeper/unlock", {200, R"({"unlocked":true})"});

  // The WebSocket resolves the service's place anew, as at start-up.
  ::setenv("TAVRIN_SOCKET", service.socket_path().c_str(), 1);
  Runtime runtime(Runtime::Options{2, 2});
  daemon::ConnectivityConfig config{daemon::UnixConnectivity{service.socket_path(), std::nullopt}};
  auto client =
      std::make_shared<daemon::DaemonClient>(*daemon::DaemonClient::for_connectivity(config));
  if (auto ws = runtime.block_on(daemon::connect_service_ws(*client)); !ws) {
    std::fprintf(stderr, "no WebSocket to the fake service: %s\n", ws.error().chain_text().c_str());
    return 1;
  }

  // A dozen paired extensions, as a page lists them.
  auto pairing = std::make_shared<proxy::PairingManager>(std::nullopt);
  std::vector<proxy::Grant> grants;
  for (int i = 0; i < 12; ++i)
    grants.push_back({std::string(64, static_cast<char>('a' + i)), proxy::TokenScope{i % 3 == 0},
                      1'700'000'000ULL + static_cast<std::uint64_t>(i) * 86'400});
  pairing->set_grants(std::move(grants));

  webview::StateRegistry states;
  states.manage(client);
  states.manage(pairing);
  app::CommandRegistry registry;
  app::register_client_commands(registry);
  app::register_extension_commands(registry);
  app::register_app_settings_commands(registry);
  app::add_bridges(registry, kRows);
  app::CommandEnv env{&states, &runtime};
  app::Dispatcher dispatcher(registry, env);

  // Warm up every road and the configuration file.
  for (int i = 0; i < 300; ++i) {
    page_call(dispatcher, "list_extension_grants", "{}");
    page_call(dispatcher, "get_app_config", "{}");
    page_call(dispatcher, "get_app_settings", "{}");
    page_call(dispatcher, "get_room_log", R"({"roomId":"r 1","limit":20})");
    page_call(dispatcher, "keeper_unlock", R"({"identifierAlias":"me"})");
  }

  // Dispatch and floor alternate within every round, so drift in the
  // machine or the service weighs on both alike.
  auto measure = [&](auto&& dispatch_one, auto&& floor_one) {
    std::vector<double> dispatch_ns, floor_ns, overhead;
    for (int r = 0; r < rounds; ++r) {
      const bool floor_first = r % 2 == 1;
      double d = 0, f = 0;
      for (int side = 0; side < 2; ++side) {
        const bool floor_now = (side == 0) == floor_first;
        auto start = Clock::now();
        for (int i = 0; i < per_round; ++i) floor_now ? floor_one() : dispatch_one();
        const double ns =
            std::chrono::duration<double, std::nano>(Clock::now() - start).count() / per_round;
        (floor_now ? f : d) = ns;
      }
      dispatch_ns.push_back(d);
      floor_ns.push_back(f);
      overhead.push_back((d - f) / f);
    }
    return Figures{median(dispatch_ns), median(floor_ns), median(overhead)};
  };

  Figures list_figures = measure([&] { page_call(dispatcher, "list_extension_grants", "{}"); },
                                 [&] { g_kept += app::list_extension_grants(*pairing).size(); });
  Figures config_figures = measure([&] { page_call(dispatcher, "get_app_config", "{}"); },
                                   [&] {
                                     runtime.spawn(floor_config(runtime));
                                     g_answer.wait();
                                   });
  Figures bridge_figures =
      measure([&] { page_call(dispatcher, "get_app_settings", "{}"); },
              [&] { floor_call(runtime, app::service_get_AppSettings(*client)); });
  Figures query_figures =
      measure([&] { page_call(dispatcher, "get_room_log", R"({"roomId":"r 1","limit":20})"); },
              [&] {
                std::string path = *daemon::service_path("/rooms", "r 1", "/log") +
                                   daemon::query_suffix({{"limit", "20"}});
                floor_call(runtime, client->get<json::Value>(std::move(path)));
              });
  Figures body_figures =
      measure([&] { page_call(dispatcher, "keeper_unlock", R"({"identifierAlias":"me"})"); },
              [&] {
                json::Value body =
                    json::Value::object({{"identifier_alias", "me"}, {"passphrase", nullptr}});
                floor_call(runtime, client->post<json::Value>("/keeper/unlock", std::move(body)));
              });

  const std::pair<const char*, Figures> rows[] = {
      {"list_extension_grants (inline)", list_figures},
      {"get_app_config (inline, blocking pool)", config_figures},
      {"get_app_settings (bridge, WebSocket)", bridge_figures},
      {"path and query row (WebSocket)", query_figures},
      {"body row (WebSocket)", body_figures},
  };
  std::printf("%d rounds of %d calls each way (medians)\n", rounds, per_round);
  double worst = 0;
  for (const auto& [what, figures] : rows) {
    report(what, figures);
    worst = std::max(worst, figures.overhead);
  }
  std::filesystem::remove_all(home);
  if (g_kept == 0) return 1;
  if (smoke) {
    std::printf("smoke run: the targets are not judged\n");
    return 0;
  }
  const bool ok = worst < kOverheadGoal;
  std::printf("largest overhead %.1f%%: target < %.0f%% %s, stretch < %.0f%% %s\n", 100.0 * worst,
              100.0 * kOverheadGoal, ok ? "met" : "MISSED", 100.0 * kOverheadStretch,
              worst < kOverheadStretch ? "met" : "not met");
  std::printf("%s\n", ok ? "all targets met" : "a target was missed");
  return ok ? 0 : 1;
}
