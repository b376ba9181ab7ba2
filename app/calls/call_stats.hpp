// What the page reads of a call while it runs and shortly after: the call's
// statistics object (frame counters, screen sharing, health, connection
// state and path, quality grade, per-leg detail) and its quality report.
// Nothing here changes state or waits on the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/calls/call_media.hpp"
#include "app/commands/dispatcher.hpp"
#include "base/json/value.hpp"
#include "call/quality.hpp"

namespace tavrin::calls {

// One leg as the statistics show it.
struct LegStatsEntry {
  std::string peer_id;
  std::string state;                // the leg's connection state text
  std::optional<std::string> path;  // none until a path is known
  json::Value quality;              // the newest quality point's sample, or null
};

// The entry of one leg of a call, its newest quality point sampled at
// `now_ms` on the quality clock; the point's grade is appended to `grades`.
// The caller holds the call's leg table.
LegStatsEntry next_leg_stats_entry(const std::string& peer_id, const CallLeg& leg,
                                   std::uint64_t now_ms, std::vector<call::QualityGrade>& grades);

// The call's connection: "connecting" without legs, else the first of
// "failed", "disconnected", "connecting", "closed" that any leg is in, else
// the first leg's state.
std::string aggregate_leg_connection(const std::vector<LegStatsEntry>& legs);
// The legs' common path, "mixed", or null when no leg has one.
json::Value aggregate_leg_path(const std::vector<LegStatsEntry>& legs);
// The worst grade as its name, or null without grades.
json::Value worst_leg_grade(const std::vector<call::QualityGrade>& grades);
// Whether a screen share can be offered: the TAVRIN_CALL_SCREEN value
// "pattern" or "none" decides; otherwise a backend must have been found
// (`backend` as the screen-share probe keeps it).
bool call_screen_shareable(const char* screen_env, std::uint8_t backend);

// The statistics object of a call, or null when the call has no media.
json::Value call_media_statistics(const CallMedia& media, const std::string& call_id);
// The live call's quality report, else the final report of a call that
// ended within the report keep time.
std::optional<std::string> call_diagnostics_text(const CallMedia& media,
                                                 const std::string& call_id);

// `call_media_stats` and `call_media_diagnostics`.
void register_call_stats_commands(app::CommandRegistry& registry);

}  // namespace tavrin::calls
