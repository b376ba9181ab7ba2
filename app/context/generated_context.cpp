#include "app/context/generated_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrin::app {

using namespace webview;

WindowDefinition main_window_definition() {
  WindowDefinition def;
  def.label = "main";
  def.url = {WindowUrl::Kind::AppPath, std::nullopt, "index.html"};
  def.title = "Tavrin";
  def.width = 1000;
  def.height = 640;
  def.background_throttling = ThrottlingPolicy::Disabled;
  return def;
}

SecurityPolicy security_policy() {
  SecurityPolicy policy;
  CspDirectiveMap csp;
  // Admits the empty inline script only: the page has no inline script, and
  // the page's own files are admitted through 'self' and their digests.
  static constexpr std::string_view kFixedScriptHash =
      "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
  const std::pair<const char*, std::string> directives[] = {
      {"base-uri", "'self'"},
      {"connect-src",
       "'self' ipc: http://ipc.localhost asset: http://asset.localhost http://127.0.0.1:* "
       "http://localhost:*"},
      {"default-src", "'self' ipc: http://ipc.localhost"},
      {"font-src", "'self' data: blob:"},
      {"form-action", "'none'"},
      {"frame-src", "'self' blob: data:"},
      {"img-src", "'self' data: blob: asset: http://asset.localhost https: http:"},
      {"media-src", "'self' data: blob: asset: http://asset.localhost https:"},
      {"object-src", "'none'"},
      {"script-src", "'self' blob: 'wasm-unsafe-eval' " + std::string(kFixedScriptHash)},
      {"style-src", "'self' 'unsafe-inline' blob:"},
      {"worker-src", "'self' blob:"},
  };
  for (const auto& [name, sources] : directives) csp.insert_or_assign(name, sources);
  policy.csp = std::move(csp);
  policy.csp_exemption = std::vector<std::string>{"style-src"};
  policy.asset_scope = AllowedPaths{
      {"$HOME/.tavrin/channel_files_cache/**", "$HOME/.tavrin-dev/**/channel_files_cache/**"}};
  policy.pattern = InteractionPattern::Direct;
  policy.freeze_prototype = false;
  policy.bridge_for_remote_pages = false;
  return policy;
}

PluginSettings plugin_settings() {
  PluginSettings settings;
  settings.emplace("opener", json::Value::object({{"requireLiteralLeadingDot", false}}));
  // Carried as data only: no updater is built from these empty keys.
  settings.emplace("updater",
                   json::Value::object({{"endpoints", json::Value::array()}, {"pubkey", ""}}));
  return settings;
}

BuildTimeConfig build_time_config() {
  BuildTimeConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.windows.push_back(main_window_definition());
  config.security = security_policy();
  config.identifier_as_app_id = false;
  auto dev_url = parse_url("http://localhost:1420/");
  if (!dev_url) {
    std::fputs("called `Result::unwrap()` on an `Err` value\n", stderr);
    std::abort();
  }
  config.build.dev_url = std::move(*dev_url);
  config.build.frontend_dist = "../dist";
  config.build.compress_assets = true;
  config.build.strip_unused_commands = false;
  config.bundle.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                              "icons/icon.icns", "icons/icon.ico"};
  config.bundle.category = "Office";
  config.bundle.linux_depends = {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libayatana-appindicator3-1"};
  config.plugins = plugin_settings();
  return config;
}

ApplicationContext build_generated_context(const EmbeddedAssetTable& assets) {
  ApplicationContext ctx;
  ctx.config = build_time_config();
  ctx.assets = std::make_unique<EmbeddedAssets>(assets);
  auto version = SemVer::parse(kVersion);
  if (!version) {
    std::fputs("called `Result::unwrap()` on an `Err` value\n", stderr);
    std::abort();
  }
  ctx.package = {std::string(kProductName), std::move(*version), "you", "Desktop app",
                 "tavrin-desktop"};
  ctx.default_window_icon = default_window_icon();
  PermissionCatalogue catalogue = permission_catalogue();
  AccessTables tables = access_tables(catalogue);
  ctx.authority = std::make_shared<AccessAuthority>(std::move(catalogue), std::move(tables));
  return ctx;
}

namespace {

struct BuildJob {
  const EmbeddedAssetTable* assets;
  ApplicationContext result;
};

void* build_job(void* arg) {
  auto* job = static_cast<BuildJob*>(arg);
  job->result = build_generated_context(*job->assets);
  return nullptr;
}

}  // namespace

ApplicationContext build_generated_context_on_own_thread(const EmbeddedAssetTable& assets) {
  BuildJob job{&assets, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace tavrin::app
