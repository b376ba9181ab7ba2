#include "app/calls/call_health_monitor.hpp"

#include <chrono>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/calls/call_tasks.hpp"
#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/call_thread.hpp"
#include "call/health.hpp"
#include "call/quality.hpp"

namespace tavrin::calls {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMonitorTarget = "tavrin_lib::calls::engine";

bool leg_connected(const CallLeg& leg) {
  std::lock_guard lock(leg.state_text->mutex);
  return leg.state_text->value == "connected";
}

// The first connected leg, else the first leg; none without legs.
LegMediaHandle choose_leg(LegTable& legs) {
  std::lock_guard lock(legs.mutex);
  LegMediaHandle first;
  for (const auto& [peer, leg] : legs.value) {
    if (leg_connected(leg)) return leg.media;
    if (!first) first = leg.media;
  }
  return first;
}

void count_health_change(LegTable& legs) {
  std::lock_guard lock(legs.mutex);
  for (const auto& [peer, leg] : legs.value) {
    std::lock_guard stats(leg.stats->mutex);
    ++leg.stats->value.health_changes;
  }
}

// (restart counter, generation): the time of the last ICE restart stands
// for the counter, so each restart is a new marker.
call::IceRestartMarker restart_marker(IceRestartCell& cell) {
  std::lock_guard lock(cell.mutex);
  if (!cell.value) return {0, -1};
  return {static_cast<std::uint64_t>(cell.value->time_since_epoch().count()), 0};
}

// The leg's media, taken under its lock and used without it: a check runs
// slow tools (statistics waits, pactl, amixer, microphone restarts) that
// must not hold up the leg's other users.
std::shared_ptr<call::LegMedia> monitored_media(LegMediaCell& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

struct MonitoredLeg {
  std::string peer;
  CallLeg leg;
};

// Every leg, whatever its state: a leg without a selected path simply
// records nothing.
std::vector<MonitoredLeg> monitored_legs(LegTable& legs) {
  std::lock_guard lock(legs.mutex);
  std::vector<MonitoredLeg> out;
  for (const auto& [peer, leg] : legs.value) out.push_back({peer, leg});
  return out;
}

void sample_leg_stats(const std::string& call_id, const MonitoredLeg& named, bool quality) {
  const CallLeg& leg = named.leg;
  const std::shared_ptr<call::LegMedia> media = monitored_media(*leg.media);
  if (!media) return;
  const std::optional<std::string> report =
      call::fetch_leg_stats(*media, timings().call_health_stats_wait);
  if (!report) return;
  const call::IceRestartMarker marker = restart_marker(*leg.ice_restart_at);
  std::optional<call::ConnectionPathInfo> path;
  {
    std::lock_guard lock(leg.stats->mutex);
    path = call::update_leg_stats(*report, leg.stats->value, marker, quality,
                                  call::quality_clock_ms());
  }
  if (!path) return;
  std::lock_guard lock(leg.path->mutex);
  if (leg.path->value == path->kind) return;
  log::event(log::Level::Info, kMonitorTarget, "call media: connection path",
             {{"call", call_id},
              {"peer", named.peer},
              {"path", path->kind},
              {"local", path->local_type},
              {"remote", path->remote_type},
              {"protocol", path->transport}});
  leg.path->value = std::string(path->kind);
}

void log_frames(const std::string& call_id, const call::FrameCounters& counters,
                const call::CallHealthSnapshot& health) {
  using C = call::FrameCounters;
  const auto n = [&](C::Index i) { return std::to_string(counters.get(i)); };
  const std::string level =
      health.mic_level_dbfs ? std::to_string(*health.mic_level_dbfs) : std::string();
  log::event(log::Level::Info, kMonitorTarget, "call media frames",
             {{"call", call_id},
              {"sealed", n(C::FramesEncrypted)},
              {"opened", n(C::FramesDecrypted)},
              {"refused", n(C::FramesRefused)},
              {"audio_sealed", n(C::AudioSealed)},
              {"video_sealed", n(C::VideoSealed)},
              {"audio_opened", n(C::AudioOpened)},
              {"video_opened", n(C::VideoOpened)},
              {"video_gaps", n(C::VideoLosses)},
              {"video_dropped", n(C::VideoNotTaken)},
              {"video_unchecked", n(C::VideoWithoutId)},
              {"mic", health.mic},
              {"level_dbfs", level},
              {"camera", health.camera}});
}

}  // namespace

void run_call_health_monitor(const std::string& call_id, const std::weak_ptr<LegTable>& legs_ref,
                             const std::shared_ptr<call::FrameCounters>& counters,
                             const std::shared_ptr<Guarded<std::optional<json::Value>>>& health) {
  log::event(log::Level::Info, kMonitorTarget, "call health: watching the devices",
             {{"call", call_id}});
  std::uint32_t tick = 0;
  std::optional<json::Value> last_report;
  while (true) {
    std::this_thread::sleep_for(timings().call_health_interval);
    const std::shared_ptr<LegTable> legs = legs_ref.lock();
    if (!legs) return;
    const LegMediaHandle chosen = choose_leg(*legs);
    if (!chosen) continue;

    const auto began = Clock::now();
    std::optional<call::CallHealthSnapshot> result;
    Clock::duration waited{};
    {
      const std::shared_ptr<call::LegMedia> media = monitored_media(*chosen);
      waited = Clock::now() - began;
      // A leg whose media is already gone has nothing to look at.
      if (media) result = call::evaluate_call_health(*media);
    }
    if (!result) continue;
    const auto took = Clock::now() - began;
    if (took > timings().call_health_slow_check) {
      const auto ms = [](Clock::duration d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      };
      log::event(log::Level::Warn, kMonitorTarget, "call health: a device check was slow",
                 {{"call", call_id}, {"waited_ms", ms(waited)}, {"took_ms", ms(took)}});
    }
    json::Value report = call::write_call_health_json(*result);
    {
      std::lock_guard lock(health->mutex);
      health->value = report;
    }
    if (last_report && *last_report != report) count_health_change(*legs);
    last_report = std::move(report);

    if (tick % 4 == 0 || tick % 10 == 0) {
      for (const MonitoredLeg& leg : monitored_legs(*legs))
        sample_leg_stats(call_id, leg, tick % 10 == 0);
    }
    ++tick;
    if (tick % 10 == 0 && counters) log_frames(call_id, *counters, *result);
  }
}

void start_call_health_monitor(std::string call_id, std::weak_ptr<LegTable> legs,
                               std::shared_ptr<call::FrameCounters> counters,
                               std::shared_ptr<Guarded<std::optional<json::Value>>> health) {
  auto started = call::start_call_thread(
      [call_id, legs = std::move(legs), counters = std::move(counters),
       health = std::move(health)] { run_call_health_monitor(call_id, legs, counters, health); });
  if (!started) {
    // The call goes on without its health reports.
    log::event(log::Level::Error, kMonitorTarget, "call health: failed to spawn thread",
               {{"call", call_id}, {"error", started.error()}});
  }
}

}  // namespace tavrin::calls
