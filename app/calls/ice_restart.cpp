#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/calls/call_service_api.hpp"
#include "app/calls/call_signalling.hpp"
#include "app/calls/call_tasks.hpp"
#include "app/calls/pool_release.hpp"
#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/negotiation.hpp"

namespace tavrin::calls {
namespace {

constexpr std::string_view kRestartLogTarget = "tavrin_lib::calls::engine";
using Clock = std::chrono::steady_clock;

// Takes the restart slot of the leg: false while the last attempt is more
// recent than the restart interval. Read, compare and store under one lock,
// so a command and the leg's own task cannot both go ahead.
bool take_restart_slot(IceRestartCell& restart_at) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(restart_at.mutex);
  if (restart_at.value && now - *restart_at.value < timings().ice_restart_interval) return false;
  restart_at.value = now;
  return true;
}

void warn_restart(std::string_view message, const std::string& call_id, const std::string& peer_id,
                  const std::string& error) {
  log::event(log::Level::Warn, kRestartLogTarget, message,
             {{"call", call_id}, {"peer", peer_id}, {"error", error}});
}

std::string_view read_leg_state(const Guarded<std::string_view>& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

std::optional<Clock::time_point> read_restart_at(const IceRestartCell& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

struct LegEventTask {
  Runtime* runtime = nullptr;
  daemon::DaemonClient client;
  std::string call_id;
  std::string peer_id;
  std::weak_ptr<LegMediaCell> media;
  // Written by the leg's event callback, which sees every change; the
  // channel carries only the wake-ups, so the task reads the state here.
  std::shared_ptr<Guarded<std::string_view>> state_text;
  std::shared_ptr<IceRestartCell> ice_restart_at;
  bool caller = false;
  QueueReceiver<call::LegEvent> events;
};

// A wake-up is a change to "disconnected" or "failed"; anything else in the
// channel is passed over.
bool is_wake_up(const call::LegEvent& event) {
  const auto* state = std::get_if<call::LegConnectionState>(&event);
  return state && (*state == call::LegConnectionState::Disconnected ||
                   *state == call::LegConnectionState::Failed);
}

// One pass per wake-up, each with a fresh reading of the state: a leg back
// within the grace is left alone.
Task<void> run_leg_event_task(LegEventTask task) {
  while (true) {
    Received<call::LegEvent> got = co_await task.events.recv();
    if (got.status != RecvStatus::Ok) co_return;  // the leg's callback is gone
    if (!is_wake_up(*got.value)) continue;

    const Clock::time_point changed_at = Clock::now();
    if (read_leg_state(*task.state_text) == "disconnected") {
      co_await sleep_for(timings().leg_disconnect_grace);
    }
    const std::string_view state = read_leg_state(*task.state_text);
    const std::optional<Clock::time_point> last_restart = read_restart_at(*task.ice_restart_at);
    const Clock::time_point now = Clock::now();
    const bool lost =
        (state == "disconnected" && now - changed_at >= timings().leg_disconnect_grace) ||
        state == "failed";
    const bool allowed = !last_restart || now - *last_restart >= timings().ice_restart_interval;
    if (!task.caller || !lost || !allowed) continue;

    LegMediaHandle media = task.media.lock();
    if (!media) co_return;  // the leg has ended
    co_await restart_leg_ice(*task.runtime, task.call_id, task.peer_id, task.client,
                             std::move(media), task.ice_restart_at);
  }
}

// The restart of `restart_leg_ice`, on media its caller keeps alive.
Task<bool> offer_ice_restart(Runtime& runtime, const std::string& call_id,
                             const std::string& peer_id, daemon::DaemonClient& client,
                             const LegMediaHandle& media, IceRestartCell& restart_at) {
  if (!take_restart_slot(restart_at)) co_return false;

  auto work = [&media]() -> std::expected<call::CallDescription, std::string> {
    std::lock_guard lock(media->mutex);
    if (!media->value) return std::unexpected(std::string("the leg has no media"));
    return call::create_ice_restart_offer(*media->value, timings().call_gathering_wait);
  };
  std::expected<std::expected<call::CallDescription, std::string>, std::string> made =
      co_await runtime.blocking_to_end(work);
  // The slot stays taken after a failure: the next attempt waits its turn.
  if (!made || !*made) {
    warn_restart("call media: ICE restart failed", call_id, peer_id,
                 made ? made->error() : made.error());
    co_return false;
  }
  const call::CallDescription& offer = **made;
  const std::string candidates = std::to_string(offer.candidates.size());
  log::event(log::Level::Info, kRestartLogTarget, "call media: ICE restart offer out",
             {{"call", call_id}, {"peer", peer_id}, {"candidates", candidates}});
  log_description_candidates(call_id, peer_id, "restart out", offer);

  json::Value body = write_call_description_json("offer", offer, peer_id);
  Result<json::Value> sent = co_await request_call_description(client, call_id, std::move(body));
  if (!sent) {
    warn_restart("call media: ICE restart offer not sent", call_id, peer_id,
                 sent.error().chain_text());
    co_return false;
  }
  co_return true;
}

}  // namespace

Task<bool> restart_leg_ice(Runtime& runtime, std::string call_id, std::string peer_id,
                           daemon::DaemonClient client, LegMediaHandle media,
                           std::shared_ptr<IceRestartCell> restart_at) {
  const bool sent =
      co_await offer_ice_restart(runtime, call_id, peer_id, client, media, *restart_at);
  // Had the leg ended meanwhile, this was its media's last reference.
  release_on_blocking_pool(runtime, std::move(media));
  co_return sent;
}

void spawn_leg_event_task(Runtime& runtime, daemon::DaemonClient client, std::string call_id,
                          std::string peer_id, const CallLeg& leg,
                          QueueReceiver<call::LegEvent> events) {
  LegEventTask task{&runtime,           std::move(client), std::move(call_id),
                    std::move(peer_id), leg.media,         leg.state_text,
                    leg.ice_restart_at, leg.caller,        std::move(events)};
  runtime.spawn(run_leg_event_task(std::move(task)));
}

}  // namespace tavrin::calls
