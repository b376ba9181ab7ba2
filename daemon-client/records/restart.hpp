// The restart watch's verdict, sent to the page as the result of
// get_restart_status and as the payload of "app:restart_required".
// Only written, as text; no member is ever left out.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/json/record.hpp"

namespace tavrin {

enum class RestartReason { AppUpdated, DaemonUpdated, ServiceBehind };

struct RestartStatus {
  bool required = false;  // true exactly when reason is present
  std::optional<RestartReason> reason;
  std::string desktop_version;
  std::optional<std::string> daemon_version;

  friend bool operator==(const RestartStatus&, const RestartStatus&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::RestartReason> =
    json::words<RestartReason>({{RestartReason::AppUpdated, "app_updated"},
                                {RestartReason::DaemonUpdated, "daemon_updated"},
                                {RestartReason::ServiceBehind, "service_behind"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RestartStatus> =
    json::record("RestartStatus", json::member("required", &RestartStatus::required),
                 json::member("reason", &RestartStatus::reason),
                 json::member("desktop_version", &RestartStatus::desktop_version),
                 json::member("daemon_version", &RestartStatus::daemon_version));

namespace tavrin {

// A verdict whose "required" follows from its reason.
inline RestartStatus restart_status(std::optional<RestartReason> reason,
                                    std::string desktop_version,
                                    std::optional<std::string> daemon_version) {
  return RestartStatus{reason.has_value(), reason, std::move(desktop_version),
                       std::move(daemon_version)};
}

// The page receives the verdict as text: members in declaration order.
inline std::string to_page_text(const RestartStatus& status) {
  return json::write_text(status);
}

}  // namespace tavrin
