#include <gtest/gtest.h>

#include "app/context/generated_context.hpp"
#include "base/version.hpp"
#include "webview/app_scheme.hpp"
#include "webview/ipc.hpp"

namespace tavrin::webview {
namespace {

const ApplicationContext& context() {
  static const ApplicationContext ctx = [] {
    auto table = read_asset_blob(tavrin_front_end_assets());
    EXPECT_TRUE(table);
    return app::build_generated_context_on_own_thread(*table);
  }();
  return ctx;
}

// One version for the package, the page and the restart check: CMake's.
TEST(GeneratedContext, VersionIsTheBuildsOwn) {
  EXPECT_EQ(kPackageVersion, "0.7.3");
  EXPECT_EQ(context().config.version, kPackageVersion);
  EXPECT_EQ(context().package.version.text(), kPackageVersion);
  const std::string lead = std::string(kPackageVersion) + "+";
  EXPECT_TRUE(kBuildVersion.starts_with(lead)) << kBuildVersion;
  EXPECT_GT(kBuildVersion.size(), lead.size());
}

TEST(GeneratedContext, IdentityWindowSettingsAndIcon) {
  const auto& c = context();
  EXPECT_EQ(c.config.product_name, "tavrin");
  EXPECT_EQ(c.config.version, "0.7.3");
  EXPECT_EQ(c.config.identifier, "global.brantel.tavrin");
  ASSERT_EQ(c.config.windows.size(), 1u);
  EXPECT_EQ(c.config.windows[0].label, "main");
  EXPECT_FALSE(c.config.identifier_as_app_id);
  EXPECT_EQ(c.config.build.dev_url.text(), "http://localhost:1420/");
  EXPECT_EQ(c.config.build.dev_url.port, 1420);
  EXPECT_EQ(c.config.build.frontend_dist, "../dist");
  EXPECT_EQ(c.config.bundle.icon_files.size(), 5u);
  EXPECT_EQ(c.config.plugins.size(), 2u);
  EXPECT_EQ(c.config.plugins.at("opener"),
            json::Value::object({{"requireLiteralLeadingDot", false}}));
  EXPECT_EQ(json::to_text(c.config.plugins.at("updater")), R"({"endpoints":[],"pubkey":""})");

  EXPECT_EQ(c.package.name, "tavrin");
  EXPECT_EQ(c.package.version, (SemVer{0, 7, 3, "", ""}));
  EXPECT_EQ(c.package.version.text(), "0.7.3");
  EXPECT_EQ(c.package.package_name, "tavrin-desktop");
  EXPECT_EQ(c.package.description.size(), 11u);

  const RgbaImage& icon = c.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.pixels.size(), 4096u);
  EXPECT_EQ(icon.pixels[3], 0);  // the corner pixel is transparent
  int transparent = 0;
  for (std::size_t i = 3; i < icon.pixels.size(); i += 4) transparent += icon.pixels[i] == 0;
  EXPECT_EQ(transparent, 32);
  // The context refers to the constant pixels instead of copying them.
  EXPECT_EQ(icon.pixels.data(), app::default_window_icon().pixels.data());
}

TEST(GeneratedContext, SemVerParsing) {
  EXPECT_EQ(SemVer::parse("1.2.3-rc.1+build.5"), (SemVer{1, 2, 3, "rc.1", "build.5"}));
  for (const char* bad : {"1.2", "01.2.3", "1.2.x", "1.2.3-", ""})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(GeneratedContext, PolicyOfTheServedPage) {
  const auto& c = context();
  const SecurityPolicy& s = c.config.security;
  ASSERT_TRUE(s.csp);
  EXPECT_EQ(s.csp->size(), 12u);
  EXPECT_EQ(std::get<std::string>(s.csp->at("script-src")).size(), 85u);
  EXPECT_EQ(std::get<std::string>(s.csp->at("style-src")), "'self' 'unsafe-inline' blob:");
  EXPECT_TRUE(may_change_directive(s.csp_exemption, "script-src"));
  EXPECT_FALSE(may_change_directive(s.csp_exemption, "style-src"));

  SchemeResponse page =
      serve_app_scheme_request("app://localhost/", "app://localhost", *c.assets, s, os_random64);
  ASSERT_EQ(page.status, 200);
  const std::string& header = *page.header("Content-Security-Policy");
  // Twelve directives, each once; script-src carries one digest per script file.
  std::vector<std::string> directives;
  for (std::size_t i = 0, j; i < header.size(); i = j + 2) {
    j = header.find("; ", i);
    if (j == std::string::npos) j = header.size();
    directives.push_back(header.substr(i, j - i));
  }
  EXPECT_EQ(directives.size(), 12u);
  std::size_t scripts = 0;
  for (const auto& [key, stored] : c.assets->list_assets()) scripts += key.ends_with(".js");
  EXPECT_GT(scripts, 0u);
  for (const auto& d : directives) {
    if (d.starts_with("script-src ")) {
      std::string configured = std::get<std::string>(s.csp->at("script-src"));
      EXPECT_TRUE(d.starts_with("script-src " + configured));
      EXPECT_EQ(d.size(), 11 + configured.size() + scripts * 54);
    } else {
      std::string name = d.substr(0, d.find(' '));
      EXPECT_EQ(d, name + " " + std::get<std::string>(s.csp->at(name)));
    }
  }
}

TEST(PermissionCatalogue, NamespacesAndEntries) {
  const PermissionCatalogue& cat = context().authority->catalogue();
  struct Shape {
    const char* ns;
    std::size_t entries, members;
  };
  const Shape shapes[] = {
      {"clipboard-manager", 14, 0}, {"core", 0, 9},           {"core:app", 32, 8},
      {"core:event", 8, 4},         {"core:image", 10, 5},    {"core:menu", 44, 22},
      {"core:path", 16, 8},         {"core:resources", 2, 1}, {"core:tray", 24, 12},
      {"core:webview", 36, 4},      {"core:window", 158, 28}, {"dialog", 10, 3},
      {"notification", 34, 17},     {"opener", 7, 3},         {"process", 4, 2}};
  ASSERT_EQ(cat.size(), std::size(shapes));
  std::size_t total = 0, i = 0;
  for (const auto& [name, ns] : cat) {
    EXPECT_EQ(name, shapes[i].ns);  // byte order of the names
    EXPECT_EQ(ns.entries.size(), shapes[i].entries) << name;
    ASSERT_TRUE(ns.default_group) << name;
    EXPECT_EQ(ns.default_group->identifier, "default");
    EXPECT_EQ(ns.default_group->description, "");
    EXPECT_EQ(ns.default_group->members.size(), shapes[i].members) << name;
    EXPECT_TRUE(ns.groups.empty());
    for (const auto& [id, e] : ns.entries) EXPECT_EQ(id, e.identifier);
    for (const auto& member : ns.default_group->members) {
      if (name == "core") {
        auto [ref_ns, ref_id] = split_member(member);
        EXPECT_TRUE(cat.contains(ref_ns)) << member;
        EXPECT_EQ(ref_id, "default");
      } else {
        EXPECT_TRUE(member.starts_with("allow-") && ns.entries.contains(member))
            << name << " " << member;
      }
    }
    total += ns.entries.size();
    ++i;
  }
  EXPECT_EQ(total, 399u);

  const auto& event = cat.at("core:event");
  const PermissionEntry& deny_emit = event.entries.at("deny-emit");
  EXPECT_EQ(deny_emit.commands, (CommandLists{{}, {"emit"}}));
  EXPECT_FALSE(deny_emit.scope.allow || deny_emit.scope.deny || deny_emit.description);
  EXPECT_FALSE(event.entries.contains("emit_to"));
  EXPECT_EQ(cat.at("core:path").default_group->members.front(), "allow-resolve-directory");
  EXPECT_EQ(cat.at("core:menu").entries.at("allow-new").commands.allow,
            std::vector<std::string>{"new"});
  EXPECT_EQ(cat.at("core:app").entries.at("allow-toolkit-version").commands.allow,
            std::vector<std::string>{"toolkit_version"});

  const auto& dialog = cat.at("dialog").entries;
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(dialog.at(id).commands, (CommandLists{{"message"}, {}})) << id;
  }
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"}) {
    EXPECT_EQ(dialog.at(id).commands, (CommandLists{{}, {"message"}})) << id;
  }
  const auto& opener = cat.at("opener");
  const PermissionEntry& urls = opener.entries.at("allow-default-urls");
  EXPECT_EQ(urls.commands, CommandLists{});
  ASSERT_TRUE(urls.scope.allow);
  EXPECT_FALSE(urls.scope.deny);
  EXPECT_EQ(json::to_text(json::Value(json::Array(*urls.scope.allow))),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_FALSE(opener.entries.contains("deny-default-urls"));
  EXPECT_EQ(opener.default_group->members.back(), "allow-default-urls");
}

TEST(AccessTables, GrantsFollowFromTheCapability) {
  const AccessTables& t = context().authority->tables();
  std::size_t grants = 0;
  std::map<std::string, std::size_t> per_plugin;
  for (const auto& [key, list] : t.allowed) {
    grants += list.size();
    ASSERT_TRUE(key.starts_with("plugin:"));
    per_plugin[key.substr(7, key.find('|') - 7)]++;
  }
  EXPECT_EQ(t.allowed.size(), 116u);
  EXPECT_EQ(grants, 119u);
  EXPECT_EQ(per_plugin, (std::map<std::string, std::size_t>{{"app", 8},
                                                            {"clipboard-manager", 2},
                                                            {"dialog", 3},
                                                            {"event", 4},
                                                            {"image", 5},
                                                            {"menu", 22},
                                                            {"notification", 17},
                                                            {"opener", 1},
                                                            {"path", 8},
                                                            {"process", 1},
                                                            {"resources", 1},
                                                            {"tray", 12},
                                                            {"webview", 4},
                                                            {"window", 28}}));
  for (const char* key : {"plugin:notification|is_permission_granted", "plugin:notification|notify",
                          "plugin:notification|request_permission"}) {
    EXPECT_EQ(t.allowed.at(key).size(), 2u) << key;
  }
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.numbered_scopes.empty());
  EXPECT_FALSE(t.check_app_commands);
  ASSERT_EQ(t.namespace_scopes.size(), 1u);
  const CommandScope& opener = t.namespace_scopes.at("opener");
  EXPECT_EQ(opener.allow.size(), 4u);
  EXPECT_TRUE(opener.deny.empty());
  for (const auto& [key, list] : t.allowed) {
    for (const CommandGrant& g : list) {
      EXPECT_FALSE(g.scope_number);
      EXPECT_TRUE(g.webview_patterns.empty());
      EXPECT_TRUE(g.origin.local);
      bool listening = key == "plugin:event|listen" || key == "plugin:event|unlisten";
      std::vector<std::string> labels;
      for (const auto& p : g.window_patterns) labels.push_back(p.text());
      const std::vector<std::string> expected =
          listening ? std::vector<std::string>{"call-*", "context", "main"}
                    : std::vector<std::string>{"call-*", "main"};
      EXPECT_EQ(labels, expected) << key;
    }
  }
}

