#include "daemon-client/endpoint.hpp"

#include <sys/un.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace tavrin::daemon {
namespace fs = std::filesystem;

namespace {

// Every read of the process environment and the one write at start-up.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

std::mutex g_choice_mutex;
std::optional<std::string> g_socket_choice;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::vector<fs::path> endpoint_candidates() {
  std::vector<fs::path> paths;
  if (auto file = env_var("TAVRIN_ENDPOINT_FILE")) paths.emplace_back(*file);
  if (auto home = home_dir()) paths.push_back(*home / ".tavrin" / kEndpointFileName);
  if (auto data = data_dir()) paths.push_back(*data / "Tavrin" / kEndpointFileName);
  return paths;
}

std::optional<ConnectivityConfig> from_record(const fs::path& path, EndpointRecord record) {
  const std::string& url = record.url;
  if (url.starts_with("http://") || url.starts_with("https://"))
    return ConnectivityConfig{
        HttpConnectivity{normalize_service_base_url(url), std::move(record.token)}};
  if (url.starts_with("unix://"))
    return ConnectivityConfig{UnixConnectivity{url.substr(7), std::move(record.token)}};
  log::event(log::Level::Warn, kTransportLogTarget,
             "Ignoring endpoint file " + path.string() + ": unsupported url scheme `" + url + "`");
  return std::nullopt;
}

static_assert(kMaxSocketPathBytes == sizeof(sockaddr_un::sun_path) - 1);

}  // namespace

const std::optional<std::string>& ConnectivityConfig::token() const {
  return std::visit([](const auto& m) -> const std::optional<std::string>& { return m.token; },
                    mode);
}

std::optional<std::string> env_var(const char* name) {
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> service_socket_choice() {
  {
    std::lock_guard lock(g_choice_mutex);
    if (g_socket_choice) return g_socket_choice;
  }
  return env_var("TAVRIN_SOCKET");
}

void set_service_socket_choice(std::string socket) {
  std::lock_guard lock(g_choice_mutex);
  g_socket_choice = std::move(socket);
}

void clear_service_socket_choice() {
  std::lock_guard lock(g_choice_mutex);
  g_socket_choice.reset();
}

void export_service_socket_at_startup(const std::string& socket) {
  set_service_socket_choice(socket);
  // A path holding NUL cannot live in the environment; the process state
  // above still carries it to this process and its children.
  if (socket.find('\0') != std::string::npos) return;
  std::lock_guard lock(env_mutex());
  ::setenv("TAVRIN_SOCKET", socket.c_str(), 1);
}

std::string normalize_service_base_url(std::string_view url) {
  url = trim_unicode_white_space(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return std::string(kDefaultHttpBaseUrl);
  return std::string(url);
}

std::optional<ConnectivityConfig> read_endpoint_record() {
  for (const fs::path& path : endpoint_candidates()) {
    std::error_code ec;
    if (const auto status = fs::status(path, ec); ec || !fs::exists(status)) continue;
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) continue;
    auto record = json::read_text<EndpointRecord>(*text);
    if (!record) continue;
    if (auto config = from_record(path, std::move(*record))) return config;
  }
  return std::nullopt;
}

ConnectivityConfig resolve_service_connectivity() {
  if (auto http = env_var("TAVRIN_HTTP"))
    return ConnectivityConfig{
        HttpConnectivity{normalize_service_base_url(*http), env_var("TAVRIN_AUTH_TOKEN")}};
  if (auto socket = service_socket_choice())
    return ConnectivityConfig{UnixConnectivity{*socket, env_var("TAVRIN_AUTH_TOKEN")}};
  if (auto from_file = read_endpoint_record()) return *from_file;
  return ConnectivityConfig{UnixConnectivity{default_service_socket_text(), std::nullopt}};
}

std::optional<std::string> socket_path_too_long(std::string_view socket) {
  if (socket.size() <= kMaxSocketPathBytes) return std::nullopt;
  return "the socket path " + std::string(socket) + " is " + std::to_string(socket.size()) +
         " bytes long, and a socket address holds at most " + std::to_string(kMaxSocketPathBytes);
}

const std::string* too_long_socket(const ConnectivityConfig& config) {
  const auto* unix_mode = std::get_if<UnixConnectivity>(&config.mode);
  if (!unix_mode || unix_mode->socket.size() <= kMaxSocketPathBytes) return nullptr;
  return &unix_mode->socket;
}

}  // namespace tavrin::daemon
