// Tavrin's build-time application context: identity, the main window, the
// security policy, plug-in settings, icon, permission catalogue and access
// tables, assembled from constants of the program.
#pragma once

#include <cstdint>
#include <span>

#include "base/version.hpp"
#include "webview/context.hpp"

namespace tavrin::app {

inline constexpr std::string_view kProductName = "tavrin";
inline constexpr std::string_view kVersion = kPackageVersion;
inline constexpr std::string_view kIdentifier = "global.brantel.tavrin";

webview::WindowDefinition main_window_definition();
webview::SecurityPolicy security_policy();
webview::PluginSettings plugin_settings();
webview::BuildTimeConfig build_time_config();
webview::RgbaImage default_window_icon();

// The framework's permissions by namespace (core and the five plug-ins).
webview::PermissionCatalogue permission_catalogue();
// What the page may invoke, resolved from the catalogue: grants for the
// window "main" and the call windows, and the opener's URL scope.
webview::AccessTables access_tables(const webview::PermissionCatalogue& catalogue);

// The whole context, with its own copy of `assets` (the file bytes stay in place).
webview::ApplicationContext build_generated_context(const webview::EmbeddedAssetTable& assets);

// Builds the context on a thread with an 8 MiB stack and waits for it; a
// thread that cannot start ends the process with status 101.
webview::ApplicationContext build_generated_context_on_own_thread(
    const webview::EmbeddedAssetTable& assets);

}  // namespace tavrin::app

// The packed front end (library tavrin_front_end), read with webview::read_asset_blob.
std::span<const std::uint8_t> tavrin_front_end_assets();
