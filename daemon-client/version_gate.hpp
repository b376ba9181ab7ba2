// When the running desktop and the running service no longer belong
// together: the service is behind the desktop, the desktop's executable was
// replaced on disk, or the service now reports another version than the
// first one this desktop saw.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "daemon-client/records/restart.hpp"

namespace tavrin::daemon {

class DaemonClient;

using RestartVerdict = RestartStatus;

inline constexpr std::string_view kRestartCheckLogTarget = "tavrin_lib::restart_check";

struct ExeFingerprint {
  std::string path;
  struct Time {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const Time&, const Time&) = default;
  };
  std::optional<Time> modified;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const ExeFingerprint&, const ExeFingerprint&) = default;
};

// The file's metadata, following links; none when it cannot be read.
std::optional<ExeFingerprint> fingerprint_executable(const std::filesystem::path& path);

// What the desktop was at start-up, and the first service version seen.
class RestartWatch {
 public:
  RestartWatch(std::optional<ExeFingerprint> exe, std::string desktop_version)
      : exe_fingerprint_(std::move(exe)), desktop_version_(std::move(desktop_version)) {}

  const std::optional<ExeFingerprint>& exe_fingerprint() const { return exe_fingerprint_; }
  const std::string& desktop_version() const { return desktop_version_; }

  // Stores `version` when nothing is stored yet; returns what is stored.
  std::optional<std::string> baseline(const std::optional<std::string>& version);

 private:
  std::optional<ExeFingerprint> exe_fingerprint_;
  std::string desktop_version_;
  std::mutex mutex_;
  std::optional<std::string> first_daemon_version_;
};

// "tavrin-v" and "v" prefixes dropped, the part from "-" or "+" ignored, then
// three decimal pieces.
std::optional<std::array<std::uint64_t, 3>> parse_core_version(std::string_view text);

// True when the recorded executable's metadata no longer matches; false when
// nothing was recorded or the file cannot be read now.
bool executable_changed(const RestartWatch& watch);

RestartVerdict evaluate_restart_verdict(RestartWatch& watch, std::optional<std::string> version);

// Asks "/version" and evaluates the answer; never fails. Logs a WARN for
// every verdict with a reason.
Task<RestartVerdict> check_service_version(DaemonClient& client, RestartWatch& watch);

std::string_view restart_reason_debug_name(RestartReason reason);

}  // namespace tavrin::daemon
