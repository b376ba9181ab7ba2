// The definition of a window: all its fields with their defaults, and the
// reader of its JSON form (camelCase keys, kebab-case aliases).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "webview/url.hpp"

namespace tavrin::webview {

// What a window shows: an external page, a page of another custom scheme,
// or a path of the app's own front end.
struct WindowUrl {
  enum class Kind : std::uint8_t { External, CustomProtocol, AppPath };
  Kind kind = Kind::AppPath;
  std::optional<Url> url;  // External and CustomProtocol
  std::string path;        // AppPath
  friend bool operator==(const WindowUrl&, const WindowUrl&) = default;
};

struct OverflowMargin {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const OverflowMargin&, const OverflowMargin&) = default;
};
using OverflowGuard = std::variant<bool, OverflowMargin>;

enum class Theme : std::uint8_t { Light, Dark };
enum class TitleBarStyle : std::uint8_t { Visible, Transparent, Overlay };
enum class ThrottlingPolicy : std::uint8_t { Disabled, Suspend, Throttle };
enum class ScrollBarStyle : std::uint8_t { Default, FluentOverlay };

struct Position {
  double x = 0, y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr std::string_view kPlaceholderTitle = "Untitled window";

struct WindowDefinition {
  std::string label = "main";
  bool create = true;
  WindowUrl url{WindowUrl::Kind::AppPath, std::nullopt, "index.html"};
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<OverflowGuard> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title{kPlaceholderTitle};
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  bool no_redirection_bitmap = false;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<Position> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<json::Value>
      window_effects;  // an object: effects, state, radius, color, interactive
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<Url> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Color> background_color;
  std::optional<ThrottlingPolicy> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  bool limit_navigations_to_app_bound_domains = false;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;

  friend bool operator==(const WindowDefinition&, const WindowDefinition&) = default;
};

// Reads the JSON form; unknown or repeated keys fail the whole definition.
json::Decoded<WindowDefinition> read_window_definition(std::string_view text);

// "index.html" is an app path; URLs are external (http, https) or custom.
WindowUrl window_url_from_text(std::string_view text);

// The number of keys the JSON form accepts, aliases included.
std::size_t window_definition_key_count();

}  // namespace tavrin::webview
