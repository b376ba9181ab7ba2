// The tray icon's badge and tooltip, and the organisation's brand icon. The
// setup step registers TrayState and an empty BrandIconState; the page keeps
// them current through set_tray_unread, set_tray_identity and set_brand_icon.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "base/result.hpp"

namespace tavrin::app {

// RGBA, 8 bits per sample, rows top to bottom.
struct TrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const TrayImage&, const TrayImage&) = default;
};

// What the commands ask of the tray icon and of the main window; the shell
// implements them over the framework.
class TrayHandle {
 public:
  virtual ~TrayHandle() = default;
  virtual Result<void> set_icon(const TrayImage& image) = 0;
  virtual Result<void> set_tooltip(const std::string& text) = 0;
};

class MainWindowIcon {
 public:
  virtual ~MainWindowIcon() = default;
  // False when there is no main window.
  virtual bool exists() const = 0;
  virtual Result<void> set_icon(const TrayImage& image) = 0;
};

struct IconPair {
  TrayImage plain;
  TrayImage badged;
};

struct TrayState {
  std::shared_ptr<TrayHandle> tray;
  TrayImage base_icon;
  std::optional<std::string> instance_label;
  std::mutex icons_mu;
  IconPair icons;
  std::atomic<std::uint64_t> unread{0};
  std::mutex identity_mu;
  std::optional<std::string> identity;
};

struct BrandIconState {
  std::mutex mu;
  std::optional<std::string> path;
};

// The image unchanged and a copy with the unread badge in its top-right corner.
IconPair draw_unread_badge(TrayImage image);

// The badged image when anything is unread, else the plain one.
TrayImage tray_icon_for_unread(const IconPair& icons, std::uint64_t unread);

void refresh_tray_tooltip(TrayState& state);

// <cache>/tavrin/brand-icon.png; the cache is XDG_CACHE_HOME when absolute,
// else ~/.cache, else the temporary directory.
std::string brand_icon_path();

void register_tray_commands(CommandRegistry& registry);

}  // namespace tavrin::app
