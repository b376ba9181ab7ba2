#include "app/calls/call_quality_report.hpp"

#include <mutex>

#include "base/version.hpp"

namespace tavrin::calls {

namespace {

#if defined(__x86_64__)
constexpr std::string_view kReportArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kReportArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kReportArch = "x86";
#else
constexpr std::string_view kReportArch = "unknown";
#endif

}  // namespace

std::string quality_report_app_line() {
  std::string line = "Tavrin ";
  line += kPackageVersion;
  line += " (desktop, linux ";
  line += kReportArch;
  line += ')';
  return line;
}

std::vector<call::QualityReportRow> quality_report_rows(const CallEntry& entry,
                                                        std::uint64_t now_ms) {
  std::vector<call::QualityReportRow> rows;
  for (const EndedLegRecord& ended : entry.ended_legs) {
    rows.push_back({ended.peer_id, ended.transport, ended.summary});
  }
  if (!entry.legs) return rows;
  std::lock_guard legs_lock(entry.legs->mutex);
  for (const auto& [peer_id, leg] : entry.legs->value) {
    if (!leg.stats) continue;
    std::lock_guard stats_lock(leg.stats->mutex);
    rows.push_back({peer_id, leg.stats->value.transport,
                    call::take_call_quality_sample(leg.stats->value, now_ms)});
  }
  return rows;
}

std::string write_call_quality_report(const CallEntry& entry,
                                      std::optional<std::string_view> label) {
  std::vector<call::QualityReportRow> rows = quality_report_rows(entry, call::quality_clock_ms());
  return call::build_call_quality_report(
      quality_report_app_line(), entry.video_on && entry.video_on->load(), label, std::move(rows));
}

}  // namespace tavrin::calls
