// Request addresses through the app scheme (an in-memory table) and the
// asset protocol (a temporary tree with links in and out of the scope).
// Besides no crash: the app scheme serves only the table's own bytes, and
// the asset protocol opens only regular files inside the scope, the file
// opened being the one named.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "check.hpp"
#include "webview/app_scheme.hpp"
#include "webview/asset_scope.hpp"
#include "webview/assets.hpp"
#include "webview/context.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::webview;
using fuzz::check;
namespace fs = std::filesystem;

class Table : public AssetSource {
 public:
  std::map<std::string, std::string, std::less<>> files = {
      {"/index.html", "<!doctype html><p>home"},
      {"/app.js", "console.log(1)"},
      {"/style.css", "p{}"},
      {"/docs/guide.html", "<!doctype html><p>guide"},
      {"/img/logo.svg", "<svg/>"},
  };
  std::optional<std::string> lookup_asset(std::string_view key) const override {
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::pair<std::string_view, Bytes>> list_assets() const override { return {}; }
  std::vector<PolicyHash> policy_hashes(std::string_view) const override { return {}; }
};

// HOME with a cache folder in scope, a secret beside it, and links from
// the cache to both.
struct Tree {
  fs::path home;
  fs::path cache;
  std::unique_ptr<AssetScope> scope;

  Tree() {
    home = fs::temp_directory_path() / ("tavrin-fuzz-assets-" + std::to_string(::getpid()));
    fs::remove_all(home);
    cache = home / ".tavrin/channel_files_cache";
    fs::create_directories(cache / "a/sub");
    fs::create_directories(home / ".tavrin/other");
    std::ofstream(cache / "a/b.png") << "png";
    std::ofstream(cache / "a/sub/c.webm") << "webm";
    std::ofstream(cache / ".partial") << "part";
    std::ofstream(home / "secret.txt") << "secret";
    std::ofstream(home / ".tavrin/other/d.png") << "other";
    fs::create_symlink(home / "secret.txt", cache / "escape.png");
    fs::create_symlink(home / ".tavrin/other", cache / "dir-out");
    fs::create_symlink(cache / "a/b.png", cache / "inside.png");
    fs::create_symlink(cache / "a", cache / "dir-in");
    auto made = AssetScope::create(
        AllowedPaths{{"$HOME/.tavrin/channel_files_cache/**"}}, [this](std::string_view name) {
          return name == "HOME" ? std::optional(home.string()) : std::nullopt;
        });
    check(made.has_value(), "the scope does not build");
    scope = std::move(*made);
  }
  ~Tree() { fs::remove_all(home); }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view tail(reinterpret_cast<const char*>(data), size);
  static const Table table;
  static const SecurityPolicy policy;

  SchemeResponse page =
      serve_app_scheme_request("app://localhost/" + std::string(tail), "app://localhost", table,
                               policy, [] { return std::uint64_t{7}; });
  if (page.status == 200) {
    bool known = false;
    for (const auto& [key, bytes] : table.files) known = known || page.body == bytes;
    check(known, "the app scheme served bytes outside its table", page.body);
  }

  // The tree's folder differs per process, so the input continues its
  // encoded path; "../" and encoded forms still reach anywhere.
  static const std::string home_url = asset_url_for(tree().home.string());
  AssetDecision asset = decide_asset_request(home_url + "/" + std::string(tail), *tree().scope);
  if (asset.status == 200) {
    check(asset.fd >= 0, "an admitted asset has no open file", asset.path);
    std::error_code ec;
    fs::path real = fs::canonical(asset.path, ec);
    check(!ec, "an admitted asset's path does not resolve", asset.path);
    const fs::path cache = fs::canonical(tree().cache);
    auto [end, _] = std::mismatch(cache.begin(), cache.end(), real.begin(), real.end());
    check(end == cache.end(), "an asset outside the scope was opened", real.string());
    struct stat opened {
    }, named{};
    check(::fstat(asset.fd, &opened) == 0 && ::stat(real.c_str(), &named) == 0 &&
              opened.st_ino == named.st_ino && opened.st_dev == named.st_dev,
          "the opened file is not the one named", real.string());
    check(S_ISREG(opened.st_mode), "an asset that is no regular file was opened", real.string());
  }
  if (asset.fd >= 0) ::close(asset.fd);
  return 0;
}
