// Facts of the desktop session the setup step acts on: Wayland, and stale
// tray icon files left by processes that are gone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::shell {

// WAYLAND_DISPLAY set and not empty, and GDK_BACKEND's first non-empty
// entry (if any) is "*" or "wayland".
bool is_wayland_display();

// <XDG_RUNTIME_DIR or the temporary directory>/tray-icon
std::filesystem::path tray_icon_dir();

// The process id in "tray-icon-<pid>[-...].png", or none.
std::optional<std::uint32_t> tray_icon_owner(std::string_view file_name);

// Removes staged icons whose process is gone; logs "swept {} stale tray
// icons from {}" when any went. Returns how many were removed.
std::size_t sweep_stale_tray_icons(const std::filesystem::path& dir);

}  // namespace tavrin::shell
