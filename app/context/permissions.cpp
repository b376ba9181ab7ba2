// The permission catalogue and the access tables as compact constant data:
// each namespace is its command names and the default group's members; the
// allow/deny entries follow from the naming rule.
#include <array>
#include <string>
#include <string_view>

#include "app/context/generated_context.hpp"

namespace tavrin::app {
namespace {

using namespace webview;

struct NamespaceData {
  std::string_view name;
  std::string_view commands;         // byte order, space-separated
  std::string_view default_members;  // the group's own order
};

constexpr NamespaceData kNamespaces[] = {
    {"clipboard-manager",
     "clear read_image read_text write_html write_image write_secret write_text", ""},
    {"core", "",
     "core:path:default core:event:default core:window:default core:webview:default "
     "core:app:default core:image:default core:resources:default core:menu:default "
     "core:tray:default"},
    {"core:app",
     "app_hide app_show bundle_type default_window_icon exit fetch_data_store_identifiers "
     "identifier name register_listener remove_data_store remove_listener set_app_theme "
     "set_dock_visibility supports_multiple_windows toolkit_version version",
     "allow-version allow-name allow-toolkit-version allow-identifier allow-bundle-type "
     "allow-register-listener allow-remove-listener allow-supports-multiple-windows"},
    {"core:event", "emit emit_to listen unlisten",
     "allow-listen allow-unlisten allow-emit allow-emit-to"},
    {"core:image", "from_bytes from_path new rgba size",
     "allow-new allow-from-bytes allow-from-path allow-rgba allow-size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove "
     "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
     "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at allow-items "
     "allow-get allow-popup allow-create-default allow-set-as-app-menu allow-set-as-window-menu "
     "allow-text allow-set-text allow-is-enabled allow-set-enabled allow-set-accelerator "
     "allow-set-as-windows-menu-for-nsapp allow-set-as-help-menu-for-nsapp allow-is-checked "
     "allow-set-checked allow-set-icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname "
     "allow-extname allow-basename allow-is-absolute"},
    {"core:resources", "close", "allow-close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu "
     "allow-set-tooltip allow-set-title allow-set-visible allow-set-temp-dir-path "
     "allow-set-icon-as-template allow-set-icon-with-as-template "
     "allow-set-show-menu-on-left-click"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews "
     "internal_toggle_devtools print reparent set_webview_auto_resize "
     "set_webview_background_color set_webview_focus set_webview_position set_webview_size "
     "set_webview_zoom webview_close webview_hide webview_position webview_show webview_size",
     "allow-get-all-webviews allow-webview-position allow-webview-size "
     "allow-internal-toggle-devtools"},
    {"core:window",
     "activity_name available_monitors center close create current_monitor cursor_position "
     "destroy get_all_windows hide inner_position inner_size internal_toggle_maximize "
     "is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
     "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible maximize "
     "minimize monitor_from_point outer_position outer_size primary_monitor "
     "request_user_attention scale_factor scene_identifier set_always_on_bottom "
     "set_always_on_top set_background_color set_badge_count set_badge_label set_closable "
     "set_content_protected set_cursor_grab set_cursor_icon set_cursor_position "
     "set_cursor_visible set_decorations set_effects set_enabled set_focus set_focusable "
     "set_fullscreen set_fullscreen_on_monitor set_icon set_ignore_cursor_events set_max_size "
     "set_maximizable set_min_size set_minimizable set_overlay_icon set_position "
     "set_progress_bar set_resizable set_shadow set_simple_fullscreen set_size "
     "set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title "
     "toggle_maximize unmaximize unminimize",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position "
     "allow-inner-size allow-outer-size allow-is-fullscreen allow-is-minimized "
     "allow-is-maximized allow-is-focused allow-is-decorated allow-is-resizable "
     "allow-is-maximizable allow-is-minimizable allow-is-closable allow-is-visible "
     "allow-is-enabled allow-title allow-current-monitor allow-primary-monitor "
     "allow-monitor-from-point allow-available-monitors allow-cursor-position allow-theme "
     "allow-is-always-on-top allow-activity-name allow-scene-identifier "
     "allow-internal-toggle-maximize"},
    {"dialog", "message open save", "allow-message allow-save allow-open"},
    {"notification",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending "
     "is_permission_granted list_channels notify permission_state register_action_types "
     "register_listener remove_active remove_listener request_permission show",
     "allow-is-permission-granted allow-request-permission allow-notify "
     "allow-register-action-types allow-register-listener allow-remove-listener allow-cancel "
     "allow-get-pending allow-remove-active allow-get-active allow-check-permissions allow-show "
     "allow-batch allow-list-channels allow-delete-channel allow-create-channel "
     "allow-permission-state"},
    {"opener", "open_path open_url reveal_item_in_dir",
     "allow-open-url allow-reveal-item-in-dir allow-default-urls"},
    {"process", "exit restart", "allow-exit allow-restart"},
};

// The entries that depart from the rule: two more names for "message" in
// "dialog", and the opener's URL scope, which allows no command.
struct ExtraEntry {
  std::string_view ns, identifier, allows, denies;
};
constexpr ExtraEntry kExtraEntries[] = {
    {"dialog", "allow-ask", "message", ""},   {"dialog", "allow-confirm", "message", ""},
    {"dialog", "deny-ask", "", "message"},    {"dialog", "deny-confirm", "", "message"},
    {"opener", "allow-default-urls", "", ""},
};
constexpr std::string_view kOpenerUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// The main capability: what the page may use, from which windows.
constexpr std::string_view kCapability[] = {
    "core:default",
    "clipboard-manager:allow-read-text",
    "clipboard-manager:allow-write-text",
    "dialog:default",
    "notification:default",
    "notification:allow-is-permission-granted",
    "notification:allow-notify",
    "notification:allow-request-permission",
    "opener:allow-open-url",
    "opener:allow-default-urls",
    "process:allow-restart",
};
constexpr std::string_view kCapabilityWindows[] = {"call-*", "main"};
// The context window listens for "context-file-update", so it may listen too.
constexpr std::string_view kListeningWindows[] = {"call-*", "context", "main"};
constexpr std::string_view kListeningKeys[] = {"plugin:event|listen", "plugin:event|unlisten"};

template <class F>
void each_word(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) f(text.substr(i, j - i));
    i = j + 1;
  }
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  each_word(text, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

std::string entry_suffix(std::string_view command) {
  std::string s(command);
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

std::vector<json::Value> opener_urls() {
  std::vector<json::Value> out;
  for (std::string_view url : kOpenerUrls) out.push_back(json::Value::object({{"url", url}}));
  return out;
}

std::string plugin_name(std::string_view ns) {
  return std::string(ns.starts_with("core:") ? ns.substr(5) : ns);
}

}  // namespace

PermissionCatalogue permission_catalogue() {
  PermissionCatalogue catalogue;
  for (const NamespaceData& data : kNamespaces) {
    CatalogueNamespace ns;
    ns.default_group = PermissionGroup{"default", "", words(data.default_members)};
    each_word(data.commands, [&](std::string_view command) {
      std::string suffix = entry_suffix(command);
      PermissionEntry allow{"allow-" + suffix, std::nullopt, {{std::string(command)}, {}}, {},
                            std::nullopt,      std::nullopt};
      PermissionEntry deny{"deny-" + suffix, std::nullopt, {{}, {std::string(command)}}, {},
                           std::nullopt,     std::nullopt};
      ns.entries.emplace(allow.identifier, std::move(allow));
      ns.entries.emplace(deny.identifier, std::move(deny));
    });
    for (const ExtraEntry& extra : kExtraEntries) {
      if (extra.ns != data.name) continue;
      PermissionEntry entry{std::string(extra.identifier),
                            std::nullopt,
                            {words(extra.allows), words(extra.denies)},
                            {},
                            std::nullopt,
                            std::nullopt};
      if (extra.identifier == "allow-default-urls") entry.scope.allow = opener_urls();
      ns.entries.emplace(entry.identifier, std::move(entry));
    }
    catalogue.emplace(std::string(data.name), std::move(ns));
  }
  return catalogue;
}

AccessTables access_tables(const PermissionCatalogue& catalogue) {
  AccessTables tables;
  auto grant_for = [](std::string_view key) {
    CommandGrant grant;
    bool listening = std::find(std::begin(kListeningKeys), std::end(kListeningKeys), key) !=
                     std::end(kListeningKeys);
    auto add = [&](const auto& labels) {
      for (std::string_view label : labels) grant.window_patterns.emplace_back(std::string(label));
    };
    if (listening) {
      add(kListeningWindows);
    } else {
      add(kCapabilityWindows);
    }
    return grant;
  };

  // A reference names an entry, or a group whose members are resolved in turn.
  auto resolve = [&](auto& self, std::string_view ns_name, std::string_view id) -> void {
    auto ns = catalogue.find(ns_name);
    if (ns == catalogue.end()) return;
    if (id == "default") {
      if (!ns->second.default_group) return;
      for (const std::string& member : ns->second.default_group->members) {
        auto [member_ns, member_id] = split_member(member);
        self(self, member_ns.empty() ? ns_name : member_ns, member_id);
      }
      return;
    }
    auto entry = ns->second.entries.find(id);
    if (entry == ns->second.entries.end()) return;
    const PermissionEntry& e = entry->second;
    std::string plugin = plugin_name(ns_name);
    for (const std::string& command : e.commands.allow) {
      std::string key = std::string(kPluginPrefix) + plugin + "|" + command;
      tables.allowed[key].push_back(grant_for(key));
    }
    if (e.commands.allow.empty() && e.commands.deny.empty() && e.scope.allow) {
      CommandScope& scope = tables.namespace_scopes[plugin];
      scope.allow.insert(scope.allow.end(), e.scope.allow->begin(), e.scope.allow->end());
    }
  };
  for (std::string_view reference : kCapability) {
    auto [ns, id] = split_member(reference);
    resolve(resolve, ns, id);
  }
  tables.check_app_commands = false;
  return tables;
}

}  // namespace tavrin::app
