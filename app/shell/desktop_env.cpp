#include "app/shell/desktop_env.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

#include "app/shell/app_paths.hpp"
#include "app/shell/helpers.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"

namespace tavrin::shell {
namespace fs = std::filesystem;

bool is_wayland_display() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!wayland || !*wayland) return false;
  const char* backend = std::getenv("GDK_BACKEND");
  if (!backend || !is_valid_utf8(backend)) return true;
  std::string_view rest = backend;
  while (true) {
    auto comma = rest.find(',');
    std::string_view entry = trim_ascii(rest.substr(0, comma));
    if (!entry.empty()) return entry == "*" || entry == "wayland";
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

fs::path tray_icon_dir() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) return fs::path(v) / "tray-icon";
  return system_temp_dir() / "tray-icon";
}

std::optional<std::uint32_t> tray_icon_owner(std::string_view name) {
  constexpr std::string_view prefix = "tray-icon-", suffix = ".png";
  if (name.size() < 14 || !name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  std::string_view pid = middle.substr(0, middle.find('-'));
  if (pid.starts_with('+')) pid.remove_prefix(1);
  if (pid.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  if (ec != std::errc() || end != pid.data() + pid.size()) return std::nullopt;
  return value;
}

std::size_t sweep_stale_tray_icons(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const fs::directory_entry& entry : it) {
    std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name)) continue;
    auto pid = tray_icon_owner(name);
    if (!pid) continue;
    std::error_code probe;
    if (fs::exists(fs::path("/proc") / std::to_string(*pid), probe) || probe) continue;
    std::error_code rm;
    if (fs::remove(entry.path(), rm) && !rm) ++removed;
  }
  if (removed > 0)
    log::event(log::Level::Info, "tavrin_lib",
               "swept " + std::to_string(removed) + " stale tray icons from " + dir.string());
  return removed;
}

}  // namespace tavrin::shell
