// The app's own scheme (embedded files with the document policy) and the
// asset protocol (local files inside the scope) on the web context.
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/http_status.hpp"
#include "base/log/log.hpp"
#include "webview/app_scheme.hpp"
#include "webview/gtk/core.hpp"

namespace tavrin::webview::gtk {
namespace {

void finish(WebKitURISchemeRequest* request, int status,
            const std::vector<std::pair<std::string, std::string>>& headers, GInputStream* body,
            gint64 length, const std::string& content_type) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  const std::string reason(http_reason_phrase(static_cast<std::uint16_t>(status)));
  webkit_uri_scheme_response_set_status(response, guint(status), reason.c_str());
  if (!content_type.empty())
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers)
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SchemeResponse response = serve_app_scheme_request(
      uri ? uri : "", core.origin, *core.context.assets, core.context.config.security, os_random64);
  if (!response.error.empty()) log::event(log::Level::Error, kLogTarget, response.error);
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      type = value;
    } else {
      headers.emplace_back(name, value);
    }
  }
  auto* body_bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body_bytes);
  finish(request, response.status, headers, stream, gint64(response.body.size()), type);
  g_object_unref(stream);
  g_bytes_unref(body_bytes);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetDecision decision = decide_asset_request(uri ? uri : "", *core.asset_scope);
  std::vector<std::pair<std::string, std::string>> headers{
      {"Access-Control-Allow-Origin", core.origin}};
  if (decision.status != 200) {
    log::event(log::Level::Error, kLogTarget, decision.message);
    GInputStream* empty = g_memory_input_stream_new();
    finish(request, decision.status, headers, empty, 0, "text/plain");
    g_object_unref(empty);
    return;
  }
  struct stat st {};
  fstat(decision.fd, &st);
  GInputStream* stream = g_unix_input_stream_new(decision.fd, TRUE);
  finish(request, 200, headers, stream, gint64(st.st_size), decision.content_type);
  g_object_unref(stream);
}

}  // namespace

void register_schemes(AppCore& core, WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {core.scheme.c_str(), "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  // The core outlives the web context's use of these handlers: the context
  // is released with the core.
  webkit_web_context_register_uri_scheme(context, core.scheme.c_str(), serve_app, &core, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", serve_asset, &core, nullptr);
}

}  // namespace tavrin::webview::gtk
