#include "app/shell/logging.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/shell/app_paths.hpp"
#include "base/fs.hpp"
#include "base/json/reader.hpp"

namespace tavrin::shell {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Some(level), Some(nullopt) for "off", nullopt when not a level word.
std::optional<std::optional<log::Level>> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, std::optional<log::Level>> kWords[] = {
      {"trace", log::Level::Trace}, {"debug", log::Level::Debug},  {"info", log::Level::Info},
      {"warn", log::Level::Warn},   {"warning", log::Level::Warn}, {"error", log::Level::Error},
      {"off", std::nullopt},
  };
  const std::string w = ascii_lower(trim(word));
  for (const auto& [name, level] : kWords) {
    if (w == name) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

enum class DirectiveKind { Fallback, Target, Bad, Empty };

DirectiveKind parse_directive(std::string_view text, LogFilter::Directive& out,
                              std::optional<log::Level>& level) {
  text = trim(text);
  if (text.empty()) return DirectiveKind::Empty;
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (auto l = parse_level(text)) {
      level = *l;
      return DirectiveKind::Fallback;
    }
    if (!valid_target(text)) return DirectiveKind::Bad;
    out = {std::string(text), log::Level::Trace};
    return DirectiveKind::Target;
  }
  std::string_view target = trim(text.substr(0, eq));
  auto l = parse_level(text.substr(eq + 1));
  if (!l || !valid_target(target)) return DirectiveKind::Bad;
  out = {std::string(target), *l};
  return DirectiveKind::Target;
}

std::optional<LogFilter> parse_filter(std::string_view text, bool strict) {
  LogFilter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    LogFilter::Directive d;
    std::optional<log::Level> level;
    switch (parse_directive(piece, d, level)) {
      case DirectiveKind::Fallback:
        filter.fallback = level;
        break;
      case DirectiveKind::Target:
        filter.directives.push_back(std::move(d));
        break;
      case DirectiveKind::Bad:
        if (strict) return std::nullopt;
        break;
      case DirectiveKind::Empty:
        break;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  if (target.size() == directive.size()) return true;
  return target.substr(directive.size()).starts_with("::");
}

}  // namespace

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives)
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  const std::optional<log::Level>& max = best ? best->max : fallback;
  return max && level >= *max;
}

std::optional<LogFilter> LogFilter::parse_strict(std::string_view text) {
  if (trim(text).empty()) return std::nullopt;
  return parse_filter(text, true);
}

LogFilter LogFilter::parse_lenient(std::string_view text) {
  return *parse_filter(text, false);
}

Result<void> LogFilterHandle::reload(LogFilter filter) const {
  auto live = filter_.lock();
  if (!live) return std::unexpected(Error("the logging system is gone"));
  live->replace(std::move(filter));
  return {};
}

Result<void> LogFilterHandle::reload_level_text(std::string_view text) const {
  return reload(LogFilter::parse_lenient(text));
}

std::string configured_level_text(const fs::path& data_dir) {
  auto bytes = read_file(data_dir / "log-config.json");
  if (!bytes) return "info";
  auto value = json::parse(*bytes);
  if (!value) return "info";
  const json::Value* level = value->find("level");
  if (!level || !level->is_string()) return "info";
  return *level->if_string();
}

LogFilter initial_filter(std::string_view level_text) {
  if (const char* env = std::getenv(kLogFilterEnv)) {
    if (auto f = LogFilter::parse_strict(env)) return *f;
  }
  return LogFilter::parse_lenient(level_text);
}

fs::path desktop_log_dir(const fs::path& data_dir) {
  if (const char* v = std::getenv("TAVRIN_DESKTOP_LOG_DIR"); v && *v) return fs::path(v);
  return data_dir / "logs" / "desktop";
}

bool console_colours_wanted() {
  const char* v = std::getenv("NO_COLOR");
  return !(v && *v);
}

namespace {

std::tm utc_parts(system_clock::time_point when) {
  std::time_t t = system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string daily_log_file_name(std::string_view prefix, system_clock::time_point when) {
  std::tm tm = utc_parts(when);
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return std::string(prefix) + "." + date;
}

std::string utc_timestamp(system_clock::time_point when) {
  std::tm tm = utc_parts(when);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() %
      1000000;
  if (micros < 0) micros += 1000000;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

struct DailyFile::Impl {
  fs::path dir;
  std::string prefix;
  std::mutex mutex;
  UniqueFd fd;
  std::string day;  // file name of the open file
};

DailyFile::DailyFile(fs::path dir, std::string prefix) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(dir);
  impl_->prefix = std::move(prefix);
}

DailyFile::~DailyFile() = default;

namespace {

Result<UniqueFd> open_append(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    const int why = errno;
    return std::unexpected(Error(path.string() + ": " + std::generic_category().message(why)));
  }
  return UniqueFd(fd);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log line that cannot be written is dropped
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<void> DailyFile::open_for(system_clock::time_point now) {
  std::lock_guard lock(impl_->mutex);
  std::string name = daily_log_file_name(impl_->prefix, now);
  auto fd = open_append(impl_->dir / name);
  if (!fd) return std::unexpected(fd.error());
  impl_->fd = std::move(*fd);
  impl_->day = std::move(name);
  return {};
}

void DailyFile::write_line(system_clock::time_point when, std::string_view line) {
  std::lock_guard lock(impl_->mutex);
  std::string name = daily_log_file_name(impl_->prefix, when);
  if (name != impl_->day || impl_->fd.get() < 0) {
    auto fd = open_append(impl_->dir / name);
    if (!fd) return;  // keeps writing nowhere until a later day opens
    impl_->fd = std::move(*fd);
    impl_->day = std::move(name);
  }
  // One write per line, so lines of several threads never interleave.
  std::string out(line);
  out += '\n';
  write_all(impl_->fd.get(), out);
}

void DailyFile::flush() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->fd.get() >= 0) ::fdatasync(impl_->fd.get());
}

fs::path DailyFile::current_path() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->day.empty() ? fs::path() : impl_->dir / impl_->day;
}

