#include "app/shell/opener.hpp"

#include "webview/plugins.hpp"

namespace tavrin::shell {

Result<void> DesktopOpener::open_with_default_app(const std::string& path_or_url) {
  return webview::open_with_default_app(path_or_url);
}

Result<void> DesktopOpener::reveal_in_file_manager(const std::string& path) {
  return webview::reveal_in_file_manager(path);
}

}  // namespace tavrin::shell
