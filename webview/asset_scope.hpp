// The asset protocol: which local files a page may load, and the decision
// for one request (status, log text, and the opened file).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "webview/glob.hpp"

namespace tavrin::webview {

// Files the asset protocol may serve: allowed path patterns, or allowed and
// forbidden ones with the leading-dot switch (absent means on).
struct AllowedPaths {
  std::vector<std::string> allow;
};
struct FullAssetScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<bool> require_literal_leading_dot;
};
using AssetProtocolScope = std::variant<AllowedPaths, FullAssetScope>;

// Directory of a variable name without "$" ("HOME", "CACHE", ...), or nullopt.
using DirectoryResolver = std::function<std::optional<std::string>(std::string_view name)>;

// The framework's known directories from the environment.
std::optional<std::string> known_directory(std::string_view name);

class AssetScope {
 public:
  // Patterns whose directory variable cannot be resolved are left out;
  // a pattern that does not compile fails. Letters match case-sensitively.
  static Result<std::unique_ptr<AssetScope>> create(const AssetProtocolScope& config,
                                                    const DirectoryResolver& resolve);

  // Adds a pattern at run time (an app that opens one more folder).
  Result<void> allow(std::string_view pattern);
  bool allows(std::string_view absolute_path) const;

 private:
  GlobOptions options_;
  mutable std::mutex allow_mu_;
  std::vector<PathGlob> allow_;
  mutable std::mutex deny_mu_;
  std::vector<PathGlob> deny_;
};

struct AssetDecision {
  int status = 200;
  std::string message;  // logged for refusals
  std::string path;     // the resolved file
  int fd = -1;          // open for reading when status is 200; the caller owns it
  std::string content_type;
};

inline constexpr std::string_view kAssetOrigin = "asset://localhost";

// Decides one asset-protocol request ("asset://localhost/<encoded path>").
// Symbolic links are resolved and the resolved path must be in scope too.
AssetDecision decide_asset_request(std::string_view uri, const AssetScope& scope);

// "asset://localhost/" + the percent-encoded absolute path.
std::string asset_url_for(std::string_view path);

}  // namespace tavrin::webview
