#include "webview/window_def.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>

namespace tavrin::webview {
namespace {

using json::Value;

bool fail_type(const Value& v, std::string_view expected, std::string& err) {
  err = json::invalid_type(json::found_text(v), expected);
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool decode(bool& out, const Value& v, std::string& err) {
  if (const bool* b = v.if_bool()) return out = *b, true;
  return fail_type(v, "a boolean", err);
}

bool decode(double& out, const Value& v, std::string& err) {
  if (auto d = v.as_f64()) return out = *d, true;
  return fail_type(v, "f64", err);
}

bool decode(std::string& out, const Value& v, std::string& err) {
  if (const auto* s = v.if_string()) return out = *s, true;
  return fail_type(v, "a string", err);
}

bool decode_u32(std::uint32_t& out, const Value& v, std::string& err) {
  if (const auto* u = v.if_u64(); u && *u <= 0xFFFFFFFFu)
    return out = static_cast<std::uint32_t>(*u), true;
  return fail_type(v, "u32", err);
}

bool decode(WindowUrl& out, const Value& v, std::string& err) {
  std::string text;
  if (!decode(text, v, err)) return false;
  out = window_url_from_text(text);
  return true;
}

bool decode(OverflowGuard& out, const Value& v, std::string& err) {
  if (const bool* b = v.if_bool()) return out = *b, true;
  OverflowMargin m;
  if (const auto* o = v.if_object()) {
    const Value* w = o->find("width");
    const Value* h = o->find("height");
    if (!w) return err = json::missing_field("width"), false;
    if (!h) return err = json::missing_field("height"), false;
    if (!decode_u32(m.width, *w, err) || !decode_u32(m.height, *h, err)) return false;
    return out = m, true;
  }
  if (const auto* a = v.if_array()) {
    if (a->size() != 2)
      return err = json::invalid_length(a->size(), "a margin of width and height"), false;
    if (!decode_u32(m.width, (*a)[0], err) || !decode_u32(m.height, (*a)[1], err)) return false;
    return out = m, true;
  }
  return fail_type(v, "a boolean or a margin", err);
}

bool decode(Theme& out, const Value& v, std::string& err) {
  std::string text;
  if (!decode(text, v, err)) return false;
  out = ascii_lower(text) == "dark" ? Theme::Dark : Theme::Light;
  return true;
}

bool decode(TitleBarStyle& out, const Value& v, std::string& err) {
  std::string text;
  if (!decode(text, v, err)) return false;
  std::string l = ascii_lower(text);
  out = l == "transparent" ? TitleBarStyle::Transparent
        : l == "overlay"   ? TitleBarStyle::Overlay
                           : TitleBarStyle::Visible;
  return true;
}

bool decode(Position& out, const Value& v, std::string& err) {
  const auto* o = v.if_object();
  if (!o) return fail_type(v, "a position", err);
  const Value* x = o->find("x");
  const Value* y = o->find("y");
  if (!x) return err = json::missing_field("x"), false;
  if (!y) return err = json::missing_field("y"), false;
  return decode(out.x, *x, err) && decode(out.y, *y, err);
}

bool decode(Value& out, const Value& v, std::string& err) {
  if (!v.is_object()) return fail_type(v, "window effects", err);
  out = v;
  return true;
}

bool decode(Url& out, const Value& v, std::string& err) {
  std::string text;
  if (!decode(text, v, err)) return false;
  auto url = parse_url(text);
  if (!url || !url->has_authority) {
    err = json::invalid_value(json::found_string_text(text), "a URL");
    return false;
  }
  out = *url;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode(Color& out, const Value& v, std::string& err) {
  if (const auto* s = v.if_string()) {
    std::string_view t = *s;
    if (t.starts_with('#')) t.remove_prefix(1);
    std::array<int, 8> d{};
    for (std::size_t i = 0; i < t.size() && i < 8; ++i) d[i] = hex_digit(t[i]);
    bool digits = std::all_of(t.begin(), t.end(), [](char c) { return hex_digit(c) >= 0; });
    if (digits && (t.size() == 3 || t.size() == 4)) {
      out = {static_cast<std::uint8_t>(d[0] * 17), static_cast<std::uint8_t>(d[1] * 17),
             static_cast<std::uint8_t>(d[2] * 17),
             static_cast<std::uint8_t>(t.size() == 4 ? d[3] * 17 : 255)};
      return true;
    }
    if (digits && (t.size() == 6 || t.size() == 8)) {
      out = {static_cast<std::uint8_t>(d[0] * 16 + d[1]),
             static_cast<std::uint8_t>(d[2] * 16 + d[3]),
             static_cast<std::uint8_t>(d[4] * 16 + d[5]),
             static_cast<std::uint8_t>(t.size() == 8 ? d[6] * 16 + d[7] : 255)};
      return true;
    }
    err = json::invalid_value(json::found_string_text(*s), "a colour");
    return false;
  }
  if (const auto* a = v.if_array(); a && (a->size() == 3 || a->size() == 4)) {
    std::uint8_t c[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i < a->size(); ++i) {
      const auto* u = (*a)[i].if_u64();
      if (!u || *u > 255) return fail_type((*a)[i], "u8", err);
      c[i] = static_cast<std::uint8_t>(*u);
    }
    out = {c[0], c[1], c[2], c[3]};
    return true;
  }
  return fail_type(v, "a colour", err);
}

template <class E, std::size_t N>
bool decode_word(E& out, const Value& v, const std::array<std::pair<std::string_view, E>, N>& words,
                 std::string& err) {
  std::string text;
  if (!decode(text, v, err)) return false;
  for (const auto& [w, e] : words) {
    if (w == text) return out = e, true;
  }
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = words[i].first;
  err = json::unknown_variant(text, names.data(), N);
  return false;
}

bool decode(ThrottlingPolicy& out, const Value& v, std::string& err) {
  static constexpr std::array<std::pair<std::string_view, ThrottlingPolicy>, 3> kWords{{
      {"disabled", ThrottlingPolicy::Disabled},
      {"suspend", ThrottlingPolicy::Suspend},
      {"throttle", ThrottlingPolicy::Throttle},
  }};
  return decode_word(out, v, kWords, err);
}

bool decode(ScrollBarStyle& out, const Value& v, std::string& err) {
  static constexpr std::array<std::pair<std::string_view, ScrollBarStyle>, 2> kWords{{
      {"default", ScrollBarStyle::Default},
      {"fluentOverlay", ScrollBarStyle::FluentOverlay},
  }};
  return decode_word(out, v, kWords, err);
}

bool decode(std::array<std::uint8_t, 16>& out, const Value& v, std::string& err) {
  const auto* a = v.if_array();
  if (!a) return fail_type(v, "an array of 16 bytes", err);
  if (a->size() != 16) return err = json::invalid_length(a->size(), "an array of 16 bytes"), false;
  for (std::size_t i = 0; i < 16; ++i) {
    const auto* u = (*a)[i].if_u64();
    if (!u || *u > 255) return fail_type((*a)[i], "u8", err);
    out[i] = static_cast<std::uint8_t>(*u);
  }
  return true;
}

template <class T>
bool decode(std::optional<T>& out, const Value& v, std::string& err) {
  if (v.is_null()) return out.reset(), true;
  T value{};
  if (!decode(value, v, err)) return false;
  out = std::move(value);
  return true;
}

using Reader = bool (*)(WindowDefinition&, const Value&, std::string&);

template <auto Member>
bool read_member(WindowDefinition& def, const Value& v, std::string& err) {
  return decode(def.*Member, v, err);
}

struct Field {
  std::string_view key;
  Reader read;
};

using W = WindowDefinition;
constexpr Field kFields[] = {
    {"label", read_member<&W::label>},
    {"create", read_member<&W::create>},
    {"url", read_member<&W::url>},
    {"userAgent", read_member<&W::user_agent>},
    {"dragDropEnabled", read_member<&W::drag_drop_enabled>},
    {"center", read_member<&W::center>},
    {"x", read_member<&W::x>},
    {"y", read_member<&W::y>},
    {"width", read_member<&W::width>},
    {"height", read_member<&W::height>},
    {"minWidth", read_member<&W::min_width>},
    {"minHeight", read_member<&W::min_height>},
    {"maxWidth", read_member<&W::max_width>},
    {"maxHeight", read_member<&W::max_height>},
    {"preventOverflow", read_member<&W::prevent_overflow>},
    {"resizable", read_member<&W::resizable>},
    {"maximizable", read_member<&W::maximizable>},
    {"minimizable", read_member<&W::minimizable>},
    {"closable", read_member<&W::closable>},
    {"title", read_member<&W::title>},
    {"fullscreen", read_member<&W::fullscreen>},
    {"focus", read_member<&W::focus>},
    {"focusable", read_member<&W::focusable>},
    {"transparent", read_member<&W::transparent>},
    {"maximized", read_member<&W::maximized>},
    {"visible", read_member<&W::visible>},
    {"decorations", read_member<&W::decorations>},
    {"alwaysOnBottom", read_member<&W::always_on_bottom>},
    {"alwaysOnTop", read_member<&W::always_on_top>},
    {"visibleOnAllWorkspaces", read_member<&W::visible_on_all_workspaces>},
    {"contentProtected", read_member<&W::content_protected>},
    {"skipTaskbar", read_member<&W::skip_taskbar>},
    {"windowClassname", read_member<&W::window_classname>},
    {"noRedirectionBitmap", read_member<&W::no_redirection_bitmap>},
    {"theme", read_member<&W::theme>},
    {"titleBarStyle", read_member<&W::title_bar_style>},
    {"trafficLightPosition", read_member<&W::traffic_light_position>},
    {"hiddenTitle", read_member<&W::hidden_title>},
    {"acceptFirstMouse", read_member<&W::accept_first_mouse>},
    {"tabbingIdentifier", read_member<&W::tabbing_identifier>},
    {"additionalBrowserArgs", read_member<&W::additional_browser_args>},
    {"shadow", read_member<&W::shadow>},
    {"windowEffects", read_member<&W::window_effects>},
    {"incognito", read_member<&W::incognito>},
    {"parent", read_member<&W::parent>},
    {"proxyUrl", read_member<&W::proxy_url>},
    {"zoomHotkeysEnabled", read_member<&W::zoom_hotkeys_enabled>},
    {"browserExtensionsEnabled", read_member<&W::browser_extensions_enabled>},
    {"useHttpsScheme", read_member<&W::use_https_scheme>},
    {"devtools", read_member<&W::devtools>},
    {"backgroundColor", read_member<&W::background_color>},
    {"backgroundThrottling", read_member<&W::background_throttling>},
    {"javascriptDisabled", read_member<&W::javascript_disabled>},
    {"allowLinkPreview", read_member<&W::allow_link_preview>},
    {"disableInputAccessoryView", read_member<&W::disable_input_accessory_view>},
    {"dataDirectory", read_member<&W::data_directory>},
    {"dataStoreIdentifier", read_member<&W::data_store_identifier>},
    {"scrollBarStyle", read_member<&W::scroll_bar_style>},
    {"limitNavigationsToAppBoundDomains", read_member<&W::limit_navigations_to_app_bound_domains>},
    {"activityName", read_member<&W::activity_name>},
    {"createdByActivityName", read_member<&W::created_by_activity_name>},
    {"requestedBySceneIdentifier", read_member<&W::requested_by_scene_identifier>},
    {"generalAutofillEnabled", read_member<&W::general_autofill_enabled>},
};
constexpr std::size_t kFieldCount = std::size(kFields);
static_assert(kFieldCount == 63);

// "minWidth" -> "min-width"
std::string kebab(std::string_view camel) {
  std::string out;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '-';
      out += static_cast<char>(c + 32);
    } else {
      out += c;
    }
  }
  return out;
}

bool has_alias(std::string_view key) {
  return key != "windowClassname" &&
         std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

int find_field(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFields[i].key == key) return static_cast<int>(i);
    if (has_alias(kFields[i].key) && kebab(kFields[i].key) == key) return static_cast<int>(i);
  }
  if (key == "disable_input_accessory_view") return find_field("disableInputAccessoryView");
  return -1;
}

}  // namespace

