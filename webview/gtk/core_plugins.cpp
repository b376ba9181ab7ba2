// The commands of the framework's core namespaces that pages use: app
// facts, events, path helpers, window and web-view queries.
#include <glib.h>

#include <filesystem>

#include "webview/gtk/core.hpp"
#include "webview/gtk/table_plugin.hpp"

namespace tavrin::webview::gtk {
namespace {

namespace fs = std::filesystem;

void unsupported(InvokeCall& call) {
  reject_text(call, call.command + " is not supported on this platform");
}

AppCore* core_of(const InvokeCall& call) {
  auto core = call.core.lock();
  return core.get();  // the call's app lives while its handler runs on the main thread
}

std::shared_ptr<Plugin> app_plugin() {
  auto p = std::make_shared<TablePlugin>("app");
  p->on("version",
        [](InvokeCall& c) { c.responder.resolve(c.app().context().package.version.text()); })
      .on("name", [](InvokeCall& c) { c.responder.resolve(c.app().context().package.name); })
      .on("identifier",
          [](InvokeCall& c) { c.responder.resolve(c.app().context().config.identifier); })
      .on("toolkit_version",
          [](InvokeCall& c) { c.responder.resolve(std::string(kFrameworkVersion)); })
      .on("bundle_type", [](InvokeCall& c) { c.responder.resolve(json::Value()); })
      .on("supports_multiple_windows", [](InvokeCall& c) { c.responder.resolve(true); })
      .on("register_listener", [](InvokeCall& c) { c.responder.resolve(json::Value()); })
      .on("remove_listener", [](InvokeCall& c) { c.responder.resolve(json::Value()); })
      .on("app_show",
          [](InvokeCall& c) {
            for (auto& w : c.app().windows()) (void)w.show();
            c.responder.resolve(json::Value());
          })
      .on("app_hide",
          [](InvokeCall& c) {
            for (auto& w : c.app().windows()) (void)w.hide();
            c.responder.resolve(json::Value());
          })
      .on("exit", [](InvokeCall& c) {
        const json::Value* code = c.args.find("code");
        c.responder.resolve(json::Value());
        c.app().exit(code && code->as_f64() ? int(*code->as_f64()) : 0);
      });
  return p;
}

std::shared_ptr<Plugin> event_plugin() {
  auto p = std::make_shared<TablePlugin>("event");
  p->on("listen",
        [](InvokeCall& c) {
          const std::string* event = text_arg(c, "event");
          if (!event) return missing_arg(c, "event");
          AppCore* core = core_of(c);
          if (!core) return;
          // A replaced document's listener is gone with it: it would pass
          // for one of the page shown.
          if (WindowEntry* w = core->find_window(c.window_label); w && !c.page_ended)
            core->listen(*w, *event);
          const json::Value* handler = c.args.find("handler");
          c.responder.resolve(handler ? *handler : json::Value());
        })
      .on("unlisten", [](InvokeCall& c) { c.responder.resolve(json::Value()); })
      .on("emit",
          [](InvokeCall& c) {
            const std::string* event = text_arg(c, "event");
            if (!event) return missing_arg(c, "event");
            const json::Value* payload = c.args.find("payload");
            auto ok = c.app().emit(*event, payload ? *payload : json::Value());
            ok ? c.responder.resolve(json::Value()) : reject_text(c, ok.error().chain_text());
          })
      .on("emit_to", [](InvokeCall& c) {
        const std::string* event = text_arg(c, "event");
        if (!event) return missing_arg(c, "event");
        const json::Value* target = c.args.find("target");
        const std::string* label = target ? target->if_string() : nullptr;
        if (!label && target) {
          if (const json::Value* l = target->find("label")) label = l->if_string();
        }
        if (!label) return missing_arg(c, "target");
        const json::Value* payload = c.args.find("payload");
        auto ok = c.app().emit_to(*label, *event, payload ? *payload : json::Value());
        ok ? c.responder.resolve(json::Value()) : reject_text(c, ok.error().chain_text());
      });
  return p;
}

// Directories by name, for resolve_directory.
std::optional<fs::path> named_directory(const App& app, std::string_view name) {
  const std::string& id = app.context().config.identifier;
  auto s = [](const char* p) { return p ? std::optional<fs::path>(p) : std::nullopt; };
  if (name == "home") return s(g_get_home_dir());
  if (name == "cache") return s(g_get_user_cache_dir());
  if (name == "config") return s(g_get_user_config_dir());
  if (name == "data") return s(g_get_user_data_dir());
  if (name == "runtime") return s(g_get_user_runtime_dir());
  if (name == "temp") return s(g_get_tmp_dir());
  if (name == "resource") return app.resource_dir();
  if (name == "appCache") return fs::path(g_get_user_cache_dir()) / id;
  if (name == "appConfig") return fs::path(g_get_user_config_dir()) / id;
  if (name == "appData") return fs::path(g_get_user_data_dir()) / id;
  if (name == "appLog") return fs::path(g_get_user_data_dir()) / id / "logs";
  if (name == "desktop") return s(g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP));
  if (name == "document") return s(g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS));
  if (name == "download") return s(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD));
  if (name == "picture") return s(g_get_user_special_dir(G_USER_DIRECTORY_PICTURES));
  if (name == "video") return s(g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS));
  if (name == "audio") return s(g_get_user_special_dir(G_USER_DIRECTORY_MUSIC));
  return std::nullopt;
}

