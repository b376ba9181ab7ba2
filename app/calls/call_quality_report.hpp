// The quality report of one call: a section per leg, for the legs that
// ended and the legs still live, under a line naming this build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/calls/call_media.hpp"
#include "call/quality.hpp"

namespace tavrin::calls {

// "Tavrin <version> (desktop, linux <architecture>)".
std::string quality_report_app_line();

// The ended legs in the order they ended, then every live leg sampled at
// `now_ms` on the quality clock, in table order.
std::vector<call::QualityReportRow> quality_report_rows(const CallEntry& entry,
                                                        std::uint64_t now_ms);

// The report text; `label` is "ended" for a call that is over. The caller
// holds the call table or owns the entry.
std::string write_call_quality_report(const CallEntry& entry,
                                      std::optional<std::string_view> label);

}  // namespace tavrin::calls
