// Serving the app's own scheme from the embedded files, and the content
// types of served files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview/assets.hpp"

namespace tavrin::webview {

struct SecurityPolicy;

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Logged by the caller when not empty (a failed request).
  std::string error;

  const std::string* header(std::string_view name) const;
};

// The type of a served file: ".svg" by name, else the bytes' signature,
// else the extension; unknown extensions are "application/octet-stream" and
// paths without one "text/html" (they fall back to the document).
std::string content_type_for(std::string_view path, std::string_view bytes);

// Answers one request (`uri` whole, e.g. "app://localhost/index.html?x")
// from `assets`; HTML documents get the completed content security policy.
// Every response carries "Access-Control-Allow-Origin: <origin>".
SchemeResponse serve_app_scheme_request(std::string_view uri, std::string_view origin,
                                        const AssetSource& assets, const SecurityPolicy& security,
                                        const std::function<std::uint64_t()>& random64);

}  // namespace tavrin::webview
