#include "app/calls/path_probe.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include "app/call_data.hpp"
#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/probe.hpp"
#include "daemon-client/request.hpp"

namespace tavrin::calls {
namespace {

constexpr std::string_view kLogTarget = "tavrin_lib::calls::engine";

const char* bool_text(bool b) {
  return b ? "true" : "false";
}

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

// Clears `running` however the run ends, an exception included.
struct RunningGuard {
  std::atomic<bool>& running;
  ~RunningGuard() { running.store(false); }
};

Task<std::expected<call::PathProbeOutcome, std::string>> run_on_pool(
    Runtime* runtime, std::vector<call::rtc::IceServer> servers) {
  // The list stays in this frame: GCC 12 destroys a closure temporary inside
  // co_await twice, so the work captures by reference only.
  co_return co_await runtime->blocking([&servers] {
    return call::create_probe_offer(servers, timings().call_probe_gathering_wait);
  });
}

void store_result(PathProbeHolder& holder, const call::PathProbeOutcome& outcome) {
  json::Value result = stamp_probe_result(call::classify_connection_path(outcome), wall_clock_ms());
  std::lock_guard lock(holder.mu);
  holder.result = std::move(result);
}

}  // namespace

PathProbeRunner blocking_path_probe_runner(Runtime& runtime) {
  return [runtime = &runtime](std::vector<call::rtc::IceServer> servers) {
    return run_on_pool(runtime, std::move(servers));
  };
}

std::vector<call::rtc::IceServer> call_ice_servers_json(const json::Value& body) {
  const json::Value* list = body.find("ice_servers");
  return list ? read_ice_servers(*list) : std::vector<call::rtc::IceServer>{};
}

json::Value stamp_probe_result(json::Value result, std::uint64_t time_ms) {
  if (json::Object* object = result.if_object()) object->insert("checked_at_ms", time_ms);
  return result;
}

Task<void> probe_call_path(std::string why, std::shared_ptr<PathProbeHolder> holder,
                           daemon::DaemonClient client, PathProbeRunner runner) {
  if (holder->running.exchange(true)) co_return;
  RunningGuard guard{holder->running};

  bool flight_mode = false;
  std::string status_path = "/connectivity/status";
  Result<json::Value> status = co_await daemon::get_json(client, std::move(status_path));
  if (status) {
    const json::Value* member = status->find("flight_mode");
    flight_mode = member != nullptr && member->is_bool() && *member->if_bool();
  }

  std::vector<call::rtc::IceServer> servers;
  std::string ice_path = "/calls/ice";
  Result<json::Value> ice = co_await daemon::get_json(client, std::move(ice_path));
  if (ice) servers = call_ice_servers_json(*ice);

  if (servers.empty() || flight_mode) {
    const std::string count = std::to_string(servers.size());
    log::event(log::Level::Info, kLogTarget, "call path probe: skipped",
               {{"why", why}, {"flight_mode", bool_text(flight_mode)}, {"servers", count}});
    co_return;
  }

  std::expected<call::PathProbeOutcome, std::string> probed;
  std::optional<std::string> worker_failure;
  try {
    probed = co_await runner(std::move(servers));
  } catch (const std::exception& e) {
    worker_failure = e.what();
  } catch (...) {
    worker_failure = "probe worker failed";
  }
  if (worker_failure) probed = std::unexpected(std::move(*worker_failure));
  if (!probed) {
    log::event(log::Level::Warn, kLogTarget, "call path probe: failed",
               {{"why", why}, {"error", probed.error()}});
    co_return;
  }

  const call::PathProbeOutcome& o = *probed;
  const json::Value classified = call::classify_connection_path(o);
  const json::Value* best = classified.find("best");
  const std::string best_text = best && best->is_string() ? *best->if_string() : "none";
  log::event(log::Level::Info, kLogTarget, "call path probe: done",
             {{"why", why},
              {"best", best_text},
              {"host", bool_text(o.host)},
              {"srflx", bool_text(o.srflx)},
              {"relay_udp", bool_text(o.relay_udp)},
              {"relay_tcp", bool_text(o.relay_tcp)},
              {"relay_tls", bool_text(o.relay_tls)}});
  store_result(*holder, o);
}

}  // namespace tavrin::calls
