// Page calls through the dispatcher: get_app_config (inline in the table,
// answered from the configuration file on the blocking pool) and get_app_settings (a thin bridge
// answered by the fake service over the WebSocket), each against its floor: the same work called
// directly, without the table, the argument object, the task or the answer's JSON text. Prints
// nanoseconds per call and the dispatch overhead as a share of the floor (target for the bridge
// command: under 10%).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "app/commands/all_commands.hpp"
#include "app/commands/app_settings.hpp"
#include "app/commands/bridge_table.hpp"
#include "base/async/runtime.hpp"
#include "base/config.hpp"
#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/service_path.hpp"
#include "daemon-client/ws.hpp"
#include "tests/support/fake_service.hpp"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

double ns_per(Clock::time_point start, int n) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

// One page-shaped call: parse the page's argument text, dispatch, wait.
std::string page_call(const app::Dispatcher& dispatcher, const char* name, const char* args) {
  std::promise<std::string> answered;
  std::future<std::string> answer = answered.get_future();
  app::Reply reply([&answered](bool ok, std::string text) {
    if (!ok) {
      std::fprintf(stderr, "call failed: %s\n", text.c_str());
      std::abort();
    }
    answered.set_value(std::move(text));
  });
  dispatcher.dispatch(app::CommandCall{name, *json::parse(args), "main", std::move(reply)});
  return answer.get();
}

// Bridge rows in the shape most area rows take (arguments read into a path,
// a query and a body), under the names of commands the application has not
// built yet; their floors make the same requests directly.
constexpr auto kRows =
    app::bridge_table(app::bridge<json::Value>("get_room_log", "GET", "/rooms/{roomId}/log",
                                               app::query<std::uint32_t>("limit").optional()),
                      app::bridge<json::Value>("keeper_unlock", "POST", "/keeper/unlock",
                                               app::member("identifierAlias", "identifier_alias"),
                                               app::member("passphrase").or_null()));

struct Figures {
  double dispatch_ns;
  double floor_ns;
};

void report(const char* what, const Figures& f) {
  std::printf("%-36s dispatch %9.0f ns  floor %9.0f ns  overhead %5.1f%%\n", what, f.dispatch_ns,
              f.floor_ns, 100.0 * (f.dispatch_ns - f.floor_ns) / f.floor_ns);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  log::set_min_level(log::Level::Error);

  auto home = std::filesystem::temp_directory_path() / "tavrin-bench-dispatch";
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

  webview::StateRegistry states;
  states.manage(client);
  app::CommandRegistry registry;
  app::register_all_commands(registry);
  app::add_bridges(registry, kRows);
  app::CommandEnv env{&states, &runtime};
  app::Dispatcher dispatcher(registry, env);

  // Warm up both roads and the configuration file.
  for (int i = 0; i < 200; ++i) {
    page_call(dispatcher, "get_app_config", "{}");
    page_call(dispatcher, "get_app_settings", "{}");
    page_call(dispatcher, "get_room_log", R"({"roomId":"r 1","limit":20})");
    page_call(dispatcher, "keeper_unlock", R"({"identifierAlias":"me"})");
  }

  // Dispatch and floor alternate in rounds so drift in the machine or the
  // service weighs on both alike.
  constexpr int kRounds = 20;
  const int per_round = std::max(1, n / kRounds);
  auto measure = [&](auto&& dispatch_one, auto&& floor_one) {
    double dispatch_ns = 0, floor_ns = 0;
    for (int r = 0; r < kRounds; ++r) {
      auto start = Clock::now();
      for (int i = 0; i < per_round; ++i) dispatch_one();
      dispatch_ns += ns_per(start, per_round);
      start = Clock::now();
      for (int i = 0; i < per_round; ++i) floor_one();
      floor_ns += ns_per(start, per_round);
    }
    return Figures{dispatch_ns / kRounds, floor_ns / kRounds};
  };

  Figures config_figures = measure([&] { page_call(dispatcher, "get_app_config", "{}"); },
                                   [&] {
                                     if (!load_app_config()) std::abort();
                                   });
  Figures bridge_figures = measure([&] { page_call(dispatcher, "get_app_settings", "{}"); },
                                   [&] {
                                     if (!runtime.block_on(app::service_get_AppSettings(*client)))
                                       std::abort();
                                   });

  Figures query_figures =
      measure([&] { page_call(dispatcher, "get_room_log", R"({"roomId":"r 1","limit":20})"); },
              [&] {
                std::string path = *daemon::service_path("/rooms", "r 1", "/log") +
                                   daemon::query_suffix({{"limit", "20"}});
                if (!runtime.block_on(client->get<json::Value>(std::move(path)))) std::abort();
              });
  Figures body_figures =
      measure([&] { page_call(dispatcher, "keeper_unlock", R"({"identifierAlias":"me"})"); },
              [&] {
                json::Value body =
                    json::Value::object({{"identifier_alias", "me"}, {"passphrase", nullptr}});
                if (!runtime.block_on(client->post<json::Value>("/keeper/unlock", std::move(body))))
                  std::abort();
              });

  std::printf("%d calls each\n", n);
  report("get_app_config (inline)", config_figures);
  report("get_app_settings (bridge, WebSocket)", bridge_figures);
  report("path and query row (WebSocket)", query_figures);
  report("body row (WebSocket)", body_figures);
  std::filesystem::remove_all(home);
  return 0;
}
