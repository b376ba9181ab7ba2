#include "webview/app_scheme.hpp"

#include <cstring>

#include "webview/context.hpp"
#include "webview/csp.hpp"
#include "webview/url.hpp"

namespace tavrin::webview {
namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

std::string_view sniff(std::string_view b) {
  auto has = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (has("\x89PNG\r\n\x1a\n")) return "image/png";
  if (has("\xFF\xD8\xFF")) return "image/jpeg";
  if (has("GIF87a") || has("GIF89a")) return "image/gif";
  if (has("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return "image/webp";
  if (has("wOF2") || has("wOFF")) return "application/font-woff";
  if (has("%PDF-")) return "application/pdf";
  if (has(std::string_view("\0asm", 4))) return "application/wasm";
  if (has(std::string_view("\0\0\1\0", 4))) return "image/vnd.microsoft.icon";
  std::size_t i = b.find_first_not_of(" \t\r\n\f");
  if (i == std::string_view::npos) return {};
  std::string_view t = b.substr(i);
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<!--"}) {
    if (starts_with_ci(t, tag)) return "text/html";
  }
  return {};
}

struct ExtensionType {
  std::string_view ext, type;
};
constexpr ExtensionType kExtensionTypes[] = {
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"map", "application/json"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"bin", "application/octet-stream"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain"},
    {"xml", "application/xml"},
};

}  // namespace

const std::string* SchemeResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && starts_with_ci(k, name)) return &v;
  }
  return nullptr;
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (std::string_view s = sniff(bytes); !s.empty()) return std::string(s);
  std::string_view name =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (const auto& [e, type] : kExtensionTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

SchemeResponse serve_app_scheme_request(std::string_view uri, std::string_view origin,
                                        const AssetSource& assets, const SecurityPolicy& security,
                                        const std::function<std::uint64_t()>& random64) {
  SchemeResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));

  std::string_view text = uri.substr(0, uri.find_first_of("?#"));
  std::string_view raw_path =
      text.starts_with(origin) ? text.substr(origin.size()) : std::string_view{};
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(raw_path));
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }

  std::string key = "/" + path;
  std::optional<std::string> bytes;
  for (const std::string& candidate :
       {key, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if ((bytes = assets.lookup_asset(candidate))) {
      key = candidate;
      break;
    }
  }
  if (!bytes) {
    response.status = 500;
    response.error = "asset not found: " + path;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body = response.error;
    return response;
  }

  std::string type = content_type_for(path, *bytes);
  if (key.ends_with(".html")) {
    std::string document = utf8_lossy(*bytes);
    if (security.csp) {
      CompletedDocument done =
          complete_document_policy(std::move(document), *security.csp, security.csp_exemption,
                                   assets.policy_hashes(key), random64);
      response.headers.emplace_back("Content-Security-Policy", csp_text(done.policy));
      document = std::move(done.body);
    }
    response.body = std::move(document);
  } else {
    response.body = std::move(*bytes);
  }
  for (const auto& header : security.extra_headers) response.headers.push_back(header);
  response.headers.emplace_back("Content-Type", std::move(type));
  return response;
}

}  // namespace tavrin::webview
