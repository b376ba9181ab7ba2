// What an application hands the framework before its first window exists:
// configuration, window definitions, security policy, embedded files, icon,
// package description and the access authority.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "webview/acl.hpp"
#include "webview/asset_scope.hpp"
#include "webview/assets.hpp"
#include "webview/csp.hpp"
#include "webview/url.hpp"
#include "webview/window_def.hpp"

namespace tavrin::webview {

enum class InteractionPattern : std::uint8_t { Direct, Isolated };

struct SecurityPolicy {
  std::optional<CspDirectiveMap> csp;
  std::optional<CspDirectiveMap> dev_csp;  // carried; documents use `csp`
  std::vector<std::pair<std::string, std::string>> extra_headers;
  CspChangeExemption csp_exemption = false;
  AssetProtocolScope asset_scope = AllowedPaths{};
  InteractionPattern pattern = InteractionPattern::Direct;
  bool freeze_prototype = false;
  // When on, pages from other origins get the bridge too (and the access
  // rules decide); when off, only the app's own pages get it.
  bool bridge_for_remote_pages = false;
};

struct BuildSettings {
  Url dev_url;
  std::string frontend_dist;
  bool compress_assets = true;
  bool strip_unused_commands = false;
};

struct BundleSettings {
  std::vector<std::string> icon_files;
  bool active = true;
  std::string targets = "all";
  std::string category;
  std::vector<std::string> linux_depends;
};

// Hashed: entries come out in no fixed order.
using PluginSettings = std::unordered_map<std::string, json::Value>;

struct BuildTimeConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  SecurityPolicy security;
  bool identifier_as_app_id = false;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
  static std::optional<SemVer> parse(std::string_view text);
  std::string text() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageDescription {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// RGBA, 8 bits a channel, rows top to bottom; the pixels stay in place.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> pixels;
};

struct ApplicationContext {
  BuildTimeConfig config;
  std::unique_ptr<AssetSource> assets;
  RgbaImage default_window_icon;
  PackageDescription package;
  std::shared_ptr<AccessAuthority> authority;
};

}  // namespace tavrin::webview
