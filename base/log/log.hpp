// The logging facade: structured events (level, target, message, ordered
// named fields) behind one global filter. The backend stays in log.cpp so
// callers never see its headers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// One named field of an event. Both views only need to live for the call.
struct Field {
  std::string_view key;
  std::string_view value;
};

// The filter. Per-target overrides join later with the application shell;
// the target is already part of the question so callers need not change.
void set_min_level(Level level);
Level min_level();
bool enabled(Level level, std::string_view target);

// The output the application installs once at start-up: it decides per
// target and writes the admitted events. Until one is installed the level
// above and the console apply.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // `body` is "target: message key=value ..." (fields quoted as in render).
  virtual void write(Level level, std::string_view body) = 0;
  // The same into the log's file alone; a backend without one drops it.
  virtual void write_to_file(Level, std::string_view) {}
  virtual void flush() = 0;
};
// False when a backend is installed already; the first one stays.
bool install_backend(std::shared_ptr<Backend> backend);
// Flushes the installed backend, if any.
void flush();

// Emits one event if the filter admits it. Thread-safe, and safe from a
// thread that outlives main: once static destruction has begun, events and
// flushes do nothing.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
// The same for the log's file alone: for what the process also says on
// standard error in words of its own, which would otherwise stand there twice.
void file_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields = {});

// One line per event, whatever the text holds: control bytes (line breaks
// included) become escapes, so a text from the page or a path cannot forge a
// line nor steer the terminal. Also for lines said beside the log.
std::string escape_control_bytes(std::string_view text);

// An event as the test sink keeps it.
struct RecordedEvent {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  bool file_only = false;  // logged by file_event

  // Value of the first field with this key, or nullptr.
  const std::string* field(std::string_view key) const;
};

// "LEVEL target: message key=value ...", the console form without the time.
// Values holding blanks, quotes, '=' or control bytes are quoted.
std::string render(const RecordedEvent& event);

// Captures every admitted event while alive. Installing it sets the filter to
// `min` and restoring it puts the previous level back, so a test sees exactly
// what the filter lets through. The console stays quiet meanwhile.
class TestSink {
 public:
  explicit TestSink(Level min = Level::Trace);
  ~TestSink();
  TestSink(const TestSink&) = delete;
  TestSink& operator=(const TestSink&) = delete;

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_for(std::string_view target) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  Level previous_;
};

}  // namespace tavrin::log
