#include "webview/window_def.hpp"

#include <gtest/gtest.h>

#include "app/context/generated_context.hpp"

namespace tavrin::webview {
namespace {

WindowDefinition read_ok(std::string_view text) {
  auto def = read_window_definition(text);
  EXPECT_TRUE(def) << text << ": " << (def ? "" : def.error().text());
  return def ? *def : WindowDefinition{};
}

TEST(WindowDefinition, MainDiffersFromDefaultsInFourFields) {
  WindowDefinition defaults = read_ok("{}");
  EXPECT_EQ(defaults, WindowDefinition{});
  WindowDefinition main = app::main_window_definition();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url.kind, WindowUrl::Kind::AppPath);
  EXPECT_EQ(main.url.path, "index.html");
  EXPECT_EQ(main.title, "Tavrin");
  EXPECT_EQ(main.width, 1000);
  EXPECT_EQ(main.height, 640);
  EXPECT_EQ(main.background_throttling, ThrottlingPolicy::Disabled);
  EXPECT_FALSE(main.min_width || main.min_height || main.max_width || main.max_height || main.x ||
               main.y);
  WindowDefinition patched = main;
  patched.title = defaults.title;
  patched.width = defaults.width;
  patched.height = defaults.height;
  patched.background_throttling = defaults.background_throttling;
  EXPECT_EQ(patched, defaults);
}

TEST(WindowDefinition, ReadsValuesAliasesAndLenientWords) {
  WindowDefinition d = read_ok(R"({
    "label": "context", "min-width": 300, "minHeight": 200.5, "always-on-top": true,
    "theme": "DARK", "titleBarStyle": "Overlay", "backgroundThrottling": null,
    "limit-navigations-to-app-bound-domains": true, "disable_input_accessory_view": true,
    "url": "index.html?view=context", "user-agent": "UA", "x": null,
    "preventOverflow": {"width": 4, "height": 5}, "backgroundColor": "#10203040",
    "dataStoreIdentifier": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255],
    "proxyUrl": "http://127.0.0.1:8080", "devtools": false,
    "windowEffects": {"effects": [], "radius": 4}})");
  EXPECT_EQ(d.label, "context");
  EXPECT_EQ(d.min_width, 300);
  EXPECT_EQ(d.min_height, 200.5);
  EXPECT_TRUE(d.always_on_top);
  EXPECT_EQ(d.theme, Theme::Dark);
  EXPECT_EQ(d.title_bar_style, TitleBarStyle::Overlay);
  EXPECT_FALSE(d.background_throttling);
  EXPECT_TRUE(d.limit_navigations_to_app_bound_domains);
  EXPECT_TRUE(d.disable_input_accessory_view);
  EXPECT_EQ(d.url.kind, WindowUrl::Kind::AppPath);
  EXPECT_EQ(d.url.path, "index.html?view=context");
  EXPECT_EQ(d.user_agent, "UA");
  EXPECT_FALSE(d.x);
  EXPECT_EQ(d.prevent_overflow, (OverflowGuard{OverflowMargin{4, 5}}));
  EXPECT_EQ(d.background_color, (Color{0x10, 0x20, 0x30, 0x40}));
  EXPECT_EQ((*d.data_store_identifier)[15], 255);
  EXPECT_EQ(d.proxy_url->port, 8080);
  EXPECT_EQ(d.devtools, false);
  EXPECT_TRUE(d.window_effects);

  EXPECT_EQ(read_ok(R"({"theme": "dusk"})").theme, Theme::Light);
  EXPECT_EQ(read_ok(R"({"titleBarStyle": "none"})").title_bar_style, TitleBarStyle::Visible);
  EXPECT_EQ(read_ok(R"({"preventOverflow": [1, 2]})").prevent_overflow,
            (OverflowGuard{OverflowMargin{1, 2}}));
  EXPECT_EQ(read_ok(R"({"preventOverflow": true})").prevent_overflow, OverflowGuard{true});
  EXPECT_EQ(read_ok(R"({"url": "https://example.org/a"})").url.kind, WindowUrl::Kind::External);
  EXPECT_EQ(read_ok(R"({"url": "app://localhost/x"})").url.kind, WindowUrl::Kind::CustomProtocol);
  EXPECT_EQ(read_ok(R"({"scrollBarStyle": "fluentOverlay"})").scroll_bar_style,
            ScrollBarStyle::FluentOverlay);
  EXPECT_EQ(window_definition_key_count(), 101u);
}

TEST(WindowDefinition, RefusesBadDefinitions) {
  struct Case {
    const char* text;
    const char* message;  // the start of the error text
  };
  const Case cases[] = {
      {R"({"label": "a", "label": "b"})", "duplicate field `label`"},
      {R"({"minWidth": 1, "min-width": 2})", "duplicate field `minWidth`"},
      {R"({"window-classname": "x"})", "unknown field `window-classname`"},
      {R"({"Label": "x"})", "unknown field `Label`"},
      {R"({"scrollBarStyle": "FluentOverlay"})", "unknown variant `FluentOverlay`"},
      {R"({"backgroundThrottling": "Disabled"})", "unknown variant `Disabled`"},
      {R"({"resizable": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"width": "800"})", "invalid type"},
      {R"({"label": null})", "invalid type: null"},
      {R"({"dataStoreIdentifier": [1, 2]})", "invalid length 2"},
      {R"({"proxyUrl": "not a url"})", "invalid value"},
      {R"([])", "invalid type"},
      {R"({"center": true,})", "trailing comma"},
  };
  for (const Case& c : cases) {
    auto def = read_window_definition(c.text);
    ASSERT_FALSE(def) << c.text;
    EXPECT_TRUE(def.error().message.starts_with(c.message))
        << c.text << " -> " << def.error().text();
  }
}

}  // namespace
}  // namespace tavrin::webview
