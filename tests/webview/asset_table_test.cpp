#include <gtest/gtest.h>

#include <set>

#include "tools/embed-assets/asset_pack.hpp"
#include "webview/app_scheme.hpp"
#include "webview/assets.hpp"
#include "webview/context.hpp"

std::span<const std::uint8_t> webview_fixture_site_assets();

namespace tavrin::webview {
namespace {

constexpr std::string_view kOrigin = "app://localhost";

const EmbeddedAssets& fixture() {
  static const EmbeddedAssets assets = [] {
    auto table = read_asset_blob(webview_fixture_site_assets());
    EXPECT_TRUE(table);
    return EmbeddedAssets(std::move(*table));
  }();
  return assets;
}

SecurityPolicy policy() {
  SecurityPolicy p;
  p.csp =
      CspDirectiveMap{{"script-src", std::string("'self'")}, {"style-src", std::string("'self'")}};
  p.csp_exemption = std::vector<std::string>{"style-src"};
  return p;
}

std::uint64_t fixed_random() {
  return 7;
}

TEST(AssetTable, EmbeddedFolderRoundTrips) {
  const auto& assets = fixture();
  auto listed = assets.list_assets();
  std::set<std::string_view> keys;
  for (const auto& [key, stored] : listed) {
    keys.insert(key);
    // Listing gives the stored streams, and each one is a whole file.
    EXPECT_TRUE(brotli_decompress(stored)) << key;
    // Every key is found in its own slot.
    ASSERT_TRUE(assets.table().assets.find(key)) << key;
    EXPECT_EQ(assets.table().assets.find(key)->data(), stored.data()) << key;
  }
  EXPECT_EQ(keys, (std::set<std::string_view>{
                      "/index.html", "/docs/guide.html", "/logo.svg", "/assets/app.js",
                      "/assets/helper-x1.js", "/assets/style.css", "/assets/font.woff2",
                      "/assets/module.wasm", "/assets/data.xyz", "/assets/dot.png"}));
  EXPECT_EQ(assets.lookup_asset("/assets/app.js"), "export const answer = 42;\n");
  EXPECT_FALSE(assets.lookup_asset("/assets/missing.js"));
  EXPECT_FALSE(assets.lookup_asset("assets/app.js"));  // keys start with "/"

  // Scripts are hashed into the global list, sorted by source text; the
  // document with inline content gets its own script and style hashes.
  const auto& global = assets.table().global_hashes;
  ASSERT_EQ(global.size(), 2u);
  EXPECT_LT(global[0].source, global[1].source);
  EXPECT_EQ(global[0].source.size(), 53u);
  auto guide = assets.policy_hashes("/docs/guide.html");
  ASSERT_EQ(guide.size(), 4u);
  EXPECT_EQ(guide[2].kind, PolicyHash::Kind::Script);
  EXPECT_EQ(guide[2].source, embed::sha256_source("window.x = 1;"));
  EXPECT_EQ(guide[3].kind, PolicyHash::Kind::Style);
  EXPECT_EQ(assets.policy_hashes("/index.html").size(), 2u);
}

TEST(AssetTable, DamagedStreamsAndForeignKeysGiveNothing) {
  embed::Pack pack = embed::pack_files({{"/index.html", "<!doctype html><p>home"},
                                        {"/cut.js", std::string(5000, 'x') + "tail"},
                                        {"/bad.css", "body{}"}});
  for (auto& f : pack.files) {
    if (f.key == "/cut.js") f.compressed.resize(f.compressed.size() / 2);
    if (f.key == "/bad.css") f.compressed = "not brotli at all";
  }
  std::string blob = embed::write_blob(pack);
  auto table = read_asset_blob({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
  ASSERT_TRUE(table);
  EmbeddedAssets assets(std::move(*table));
  EXPECT_FALSE(assets.lookup_asset("/cut.js"));
  EXPECT_FALSE(assets.lookup_asset("/bad.css"));
  // A damaged file is answered like a missing one: with the document.
  SchemeResponse r =
      serve_app_scheme_request("app://localhost/cut.js", kOrigin, assets, policy(), fixed_random);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<!doctype html><p>home");

  // Any key lands on some slot; only the whole-key comparison admits it.
  for (std::string_view stranger : {"/index.htm", "/index.html2", "/x", ""}) {
    EXPECT_EQ(assets.table().assets.find(stranger), nullptr) << stranger;
  }
  std::string truncated = blob.substr(0, blob.size() / 3);
  EXPECT_FALSE(
      read_asset_blob({reinterpret_cast<const std::uint8_t*>(truncated.data()), truncated.size()}));
}

TEST(AssetTable, PerfectHashPlacesManyKeys) {
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".js");
  embed::PerfectHash ph = embed::build_perfect_hash(keys);
  EXPECT_EQ(ph.displacements.size(), 60u);  // one pair per five keys
  std::set<std::uint32_t> slots;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint32_t slot = slot_of(key_hashes(ph.hash_key, keys[i]), ph.displacements, 300);
    EXPECT_EQ(slot, ph.slot_of_key[i]);
    slots.insert(slot);
  }
  EXPECT_EQ(slots.size(), keys.size());
  EXPECT_EQ(embed::build_perfect_hash(keys).hash_key, ph.hash_key);  // reproducible builds
}

TEST(AppScheme, ServesFilesAndFallsBackToTheDocument) {
  struct Case {
    const char* uri;
    const char* served;  // the matched key
    const char* type;
    bool policy;
  };
  const Case cases[] = {
      {"app://localhost", "/index.html", "text/html", true},
      {"app://localhost/", "/index.html", "text/html", true},
      {"app://localhost/index.html?view=context", "/index.html", "text/html", true},
      {"app://localhost/index#top", "/index.html", "text/html", true},
      {"app://localhost/calendar", "/index.html", "text/html", true},
      {"app://localhost/assets/", "/index.html", "text/html", true},
      {"app://localhost/docs/guide", "/docs/guide.html", "text/html", true},
      {"app://localhost/docs", "/index.html", "text/html", true},
      {"app://localhost/assets/app%2Ejs", "/assets/app.js", "text/javascript", false},
      {"app://localhost/assets/style.css", "/assets/style.css", "text/css", false},
      {"app://localhost/logo.svg", "/logo.svg", "image/svg+xml", false},
      {"app://localhost/assets/dot.png", "/assets/dot.png", "image/png", false},
      {"app://localhost/assets/font.woff2", "/assets/font.woff2", "application/font-woff", false},
      {"app://localhost/assets/module.wasm", "/assets/module.wasm", "application/wasm", false},
      {"app://localhost/assets/data.xyz", "/assets/data.xyz", "application/octet-stream", false},
      {"other://localhost/assets/app.js", "/index.html", "text/html", true},
  };
  for (const Case& c : cases) {
    SchemeResponse r = serve_app_scheme_request(c.uri, kOrigin, fixture(), policy(), fixed_random);
    EXPECT_EQ(r.status, 200) << c.uri;
    if (std::string_view(c.served) != "/docs/guide.html") {  // its nonce placeholder is filled
      EXPECT_EQ(r.body, fixture().lookup_asset(c.served)) << c.uri;
    }
    ASSERT_TRUE(r.header("content-type")) << c.uri;
    EXPECT_EQ(*r.header("Content-Type"), c.type) << c.uri;
    EXPECT_EQ(r.header("Content-Security-Policy") != nullptr, c.policy) << c.uri;
    ASSERT_TRUE(r.header("Access-Control-Allow-Origin"));
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), kOrigin);  // never "*"
  }
}

