#include "base/log/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace tavrin::log {

struct TestSink::State {
  mutable std::mutex mutex;
  std::vector<RecordedEvent> events;
};

namespace {

std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(Level::Info)};

// Installed once and never removed, so a plain pointer read is enough.
std::atomic<Backend*> g_backend{nullptr};

// Set once static destruction has reached this file: from then on every
// event is dropped, so a thread still running at exit cannot write through
// a torn-down output.
std::atomic<bool> g_log_closed{false};

// What the facade holds, made once and never destroyed, so that an event
// racing the close above still finds it whole.
struct LogGlobals {
  std::mutex sinks_mutex;
  // Installed test sinks; a vector because nested captures are allowed.
  std::vector<std::shared_ptr<TestSink::State>> sinks;
  std::mutex install_mutex;
  std::shared_ptr<Backend> backend;
};

LogGlobals& log_globals() {
  static LogGlobals* globals = new LogGlobals();
  return *globals;
}

// Constructed before main, so destroyed after whatever static the program
// made later: those may still log from their destructors.
struct LogCloser {
  LogCloser() { (void)log_globals(); }
  ~LogCloser() {
    if (Backend* backend = g_backend.load(std::memory_order_acquire)) backend->flush();
    g_log_closed.store(true, std::memory_order_release);
  }
};
const LogCloser g_log_closer;

bool log_closed() {
  return g_log_closed.load(std::memory_order_acquire);
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

// Right-aligned upper-case level, as wide as the widest name.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

spdlog::logger& console() {
  // Never destroyed, for the reason LogGlobals is not.
  static spdlog::logger* logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    auto* l = new spdlog::logger("tavrin", std::move(sink));
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    l->set_formatter(std::move(formatter));
    // Our filter decides; the backend passes everything it is given.
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  return std::any_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= ' ' || c == '"' || c == '=' || u == 0x7f;
  });
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < ' ' || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

// "target: message key=value ..."
template <class Fields>
std::string body_text(std::string_view target, std::string_view message, const Fields& fields) {
  std::string out;
  out.reserve(target.size() + message.size() + 16 * fields.size() + 2);
  out += target;
  out += ": ";
  out += message;
  for (const auto& [key, value] : fields) {
    out += ' ';
    out += key;
    out += '=';
    append_value(out, value);
  }
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::string escape_control_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

void set_min_level(Level level) {
  g_min_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level min_level() {
  return static_cast<Level>(g_min_level.load(std::memory_order_relaxed));
}

bool enabled(Level level, std::string_view target) {
  if (log_closed()) return false;
  if (Backend* backend = g_backend.load(std::memory_order_acquire)) {
    LogGlobals& globals = log_globals();
    std::lock_guard lock(globals.sinks_mutex);
    if (globals.sinks.empty()) return backend->enabled(level, target);
  }
  return static_cast<std::uint8_t>(level) >= g_min_level.load(std::memory_order_relaxed);
}

bool install_backend(std::shared_ptr<Backend> backend) {
  LogGlobals& globals = log_globals();
  std::lock_guard lock(globals.install_mutex);
  if (globals.backend || !backend) return false;
  globals.backend = std::move(backend);
  g_backend.store(globals.backend.get(), std::memory_order_release);
  return true;
}

void flush() {
  if (log_closed()) return;
  if (Backend* backend = g_backend.load(std::memory_order_acquire)) backend->flush();
}

namespace {

void log_deliver(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields, bool file_only) {
  if (!enabled(level, target)) return;
  {
    LogGlobals& globals = log_globals();
    std::lock_guard lock(globals.sinks_mutex);
    auto& sinks = globals.sinks;
    if (!sinks.empty()) {
      RecordedEvent recorded{level, std::string(target), std::string(message), {}, file_only};
      recorded.fields.reserve(fields.size());
      for (const Field& f : fields) recorded.fields.emplace_back(f.key, f.value);
      for (const auto& sink : sinks) {
        std::lock_guard sink_lock(sink->mutex);
        sink->events.push_back(recorded);
      }
      return;
    }
  }
  if (Backend* backend = g_backend.load(std::memory_order_acquire)) {
    file_only ? backend->write_to_file(level, body_text(target, message, fields))
              : backend->write(level, body_text(target, message, fields));
    return;
  }
  if (!file_only)
    console().log(to_spdlog(level), spdlog::string_view_t(body_text(target, message, fields)));
}

}  // namespace

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  log_deliver(level, target, message, fields, false);
}

void file_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) {
  log_deliver(level, target, message, fields, true);
}

const std::string* RecordedEvent::field(std::string_view key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return &v;
  return nullptr;
}

std::string render(const RecordedEvent& event) {
  std::string out(level_name(event.level));
  out += ' ';
  out += body_text(event.target, event.message, event.fields);
  return out;
}

TestSink::TestSink(Level min) : state_(std::make_shared<State>()), previous_(min_level()) {
  set_min_level(min);
  LogGlobals& globals = log_globals();
  std::lock_guard lock(globals.sinks_mutex);
  globals.sinks.push_back(state_);
}

TestSink::~TestSink() {
  {
    LogGlobals& globals = log_globals();
    std::lock_guard lock(globals.sinks_mutex);
    auto& sinks = globals.sinks;
    sinks.erase(std::remove(sinks.begin(), sinks.end(), state_), sinks.end());
  }
  set_min_level(previous_);
}

std::vector<RecordedEvent> TestSink::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<RecordedEvent> TestSink::events_for(std::string_view target) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedEvent> out;
  for (const auto& e : state_->events)
    if (e.target == target) out.push_back(e);
  return out;
}

void TestSink::clear() {
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
}

}  // namespace tavrin::log