ShellLogBackend::ShellLogBackend(std::shared_ptr<ReloadableFilter> filter,
                                 std::unique_ptr<DailyFile> file, bool colours, Now now)
    : filter_(std::move(filter)), file_(std::move(file)), colours_(colours), now_(now) {}

bool ShellLogBackend::enabled(log::Level level, std::string_view target) const {
  return filter_->enabled(level, target);
}

namespace {

std::string_view padded_level(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return "TRACE";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Info:
      return " INFO";
    case log::Level::Warn:
      return " WARN";
    case log::Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::string_view colour_of(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return "\x1b[35m";
    case log::Level::Debug:
      return "\x1b[34m";
    case log::Level::Info:
      return "\x1b[32m";
    case log::Level::Warn:
      return "\x1b[33m";
    case log::Level::Error:
      return "\x1b[31m";
  }
  return "";
}

std::mutex g_console_mutex;

}  // namespace

std::string ShellLogBackend::console_line(std::string_view stamp, log::Level level,
                                          std::string_view body, bool colours) {
  std::string out;
  out.reserve(stamp.size() + body.size() + 24);
  if (colours) out += "\x1b[2m";
  out += stamp;
  if (colours) out += "\x1b[0m";
  out += ' ';
  if (colours) out += colour_of(level);
  out += padded_level(level);
  if (colours) out += "\x1b[0m";
  out += ' ';
  out += log::escape_control_bytes(body);
  return out;
}

void ShellLogBackend::write(log::Level level, std::string_view body) {
  system_clock::time_point when = now_ ? now_() : system_clock::now();
  std::string stamp = utc_timestamp(when);
  if (file_) file_->write_line(when, console_line(stamp, level, body, false));
  std::string line = console_line(stamp, level, body, colours_);
  line += '\n';
  std::lock_guard lock(g_console_mutex);
  write_all(STDERR_FILENO, line);
}

void ShellLogBackend::write_to_file(log::Level level, std::string_view body) {
  if (!file_) return;
  system_clock::time_point when = now_ ? now_() : system_clock::now();
  file_->write_line(when, console_line(utc_timestamp(when), level, body, false));
}

void ShellLogBackend::flush() {
  if (file_) file_->flush();
}

log::Level glib_level(int level) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (level & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

namespace {

GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string_view domain = "glib", message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length >= 0) continue;  // binary values are not texts
    auto* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    if (key == "GLIB_DOMAIN") domain = value;
    if (key == "MESSAGE") message = value;
  }
  log::event(glib_level(level), "glib::" + std::string(domain), message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void bridge_glib_logging() {
  g_log_set_writer_func(glib_writer, nullptr, nullptr);
}

namespace {

Result<void> make_log_folders(const fs::path& dir) {
  fs::path made;
  for (const fs::path& part : dir) {
    made /= part;
    // One that exists already is passed: what it is, the next step tells.
    if (::mkdir(made.c_str(), 0777) == 0 || errno == EEXIST) continue;
    const int why = errno;
    return std::unexpected(Error("cannot make the folder " + made.string() + ": " +
                                 std::generic_category().message(why)));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<DailyFile>> open_log_file(const fs::path& dir,
                                                 system_clock::time_point now) {
  if (auto made = make_log_folders(dir); !made) return std::unexpected(made.error());
  auto file = std::make_unique<DailyFile>(dir, "desktop.log");
  if (auto opened = file->open_for(now); !opened)
    return std::unexpected(Error("cannot open " + opened.error().chain_text()));
  return file;
}

Result<LogFilterHandle> setup_logging(std::optional<std::string>* without_file) {
  fs::path data = app_data_dir();
  auto filter = std::make_shared<ReloadableFilter>(initial_filter(configured_level_text(data)));
  LogFilterHandle handle{std::weak_ptr<ReloadableFilter>(filter)};

  std::unique_ptr<DailyFile> file;
  if (auto opened = open_log_file(desktop_log_dir(data), system_clock::now()))
    file = std::move(*opened);
  else if (without_file)
    *without_file = opened.error().chain_text();

  auto backend =
      std::make_shared<ShellLogBackend>(filter, std::move(file), console_colours_wanted());
  if (!log::install_backend(std::move(backend)))
    return std::unexpected(Error("failed to set global default subscriber"));
  bridge_glib_logging();
  return handle;
}

}  // namespace tavrin::shell
