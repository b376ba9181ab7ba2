#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/calls/call_service_api.hpp"
#include "app/calls/call_tasks.hpp"
#include "app/calls/pool_release.hpp"
#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/controls.hpp"

namespace tavrin::calls {
namespace {

constexpr std::string_view kKeyLogTarget = "tavrin_lib::calls::engine";

// The key id carries the own index, so a grant that changes only the index
// is a new key for the peers as well.
bool same_call_key(const CallKeyGrant& a, const CallKeyGrant& b) {
  return a.epoch == b.epoch && a.key == b.key && a.own_index == b.own_index;
}

Task<void> run_call_key_follower(Runtime* runtime, daemon::DaemonClient client, std::string call_id,
                                 std::weak_ptr<call::CallEngine> engine,
                                 std::shared_ptr<call::FrameCounters> counters,
                                 CallKeyGrant current) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kRefused = call::FrameCounters::FramesRefused;
  Clock::time_point last_check = Clock::now();
  std::uint64_t seen_refusals = counters->get(kRefused);
  while (!engine.expired()) {
    co_await sleep_for(timings().call_key_tick);
    if (engine.expired()) co_return;
    const Clock::time_point now = Clock::now();
    const Clock::duration elapsed = now - last_check;
    const std::uint64_t refusals = counters->get(kRefused);
    const bool due = elapsed >= timings().call_key_check_interval ||
                     (refusals > seen_refusals && elapsed >= timings().call_key_refused_wait);
    if (!due) continue;
    last_check = now;
    seen_refusals = refusals;

    Result<json::Value> answer = co_await request_call_key(client, call_id);
    if (!answer) continue;
    std::optional<CallKeyGrant> grant = read_call_key_grant(*answer);
    if (!grant || same_call_key(*grant, current)) continue;

    std::shared_ptr<call::CallEngine> strong = engine.lock();
    if (!strong) co_return;
    call::set_call_key(*strong, grant->epoch, grant->key, grant->own_index);
    release_on_blocking_pool(*runtime, std::move(strong));
    const std::string from = std::to_string(current.epoch);
    const std::string to = std::to_string(grant->epoch);
    log::event(log::Level::Info, kKeyLogTarget, "call key follows the group",
               {{"call", call_id}, {"from", from}, {"to", to}});
    current = std::move(*grant);
  }
}

}  // namespace

void spawn_call_key_follower(Runtime& runtime, daemon::DaemonClient client, std::string call_id,
                             std::weak_ptr<call::CallEngine> engine, CallKeyGrant key) {
  std::shared_ptr<call::FrameCounters> counters;
  if (std::shared_ptr<call::CallEngine> strong = engine.lock()) counters = strong->frame_counters;
  if (!counters) return;
  runtime.spawn(run_call_key_follower(&runtime, std::move(client), std::move(call_id),
                                      std::move(engine), std::move(counters), std::move(key)));
}

}  // namespace tavrin::calls