std::shared_ptr<Plugin> path_plugin() {
  auto p = std::make_shared<TablePlugin>("path");
  auto with_path = [](auto fn) {
    return [fn](InvokeCall& c) {
      const std::string* path = text_arg(c, "path");
      if (!path) return missing_arg(c, "path");
      fn(c, fs::path(*path));
    };
  };
  p->on("basename", with_path([](InvokeCall& c, const fs::path& path) {
          c.responder.resolve(path.lexically_normal().filename().string());
        }))
      .on("dirname", with_path([](InvokeCall& c, const fs::path& path) {
            c.responder.resolve(path.parent_path().string());
          }))
      .on("extname", with_path([](InvokeCall& c, const fs::path& path) {
            std::string ext = path.extension().string();
            if (ext.empty()) return reject_text(c, "the path has no extension");
            c.responder.resolve(ext.substr(1));
          }))
      .on("is_absolute", with_path([](InvokeCall& c, const fs::path& path) {
            c.responder.resolve(path.is_absolute());
          }))
      .on("normalize", with_path([](InvokeCall& c, const fs::path& path) {
            c.responder.resolve(path.lexically_normal().string());
          }))
      .on("join",
          [](InvokeCall& c) {
            const json::Value* paths = c.args.find("paths");
            if (!paths || !paths->is_array()) return missing_arg(c, "paths");
            fs::path out;
            for (const json::Value& part : *paths->if_array()) {
              if (const std::string* s = part.if_string()) out /= *s;
            }
            c.responder.resolve(out.lexically_normal().string());
          })
      .on("resolve",
          [](InvokeCall& c) {
            const json::Value* paths = c.args.find("paths");
            if (!paths || !paths->is_array()) return missing_arg(c, "paths");
            fs::path out = fs::current_path();
            for (const json::Value& part : *paths->if_array()) {
              if (const std::string* s = part.if_string()) out /= *s;
            }
            c.responder.resolve(out.lexically_normal().string());
          })
      .on("resolve_directory", [](InvokeCall& c) {
        const std::string* name = text_arg(c, "directory");
        if (!name) return missing_arg(c, "directory");
        auto dir = named_directory(c.app(), *name);
        if (!dir) return reject_text(c, "unknown directory " + *name);
        const std::string* rel = text_arg(c, "path");
        c.responder.resolve(((rel && !rel->empty()) ? *dir / *rel : *dir).string());
      });
  return p;
}

// The window named by args["label"], or the calling window.
WindowEntry* target_window(InvokeCall& c) {
  AppCore* core = core_of(c);
  if (!core) return nullptr;
  const std::string* label = text_arg(c, "label");
  WindowEntry* w = core->find_window(label ? *label : c.window_label);
  if (!w || !w->window) {
    reject_text(c, window_gone(label ? *label : c.window_label).text());
    return nullptr;
  }
  return w;
}

json::Value size_value(int w, int h) {
  return json::Value::object({{"width", w}, {"height", h}});
}
json::Value position_value(int x, int y) {
  return json::Value::object({{"x", x}, {"y", y}});
}

// {"name", "size", "position", "scaleFactor"} in physical pixels, or null.
json::Value monitor_value(GdkMonitor* monitor) {
  if (!monitor) return json::Value();
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return json::Value::object({{"name", model ? json::Value(std::string(model)) : json::Value()},
                              {"size", size_value(area.width * scale, area.height * scale)},
                              {"position", position_value(area.x * scale, area.y * scale)},
                              {"scaleFactor", scale}});
}

