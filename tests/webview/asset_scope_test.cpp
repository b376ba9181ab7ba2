#include "webview/asset_scope.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/context/generated_context.hpp"

namespace tavrin::webview {
namespace {

namespace fs = std::filesystem;

// A temporary home folder with Tavrin's cache layout.
class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/webview-scope-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    home_ = tmpl;
    for (const char* file :
         {".tavrin/channel_files_cache/a/b.png", ".tavrin/other/b.png",
          ".tavrin-dev/x/y/channel_files_cache/f.webm", ".tavrin-dev/channel_files_cache/g.webm",
          ".tavrin/channel_files_cache/.partial", "secret.txt",
          ".TAVRIN/channel_files_cache/c.png"}) {
      write(file, "data");
    }
    fs::create_directories(home_ / ".tavrin/channel_files_cache/sub");
    fs::create_symlink(home_ / "secret.txt", home_ / ".tavrin/channel_files_cache/escape.png");
    fs::create_symlink(home_ / ".tavrin/channel_files_cache/a/b.png",
                       home_ / ".tavrin/channel_files_cache/inside.png");
    auto scope = AssetScope::create(app::security_policy().asset_scope, [&](std::string_view name) {
      return name == "HOME" ? std::optional(home_.string()) : std::nullopt;
    });
    ASSERT_TRUE(scope);
    scope_ = std::move(*scope);
  }
  void TearDown() override { fs::remove_all(home_); }

  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((home_ / rel).parent_path());
    std::ofstream(home_ / rel) << bytes;
  }
  std::string url(const std::string& rel) const { return asset_url_for((home_ / rel).string()); }

  fs::path home_;
  std::unique_ptr<AssetScope> scope_;
};

TEST_F(AssetScopeTest, ServesOnlyTheCacheFolders) {
  struct Case {
    std::string rel;
    int status;
  };
  const Case cases[] = {
      {".tavrin/channel_files_cache/a/b.png", 200},
      {".tavrin/other/b.png", 403},
      {".tavrin-dev/x/y/channel_files_cache/f.webm", 200},
      {".tavrin-dev/channel_files_cache/g.webm", 200},
      {".tavrin/channel_files_cache/.partial", 403},
      {".TAVRIN/channel_files_cache/c.png", 403},  // case-sensitive on Linux
      {".tavrin/channel_files_cache/missing.png", 404},
      {".tavrin/channel_files_cache/sub", 404},  // a folder is not a file
      {".tavrin/channel_files_cache/escape.png", 403},
      {".tavrin/channel_files_cache/inside.png", 200},
      {".tavrin/channel_files_cache/../../secret.txt", 403},
      {"secret.txt", 403},
  };
  for (const Case& c : cases) {
    AssetDecision d = decide_asset_request(url(c.rel), *scope_);
    EXPECT_EQ(d.status, c.status) << c.rel << ": " << d.message;
    if (d.fd >= 0) {
      char buf[8] = {};
      EXPECT_EQ(read(d.fd, buf, sizeof buf), 4);
      EXPECT_STREQ(buf, "data");
      close(d.fd);
    }
  }
}

TEST_F(AssetScopeTest, RefusalsSayWhy) {
  std::string refused = (home_ / ".tavrin/other/b.png").string();
  EXPECT_EQ(decide_asset_request(url(".tavrin/other/b.png"), *scope_).message,
            "asset protocol not configured to allow the path: " + refused);
  std::string missing = (home_ / ".tavrin/channel_files_cache/none").string();
  EXPECT_EQ(decide_asset_request(url(".tavrin/channel_files_cache/none"), *scope_).message,
            "File does not exist at path: " + missing);
  AssetDecision nul = decide_asset_request("asset://localhost/%2Fa%00b", *scope_);
  EXPECT_EQ(nul.status, 403);
  EXPECT_TRUE(nul.message.starts_with("asset protocol path \"")) << nul.message;
  // Unencoded paths and repeated separators name the same file.
  std::string plain =
      "asset://localhost/" + (home_ / ".tavrin//channel_files_cache/a/b.png").string();
  AssetDecision d = decide_asset_request(plain, *scope_);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.content_type, "image/png");
  close(d.fd);
}

TEST_F(AssetScopeTest, OsRefusalIs403) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::permissions(home_ / ".tavrin/channel_files_cache/a/b.png", fs::perms::none);
  AssetDecision d = decide_asset_request(url(".tavrin/channel_files_cache/a/b.png"), *scope_);
  EXPECT_EQ(d.status, 403);
  EXPECT_TRUE(d.message.starts_with("Missing OS permission to access path")) << d.message;
}

TEST(AssetScope, UnresolvedDirectoryLeavesPatternOut) {
  auto scope = AssetScope::create(app::security_policy().asset_scope,
                                  [](std::string_view) { return std::nullopt; });
  ASSERT_TRUE(scope);
  EXPECT_FALSE((*scope)->allows("/root/.tavrin/channel_files_cache/a"));
  auto full = AssetScope::create(FullAssetScope{{"/data/**"}, {"/data/private/**"}, false},
                                 [](std::string_view) { return std::nullopt; });
  EXPECT_TRUE((*full)->allows("/data/x/.y"));  // the leading-dot switch is off
  EXPECT_FALSE((*full)->allows("/data/private/z"));
  ASSERT_TRUE((*full)->allow("/extra/*.txt"));
  EXPECT_TRUE((*full)->allows("/extra/a.txt"));
}

}  // namespace
}  // namespace tavrin::webview
