#include "media/log_excerpts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>

#include "base/fs.hpp"
#include "base/paths.hpp"

namespace tavrin::media {
namespace fs = std::filesystem;
namespace {

std::string shown(const fs::path& path) {
  return utf8_lossy(path.native());
}

// Lines of a file through one 8 KiB buffer. A carriage return before the
// line feed is dropped; lines that are not UTF-8 are skipped. A read error
// ends the file.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  std::optional<std::string> next() {
    while (true) {
      std::optional<std::string> line = next_raw();
      if (!line) return std::nullopt;
      if (is_valid_utf8(*line)) return line;
    }
  }

 private:
  std::optional<std::string> next_raw() {
    std::string line;
    bool any = false;
    while (true) {
      if (pos_ == end_) {
        if (done_ || !fill()) break;
      }
      any = true;
      const char* start = buffer_ + pos_;
      const char* stop = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
      if (!stop) {
        line.append(start, end_ - pos_);
        pos_ = end_;
        continue;
      }
      line.append(start, stop);
      pos_ += static_cast<std::size_t>(stop - start) + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (!any) return std::nullopt;
    return line;  // the last line, without a line feed
  }

  bool fill() {
    while (true) {
      const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        done_ = true;
        return false;
      }
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
};

UniqueFd open_for_reading(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

bool is_existing_dir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

// The lines around the lines that name a trace id.
LogExcerpt scan_for_trace_ids(LineReader& reader, const std::vector<std::string>& trace_ids,
                              const LogScanLimits& limits) {
  LogExcerpt excerpt;
  std::deque<std::string> before;
  std::uint64_t after = 0;
  bool gap = false;
  while (std::optional<std::string> line = reader.next()) {
    std::vector<const std::string*> found;
    for (const std::string& id : trace_ids)
      if (line->find(id) != std::string::npos) found.push_back(&id);

    if (found.empty()) {
      if (after > 0) {
        excerpt.lines.push_back(std::move(*line));
        if (excerpt.lines.size() >= limits.max_lines_per_excerpt) {
          excerpt.truncated = true;
          break;
        }
        --after;
      } else if (limits.context_lines == 0) {
        gap = true;
      } else {
        if (before.size() >= limits.context_lines) {
          before.pop_front();
          gap = true;
        }
        before.push_back(std::move(*line));
      }
      continue;
    }

    if (excerpt.lines.size() + before.size() + 1 > limits.max_lines_per_excerpt) {
      excerpt.truncated = true;
      break;
    }
    if (gap && before.size() == limits.context_lines && !excerpt.lines.empty())
      excerpt.lines.emplace_back(kExcerptSeparator);
    for (std::string& earlier : before) excerpt.lines.push_back(std::move(earlier));
    before.clear();
    excerpt.lines.push_back(std::move(*line));
    for (const std::string* id : found)
      if (std::find(excerpt.matched_trace_ids.begin(), excerpt.matched_trace_ids.end(), *id) ==
          excerpt.matched_trace_ids.end())
        excerpt.matched_trace_ids.push_back(*id);
    gap = false;
    after = limits.context_lines;
  }
  return excerpt;
}

// Keeps the first lines that fit into what is left of the output budget.
void apply_budget(LogExcerpt& excerpt, std::uint64_t remaining, std::uint64_t& used) {
  std::uint64_t sum = 0;
  std::size_t kept = 0;
  for (; kept < excerpt.lines.size(); ++kept) {
    const std::uint64_t next = sum + excerpt.lines[kept].size() + 1;
    if (next > remaining) break;
    sum = next;
  }
  if (kept < excerpt.lines.size()) {
    excerpt.lines.resize(kept);
    excerpt.truncated = true;
  }
  used += sum;
}

}  // namespace

std::vector<fs::path> list_log_files(const fs::path& dir, std::string_view prefix,
                                     std::uint64_t max_count) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    std::error_code status_ec;
    if (!fs::is_regular_file(it->path(), status_ec)) continue;
    if (!is_valid_utf8(name) || !name.starts_with(prefix)) continue;
    found.emplace_back(std::move(name), it->path());
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> paths;
  for (auto& [name, path] : found) {
    if (paths.size() >= max_count) break;
    paths.push_back(std::move(path));
  }
  return paths;
}

LogExcerpts collect_log_excerpts(const std::vector<LogSource>& sources,
                                 const std::vector<std::string>& trace_ids,
                                 const LogScanLimits& limits) {
  LogExcerpts out;
  std::uint64_t used = 0;
  auto dir_missing = [&out](const LogSource& source) {
    out.warnings.push_back(
        fmt::format("{} log dir not found at {}", source.label, shown(source.dir)));
  };

  if (!trace_ids.empty()) {
    for (const LogSource& source : sources) {
      if (!is_existing_dir(source.dir)) {
        dir_missing(source);
        continue;
      }
      for (const fs::path& file :
           list_log_files(source.dir, source.prefix, limits.max_files_per_source)) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(file, ec);
        if (ec) {
          out.warnings.push_back(fmt::format("could not stat {}", shown(file)));
          continue;
        }
        if (size > limits.max_file_bytes) {
          out.warnings.push_back(
              fmt::format("skipped oversized log file {} ({} bytes)", shown(file), size));
          continue;
        }
        if (used >= limits.max_output_bytes) {
          out.warnings.push_back(
              fmt::format("output cap reached; skipped remaining scan of {}", shown(file)));
          continue;
        }
        const std::uint64_t remaining = limits.max_output_bytes - used;
        UniqueFd fd = open_for_reading(file);
        if (fd.get() < 0) {
          out.warnings.push_back(fmt::format("could not read {}", shown(file)));
          continue;
        }
        LineReader reader(fd.get());
        LogExcerpt excerpt = scan_for_trace_ids(reader, trace_ids, limits);
        fd.reset();
        if (excerpt.lines.empty()) continue;
        excerpt.file = shown(file);
        excerpt.label = source.label;
        apply_budget(excerpt, remaining, used);
        out.excerpts.push_back(std::move(excerpt));
      }
    }
  }
  if (!out.excerpts.empty()) return out;

  // Nothing matched, or nothing was asked for: the end of the newest logs.
  for (const LogSource& source : sources) {
    if (!is_existing_dir(source.dir)) {
      if (trace_ids.empty()) dir_missing(source);
      continue;
    }
    const std::vector<fs::path> newest = list_log_files(source.dir, source.prefix, 1);
    if (newest.empty()) {
      out.warnings.push_back(fmt::format("no {} log files in {}", source.label, shown(source.dir)));
      continue;
    }
    UniqueFd fd = open_for_reading(newest.front());
    if (fd.get() < 0) {
      out.warnings.push_back(fmt::format("could not read {}", shown(newest.front())));
      continue;
    }
    LineReader reader(fd.get());
    std::deque<std::string> tail;
    while (std::optional<std::string> line = reader.next()) {
      if (limits.tail_lines == 0) continue;
      if (tail.size() >= limits.tail_lines) tail.pop_front();
      tail.push_back(std::move(*line));
    }
    fd.reset();
    if (used >= limits.max_output_bytes) continue;
    LogExcerpt excerpt{shown(newest.front()),
                       source.label,
                       std::vector<std::string>(std::make_move_iterator(tail.begin()),
                                                std::make_move_iterator(tail.end())),
                       {},
                       false,
                       true};
    apply_budget(excerpt, limits.max_output_bytes - used, used);
    out.excerpts.push_back(std::move(excerpt));
  }
  return out;
}

}  // namespace tavrin::media
