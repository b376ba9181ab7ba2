// The per-user configuration (AppConfig) over the installation's packaged
// defaults, stored as pretty JSON in <config>/tavrin/tavrin-desktop.config.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace tavrin {

// Built-in endpoints of this build; they also fill keys absent on reading.
std::vector<std::string> default_witness_urls_value();
std::string default_watcher_url_value();
std::string default_drossvel_url_value();

struct AppConfig {
  std::string tavrin_socket;  // required on reading
  std::vector<std::string> default_witness_urls = default_witness_urls_value();
  std::optional<std::string> default_watcher_url = default_watcher_url_value();
  std::optional<std::string> default_drossvel_url = default_drossvel_url_value();

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// Read only when the user file does not exist yet; present, non-null values
// replace the built-in ones.
struct PackagedDefaults {
  std::optional<std::vector<std::string>> default_witness_urls;
  std::optional<std::string> default_watcher_url;
  std::optional<std::string> default_drossvel_url;
};

template <>
inline constexpr auto json::record_of<AppConfig> = json::record(
    "AppConfig", json::member("tavrin_socket", &AppConfig::tavrin_socket),
    json::member("default_witness_urls", &AppConfig::default_witness_urls, json::defaulted),
    json::member("default_watcher_url", &AppConfig::default_watcher_url, json::defaulted),
    json::member("default_drossvel_url", &AppConfig::default_drossvel_url, json::defaulted));

template <>
inline constexpr auto json::record_of<PackagedDefaults> = json::record(
    "PackagedDefaults",
    json::member("default_witness_urls", &PackagedDefaults::default_witness_urls, json::defaulted),
    json::member("default_watcher_url", &PackagedDefaults::default_watcher_url, json::defaulted),
    json::member("default_drossvel_url", &PackagedDefaults::default_drossvel_url, json::defaulted));

inline constexpr std::string_view kDefaultPackagedDefaultsPath = "/etc/tavrin/tavrin-defaults.json";

// TAVRIN_DEFAULTS_PATH when set and valid UTF-8, else the fixed path.
std::filesystem::path packaged_defaults_path();

AppConfig default_app_config();

// Reads the user file; on first use creates it from the built-in values
// overlaid with the packaged defaults.
Result<AppConfig> load_app_config();
// Replaces the user file atomically: a failure leaves the previous file whole.
Result<void> save_app_config(const AppConfig& config);

// The compact JSON text the page receives.
std::string write_AppConfig_json(const AppConfig& config);

}  // namespace tavrin