std::shared_ptr<Plugin> window_plugin() {
  auto p = std::make_shared<TablePlugin>("window");
  auto query = [](auto fn) {
    return [fn](InvokeCall& c) {
      if (WindowEntry* w = target_window(c)) c.responder.resolve(fn(*w));
    };
  };
  auto state_flag = [query](GdkWindowState flag) {
    return query([flag](WindowEntry& w) -> json::Value {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
      return gdk ? (gdk_window_get_state(gdk) & flag) != 0 : false;
    });
  };
  p->on("title", query([](WindowEntry& w) -> json::Value {
          return std::string(gtk_window_get_title(w.window));
        }))
      .on("is_visible", query([](WindowEntry& w) -> json::Value {
            return bool(gtk_widget_get_visible(GTK_WIDGET(w.window)));
          }))
      .on("is_focused",
          query([](WindowEntry& w) -> json::Value { return bool(gtk_window_is_active(w.window)); }))
      .on("is_maximized", query([](WindowEntry& w) -> json::Value {
            return bool(gtk_window_is_maximized(w.window));
          }))
      .on("is_minimized", state_flag(GDK_WINDOW_STATE_ICONIFIED))
      .on("is_fullscreen", state_flag(GDK_WINDOW_STATE_FULLSCREEN))
      .on("is_always_on_top", state_flag(GDK_WINDOW_STATE_ABOVE))
      .on("is_resizable", query([](WindowEntry& w) -> json::Value {
            return bool(gtk_window_get_resizable(w.window));
          }))
      .on("is_decorated", query([](WindowEntry& w) -> json::Value {
            return bool(gtk_window_get_decorated(w.window));
          }))
      .on("is_closable", query([](WindowEntry& w) -> json::Value {
            return bool(gtk_window_get_deletable(w.window));
          }))
      .on("is_maximizable", query([](WindowEntry& w) -> json::Value {
            return bool(gtk_window_get_resizable(w.window));
          }))
      .on("is_minimizable", query([](WindowEntry&) -> json::Value { return true; }))
      .on("is_enabled", query([](WindowEntry& w) -> json::Value {
            return bool(gtk_widget_get_sensitive(GTK_WIDGET(w.window)));
          }))
      .on("scale_factor", query([](WindowEntry& w) -> json::Value {
            return gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
          }))
      .on("inner_size", query([](WindowEntry& w) -> json::Value {
            int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
            GtkAllocation a;
            gtk_widget_get_allocation(GTK_WIDGET(w.webview), &a);
            return size_value(a.width * scale, a.height * scale);
          }))
      .on("outer_size", query([](WindowEntry& w) -> json::Value {
            int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
            int width = 0, height = 0;
            gtk_window_get_size(w.window, &width, &height);
            return size_value(width * scale, height * scale);
          }))
      .on("inner_position", query([](WindowEntry& w) -> json::Value {
            int x = 0, y = 0;
            gtk_window_get_position(w.window, &x, &y);
            return position_value(x, y);
          }))
      .on("outer_position", query([](WindowEntry& w) -> json::Value {
            int x = 0, y = 0;
            gtk_window_get_position(w.window, &x, &y);
            return position_value(x, y);
          }))
      .on("theme", query([](WindowEntry&) -> json::Value {
            gboolean dark = FALSE;
            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                         nullptr);
            return std::string(dark ? "dark" : "light");
          }))
      .on("internal_toggle_maximize", query([](WindowEntry& w) -> json::Value {
            gtk_window_is_maximized(w.window) ? gtk_window_unmaximize(w.window)
                                              : gtk_window_maximize(w.window);
            return json::Value();
          }))
      .on("activity_name", [](InvokeCall& c) { c.responder.resolve(json::Value()); })
      .on("scene_identifier", [](InvokeCall& c) { c.responder.resolve(json::Value()); })
      .on("get_all_windows", [](InvokeCall& c) {
        json::Value labels = json::Value::array();
        for (auto& w : c.app().windows()) labels.if_array()->push_back(w.label());
        c.responder.resolve(std::move(labels));
      });
  p->on("available_monitors",
        [](InvokeCall& c) {
          GdkDisplay* display = gdk_display_get_default();
          json::Value out = json::Value::array();
          for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i) {
            out.if_array()->push_back(monitor_value(gdk_display_get_monitor(display, i)));
          }
          c.responder.resolve(std::move(out));
        })
      .on("primary_monitor",
          [](InvokeCall& c) {
            GdkDisplay* display = gdk_display_get_default();
            c.responder.resolve(
                monitor_value(display ? gdk_display_get_primary_monitor(display) : nullptr));
          })
      .on("current_monitor",
          [](InvokeCall& c) {
            WindowEntry* w = target_window(c);
            if (!w) return;
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
            GdkDisplay* display = gdk_display_get_default();
            c.responder.resolve(monitor_value(
                gdk && display ? gdk_display_get_monitor_at_window(display, gdk) : nullptr));
          })
      .on("monitor_from_point",
          [](InvokeCall& c) {
            const json::Value* x = c.args.find("x");
            const json::Value* y = c.args.find("y");
            if (!x || !x->as_f64()) return missing_arg(c, "x");
            if (!y || !y->as_f64()) return missing_arg(c, "y");
            GdkDisplay* display = gdk_display_get_default();
            c.responder.resolve(
                monitor_value(display ? gdk_display_get_monitor_at_point(display, int(*x->as_f64()),
                                                                         int(*y->as_f64()))
                                      : nullptr));
          })
      .on("cursor_position", [](InvokeCall& c) {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return reject_text(c, "no pointer device");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        c.responder.resolve(position_value(x, y));
      });
  return p;
}

