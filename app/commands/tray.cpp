#include "app/commands/tray.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/shell/app_paths.hpp"
#include "app/shell/helpers.hpp"
#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "media/rgba_image.hpp"

namespace tavrin::app {

IconPair draw_unread_badge(TrayImage image) {
  IconPair pair{image, image};
  const std::int64_t w = image.width, h = image.height;
  if (w == 0 || h == 0) return pair;
  const std::int64_t m = std::min(w, h);
  const std::int64_t r = std::llround(0.26 * static_cast<double>(m));
  const std::int64_t b = std::max<std::int64_t>(1, m / 24);
  const std::int64_t outer = r + b;
  const std::int64_t cx = w - outer - 1, cy = outer + 1;
  std::vector<std::uint8_t>& px = pair.badged.rgba;
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      const std::int64_t d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d > outer * outer) continue;
      const std::size_t at = static_cast<std::size_t>((y * w + x) * 4);
      if (at + 4 > px.size()) continue;
      const bool border = d > r * r;
      px[at] = border ? 255 : 229;
      px[at + 1] = border ? 255 : 62;
      px[at + 2] = border ? 255 : 62;
      px[at + 3] = 255;
    }
  }
  return pair;
}

TrayImage tray_icon_for_unread(const IconPair& icons, std::uint64_t unread) {
  return unread > 0 ? icons.badged : icons.plain;
}

void refresh_tray_tooltip(TrayState& state) {
  const std::uint64_t unread = state.unread.load();
  std::optional<std::string> identity;
  {
    std::lock_guard lock(state.identity_mu);
    identity = state.identity;
  }
  std::string text = shell::tray_tooltip_text(identity, state.instance_label, unread);
  if (state.tray) (void)state.tray->set_tooltip(text);
}

std::string brand_icon_path() {
  std::filesystem::path cache;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && std::filesystem::path(xdg).is_absolute()) {
    cache = xdg;
  } else if (std::optional<std::filesystem::path> home = home_dir()) {
    cache = *home / ".cache";
  } else {
    cache = shell::system_temp_dir();
  }
  return (cache / "tavrin" / "brand-icon.png").string();
}

namespace {

// The probe writes a file, so the icon change runs off the GUI thread. It
// shows the latest count, so calls finishing out of order still leave the
// newest icon.
void show_unread_icon(Command& cmd) {
  auto state = cmd.state<TrayState>("state");
  if (!state) return;
  TrayImage chosen;
  {
    std::lock_guard lock(state->icons_mu);
    chosen = tray_icon_for_unread(state->icons, state->unread.load());
  }
  if (shell::temp_dir_can_hold(chosen.rgba.size())) {
    if (Result<void> set = state->tray ? state->tray->set_icon(chosen) : Result<void>(); !set) {
      return cmd.reject_text(set.error().text());
    }
  } else {
    log::event(log::Level::Warn, "tavrin_lib",
               "skipped unread tray badge: " + shell::system_temp_dir().string() +
                   " cannot stage an icon decode");
  }
  refresh_tray_tooltip(*state);
  cmd.resolve(json::Value());
}

void set_tray_unread(Command& cmd) {
  auto state = cmd.state<TrayState>("state");
  if (!state) return;
  auto count = cmd.arg<json::Usize>("count");
  if (!count) return;
  state->unread.store(count->value);
  continue_off_gui_thread(cmd, show_unread_icon);
}

void set_tray_identity(Command& cmd) {
  auto state = cmd.state<TrayState>("state");
  if (!state) return;
  auto name = cmd.optional_arg<std::string>("name");
  if (!name) return;
  {
    std::lock_guard lock(state->identity_mu);
    state->identity = std::move(*name);
  }
  refresh_tray_tooltip(*state);
  cmd.resolve(json::Value());
}

void install_brand_icon(Command& cmd) {
  auto state = cmd.state<TrayState>("state");
  if (!state) return;
  auto brand = cmd.state<BrandIconState>("brand");
  if (!brand) return;
  auto text = cmd.optional_arg<std::string>("pngBase64");
  if (!text) return;

  const bool reset = !*text || (*text)->empty();
  std::vector<std::uint8_t> bytes;
  TrayImage base;
  if (reset) {
    base = state->base_icon;
  } else {
    auto decoded = base64_decode(**text);
    if (!decoded) {
      return cmd.reject_text("brand icon is not valid base64: " + decoded.error().text());
    }
    bytes = std::move(*decoded);
    auto image = media::decode_rgba_image(bytes);
    if (!image) {
      return cmd.reject_text("brand icon is not a decodable image: " + image.error().text());
    }
    base = TrayImage{image->width, image->height, std::move(image->rgba)};
  }

  IconPair pair = draw_unread_badge(base);
  TrayImage chosen = tray_icon_for_unread(pair, state->unread.load());
  if (shell::temp_dir_can_hold(chosen.rgba.size())) {
    if (state->tray) {
      if (Result<void> set = state->tray->set_icon(chosen); !set) {
        log::event(log::Level::Warn, "tavrin_lib",
                   "could not set tray icon: " + set.error().text());
      }
    }
  } else {
    log::event(log::Level::Warn, "tavrin_lib",
               "skipped tray icon swap: " + shell::system_temp_dir().string() +
                   " cannot stage an icon decode");
  }
  {
    std::lock_guard lock(state->icons_mu);
    state->icons = std::move(pair);
  }

  auto window = cmd.env().states ? cmd.env().states->get<MainWindowIcon>() : nullptr;
  if (window && window->exists() && shell::temp_dir_can_hold(base.rgba.size())) {
    (void)window->set_icon(base);
  }

  std::optional<std::string> stored;
  const std::filesystem::path file = brand_icon_path();
  if (reset) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  } else {
    std::error_code dir_error;
    std::filesystem::create_directories(file.parent_path(), dir_error);
    std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!dir_error && write_file_atomically(file, content)) {
      stored = file.string();
    } else {
      log::event(log::Level::Warn, "tavrin_lib", "could not stage brand icon at " + file.string());
    }
  }
  {
    std::lock_guard lock(brand->mu);
    brand->path = std::move(stored);
  }
  cmd.resolve(json::Value());
}

// Decoding, the probe and the file write run off the GUI thread.
void set_brand_icon(Command& cmd) {
  continue_off_gui_thread(cmd, install_brand_icon);
}

}  // namespace

void register_tray_commands(CommandRegistry& registry) {
  registry.add_inline("set_tray_unread", set_tray_unread);
  registry.add_inline("set_tray_identity", set_tray_identity);
  registry.add_inline("set_brand_icon", set_brand_icon);
}

}  // namespace tavrin::app
