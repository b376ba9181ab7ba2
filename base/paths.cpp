#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tavrin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoConfigDir = "failed to get config directory";

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> passwd_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return fs::path(found->pw_dir);
  }
}

Result<fs::path> in_app_config_dir(std::string_view name) {
  auto dir = app_config_dir();
  if (!dir) return dir;
  return *dir / name;
}

// Length of the valid UTF-8 sequence at s[i]; 0 when invalid. `maximal`
// receives how many bytes form the maximal invalid prefix.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& maximal) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  maximal = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    if (d < lo || d > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    maximal = k + 1;
  }
  return need + 1;
}

}  // namespace

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  return passwd_home();
}

std::optional<fs::path> config_dir() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> data_dir() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".local/share";
  return std::nullopt;
}

std::optional<fs::path> runtime_dir() {
  return absolute_env("XDG_RUNTIME_DIR");
}

Result<fs::path> app_config_dir() {
  auto dir = config_dir();
  if (!dir) return std::unexpected(Error(std::string(kNoConfigDir)));
  return *dir / "tavrin";
}

Result<fs::path> app_config_file_path() {
  return in_app_config_dir("tavrin-desktop.config");
}
Result<fs::path> extension_grants_path() {
  return in_app_config_dir("extension-grants.json");
}
Result<fs::path> install_link_path() {
  return in_app_config_dir("install-link.json");
}

fs::path default_service_socket_path() {
  if (auto dir = runtime_dir()) return *dir / "tavrin-serviced.sock";
  fs::path base = home_dir().value_or(fs::path("/tmp"));
  return base / ".tavrin" / "tavrin-serviced.sock";
}

std::string default_service_socket_text() {
  return utf8_lossy(default_service_socket_path().native());
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t maximal;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i, maximal);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t maximal;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i, maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += maximal;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tavrin
