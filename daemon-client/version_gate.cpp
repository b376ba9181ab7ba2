#include "daemon-client/version_gate.hpp"

#include <sys/stat.h>

#include <charconv>

#include "base/log/log.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/request.hpp"

namespace tavrin::daemon {

std::optional<ExeFingerprint> fingerprint_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  ExeFingerprint out;
  out.path = path.string();
  out.modified = ExeFingerprint::Time{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                      static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return out;
}

std::optional<std::string> RestartWatch::baseline(const std::optional<std::string>& version) {
  std::lock_guard lock(mutex_);
  if (!first_daemon_version_ && version) first_daemon_version_ = *version;
  return first_daemon_version_;
}

std::optional<std::array<std::uint64_t, 3>> parse_core_version(std::string_view text) {
  while (text.starts_with("tavrin-v")) text.remove_prefix(8);
  while (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out[i]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  }
  return out;
}

bool executable_changed(const RestartWatch& watch) {
  const auto& recorded = watch.exe_fingerprint();
  if (!recorded) return false;
  auto now = fingerprint_executable(recorded->path);
  if (!now) return false;
  return !(*now == *recorded);
}

std::string_view restart_reason_debug_name(RestartReason reason) {
  switch (reason) {
    case RestartReason::AppUpdated:
      return "AppUpdated";
    case RestartReason::DaemonUpdated:
      return "DaemonUpdated";
    case RestartReason::ServiceBehind:
      return "ServiceBehind";
  }
  return "AppUpdated";
}

RestartVerdict evaluate_restart_verdict(RestartWatch& watch, std::optional<std::string> version) {
  const std::optional<std::string> baseline = watch.baseline(version);
  const bool app_updated = executable_changed(watch);
  std::optional<RestartReason> reason;
  if (version && *version != watch.desktop_version()) {
    auto service = parse_core_version(*version);
    auto desktop = parse_core_version(watch.desktop_version());
    if (service && desktop && *service < *desktop)
      reason = RestartReason::ServiceBehind;
    else if (app_updated)
      reason = RestartReason::AppUpdated;
    else if (baseline != version)
      reason = RestartReason::DaemonUpdated;
  }
  return restart_status(reason, watch.desktop_version(), std::move(version));
}

Task<RestartVerdict> check_service_version(DaemonClient& client, RestartWatch& watch) {
  std::optional<std::string> version;
  auto answer = co_await get_json(client, "/version");
  if (answer)
    if (const json::Value* v = answer->find("version"))
      if (const std::string* text = v->if_string()) version = *text;
  RestartVerdict verdict = evaluate_restart_verdict(watch, std::move(version));
  if (verdict.reason)
    log::event(log::Level::Warn, kRestartCheckLogTarget,
               "desktop is behind tavrin-serviced; restart required",
               {{"reason", restart_reason_debug_name(*verdict.reason)},
                {"desktop_version", verdict.desktop_version},
                {"daemon_version", verdict.daemon_version ? *verdict.daemon_version : "<none>"}});
  co_return verdict;
}

}  // namespace tavrin::daemon
