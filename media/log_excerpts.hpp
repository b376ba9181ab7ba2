// The log lines that belong to failed operations, found by their trace ids
// in the desktop's and the service's log files, for the error report; the
// tail of the newest log of each source when nothing matches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tavrin::media {

struct LogSource {
  std::string label;          // names the log in excerpts and warnings
  std::filesystem::path dir;  // where its files are
  std::string prefix;         // what its file names start with
};

// The error report's limits are the defaults.
struct LogScanLimits {
  std::uint64_t max_files_per_source = 3;
  std::uint64_t context_lines = 2;
  std::uint64_t max_lines_per_excerpt = 80;
  // Every excerpt line together, each counted as its length plus one.
  std::uint64_t max_output_bytes = 65536;
  std::uint64_t tail_lines = 40;
  std::uint64_t max_file_bytes = 268435456;
};

struct LogExcerpt {
  std::string file;  // the path as text, bytes that are not UTF-8 replaced
  std::string label;
  std::vector<std::string> lines;
  std::vector<std::string> matched_trace_ids;  // each once, by first appearance
  bool truncated = false;
  bool is_tail_fallback = false;
  friend bool operator==(const LogExcerpt&, const LogExcerpt&) = default;
};

struct LogExcerpts {
  std::vector<LogExcerpt> excerpts;
  std::vector<std::string> warnings;  // in the order they arose
};

// Put between two groups of lines that are not adjacent in the file.
inline constexpr std::string_view kExcerptSeparator = "\u22EF";

// The regular files (links followed) in `dir` whose UTF-8 names start with
// `prefix`, greatest name first, at most `max_count`. Never fails.
std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& dir,
                                                  std::string_view prefix, std::uint64_t max_count);

// Never fails: every problem becomes a warning.
LogExcerpts collect_log_excerpts(const std::vector<LogSource>& sources,
                                 const std::vector<std::string>& trace_ids,
                                 const LogScanLimits& limits = {});

}  // namespace tavrin::media

template <>
inline constexpr auto tavrin::json::record_of<tavrin::media::LogExcerpt> =
    json::record("LogExcerpt", json::member("file", &media::LogExcerpt::file),
                 json::member("label", &media::LogExcerpt::label),
                 json::member("lines", &media::LogExcerpt::lines),
                 json::member("matched_trace_ids", &media::LogExcerpt::matched_trace_ids),
                 json::member("truncated", &media::LogExcerpt::truncated),
                 json::member("is_tail_fallback", &media::LogExcerpt::is_tail_fallback));
