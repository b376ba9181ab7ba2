// The product data directory, the log-location lookup of the support report,
// the app runtime directory and the temporary-directory probe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::shell {

// <home>/.tavrin, or /tmp/.tavrin without a home directory.
std::filesystem::path app_data_dir();

struct LogSource {
  std::string name;  // "desktop" or "serviced"
  std::filesystem::path dir;
  std::string file_name;  // "desktop.log" or "serviced.log"
  friend bool operator==(const LogSource&, const LogSource&) = default;
};

struct LogLocations {
  std::vector<LogSource> sources;
  std::vector<std::string> notes;
};

// The directories holding the desktop's and the service's log files; what
// it cannot find becomes a note. `service_reported` is the directory the
// service reports about itself.
LogLocations locate_log_dirs(const std::optional<std::string>& service_reported);

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

// <XDG_RUNTIME_DIR>/tavrin when that entry exists, else <home>/.tavrin/tmp,
// else <temp>/.tavrin/tmp. Nothing is created.
std::filesystem::path app_runtime_dir();

// Whether `bytes` bytes can be written to and flushed in the temporary
// directory. The probe file is created exclusively under a fresh name
// (never a predictable one that could be a planted link) and removed.
bool temp_dir_can_hold(std::size_t bytes);

}  // namespace tavrin::shell
