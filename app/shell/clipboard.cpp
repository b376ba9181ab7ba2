#include "app/shell/clipboard.hpp"

#include <utility>

#include "webview/app.hpp"
#include "webview/plugins.hpp"

namespace tavrin::shell {

std::optional<ClipboardImage> DesktopClipboard::image() {
  std::optional<webview::Image> image = webview::clipboard_image(app_);
  if (!image) return std::nullopt;
  return ClipboardImage{image->width, image->height, std::move(image->rgba)};
}

}  // namespace tavrin::shell