TEST(AccessAuthority, DecidesEachInvocation) {
  const AccessAuthority& auth = *context().authority;
  const PageOrigin local{true, ""};
  const PageOrigin remote{false, "https://example.org/"};
  struct Case {
    const char* command;
    const char* window;
    const PageOrigin& origin;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|title", "main", local, true},
      {"plugin:window|title", "call-", local, true},
      {"plugin:window|title", "call-7f", local, true},
      {"plugin:window|title", "CALL-1", local, false},
      {"plugin:window|title", "main2", local, false},
      {"plugin:window|title", "context", local, false},
      {"plugin:event|listen", "context", local, true},  // it must hear context-file-update
      {"plugin:window|title", "main", remote, false},
      {"plugin:window|close", "main", local, false},
      {"plugin:window|set_title", "main", local, false},
      {"plugin:opener|open_path", "main", local, false},
      {"plugin:opener|reveal_item_in_dir", "main", local, false},
      {"plugin:process|exit", "main", local, false},
      {"plugin:clipboard-manager|read_image", "main", local, false},
      {"plugin:nosuch|thing", "main", local, false},
      {"plugin:tray|set_title", "main", local, true},
      {"get_room", "any-window", local, true},  // the app's own commands pass from its own pages
      {"get_room", "main", remote, false},
  };
  for (const Case& c : cases) {
    auto d = auth.decide(c.command, c.window, c.window, c.origin);
    EXPECT_EQ(d.allowed, c.allowed) << c.command << " in " << c.window;
  }
  auto title = auth.decide("plugin:window|title", "main", "main", local);
  ASSERT_EQ(title.grants.size(), 1u);
  EXPECT_EQ(auth.decide("plugin:notification|notify", "main", "main", local).grants.size(), 2u);
  EXPECT_EQ(refusal_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

TEST(Ipc, MessagesAndChannelReferences) {
  auto msg = parse_invoke_message(R"({"cmd":"get_room","payload":{"roomId":"r1"},"key":"k"})");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->command, "get_room");
  EXPECT_EQ(msg->args, json::Value::object({{"roomId", "r1"}}));
  EXPECT_EQ(msg->key, "k");
  EXPECT_EQ(parse_invoke_message(R"({"cmd":"x"})")->key, "");  // no key: dropped later
  for (const char* bad :
       {R"({"payload":{}})", R"({"cmd":1})", R"({"cmd":"x","payload":[1]})", "[", ""}) {
    EXPECT_FALSE(parse_invoke_message(bad)) << bad;
  }
  EXPECT_EQ(parse_channel_ref("__CHANNEL__:12"), 12u);
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:1x", "__channel__:1", "12"}) {
    EXPECT_FALSE(parse_channel_ref(bad)) << bad;
  }
  std::string key = new_invoke_key();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(key, new_invoke_key());
  EXPECT_TRUE(same_key(key, key));
  EXPECT_FALSE(same_key(key, key.substr(1)));
}

}  // namespace
}  // namespace tavrin::webview
