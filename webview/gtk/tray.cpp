// The tray icon over libayatana-appindicator: icons are staged as PNG files
// named "tray-icon-<pid>-<n>.png" in $XDG_RUNTIME_DIR/tray-icon (or the
// temporary directory), since the indicator takes icons by file.
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>

#include "webview/gtk/core.hpp"

namespace tavrin::webview {

struct TrayIcon::State {
  std::weak_ptr<AppCore> core;
  std::string id;
  AppIndicator* indicator = nullptr;  // main thread
  std::string tooltip;
  std::string staged;  // the current icon file
  std::function<void(App&, const std::string&)> on_menu;
  std::vector<std::string> item_ids;
};

namespace {

std::filesystem::path staging_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base = runtime && *runtime ? runtime : g_get_tmp_dir();
  return base / "tray-icon";
}

// Writes the icon as a new file (the indicator caches by name); returns the
// name without ".png", or empty when it cannot be staged.
std::string stage_icon(AppCore& core, const Image& icon, std::string& staged) {
  GdkPixbuf* pixbuf = gtk::pixbuf_from(icon);
  if (!pixbuf) return {};
  std::filesystem::path dir = staging_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string name =
      "tray-icon-" + std::to_string(getpid()) + "-" + std::to_string(core.next_tray.fetch_add(1));
  std::filesystem::path file = dir / (name + ".png");
  gboolean ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!ok) return {};
  if (!staged.empty()) std::filesystem::remove(staged, ec);
  staged = file.string();
  return name;
}

void apply_icon(AppCore& core, TrayIcon::State& s, const std::optional<Image>& icon) {
  std::string name = icon ? stage_icon(core, *icon, s.staged) : std::string();
  app_indicator_set_icon_theme_path(s.indicator, staging_dir().c_str());
  app_indicator_set_icon_full(s.indicator, name.empty() ? "image-missing" : name.c_str(),
                              s.tooltip.c_str());
}

}  // namespace

Result<TrayIcon> App::create_tray(TrayOptions options) const {
  auto state = std::make_shared<TrayIcon::State>();
  state->core = core_;
  state->id = options.id.empty() ? "webview-tray-" + std::to_string(getpid()) + "-" +
                                       std::to_string(core_->next_tray.fetch_add(1))
                                 : options.id;
  state->tooltip = options.tooltip;
  state->on_menu = std::move(options.on_menu);
  Result<void> built;
  core_->on_main_wait([&] {
    state->indicator = app_indicator_new(state->id.c_str(), "image-missing",
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!state->indicator) {
      built = std::unexpected(Error("failed to create the tray icon"));
      return;
    }
    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuItem& item : options.menu) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      state->item_ids.push_back(item.id);
      std::weak_ptr<TrayIcon::State> weak = state;
      struct Target {
        std::weak_ptr<TrayIcon::State> state;
        std::string id;
      };
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* t = static_cast<Target*>(data);
            auto s = t->state.lock();
            auto core = s ? s->core.lock() : nullptr;
            if (!core || !s->on_menu) return;
            App app(core);
            s->on_menu(app, t->id);
          }),
          new Target{weak, item.id},
          [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      gtk_widget_show(widget);
    }
    app_indicator_set_menu(state->indicator, GTK_MENU(menu));
    app_indicator_set_title(state->indicator, state->tooltip.c_str());
    apply_icon(*core_, *state, options.icon);
    app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  });
  if (!built) return std::unexpected(built.error());
  return TrayIcon(state);
}

void TrayIcon::set_icon(std::optional<Image> icon) const {
  auto core = state_->core.lock();
  if (!core) return;
  core->on_main([core, s = state_, icon = std::move(icon)] {
    if (s->indicator) apply_icon(*core, *s, icon);
  });
}

void TrayIcon::set_tooltip(std::string text) const {
  auto core = state_->core.lock();
  if (!core) return;
  core->on_main([s = state_, text = std::move(text)] {
    s->tooltip = text;
    if (s->indicator) app_indicator_set_title(s->indicator, text.c_str());
  });
}

void TrayIcon::set_visible(bool visible) const {
  auto core = state_->core.lock();
  if (!core) return;
  core->on_main([s = state_, visible] {
    if (s->indicator) {
      app_indicator_set_status(
          s->indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    }
  });
}

const std::string& TrayIcon::id() const {
  return state_->id;
}

}  // namespace tavrin::webview
