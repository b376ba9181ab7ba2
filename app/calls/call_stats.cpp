#include "app/calls/call_stats.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "app/calls/call_quality_report.hpp"
#include "base/json/record.hpp"
#include "call/capture/screen_backend.hpp"

namespace tavrin::calls {

LegStatsEntry next_leg_stats_entry(const std::string& peer_id, const CallLeg& leg,
                                   std::uint64_t now_ms, std::vector<call::QualityGrade>& grades) {
  LegStatsEntry entry{peer_id, "connecting", std::nullopt, json::Value()};
  std::optional<call::QualityPoint> latest;
  if (leg.stats) {
    std::lock_guard lock(leg.stats->mutex);
    latest = call::take_call_quality_sample(leg.stats->value, now_ms).latest;
  }
  if (latest) {
    grades.push_back(latest->grade);
    entry.quality = json::to_value(call::call_quality_sample(*latest));
  }
  if (leg.state_text) {
    std::lock_guard lock(leg.state_text->mutex);
    entry.state = std::string(leg.state_text->value);
  }
  if (leg.path) {
    std::lock_guard lock(leg.path->mutex);
    entry.path = leg.path->value;
  }
  return entry;
}

std::string aggregate_leg_connection(const std::vector<LegStatsEntry>& legs) {
  if (legs.empty()) return "connecting";
  for (std::string_view state : {"failed", "disconnected", "connecting", "closed"}) {
    if (std::ranges::any_of(legs, [&](const LegStatsEntry& leg) { return leg.state == state; })) {
      return std::string(state);
    }
  }
  return legs.front().state;
}

json::Value aggregate_leg_path(const std::vector<LegStatsEntry>& legs) {
  const std::string* common = nullptr;
  for (const LegStatsEntry& leg : legs) {
    if (!leg.path) continue;
    if (!common) {
      common = &*leg.path;
    } else if (*common != *leg.path) {
      return json::Value("mixed");
    }
  }
  return common ? json::Value(*common) : json::Value();
}

json::Value worst_leg_grade(const std::vector<call::QualityGrade>& grades) {
  if (grades.empty()) return json::Value();
  return json::to_value(*std::ranges::max_element(grades));
}

bool call_screen_shareable(const char* screen_env, std::uint8_t backend) {
  if (screen_env) {
    const std::string_view value(screen_env);
    if (value == "pattern") return true;
    if (value == "none") return false;
  }
  return backend != call::capture::kScreenBackendNone &&
         backend != call::capture::kScreenBackendPending;
}

json::Value call_media_statistics(const CallMedia& media, const std::string& call_id) {
  std::lock_guard lock(media.calls.mutex);
  auto call = media.calls.value.find(call_id);
  if (call == media.calls.value.end()) return json::Value();
  const CallEntry& entry = call->second;

  std::vector<LegStatsEntry> legs;
  std::vector<call::QualityGrade> grades;
  if (entry.legs) {
    const std::uint64_t now_ms = call::quality_clock_ms();
    std::lock_guard legs_lock(entry.legs->mutex);
    for (const auto& [peer_id, leg] : entry.legs->value) {
      legs.push_back(next_leg_stats_entry(peer_id, leg, now_ms, grades));
    }
  }

  json::Object stats;
  // The first nine counters are the ones the page reads.
  for (std::size_t i = 0; i < call::FrameCounters::VideoWithoutId; ++i) {
    const auto index = static_cast<call::FrameCounters::Index>(i);
    const std::uint64_t count = entry.engine ? entry.engine->frame_counters->get(index) : 0;
    stats.insert(std::string(call::FrameCounters::kNames[i]), json::Value(count));
  }
  stats.insert("sharing", json::Value(entry.engine && call::engine_screen_sharing(*entry.engine)));
  stats.insert("can_share",
               json::Value(call_screen_shareable(std::getenv("TAVRIN_CALL_SCREEN"),
                                                 call::capture::probed_screen_share_backend())));
  json::Value health;
  if (entry.health) {
    std::lock_guard health_lock(entry.health->mutex);
    if (entry.health->value) health = *entry.health->value;
  }
  stats.insert("health", std::move(health));
  stats.insert("connection", json::Value(aggregate_leg_connection(legs)));
  stats.insert("path", aggregate_leg_path(legs));
  stats.insert("grade", worst_leg_grade(grades));
  json::Object leg_objects;
  for (LegStatsEntry& leg : legs) {
    leg_objects.insert(
        leg.peer_id,
        json::Value::object({{"connection", json::Value(leg.state)},
                             {"path", leg.path ? json::Value(*leg.path) : json::Value()},
                             {"quality", std::move(leg.quality)}}));
  }
  stats.insert("legs", json::Value(std::move(leg_objects)));
  stats.insert("video_on", json::Value(entry.video_on && entry.video_on->load()));
  stats.insert("on_hold", json::Value(entry.hold_memory[0] != kNotOnHold));
  return json::Value(std::move(stats));
}

std::optional<std::string> call_diagnostics_text(const CallMedia& media,
                                                 const std::string& call_id) {
  {
    std::lock_guard lock(media.calls.mutex);
    auto call = media.calls.value.find(call_id);
    if (call != media.calls.value.end()) {
      return write_call_quality_report(call->second, std::nullopt);
    }
  }
  std::lock_guard reports_lock(media.recent_call_reports.mutex);
  return media.recent_call_reports.value.find(call_id, call::RecentCallReports::Clock::now());
}

}  // namespace tavrin::calls
