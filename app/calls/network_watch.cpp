#include "app/calls/network_watch.hpp"

#include <utility>

#include "base/async/timing.hpp"

namespace tavrin::calls {
namespace {

// Network changes that leave the machine in flight mode have no path to find.
bool asks_for_probe(const daemon::ServiceEvent& event) {
  if (event.event != "network_changed") return false;
  const json::Value* flight_mode = event.data.find("flight_mode");
  return !(flight_mode != nullptr && flight_mode->is_bool() && *flight_mode->if_bool());
}

}  // namespace

void start_network_watch(const CallMedia& media, daemon::DaemonClient client, Runtime& runtime) {
  // Subscribed before the task starts, so changes during its first sleep wait
  // in the subscription.
  BroadcastReceiver<daemon::ServiceEvent> events = client.subscribe_events();
  runtime.spawn(run_network_watch(media.last_path_probe(), std::move(events), std::move(client),
                                  blocking_path_probe_runner(runtime)));
}

Task<void> run_network_watch(std::shared_ptr<PathProbeHolder> holder,
                             BroadcastReceiver<daemon::ServiceEvent> events,
                             daemon::DaemonClient client, PathProbeRunner runner) {
  co_await sleep_for(timings().call_path_probe_delay);
  std::string why = "start-up";
  co_await probe_call_path(why, holder, client, runner);
  while (true) {
    BroadcastItem<daemon::ServiceEvent> item = co_await events.recv();
    if (item.kind == BroadcastItem<daemon::ServiceEvent>::Kind::Closed) co_return;
    if (item.kind == BroadcastItem<daemon::ServiceEvent>::Kind::Lagged) continue;
    if (!asks_for_probe(*item.value)) continue;
    why = "network change";
    co_await probe_call_path(why, holder, client, runner);
  }
}

}  // namespace tavrin::calls
