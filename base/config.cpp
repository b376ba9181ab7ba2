#include "base/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/error_chain.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFileName = "tavrin-desktop.config";

Result<std::string> read_text_file(const fs::path& path) {
  auto text = read_file(path);
  if (text && !is_valid_utf8(*text))
    return std::unexpected(io_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                    "stream did not contain valid UTF-8"));
  return text;
}

void apply(AppConfig& config, PackagedDefaults packaged) {
  if (packaged.default_witness_urls)
    config.default_witness_urls = std::move(*packaged.default_witness_urls);
  if (packaged.default_watcher_url)
    config.default_watcher_url = std::move(packaged.default_watcher_url);
  if (packaged.default_drossvel_url)
    config.default_drossvel_url = std::move(packaged.default_drossvel_url);
}

}  // namespace

std::vector<std::string> default_witness_urls_value() {
  return {"https://witness1.tavrin.net", "https://witness2.tavrin.net"};
}
std::string default_watcher_url_value() {
  return "https://watcher.tavrin.net";
}
std::string default_drossvel_url_value() {
  return "https://relay.tavrin.net";
}

fs::path packaged_defaults_path() {
  const char* value = std::getenv("TAVRIN_DEFAULTS_PATH");
  if (value && is_valid_utf8(value)) return fs::path(value);
  return fs::path(kDefaultPackagedDefaultsPath);
}

AppConfig default_app_config() {
  AppConfig config;
  config.tavrin_socket = default_service_socket_text();
  return config;
}

Result<AppConfig> load_app_config() {
  auto dir = app_config_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / kConfigFileName;

  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    auto text = read_text_file(path);
    if (!text)
      return std::unexpected(text.error().context("failed to read config from " + path.string()));
    auto config = json::read_text<AppConfig>(*text);
    if (!config)
      return std::unexpected(
          Error(config.error().text()).context("failed to parse config from " + path.string()));
    return std::move(*config);
  }

  AppConfig config = default_app_config();
  const fs::path packaged_path = packaged_defaults_path();
  if (auto text = read_text_file(packaged_path)) {
    if (auto packaged = json::read_text<PackagedDefaults>(*text)) {
      apply(config, std::move(*packaged));
    } else {
      const std::string line = "warning: failed to parse packaged defaults at " +
                               packaged_path.string() + ": " + packaged.error().text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  if (auto saved = save_app_config(config); !saved) return std::unexpected(saved.error());
  return config;
}

Result<void> save_app_config(const AppConfig& config) {
  auto dir = app_config_dir();
  if (!dir) return std::unexpected(dir.error());

  // The folder also holds the extension grants, which are read only from a
  // folder no other user may write: made here, it is this user's alone.
  std::error_code ec;
  if (dir->has_parent_path()) fs::create_directories(dir->parent_path(), ec);
  if (!ec && ::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST)
    ec = std::error_code(errno, std::system_category());
  if (ec)
    return std::unexpected(
        io_error(ec).context("failed to create config directory " + dir->string()));

  // Pretty text cannot fail to form, so "failed to serialize config" has no road here.
  const std::string text = json::write_pretty_text(config);
  const fs::path path = *dir / kConfigFileName;
  return with_context(write_file_atomically(path, text),
                      "failed to write config to " + path.string());
}

std::string write_AppConfig_json(const AppConfig& config) {
  return json::write_text(config);
}

}  // namespace tavrin