std::shared_ptr<Plugin> webview_plugin() {
  auto p = std::make_shared<TablePlugin>("webview");
  p->on("get_all_webviews",
        [](InvokeCall& c) {
          json::Value out = json::Value::array();
          for (auto& w : c.app().windows()) {
            out.if_array()->push_back(
                json::Value::object({{"windowLabel", w.label()}, {"label", w.label()}}));
          }
          c.responder.resolve(std::move(out));
        })
      .on("webview_size",
          [](InvokeCall& c) {
            if (WindowEntry* w = target_window(c)) {
              GtkAllocation a;
              gtk_widget_get_allocation(GTK_WIDGET(w->webview), &a);
              c.responder.resolve(size_value(a.width, a.height));
            }
          })
      .on("webview_position",
          [](InvokeCall& c) {
            if (target_window(c)) c.responder.resolve(position_value(0, 0));
          })
      .on("internal_toggle_devtools", [](InvokeCall& c) {
        if (WindowEntry* w = target_window(c)) {
          WebKitSettings* settings = webkit_web_view_get_settings(w->webview);
          if (webkit_settings_get_enable_developer_extras(settings)) {
            webkit_web_inspector_show(webkit_web_view_get_inspector(w->webview));
          }
          c.responder.resolve(json::Value());
        }
      });
  return p;
}

std::shared_ptr<Plugin> resources_plugin() {
  auto p = std::make_shared<TablePlugin>("resources");
  p->on("close", [](InvokeCall& c) { c.responder.resolve(json::Value()); });
  return p;
}

// Page-side menus, page-built tray icons and images are not offered; the
// application builds its tray natively (App::create_tray).
std::shared_ptr<Plugin> unsupported_plugin(std::string name,
                                           std::initializer_list<const char*> commands) {
  auto p = std::make_shared<TablePlugin>(std::move(name));
  for (const char* command : commands) p->on(command, unsupported);
  return p;
}

}  // namespace

std::vector<std::shared_ptr<Plugin>> core_plugins() {
  return {app_plugin(),
          event_plugin(),
          path_plugin(),
          window_plugin(),
          webview_plugin(),
          resources_plugin(),
          unsupported_plugin("image", {"from_bytes", "from_path", "new", "rgba", "size"}),
          unsupported_plugin("menu", {"append",
                                      "create_default",
                                      "get",
                                      "insert",
                                      "is_checked",
                                      "is_enabled",
                                      "items",
                                      "new",
                                      "popup",
                                      "prepend",
                                      "remove",
                                      "remove_at",
                                      "set_accelerator",
                                      "set_as_app_menu",
                                      "set_as_window_menu",
                                      "set_checked",
                                      "set_enabled",
                                      "set_icon",
                                      "set_text",
                                      "text"}),
          unsupported_plugin("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_menu",
                                      "set_title", "set_tooltip", "set_visible"})};
}

}  // namespace tavrin::webview::gtk