TEST(AppScheme, DocumentPolicyIsCompletedPerDocument) {
  SchemeResponse index =
      serve_app_scheme_request("app://localhost/", kOrigin, fixture(), policy(), fixed_random);
  const std::string& csp = *index.header("Content-Security-Policy");
  const auto& global = fixture().table().global_hashes;
  EXPECT_NE(csp.find("script-src 'self' " + global[0].source + " " + global[1].source),
            std::string::npos)
      << csp;
  EXPECT_NE(csp.find("style-src 'self'"), std::string::npos);

  SchemeResponse guide = serve_app_scheme_request("app://localhost/docs/guide.html", kOrigin,
                                                  fixture(), policy(), fixed_random);
  EXPECT_NE(guide.body.find("nonce=\"7\""), std::string::npos);
  const std::string& guide_csp = *guide.header("Content-Security-Policy");
  EXPECT_NE(guide_csp.find("'nonce-7'"), std::string::npos);
  // The style directive is exempt: its inline hash is not added.
  EXPECT_NE(guide_csp.find("style-src 'self'"), std::string::npos);
  EXPECT_EQ(guide_csp.find(fixture().policy_hashes("/docs/guide.html")[3].source),
            std::string::npos);
}

TEST(AppScheme, NothingToServeIsAnError) {
  EmbeddedAssets empty{EmbeddedAssetTable{}};
  SchemeResponse r =
      serve_app_scheme_request("app://localhost/a/b", kOrigin, empty, policy(), fixed_random);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "asset not found: a/b");
  EXPECT_EQ(*r.header("Content-Type"), "text/plain");
  EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), kOrigin);
}

TEST(AppScheme, ContentTypes) {
  struct Case {
    const char* path;
    std::string_view bytes;
    const char* type;
  };
  const Case cases[] = {
      {"a.svg", "<html>", "image/svg+xml"},      {"x.js", "<!DOCTYPE html>", "text/html"},
      {"x.js", "let a", "text/javascript"},      {"x.mjs", "", "text/javascript"},
      {"x.json", "{}", "application/json"},      {"x.ico", "zz", "image/vnd.microsoft.icon"},
      {"x.jsonld", "{}", "application/ld+json"}, {"x.txt", "t", "text/plain"},
      {"calendar", "plain", "text/html"},        {"x.unknown", "plain", "application/octet-stream"},
      {"x.wasm", "plain", "application/wasm"},   {"x.CSS", "a{}", "text/css"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path;
}

}  // namespace
}  // namespace tavrin::webview