WindowUrl window_url_from_text(std::string_view text) {
  if (auto url = parse_url(text)) {
    bool web = url->scheme == "http" || url->scheme == "https";
    return {web ? WindowUrl::Kind::External : WindowUrl::Kind::CustomProtocol, std::move(url), {}};
  }
  return {WindowUrl::Kind::AppPath, std::nullopt, std::string(text)};
}

std::size_t window_definition_key_count() {
  std::size_t n = kFieldCount + 1;  // the snake-case alias
  for (const Field& f : kFields) n += has_alias(f.key) ? 1 : 0;
  return n;
}

json::Decoded<WindowDefinition> read_window_definition(std::string_view text) {
  json::TextReader r(text);
  WindowDefinition def;
  std::bitset<kFieldCount> seen;
  auto failed = [&]() -> json::Decoded<WindowDefinition> {
    return std::unexpected(r.take_error());
  };
  if (r.peek() != '{') {
    if (r.peek() < 0) {
      r.fail_peek("EOF while parsing a value");
    } else {
      r.fail_invalid_type("struct WindowConfig");
    }
    return failed();
  }
  if (!r.begin_object()) return failed();
  bool first = true, done = false;
  std::string_view key_view;
  while (true) {
    if (!r.next_key(first, key_view, done)) return failed();
    if (done) break;
    std::string key(key_view);
    int idx = find_field(key);
    if (idx < 0) {
      r.fail_here("unknown field `" + key + "`");
      return failed();
    }
    if (seen[idx]) {
      r.fail_here(json::duplicate_field(kFields[idx].key));
      return failed();
    }
    seen[idx] = true;
    Value value;
    if (!r.colon() || !r.read_value(value)) return failed();
    std::string err;
    if (!kFields[idx].read(def, value, err)) {
      r.fail_here(std::move(err));
      return failed();
    }
  }
  if (!r.end_object() || !r.finish()) return failed();
  return def;
}

}  // namespace tavrin::webview
