// The error report the support screen sends: versions, the operating system,
// where the logs are, and the log lines around the trace ids the page names
// (the newest lines of each log when none match).
#pragma once

#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "media/log_excerpts.hpp"

namespace tavrin::app {

struct ErrorReport {
  std::string desktop_version;
  json::Value daemon_version;  // the service's "/version" answer; null without one
  std::string os;
  std::vector<std::string> log_dirs;
  std::vector<media::LogExcerpt> excerpts;
  std::vector<std::string> warnings;  // discovery's first, then the scan's
};

// "linux x86_64": the system and processor this build is for.
std::string build_os_text();

// Trimmed, blanks dropped, repeats dropped (first kept), at most ten.
std::vector<std::string> prepare_trace_ids(const std::vector<std::string>& ids);

void register_error_report_commands(CommandRegistry& registry);

}  // namespace tavrin::app

template <>
inline constexpr auto tavrin::json::record_of<tavrin::app::ErrorReport> =
    json::record("ErrorReport", json::member("desktop_version", &app::ErrorReport::desktop_version),
                 json::member("daemon_version", &app::ErrorReport::daemon_version),
                 json::member("os", &app::ErrorReport::os),
                 json::member("log_dirs", &app::ErrorReport::log_dirs),
                 json::member("excerpts", &app::ErrorReport::excerpts),
                 json::member("warnings", &app::ErrorReport::warnings));
