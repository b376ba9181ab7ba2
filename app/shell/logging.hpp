// Logging set-up of the desktop client: a target filter that can be replaced
// at run time, a log file per UTC day ("desktop.log.YYYY-MM-DD") and standard
// error, installed behind the logging facade of base/log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"
#include "base/result.hpp"

namespace tavrin::shell {

// The filter: directives "target=level", "target" (everything of it) or a
// bare level for all other targets. A directive's target covers itself and
// every target below it ("a" covers "a::b", not "ab"); the longest match
// decides. Levels: trace, debug, info, warn, error, off (any letter case).
// Without a bare level, other targets log errors only.
struct LogFilter {
  struct Directive {
    std::string target;
    std::optional<log::Level> max;  // none: off
  };
  std::optional<log::Level> fallback = log::Level::Error;  // none: off
  std::vector<Directive> directives;

  bool enabled(log::Level level, std::string_view target) const;

  // Every directive must parse; for the environment variable.
  static std::optional<LogFilter> parse_strict(std::string_view text);
  // Directives that do not parse are skipped; for the configured level.
  static LogFilter parse_lenient(std::string_view text);
};

// The environment variable whose filter replaces the configured level.
inline constexpr const char* kLogFilterEnv = "TAVRIN_LOG";

// The filter in force, read for every event and replaced by a reload.
class ReloadableFilter {
 public:
  explicit ReloadableFilter(LogFilter filter) : filter_(std::move(filter)) {}
  bool enabled(log::Level level, std::string_view target) const {
    std::shared_lock lock(mutex_);
    return filter_.enabled(level, target);
  }
  void replace(LogFilter filter) {
    std::unique_lock lock(mutex_);
    filter_ = std::move(filter);
  }

 private:
  mutable std::shared_mutex mutex_;
  LogFilter filter_;
};

// The reload handle kept as application state. It does not keep the logging
// system alive.
class LogFilterHandle {
 public:
  explicit LogFilterHandle(std::weak_ptr<ReloadableFilter> filter) : filter_(std::move(filter)) {}
  // Fails when the logging system is gone; the filter in force stays.
  Result<void> reload(LogFilter filter) const;
  // The level-command road: a text in the "level" syntax, read leniently.
  Result<void> reload_level_text(std::string_view text) const;

 private:
  std::weak_ptr<ReloadableFilter> filter_;
};

// "log-config.json" of the data directory: its text "level", else "info".
std::string configured_level_text(const std::filesystem::path& data_dir);
// The filter from the environment variable when it parses, else from the text.
LogFilter initial_filter(std::string_view level_text);
// TAVRIN_DESKTOP_LOG_DIR when set and not empty, else <data>/logs/desktop.
std::filesystem::path desktop_log_dir(const std::filesystem::path& data_dir);
// Colours on standard error unless NO_COLOR is set and not empty.
bool console_colours_wanted();

// "desktop.log.2026-12-16" for an instant of that UTC day.
std::string daily_log_file_name(std::string_view prefix,
                                std::chrono::system_clock::time_point when);

// Writes "<prefix>.<UTC date>" in `dir`, switching files at the first event
// of a new UTC day. Lines are appended and flushed one by one, so an
// immediate process exit loses nothing. Thread-safe.
class DailyFile {
 public:
  DailyFile(std::filesystem::path dir, std::string prefix);
  ~DailyFile();
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Opens today's file; the set-up fails when this fails.
  Result<void> open_for(std::chrono::system_clock::time_point now);
  // Writes one line, stamped with `when` (UTC), into the file of that day.
  void write_line(std::chrono::system_clock::time_point when, std::string_view line);
  void flush();
  std::filesystem::path current_path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The time stamp of a line: "2026-12-16T21:03:04.123456Z".
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// The backend installed behind the facade: the filter, the file and
// standard error.
class ShellLogBackend final : public log::Backend {
 public:
  using Now = std::chrono::system_clock::time_point (*)();
  ShellLogBackend(std::shared_ptr<ReloadableFilter> filter, std::unique_ptr<DailyFile> file,
                  bool colours, Now now = nullptr);
  bool enabled(log::Level level, std::string_view target) const override;
  void write(log::Level level, std::string_view body) override;
  void write_to_file(log::Level level, std::string_view body) override;
  void flush() override;

  // The console line for a body (without the line break); for tests.
  static std::string console_line(std::string_view stamp, log::Level level, std::string_view body,
                                  bool colours);

 private:
  std::shared_ptr<ReloadableFilter> filter_;
  std::unique_ptr<DailyFile> file_;
  bool colours_;
  Now now_;
};

// Passes GLib's log records (GTK, WebKit, GIO) into the facade with the
// target "glib::<domain>"; GLib allows this once per process.
void bridge_glib_logging();
// The facade level of a GLib log level.
log::Level glib_level(int glib_log_level);

// Today's file in `dir`, made with its missing folders (0777 less the
// umask); the error says which folder or file could not be made, and why.
Result<std::unique_ptr<DailyFile>> open_log_file(const std::filesystem::path& dir,
                                                 std::chrono::system_clock::time_point now);

// The whole set-up. A log file that cannot be opened leaves standard error
// alone, and `without_file` (when given) the reason: a launch that hands
// over needs no file, and one that runs says so once. On failure the text to
// print before exiting with 101: "failed to set global default subscriber".
Result<LogFilterHandle> setup_logging(std::optional<std::string>* without_file = nullptr);

}  // namespace tavrin::shell
